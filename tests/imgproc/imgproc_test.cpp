#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "yv_imgproc.h"

namespace {

constexpr float kFill = 30.0f;
constexpr float kSentinel = -777.0f;

// Owns a built map for the length of a test.
struct built_map {
    yv_calib_len_map_t map{};
    int size = 0;
    explicit built_map(const yvtof_lens_param_t &lens) {
        size = yv_calib_len_init_map(&map, &lens);
    }
    ~built_map() { yv_calib_len_uninit_map(&map); }
    built_map(const built_map &) = delete;
    built_map &operator=(const built_map &) = delete;
};

// Image whose every pixel value is its own index, so a wrong source pixel shows.
std::vector<float> index_image(int w, int h) {
    std::vector<float> img(static_cast<size_t>(w) * h);
    for (size_t k = 0; k < img.size(); ++k) img[k] = static_cast<float>(k);
    return img;
}

// The nearest-neighbour rule written out independently: coordinate plus 0.5 truncated.
int expected_index(double coordinate, int size) {
    const double t = std::trunc(coordinate + 0.5);
    return (t >= 0 && t < size) ? static_cast<int>(t) : -1;
}

yvtof_lens_param_t pinhole(double cx, double cy, double fx, double fy, int w, int h) {
    return yvtof_lens_param_t{cx, cy, fx, fy, 0, 0, 0, 0, 0, w, h};
}

// Forward lens model: normalised point to distorted pixel.
void distort(const yvtof_lens_param_t &l, double x, double y, double *u, double *v) {
    const double r2 = x * x + y * y;
    const double kr = 1 + l.k1 * r2 + l.k2 * r2 * r2 + l.k3 * r2 * r2 * r2;
    *u = l.fx * (x * kr + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x)) + l.cx;
    *v = l.fy * (y * kr + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y) + l.cy;
}

TEST(LensRemap, HalfSizeImageUsesEverySecondEntryWithHalvedCoordinates) {
    built_map hx(len_param_hx_20250);
    ASSERT_EQ(hx.size, 640 * 480);
    const int w = 320, h = 240;
    const std::vector<float> src = index_image(w, h);
    std::vector<float> dst(static_cast<size_t>(w) * h, kSentinel);
    ASSERT_EQ(yv_calib_len_undistort(&hx.map, dst.data(), w * h, src.data(), w, h, kFill), 1);

    int mismatches = 0, filled = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const size_t entry = static_cast<size_t>(2 * j) * 640 + 2 * i;
            const int x = expected_index(hx.map.map_x[entry] / 2.0, w);
            const int y = expected_index(hx.map.map_y[entry] / 2.0, h);
            const float want = (x >= 0 && y >= 0) ? src[static_cast<size_t>(y) * w + x] : kFill;
            if (dst[static_cast<size_t>(j) * w + i] != want) ++mismatches;
            if (want == kFill) ++filled;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The barrel lens leaves an empty border, but most of the image has content.
    EXPECT_GT(filled, 0);
    EXPECT_LT(filled, w * h / 10);
}

