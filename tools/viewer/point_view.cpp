#include "point_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace yvview {
namespace {

constexpr float kOrbitRadPerPx = 0.01f;
constexpr float kMaxPitch = 1.5f;    // just short of looking straight up or down
constexpr float kNear = 0.01f;       // metres in front of the eye
constexpr float kFitBackOff = 1.6f;  // the eye behind the sensor: the whole cloud and a margin

// Camera axes in world coordinates for the current yaw and pitch.
struct Axes {
    Vec3 right, down, forward;
};

Axes axes(const OrbitCamera &c) {
    const float cy = std::cos(c.yaw), sy = std::sin(c.yaw);
    const float cp = std::cos(c.pitch), sp = std::sin(c.pitch);
    Axes a;
    a.forward = {sy * cp, -sp, cy * cp};
    a.right = {cy, 0, -sy};
    a.down = {sy * sp, cp, cy * sp};  // forward x right, so the three stay orthonormal
    return a;
}

float dot(const Vec3 &a, const Vec3 &b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

}  // namespace

void OrbitCamera::orbit(float dx_px, float dy_px) {
    yaw += dx_px * kOrbitRadPerPx;
    pitch = std::clamp(pitch - dy_px * kOrbitRadPerPx, -kMaxPitch, kMaxPitch);
}

void OrbitCamera::pan(float dx_px, float dy_px, int view_height) {
    if (view_height <= 0) return;
    const float metres_per_px = distance / (focal_per_height * float(view_height));
    const Axes a = axes(*this);
    target.x -= (a.right.x * dx_px + a.down.x * dy_px) * metres_per_px;
    target.y -= (a.right.y * dx_px + a.down.y * dy_px) * metres_per_px;
    target.z -= (a.right.z * dx_px + a.down.z * dy_px) * metres_per_px;
}

void OrbitCamera::zoom(float wheel_steps) {
    distance = std::clamp(distance * std::pow(0.9f, wheel_steps), 0.05f, 500.0f);
}

void OrbitCamera::fit(const std::vector<float> &xyzd) {
    yaw = pitch = 0;
    const size_t n = xyzd.size() / 4;
    if (n == 0) return;
    // Medians: a few stray points do not move the view.
    auto median = [&](int axis) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = xyzd[i * 4 + size_t(axis)];
        std::nth_element(v.begin(), v.begin() + long(n / 2), v.end());
        return v[n / 2];
    };
    const float depth = std::max(median(2), 0.1f);
    target = {median(0), median(1), depth};
    distance = depth * kFitBackOff;
}

void render_points(const OrbitCamera &cam, const float *xyzw, size_t n,
                   const uint8_t *rgba_per_point, int width, int height, int point_px,
                   uint32_t background, PointImage *out) {
    out->width = std::max(width, 0);
    out->height = std::max(height, 0);
    const size_t pixels = size_t(out->width) * size_t(out->height);
    out->rgba.resize(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        out->rgba[i * 4 + 0] = uint8_t(background);
        out->rgba[i * 4 + 1] = uint8_t(background >> 8);
        out->rgba[i * 4 + 2] = uint8_t(background >> 16);
        out->rgba[i * 4 + 3] = uint8_t(background >> 24);
    }
    out->depth.assign(pixels, std::numeric_limits<float>::infinity());
    out->point.assign(pixels, -1);
    out->drawn = 0;
    if (pixels == 0) return;

    const Axes a = axes(cam);
    const Vec3 eye{cam.target.x - a.forward.x * cam.distance,
                   cam.target.y - a.forward.y * cam.distance,
                   cam.target.z - a.forward.z * cam.distance};
    const float focal = cam.focal_per_height * float(out->height);
    const float cx = float(out->width) / 2.0f, cy = float(out->height) / 2.0f;
    const int size = std::max(point_px, 1);
    const int half = (size - 1) / 2;
    for (size_t i = 0; i < n; ++i) {
        const Vec3 p{xyzw[i * 4] - eye.x, xyzw[i * 4 + 1] - eye.y, xyzw[i * 4 + 2] - eye.z};
        const float z = dot(p, a.forward);
        if (!(z > kNear)) continue;
        const float u = cx + focal * dot(p, a.right) / z;
        const float v = cy + focal * dot(p, a.down) / z;
        if (!(u >= 0 && v >= 0 && u < float(out->width) && v < float(out->height))) continue;
        ++out->drawn;
        const int x0 = int(u) - half, y0 = int(v) - half;
        for (int y = std::max(y0, 0); y < std::min(y0 + size, out->height); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x0 + size, out->width); ++x) {
                const size_t k = size_t(y) * size_t(out->width) + size_t(x);
                if (z >= out->depth[k]) continue;
                out->depth[k] = z;
                out->point[k] = int32_t(i);
                std::copy_n(rgba_per_point + i * 4, 4, out->rgba.begin() + long(k * 4));
            }
        }
    }
}

int32_t pick_point(const PointImage &img, int x, int y) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return -1;
    return img.point[size_t(y) * size_t(img.width) + size_t(x)];
}

}  // namespace yvview
