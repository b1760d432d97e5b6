// The yvtofsrc element as a user runs it: gst-launch-1.0 and gst-inspect-1.0 with the plugin
// from the build tree and virtual cameras on the drop-in libusb. Buffers are checked against
// the library's own conversion of the same scene (in this process, on the in-process virtual
// bus), their timestamps against the frame period, and a stream sent between two processes
// over loopback TCP against what was sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, not an error, so the raw stream test can
// poll a log before the receiver has created it.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command line with the plugin, the drop-in libusb and the given cameras, in
// dir, its output in dir/log; returns its exit status. A time limit ends a hang.
int run_gst(const fs::path &dir, const std::string &vcam, const std::string &cmd,
            int seconds = 60) {
    fs::create_directories(dir);
    // With an empty YVTOF_GST_PRELOAD neither variable is set. Otherwise leak reports are off, so
    // leaks cannot change the exit status, while any other sanitizer error aborts the run.
    const std::string preload = std::string(YVTOF_GST_PRELOAD).empty()
                                    ? std::string()
                                    : "LD_PRELOAD='" YVTOF_GST_PRELOAD
                                      "' ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ";
    // The cd makes relative names in cmd, such as f_%03d.raw, land in dir, and the registry there
    // keeps the run apart from the user's own plugin cache. dir and vcam stand in single quotes,
    // so neither may contain one. The log is overwritten by each run in the same dir.
    const std::string line =
        "cd '" + dir.string() + "' && " + preload +
        "GST_PLUGIN_PATH='" YVTOF_GST_DIR "' GST_REGISTRY='" + (dir / "registry.bin").string() +
        "' LD_LIBRARY_PATH='" YVTOF_VCAM_DIR "' YVTOF_VCAM='" + vcam + "' YVTOF_WORK_DIR='" +
        dir.string() + "' timeout " + std::to_string(seconds) + " " + cmd + " > log 2>&1";
    const int st = std::system(line.c_str());
    // An expired time limit shows as 124, the status of timeout itself, which the tests check for.
    // If the shell dies by a signal, the result is 128 plus its number, for example 134 for
    // SIGABRT (6).
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The PTS of every buffer that passed the identity element named name (gst-launch -v).
std::vector<double> pts_of(const std::string &log, const std::string &name = "identity0") {
    std::vector<double> out;
    // A buffer printed with no timestamp does not match and is left out, so callers compare the
    // number of results with the number of buffers. The name goes into the pattern unescaped.
    const std::regex re("\\(" + name +
                        ":sink\\) \\([0-9]+ bytes, dts: [^,]*, pts: ([0-9]+):([0-9]+):([0-9.]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
        const std::smatch &m = *it;
        // Hours, minutes and seconds become seconds: 0:01:02.5 gives 0 + 60 + 2.5 = 62.5.
        out.push_back(std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]));
    }
    return out;
}

