// Checks a scripted run of the viewer from its screenshot and its status lines.
//
//   viewer_shot_check scene SHOT OUT DISTANCE TILTX TILTY MIN_FRAMES EXPECT_CLOUD PREFIX
//     the distance pane shows, pixel for pixel, the library's colour of the scene's distance
//     (a plane at DISTANCE metres rising TILTX per column and TILTY per row); the legend ends
//     carry the colours of the range ends; the point-cloud pane is not empty (when the library
//     has the point-cloud call); the status counts at least MIN_FRAMES frames and no error;
//     the snapshot PREFIX-depth.png holds the same colours at every pixel of the frame, and
//     PREFIX.ply one vertex per point.
//   viewer_shot_check recording FILE OUT MIN_FRAMES
//     the camera list came from the hot-plug notifications; the status showed the recording
//     into FILE while it ran and its end with the frame count the file holds, at least
//     MIN_FRAMES.
//   viewer_shot_check unplug SHOT OUT
//     the session is back at the camera list with the capture error named, the error is drawn
//     in the window, the unplug is one line of the events after the open, the legend shows
//     without a camera, the 3-D pane shows its metre grid, and the window kept drawing frames
//     without a long stall.
#include <png.h>
#include <yvtof.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFrameW = 320, kFrameH = 240;
constexpr double kPhaseStep = 3.122838 / 4096;  // OPT8241 distance resolution, metres
// A window frame longer than this is a stall: a UI thread waiting on the camera waits the
// library's fetch time-out of 2.1 s; software rendering on a loaded machine stays well below.
constexpr double kMaxStallMs = 1500;

int g_failures = 0;
void fail(const std::string &what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++g_failures;
}
void pass(const std::string &what) {
    std::printf("ok: %s\n", what.c_str());
}

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA
    uint32_t rgb(int x, int y) const {
        const size_t k = (size_t(y) * size_t(w) + size_t(x)) * 4;
        return uint32_t(px[k]) | uint32_t(px[k + 1]) << 8 | uint32_t(px[k + 2]) << 16;
    }
};

bool load_png(const std::string &path, Image *img) {
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) return false;
    p.format = PNG_FORMAT_RGBA;
    img->px.resize(PNG_IMAGE_SIZE(p));
    img->w = int(p.width);
    img->h = int(p.height);
    return png_image_finish_read(&p, nullptr, img->px.data(), 0, nullptr) != 0;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

struct RunOutput {
    std::map<std::string, Rect> panes;
    float range_min = 0, range_max = 0;
    std::map<std::string, std::string> status;  // the last "status:" line
    std::map<std::string, std::string> final_status;
    std::vector<std::string> events;  // the events pane's lines after the last status line
};

// "tag: key=value key="text with spaces" ..." into its pairs.
std::map<std::string, std::string> parse_status(const std::string &line) {
    std::map<std::string, std::string> kv;
    const std::string rest = line.substr(line.find(':') + 1);
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        const size_t eq = rest.find('=', i);
        if (eq == std::string::npos) break;
        const std::string key = rest.substr(i, eq - i);
        size_t end;
        if (eq + 1 < rest.size() && rest[eq + 1] == '"') {
            end = rest.find('"', eq + 2);
            if (end == std::string::npos) end = rest.size();
            kv[key] = rest.substr(eq + 2, end - eq - 2);
            ++end;
        } else {
            end = rest.find(' ', eq + 1);
            if (end == std::string::npos) end = rest.size();
            kv[key] = rest.substr(eq + 1, end - eq - 1);
        }
        i = end;
    }
    return kv;
}

bool load_output(const std::string &path, RunOutput *out) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string tag;
        w >> tag;
        if (tag == "pane") {
            std::string name;
            Rect r;
            w >> name >> r.x >> r.y >> r.w >> r.h;
            out->panes[name] = r;
        } else if (tag == "range") {
            w >> out->range_min >> out->range_max;
        } else if (tag == "status:") {
            out->status = parse_status(line);
            out->events.clear();
        } else if (tag == "event:") {
            out->events.push_back(line.substr(7));
        } else if (tag == "final:") {
            out->final_status = parse_status(line);
        }
    }
    return true;
}

uint32_t library_colour(float d, float lo, float hi) {
    uint8_t rgb[3];
    yvtof_cmap_float(rgb, 3, &d, 1, YVTOF_CMAP_RGB, lo, hi);
    return uint32_t(rgb[0]) | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]) << 16;
}

