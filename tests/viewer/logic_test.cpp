// The viewer's logic without a camera: camera list, script, frame counters, the pixel of each
// point, colouring, the point-cloud view and the snapshot files.
#include <gtest/gtest.h>
#include <png.h>
#include <yvtof.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "camera_list.h"
#include "frame_pipeline.h"
#include "point_view.h"
#include "script.h"
#include "snapshot.h"

namespace {

using namespace yvview;

// The colour map is the library's: built once for the whole program.
class LibraryEnv : public ::testing::Environment {
  public:
    void SetUp() override { yvtof_init("viewer_test.log"); }
    void TearDown() override { yvtof_uninit(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

yvtof_dev_t listed(uint8_t bus, uint8_t port, uint8_t addr = 2) {
    yvtof_dev_t d{};
    d.usb_bus_num = bus;
    d.usb_port_num = port;
    d.usb_addr = addr;
    d.usb_loc_valid = 1;
    return d;
}

std::vector<std::pair<int, int>> locations(const CameraList &l) {
    std::vector<std::pair<int, int>> v;
    for (const auto &d : l.cameras()) v.emplace_back(d.usb_bus_num, d.usb_port_num);
    return v;
}

TEST(CameraList, KeepsCamerasSortedAndTheSelectionOnItsCamera) {
    CameraList l;
    l.replace({listed(2, 1), listed(1, 3), listed(1, 1)});
    EXPECT_EQ(locations(l), (std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 1}}));
    l.select(1);  // bus 1 port 3
    // A camera arriving before it moves it down the list; the selection follows.
    l.add(listed(1, 2));
    EXPECT_EQ(locations(l), (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {2, 1}}));
    EXPECT_EQ(l.selected(), 2);
    // The same location again updates in place (a re-enumerated camera has a new address).
    l.add(listed(1, 3, 9));
    EXPECT_EQ(l.cameras().size(), 4u);
    EXPECT_EQ(l.cameras()[2].usb_addr, 9);
    // A fresh listing keeps the selection while the camera is still there.
    l.replace({listed(1, 3), listed(2, 1)});
    EXPECT_EQ(l.selected(), 0);
    // Departures: another camera leaves, then the selected one.
    EXPECT_TRUE(l.remove(2, 1));
    EXPECT_FALSE(l.remove(2, 1));
    EXPECT_EQ(l.selected(), 0);
    EXPECT_TRUE(l.remove(1, 3));
    EXPECT_EQ(l.selected(), -1);
    // A camera back at that place is not selected again by itself.
    l.add(listed(1, 3));
    EXPECT_EQ(l.selected(), -1);
    l.select(5);
    EXPECT_EQ(l.selected(), -1);
}

TEST(CameraList, ListedRecordsAreNeverOpen) {
    CameraList l;
    yvtof_dev_t d = listed(1, 1);
    d.h_dev = reinterpret_cast<yvtof_dev_state_t *>(&d);  // as if copied from an open record
    l.add(d);
    EXPECT_EQ(l.cameras()[0].h_dev, nullptr);
}

TEST(Script, ParsesCommandsCommentsAndBlankLines) {
    std::vector<ScriptCommand> cmds;
    std::string err;
    ASSERT_TRUE(
        parse_script("# start\n\nopen 0\n  wait-frames 60 5 # at most 5 s\n"
                     "hover depth 0.5 0.25\nfilter amplitude on 120\nscreenshot a.png\nquit\n"
                     "record s.yvr\nrecord-stop\ngray-max auto\ngray-max 0.5\nwait-seconds 2.5\n",
                     &cmds, &err))
        << err;
    ASSERT_EQ(cmds.size(), 11u);
    EXPECT_EQ(cmds[8].args, (std::vector<std::string>{"auto"}));
    EXPECT_EQ(cmds[9].args, (std::vector<std::string>{"0.5"}));
    EXPECT_EQ(cmds[10].name, "wait-seconds");
    EXPECT_EQ(cmds[6].args, (std::vector<std::string>{"s.yvr"}));
    EXPECT_EQ(cmds[7].name, "record-stop");
    EXPECT_EQ(cmds[0].name, "open");
    EXPECT_EQ(cmds[0].line, 3);
    EXPECT_EQ(cmds[1].args, (std::vector<std::string>{"60", "5"}));
    EXPECT_EQ(cmds[1].line, 4);
    EXPECT_EQ(cmds[2].args[0], "depth");
    EXPECT_EQ(cmds[3].args, (std::vector<std::string>{"amplitude", "on", "120"}));
    EXPECT_EQ(cmds[4].args[0], "a.png");
}

TEST(Script, RejectsBadLinesNamingTheLine) {
    struct Case {
        const char *text;
        const char *error_part;
    };
    const Case cases[] = {
        {"open 0\nflap\n", "line 2: unknown command 'flap'"},
        {"open\n", "line 1: open: wrong number of arguments"},
        {"wait-frames 1 2 3\n", "wrong number of arguments"},
        {"open zero\n", "'zero' is not a number"},
        {"range 0 5m\n", "'5m' is not a number"},
        {"hover side 0.5 0.5\n", "pane is depth, gray or cloud"},
        {"colour blue\n", "distance or gray"},
        {"wait-state open\n", "state is none, idle or capturing"},
        {"filter sharpen on\n", "filter is undistort"},
        {"filter undistort maybe\n", "on or off"},
        {"screenshot\n", "wrong number of arguments"},
        {"record\n", "line 1: record: wrong number of arguments"},
        {"record-stop now\n", "record-stop: wrong number of arguments"},
        {"gray-max bright\n", "'bright' is not a number"},
        {"wait-seconds\n", "wait-seconds: wrong number of arguments"},
        {"wait-seconds soon\n", "'soon' is not a number"},
    };
    for (const Case &c : cases) {
        std::vector<ScriptCommand> cmds;
        std::string err;
        EXPECT_FALSE(parse_script(c.text, &cmds, &err)) << c.text;
        EXPECT_NE(err.find(c.error_part), std::string::npos) << c.text << " gave: " << err;
    }
}

TEST(Script, OptionsMakeAScriptThatParses) {
    std::vector<ScriptCommand> cmds;
    std::string err;
    ASSERT_TRUE(parse_script(script_from_options(1, 60, "out.png", true), &cmds, &err)) << err;
    std::vector<std::string> names;
    for (const auto &c : cmds) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"wait-cameras", "open", "wait-frames", "wait-ui",
                                               "screenshot", "status", "quit"}));
    EXPECT_EQ(cmds[0].args[0], "2") << "camera 1 needs two listed";
    EXPECT_EQ(cmds[1].args[0], "1");
    EXPECT_EQ(cmds[2].args[0], "60");
    EXPECT_EQ(script_from_options(-1, 0, "", false), "");
}

