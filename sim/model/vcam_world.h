// The virtual world a scene camera sees: objects in metres (planes, rectangles, boxes,
// spheres, cylinders) with their reflectivity, ambient light and motion, a camera pose that
// may pan, and the camera's lens. Rays through the lens are computed once per lens and frame
// size; each frame casts them into the scene and keeps, per pixel, the returns of the surfaces
// its footprint sees (several rays on depth edges, so that mixed pixels appear).
//
// Frames: x right, y down, z forward (the camera's frame at rest; a scene's coordinates are
// in it unless its camera line moves the camera).
//
// Pure data and functions; a Tracer is immutable after construction and may be shared
// between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "yvtof_vcam.h"

namespace vcam {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
using Mat3 = std::array<double, 9>;  // row-major rotation

// Lens of the pinhole camera with radial (k1, k2, k3) and tangential (p1, p2) distortion,
// at the frame size width x height, as the host's undistortion inverts it.
using Lens = yvtof_vcam_lens_t;

// The lens a product ships with at a frame size: epc cameras the lens their driver
// undistorts with (640 x 480 data scaled to the frame), OPT8241 cameras a wide lens of their
// own.
Lens default_lens(bool opt8241, int width, int height);
// Normalised image coordinates (x, y) (z = 1) to the pixel the lens maps them to.
void lens_project(const Lens &lens, double x, double y, double *u, double *v);
// Pixel (u, v) to the normalised coordinates of its ray; false when the iteration does not
// converge (far outside the lens's field).
bool lens_unproject(const Lens &lens, double u, double v, double *x, double *y);

struct Motion {
    enum class Kind { None, Velocity, Shuttle } kind = Kind::None;
    Vec3 velocity;      // Velocity: metres per second
    Vec3 to;            // Shuttle: the other end of the path (centre goes there and back)
    double period = 0;  // Shuttle: seconds of one way there and back
};

struct Object {
    enum class Kind { Plane, Rect, Box, Sphere, Cylinder } kind = Kind::Plane;
    Vec3 centre;                          // a point of a plane; the centre of every other kind
    Vec3 normal{0, 0, -1};                // plane: its normal (unit)
    Vec3 size;                            // rect: x, y extent; box: x, y, z extent
    double radius = 0;                    // sphere, cylinder
    double height = 0;                    // cylinder: along its local y axis
    Mat3 rot{1, 0, 0, 0, 1, 0, 0, 0, 1};  // object to world
    double reflect = 0.5;                 // share of the camera's light returned (0..1)
    double ambient = -1;  // ambient light it sends back; < 0: the scene's level x reflect
    Motion motion;
    std::string name;  // the kind as written
};

struct SceneDesc {
    std::vector<Object> objects;
    Vec3 cam_pos;
    Mat3 cam_rot{1, 0, 0, 0, 1, 0, 0, 0, 1};  // camera to world
    double pan_deg_s = 0;                     // yaw of the camera per second
    double ambient = 0.02;                    // ambient light where nothing is seen
    bool moving() const;
};

// What a built-in scene takes from the camera description (the plane scene's pose and
// reflectivity).
struct SceneParams {
    double distance = 1.5;
    double tilt_x = 0, tilt_y = 0;
    double reflect = 0.5;
};

// Names of the built-in scenes: "room", "plane", "steps", "far".
bool scene_is_builtin(const std::string &name);
// Parses the text format (one object a line, docs/virtual-camera.md). On failure false with
// "line N: reason" in err.
bool scene_parse(const std::string &text, SceneDesc *out, std::string *err);
// A built-in scene by name, or the scene file at path. On failure false with the reason
// (the file's name and line for a bad file).
bool scene_load(const std::string &name_or_path, const SceneParams &params, SceneDesc *out,
                std::string *err);

// Up to four returns of one pixel; amplitudes are reflect x cos(incidence) / d^2 x the share
// of the footprint, in units the chip scales by its light gain and integration time.
struct PixelReturns {
    std::array<float, 4> d{};  // radial distance, metres
    std::array<float, 4> a{};
    std::array<int16_t, 4> obj{};
    uint8_t n = 0;
    float ambient = 0;  // ambient light of the footprint
    int16_t main = -1;  // object of the strongest return, -1 none
};

// The combined return of a pixel at an unambiguous range: amplitude and the distance of its
// phase, unwrapped to lie near the strongest return (0 when the pixel sees nothing).
struct Combined {
    double amplitude = 0;
    double distance = 0;
};
Combined combine(const PixelReturns &p, double range_m);

class Tracer {
  public:
    explicit Tracer(const Lens &lens);
    const Lens &lens() const { return lens_; }
    int width() const { return lens_.width; }
    int height() const { return lens_.height; }
    // Unit ray of pixel (x, y) through its centre, in the camera frame.
    Vec3 centre_ray(int x, int y) const;
    // Returns of every pixel at time t (seconds since the camera's first frame).
    void trace(const SceneDesc &scene, double t, std::vector<PixelReturns> &out) const;

  private:
    Lens lens_;
    // Per pixel: the centre ray, then four rays at the quarter points of its footprint.
    std::vector<std::array<float, 15>> rays_;
};

}  // namespace vcam