double num(const std::map<std::string, std::string> &kv, const std::string &key) {
    const auto it = kv.find(key);
    return it == kv.end() ? -1.0 : std::atof(it->second.c_str());
}
std::string text(const std::map<std::string, std::string> &kv, const std::string &key) {
    const auto it = kv.find(key);
    return it == kv.end() ? std::string("(missing)") : it->second;
}

// Legend ends: far end at the top, near end at the bottom.
void check_legend(const Image &img, const RunOutput &out) {
    const auto lg = out.panes.find("legend");
    if (lg == out.panes.end()) {
        fail("no legend in the output");
    } else {
        const Rect l = lg->second;
        // The bar shows 256 steps of the map; its end rows show one of the end steps.
        const float span = out.range_max - out.range_min;
        std::set<uint32_t> top, bottom;
        for (int k = 0; k < 3; ++k) {
            top.insert(library_colour(out.range_max - span * (k + 0.5f) / 256, out.range_min,
                                      out.range_max));
            bottom.insert(library_colour(out.range_min + span * (k + 0.5f) / 256, out.range_min,
                                         out.range_max));
        }
        const int cx = l.x + l.w / 2;
        const uint32_t t = img.rgb(cx, l.y + 1), b = img.rgb(cx, l.y + l.h - 2);
        char buf[96];
        std::snprintf(buf, sizeof buf, "legend ends are #%06x (top) and #%06x (bottom)", t, b);
        if (top.count(t) && bottom.count(b))
            pass(std::string(buf) + ": far end at the top, near end at the bottom");
        else
            fail(buf);
    }
}

// The 3-D pane draws its metre grid (in the grid's colour, 0x606070 as red, green, blue).
void check_grid(const Image &img, const RunOutput &out) {
    const auto c = out.panes.find("cloud");
    if (c == out.panes.end()) {
        fail("no cloud pane in the output");
        return;
    }
    int grid = 0;
    for (int y = c->second.y; y < c->second.y + c->second.h; ++y)
        for (int x = c->second.x; x < c->second.x + c->second.w; ++x)
            grid += img.rgb(x, y) == 0x706060u;
    if (grid >= 100)
        pass("3-D pane: " + std::to_string(grid) + " pixels of the metre grid");
    else
        fail("3-D pane: " + std::to_string(grid) + " pixels of the metre grid");
}

void check_scene(const Image &img, const RunOutput &out, double dist, double tx, double ty,
                 int min_frames, bool expect_cloud) {
    const auto &st = out.final_status;
    if (num(st, "frames") >= min_frames && text(st, "state") == "capturing" &&
        num(st, "errors") == 0)
        pass("status: " + text(st, "frames") + " frames, capturing, no error");
    else
        fail("status: frames=" + text(st, "frames") + " state=" + text(st, "state") +
             " errors=" + text(st, "errors"));

    const auto dp = out.panes.find("depth");
    if (dp == out.panes.end() || dp->second.w < 32 || dp->second.h < 24) {
        fail("no distance pane in the output");
        return;
    }
    const Rect r = dp->second;
    // Sample a grid of the pane; each pixel shows one frame pixel (nearest), whose distance
    // is the scene's within the camera's resolution. Neighbours are allowed at texel edges.
    int checked = 0, wrong = 0;
    for (int gy = 0; gy < 15; ++gy) {
        for (int gx = 0; gx < 20; ++gx) {
            const int x = r.x + 2 + (r.w - 4) * gx / 19;
            const int y = r.y + 2 + (r.h - 4) * gy / 14;
            if (x >= img.w || y >= img.h) continue;
            const double fx = (x - r.x + 0.5) * kFrameW / r.w;
            const double fy = (y - r.y + 0.5) * kFrameH / r.h;
            const double d0 = dist + tx * std::floor(fx) + ty * std::floor(fy);
            const double lo = d0 - tx - ty - 2 * kPhaseStep, hi = d0 + tx + ty + 2 * kPhaseStep;
            std::set<uint32_t> ok;
            for (double d = lo; d <= hi; d += 0.00005)
                ok.insert(library_colour(float(d), out.range_min, out.range_max));
            ++checked;
            if (!ok.count(img.rgb(x, y))) {
                if (wrong++ < 5)
                    std::printf(
                        "  pixel (%d, %d) = #%06x, frame pixel (%.0f, %.0f) at %.4f m "
                        "expects #%06x\n",
                        x, y, img.rgb(x, y), std::floor(fx), std::floor(fy), d0,
                        library_colour(float(d0), out.range_min, out.range_max));
            }
        }
    }
    if (checked >= 200 && wrong == 0)
        pass("distance pane: " + std::to_string(checked) +
             " pixels carry the colour map's colour of the scene's distance");
    else
        fail("distance pane: " + std::to_string(wrong) + " of " + std::to_string(checked) +
             " pixels off the colour map");

    check_legend(img, out);

    const auto cp = out.panes.find("cloud");
    if (cp == out.panes.end()) {
        fail("no point-cloud pane in the output");
        return;
    }
    const Rect c = cp->second;
    long lit = 0, area = 0;
    for (int y = c.y + 1; y < c.y + c.h - 1 && y < img.h; ++y) {
        for (int x = c.x + 1; x < c.x + c.w - 1 && x < img.w; ++x) {
            ++area;
            const uint32_t v = img.rgb(x, y);
            const int dr = int(v & 255) - 0x18, dg = int(v >> 8 & 255) - 0x18,
                      db = int(v >> 16 & 255) - 0x20;
            if (std::abs(dr) > 40 || std::abs(dg) > 40 || std::abs(db) > 40) ++lit;
        }
    }
    const double points = num(st, "points");
    if (expect_cloud) {
        if (points > 0 && lit * 20 > area)
            pass("point-cloud pane: " + std::to_string(lit) + " of " + std::to_string(area) +
                 " pixels show points");
        else
            fail("point-cloud pane: " + std::to_string(lit) +
                 " lit pixels, points=" + text(st, "points"));
    } else if (points == 0) {
        pass("point-cloud pane: this library has no point-cloud call (none expected)");
    } else {
        fail("points reported without a point-cloud call");
    }
}

