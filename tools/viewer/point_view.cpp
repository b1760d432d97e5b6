/*
 * Turns world points into pixels with a pinhole projection: the eye sits distance behind target
 * along the forward axis, and offsets from it are measured along right, down and forward, then
 * divided by depth. render_points has to come first for an image, since it sizes and resets the
 * buffers and fills the depth that later lines are tested against. draw_grid_and_axes then adds
 * lines through draw_line and places labels through project. pick_point reads back the point
 * indices that render_points stored. The mouse methods and fit change only the camera, so a change
 * shows up at the next render.
 */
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

// Swings the eye around target, which stays put. A 100 px drag turns the view by 1 radian, and
// dragging down lowers the pitch. Pitch stops at 1.5, short of pi/2, while yaw may grow past a
// full turn.
void OrbitCamera::orbit(float dx_px, float dy_px) {
    yaw += dx_px * kOrbitRadPerPx;
    pitch = std::clamp(pitch - dy_px * kOrbitRadPerPx, -kMaxPitch, kMaxPitch);
}

void OrbitCamera::pan(float dx_px, float dy_px, int view_height) {
    if (view_height <= 0) return;
    // Size of one pixel at the target's depth. With distance 1.5, focal_per_height 1.2 and a 500
    // px high view the focal length is 600 px, so a pixel is 0.0025 m and a 100 px drag moves 0.25
    // m.
    const float metres_per_px = distance / (focal_per_height * float(view_height));
    const Axes a = axes(*this);
    // Subtracted because the camera has to move against the drag for the scene to follow the
    // mouse.
    target.x -= (a.right.x * dx_px + a.down.x * dy_px) * metres_per_px;
    target.y -= (a.right.y * dx_px + a.down.y * dy_px) * metres_per_px;
    target.z -= (a.right.z * dx_px + a.down.z * dy_px) * metres_per_px;
}

void OrbitCamera::zoom(float wheel_steps) {
    // One step in takes 1.5 m to 1.35 m. The lower bound keeps the distance above zero, where
    // neither scaling nor pan would move anything.
    distance = std::clamp(distance * std::pow(0.9f, wheel_steps), 0.05f, 500.0f);
}

void OrbitCamera::fit(const std::vector<float> &xyzd) {
    // The angles are reset even for an empty cloud; target and distance then keep their values.
    yaw = pitch = 0;
    const size_t n = xyzd.size() / 4;
    if (n == 0) return;
    // Medians: a few stray points do not move the view.
    auto median = [&](int axis) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = xyzd[i * 4 + size_t(axis)];
        // Puts the right value at n / 2 without a full sort; for an even n that is the upper of
        // the two middle values. It reorders v, so each axis works on its own copy.
        std::nth_element(v.begin(), v.begin() + long(n / 2), v.end());
        return v[n / 2];
    };
    // The 0.1 m floor keeps the distance positive when the median depth is zero or negative. A
    // depth of 2 m gives a distance of 3.2 m, which puts the eye at z = -1.2.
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
    // Returns only after the buffers are reset, so an empty view leaves no pixels or count from
    // the previous render.
    if (pixels == 0) return;

    const Axes a = axes(cam);
    const Vec3 eye{cam.target.x - a.forward.x * cam.distance,
                   cam.target.y - a.forward.y * cam.distance,
                   cam.target.z - a.forward.z * cam.distance};
    const float focal = cam.focal_per_height * float(out->height);
    const float cx = float(out->width) / 2.0f, cy = float(out->height) / 2.0f;
    const int size = std::max(point_px, 1);
    // An odd size is centred on the pixel, an even one reaches one further right and down: size 3
    // covers -1 to +1, size 4 covers -1 to +2.
    const int half = (size - 1) / 2;
    for (size_t i = 0; i < n; ++i) {
        const Vec3 p{xyzw[i * 4] - eye.x, xyzw[i * 4 + 1] - eye.y, xyzw[i * 4 + 2] - eye.z};
        const float z = dot(p, a.forward);
        // Written as a negated comparison so that a NaN coordinate is skipped too. It also keeps
        // the divisions below away from zero.
        if (!(z > kNear)) continue;
        const float u = cx + focal * dot(p, a.right) / z;
        const float v = cy + focal * dot(p, a.down) / z;
        // The centre decides: a point just outside is dropped even if its square would reach into
        // the image. One that passes counts as drawn even when nearer points cover it.
        if (!(u >= 0 && v >= 0 && u < float(out->width) && v < float(out->height))) continue;
        ++out->drawn;
        const int x0 = int(u) - half, y0 = int(v) - half;
        for (int y = std::max(y0, 0); y < std::min(y0 + size, out->height); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x0 + size, out->width); ++x) {
                const size_t k = size_t(y) * size_t(out->width) + size_t(x);
                // At equal depth the point that comes first in the array keeps the pixel. Colour,
                // depth and index are written together so that they describe the same point.
                if (z >= out->depth[k]) continue;
                out->depth[k] = z;
                out->point[k] = int32_t(i);
                std::copy_n(rgba_per_point + i * 4, 4, out->rgba.begin() + long(k * 4));
            }
        }
    }
}

