// Point clouds: the camera model, the per-pixel projection and its worked values, the room
// and validity rules, the device paths (caller parameters, a driver without lens data), the
// vector kernels against the plain per-pixel arithmetic, and the float-ray mode's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "imgproc/yv_cmap.h"
#include "log_capture.h"
#include "yvtof.h"
#include "yvtof_pcl.h"
#include "yvtof_vcam.h"

namespace {

// Optical axis through column 160, row 120, the same focal length both ways and a scale of 1.
const yvtof_cam_param_t kCentred = {160.0f, 120.0f, 319.33f, 319.33f, 1.0f};

// Starts and stops the library around each test. Virtual cameras are unplugged before
// yvtof_uninit, so none is left for the next test.
struct Library : ::testing::Test {
    void SetUp() override { yvtof_init("pcl_test.log"); }
    void TearDown() override {
        yvtof_vcam_unplug_all();
        yvtof_uninit();
    }
};

using Pcl = Library;

TEST_F(Pcl, PixelOnTheAxisLiesOnTheAxisPulledBackByItsCorrection) {
    std::vector<float> dist(320 * 240, 0.0f);
    // Row 120, column 160 lies on the axis, so x and y are 0. z is 1 less the correction fx *
    // 20e-6: 1 - 319.33 * 0.00002 = 0.9936134.
    dist[120 * 320 + 160] = 1.0f;
    float out[8] = {};
    // A zeroed device that was never opened is enough here, because the caller supplies the camera
    // model.
    yvtof_dev_t dev{};
    ASSERT_EQ(yvtof_frame_get_pcl(&dev, out, 8, dist.data(), 0, 320, 240, &kCentred), 1);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_NEAR(out[2], 0.9936134f, 1e-7);
    // This call takes rows before columns, while the frame calls take the width first.
    ASSERT_EQ(yvtof_depth_to_pcl(out, 8, dist.data(), 240, 320, &kCentred), 1);
    EXPECT_NEAR(out[2], 0.9936134f, 1e-7);
}

TEST_F(Pcl, OffAxisPointsFollowTheHorizontalAndVerticalAngles) {
    // Column 480 of a model centred at 160: u = 320 = fx, so x = z before their corrections.
    const yvtof_cam_param_t p = {160.0f, 120.0f, 320.0f, 320.0f, 2.0f};
    std::vector<float> dist(2 * 481, 0.0f);
    dist[480] = 1.5f;        // row 0, column 480: t = -120
    dist[481 + 160] = 0.5f;  // row 1, column 160: u = 0
    float out[6] = {};
    yvtof_dev_t dev{};
    ASSERT_EQ(yvtof_frame_get_pcl(&dev, out, 6, dist.data(), 0, 481, 2, &p), 2);
    // The scale of 2 turns 1.5 into d = 3. With u = fx = 320 the root is 320 * sqrt(2), so x and z
    // are both 3 / sqrt(2) - 0.0064, about 2.1149.
    const double d = 3.0, r2 = std::sqrt(2.0);
    EXPECT_NEAR(out[0], 320 * d / (320 * r2) - 320 * 20e-6, 1e-5);
    // The vertical angle has its own root: -120 * 3 / 341.76 + 0.0024, about -1.0510.
    EXPECT_NEAR(out[1], -120 * d / std::hypot(320.0, 120.0) + 120 * 20e-6, 1e-5);
    EXPECT_NEAR(out[2], 320 * d / (320 * r2) - 320 * 20e-6, 1e-5);
    EXPECT_NEAR(out[3], 0.0, 1e-7);
    // The second point lies one row lower, t = -119, at the distance 0.5 * 2 = 1. It follows the
    // first without a gap, whatever its pixel position.
    EXPECT_NEAR(out[4], -119 * 1.0 / std::hypot(320.0, 119.0) + 119 * 20e-6, 1e-5);
    EXPECT_NEAR(out[5], 1.0 - 320 * 20e-6, 1e-5);
}

TEST_F(Pcl, InvalidDistancesGiveNoPointAndWriteNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero, a negative value, the limit 60 itself, values beyond it, NaN and the fill marker: each
    // must be refused.
    for (float v : {0.0f, -1.0f, 60.0f, 65.3f, 65.5f, nan, YVTOF_DISTANCE_FILL}) {
        SCOPED_TRACE(v);
        std::vector<float> dist(320 * 240, v);
        // Sized for four floats per pixel, so that missing room cannot be the reason for a result
        // of 0; the 7s reveal any write.
        std::vector<float> out(4 * 320 * 240, 7.0f);
        yvtof_dev_t dev{};
        EXPECT_EQ(yvtof_frame_get_pcl(&dev, out.data(), int(out.size()), dist.data(), 0, 320, 240,
                                      &kCentred),
                  0);
        EXPECT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out.data(), int(out.size()), dist.data(), 0, 320,
                                           240, 0, &kCentred),
                  0);
        EXPECT_EQ(yvtof_depth_to_pcl(out.data(), int(out.size()), dist.data(), 240, 320, &kCentred),
                  0);
        for (float f : out) ASSERT_EQ(f, 7.0f);
    }
}