TEST(FrameCounter, CountsGapsInTheFrameIndexAcrossItsWrap) {
    FrameCounter c;
    const auto t0 = FrameCounter::Clock::now();
    const uint16_t idx[] = {65533, 65534, 1, 2, 5};  // 65535 and 0 missing, then 3 and 4
    for (uint16_t i : idx) c.on_frame(i, t0);
    EXPECT_EQ(c.frames(), 5u);
    EXPECT_EQ(c.dropped(), 4u);
    c.reset();
    EXPECT_EQ(c.frames(), 0u);
    c.on_frame(7, t0);
    EXPECT_EQ(c.dropped(), 0u) << "the first frame after a reset has no predecessor";
    // The index starts over (a looped recording) or repeats: no frame was lost.
    c.on_frame(8, t0);
    c.on_frame(0, t0);
    c.on_frame(0, t0);
    c.on_frame(3, t0);
    EXPECT_EQ(c.frames(), 5u);
    EXPECT_EQ(c.dropped(), 2u) << "only 1 and 2 are missing";
}

TEST(FrameCounter, RateIsTakenOverTheLastSecond) {
    FrameCounter c;
    const auto t0 = FrameCounter::Clock::now();
    using ms = std::chrono::milliseconds;
    // Two seconds at 10 frames per second, then 30 per second for one second.
    uint16_t i = 0;
    for (int k = 0; k < 20; ++k) c.on_frame(i++, t0 + ms(100 * k));
    const auto t1 = t0 + ms(2000);
    for (int k = 0; k <= 30; ++k) c.on_frame(i++, t1 + ms(1000 * k / 30));
    const auto end = t1 + ms(1000);
    EXPECT_NEAR(c.fps(end), 30.0, 1.0);
    EXPECT_EQ(c.fps(end + ms(2500)), 0.0) << "no frame for a while: no rate";
    EXPECT_EQ(FrameCounter{}.fps(t0), 0.0);
}