// The rfind from position 0 matches only at the start of the name. Directory order is unspecified,
// so the sort is what puts names numbered with %03d into frame order, up to 999. The folder must
// exist, or the iterator throws.
std::vector<fs::path> files_like(const fs::path &dir, const std::string &prefix) {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

class GstSource : public VcamTest {
  protected:
    void SetUp() override {
        // Each test has a folder of its own name under the working directory. Clearing it first
        // keeps files of an earlier run out of the counts; run_gst creates it again.
        dir_ = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
    }
    void TearDown() override {
        // A device still open is closed before the base class takes down its part of the setup.
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        VcamTest::TearDown();
    }

    // One frame of the described camera converted by the library here, as the element
    // stores it: millimetres (0 for no measurement) or gray x scale.
    std::vector<uint16_t> library_image(const std::string &desc, bool depth, float gray_scale,
                                        bool exposure_off) {
        plug(desc);
        EXPECT_EQ(yvtof_dev_open(&dev_), &dev_);
        // This mirrors saturation-ratio=0 on the element. Both sides must convert with the same
        // filter setting, or the images would differ.
        if (exposure_off) {
            uint16_t off = 0;
            EXPECT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_SATURATION_RATIO, &off, 2), 1);
        }
        EXPECT_EQ(yvtof_cap_start(&dev_), 1);
        std::vector<uint8_t> raw(614400);
        yvtof_frame_info_t info{};
        EXPECT_EQ(yvtof_cap_get_frames(&dev_, 1, raw.data(), uint32_t(raw.size()), &info), 1);
        const int pixels = int(info.width * info.height);
        std::vector<float> v(static_cast<size_t>(pixels));
        const int n = depth ? yvtof_frame_get_distance(&dev_, v.data(), pixels, raw.data(),
                                                       int(info.frame_size), &info)
                            : yvtof_frame_get_gray(&dev_, v.data(), pixels, raw.data(),
                                                   int(info.frame_size), &info);
        EXPECT_EQ(n, pixels);
        yvtof_cap_stop(&dev_);
        yvtof_dev_close(&dev_);
        // The bus is emptied so that the next call, with another description, finds only its own
        // camera.
        yvtof_vcam_unplug_all();
        std::vector<uint16_t> out(static_cast<size_t>(pixels));
        for (int i = 0; i < pixels; ++i) {
            const float m = v[size_t(i)];
            // Depth is rounded from metres, so 1.5 gives 1500; zero, negative, NaN and values from
            // 30 m up give 0. Gray is truncated, so 0.4 x 4096 = 1638.4 gives 1638. The clamp
            // comes before the cast because converting a float outside the uint16_t range is
            // undefined.
            out[size_t(i)] = depth ? (m > 0 && m < 30.0f ? uint16_t(std::lround(m * 1000.0f)) : 0)
                                   : uint16_t(std::clamp(m * gray_scale, 0.0f, 65535.0f));
        }
        return out;
    }

    fs::path dir_;
    yvtof_dev_t dev_{};
};

TEST_F(GstSource, InspectDocumentsEveryProperty) {
    ASSERT_EQ(run_gst(dir_, "", "gst-inspect-1.0 yvtofsrc"), 0) << slurp(dir_ / "log");
    const std::string out = slurp(dir_ / "log");
    for (const char *prop : {"serial", "bus", "port", "stream", "undistort", "min-amplitude",
                             "saturation-ratio", "gray-scale", "timeout", "num-buffers"}) {
        // A property passes if its line is indented by two spaces and its description starts with
        // a capital and runs to at least 11 characters.
        const std::regex re(std::string("\\n  ") + prop + " +: [A-Z][^\\n]{10,}");
        EXPECT_TRUE(std::regex_search(out, re)) << prop << " undocumented";
    }
    for (const char *nick : {"(0): depth", "(1): gray", "(2): raw"})
        EXPECT_NE(out.find(nick), std::string::npos) << nick;
    EXPECT_NE(out.find("GRAY16_LE"), std::string::npos);
    EXPECT_NE(out.find("application/x-yvtof-raw"), std::string::npos);
    // Inspecting starts no library: no log file, no engine files.
    EXPECT_EQ(files_like(dir_, "yvtof_").size(), 0u);
}

