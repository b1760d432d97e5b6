// Scene cameras on the virtual bus, opened and captured through the public API: plugging,
// frames, decoding, the truth read-back, and the geometry a test needs to look at a cloud
// (undistortion with the camera's lens, back-projection, plane and sphere fits).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "yv_imgproc.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace scene_test {

namespace fs = std::filesystem;

struct Frame {
    std::vector<uint8_t> raw;
    yvtof_frame_info_t info{};
    int pixels() const { return int(info.width * info.height); }
};

struct Truth {
    int width = 0, height = 0;
    std::vector<float> distance, amplitude, points;
    std::vector<int32_t> objects;
};

struct Point {
    double x, y, z;
};

class SceneTest : public ::testing::Test {
  public:
    void SetUp() override {
        home_ = fs::current_path();
        yvtof_init("vcam_scene.log");
    }
    void TearDown() override {
        for (yvtof_dev_t *d : opened_) yvtof_dev_close(d);
        yvtof_vcam_unplug_all();
        yvtof_uninit();
        fs::current_path(home_);
    }

    yvtof_vcam_t *plug(const std::string &desc) {
        yvtof_vcam_config_t cfg;
        char why[256] = {};
        EXPECT_EQ(yvtof_vcam_config_parse_err(&cfg, desc.c_str(), why, sizeof why), 1)
            << desc << ": " << why;
        yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
        EXPECT_NE(cam, nullptr) << desc;
        return cam;
    }
    // A fresh working directory for the engine's files, with the cameras' calibration sets.
    void enter(const std::string &name, std::initializer_list<yvtof_vcam_t *> calibrated = {}) {
        const fs::path dir = home_ / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (yvtof_vcam_t *cam : calibrated) ASSERT_EQ(yvtof_vcam_calib_write(cam, dir.c_str()), 2);
        fs::current_path(dir);
    }
    yvtof_dev_t *open(uint8_t bus, uint8_t port) {
        yvtof_dev_t list[8];
        const int n = yvtof_dev_list(list, 8);
        for (int i = 0; i < n; ++i) {
            if (list[i].usb_bus_num != bus || list[i].usb_port_num != port) continue;
            yvtof_dev_t *dev = &records_.emplace_back(list[i]);
            if (yvtof_dev_open(dev) != dev) return nullptr;
            opened_.push_back(dev);
            return yvtof_cap_start(dev) == 1 ? dev : nullptr;
        }
        return nullptr;
    }
    static Frame grab(yvtof_dev_t *dev) {
        Frame f;
        f.raw.resize(328 * 252 * 8);
        const int n = yvtof_cap_get_frames(dev, 1, f.raw.data(), uint32_t(f.raw.size()), &f.info);
        EXPECT_EQ(n, 1);
        if (n != 1) f.info = {};
        return f;
    }
    static std::vector<float> distance(yvtof_dev_t *dev, const Frame &f) {
        std::vector<float> d(std::max(f.pixels(), 1));
        EXPECT_EQ(yvtof_frame_get_distance(dev, d.data(), int(d.size()), f.raw.data(),
                                           int(f.raw.size()), &f.info),
                  f.pixels());
        return d;
    }
    static std::vector<float> gray(yvtof_dev_t *dev, const Frame &f) {
        std::vector<float> g(std::max(f.pixels(), 1));
        EXPECT_EQ(yvtof_frame_get_gray(dev, g.data(), int(g.size()), f.raw.data(),
                                       int(f.raw.size()), &f.info),
                  f.pixels());
        return g;
    }
    // frame: the frame's counter, or -1 for the frame now being sent.
    static Truth truth(yvtof_vcam_t *cam, int64_t frame = -1) {
        Truth t;
        const int n = yvtof_vcam_expected_frame(cam, frame, nullptr, nullptr, nullptr, nullptr, 0,
                                                &t.width, &t.height);
        EXPECT_EQ(n, 0) << "no room, nothing written";
        const size_t px = size_t(t.width) * t.height;
        t.distance.resize(px);
        t.amplitude.resize(px);
        t.points.resize(3 * px);
        t.objects.resize(px);
        EXPECT_EQ(
            yvtof_vcam_expected_frame(cam, frame, t.distance.data(), t.amplitude.data(),
                                      t.points.data(), t.objects.data(), int(px), nullptr, nullptr),
            int(px));
        return t;
    }
    static yvtof_lens_param_t lens_of(yvtof_vcam_t *cam) {
        yvtof_vcam_lens_t l{};
        EXPECT_EQ(yvtof_vcam_lens(cam, &l), 1);
        yvtof_lens_param_t p{};
        static_assert(sizeof p == sizeof l);
        std::memcpy(&p, &l, sizeof p);
        return p;
    }