TEST(PointPixels, PointsFollowThePixelsWithAValidDistance) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only values strictly between 0 and 60 m make points, the undistortion's fill none.
    const std::vector<float> dist = {
        0.0f, 1.0f, nan, 60.0f, 59.99f, -1.0f, 65.3f, 0.001f, YVTOF_DISTANCE_FILL};
    std::vector<int32_t> point_pixel, pixel_point;
    map_points_to_pixels(dist, 100, &point_pixel, &pixel_point);
    EXPECT_EQ(point_pixel, (std::vector<int32_t>{1, 4, 7}));
    EXPECT_EQ(pixel_point, (std::vector<int32_t>{-1, 0, -1, -1, 1, -1, -1, 2, -1}));
    // A cloud cut short by its buffer maps only the points it has.
    map_points_to_pixels(dist, 2, &point_pixel, &pixel_point);
    EXPECT_EQ(point_pixel, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(pixel_point[7], -1);
}

TEST(AutoGray, TakesTheBrightPartsOfTheImage) {
    std::vector<float> g(1000);
    for (size_t i = 0; i < g.size(); ++i) g[i] = float(i % 100);  // 0 .. 99, ten times
    g[5] = 1e6f;  // a few hot pixels do not set the range
    g[6] = std::numeric_limits<float>::infinity();
    g[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NEAR(auto_gray_max(g), 99.0f * 1.25f, 1.25f);
    EXPECT_EQ(auto_gray_max({0.0f, -1.0f}), 0.0f) << "nothing bright: no range";
    EXPECT_EQ(auto_gray_max({}), 0.0f);
    EXPECT_FLOAT_EQ(auto_gray_max({0.5f}), 0.625f);
    // Pixels without a measured distance (an epc engine's saturation markers) do not count.
    std::vector<float> gray(100, 0.4f), dist(100, 1.5f);
    for (int i = 0; i < 30; ++i) {
        gray[size_t(i)] = 65500.0f;
        dist[size_t(i)] = 0.0f;
    }
    EXPECT_FLOAT_EQ(auto_gray_max(gray, dist), 0.5f);
    EXPECT_FLOAT_EQ(auto_gray_max(gray), 65500.0f * 1.25f) << "without distances all count";
}

// Under gray_auto the gray range follows each frame: a frame three times as bright looks the
// same, as an exposure that rises keeps the picture readable.
TEST(AutoGray, TheGrayRangeFollowsTheFrame) {
    FrameImages dim, bright;
    for (FrameImages *f : {&dim, &bright}) {
        f->width = 100;
        f->height = 1;
        f->distance.assign(100, 1.0f);
    }
    for (int i = 0; i < 100; ++i) {
        dim.gray.push_back(float(i) / 400.0f);
        bright.gray.push_back(3.0f * float(i) / 400.0f);
    }
    DisplaySettings s;  // auto by default
    ASSERT_TRUE(s.gray_auto);
    colour_frame(s, &dim);
    colour_frame(s, &bright);
    EXPECT_NEAR(bright.gray_white, 3 * dim.gray_white, 1e-5);
    EXPECT_EQ(dim.gray_rgba, bright.gray_rgba);
    EXPECT_GT(dim.gray_rgba[99 * 4], 200) << "the bright end is near white";
    EXPECT_LT(dim.gray_rgba[10 * 4], 40);
    // By hand the range stays: the bright frame goes white.
    s.gray_auto = false;
    s.gray_max = dim.gray_white;
    colour_frame(s, &bright);
    EXPECT_EQ(bright.gray_white, s.gray_max);
    EXPECT_EQ(bright.gray_rgba[50 * 4], 255);
}

// The legend alone (no frame) is the frame's legend; its ticks are round metres.
TEST(Legend, ColoursAndTicksInMetres) {
    FrameImages img;
    img.width = 1;
    img.height = 1;
    img.distance = {1.0f};
    img.gray = {0.5f};
    DisplaySettings s;
    s.range_min = 0.8f;
    s.range_max = 3.0f;
    colour_frame(s, &img);
    EXPECT_EQ(make_legend(0.8f, 3.0f), img.legend_rgba);

    struct Case {
        float lo, hi;
        int max_ticks;
        std::vector<float> ticks;
        std::vector<std::string> labels;
    } cases[] = {
        {0, 5, 8, {0, 1, 2, 3, 4, 5}, {"0 m", "1 m", "2 m", "3 m", "4 m", "5 m"}},
        {0, 5, 4, {0, 2, 4}, {"0 m", "2 m", "4 m"}},
        {0.8f, 3.0f, 6, {1, 1.5f, 2, 2.5f, 3}, {"1.0 m", "1.5 m", "2.0 m", "2.5 m", "3.0 m"}},
        {0, 1, 5, {0, 0.25f, 0.5f, 0.75f, 1}, {"0.00 m", "0.25 m", "0.50 m", "0.75 m", "1.00 m"}},
        {0, 15, 5, {0, 5, 10, 15}, {"0 m", "5 m", "10 m", "15 m"}},
        {0.3f, 0.32f, 3, {0.3f, 0.31f, 0.32f}, {"0.30 m", "0.31 m", "0.32 m"}},
        {2, 2, 5, {}, {}},  // no range: no ticks
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
        const std::vector<float> t = legend_ticks(c.lo, c.hi, c.max_ticks);
        ASSERT_EQ(t.size(), c.ticks.size());
        for (size_t i = 0; i < t.size(); ++i) {
            EXPECT_NEAR(t[i], c.ticks[i], 1e-5);
            EXPECT_EQ(tick_label(t[i], t.size() > 1 ? t[1] - t[0] : 1), c.labels[i]);
        }
    }
}

TEST(DefaultCamParam, CentresThePrincipalPointAndScalesTheFocalLength) {
    const CamParam p = default_cam_param(320, 240);
    EXPECT_FLOAT_EQ(p.cx, 160.0f);
    EXPECT_FLOAT_EQ(p.cy, 120.0f);
    EXPECT_FLOAT_EQ(p.fx, 319.33f);
    EXPECT_FLOAT_EQ(p.fy, 319.33f);
    EXPECT_FLOAT_EQ(p.scale, 1.0f);
    EXPECT_FLOAT_EQ(default_cam_param(160, 60).fx, 319.33f / 2);
}

uint32_t rgb_of(const std::vector<uint8_t> &rgba, size_t i) {
    return uint32_t(rgba[i * 4]) | uint32_t(rgba[i * 4 + 1]) << 8 | uint32_t(rgba[i * 4 + 2]) << 16;
}

// The library's colour for one distance over a range.
uint32_t library_colour(float d, float lo, float hi) {
    uint8_t rgb[3];
    EXPECT_EQ(yvtof_cmap_float(rgb, 3, &d, 1, YVTOF_CMAP_RGB, lo, hi), 1);
    return uint32_t(rgb[0]) | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]) << 16;
}