TEST_F(Pcl, PointsArePackedAndStopWhereTheOutputIsFull) {
    std::vector<float> dist(320 * 240, 0.0f);
    // Valid pixels at 17, 1017 and so on up to 9017, with distances 1 to 10, so a point's distance
    // tells which pixel it came from.
    for (int i = 0; i < 10; ++i) dist[i * 1000 + 17] = 1.0f + i;  // ten valid pixels
    struct Case {
        int out_len;
        int xyz, xyzd;
    };
    // Only whole points are written. Eight floats hold two xyz points, as a third needs nine, and
    // exactly two xyzd points; two floats hold none.
    for (const Case c : {Case{8, 2, 2}, Case{9, 3, 2}, Case{12, 4, 3}, Case{1000, 10, 10},
                         Case{0, 0, 0}, Case{2, 0, 0}}) {
        SCOPED_TRACE(c.out_len);
        // Four floats more than the call is told about, to catch writes past the end.
        std::vector<float> out(c.out_len + 4, -1.0f);
        yvtof_dev_t dev{};
        EXPECT_EQ(
            yvtof_frame_get_pcl(&dev, out.data(), c.out_len, dist.data(), 0, 320, 240, &kCentred),
            c.xyz);
        EXPECT_EQ(yvtof_depth_to_pcl(out.data(), c.out_len, dist.data(), 240, 320, &kCentred),
                  c.xyz);
        // Must come before the xyzd call, which writes into the same buffer. It also catches a
        // point that was written in part.
        for (size_t i = 3 * c.xyz; i < out.size(); ++i) ASSERT_EQ(out[i], -1.0f) << i;
        EXPECT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out.data(), c.out_len, dist.data(), 0, 320, 240, 0,
                                           &kCentred),
                  c.xyzd);
        // Packed: point k is the k-th valid pixel, its w the distance.
        for (int k = 0; k < c.xyzd; ++k) EXPECT_FLOAT_EQ(out[4 * k + 3], 1.0f + k);
    }
}

TEST_F(Pcl, FourthValueIsTheScaledDistanceOrItsColour) {
    yvtof_cam_param_t p = kCentred;
    p.scale = 0.5f;
    const float dist[3] = {2.0f, 4.0f, 12.0f};
    float out[12] = {};
    yvtof_dev_t dev{};
    // With the scale of 0.5 the distances 2, 4 and 12 come out as 1, 2 and 6.
    ASSERT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out, 12, dist, 0, 3, 1, 0, &p), 3);
    EXPECT_FLOAT_EQ(out[3], 1.0f);
    EXPECT_FLOAT_EQ(out[7], 2.0f);
    EXPECT_FLOAT_EQ(out[11], 6.0f);

    // The colour of a distance as a number, in the range the last colouring call set.
    uint8_t rgb[3];
    // Called for its side effect: it sets the colouring range to 0 to 5 m. The colours it writes
    // are not used.
    yvtof_cmap_float(rgb, 3, dist, 1, YVTOF_CMAP_RGB, 0.0f, 5.0f);
    ASSERT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out, 12, dist, 0, 3, 1, 1, &p), 3);
    // Taken after the colouring call, so it holds the same range as the map used for the cloud.
    const yv_cmap_t map = yv_cmap_lib_snapshot();
    for (int k = 0; k < 3; ++k) {
        // The map is asked for the scaled distance in millimetres: 1000, 2000 and 6000. The colour
        // is then stored as a number, not as a bit pattern.
        const uint32_t c = yv_cmap_get_color(&map, int32_t(dist[k] * 0.5f * 1000));
        EXPECT_EQ(out[4 * k + 3], float(c)) << k;
    }
    EXPECT_NE(out[3], out[7]);
    EXPECT_NE(out[3], 0.0f);
    EXPECT_EQ(out[11], 0.0f) << "6 m lies outside the colouring range";
}