// The colours a frame pixel (x, y) of the scene may show: its distance within the camera's
// resolution.
std::set<uint32_t> scene_colours(double dist, double tx, double ty, int x, int y, double slack,
                                 float lo, float hi) {
    const double d0 = dist + tx * x + ty * y;
    std::set<uint32_t> ok;
    for (double d = d0 - slack - 2 * kPhaseStep; d <= d0 + slack + 2 * kPhaseStep; d += 0.00005)
        ok.insert(library_colour(float(d), lo, hi));
    return ok;
}

void check_snapshot(const std::string &prefix, const RunOutput &out, double dist, double tx,
                    double ty, bool expect_cloud) {
    Image depth;
    if (!load_png(prefix + "-depth.png", &depth) || depth.w != kFrameW || depth.h != kFrameH) {
        fail("snapshot " + prefix + "-depth.png missing or not " + std::to_string(kFrameW) + " x " +
             std::to_string(kFrameH));
        return;
    }
    int wrong = 0;
    for (int y = 0; y < kFrameH; ++y)
        for (int x = 0; x < kFrameW; ++x)
            if (!scene_colours(dist, tx, ty, x, y, 0, out.range_min, out.range_max)
                     .count(depth.rgb(x, y)))
                ++wrong;
    if (wrong == 0)
        pass("snapshot depth image: every pixel carries its distance's colour");
    else
        fail("snapshot depth image: " + std::to_string(wrong) + " pixels off");
    Image gray, cloud;
    if (load_png(prefix + "-gray.png", &gray) && gray.w == kFrameW &&
        load_png(prefix + "-cloud.png", &cloud))
        pass("snapshot gray and point-cloud images written");
    else
        fail("snapshot gray or point-cloud image missing");
    std::ifstream ply(prefix + ".ply", std::ios::binary);
    std::string line;
    long vertices = -1;
    while (std::getline(ply, line) && line != "end_header")
        if (line.rfind("element vertex ", 0) == 0) vertices = std::atol(line.c_str() + 15);
    const long points = long(num(out.final_status, "points"));
    if (!expect_cloud)
        pass("no point cloud to save");
    else if (vertices == points && points > 0)
        pass("snapshot PLY: " + std::to_string(vertices) + " vertices");
    else
        fail("snapshot PLY: " + std::to_string(vertices) + " vertices for " +
             std::to_string(points) + " points");
}