TEST(ColourFrame, DistanceGrayAndLegendOverTheChosenRanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FrameImages img;
    img.width = 4;
    img.height = 1;
    img.distance = {0.5f, 1.5f, 4.0f, 9.0f};
    img.gray = {0.25f, 0.5f, 2.0f, nan};
    DisplaySettings s;
    s.range_min = 1.0f;
    s.range_max = 3.0f;
    s.gray_max = 0.5f;
    s.gray_auto = false;
    colour_frame(s, &img);
    ASSERT_EQ(img.depth_rgba.size(), 16u);
    EXPECT_EQ(rgb_of(img.depth_rgba, 1), library_colour(1.5f, 1.0f, 3.0f));
    EXPECT_NE(rgb_of(img.depth_rgba, 1), 0u);
    EXPECT_EQ(rgb_of(img.depth_rgba, 0), 0u) << "nearer than the range: black";
    EXPECT_EQ(rgb_of(img.depth_rgba, 2), 0u) << "farther than the range: black";
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(img.depth_rgba[i * 4 + 3], 255) << "opaque";
    // Gray: 0 .. gray_max is black .. white; beyond it white; not a number black.
    EXPECT_EQ(rgb_of(img.gray_rgba, 0), 0x7F7F7Fu);
    EXPECT_EQ(rgb_of(img.gray_rgba, 1), 0xFFFFFFu);
    EXPECT_EQ(rgb_of(img.gray_rgba, 2), 0xFFFFFFu);
    EXPECT_EQ(rgb_of(img.gray_rgba, 3), 0u);
    // The legend runs from the far end (blue) at the top to the near end (red) at the bottom.
    ASSERT_EQ(img.legend_rgba.size(), size_t(kLegendSteps) * 4);
    const float step = (s.range_max - s.range_min) / kLegendSteps;
    EXPECT_EQ(rgb_of(img.legend_rgba, 0), library_colour(3.0f - step / 2, 1.0f, 3.0f));
    EXPECT_EQ(rgb_of(img.legend_rgba, kLegendSteps - 1),
              library_colour(1.0f + step / 2, 1.0f, 3.0f));
    EXPECT_GT(img.legend_rgba[0 * 4 + 2], img.legend_rgba[0 * 4 + 0]) << "top is blue";
    EXPECT_GT(img.legend_rgba[size_t(kLegendSteps - 1) * 4 + 0],
              img.legend_rgba[size_t(kLegendSteps - 1) * 4 + 2])
        << "bottom is red";
    EXPECT_EQ(img.colours, s);
}