    fs::path home_;
    std::deque<yvtof_dev_t> records_;
    std::vector<yvtof_dev_t *> opened_;
};

// An image undistorted with a lens, and the pinhole camera it is then seen through: the
// outline of the undistorted field fills the image (the undistortion map's own choice).
struct Undistorted {
    std::vector<float> image;
    double fx = 0, fy = 0, cx = 0, cy = 0;
};

inline Undistorted undistort(const std::vector<float> &img, int w, int h,
                             const yvtof_lens_param_t &lens, float fill) {
    Undistorted u;
    yv_calib_len_map_t map{};
    EXPECT_EQ(yv_calib_len_init_map(&map, &lens), lens.width * lens.height);
    u.image.assign(img.size(), fill);
    EXPECT_EQ(
        yv_calib_len_undistort(&map, u.image.data(), int(u.image.size()), img.data(), w, h, fill),
        1);
    yv_calib_len_uninit_map(&map);
    // The border of the distorted image, undistorted: its bounding box spans the output.
    std::vector<float> uv, xy;
    for (int r = 0; r <= 8; ++r) {
        for (int c = 0; c <= 8; ++c) {
            uv.push_back(float(c * lens.width / 8.0));
            uv.push_back(float(r * lens.height / 8.0));
        }
    }
    xy.resize(uv.size());
    yv_calib_len_undistort_points(uv.data(), xy.data(), 81, &lens);
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (int i = 0; i < 81; ++i) {
        x0 = std::min(x0, xy[2 * i]);
        x1 = std::max(x1, xy[2 * i]);
        y0 = std::min(y0, xy[2 * i + 1]);
        y1 = std::max(y1, xy[2 * i + 1]);
    }
    u.fx = (lens.width - 1) / double(x1 - x0);
    u.fy = (lens.height - 1) / double(y1 - y0);
    u.cx = -u.fx * x0;
    u.cy = -u.fy * y0;
    // The map is built at the lens size; an image of a divisor of it sees it scaled.
    const double sx = double(lens.width) / w, sy = double(lens.height) / h;
    u.fx /= sx;
    u.fy /= sy;
    u.cx /= sx;
    u.cy /= sy;
    return u;
}

// A radial distance at pixel (c, r) of a pinhole camera, as a point.
inline Point back_project(double c, double r, double d, double fx, double fy, double cx,
                          double cy) {
    const double x = (c - cx) / fx, y = (r - cy) / fy;
    const double n = std::sqrt(x * x + y * y + 1);
    return {d * x / n, d * y / n, d / n};
}

// Solves the n x n system a x = b (Gaussian elimination with pivoting); n <= 4.
inline std::array<double, 4> solve(std::array<std::array<double, 5>, 4> m, int n) {
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[p][c])) p = r;
        std::swap(m[c], m[p]);
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = m[r][c] / m[c][c];
            for (int k = c; k <= n; ++k) m[r][k] -= f * m[c][k];
        }
    }
    std::array<double, 4> x{};
    for (int i = 0; i < n; ++i) x[i] = m[i][n] / m[i][i];
    return x;
}

// Least-squares plane z = a x + b y + c; its RMS residual along z.
struct PlaneFit {
    double a = 0, b = 0, c = 0, rms = 0;
};
inline PlaneFit fit_plane(const std::vector<Point> &pts) {
    std::array<std::array<double, 5>, 4> m{};
    for (const Point &p : pts) {
        const double v[3] = {p.x, p.y, 1.0};
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) m[j][k] += v[j] * v[k];
            m[j][3] += v[j] * p.z;
        }
    }
    const auto s = solve(m, 3);
    PlaneFit f{s[0], s[1], s[2], 0};
    double sq = 0;
    for (const Point &p : pts) {
        const double e = p.z - (f.a * p.x + f.b * p.y + f.c);
        sq += e * e;
    }
    f.rms = std::sqrt(sq / double(std::max<size_t>(pts.size(), 1)));
    return f;
}

// Least-squares sphere: |p|^2 = 2 c . p + (r^2 - |c|^2).
struct SphereFit {
    Point centre{};
    double radius = 0;
};
inline SphereFit fit_sphere(const std::vector<Point> &pts) {
    std::array<std::array<double, 5>, 4> m{};
    for (const Point &p : pts) {
        const double v[4] = {2 * p.x, 2 * p.y, 2 * p.z, 1.0};
        const double rhs = p.x * p.x + p.y * p.y + p.z * p.z;
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) m[j][k] += v[j] * v[k];
            m[j][4] += v[j] * rhs;
        }
    }
    const auto s = solve(m, 4);
    SphereFit f;
    f.centre = {s[0], s[1], s[2]};
    f.radius = std::sqrt(s[3] + s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    return f;
}

}  // namespace scene_test