void check_unplug(const Image &img, const RunOutput &out) {
    check_legend(img, out);
    check_grid(img, out);
    // After the open, the unplug is the one line of the events.
    size_t opened = out.events.size();
    for (size_t i = 0; i < out.events.size(); ++i)
        if (out.events[i].rfind("opened ", 0) == 0) opened = i;
    if (opened + 2 == out.events.size() &&
        out.events.back().find("left the bus") != std::string::npos)
        pass("the unplug is one line of the events: \"" + out.events.back() + "\"");
    else
        fail("events after the open: " + std::to_string(out.events.size() - opened - 1) +
             (out.events.empty() ? std::string() : ", last \"" + out.events.back() + "\""));
    const auto &st = out.status;
    const std::string err = text(st, "error");
    if (text(st, "state") == "no camera open" && num(st, "errors") == 1 &&
        err.find("YVTOF_ERR_CAP_ERROR") != std::string::npos)
        pass("after the unplug: back at the camera list, error \"" + err + "\"");
    else
        fail("after the unplug: state=" + text(st, "state") + " errors=" + text(st, "errors") +
             " error=\"" + err + "\"");
    const double longest = num(out.final_status, "longest_ui_frame_ms");
    const double frames = num(out.final_status, "ui_frames");
    if (longest >= 0 && longest < kMaxStallMs && frames >= 30)
        pass("window stayed live: " + text(out.final_status, "ui_frames") +
             " frames drawn, longest " + text(out.final_status, "longest_ui_frame_ms") + " ms");
    else
        fail("window stalled: ui_frames=" + text(out.final_status, "ui_frames") +
             " longest_ui_frame_ms=" + text(out.final_status, "longest_ui_frame_ms"));
    // The error is drawn in red in the controls column.
    long red = 0;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < std::min(img.w, 360); ++x) {
            const uint32_t v = img.rgb(x, y);
            if ((v & 255) > 220 && (v >> 8 & 255) < 130 && (v >> 16 & 255) < 120) ++red;
        }
    if (red >= 30)
        pass("the error is shown in the window (" + std::to_string(red) + " red pixels)");
    else
        fail("no error text drawn in the window");
}

}  // namespace

void check_recording(const std::string &file, const RunOutput &out, int min_frames) {
    if (text(out.final_status, "hotplug") == "1")
        pass("the camera list follows the hot-plug notifications");
    else
        fail("hotplug=" + text(out.final_status, "hotplug"));
    if (text(out.status, "recording") == file)
        pass("the status shows the recording into " + file);
    else
        fail("status while recording: recording=\"" + text(out.status, "recording") + "\"");
    const int frames = yvtof_rec_frames(file.c_str());
    const std::string shown = file + ": " + std::to_string(frames) + " frames";
    if (frames >= min_frames && text(out.final_status, "recorded") == shown &&
        text(out.final_status, "recording").empty())
        pass("the recording holds " + std::to_string(frames) + " frames, as the viewer showed");
    else
        fail("recording: the file holds " + std::to_string(frames) +
             " frames, the viewer showed \"" + text(out.final_status, "recorded") + "\"");
}

int main(int argc, char **argv) {
    if (argc == 5 && std::string(argv[1]) == "recording") {  // no screenshot to read
        RunOutput out;
        if (!load_output(argv[3], &out)) {
            std::printf("FAIL: cannot read the output %s\n", argv[3]);
            return 1;
        }
        yvtof_init("/dev/null");
        check_recording(argv[2], out, std::atoi(argv[4]));
        yvtof_uninit();
        std::printf("recording: %s\n", g_failures ? "FAILED" : "all checks passed");
        return g_failures ? 1 : 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: viewer_shot_check scene|unplug SHOT OUT ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    Image img;
    RunOutput out;
    if (!load_png(argv[2], &img)) {
        std::printf("FAIL: cannot read the screenshot %s\n", argv[2]);
        return 1;
    }
    if (!load_output(argv[3], &out)) {
        std::printf("FAIL: cannot read the output %s\n", argv[3]);
        return 1;
    }
    yvtof_init("/dev/null");
    if (mode == "scene" && argc == 10) {
        check_scene(img, out, std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]),
                    std::atoi(argv[7]), std::atoi(argv[8]) != 0);
        check_snapshot(argv[9], out, std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]),
                       std::atoi(argv[8]) != 0);
    } else if (mode == "unplug") {
        check_unplug(img, out);
    } else {
        std::fprintf(stderr, "viewer_shot_check: bad arguments\n");
        yvtof_uninit();
        return 2;
    }
    yvtof_uninit();
    std::printf("%s: %s\n", mode.c_str(), g_failures ? "FAILED" : "all checks passed");
    return g_failures ? 1 : 0;
}
