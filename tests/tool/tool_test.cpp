// The yvtof tool run as a separate process against virtual cameras reached through the
// drop-in libusb-1.0.so.0: its output, its files and its failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yvtof.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::run_tool;
using tooltest::slurp;
using tooltest::ToolRun;

// Runs the tool's camera commands against virtual cameras with a known scene and checks that text,
// files and exit codes agree with it. The camera description passed to run_tool sets distance,
// amplitude, serial and the like, and the checks expect those same values back. Frame files are
// read again by load_frames and pictures by read_png, both after the tool has ended. Tests that
// need files start from an emptied folder, reached by absolute path or as the tool's working
// folder. The size constants describe the one frame size that load_frames accepts.
constexpr int kWidth = 320, kHeight = 240, kPixels = kWidth * kHeight;
// Serves as the tolerance in metres when distances are compared: 3.122838 / 4096 is about 0.00076,
// or 0.76 mm.
constexpr double kPhaseStep = 3.122838 / 4096;

// A fresh, empty directory for one test.
fs::path fresh_dir(const std::string &name) {
    // Deleting first keeps files of an earlier run from passing as new output; a folder that does
    // not exist yet is no error. The absolute result also works for a tool started in another
    // folder.
    fs::remove_all(name);
    fs::create_directories(name);
    return fs::absolute(name);
}

