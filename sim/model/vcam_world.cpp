// Scenes, lenses and ray casting of the virtual world.
#include "vcam_world.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string_view>

namespace vcam {

namespace {

// Reads a scene from text, places its objects at a given time, and casts rays through a lens model
// to find what each pixel sees. scene_load() picks a built-in text or a file and passes it to
// scene_parse(), which fills a SceneDesc line by line. A Tracer turns its lens into five ray
// directions per pixel once, and trace() reuses them for each frame, sending extra rays only at
// depth edges. combine() then merges the returns of one pixel into a single amplitude and
// distance. Lengths are in metres, and +y points down the image.
constexpr double kPi = std::numbers::pi;
// Larger than a real hit distance, so a plain t < best.t lets the first hit win and a miss lose.
constexpr double kNoHit = 1e30;
// Rays that meet nothing within this distance see nothing.
constexpr double kFarthest = 1000.0;
// A pixel whose centre ray differs from a neighbour's by more than this share of its distance
// (or sees another object) lies on a depth edge and is sampled by four rays.
constexpr double kEdgeShare = 0.03;

Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(double s, Vec3 a) {
    return {s * a.x, s * a.y, s * a.z};
}
double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(Vec3 a) {
    return std::sqrt(dot(a, a));
}
Vec3 unit(Vec3 a) {
    const double n = norm(a);
    // A vector of length zero has no direction; it yields +z instead of a division by zero.
    return n > 0 ? (1.0 / n) * a : Vec3{0, 0, 1};
}
// Matrices are stored row by row: m[0] to m[2] are the first row.
Vec3 mul(const Mat3 &m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}
// A rotation's inverse is its transpose, so no matrix has to be inverted; this holds only while m
// is a pure rotation.
Vec3 mul_t(const Mat3 &m, Vec3 v) {  // transpose: world to object
    return {m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
            m[2] * v.x + m[5] * v.y + m[8] * v.z};
}
Mat3 matmul(const Mat3 &a, const Mat3 &b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}
// Rotation by degrees about x, then y, then z (R = Rz Ry Rx).
Mat3 rotation(Vec3 deg) {
    const double a = deg.x * kPi / 180, b = deg.y * kPi / 180, c = deg.z * kPi / 180;
    // A positive angle about x turns +y towards +z: 90 degrees takes (0, 1, 0) to (0, 0, 1).
    const Mat3 rx{1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
    const Mat3 ry{std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)};
    const Mat3 rz{std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1};
    return matmul(rz, matmul(ry, rx));
}
// Camera to world for a camera at pos looking at target, with image rows running along +y
// of the world as far as the view allows.
Mat3 look_at(Vec3 pos, Vec3 target) {
    const Vec3 z = unit(target - pos);
    // For a camera looking along +z this gives (1, 0, 0), and the result is the identity.
    Vec3 x = cross(Vec3{0, 1, 0}, z);
    // Looking straight up or down leaves the cross product empty, so the image's x axis is fixed
    // to the world's.
    if (norm(x) < 1e-9) x = Vec3{1, 0, 0};
    x = unit(x);
    const Vec3 y = cross(z, x);
    // The camera axes are the columns, so mul() takes a camera direction into the world.
    return Mat3{x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z};
}

// ---- intersections, in the object's frame (ray origin o, unit direction d) ----

struct Hit {
    double t = kNoHit;
    double cos = 0;  // |cos| of the incidence angle
};

// Solves t^2 + 2bt + c = 0, which is this short only because d has unit length. From (0, 0, -3)
// along +z with r = 1: b = -3, c = 8, disc = 1, and the hit is at t = 2.
Hit hit_sphere(Vec3 o, Vec3 d, double r) {
    const double b = dot(o, d), c = dot(o, o) - r * r;
    const double disc = b * b - c;
    if (disc < 0) return {};
    const double s = std::sqrt(disc);
    double t = -b - s;
    // The near crossing lies behind the origin or on it; from inside the sphere the far one is
    // what the ray meets.
    if (t <= 1e-9) t = -b + s;
    if (t <= 1e-9) return {};
    const Vec3 p = o + t * d;
    // The surface normal at p is p / r.
    return {t, std::fabs(dot(p, d)) / r};
}

// Cuts the ray against three pairs of parallel faces and keeps the stretch inside all of them,
// from t0 to t1. From (0, 0, -3) along +z with half extents of 0.5, that is 2.5 to 3.5, so the hit
// is at 2.5.
Hit hit_box(Vec3 o, Vec3 d, Vec3 half) {
    double t0 = -kNoHit, t1 = kNoHit;
    int axis0 = 0, axis1 = 0;
    const double oa[3] = {o.x, o.y, o.z}, da[3] = {d.x, d.y, d.z}, ha[3] = {half.x, half.y, half.z};
    for (int i = 0; i < 3; ++i) {
        // A ray parallel to this pair of faces is either outside them for good or not limited by
        // them; dividing would give infinities or NaN.
        if (std::fabs(da[i]) < 1e-15) {
            if (std::fabs(oa[i]) > ha[i]) return {};
            continue;
        }
        double a = (-ha[i] - oa[i]) / da[i], b = (ha[i] - oa[i]) / da[i];
        if (a > b) std::swap(a, b);
        if (a > t0) {
            t0 = a;
            axis0 = i;
        }
        if (b < t1) {
            t1 = b;
            axis1 = i;
        }
        if (t0 > t1) return {};
    }
    if (t1 <= 1e-9) return {};
    // From inside the box the entry lies behind the origin, so the exit face counts. The face
    // normals are the axes, which makes the cosine a single component of d.
    const bool inside = t0 <= 1e-9;
    const int axis = inside ? axis1 : axis0;
    return {inside ? t1 : t0, std::fabs(da[axis])};
}

// The rectangle lies in the plane z = 0 around the origin, size holds its full extents, and both
// sides can be hit.
Hit hit_rect(Vec3 o, Vec3 d, Vec3 size) {
    if (std::fabs(d.z) < 1e-15) return {};
    const double t = -o.z / d.z;
    if (t <= 1e-9) return {};
    const Vec3 p = o + t * d;
    if (std::fabs(p.x) > size.x / 2 || std::fabs(p.y) > size.y / 2) return {};
    return {t, std::fabs(d.z)};
}

// Works in world coordinates, since an unbounded plane needs no rotation. n must have unit length
// for the cosine to be right; the parser normalises it.
Hit hit_plane(Vec3 o, Vec3 d, Vec3 point, Vec3 n) {
    const double dn = dot(d, n);
    if (std::fabs(dn) < 1e-15) return {};
    const double t = dot(point - o, n) / dn;
    if (t <= 1e-9) return {};
    return {t, std::fabs(dn)};
}

// The axis runs along y with the origin at mid-height. Side and caps are tried in turn, and the
// nearest valid crossing is kept.
Hit hit_cylinder(Vec3 o, Vec3 d, double r, double h) {
    Hit best;
    // Side: x^2 + z^2 = r^2 within |y| <= h / 2.
    const double a = d.x * d.x + d.z * d.z;
    // Nearly zero when the ray runs along the axis; it can then meet only the caps.
    if (a > 1e-15) {
        const double b = o.x * d.x + o.z * d.z, c = o.x * o.x + o.z * o.z - r * r;
        const double disc = b * b - a * c;
        if (disc >= 0) {
            const double s = std::sqrt(disc);
            // The roots come in rising order because a is positive, so the first valid one is the
            // nearest and the loop can stop.
            for (double t : {(-b - s) / a, (-b + s) / a}) {
                if (t <= 1e-9 || t >= best.t) continue;
                const Vec3 p = o + t * d;
                // This crossing is on the endless cylinder beyond the real one's ends; the far
                // crossing may still be valid.
                if (std::fabs(p.y) > h / 2) continue;
                best = {t, std::fabs(p.x * d.x + p.z * d.z) / r};
                break;
            }
        }
    }
    // Caps.
    if (std::fabs(d.y) > 1e-15) {
        for (double cap : {-h / 2, h / 2}) {
            const double t = (cap - o.y) / d.y;
            if (t <= 1e-9 || t >= best.t) continue;
            const Vec3 p = o + t * d;
            if (p.x * p.x + p.z * p.z > r * r) continue;
            best = {t, std::fabs(d.y)};
        }
    }
    return best;
}

// Where an object's centre is at time t.
Vec3 centre_at(const Object &ob, double t) {
    switch (ob.motion.kind) {
        case Motion::Kind::Velocity:
            return ob.centre + t * ob.motion.velocity;
        case Motion::Kind::Shuttle: {
            // There in half a period, back in the other half.
            const double p = ob.motion.period;
            // The part of the period passed, from 0 up to 1. With a period of 4 s, t = 1 gives
            // phase 0.25 and t = 3 gives 0.75, both halfway between the end points.
            const double phase = t / p - std::floor(t / p);
            const double s = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
            return ob.centre + s * (ob.motion.to - ob.centre);
        }
        case Motion::Kind::None:
            break;
    }
    return ob.centre;
}

// An object placed for one frame: its world-to-object transform and a bounding sphere.
struct Placed {
    // Points into the scene being traced, which must outlive the placement.
    const Object *ob;
    Vec3 centre;
    double bound;  // radius of a sphere holding it; < 0: unbounded
};

Hit hit_object(const Placed &pl, Vec3 o, Vec3 d) {
    const Object &ob = *pl.ob;
    // Has to come before the sphere test, because a plane's bound of -1 would be squared into a
    // radius of 1.
    if (ob.kind == Object::Kind::Plane) return hit_plane(o, d, pl.centre, ob.normal);
    const Vec3 rel = o - pl.centre;
    // Bounding-sphere test first: most rays miss most objects.
    const double b = dot(rel, d), c = dot(rel, rel) - pl.bound * pl.bound;
    // Only an origin outside the sphere can rule the object out: the sphere is then behind it (b >
    // 0), or the line passes too far away (b * b < c).
    if (c > 0 && (b > 0 || b * b < c)) return {};
    if (ob.kind == Object::Kind::Sphere) return hit_sphere(rel, d, ob.radius);
    // Rotation keeps lengths, so the t found in the object's frame is also the distance in the
    // world.
    const Vec3 lo = mul_t(ob.rot, rel), ld = mul_t(ob.rot, d);
    switch (ob.kind) {
        case Object::Kind::Rect:
            return hit_rect(lo, ld, ob.size);
        case Object::Kind::Box:
            return hit_box(lo, ld, 0.5 * ob.size);
        case Object::Kind::Cylinder:
            return hit_cylinder(lo, ld, ob.radius, ob.height);
        default:
            return {};
    }
}

// The sphere is centred on the object and reaches its farthest corner or rim, so it holds for any
// rotation: a cylinder of radius 3 and height 8 gets 5.
double bound_of(const Object &ob) {
    switch (ob.kind) {
        case Object::Kind::Sphere:
            return ob.radius;
        case Object::Kind::Rect:
            return 0.5 * std::hypot(ob.size.x, ob.size.y);
        case Object::Kind::Box:
            return 0.5 * norm(ob.size);
        case Object::Kind::Cylinder:
            return std::hypot(ob.radius, ob.height / 2);
        case Object::Kind::Plane:
            break;
    }
    return -1;
}

struct RayHit {
    double t = kNoHit;
    double cos = 0;
    // Index into the placed objects, which trace() keeps in the order of the scene's objects; -1
    // means no hit.
    int obj = -1;
};

RayHit cast(const std::vector<Placed> &placed, Vec3 o, Vec3 d) {
    RayHit best;
    for (size_t i = 0; i < placed.size(); ++i) {
        const Hit h = hit_object(placed[i], o, d);
        // With equal distances the object given earlier in the scene wins.
        if (h.t < best.t) best = {h.t, h.cos, static_cast<int>(i)};
    }
    if (best.t > kFarthest) best = {};
    return best;
}

// ---- the text format ----

std::string_view trim(std::string_view s) {
    // Stripping the carriage return lets files with CRLF line ends parse.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool number(std::string_view s, double *out) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be used up, so "1.5m" fails, and so do "inf" and "nan". On failure
    // *out keeps its value.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool vec3(std::string_view s, Vec3 *out) {
    double v[3];
    for (int i = 0; i < 3; ++i) {
        const size_t comma = s.find(',');
        // The first two numbers must be followed by a comma and the third must not: "1,2" and
        // "1,2,3,4" are both refused.
        if ((i < 2) != (comma != std::string_view::npos)) return false;
        if (!number(trim(s.substr(0, comma)), &v[i])) return false;
        if (i < 2) s.remove_prefix(comma + 1);
    }
    *out = {v[0], v[1], v[2]};
    return true;
}

bool vec2(std::string_view s, Vec3 *out) {
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    double a = 0, b = 0;
    // Whatever follows the first comma must be one number, so a third value is refused here.
    if (!number(trim(s.substr(0, comma)), &a) || !number(trim(s.substr(comma + 1)), &b))
        return false;
    *out = {a, b, 0};
    return true;
}

// One line "kind key=value ..." into the scene.
bool parse_line(std::string_view line, SceneDesc *scene, std::string *why) {
    // The views point into the caller's line and are valid only during this call.
    std::vector<std::pair<std::string_view, std::string_view>> kv;
    std::string_view kind;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        const std::string_view word = line.substr(at, end - at);
        at = end;
        if (kind.empty()) {
            kind = word;
            continue;
        }
        const size_t eq = word.find('=');
        // Refuses a missing "=" and an empty key. An empty value passes here and is refused by the
        // number parsers.
        if (eq == std::string_view::npos || eq == 0) {
            *why = "\"" + std::string(word) + "\" is not key=value";
            return false;
        }
        kv.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    // Returns false so that a caller can report and fail in one statement; scene_parse() puts the
    // line number in front.
    auto bad = [&](std::string_view key, const char *want) {
        *why = std::string(kind) + ": " + std::string(key) + " must be " + want;
        return false;
    };
    const std::string k(kind);
    if (k == "camera") {
        Vec3 pos, look, rot;
        bool have_look = false, have_rot = false;
        // A key given twice is not an error: the last value counts.
        for (auto [key, v] : kv) {
            if (key == "pos") {
                if (!vec3(v, &pos)) return bad(key, "x,y,z in metres");
            } else if (key == "look") {
                if (!vec3(v, &look)) return bad(key, "x,y,z in metres");
                have_look = true;
            } else if (key == "rot") {
                if (!vec3(v, &rot)) return bad(key, "x,y,z in degrees");
                have_rot = true;
            } else if (key == "pan") {
                if (!number(v, &scene->pan_deg_s)) return bad(key, "degrees per second");
            } else {
                *why = "camera: unknown key \"" + std::string(key) + "\"";
                return false;
            }
        }
        if (have_look && have_rot) {
            *why = "camera: give look or rot, not both";
            return false;
        }
        // Without this check, unit() would quietly turn the missing direction into +z.
        if (have_look && norm(look - pos) < 1e-9) {
            *why = "camera: look must differ from pos";
            return false;
        }
        scene->cam_pos = pos;
        scene->cam_rot = have_look ? look_at(pos, look) : rotation(rot);
        return true;
    }
    if (k == "ambient") {
        for (auto [key, v] : kv) {
            if (key != "level") {
                *why = "ambient: unknown key \"" + std::string(key) + "\"";
                return false;
            }
            // The value is stored before its range is checked, which does no harm because
            // scene_parse() discards the scene when a line fails.
            if (!number(v, &scene->ambient) || scene->ambient < 0 || scene->ambient > 1)
                return bad(key, "between 0 and 1");
        }
        return true;
    }
    Object ob;
    ob.name = k;
    if (k == "plane")
        ob.kind = Object::Kind::Plane;
    else if (k == "rect")
        ob.kind = Object::Kind::Rect;
    else if (k == "box")
        ob.kind = Object::Kind::Box;
    else if (k == "sphere")
        ob.kind = Object::Kind::Sphere;
    else if (k == "cylinder")
        ob.kind = Object::Kind::Cylinder;
    else {
        *why = "unknown object \"" + k + "\" (plane, rect, box, sphere, cylinder, camera, ambient)";
        return false;
    }
    bool have_centre = false, have_size = false, have_radius = false, have_height = false;
    bool have_normal = false, have_to = false, have_period = false, have_vel = false;
    for (auto [key, v] : kv) {
        // All three spellings are accepted for each kind of object, so a plane may also say
        // "centre".
        const bool pos_key = key == "centre" || key == "center" || key == "point";
        if (pos_key) {
            if (!vec3(v, &ob.centre)) return bad(key, "x,y,z in metres");
            have_centre = true;
        } else if (key == "normal" && ob.kind == Object::Kind::Plane) {
            if (!vec3(v, &ob.normal) || norm(ob.normal) < 1e-9) return bad(key, "a non-zero x,y,z");
            // hit_plane() takes the dot product with this normal as the cosine, so its length must
            // be 1.
            ob.normal = unit(ob.normal);
            have_normal = true;
        } else if (key == "size" && ob.kind == Object::Kind::Rect) {
            if (!vec2(v, &ob.size) || ob.size.x <= 0 || ob.size.y <= 0)
                return bad(key, "two positive extents w,h in metres");
            have_size = true;
        } else if (key == "size" && ob.kind == Object::Kind::Box) {
            if (!vec3(v, &ob.size) || ob.size.x <= 0 || ob.size.y <= 0 || ob.size.z <= 0)
                return bad(key, "three positive extents x,y,z in metres");
            have_size = true;
        } else if (key == "radius" &&
                   (ob.kind == Object::Kind::Sphere || ob.kind == Object::Kind::Cylinder)) {
            if (!number(v, &ob.radius) || ob.radius <= 0) return bad(key, "positive (metres)");
            have_radius = true;
        } else if (key == "height" && ob.kind == Object::Kind::Cylinder) {
            if (!number(v, &ob.height) || ob.height <= 0) return bad(key, "positive (metres)");
            have_height = true;
        } else if (key == "rot" && ob.kind != Object::Kind::Plane &&
                   ob.kind != Object::Kind::Sphere) {
            Vec3 deg;
            if (!vec3(v, &deg)) return bad(key, "x,y,z in degrees");
            ob.rot = rotation(deg);
        } else if (key == "reflect") {
            if (!number(v, &ob.reflect) || ob.reflect < 0 || ob.reflect > 1)
                return bad(key, "between 0 and 1");
        } else if (key == "ambient") {
            // A given 0 differs from leaving the key out: trace() falls back to the scene's
            // ambient light only for a negative value.
            if (!number(v, &ob.ambient) || ob.ambient < 0 || ob.ambient > 1)
                return bad(key, "between 0 and 1");
        } else if (key == "vel") {
            if (!vec3(v, &ob.motion.velocity)) return bad(key, "x,y,z in metres per second");
            have_vel = true;
        } else if (key == "to") {
            if (!vec3(v, &ob.motion.to)) return bad(key, "x,y,z in metres");
            have_to = true;
        } else if (key == "period") {
            if (!number(v, &ob.motion.period) || ob.motion.period <= 0)
                return bad(key, "positive (seconds)");
            have_period = true;
        } else {
            *why = k + ": unknown key \"" + std::string(key) + "\"";
            return false;
        }
    }
    // Unlike bad(), this reports keys that did not appear, so it can be used only after all pairs
    // have been read.
    auto missing = [&](const char *key) {
        *why = k + ": " + key + "= missing";
        return false;
    };
    if (!have_centre) return missing(ob.kind == Object::Kind::Plane ? "point" : "centre");
    if (ob.kind == Object::Kind::Plane && !have_normal) return missing("normal");
    if ((ob.kind == Object::Kind::Rect || ob.kind == Object::Kind::Box) && !have_size)
        return missing("size");
    if ((ob.kind == Object::Kind::Sphere || ob.kind == Object::Kind::Cylinder) && !have_radius)
        return missing("radius");
    if (ob.kind == Object::Kind::Cylinder && !have_height) return missing("height");
    if (have_vel && (have_to || have_period)) {
        *why = k + ": give vel= or to= with period=, not both";
        return false;
    }
    // A target without a period gives no speed, and a period without a target gives no path.
    if (have_to != have_period) {
        *why = k + ": to= and period= go together";
        return false;
    }
    if (have_vel) ob.motion.kind = Motion::Kind::Velocity;
    if (have_to) ob.motion.kind = Motion::Kind::Shuttle;
    // An unrotated rectangle faces -z, towards a camera that looks along +z. hit_rect() does not
    // need this normal, as it works in the rectangle's own frame.
    if (ob.kind == Object::Kind::Rect) ob.normal = mul(ob.rot, Vec3{0, 0, -1});
    // The position in this list is the object number that PixelReturns reports, so it follows the
    // order of the lines.
    scene->objects.push_back(ob);
    return true;
}

// Built-in scenes in the text format; the plane scene is made from the parameters.
constexpr const char *kRoom = R"(# A room seen from 0.8 m above its floor, looking slightly down.
camera pos=0,0,0 look=0,0.45,2.4
ambient level=0.02
plane point=0,0.8,0 normal=0,-1,0 reflect=0.6
rect centre=0,-0.15,2.4 size=4.4,1.9 reflect=0.75
box centre=-0.45,0.575,1.85 size=0.45,0.45,0.45 rot=0,30,0 reflect=0.55
sphere centre=0.45,0.55,1.5 radius=0.25 reflect=0.35
)";
// Seen from the origin along +z, the first panel ends at x / z = -0.2, the second spans -0.12 to
// 0.2 and the third starts near 0.295, which leaves the two gaps.
constexpr const char *kSteps =
    R"(# Three panels at 1.0, 1.6 and 2.2 m before a wall at 2.5 m, which shows in the two gaps
# between them: sharp depth edges.
rect centre=-0.7,0,1.0 size=1.0,3 reflect=0.6
rect centre=0.064,0,1.6 size=0.512,3 reflect=0.6
rect centre=1.65,0,2.2 size=2.0,3.5 reflect=0.6
plane point=0,0,2.5 normal=0,0,-1 reflect=0.5
)";
// Measured modulo the OPT8241's 3.122838 m, the wall at 4.5 m appears at about 1.377 m, nearer
// than the box's centre.
constexpr const char *kFar =
    R"(# Beyond the unambiguous range: a wall at 4.5 m (past the OPT8241's 3.12 m) and a