TEST_F(Pcl, DepthCallNeedsParametersAndIgnoresTheirScale) {
    const float dist[1] = {2.0f};
    float a[3] = {}, b[3] = {};
    EXPECT_EQ(yvtof_depth_to_pcl(a, 3, dist, 1, 1, nullptr), 0);
    yvtof_cam_param_t p = kCentred;
    ASSERT_EQ(yvtof_depth_to_pcl(a, 3, dist, 1, 1, &p), 1);
    p.scale = 3.0f;
    ASSERT_EQ(yvtof_depth_to_pcl(b, 3, dist, 1, 1, &p), 1);
    // Scales of 1 and 3 give the same z, so the depth call leaves the scale out.
    EXPECT_EQ(a[2], b[2]);
    // The device calls apply it: as if the distance were three times as far.
    const float far[1] = {6.0f};
    // 6 m without scaling has to equal 2 m with the scale of 3 in the device call below.
    ASSERT_EQ(yvtof_depth_to_pcl(a, 3, far, 1, 1, &p), 1);
    yvtof_dev_t dev{};
    ASSERT_EQ(yvtof_frame_get_pcl(&dev, b, 3, dist, 0, 1, 1, &p), 1);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(a[i], b[i]) << i;
}

TEST_F(Pcl, DeviceWithoutLensParametersCannotGeneratePcl) {
    std::vector<float> dist(320 * 240, 1.0f);
    std::vector<float> out(3 * 320 * 240);
    EXPECT_EQ(yvtof_frame_get_pcl(nullptr, out.data(), int(out.size()), dist.data(), 0, 320, 240,
                                  &kCentred),
              0);
    {
        // A device that is not open has no driver to ask.
        LogCapture log(0);
        yvtof_dev_t closed{};
        EXPECT_EQ(yvtof_frame_get_pcl(&closed, out.data(), int(out.size()), dist.data(), 0, 320,
                                      240, nullptr),
                  0);
        EXPECT_TRUE(log.has("ERR", "Cannot generate PCL: no lens parameter in driver."));
    }
    yvtof_vcam_config_t cfg;
    ASSERT_TRUE(yvtof_vcam_config_parse(&cfg, "YV-T0-320,bus=1,port=2,fps=0"));
    ASSERT_NE(yvtof_vcam_plug(&cfg), nullptr);
    yvtof_dev_t dev{};
    ASSERT_NE(yvtof_dev_open(&dev), nullptr);
    {
        // A fresh capture, so that the record of the closed device above cannot satisfy these
        // checks; here each message must name the function that was called.
        LogCapture log(0);
        EXPECT_EQ(yvtof_frame_get_pcl(&dev, out.data(), int(out.size()), dist.data(), 0, 320, 240,
                                      nullptr),
                  0);
        EXPECT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out.data(), int(out.size()), dist.data(), 0, 320,
                                           240, 0, nullptr),
                  0);
        EXPECT_TRUE(log.has("ERR", "[yvtof_frame_get_pcl] Cannot generate PCL"));
        EXPECT_TRUE(log.has("ERR", "[yvtof_frame_get_pcl_xyzd] Cannot generate PCL"));
    }
    // With the caller's model the same device makes its cloud.
    EXPECT_EQ(
        yvtof_frame_get_pcl(&dev, out.data(), int(out.size()), dist.data(), 0, 320, 240, &kCentred),
        320 * 240);
    // The calls that failed must have released the device just like the one that succeeded.
    EXPECT_EQ(dev.api_busy, 0);
    yvtof_dev_close(&dev);
}

// The arithmetic as written out pixel by pixel: two square roots each, the products and the
// roots rounded to floats, the corrections in doubles.
int plain_projection(float *out, int out_len, const float *dist, int rows, int cols,
                     const yvtof_cam_param_t &p, bool xyzd) {
    // This is the reference for comparisons bit for bit, so the places where values are rounded to
    // float are part of it. Reordering a product or widening a float can change the last bit and
    // fail the kernel tests.
    const double cx = p.cx, cy = p.cy, fx = p.fx, fy = p.fy;
    const int per_point = xyzd ? 4 : 3;
    int points = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Room is checked for a whole point before the pixel is looked at, so a point is never
            // written in part.
            if (per_point * (points + 1) > out_len) return points;
            const float v = dist[r * cols + c];
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused as well.
            if (!(v > 0.0f && v < 60.0f) || v == YVTOF_DISTANCE_FILL) continue;
            const float d = v * p.scale;
            // The subtraction is done in double and rounded once, which matters for centres such
            // as 162.00372.
            const float u = static_cast<float>(c - cx), t = static_cast<float>(r - cy);
            const float ud = u * d, td = t * d, fxd = static_cast<float>(fx * d);
            // The sum of squares is formed in double, rounded to float, and only then the root is
            // taken.
            const float root_x = std::sqrt(static_cast<float>(fx * fx + double(u) * u));
            const float root_y = std::sqrt(static_cast<float>(fy * fy + double(t) * t));
            float *q = out + per_point * points++;
            // The quotient is a float, but the correction is subtracted in double and the result
            // rounded at the end.
            q[0] = static_cast<float>(ud / root_x - u * 20.0 * 1e-6);
            q[1] = static_cast<float>(td / root_y - t * 20.0 * 1e-6);
            q[2] = static_cast<float>(fxd / root_x - fx * 20.0 * 1e-6);
            if (xyzd) q[3] = d;
        }
    }
    return points;
}