// A decoded picture with 8 bits per sample and rows packed without padding, so pixel p starts at
// channels * p.
struct Png {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

// Decodes in libpng's two steps: the first call reads the header, the second fills the buffer in
// the format set between them. When it returns false, *png may be partly filled.
bool read_png(const fs::path &path, Png *png) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    // Taken from the format found in the file, before the next line replaces it, so channels tells
    // whether the file holds colour or gray.
    png->channels = (img.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    img.format = png->channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    png->width = int(img.width);
    png->height = int(img.height);
    // PNG_IMAGE_SIZE depends on the format, so it must come after the choice above: 320 x 240 in
    // RGB gives 230400 bytes.
    png->pixels.resize(PNG_IMAGE_SIZE(img));
    const bool ok = png_image_finish_read(&img, nullptr, png->pixels.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// Every frame of a frame file, through the library's own loader.
std::vector<std::vector<float>> load_frames(const fs::path &path, bool distance) {
    // A file that cannot be opened gives an empty list, and a damaged one gives the frames before
    // the damage. Callers therefore assert the number of frames before they index into the result.
    std::vector<std::vector<float>> frames;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return frames;
    for (;;) {
        // A new buffer for each round, because the last one was moved into frames.
        std::vector<float> f(kPixels);
        int w = 0, h = 0;
        const int n = distance ? yvtof_frame_load_distance(fd, f.data(), kPixels, &w, &h)
                               : yvtof_frame_load_gray(fd, f.data(), kPixels, &w, &h);
        // End of file, a read error and a frame of another size all end the loop here.
        if (n != kPixels || w != kWidth || h != kHeight) break;
        frames.push_back(std::move(f));
    }
    ::close(fd);
    return frames;
}

TEST(ToolTest, ListShowsEveryCameraWithItsIdentity) {
    const ToolRun r = run_tool(
        {"list"}, "YV-T0-320,port=1,serial=0a0b0c;YV-T0-320,port=2,vendor=acme,serial=ff01");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bus 001 port 001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("high speed  vendor \"yvtof\"  product \"YV-T0-320\"  serial 0a0b0c\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("bus 001 port 002"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vendor \"acme\"  product \"YV-T0-320\"  serial ff01\n"),
              std::string::npos)
        << r.out;
    // Two line ends for two cameras: one line each and no other text on standard output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

// Two cameras are plugged in and only the one at port 3 has chip 77 and serial abcd, so finding
// them shows that --bus and --port chose the camera.
TEST(ToolTest, InfoShowsWhatTheCameraReports) {
    const ToolRun r = run_tool({"info", "--bus", "1", "--port", "3"},
                               "YV-T0-320,port=1;YV-T0-320,port=3,chip=77,serial=abcd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("port 003"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serial            abcd\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chip 77"), std::string::npos) << r.out;
    // 320 x 240 pixels of 4 bytes make 307200 bytes.
    EXPECT_NE(r.out.find("frame             307200 bytes, 320 x 240, 4 bytes per pixel"),
              std::string::npos)
        << r.out;
}

TEST(ToolTest, CaptureWritesFrameFilesAndPictures) {
    const fs::path dir = fresh_dir("capture_f32");
    const ToolRun r = run_tool({"capture", "--frames", "5", "--out", dir.string()},
                               "YV-T0-320,distance=1.5,amplitude=0.5,fps=60");
    ASSERT_EQ(r.status, 0) << r.err;
    // Progress on stderr, the summary with its counts on stdout.
    EXPECT_NE(r.err.find("capture 100%  5 / 5 frames"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("dropped 0  discarded 0"), std::string::npos) << r.out;

    const std::string dist_hdr = "YV_DIST,F32,320,240\n", gray_hdr = "YV_GRAY,U16,320,240\n";
    // One header for the whole file, not one per frame: 20 + 5 * 76800 * 4 = 1536020 bytes. The
    // gray file has 2 bytes per pixel, so 768020.
    EXPECT_EQ(fs::file_size(dir / "distance.yvd"), dist_hdr.size() + 5u * kPixels * 4);
    EXPECT_EQ(fs::file_size(dir / "gray.yvg"), gray_hdr.size() + 5u * kPixels * 2);
    EXPECT_EQ(slurp(dir / "distance.yvd").substr(0, dist_hdr.size()), dist_hdr);

    const auto dist = load_frames(dir / "distance.yvd", true);
    ASSERT_EQ(dist.size(), 5u);
    // Every 101st pixel is enough for a flat scene; 101 shares no factor with the width of 320, so
    // the samples move through different columns.
    for (const auto &f : dist)
        for (size_t i = 0; i < f.size(); i += 101) ASSERT_NEAR(f[i], 1.5, kPhaseStep) << i;
    const auto gray = load_frames(dir / "gray.yvg", false);
    ASSERT_EQ(gray.size(), 5u);
    // Amplitude 0.5 of the 4096 steps of a 12-bit value is 2048.
    for (size_t i = 0; i < gray[4].size(); i += 101) ASSERT_NEAR(gray[4][i], 2048, 1) << i;

    // The distance picture is the library's colour for 1.5 m in the range 0 to 5 m.
    yvtof_init("tool_test.log");
    uint8_t expected[3] = {};
    // Converts a single distance. The scene is flat, so this one colour is expected all over the
    // picture.
    ASSERT_EQ(yvtof_cmap_float(expected, 3, &dist[4][0], 1, YVTOF_CMAP_RGB, 0.0f, 5.0f), 1);
    yvtof_uninit();
    Png png;
    ASSERT_TRUE(read_png(dir / "distance.png", &png));
    EXPECT_EQ(png.width, kWidth);
    EXPECT_EQ(png.height, kHeight);
    // The loop below reads three bytes per pixel, so a gray picture has to stop the test here.
    ASSERT_EQ(png.channels, 3);
    EXPECT_NE(expected[0] | expected[1] | expected[2], 0);  // not the out-of-range black
    for (size_t p = 0; p < size_t(kPixels); p += 997)
        ASSERT_EQ(std::vector<uint8_t>(&png.pixels[3 * p], &png.pixels[3 * p + 3]),
                  std::vector<uint8_t>(expected, expected + 3))
            << p;
    ASSERT_TRUE(read_png(dir / "gray.png", &png));
    EXPECT_EQ(png.channels, 1);
    // 2048 of 4096 becomes 128 of 256. The index is the first pixel of row 120.
    EXPECT_EQ(png.pixels[kPixels / 2], 128);  // amplitude 0.5 of the 12-bit range
}

// The cameras see different distances, so 2.25 m in the file can only come from the one at port 2.
TEST(ToolTest, CaptureTakesTheChosenCameraAndFormat) {
    const fs::path dir = fresh_dir("capture_u16");
    const ToolRun r =
        run_tool({"capture", "--frames", "2", "--out", dir.string(), "--bus", "1", "--port", "2",
                  "--format", "u16", "--min", "0.5", "--max", "2.5"},
                 "YV-T0-320,port=1,distance=1.0;YV-T0-320,port=2,distance=2.25,fps=60");
    ASSERT_EQ(r.status, 0) << r.err;
    // u16 halves the size of a distance: 20 + 2 * 76800 * 2 = 307220 bytes.
    EXPECT_EQ(fs::file_size(dir / "distance.yvd"),
              std::string("YV_DIST,U16,320,240\n").size() + 2u * kPixels * 2);
    const auto dist = load_frames(dir / "distance.yvd", true);
    ASSERT_EQ(dist.size(), 2u);
    // Whole millimetres cost up to 1 mm on top of the camera's own step, hence the wider tolerance
    // of about 1.76 mm.
    EXPECT_NEAR(dist[1][1234], 2.25, kPhaseStep + 0.001);  // millimetres in the file
    Png png;
    EXPECT_TRUE(read_png(dir / "distance.png", &png));
}

TEST(ToolTest, FailuresHaveClearMessagesAndExitCodes) {
    const fs::path dir = fresh_dir("failures");
    // A regular file where a case below needs a parent folder, so creating the output directory
    // fails even for root.
    std::ofstream(dir / "a_file") << "x";
    // what labels the case in a failure. The expected codes are 1 for a wrong option value, 2 for
    // no matching camera, 3 for a camera that does not open and 4 for an output that cannot be
    // made. message needs to be only a part of standard error.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string vcam;
        int status;
        std::string message;
    } cases[] = {
        {"list without camera", {"list"}, "", 2, "yvtof: no camera found"},
        {"info without camera", {"info"}, "", 2, "yvtof: no camera found"},
        {"capture without camera",
         {"capture", "--frames", "1", "--out", (dir / "none").string()},
         "",
         2,
         "yvtof: no camera found"},
        {"no camera at that port",
         {"capture", "--frames", "1", "--out", (dir / "none").string(), "--bus", "1", "--port",
          "9"},
         "YV-T0-320",
         2,
         "yvtof: no camera at bus 1 port 9"},
        {"camera that does not open",
         {"capture", "--frames", "1", "--out", (dir / "x9").string()},
         "YV-X9-320",
         3,
         "does not open"},
        {"list with a camera that does not open", {"list"}, "YV-X9-320", 3, "does not open"},
        {"output under a file",
         {"capture", "--frames", "1", "--out", (dir / "a_file" / "sub").string()},
         "YV-T0-320",
         4,
         "yvtof: cannot create the output directory"},
        {"empty colour range",
         {"capture", "--frames", "1", "--out", (dir / "r").string(), "--min", "2", "--max", "1"},
         "YV-T0-320",
         1,
         "--max must be above --min"},
    };
    // These runs get no working folder, so the output paths in the table are built from the
    // absolute dir.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = run_tool(c.args, c.vcam);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "none"));  // nothing created without a camera
    // Zero frames must be refused, but the exact code is left open.
    EXPECT_NE(run_tool({"capture", "--frames", "0", "--out", "x"}, "YV-T0-320").status, 0);
}

// A full disk, with the output files pointing at /dev/full, which fails every write.
TEST(ToolTest, FullDiskIsAnOutputError) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    // One output at a time points at the full device while the others are ordinary files, so each
    // write path has to notice its own error.
    for (const std::string name : {"distance.yvd", "gray.yvg", "distance.png", "gray.png"}) {
        SCOPED_TRACE(name);
        const fs::path dir = fresh_dir("full_" + name);
        // The link stands before the tool starts and is written through. If the tool replaced it
        // with a new file, the write would succeed and the case would fail.
        fs::create_symlink("/dev/full", dir / name);
        const ToolRun r =
            run_tool({"capture", "--frames", "3", "--out", dir.string()}, "YV-T0-320");
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        // The message has to name the path the user knows, that of the link, and not /dev/full.
        EXPECT_NE(r.err.find("yvtof: cannot write " + (dir / name).string() +
                             ": No space left on device"),
                  std::string::npos)
            << r.err;
    }
}

// An epc camera with its calibration set in the directory given by --calib: the info names
// the sensor and finds the set, the capture decodes the scene and writes the cloud.
TEST(ToolTest, EpcCaptureWithCalibrationAndPointCloud) {
    const fs::path dir = fresh_dir("capture_epc");
    // Wafer 7 and chip 12 must match the values given to the calibration program below, as the
    // camera has to find its set by them. tiltx adds 0.003 m of distance per column.
    const std::string cam =
        "YV-E1-660,wafer=7,chip=12,distance=1.2,tiltx=0.003,amplitude=0.3,fps=0";
    {
        pid_t pid = -1;
        // posix_spawn takes pointers to writable characters, so the arguments live in named
        // strings that outlast the call; string literals would not convert.
        std::string tool = YVTOF_VCAM_TOOL, sub = "calib", out = (dir / "cal").string(),
                    w = "--wafer", wv = "7", c = "--chip", cv = "12";
        char *argv[] = {tool.data(), sub.data(), out.data(), w.data(),
                        wv.data(),   c.data(),   cv.data(),  nullptr};
        ASSERT_EQ(posix_spawn(&pid, YVTOF_VCAM_TOOL, nullptr, nullptr, argv, environ), 0);
        int st = 0;
        // The calibration files must be complete before the tool looks for them, so the test waits
        // for the program's end and checks its exit code.
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // The tool runs in dir, so the relative cal is the folder just written.
    ToolRun r = run_tool({"info", "--calib", "cal"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chip 12, wafer 7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("part              epc660"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("modulation        12000 kHz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("calibration set   found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("integration time  700"), std::string::npos) << r.out;
    // A camera without a stored bundle, outside --calib: the open cannot fetch the set.
    r = run_tool({"info"}, cam + ",calib=none", {}, dir);
    EXPECT_NE(r.out.find("calibration set   missing"), std::string::npos) << r.out;

    r = run_tool(
        {"capture", "--frames", "4", "--out", "out", "--calib", "cal", "--ply", "cloud.ply"}, cam,
        {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto dist = load_frames(dir / "out" / "distance.yvd", true);
    ASSERT_EQ(dist.size(), 4u);
    // The expected distance grows with the column only: 1.2 m at column 0 and 1.2 + 0.003 * 319 =
    // 2.157 m at column 319, the same in every row.
    for (int i = 0; i < kPixels; i += 37)
        ASSERT_NEAR(dist[3][i], 1.2 + 0.003 * (i % kWidth), 0.005) << i;
    EXPECT_TRUE(fs::exists(dir / "out" / "distance.png"));
    EXPECT_TRUE(fs::exists(dir / "cal" / "config.txt")) << "the engine works in --calib";

    const std::string ply = slurp(dir / "cloud.ply");
    const std::string end = "end_header\n";
    // The file is text up to and including end_header and its line end, and binary after that.
    // body marks the start of that last header line, so the vertices begin at body + end.size().
    const size_t body = ply.find(end);
    ASSERT_NE(body, std::string::npos);
    const std::string head = ply.substr(0, body);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(head.rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u) << head;
    for (const char *prop : {"property float x\nproperty float y\nproperty float z\n",
                             "property uchar red\nproperty uchar green\nproperty uchar blue\n"})
        EXPECT_NE(head.find(prop), std::string::npos) << head;
    const size_t at = head.find("element vertex ");
    ASSERT_NE(at, std::string::npos);
    // "element vertex " is 15 characters long; stoul then reads the digits and stops at the line
    // end.
    const size_t n = std::stoul(head.substr(at + 15));
    EXPECT_EQ(n, size_t(kPixels));
    // A vertex is three floats and three colour bytes, 12 + 3 = 15 bytes without padding. The
    // 76800 vertices take 1152000 bytes, and nothing may follow them.
    ASSERT_EQ(ply.size() - body - end.size(), n * 15);
    // The point of pixel (160, 120) lies ahead at its distance and carries a colour.
    float xyz[3];
    // With one vertex per pixel in row order, pixel (160, 120) is vertex 120 * 320 + 160 = 38560.
    // A multiple of 15 bytes is often not aligned for a float, so the values are copied out.
    std::memcpy(xyz, ply.data() + body + end.size() + (120 * kWidth + 160) * 15, 12);
    EXPECT_NEAR(xyz[2], 1.2 + 0.003 * 160, 0.02);
    // Pinhole projection: the pixel lies 160 - 162 = -2 columns from the principal point, so x is
    // -2 * 1.68 / 319.3, about -0.0105 m, with 319.3 as the focal length in pixels.
    EXPECT_NEAR(xyz[0], -2.0 * 1.68 / 319.3, 0.002);  // the principal point is at x 162
    // The colour of the first vertex, which follows its 12 bytes of coordinates.
    const uint8_t *rgb = reinterpret_cast<const uint8_t *>(ply.data() + body + end.size() + 12);
    EXPECT_NE(rgb[0] | rgb[1] | rgb[2], 0);
}

// --undistort: an epc camera's files show the undistorted room (the lens's empty corners
// take the fill of 30 m); an OPT8241 camera, whose driver undistorts nothing, is refused.
TEST(ToolTest, CaptureUndistortsTheFramesOfAnEpcCamera) {
    const fs::path dir = fresh_dir("capture_undistort");
    // Without noise the two captures below see the same room, so a difference between them comes
    // from --undistort.
    const std::string cam = "YV-E1-660,scene=room,noise=0,fps=0,calib=none";
    ToolRun plain = run_tool({"capture", "--frames", "2", "--out", "plain"}, cam, {}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ToolRun r =
        run_tool({"capture", "--frames", "2", "--out", "flat", "--undistort"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto a = load_frames(dir / "plain" / "distance.yvd", true);
    const auto b = load_frames(dir / "flat" / "distance.yvd", true);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(a[1][0], 30.0f);
    // Pixel 0 is the top left corner. The fill is a constant that a float holds exactly, so it is
    // compared without a tolerance.
    EXPECT_EQ(b[1][0], 30.0f) << "the corner has no source pixel";
    EXPECT_NE(a[1], b[1]);

    r = run_tool({"capture", "--frames", "1", "--out", "t0", "--undistort"}, "YV-T0-320,scene=room",
                 {}, dir);
    // The refusal uses code 1, the same as a wrong option value.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no lens undistortion"), std::string::npos) << r.err;
}

}  // namespace

// The tool leaves no log file behind unless asked; --log and YVTOF_LOG_FILE name one.
TEST(ToolTest, WritesNoLogFileUnlessAsked) {
    // env holds extra variables for the tool. The cases without one rely on YVTOF_LOG_FILE being
    // unset around the test program, since start_tool passes the rest of the environment on.
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
        const char *log;  // the one file expected in the folder, nullptr for none
    };
    const Case cases[] = {
        {"plain", {"list"}, {}, nullptr},
        {"option", {"--log", "mine.log", "list"}, {}, "mine.log"},
        {"environment", {"list"}, {"YVTOF_LOG_FILE=env.log"}, "env.log"},
        {"option wins", {"--log", "mine.log", "list"}, {"YVTOF_LOG_FILE=env.log"}, "mine.log"},
    };
    for (const Case &c : cases) {
        const fs::path dir = fresh_dir(std::string("logdir_") + c.name);
        // The tool works in dir, so relative log names land there. run_tool keeps the captured
        // output and the cache folder in the test program's own folder, so dir holds only what the
        // tool itself leaves behind.
        const ToolRun r = run_tool(c.args, "YV-T0-320,bus=1,port=2", c.env, dir);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find("YV-T0-320"), std::string::npos) << c.name << ": " << r.out;
        std::vector<std::string> files;
        for (const auto &e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
        if (c.log == nullptr) {
            EXPECT_TRUE(files.empty()) << c.name << ": " << (files.empty() ? "" : files[0]);
        } else {
            // Comparing the whole list also proves that env.log was not created when the option
            // wins.
            ASSERT_EQ(files, std::vector<std::string>{c.log}) << c.name;
            EXPECT_NE(slurp(dir / c.log).find("log start"), std::string::npos) << c.name;
        }
    }
}

// A recorded session converts into one picture per frame, with the recorded scene's distance,
// and plays back as the recorded camera to any program.
TEST(ToolTest, RecordThenConvertAndPlayBack) {
    const fs::path dir = fresh_dir("record_convert");
    const std::string rec = (dir / "s.yvr").string();
    // Bus, port, serial and distance are chosen values that the playback below must show again.
    ToolRun r = run_tool({"record", "--out", rec, "--frames", "8"},
                         "YV-T0-320,bus=2,port=3,fps=100,distance=1.2,serial=c0ffee");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("recorded 8 frames into"), std::string::npos) << r.out;

    // No camera is plugged: the recording itself is the camera.
    r = run_tool({"convert", rec, "--out", (dir / "conv").string(), "--png", "--ply"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // A flat scene at 1.2 m: every pixel valid, so one vertex per pixel in each cloud.
    const std::string ply = slurp(dir / "conv" / "cloud_0007.ply");
    // File numbers start at 0, so cloud_0007 belongs to the eighth and last recorded frame. 76800
    // is 320 x 240.
    EXPECT_NE(ply.find("element vertex 76800\n"), std::string::npos) << ply.substr(0, 200);
    const auto frames = load_frames(dir / "conv" / "distance.yvd", true);
    ASSERT_GE(frames.size(), 8u);
    // 38400 + 160 is the pixel at column 160 of row 120, the middle of the frame.
    EXPECT_NEAR(frames[0][kPixels / 2 + kWidth / 2], 1.2, 0.01);
    Png png;
    ASSERT_TRUE(read_png(dir / "conv" / "distance_0007.png", &png));
    EXPECT_EQ(png.width, kWidth);
    EXPECT_EQ(png.channels, 3);
    ASSERT_TRUE(read_png(dir / "conv" / "gray_0000.png", &png));
    EXPECT_EQ(png.channels, 1);

    // file= plugs the recording in as a camera, so list must show the bus, port and serial of the
    // camera that was recorded.
    r = run_tool({"list"}, "file=" + rec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bus 002 port 003"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serial c0ffee"), std::string::npos) << r.out;

    // A recording cut short is refused, and says so.
    const std::string whole = slurp(rec);
    // The unnamed stream is closed at the end of this statement, so the half file is on disk
    // before the tool opens it.
    std::ofstream(dir / "cut.yvr", std::ios::binary) << whole.substr(0, whole.size() / 2);
    r = run_tool({"-v", "convert", (dir / "cut.yvr").string(), "--out", (dir / "x").string()}, "");
    EXPECT_EQ(r.status, 8) << r.err;  // a damaged input
    EXPECT_NE(r.err.find("not a whole recording"), std::string::npos) << r.err;
    // The library's reason, under -v, on standard error: standard output stays the tool's.
    EXPECT_NE(r.err.find("truncated recording"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("truncated recording"), std::string::npos) << r.out;
}

// --for ends the watch after half a second; without a limit run_tool would wait for a tool that
// does not stop. A camera plugged in from the beginning still has to be reported as arrived.
TEST(ToolTest, ListWatchReportsTheCamerasPresent) {
    const ToolRun r = run_tool({"list", "--watch", "--for", "0.5"}, "YV-T0-320,bus=1,port=2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("product \"YV-T0-320\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("arrived  bus 001 port 002"), std::string::npos) << r.out;
}