# bright panel at 14 m (past the epc's 12.5 m at 12 MHz), beside a box at 1.5 m.
box centre=-0.5,0,1.5 size=0.5,0.8,0.3 reflect=0.7
rect centre=2.5,-2.5,4.5 size=5,5 reflect=0.9
rect centre=7,6,14 size=14,12 reflect=1
)";

}  // namespace

bool SceneDesc::moving() const {
    if (pan_deg_s != 0) return true;
    // Only the kind of motion is looked at, so an object given a velocity of zero still counts as
    // moving.
    return std::any_of(objects.begin(), objects.end(),
                       [](const Object &o) { return o.motion.kind != Motion::Kind::None; });
}

Lens default_lens(bool opt8241, int width, int height) {
    Lens l{};
    if (opt8241) {
        // A wide lens of 63 x 49 degrees at 320 x 240, with visible barrel distortion.
        l = Lens{159.5, 119.5, 260.0, 260.0, -0.18, 0.035, 0.0004, -0.0003, 0.0, 320, 240};
        const double sx = width / 320.0, sy = height / 240.0;
        // Pixel centres have whole coordinates, so the image starts at -0.5, and the half pixel is
        // added before scaling and taken off after. At width 160, 159.5 becomes 79.5, again the
        // middle. The distortion terms act on normalised coordinates and need no scaling.
        l.cx = (l.cx + 0.5) * sx - 0.5;
        l.cy = (l.cy + 0.5) * sy - 0.5;
        l.fx *= sx;
        l.fy *= sy;
    } else {
        // The epc driver's lens data (640 x 480), seen at the frame size as the driver
        // scales it.
        l = Lens{324.00744, 220.10985, 638.66337, 638.51692, -0.27313, 0.14523,
                 -0.00099,  0.00032,   0.0,       640,       480};
        // Plain division without the half-pixel shift used above: at width 320 sx is 2 and cx
        // becomes 162.00372.
        const double sx = 640.0 / width, sy = 480.0 / height;
        l.cx /= sx;
        l.cy /= sy;
        l.fx /= sx;
        l.fy /= sy;
    }
    l.width = width;
    l.height = height;
    return l;
}