TEST_F(GstSource, BuffersHoldWhatTheLibraryConverts) {
    // props sets up the element and the last three fields set up library_image, so they must
    // agree. The gray case leaves gray-scale out of props, so its 4096 has to equal the element's
    // default.
    struct Case {
        const char *name;
        const char *camera;
        const char *props;
        bool depth;
        float gray_scale;
        bool exposure_off;
    } const cases[] = {
        {"t0_depth", "YV-T0-320,distance=1.5,tiltx=0.002", "stream=depth", true, 0, false},
        {"t0_gray", "YV-T0-320,distance=1.5,amplitude=0.4", "stream=gray", false, 4096, false},
        {"e1_depth", "YV-E1-660,distance=1.2,tiltx=0.002", "stream=depth saturation-ratio=0", true,
         0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = dir_ / c.name;
        // With -v, identity silent=false prints a line for every buffer, which pts_of reads later;
        // multifilesink writes one file per buffer.
        const int rc = run_gst(d, c.camera,
                               std::string("gst-launch-1.0 -v yvtofsrc num-buffers=30 ") + c.props +
                                   " ! identity silent=false ! multifilesink "
                                   "location=f_%03d.raw");
        const std::string log = slurp(d / "log");
        ASSERT_EQ(rc, 0) << log;
        EXPECT_NE(log.find("caps = video/x-raw, format=(string)GRAY16_LE, width=(int)320, "
                           "height=(int)240"),
                  std::string::npos)
            << log;
        const std::vector<fs::path> files = files_like(d, "f_");
        ASSERT_EQ(files.size(), 30u);
        // One library frame serves as the reference for all 30 files, so the scene must convert to
        // the same values in every frame.
        const std::vector<uint16_t> want =
            library_image(c.camera, c.depth, c.gray_scale, c.exposure_off);
        size_t measured = 0;
        // Two blank images would also compare equal, so more than half of the reference pixels
        // must be non-zero.
        for (uint16_t v : want) measured += v != 0;
        ASSERT_GT(measured, want.size() / 2);
        for (const fs::path &f : files) {
            const std::string got = slurp(f);
            // The size is asserted first so that memcmp stays inside both buffers. Comparing bytes
            // directly assumes a little-endian host, as the format is GRAY16_LE.
            ASSERT_EQ(got.size(), want.size() * 2) << f;
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0) << f;
        }
        // Time stamps: the frames' arrivals, a frame period (30 fps) apart.
        const std::vector<double> pts = pts_of(log);
        ASSERT_EQ(pts.size(), 30u);
        std::vector<double> gaps;
        for (size_t i = 1; i < pts.size(); ++i) gaps.push_back(pts[i] - pts[i - 1]);
        EXPECT_GT(*std::min_element(gaps.begin(), gaps.end()), 0.0) << "increasing";
        // The median, element 14 of the 29 gaps, tolerates a few late frames; it must lie between
        // about 23 and 43 ms.
        std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
        EXPECT_NEAR(gaps[gaps.size() / 2], 1.0 / 30, 0.010);
    }
}

TEST_F(GstSource, UnplugEndsTheStreamWithTheLibrarysError) {
    // No num-buffers is given, so only the unplugging or the 30 second limit can end this run.
    const int rc = run_gst(dir_, "YV-T0-320,unplug=10",
                           "gst-launch-1.0 yvtofsrc ! multifilesink location=f_%03d.raw", 30);
    const std::string log = slurp(dir_ / "log");
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 124) << "the pipeline hung instead of failing";
    EXPECT_TRUE(std::regex_search(log, std::regex("Capture failed: YVTOF_ERR_CAP_[A-Z]+"))) << log;
    const size_t written = files_like(dir_, "f_").size();
    // A range is accepted because frames captured just before the loss need not reach a file, but
    // nothing may follow the tenth.
    EXPECT_GE(written, 5u);
    EXPECT_LE(written, 10u);
}