// Random distances: mostly in range, with invalid values, markers and fills sprinkled in.
std::vector<float> random_image(std::mt19937 &rng, int pixels) {
    std::uniform_real_distribution<float> metres(0.01f, 59.99f);
    std::uniform_int_distribution<int> kind(0, 19);
    const float odd[] = {0.0f,
                         -2.0f,
                         60.0f,
                         65.3f,
                         std::numeric_limits<float>::quiet_NaN(),
                         YVTOF_DISTANCE_FILL,
                         std::numeric_limits<float>::denorm_min()};
    std::vector<float> img(static_cast<size_t>(pixels));
    for (float &v : img) {
        const int k = kind(rng);
        // Seven of the 20 kinds pick a listed value. The last of these, the smallest positive
        // float, is a valid distance, so about 14 of 20 pixels, 70 percent, give a point.
        v = k < 7 ? odd[k] : metres(rng);
    }
    return img;
}

struct KernelCase {
    yv_pcl_kernel kernel;
    const char *name;
};
// Both are tried one after the other; a test skips a kernel that the processor lacks.
const KernelCase kKernels[] = {{YV_PCL_KERNEL_SSE2, "sse2"}, {YV_PCL_KERNEL_AVX2, "avx2"}};

// Restores the process-wide switches whatever a test does.
struct PclModes : Library {
    // The kernel and the mode are reset before the library is shut down, because a test that stops
    // at an assertion never reaches its own reset.
    void TearDown() override {
        yv_pcl_force_kernel(YV_PCL_KERNEL_AUTO);
        yvtof_pcl_set_mode(YVTOF_PCL_EXACT);
        Library::TearDown();
    }
};

TEST_F(PclModes, EveryKernelMatchesThePlainArithmeticBitForBit) {
    // A fixed seed keeps the images the same from run to run, so a failure can be repeated.
    std::mt19937 rng(2024);
    // Widths that leave every tail length of the 4- and 8-lane loops; models off the grid.
    const int widths[] = {1, 3, 7, 8, 9, 17, 320};
    const yvtof_cam_param_t models[] = {
        {162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f},
        {-3.5f, 40.25f, 12.0f, 900.0f, 0.37f},
        {0.0f, 0.0f, 1.0f, 1.0f, 3.0f},
    };
    yvtof_dev_t dev{};
    for (const KernelCase &k : kKernels) {
        const yv_pcl_kernel got = yv_pcl_force_kernel(k.kernel);
        // The call returns the kernel now in use; a different one means that the requested kernel
        // is not available.
        if (got != k.kernel) {
            std::printf("kernel %s not on this CPU: its case is skipped\n", k.name);
            continue;
        }
        for (int w : widths) {
            for (const yvtof_cam_param_t &m : models) {
                SCOPED_TRACE(testing::Message() << k.name << " width " << w << " fx " << m.fx);
                const int h = 13;
                const std::vector<float> img = random_image(rng, w * h);
                for (bool xyzd : {false, true}) {
                    const int per = xyzd ? 4 : 3;
                    // Full room, and room that ends part way.
                    for (int room : {per * w * h, per * (w * h / 3) + 1}) {
                        // Both buffers start with the same filler and have four spare floats, so
                        // the comparison of all bytes also covers the unused room and the guard.
                        std::vector<float> want(room + 4, -7.0f), got_out(room + 4, -7.0f);
                        const int n_want =
                            plain_projection(want.data(), room, img.data(), h, w, m, xyzd);
                        const int n = xyzd ? yvtof_frame_get_pcl_xyzd(&dev, got_out.data(), room,
                                                                      img.data(), 0, w, h, 0, &m)
                                           : yvtof_frame_get_pcl(&dev, got_out.data(), room,
                                                                 img.data(), 0, w, h, &m);
                        ASSERT_EQ(n, n_want);
                        ASSERT_EQ(std::memcmp(got_out.data(), want.data(),
                                              got_out.size() * sizeof(float)),
                                  0);
                    }
                }
                // The depth call: the model without its scale.
                yvtof_cam_param_t unscaled = m;
                // The depth call leaves out the scale, so the reference has to run with 1.
                unscaled.scale = 1.0f;
                std::vector<float> want(3 * w * h), got_out(3 * w * h);
                const int n_want =
                    plain_projection(want.data(), 3 * w * h, img.data(), h, w, unscaled, false);
                ASSERT_EQ(yvtof_depth_to_pcl(got_out.data(), 3 * w * h, img.data(), h, w, &m),
                          n_want);
                ASSERT_EQ(std::memcmp(got_out.data(), want.data(), 3 * n_want * sizeof(float)), 0);
            }
        }
    }
}