void lens_project(const Lens &l, double x, double y, double *u, double *v) {
    const double r2 = x * x + y * y;
    const double kr = 1 + l.k1 * r2 + l.k2 * r2 * r2 + l.k3 * r2 * r2 * r2;
    *u = l.fx * (x * kr + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x)) + l.cx;
    *v = l.fy * (y * kr + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y) + l.cy;
}

// Inverts lens_project(), which has no simple closed inverse. Returns false and leaves *x and *y
// alone when the search does not settle, for instance where the distortion folds back on itself.
bool lens_unproject(const Lens &l, double u, double v, double *x, double *y) {
    // Newton's method on the forward model, from the pinhole guess.
    const double tu = (u - l.cx) / l.fx, tv = (v - l.cy) / l.fy;
    double a = tu, b = tv;
    for (int it = 0; it < 50; ++it) {
        double pu, pv;
        lens_project(l, a, b, &pu, &pv);
        // The error is measured in normalised units, so the tolerance does not depend on the image
        // size.
        const double eu = (pu - l.cx) / l.fx - tu, ev = (pv - l.cy) / l.fy - tv;
        if (std::fabs(eu) < 1e-13 && std::fabs(ev) < 1e-13) {
            *x = a;
            *y = b;
            return true;
        }
        // Jacobian by central differences.
        const double h = 1e-7;
        double u1, v1, u2, v2, u3, v3, u4, v4;
        lens_project(l, a + h, b, &u1, &v1);
        lens_project(l, a - h, b, &u2, &v2);
        lens_project(l, a, b + h, &u3, &v3);
        lens_project(l, a, b - h, &u4, &v4);
        // Dividing by the focal lengths brings the pixel differences back to the units of eu and
        // ev.
        const double j00 = (u1 - u2) / (2 * h * l.fx), j10 = (v1 - v2) / (2 * h * l.fy);
        const double j01 = (u3 - u4) / (2 * h * l.fx), j11 = (v3 - v4) / (2 * h * l.fy);
        const double det = j00 * j11 - j01 * j10;
        // With a vanishing determinant the model is locally flat in some direction, and the step
        // would shoot off.
        if (std::fabs(det) < 1e-12) return false;
        // Subtracts the inverse of the 2 x 2 Jacobian times the error, written out.
        a -= (j11 * eu - j01 * ev) / det;
        b -= (-j10 * eu + j00 * ev) / det;
        // A guess beyond 10, a direction more than 84 degrees off the axis, is taken as diverged.
        if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > 10 || std::fabs(b) > 10)
            return false;
    }
    return false;
}