TEST_F(GstSource, BadSettingsAreRefusedClearly) {
    // The first case already fails while gst-launch parses the pipeline; the other two need the
    // element to look for or use a camera.
    struct Case {
        const char *props;
        const char *message;
    } const cases[] = {
        {"stream=bogus", "could not set property \"stream\""},
        {"serial=0123nomatch", "No camera found (serial \"0123nomatch\""},
        {"undistort=true", "has no lens undistortion"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.props);
        const int rc = run_gst(
            dir_, "YV-T0-320",
            std::string("gst-launch-1.0 yvtofsrc num-buffers=3 ") + c.props + " ! fakesink", 30);
        const std::string log = slurp(dir_ / "log");
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, 124);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// A free TCP port on loopback (taken back at once; the receiver binds it next).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then reads back its
    // choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(GstSource, ARawStreamCrossesToAnotherProcessWholeInOrderWithItsTimes) {
    const std::string port = std::to_string(free_port());
    const fs::path recv_dir = dir_ / "receiver", send_dir = dir_ / "sender";
    fs::create_directories(recv_dir);
    // The receiver listens first; the sender connects when it starts, so every frame goes.
    const std::string receiver =
        "gst-launch-1.0 -v tcpserversrc host=127.0.0.1 port=" + port +
        " do-timestamp=true ! "
        "'application/x-rtp-stream,media=application,clock-rate=90000,encoding-name=X-GST' ! "
        "rtpstreamdepay ! rtpjitterbuffer mode=none latency=0 ! rtpgstdepay ! identity "
        "silent=false ! multifilesink location=recv_%03d.raw";
    // The receiver gets neither the plugin path nor a camera, so it runs on stock GStreamer
    // elements alone. The trailing & makes system return at once, so its 0 says nothing about
    // whether the pipeline started.
    const std::string recv_line = "cd '" + recv_dir.string() + "' && GST_REGISTRY='" +
                                  (recv_dir / "registry.bin").string() + "' timeout 60 " +
                                  receiver + " > log 2>&1 &";
    ASSERT_EQ(std::system(recv_line.c_str()), 0);
    // Wait until the receiver listens: the port can no longer be bound. (A probing connection
    // would be taken as the stream, and its end as the end of the stream.)
    bool listening = false;
    // The wait is at most 200 x 50 ms = 10 seconds.
    for (int i = 0; i < 200 && !listening; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(std::stoi(port)));
        listening = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
        ::close(fd);
        if (!listening) ::usleep(50000);
    }
    ASSERT_TRUE(listening);
    // Each tee branch has its own queue, and so its own thread; without them one sink waiting for
    // its first buffer could block the other. One branch records what was sent, the other sends
    // it.
    const int rc = run_gst(send_dir, "YV-T0-320,distance=1.5",
                           "gst-launch-1.0 -v yvtofsrc num-buffers=20 stream=raw ! tee name=t ! "
                           "queue ! identity silent=false ! multifilesink location=sent_%03d.raw "
                           "t. ! queue ! rtpgstpay config-interval=1 ! rtpstreampay ! "
                           "tcpclientsink host=127.0.0.1 port=" +
                               port);
    ASSERT_EQ(rc, 0) << slurp(send_dir / "log");
    // The receiver ends when the sender's connection closes.
    for (int i = 0;
         i < 200 && slurp(recv_dir / "log").find("Freeing pipeline") == std::string::npos; ++i)
        ::usleep(50000);
    // The log and files are read only after gst-launch's closing message, or after about 10
    // seconds, when the counts below decide.
    const std::string recv_log = slurp(recv_dir / "log");
    const std::vector<fs::path> sent = files_like(send_dir, "sent_");
    const std::vector<fs::path> got = files_like(recv_dir, "recv_");
    ASSERT_EQ(sent.size(), 20u);
    ASSERT_EQ(got.size(), sent.size()) << recv_log;
    uint32_t prev_counter = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        // Both lists are sorted by number, so index i means the same frame on each side.
        const std::string a = slurp(sent[i]), b = slurp(got[i]);
        ASSERT_EQ(a.size(), 307200u);
        EXPECT_EQ(a, b) << "frame " << i;
        uint32_t counter = 0;
        EXPECT_EQ(yvtof_vcam_frame_check(b.data(), b.size(), &counter), 1);
        if (i > 0) {
            // The counter wraps after 15: (15 + 1) & 15 = 0. Twenty frames therefore pass the wrap
            // at least once, whatever the first value is.
            EXPECT_EQ(counter, (prev_counter + 1) & 15u) << "in order";
        }
        prev_counter = counter;
    }
    // Times relative to the first frame survive the trip (RTP's 90 kHz clock).
    const std::vector<double> ts = pts_of(slurp(send_dir / "log"));
    const std::vector<double> tr = pts_of(recv_log);
    // Both sizes are asserted before the loop indexes the two lists together.
    ASSERT_EQ(ts.size(), 20u);
    ASSERT_EQ(tr.size(), 20u);
    // Only differences are compared, since each process has its own time origin. The tolerance is
    // two clock ticks, about 22 microseconds, because both times in a difference are rounded to a
    // tick.
    for (size_t i = 1; i < ts.size(); ++i)
        EXPECT_NEAR(tr[i] - tr[0], ts[i] - ts[0], 2.0 / 90000) << "frame " << i;
}

}  // namespace