// A cloud of a few points in front of the camera.
std::vector<float> cloud(const std::vector<Vec3> &pts) {
    std::vector<float> v;
    for (const Vec3 &p : pts) v.insert(v.end(), {p.x, p.y, p.z, p.z});
    return v;
}

struct Drawn {
    PointImage img;
    std::vector<uint8_t> colours;
};

Drawn draw(const OrbitCamera &cam, const std::vector<float> &pts, int w = 200, int h = 100) {
    Drawn d;
    const size_t n = pts.size() / 4;
    for (size_t i = 0; i < n; ++i) d.colours.insert(d.colours.end(), {uint8_t(i + 1), 0, 0, 255});
    render_points(cam, pts.data(), n, d.colours.data(), w, h, 1, 0xFF000000u, &d.img);
    return d;
}

// Where a point landed: (x, y) of the pixel that shows it, or (-1, -1).
#define EXPECT_LANDS_NEAR(img, point, x, y)                 \
    do {                                                    \
        const auto at_ = where(img, point);                 \
        EXPECT_NEAR(at_.first, x, 1) << "point " << point;  \
        EXPECT_NEAR(at_.second, y, 1) << "point " << point; \
    } while (0)

std::pair<int, int> where(const PointImage &img, int32_t point) {
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (pick_point(img, x, y) == point) return {x, y};
    return {-1, -1};
}

TEST(PointView, FromTheSensorPointsLandWhereAPinholeSeesThem) {
    OrbitCamera cam;  // the eye at the sensor, looking along +z
    cam.target = {0, 0, 2};
    cam.distance = 2;
    const Drawn d = draw(cam, cloud({{0, 0, 2}, {0.5f, 0, 2}, {0, -0.25f, 2}}));
    EXPECT_EQ(d.img.drawn, 3);
    const float f = cam.focal_per_height * 100;
    EXPECT_EQ(where(d.img, 0), std::make_pair(100, 50));
    EXPECT_EQ(where(d.img, 1), std::make_pair(100 + int(f * 0.25f), 50)) << "x to the right";
    EXPECT_EQ(where(d.img, 2), std::make_pair(100, 50 - int(f * 0.125f))) << "y down";
    EXPECT_EQ(d.img.rgba[(50 * 200 + 100) * 4], 1) << "the point's colour";
    EXPECT_EQ(d.img.rgba[0], 0) << "background";
    EXPECT_EQ(pick_point(d.img, 0, 0), -1);
    EXPECT_EQ(pick_point(d.img, -1, 5), -1);
    EXPECT_EQ(pick_point(d.img, 200, 5), -1);
}

