// The 3-D view of a point cloud: an orbit camera steered by the mouse (orbit, pan, zoom)
// and a small software renderer that draws the points into an RGBA image with a depth
// buffer, keeping which point each pixel shows for hovering, and a metre grid with the
// sensor's axes. No OpenGL: the UI uploads the image as a texture. Runs on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yvview {

struct Vec3 {
    float x = 0, y = 0, z = 0;
};

// Looks at target from distance; yaw turns about the image's vertical axis, pitch about its
// horizontal one. Yaw 0 and pitch 0 look along +z, as the camera itself does, with x to the
// right and y down.
struct OrbitCamera {
    Vec3 target{0, 0, 1.5f};
    float distance = 1.5f;
    float yaw = 0, pitch = 0;       // radians
    float focal_per_height = 1.2f;  // focal length in pixels per image height

    void orbit(float dx_px, float dy_px);                 // a mouse drag
    void pan(float dx_px, float dy_px, int view_height);  // keeps the point under the mouse
    void zoom(float wheel_steps);                         // positive comes closer
    // Frames the cloud: looks along the sensor's axis at the cloud's median point, from 1.6
    // times its depth, so the whole cloud shows with a margin.
    void fit(const std::vector<float> &xyzd);
};

struct PointImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;   // width x height x 4
    std::vector<float> depth;    // per pixel, +inf where nothing was drawn
    std::vector<int32_t> point;  // per pixel, the point drawn there or -1
    int drawn = 0;               // points that landed in the image
};

// Draws n points (stride 4 floats: x, y, z, w) with the colours rgba_per_point (4 bytes per
// point) as squares of point_px pixels over the background colour.
void render_points(const OrbitCamera &cam, const float *xyzw, size_t n,
                   const uint8_t *rgba_per_point, int width, int height, int point_px,
                   uint32_t background_rgba, PointImage *out);

// The point shown at pixel (x, y) of the image, or -1.
int32_t pick_point(const PointImage &img, int x, int y);

// Where a world point lands in a width x height view: pixel (u, v) and its depth along the
// view; false when it is behind the eye.
bool project(const OrbitCamera &cam, int width, int height, const Vec3 &p, float *u, float *v,
             float *depth);

// A line from a to b, one pixel wide, cut at the eye's near plane; drawn only where nothing
// nearer (a point) was drawn, and it hides nothing itself.
void draw_line(const OrbitCamera &cam, const Vec3 &a, const Vec3 &b, uint32_t rgba,
               PointImage *img);

// A text to show over the view at a pixel (labels of the grid and the axes).
struct ViewLabel {
    float u = 0, v = 0;
    std::string text;
    uint32_t rgba = 0;
};

// The metre grid and the axes of the view, drawn into img after the points: a grid of 1 m
// squares on the floor under the cloud (the plane y = its 95th-percentile y, y pointing
// down; 1 m below the sensor without points) reaching 1 m past the cloud, labelled with its
// distance ahead of the sensor, and the sensor's x (red), y (green) and z (blue) axes, 0.5 m
// long from its origin. Returns the labels (in view pixels) for the caller to draw.
std::vector<ViewLabel> draw_grid_and_axes(const OrbitCamera &cam, const float *xyzw, size_t n,
                                          PointImage *img);

// Colours of the grid and the axes (RGBA, red in the low byte).
constexpr uint32_t kGridRgba = 0xFF706060;
constexpr uint32_t kAxisXRgba = 0xFF3030FF;
constexpr uint32_t kAxisYRgba = 0xFF30FF30;
constexpr uint32_t kAxisZRgba = 0xFFFF6030;

}  // namespace yvview