// Has to list the same names as scene_load(), which compares them on its own.
bool scene_is_builtin(const std::string &name) {
    return name == "room" || name == "plane" || name == "steps" || name == "far";
}

bool scene_parse(const std::string &text, SceneDesc *out, std::string *err) {
    // Filled locally and moved to *out only at the end, so a failed parse leaves the caller's
    // scene as it was.
    SceneDesc scene;
    std::istringstream in(text);
    std::string line;
    int number_of_line = 0;
    while (std::getline(in, line)) {
        ++number_of_line;
        std::string_view l = line;
        const size_t hash = l.find('#');
        // A comment may also follow the data on a line. Blank lines are skipped but still counted,
        // so error messages match the file.
        if (hash != std::string_view::npos) l = l.substr(0, hash);
        l = trim(l);
        if (l.empty()) continue;
        std::string why;
        if (!parse_line(l, &scene, &why)) {
            if (err) *err = "line " + std::to_string(number_of_line) + ": " + why;
            return false;
        }
    }
    // A text with only camera and ambient lines is refused too; the number reported is that of the
    // last line.
    if (scene.objects.empty()) {
        if (err) *err = "line " + std::to_string(number_of_line) + ": the scene holds no object";
        return false;
    }
    *out = std::move(scene);
    return true;
}