TEST(PointView, FitLooksAtTheMedianPointFromBehindTheSensor) {
    OrbitCamera cam;
    cam.yaw = 1;
    cam.pitch = 0.5f;
    // Four points around (0.1, -0.2, 2) and one stray far away.
    cam.fit(cloud(
        {{0.1f, -0.2f, 2}, {0.1f, -0.3f, 1.9f}, {0.2f, -0.2f, 2.1f}, {0, -0.1f, 2}, {30, 30, 40}}));
    EXPECT_EQ(cam.yaw, 0);
    EXPECT_EQ(cam.pitch, 0);
    EXPECT_FLOAT_EQ(cam.target.x, 0.1f);
    EXPECT_FLOAT_EQ(cam.target.y, -0.2f);
    EXPECT_FLOAT_EQ(cam.target.z, 2.0f);
    EXPECT_FLOAT_EQ(cam.distance, 3.2f);
    // Every point of a plane seen by the sensor stays inside the view.
    std::vector<float> plane;
    for (int r = 0; r < 240; r += 8)
        for (int c = 0; c < 320; c += 8)
            plane.insert(plane.end(),
                         {(c - 160) / 319.33f * 1.5f, (r - 120) / 319.33f * 1.5f, 1.5f, 1.5f});
    cam.fit(plane);
    EXPECT_EQ(draw(cam, plane, 160, 120).img.drawn, int(plane.size() / 4));
}

uint32_t pixel_rgba(const PointImage &img, int x, int y) {
    uint32_t c = 0;
    std::memcpy(&c, &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4], 4);
    return c;
}

