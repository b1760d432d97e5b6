// Point clouds: the camera model, the per-pixel projection and its worked values, the room
// and validity rules, and the device paths (caller parameters, a driver without lens data).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "imgproc/yv_cmap.h"
#include "log_capture.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

const yvtof_cam_param_t kCentred = {160.0f, 120.0f, 319.33f, 319.33f, 1.0f};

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
    dist[120 * 320 + 160] = 1.0f;
    float out[8] = {};
    yvtof_dev_t dev{};
    ASSERT_EQ(yvtof_frame_get_pcl(&dev, out, 8, dist.data(), 0, 320, 240, &kCentred), 1);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_NEAR(out[2], 0.9936134f, 1e-7);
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
    const double d = 3.0, r2 = std::sqrt(2.0);
    EXPECT_NEAR(out[0], 320 * d / (320 * r2) - 320 * 20e-6, 1e-5);
    EXPECT_NEAR(out[1], -120 * d / std::hypot(320.0, 120.0) + 120 * 20e-6, 1e-5);
    EXPECT_NEAR(out[2], 320 * d / (320 * r2) - 320 * 20e-6, 1e-5);
    EXPECT_NEAR(out[3], 0.0, 1e-7);
    EXPECT_NEAR(out[4], -119 * 1.0 / std::hypot(320.0, 119.0) + 119 * 20e-6, 1e-5);
    EXPECT_NEAR(out[5], 1.0 - 320 * 20e-6, 1e-5);
}

TEST_F(Pcl, InvalidDistancesGiveNoPointAndWriteNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float v : {0.0f, -1.0f, 60.0f, 65.3f, 65.5f, nan}) {
        SCOPED_TRACE(v);
        std::vector<float> dist(320 * 240, v);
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
    for (int i = 0; i < 10; ++i) dist[i * 1000 + 17] = 1.0f + i;  // ten valid pixels
    struct Case {
        int out_len;
        int xyz, xyzd;
    };
    for (const Case c : {Case{8, 2, 2}, Case{9, 3, 2}, Case{12, 4, 3}, Case{1000, 10, 10},
                         Case{0, 0, 0}, Case{2, 0, 0}}) {
        SCOPED_TRACE(c.out_len);
        std::vector<float> out(c.out_len + 4, -1.0f);
        yvtof_dev_t dev{};
        EXPECT_EQ(
            yvtof_frame_get_pcl(&dev, out.data(), c.out_len, dist.data(), 0, 320, 240, &kCentred),
            c.xyz);
        EXPECT_EQ(yvtof_depth_to_pcl(out.data(), c.out_len, dist.data(), 240, 320, &kCentred),
                  c.xyz);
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
    ASSERT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out, 12, dist, 0, 3, 1, 0, &p), 3);
    EXPECT_FLOAT_EQ(out[3], 1.0f);
    EXPECT_FLOAT_EQ(out[7], 2.0f);
    EXPECT_FLOAT_EQ(out[11], 6.0f);

    // The colour of a distance as a number, in the range the last colouring call set.
    uint8_t rgb[3];
    yvtof_cmap_float(rgb, 3, dist, 1, YVTOF_CMAP_RGB, 0.0f, 5.0f);
    ASSERT_EQ(yvtof_frame_get_pcl_xyzd(&dev, out, 12, dist, 0, 3, 1, 1, &p), 3);
    const yv_cmap_t map = yv_cmap_lib_snapshot();
    for (int k = 0; k < 3; ++k) {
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
    EXPECT_EQ(a[2], b[2]);
    // The device calls apply it: as if the distance were three times as far.
    const float far[1] = {6.0f};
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
    EXPECT_EQ(dev.api_busy, 0);
    yvtof_dev_close(&dev);
}

}  // namespace