bool scene_load(const std::string &name, const SceneParams &params, SceneDesc *out,
                std::string *err) {
    // The built-in names are compared first, so a file called "room" is reached only through a
    // path such as ./room.
    if (name == "room") return scene_parse(kRoom, out, err);
    if (name == "steps") return scene_parse(kSteps, out, err);
    if (name == "far") return scene_parse(kFar, out, err);
    if (name == "plane") {
        // z = distance + tilt_x x + tilt_y y in the camera's frame.
        char text[256];
        // Seventeen digits bring each double back exactly. Going through the parser also applies
        // its checks, such as reflect between 0 and 1.
        std::snprintf(text, sizeof text,
                      "plane point=0,0,%.17g normal=%.17g,%.17g,-1 reflect=%.17g\n",
                      params.distance, params.tilt_x, params.tilt_y, params.reflect);
        return scene_parse(text, out, err);
    }
    std::ifstream f(name, std::ios::binary);
    if (!f) {
        if (err) *err = name + ": no such scene (room, plane, steps, far) or file";
        return false;
    }
    std::ostringstream all;
    all << f.rdbuf();
    std::string why;
    if (!scene_parse(all.str(), out, &why)) {
        if (err) *err = name + ": " + why;
        return false;
    }
    return true;
}

Combined combine(const PixelReturns &p, double range_m) {
    Combined c;
    if (p.n == 0) return c;
    std::complex<double> z;
    int strongest = 0;
    for (int i = 0; i < p.n; ++i) {
        z += std::polar(static_cast<double>(p.a[i]), 2 * kPi * p.d[i] / range_m);
        if (p.a[i] > p.a[strongest]) strongest = i;
    }
    c.amplitude = std::abs(z);
    // A single return keeps its distance free of rounding through the angle, and a sum of zero has
    // no angle to use.
    if (p.n == 1 || c.amplitude == 0) {
        c.distance = p.d[strongest];
        return c;
    }
    const double ref = 2 * kPi * p.d[strongest] / range_m;
    double diff = std::arg(z) - ref;
    // Brings the difference to within half a turn, so the result stays near the strongest return
    // and is not folded into the range: with a range of 4 m, returns around 5 m stay around 5 m.
    diff -= 2 * kPi * std::round(diff / (2 * kPi));
    c.distance = p.d[strongest] + diff / (2 * kPi) * range_m;
    return c;
}