bool project(const OrbitCamera &cam, int width, int height, const Vec3 &p, float *u, float *v,
             float *depth) {
    // Uses the same eye, axes and focal length as render_points, so labels and lines line up with
    // the points; a change to one must be made in both. The result may lie outside the view, and
    // the outputs are left untouched on false.
    const Axes a = axes(cam);
    const Vec3 rel{p.x - (cam.target.x - a.forward.x * cam.distance),
                   p.y - (cam.target.y - a.forward.y * cam.distance),
                   p.z - (cam.target.z - a.forward.z * cam.distance)};
    const float z = dot(rel, a.forward);
    if (!(z > kNear)) return false;
    const float focal = cam.focal_per_height * float(height);
    *u = float(width) / 2.0f + focal * dot(rel, a.right) / z;
    *v = float(height) / 2.0f + focal * dot(rel, a.down) / z;
    *depth = z;
    return true;
}

void draw_line(const OrbitCamera &cam, const Vec3 &a, const Vec3 &b, uint32_t rgba,
               PointImage *img) {
    if (img->width <= 0 || img->height <= 0) return;
    // Cut the part behind the near plane off, in view depth.
    const Axes ax = axes(cam);
    const Vec3 eye{cam.target.x - ax.forward.x * cam.distance,
                   cam.target.y - ax.forward.y * cam.distance,
                   cam.target.z - ax.forward.z * cam.distance};
    auto depth_of = [&](const Vec3 &p) {
        return dot(Vec3{p.x - eye.x, p.y - eye.y, p.z - eye.z}, ax.forward);
    };
    Vec3 p0 = a, p1 = b;
    // Cutting at twice kNear leaves room for rounding, so that the cut end still passes the kNear
    // test in project.
    const float d0 = depth_of(p0), d1 = depth_of(p1), near = kNear * 2;
    if (d0 <= near && d1 <= near) return;
    if (d0 <= near || d1 <= near) {
        // Exactly one end is beyond the plane here, so d1 - d0 is not zero. Depths -1 and 1 give t
        // = 1.02 / 2 = 0.51.
        const float t = (near - d0) / (d1 - d0);
        const Vec3 cut{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
        (d0 <= near ? p0 : p1) = cut;
    }
    float u0, v0, z0, u1, v1, z1;
    if (!project(cam, img->width, img->height, p0, &u0, &v0, &z0) ||
        !project(cam, img->width, img->height, p1, &u1, &v1, &z1))
        return;
    // Lines far outside the view would take long steps for nothing.
    const float limit = 4.0f * float(std::max(img->width, img->height));
    // This also bounds the loop below: in a 640 x 480 image the limit is 2560, so a line takes at
    // most 5120 steps.
    if (std::fabs(u0) > limit || std::fabs(u1) > limit || std::fabs(v0) > limit ||
        std::fabs(v1) > limit)
        return;
    // One step per pixel along the longer direction leaves no gaps. The minimum of 1 avoids
    // dividing by zero when both ends project to the same place.
    const int steps = std::max(1, int(std::ceil(std::max(std::fabs(u1 - u0), std::fabs(v1 - v0)))));
    for (int i = 0; i <= steps; ++i) {
        const float t = float(i) / float(steps);
        // Rounding down matters left of and above the image: -0.5 becomes -1 and is rejected,
        // where a plain cast would give 0 and draw on the edge.
        const int x = int(std::floor(u0 + (u1 - u0) * t)), y = int(std::floor(v0 + (v1 - v0) * t));
        if (x < 0 || y < 0 || x >= img->width || y >= img->height) continue;
        // Depth along the line, from the inverse depth, which is linear on the screen.
        const float z = 1.0f / ((1.0f - t) / z0 + t / z1);
        const size_t k = size_t(y) * size_t(img->width) + size_t(x);
        // Only the colour is written below. Depth and point stay as render_points left them, so
        // hovering still finds the point and a later line can paint over an earlier one.
        if (z >= img->depth[k]) continue;
        img->rgba[k * 4 + 0] = uint8_t(rgba);
        img->rgba[k * 4 + 1] = uint8_t(rgba >> 8);
        img->rgba[k * 4 + 2] = uint8_t(rgba >> 16);
        img->rgba[k * 4 + 3] = uint8_t(rgba >> 24);
    }
}

std::vector<ViewLabel> draw_grid_and_axes(const OrbitCamera &cam, const float *xyzw, size_t n,
                                          PointImage *img) {
    std::vector<ViewLabel> labels;
    // The cloud's extent (medians would hide a wall's edges; percentiles drop strays).
    float floor_y = 1.0f, x_lo = -1.0f, x_hi = 1.0f, z_hi = 3.0f;
    if (n > 0) {
        std::vector<float> v(n);
        auto percentile = [&](int axis, double q) {
            for (size_t i = 0; i < n; ++i) v[i] = xyzw[i * 4 + size_t(axis)];
            // Rounds the rank down: 50 points at 0.95 give 46.55, so index 46. Since v is refilled
            // on every call, the reordering by nth_element does no harm.
            const size_t k = std::min(n - 1, size_t(double(n - 1) * q));
            std::nth_element(v.begin(), v.begin() + long(k), v.end());
            return v[k];
        };
        floor_y = percentile(1, 0.95);
        x_lo = percentile(0, 0.02);
        x_hi = percentile(0, 0.98);
        z_hi = percentile(2, 0.98);
    }
    // Whole metres, at most 20 m each way: a stray far point must not make a huge grid.
    const int gx0 = std::max(-20, int(std::floor(x_lo)) - 1);
    const int gx1 = std::min(20, int(std::ceil(x_hi)) + 1);
    const int gz1 = std::clamp(int(std::ceil(z_hi)) + 1, 1, 20);
    for (int x = gx0; x <= gx1; ++x)
        draw_line(cam, Vec3{float(x), floor_y, 0.0f}, Vec3{float(x), floor_y, float(gz1)},
                  kGridRgba, img);
    for (int z = 0; z <= gz1; ++z) {
        draw_line(cam, Vec3{float(gx0), floor_y, float(z)}, Vec3{float(gx1), floor_y, float(z)},
                  kGridRgba, img);
        float u, v, d;
        // Row 0 gets no label. The others are labelled at the grid's left edge whenever that spot
        // is in front of the eye, even if it falls outside the image or behind points.
        if (z > 0 &&
            project(cam, img->width, img->height, Vec3{float(gx0), floor_y, float(z)}, &u, &v, &d))
            labels.push_back({u + 3, v - 14, std::to_string(z) + " m", kGridRgba | 0xFF000000});
    }
    const Vec3 origin{0, 0, 0};
    const struct {
        Vec3 tip;
        uint32_t rgba;
        const char *name;
    } axis_list[] = {{{0.5f, 0, 0}, kAxisXRgba, "x"},
                     {{0, 0.5f, 0}, kAxisYRgba, "y"},
                     {{0, 0, 0.5f}, kAxisZRgba, "z"}};
    // Drawn after the grid so that the axes win where they share pixels, as lines do not hide each
    // other by depth.
    for (const auto &axis : axis_list) {
        draw_line(cam, origin, axis.tip, axis.rgba, img);
        float u, v, d;
        if (project(cam, img->width, img->height, axis.tip, &u, &v, &d))
            labels.push_back({u + 2, v - 7, axis.name, axis.rgba});
    }
    return labels;
}

int32_t pick_point(const PointImage &img, int x, int y) {
    // The index returned below is the position in the array given to render_points, so it has
    // meaning only with that same cloud.
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return -1;
    return img.point[size_t(y) * size_t(img.width) + size_t(x)];
}

}  // namespace yvview