TEST_F(PclModes, RaysStayWithinAMillionthOfTheDistanceOfTheExactPoints) {
    std::mt19937 rng(77);
    const int w = 320, h = 240;
    const std::vector<float> img = random_image(rng, w * h);
    const yvtof_cam_param_t m = {162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f};
    std::vector<float> exact(4 * w * h), rays(4 * w * h);
    yvtof_dev_t dev{};
    // The exact points are made before the mode is switched and serve as the reference for every
    // kernel.
    const int n =
        yvtof_frame_get_pcl_xyzd(&dev, exact.data(), int(exact.size()), img.data(), 0, w, h, 0, &m);
    // About 70 percent of the pixels are valid, so more than half must become points; otherwise
    // the comparison below would say little.
    ASSERT_GT(n, w * h / 2);
    // The result is the mode that was in force before the call.
    EXPECT_EQ(yvtof_pcl_set_mode(YVTOF_PCL_RAYS), YVTOF_PCL_EXACT);
    for (const KernelCase &k : kKernels) {
        if (yv_pcl_force_kernel(k.kernel) != k.kernel) continue;
        SCOPED_TRACE(k.name);
        ASSERT_EQ(yvtof_frame_get_pcl_xyzd(&dev, rays.data(), int(rays.size()), img.data(), 0, w, h,
                                           0, &m),
                  n);
        int differing = 0;
        for (int i = 0; i < n; ++i) {
            const float *e = &exact[4 * i], *r = &rays[4 * i];
            // The fourth value is the distance itself, which the rays do not touch, so it must
            // match exactly and proves that the points are paired correctly.
            ASSERT_EQ(e[3], r[3]) << "the same pixels in the same order";
            for (int a = 0; a < 3; ++a) {
                // The bound grows with the distance: at 10 m a coordinate may be off by 10
                // micrometres.
                ASSERT_NEAR(r[a], e[a], 1e-6 * e[3]) << "point " << i << " axis " << a;
                differing += r[a] != e[a];
            }
        }
        // Not bit-identical, as documented: the fast mode does round differently.
        EXPECT_GT(differing, 0);
    }
    EXPECT_EQ(yvtof_pcl_set_mode(YVTOF_PCL_EXACT), YVTOF_PCL_RAYS);
}

TEST_F(PclModes, UnknownModeIsRefusedAndChangesNothing) {
    EXPECT_EQ(yvtof_pcl_set_mode(7), -1);
    EXPECT_EQ(yvtof_pcl_set_mode(-1), -1);
    // Returns the mode before the call, so it shows that the two refusals left the exact mode in
    // place.
    EXPECT_EQ(yvtof_pcl_set_mode(YVTOF_PCL_EXACT), YVTOF_PCL_EXACT);
}

TEST(PclPoint, OnlyMeasuredDistancesArePoints) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The range is open at both ends: 59.999 is a point and 60 is not, a tiny positive value is
    // one and both zeros are not. The values just beside 30 are points too. NaN and infinity fail
    // the comparisons.
    const struct {
        float distance;
        int point;
    } cases[] = {
        {1.0f, 1},
        {59.999f, 1},
        {1e-30f, 1},
        {29.999998f, 1},
        {30.000002f, 1},
        {0.0f, 0},
        {-0.0f, 0},
        {-1.0f, 0},
        {60.0f, 0},
        {65.3f, 0},
        {YVTOF_DISTANCE_FILL, 0},
        {nan, 0},
        {std::numeric_limits<float>::infinity(), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(yvtof_pcl_has_point(c.distance), c.point) << c.distance;
}

}  // namespace