// The metre grid lies on the floor under the cloud, the axes start at the sensor, and both
// are hidden by points in front of them.
TEST(PointView, GridAndAxesGiveTheCloudItsScale) {
    OrbitCamera cam;  // looking down at the scene from above and behind the sensor
    cam.target = {0, 1, 2};
    cam.distance = 4;
    cam.pitch = -0.6f;
    // A floor 1 m under the sensor, from 1 m to 3 m ahead, and one point above it.
    std::vector<Vec3> pts;
    for (float z = 1; z <= 3.01f; z += 0.1f)
        for (float x = -1; x <= 1.01f; x += 0.1f) pts.push_back({x, 1.0f, z});
    const std::vector<float> xyzw = cloud(pts);
    PointImage img;
    render_points(cam, nullptr, 0, nullptr, 400, 300, 1, 0xFF000000u, &img);
    const std::vector<ViewLabel> labels = draw_grid_and_axes(cam, xyzw.data(), pts.size(), &img);
    // Grid crossings at whole metres on y = 1 carry the grid colour.
    for (const Vec3 &p : {Vec3{1, 1, 1}, Vec3{1, 1, 2}, Vec3{-1, 1, 3}, Vec3{2, 1, 4}}) {
        float u, v, d;
        ASSERT_TRUE(project(cam, 400, 300, p, &u, &v, &d));
        EXPECT_EQ(pixel_rgba(img, int(u), int(v)), kGridRgba) << p.x << " " << p.z;
    }
    // Off the lines: background.
    float u, v, d;
    ASSERT_TRUE(project(cam, 400, 300, Vec3{0.5f, 1, 1.5f}, &u, &v, &d));
    EXPECT_EQ(pixel_rgba(img, int(u), int(v)), 0xFF000000u);
    // The axes from the sensor's origin, each in its colour half-way along.
    for (const auto &[tip, rgba] :
         {std::pair{Vec3{0.25f, 0, 0}, kAxisXRgba}, std::pair{Vec3{0, 0.25f, 0}, kAxisYRgba},
          std::pair{Vec3{0, 0, 0.25f}, kAxisZRgba}}) {
        ASSERT_TRUE(project(cam, 400, 300, tip, &u, &v, &d));
        bool seen = false;  // within a pixel of the projection (the line's rounding)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                seen = seen || pixel_rgba(img, int(u) + dx, int(v) + dy) == rgba;
        EXPECT_TRUE(seen) << std::hex << rgba;
    }
    // Labels: the distances ahead along the grid's edge, and the axes' names.
    std::vector<std::string> texts;
    for (const ViewLabel &l : labels) texts.push_back(l.text);
    for (const char *t : {"1 m", "2 m", "3 m", "4 m", "x", "y", "z"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;

    // A point drawn in front of a grid line hides it there.
    std::vector<uint8_t> red = {200, 0, 0, 255};
    const std::vector<float> front = cloud({{0, 0.9f, 2}});
    PointImage hidden;
    render_points(cam, front.data(), 1, red.data(), 400, 300, 9, 0xFF000000u, &hidden);
    draw_grid_and_axes(cam, xyzw.data(), pts.size(), &hidden);
    ASSERT_TRUE(project(cam, 400, 300, Vec3{0, 0.9f, 2}, &u, &v, &d));
    EXPECT_EQ(pixel_rgba(hidden, int(u), int(v)), 0xFF0000C8u);
}

TEST(PointView, NearerPointsHideFartherOnesAndNothingBehindTheEyeIsDrawn) {
    OrbitCamera cam;
    cam.target = {0, 0, 1};
    cam.distance = 1;  // eye at the origin
    const Drawn d = draw(cam, cloud({{0, 0, 3}, {0, 0, 1}, {0, 0, 2}, {0, 0, -1}, {9, 0, 1}}));
    EXPECT_EQ(pick_point(d.img, 100, 50), 1);
    EXPECT_EQ(d.img.drawn, 3) << "behind the eye and outside the image: not drawn";
}

TEST(PointView, OrbitPanAndZoomMoveTheView) {
    const std::vector<float> pts = cloud({{0, 0, 2}, {0.4f, 0, 2}});
    OrbitCamera cam;
    cam.target = {0, 0, 2};
    cam.distance = 2;
    // Orbiting a quarter turn about the target looks at the cloud from its right side: the
    // point to the right of the target now stands in front of it.
    cam.orbit(-float(M_PI / 2) / 0.01f, 0);
    EXPECT_NEAR(cam.yaw, -M_PI / 2, 1e-5);
    Drawn d = draw(cam, pts);
    EXPECT_LANDS_NEAR(d.img, 1, 100, 50);
    EXPECT_EQ(where(d.img, 0), std::make_pair(-1, -1)) << "hidden behind point 1";
    // Pitch stops short of the pole.
    cam.orbit(0, -1e6f);
    EXPECT_LT(cam.pitch, 1.58f);
    // Panning drags the picture with the mouse: points at the target's depth move by the
    // same number of pixels.
    OrbitCamera p;
    p.target = {0, 0, 2};
    p.distance = 2;
    p.pan(30, -10, 100);
    d = draw(p, pts);
    EXPECT_LANDS_NEAR(d.img, 0, 130, 40);
    // Zooming in brings the eye closer: the same offset spans more pixels.
    OrbitCamera z;
    z.target = {0, 0, 2};
    z.distance = 2;
    const int before = where(draw(z, pts).img, 1).first - 100;
    z.zoom(3);
    const int after = where(draw(z, pts).img, 1).first - 100;
    EXPECT_GT(after, before);
    z.zoom(-1000);
    EXPECT_LE(z.distance, 500.0f);
}

std::vector<uint8_t> read_png_rgba(const std::string &path, int *w, int *h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> px;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return px;
    img.format = PNG_FORMAT_RGBA;
    px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
    *w = int(img.width);
    *h = int(img.height);
    return px;
}

TEST(Snapshot, PngHoldsThePixels) {
    const std::vector<uint8_t> rgb = {255, 0,  0,  0, 255, 0, 0, 0, 255,
                                      10,  20, 30, 1, 2,   3, 4, 5, 6};
    ASSERT_EQ(write_png("snap3.png", 3, 2, 3, rgb.data()), "");
    int w = 0, h = 0;
    const auto px = read_png_rgba("snap3.png", &w, &h);
    ASSERT_EQ(px.size(), 24u);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    for (size_t i = 0; i < 6; ++i)
        for (size_t c = 0; c < 3; ++c) EXPECT_EQ(px[i * 4 + c], rgb[i * 3 + c]) << i << "," << c;
    const std::vector<uint8_t> rgba = {1, 2, 3, 128};
    ASSERT_EQ(write_png("snap4.png", 1, 1, 4, rgba.data()), "");
    EXPECT_EQ(read_png_rgba("snap4.png", &w, &h), rgba);
}

TEST(Snapshot, FailuresAreReported) {
    const uint8_t px[4] = {};
    EXPECT_NE(write_png("no-such-dir/x.png", 1, 1, 4, px), "");
    EXPECT_NE(write_png("x.png", 0, 1, 4, px), "");
    EXPECT_NE(write_png("x.png", 1, 1, 2, px), "");
    // A full disk: every byte is refused on close or flush.
    std::vector<uint8_t> big(256 * 256 * 4, 7);
    EXPECT_NE(write_png("/dev/full", 256, 256, 4, big.data()), "");
    const std::vector<float> pts(4 * 1000, 1.0f);
    const std::vector<uint8_t> colours(4 * 1000, 9);
    EXPECT_NE(write_ply("/dev/full", pts, colours), "");
    EXPECT_NE(write_ply("p.ply", pts, std::vector<uint8_t>(4)), "") << "colours missing";
}

TEST(Snapshot, PlyHasAHeaderAndOneRecordPerPoint) {
    const std::vector<float> pts = {0.5f, -0.25f, 2.0f, 2.1f, 1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<uint8_t> colours = {10, 20, 30, 255, 40, 50, 60, 255};
    ASSERT_EQ(write_ply("cloud.ply", pts, colours), "");
    std::ifstream in("cloud.ply", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    const std::string end = "end_header\n";
    const size_t body = data.find(end);
    ASSERT_NE(body, std::string::npos);
    const std::string header = data.substr(0, body);
    EXPECT_EQ(header.rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u);
    EXPECT_NE(header.find("element vertex 2\n"), std::string::npos);
    const char *order[] = {"property float x",        "property float y",   "property float z",
                           "property float distance", "property uchar red", "property uchar green",
                           "property uchar blue"};
    size_t at = 0;
    for (const char *p : order) {
        at = header.find(p, at);
        EXPECT_NE(at, std::string::npos) << p;
    }
    ASSERT_EQ(data.size() - body - end.size(), 2u * 19);
    const char *rec = data.data() + body + end.size();
    for (size_t i = 0; i < 2; ++i, rec += 19) {
        for (size_t k = 0; k < 4; ++k) {
            float v;
            std::memcpy(&v, rec + k * 4, 4);
            EXPECT_EQ(v, pts[i * 4 + k]);
        }
        EXPECT_EQ(uint8_t(rec[16]), colours[i * 4]);
        EXPECT_EQ(uint8_t(rec[17]), colours[i * 4 + 1]);
        EXPECT_EQ(uint8_t(rec[18]), colours[i * 4 + 2]);
    }
}

}  // namespace

TEST(FrameTiming, PeriodAndJitterComeFromTheArrivals) {
    struct Case {
        const char *name;
        std::vector<int64_t> arrivals_ms;
        double period, jitter;
    } const cases[] = {
        {"none yet", {}, 0.0, 0.0},
        {"two frames", {100, 133}, 33.0, 0.0},
        {"steady 30 fps", {0, 33, 66, 99, 132}, 33.0, 0.0},
        {"alternating 30/36 ms", {0, 30, 66, 96, 132, 162, 198}, 33.0, 3.286},
        // An arrival that does not move forward (a frame seen twice) is ignored.
        {"repeated arrival", {0, 40, 40, 80}, 40.0, 0.0},
    };
    for (const Case &c : cases) {
        FrameTiming t;
        for (int64_t ms : c.arrivals_ms) t.on_arrival(ms * 1000000 + 1);
        EXPECT_NEAR(t.period_ms(), c.period, 1e-6) << c.name;
        EXPECT_NEAR(t.jitter_ms(), c.jitter, 1e-3) << c.name;
    }
}