// Solves the lens inversion once for all pixels, since it is far too slow to repeat for each
// frame. The rays are in the camera's frame, so they stay valid when the camera pans.
Tracer::Tracer(const Lens &lens) : lens_(lens) {
    const int w = std::max(lens.width, 0), h = std::max(lens.height, 0);
    rays_.resize(static_cast<size_t>(w) * h);
    // Entry 0 is the pixel's centre; entries 1 to 4 are the centres of its four quarters.
    static constexpr double kSub[5][2] = {
        {0, 0}, {-0.25, -0.25}, {0.25, -0.25}, {-0.25, 0.25}, {0.25, 0.25}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::array<float, 15> &r = rays_[static_cast<size_t>(y) * w + x];
            for (int k = 0; k < 5; ++k) {
                double nx = 0, ny = 0;
                if (!lens_unproject(lens, x + kSub[k][0], y + kSub[k][1], &nx, &ny)) {
                    // Outside the lens's field: the pinhole direction.
                    nx = (x + kSub[k][0] - lens.cx) / lens.fx;
                    ny = (y + kSub[k][1] - lens.cy) / lens.fy;
                }
                // Unit length makes t the distance along the ray, not the depth along z.
                const Vec3 d = unit(Vec3{nx, ny, 1});
                r[3 * k] = static_cast<float>(d.x);
                r[3 * k + 1] = static_cast<float>(d.y);
                r[3 * k + 2] = static_cast<float>(d.z);
            }
        }
    }
}