TEST(LensRemap, ParameterErrorsAreLoggedAndLeaveOutputUntouched) {
    built_map hx(len_param_hx_20250);
    yv_calib_len_map_t never_built{};
    struct error_case {
        const char *what;
        const yv_calib_len_map_t *map;
        int w, h, dst_len;
        std::string line;
    };
    const error_case cases[] = {
        {"width does not divide", &hx.map, 300, 240, 300 * 240,
         "[yv_calib_len_undistort] Wrong parameter: calib_map: 640x480, src_img: 300x240"},
        {"height does not divide", &hx.map, 320, 250, 320 * 250,
         "[yv_calib_len_undistort] Wrong parameter: calib_map: 640x480, src_img: 320x250"},
        {"image larger than map", &hx.map, 1280, 960, 1280 * 960,
         "[yv_calib_len_undistort] Wrong parameter: calib_map: 640x480, src_img: 1280x960"},
        {"output one value short", &hx.map, 320, 240, 76799,
         "[yv_calib_len_undistort] Wrong parameter: 320x240 > dst_len=76799"},
        {"map never built", &never_built, 320, 240, 320 * 240,
         "[yv_calib_len_undistort] Wrong parameter: calib_map: 0x0, src_img: 320x240"},
        {"no map", nullptr, 320, 240, 320 * 240,
         "[yv_calib_len_undistort] Wrong parameter: calib_map: 0x0, src_img: 320x240"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(0);
        const std::vector<float> src(static_cast<size_t>(c.w) * c.h, 1.0f);
        std::vector<float> dst(src.size(), kSentinel);
        EXPECT_EQ(yv_calib_len_undistort(c.map, dst.data(), c.dst_len, src.data(), c.w, c.h, 0), 0);
        EXPECT_TRUE(log.has("ERR", c.line)) << log.text();
        EXPECT_EQ(std::count(dst.begin(), dst.end(), kSentinel),
                  static_cast<std::ptrdiff_t>(dst.size()));
    }
}

TEST(LensRemap, EmptyImageSizeSucceedsWithoutWriting) {
    built_map hx(len_param_hx_20250);
    LogCapture log(0);
    float dst[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    const float src[4] = {1, 2, 3, 4};
    const int sizes[][2] = {{0, 240}, {320, 0}, {-320, 240}, {320, -1}};
    for (const auto &s : sizes) {
        EXPECT_EQ(yv_calib_len_undistort(&hx.map, dst, 4, src, s[0], s[1], 0), 1);
    }
    for (float v : dst) EXPECT_EQ(v, kSentinel);
    EXPECT_EQ(log.text(), "");
}

// A map laid out by hand: every entry of one axis holds the same coordinate, so the whole
// output shows which source index (or the fill) that coordinate selects.
struct rounding_case {
    float coordinate;  // in source pixels
    int index;         // -1: fill
};

void check_rounding(bool along_x, int scale, const rounding_case &c) {
    const int n = 4;  // source pixels along the tested axis
    const int src_w = along_x ? n : 1, src_h = along_x ? 1 : n;
    const int map_w = src_w * scale, map_h = src_h * scale;
    std::vector<float> tested(static_cast<size_t>(map_w) * map_h, c.coordinate * scale);
    std::vector<float> zero(tested.size(), 0.0f);
    yv_calib_len_map_t map{};
    map.map_x = along_x ? tested.data() : zero.data();
    map.map_y = along_x ? zero.data() : tested.data();
    map.width = map_w;
    map.height = map_h;
    map.ready = 1;

    const float src[n] = {10, 11, 12, 13};
    float dst[n] = {kSentinel, kSentinel, kSentinel, kSentinel};
    ASSERT_EQ(yv_calib_len_undistort(&map, dst, n, src, src_w, src_h, kFill), 1);
    const float want = c.index < 0 ? kFill : src[c.index];
    for (float v : dst) EXPECT_EQ(v, want);
}

TEST(LensRemap, NearestIndexTruncatesTowardZeroAndKeepsUpperBoundExclusive) {
    const float inf = std::numeric_limits<float>::infinity();
    const rounding_case cases[] = {
        {-1.2f, 0},  {-1.6f, -1}, {-1.45f, 0}, {-0.5f, 0},
        {0.49f, 0},  {0.5f, 1},   {2.49f, 2},  {3.4f, 3},
        {3.6f, -1},  {4.0f, -1},  {1e30f, -1}, {-1e30f, -1},
        {-3e9f, -1}, {inf, -1},   {-inf, -1},  {std::numeric_limits<float>::quiet_NaN(), -1},
    };
    for (bool along_x : {true, false}) {
        for (int scale : {1, 2, 3}) {  // 3 takes the dividing path, powers of two the other
            for (const rounding_case &c : cases) {
                SCOPED_TRACE(testing::Message() << (along_x ? "x" : "y") << " scale " << scale
                                                << " coordinate " << c.coordinate);
                check_rounding(along_x, scale, c);
            }
        }
    }
}

TEST(LensMap, ZeroDistortionIsPureScalingWhateverTheCameraMatrix) {
    const int w = 8, h = 6;  // w - 1 and h - 1 odd: no sample falls on a rounding tie
    const yvtof_lens_param_t lenses[] = {
        pinhole(3.3, 1.7, 5.0, 9.0, w, h),
        pinhole(-20.0, 40.0, 500.0, 0.5, w, h),
    };
    for (const yvtof_lens_param_t &lens : lenses) {
        SCOPED_TRACE(testing::Message() << "cx " << lens.cx << " fx " << lens.fx);
        built_map m(lens);
        ASSERT_EQ(m.size, w * h);
        ASSERT_TRUE(m.map.ready);
        for (int v = 0; v < h; ++v) {
            for (int u = 0; u < w; ++u) {
                EXPECT_NEAR(m.map.map_x[v * w + u], u * w / double(w - 1), 1e-4);
                EXPECT_NEAR(m.map.map_y[v * w + u], v * h / double(h - 1), 1e-4);
            }
        }

        const std::vector<float> src = index_image(w, h);
        std::vector<float> dst(src.size(), kSentinel);
        ASSERT_EQ(yv_calib_len_undistort(&m.map, dst.data(), w * h, src.data(), w, h, kFill), 1);
        for (int v = 0; v < h; ++v) {
            for (int u = 0; u < w; ++u) {
                const int x = expected_index(u * w / double(w - 1), w);
                const int y = expected_index(v * h / double(h - 1), h);
                // The stretch pushes exactly the last column and row off the source.
                EXPECT_EQ(x < 0, u == w - 1);
                EXPECT_EQ(y < 0, v == h - 1);
                const float want = (x >= 0 && y >= 0) ? src[y * w + x] : kFill;
                EXPECT_EQ(dst[v * w + u], want) << "u " << u << " v " << v;
            }
        }
    }
}

TEST(LensMap, UninitOfNeverBuiltRecordDoesNothing) {
    yv_calib_len_map_t map{};
    yv_calib_len_uninit_map(&map);
    EXPECT_EQ(map.map_x, nullptr);
    EXPECT_EQ(map.map_y, nullptr);
    EXPECT_EQ(map.ready, 0);
    yv_calib_len_uninit_map(nullptr);
}

TEST(LensMap, UninitReleasesOnceAndRebuildReplacesTables) {
    yv_calib_len_map_t map{};
    ASSERT_EQ(yv_calib_len_init_map(&map, &len_param_hx_20250), 640 * 480);
    // Building again on a ready record must release the first tables (the address build's
    // leak check would report them otherwise) and give a complete map.
    const yvtof_lens_param_t small = pinhole(3.5, 2.5, 4.0, 4.0, 8, 6);
    ASSERT_EQ(yv_calib_len_init_map(&map, &small), 48);
    EXPECT_EQ(map.width, 8);
    EXPECT_EQ(map.height, 6);
    EXPECT_NEAR(map.map_x[47], 7 * 8 / 7.0, 1e-4);
    yv_calib_len_uninit_map(&map);
    EXPECT_EQ(map.ready, 0);
    EXPECT_EQ(map.map_x, nullptr);
    yv_calib_len_uninit_map(&map);  // second release is harmless
    EXPECT_EQ(map.ready, 0);
}

TEST(LensMap, DegenerateLensIsRefusedWithoutDividingByZero) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const yvtof_lens_param_t good = pinhole(3.5, 2.5, 4.0, 4.0, 8, 6);
    struct degenerate_case {
        const char *what;
        yvtof_lens_param_t lens;
    };
    auto with = [&](auto change) {
        yvtof_lens_param_t l = good;
        change(l);
        return l;
    };
    const degenerate_case cases[] = {
        {"one column", with([](auto &l) { l.width = 1; })},
        {"one row", with([](auto &l) { l.height = 1; })},
        {"zero size", with([](auto &l) { l.width = l.height = 0; })},
        {"negative size", with([](auto &l) { l.height = -6; })},
        {"size beyond int", with([](auto &l) { l.width = l.height = 70000; })},
        {"fx 0", with([](auto &l) { l.fx = 0; })},
        {"fy 0", with([](auto &l) { l.fy = 0; })},
        {"NaN coefficient", with([](auto &l) { l.k1 = nan; })},
        {"infinite centre", with([](auto &l) { l.cx = inf; })},
        // Every grid point lands on 0 in float: an outline of zero size.
        {"zero-size outline", with([](auto &l) { l.fx = l.fy = 1e300; })},
        {"zero-height outline", with([](auto &l) { l.fy = 1e300; })},
    };
    for (const degenerate_case &c : cases) {
        SCOPED_TRACE(c.what);
        yv_calib_len_map_t map{};
        ASSERT_EQ(yv_calib_len_init_map(&map, &good), 48);  // a ready record being rebuilt
        EXPECT_EQ(yv_calib_len_init_map(&map, &c.lens), 0);
        EXPECT_EQ(map.ready, 0);
        EXPECT_EQ(map.map_x, nullptr);
        EXPECT_EQ(map.map_y, nullptr);
        // The refused record is not usable for a remap either.
        LogCapture log(0);
        float img[48] = {};
        EXPECT_EQ(yv_calib_len_undistort(&map, img, 48, img, 8, 6, 0), 0);
        EXPECT_TRUE(log.has("ERR", "calib_map: 0x0"));
        yv_calib_len_uninit_map(&map);
    }
    EXPECT_EQ(yv_calib_len_init_map(nullptr, &good), 0);
    yv_calib_len_map_t map{};
    EXPECT_EQ(yv_calib_len_init_map(&map, nullptr), 0);
    EXPECT_EQ(map.ready, 0);
}

TEST(LensPoints, UndistortedPointsRedistortToTheirPixels) {
    const yvtof_lens_param_t &lens = len_param_hx_20250;
    std::vector<float> uv;
    for (int v = 0; v <= 480; v += 40)
        for (int u = 0; u <= 640; u += 40) {
            uv.push_back(static_cast<float>(u));
            uv.push_back(static_cast<float>(v));
        }
    const int n = static_cast<int>(uv.size() / 2);
    std::vector<float> xy(uv.size());
    yv_calib_len_undistort_points(uv.data(), xy.data(), n, &lens);
    for (int i = 0; i < n; ++i) {
        double u, v;
        distort(lens, xy[2 * i], xy[2 * i + 1], &u, &v);
        EXPECT_NEAR(u, uv[2 * i], 0.01) << "point " << uv[2 * i] << "," << uv[2 * i + 1];
        EXPECT_NEAR(v, uv[2 * i + 1], 0.01) << "point " << uv[2 * i] << "," << uv[2 * i + 1];
    }
    // The barrel lens moves the corner outward on undistortion, the centre stays.
    const float corner_and_centre[4] = {0, 0, 324.00744f, 220.10985f};
    float out[4];
    yv_calib_len_undistort_points(corner_and_centre, out, 2, &lens);
    EXPECT_LT(out[0], (0 - lens.cx) / lens.fx - 0.01);
    EXPECT_LT(out[1], (0 - lens.cy) / lens.fy - 0.01);
    EXPECT_NEAR(out[2], 0.0, 1e-6);
    EXPECT_NEAR(out[3], 0.0, 1e-6);
}

TEST(LensMap, RealLensMapIsNearIdentityAtCentreAndInvertsTheDistortion) {
    const yvtof_lens_param_t &lens = len_param_hx_20250;
    built_map hx(lens);
    ASSERT_EQ(hx.size, 640 * 480);
    const float *mx = hx.map.map_x, *my = hx.map.map_y;

    // Around the principal point the map is close to the identity (the wider view scales
    // offsets by about a tenth, and the outline is not centred on the principal point).
    for (int v = 212; v <= 228; v += 4)
        for (int u = 316; u <= 332; u += 4) {
            EXPECT_NEAR(mx[v * 640 + u], u, 4.0) << u << "," << v;
            EXPECT_NEAR(my[v * 640 + u], v, 4.0) << u << "," << v;
        }

    // Undistorting what the map points at must give back a plain pinhole image: the
    // normalised x depends on the column only, y on the row only, each linearly.
    auto normalised = [&](int u, int v, float out[2]) {
        const float p[2] = {mx[v * 640 + u], my[v * 640 + u]};
        yv_calib_len_undistort_points(p, out, 1, &lens);
    };
    float left[2], right[2], top[2], bottom[2];
    normalised(0, 240, left);
    normalised(639, 240, right);
    normalised(320, 0, top);
    normalised(320, 479, bottom);
    for (int v = 0; v < 480; v += 31) {
        for (int u = 0; u < 640; u += 31) {
            float xy[2];
            normalised(u, v, xy);
            const double x_line = left[0] + (right[0] - left[0]) * u / 639.0;
            const double y_line = top[1] + (bottom[1] - top[1]) * v / 479.0;
            EXPECT_NEAR(xy[0], x_line, 1e-5) << u << "," << v;
            EXPECT_NEAR(xy[1], y_line, 1e-5) << u << "," << v;
        }
    }

    // Every source pixel is kept: the output's corners and edge middles lie outside the
    // distorted image.
    const std::vector<float> ones(640 * 480, 1.0f);
    std::vector<float> dst(ones.size(), kSentinel);
    ASSERT_EQ(yv_calib_len_undistort(&hx.map, dst.data(), 640 * 480, ones.data(), 640, 480, 0), 1);
    const int border[][2] = {{0, 0}, {639, 0}, {0, 479}, {639, 479}, {0, 240}, {320, 0}};
    for (const auto &p : border) EXPECT_EQ(dst[p[1] * 640 + p[0]], 0.0f) << p[0] << "," << p[1];
    EXPECT_EQ(dst[240 * 640 + 320], 1.0f);
}

}  // namespace