// The direction is in the camera's frame. x and y must lie within the lens's image, as the index
// is not checked.
Vec3 Tracer::centre_ray(int x, int y) const {
    const auto &r = rays_[static_cast<size_t>(y) * lens_.width + x];
    return {r[0], r[1], r[2]};
}

// Renders the scene at time t into one PixelReturns per pixel, row by row. Reads the stored rays
// without changing them, so one Tracer can serve any number of times and scenes.
void Tracer::trace(const SceneDesc &scene, double t, std::vector<PixelReturns> &out) const {
    const int w = lens_.width, h = lens_.height;
    out.assign(rays_.size(), PixelReturns{});
    std::vector<Placed> placed;
    placed.reserve(scene.objects.size());
    for (const Object &ob : scene.objects) placed.push_back({&ob, centre_at(ob, t), bound_of(ob)});
    Mat3 cam = scene.cam_rot;
    // The pan is multiplied on the right, so it turns about the camera's own y axis, whatever the
    // mounting: 10 degrees per second at t = 3 is 30 degrees.
    if (scene.pan_deg_s != 0) cam = matmul(cam, rotation(Vec3{0, scene.pan_deg_s * t, 0}));
    const Vec3 origin = scene.cam_pos;
    auto ambient_of = [&](int obj) {
        if (obj < 0) return scene.ambient;
        const Object &ob = scene.objects[static_cast<size_t>(obj)];
        // An object without a level of its own reflects the scene's light: level 0.02 with reflect
        // 0.75 gives 0.015.
        return ob.ambient >= 0 ? ob.ambient : scene.ambient * ob.reflect;
    };
    auto world = [&](const std::array<float, 15> &r, int k) {
        return mul(cam, Vec3{r[3 * k], r[3 * k + 1], r[3 * k + 2]});
    };

    // Centre rays.
    std::vector<RayHit> centre(rays_.size());
    // All centre rays have to be known before the edge test below, which also looks at the
    // neighbours to the right and beneath.
    for (size_t i = 0; i < rays_.size(); ++i) centre[i] = cast(placed, origin, world(rays_[i], 0));

    auto put = [&](PixelReturns &p, const RayHit &hit, double share) {
        // Counted before the miss is sorted out, so a ray that meets nothing still adds its share
        // of ambient light.
        p.ambient += static_cast<float>(share * ambient_of(hit.obj));
        if (hit.obj < 0) return;
        const Object &ob = scene.objects[static_cast<size_t>(hit.obj)];
        p.d[p.n] = static_cast<float>(hit.t);
        // The signal falls with the square of the distance: reflect 0.5 met head-on at 2 m gives
        // 0.125.
        p.a[p.n] = static_cast<float>(share * ob.reflect * hit.cos / (hit.t * hit.t));
        p.obj[p.n] = static_cast<int16_t>(hit.obj);
        // A miss takes no entry, so n is at most 1 inside a surface and at most 4 on an edge.
        ++p.n;
    };
    auto differs = [](const RayHit &a, const RayHit &b) {
        if (a.obj != b.obj) return true;
        // At 2 m a step of more than 6 cm counts as an edge. Two misses are equal, as both carry
        // object -1.
        return a.obj >= 0 && std::fabs(a.t - b.t) > kEdgeShare * a.t;
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const RayHit &c = centre[i];
            const bool edge =
                (x > 0 && differs(c, centre[i - 1])) || (x + 1 < w && differs(c, centre[i + 1])) ||
                (y > 0 && differs(c, centre[i - w])) || (y + 1 < h && differs(c, centre[i + w]));
            PixelReturns &p = out[i];
            if (!edge) {
                put(p, c, 1.0);
            } else {
                // The centre ray's hit is dropped here; the four quarter rays replace it, and
                // their shares add up to 1.
                for (int k = 1; k < 5; ++k) put(p, cast(placed, origin, world(rays_[i], k)), 0.25);
            }
            int best = -1;
            // Compares single returns, so two quarters that hit the same object are not added up;
            // with equal amplitudes the first one wins.
            for (int k = 0; k < p.n; ++k)
                if (best < 0 || p.a[k] > p.a[best]) best = k;
            p.main = best < 0 ? int16_t{-1} : p.obj[best];
        }
    }
}

}  // namespace vcam
