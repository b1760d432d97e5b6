// yvtof_e2e_guest: runs inside the virtual machine, against the shipped libyvtof.so and the
// system libusb-1.0, with the kernel's xHCI driver and usbfs between them and the camera.
// It drives the camera through the public API only and asks the camera program on the host
// (over the second serial port) to change the scene, inject faults and report what the
// camera saw. Every check prints one line; the last line is the result line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vcam_epc_calib.h"
#include "vcam_model.h"
#include "yvtof.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The T0 image is 320 x 240 with 4 bytes per pixel, so one frame is 307200 bytes and holds 76800
// pixels. The epc path has 8 bytes per pixel and sizes its own raw buffers; only the width, height
// and pixel count are shared with it.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 4;
constexpr int kPixels = kWidth * kHeight;
// Distance that a full turn of the phase code stands for. A code p of 0..4095 decodes to p / 4096
// of it, so one code step is 3.122838 / 4096 = 0.000762 m, and the smallest difference in
// amplitude is 1/4096 = 0.000244. The tolerances in verify_frame are built from these two steps.
constexpr double kFullScaleM = 3.122838;
constexpr double kPhaseStepM = kFullScaleM / 4096;
constexpr double kAmpStep = 1.0 / 4096;
// The scene of the capture: a plane tilted in both directions, so that a pixel delivered at
// the wrong place shows.
constexpr double kSceneDist = 1.25, kSceneAmp = 0.5, kTiltX = 0.001, kTiltY = 0.0005;
// check_capture keeps this many frames in memory at once: 100 x 307200 bytes, about 31 MB. The
// texts of its checks name the number 100 literally, so they must change together with it.
constexpr int kCaptureFrames = 100;
constexpr const char *kControlTty = "/dev/ttyS1";
// Budget for the whole run, not for one check: main arms the alarm a single time and doubles it
// with --slow. A new check with long waits has to fit into the same budget.
constexpr unsigned kWatchdogSeconds = 240;
constexpr const char *kLogFile = "yvtof_e2e.log";

// Under valgrind the program is too slow to keep up with 30 frames per second: the checks of
// the rate and of lost frames become notes.
bool g_slow = false;
// Only check() changes these two counters, and finish() compares them, so a check that fails
// anywhere decides the result of the run even though the program carries on after it.
int g_checks = 0;
int g_passed = 0;

// The attribute sits on a declaration of its own and lets the compiler compare the arguments from
// the fourth on with the format in the third. The format may be left out; the line then ends after
// the name.
void check(bool ok, const char *name, const char *fmt = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
// Counts and prints one check. It never stops the run: a caller whose next steps depend on the
// condition has to test it again and return by itself, as main does after a failed open.
void check(bool ok, const char *name, const char *fmt, ...) {
    ++g_checks;
    if (ok) ++g_passed;
    std::printf("%s %s", ok ? "PASS" : "FAIL", name);
    if (fmt) {
        std::printf(": ");
        va_list ap;
        va_start(ap, fmt);
        std::vprintf(fmt, ap);
        va_end(ap);
    }
    std::printf("\n");
    // Flushed line by line because the watchdog leaves through _exit, which drops whatever stdio
    // still holds. Without this the last checks before a hang could be missing from the output.
    std::fflush(stdout);
}

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    std::printf("  ");
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

// Prints the result line and gives the exit code for main. A run without a single check counts as
// failed, so an early exit cannot pass by having tested nothing: 0/0 gives FAIL, 57/57 gives PASS,
// 56/57 gives FAIL.
int finish() {
    const bool ok = g_checks > 0 && g_passed == g_checks;
    std::printf("E2E RESULT: %s %d/%d\n", ok ? "PASS" : "FAIL", g_passed, g_checks);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// Runs as a signal handler, possibly in the middle of a printf, so it uses only write and _exit,
// which are allowed there. The text is a result line too, so the output ends in one even after a
// hang. The length leaves out the terminating zero, and exit code 3 differs from the 0 and 1 of
// finish() and the 2 of a usage error.
void on_watchdog(int) {
    static const char msg[] = "E2E RESULT: FAIL (watchdog: the guest program hung)\n";
    ssize_t r = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)r;
    _exit(3);
}

double seconds_since(SteadyClock::time_point t0) {
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// ---- the camera program's control line (second serial port) ----------------------------

class ControlLine {
  public:
    // Opens the serial port and switches it to raw mode. Without that the terminal layer could
    // echo replies back to the host or translate line ends. O_NOCTTY keeps the port from becoming
    // the controlling terminal, and the flush at the end drops bytes left from before, which would
    // otherwise be read as the first reply.
    bool open_tty() {
        fd_ = ::open(kControlTty, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return false;
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return false;
        cfmakeraw(&t);
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return false;
        tcflush(fd_, TCIOFLUSH);
        return true;
    }
    // Sends one command and returns the text after "ok ", or nothing on "err" or silence.
    std::optional<std::string> ask(const std::string &cmd, int timeout_ms = 5000) {
        last_error_.clear();
        const std::string line = cmd + "\n";
        // A short write counts as a failure as well: half a command has no newline, and waiting
        // for its reply would only use up the time-out.
        if (fd_ < 0 || write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            last_error_ = "write failed";
            return std::nullopt;
        }
        std::string reply;
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            // The buffer is searched before the port is read, because one read can bring more than
            // one line. What follows the newline stays in buf_ for the next call.
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                reply = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                break;
            }
            // The remaining time is worked out anew in each round against a fixed deadline, so a
            // reply that trickles in byte by byte cannot stretch the wait beyond timeout_ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            if (left.count() <= 0) {
                last_error_ = "no reply to '" + cmd + "'";
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            // Zero means that the time ran out, a negative value that poll failed, for instance
            // because a signal interrupted it. Both go back to the top, where the deadline decides
            // whether to wait again.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c[256];
            const ssize_t n = read(fd_, c, sizeof c);
            if (n > 0) buf_.append(c, static_cast<size_t>(n));
        }
        // A bare "ok" gives an empty string, which is still a value: callers test has_value(), not
        // the text. "ok 12" gives "12". Any other line is a refusal and is kept in last_error_ for
        // the message of the check.
        if (reply == "ok") return std::string();
        if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
        last_error_ = reply;
        return std::nullopt;
    }
    // Reads the leading decimal number of a reply and ignores text after it. No reply and a reply
    // without digits both give an empty optional, which compares unequal to any number; that is
    // why callers can write ask_number(...) == 777 without a separate test.
    std::optional<long long> ask_number(const std::string &cmd) {
        auto r = ask(cmd);
        if (!r) return std::nullopt;
        char *end = nullptr;
        const long long v = std::strtoll(r->c_str(), &end, 10);
        if (end == r->c_str()) return std::nullopt;
        return v;
    }
    const std::string &last_error() const { return last_error_; }

  private:
    int fd_ = -1;
    // Bytes received but not yet handed out as a line. They outlive a call of ask().
    std::string buf_;
    std::string last_error_;
};

ControlLine g_ctl;

// The counts on the host keep running, so callers take one before and one after an action and
// compare the difference. -1 stands for no answer; two failed counts differ by 0, which none of
// the callers expects.
long long host_count(const char *kind) {
    return g_ctl.ask_number(std::string("count ") + kind).value_or(-1);
}

// True when a line of the library's log file holds both texts.
bool log_has(const char *level, const char *text) {
    // Reads the file from its beginning at each call, so a line logged by an earlier check matches
    // too. Use log_since with an offset where only new lines may count. A file that cannot be
    // opened gives false.
    std::ifstream f(kLogFile);
    std::string line;
    while (std::getline(f, line))
        if (line.find(level) != std::string::npos && line.find(text) != std::string::npos)
            return true;
    return false;
}

// ---- the kernel's view ---------------------------------------------------------------------

struct SysfsDevice {
    std::string name;  // "1-1"
    int busnum = -1;
    // The kernel hands out a new number each time a device is enumerated, while the name stays
    // tied to the port. check_reset tells a camera that came back from one that never left by this
    // pair.
    int devnum = -1;
    std::string vidpid;
    std::string speed;
    std::string product;
};

// Sysfs attributes end with a newline, which getline removes. A missing attribute gives an empty
// string, and atoi in the caller turns that into 0.
std::string read_line(const std::filesystem::path &p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

std::vector<SysfsDevice> sysfs_devices() {
    std::vector<SysfsDevice> out;
    std::error_code ec;
    // With the error code a missing directory yields no entries instead of an exception, so the
    // caller sees an empty list.
    for (const auto &e : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
        // The directory also lists interfaces, with names such as "1-1:1.0", which have no
        // idVendor. Only whole devices are kept; root hubs are among them.
        if (!std::filesystem::exists(e.path() / "idVendor")) continue;
        SysfsDevice d;
        d.name = e.path().filename().string();
        d.busnum = std::atoi(read_line(e.path() / "busnum").c_str());
        d.devnum = std::atoi(read_line(e.path() / "devnum").c_str());
        d.vidpid = read_line(e.path() / "idVendor") + ":" + read_line(e.path() / "idProduct");
        d.speed = read_line(e.path() / "speed");
        d.product = read_line(e.path() / "product");
        out.push_back(d);
    }
    return out;
}

// Builds the identity in the spelling of sysfs, four lower-case hex digits on each side of the
// colon, because sysfs_camera compares it as plain text.
std::string camera_vidpid() {
    char s[16];
    std::snprintf(s, sizeof s, "%04x:%04x", YVTOF_USB_VID, YVTOF_USB_PID);
    return s;
}

void print_usb_devices(const char *when) {
    std::printf("USB devices seen by the kernel (%s):\n", when);
    for (const auto &d : sysfs_devices())
        std::printf("  %-8s Bus %03d Device %03d: ID %s speed %s Mb/s \"%s\"\n", d.name.c_str(),
                    d.busnum, d.devnum, d.vidpid.c_str(), d.speed.c_str(), d.product.c_str());
    std::fflush(stdout);
}

// Takes a fresh look at sysfs on each call, so it can be polled while the camera leaves or
// returns. Empty means that the kernel has no such device at this moment.
std::optional<SysfsDevice> sysfs_camera() {
    for (const auto &d : sysfs_devices())
        if (d.vidpid == camera_vidpid()) return d;
    return std::nullopt;
}

// Port number as libusb reports it: the last number of the sysfs name ("1-1" -> 1).
int port_of(const std::string &name) {
    // The dot covers a camera behind a hub: "1-1.4" gives 4. A root hub such as "usb1" has neither
    // separator and gives -1.
    const auto dash = name.find_last_of("-.");
    return dash == std::string::npos ? -1 : std::atoi(name.c_str() + dash + 1);
}

// ---- the checks ----------------------------------------------------------------------------

void check_listing(yvtof_dev_t *list, int *found) {
    *found = yvtof_dev_list(list, 4);
    const auto cam = sysfs_camera();
    check(*found == 1, "yvtof_dev_list finds the one camera", "%d found", *found);
    // Without a record in the list or a camera in sysfs there is nothing to compare. Callers look
    // at *found themselves before they open list[0].
    if (*found < 1 || !cam) return;
    check(list[0].usb_bus_num == cam->busnum && list[0].usb_port_num == port_of(cam->name) &&
              list[0].usb_addr == cam->devnum,
          "listing gives the kernel's bus, port and address",
          "listed %03u:%03u:%03u, kernel %s devnum %d", list[0].usb_port_num, list[0].usb_bus_num,
          list[0].usb_addr, cam->name.c_str(), cam->devnum);
    check(list[0].usb_speed == 3, "camera listed at high speed", "speed code %u",
          list[0].usb_speed);
    check(list[0].h_dev == nullptr && list[0].usb_loc_valid == 1,
          "listed record is closed and carries a valid location");
}

// Compares what the open stored in the device record with the configuration the host sent. The
// texts are compared up to the size of the record's field at most, so a field filled to the end
// without a terminator is not read past. The serial is raw bytes with a length; the length must be
// above 0, since comparing no bytes would pass.
void check_identity(yvtof_dev_t *dev, const yvtof_vcam_config_t &cfg) {
    check(std::strncmp(dev->vendor, cfg.vendor, sizeof dev->vendor) == 0,
          "open reads the vendor text", "\"%.32s\"", dev->vendor);
    check(std::strncmp(dev->product, cfg.product, sizeof dev->product) == 0,
          "open reads the product text", "\"%.32s\"", dev->product);
    check(cfg.serial_len > 0 && std::memcmp(dev->serial, cfg.serial, cfg.serial_len) == 0,
          "open reads the serial bytes");
}

void check_registers(yvtof_dev_t *dev) {
    // 40 registers of the imager: three exchanges of 16, 16 and 8.
    uint32_t imager[40] = {};
    const long long before = host_count("reg_read_write");
    const int rd = yvtof_reg_batch_read(dev, 1, 0x80, imager, 40);
    const long long pieces = host_count("reg_read_write") - before;
    check(rd == 1, "40-register read of the imager");
    check(pieces == 3, "40 registers travel as 3 read exchanges", "%lld", pieces);
    // The read started at 0x80, so index 1 is register 0x81 and index 2 is 0x82.
    check(imager[1] == 0x00 && imager[2] == 0x17,
          "imager clock registers read back their power-on values", "0x81=0x%02x 0x82=0x%02x",
          imager[1], imager[2]);

    // 100 registers written as one block, read back through the camera and the API.
    constexpr uint32_t kBase = 0x200;
    uint32_t vals[100], back[100] = {};
    // Gives each register a value of its own, so that one stored a place too far shows. For i = 1
    // it is 0xA5000000 ^ 0x00010203 ^ 0x10000000 = 0xB5010203. The last shift puts the low four
    // bits of i into the top digit; higher bits fall off, which is defined for unsigned numbers.
    for (uint32_t i = 0; i < 100; ++i) vals[i] = 0xA5000000u ^ (i * 0x00010203u) ^ (i << 28);
    const long long writes = host_count("reg_write");
    const int wr = yvtof_reg_batch_write(dev, 2, kBase, vals, 100);
    check(wr == 1 && host_count("reg_write") - writes == 1,
          "100-register write goes out as one command");
    auto payload = g_ctl.ask_number("payload reg_write");
    // 100 values of 4 bytes make 400; the expected payload has 7 bytes besides them.
    check(payload && *payload == 407, "100-register write carries 407 payload bytes", "%lld",
          payload.value_or(-1));
    bool host_same = true;
    // Each register asked here costs a round trip on the serial line, so the first two, one in the
    // middle and the last stand for the block. The read through the API below compares all 100.
    for (uint32_t i : {0u, 1u, 50u, 99u}) {
        auto v = g_ctl.ask_number("reg 2 " + std::to_string(kBase + i));
        if (!v || static_cast<uint32_t>(*v) != vals[i]) host_same = false;
    }
    check(host_same, "camera holds the written register values");
    check(yvtof_reg_batch_read(dev, 2, kBase, back, 100) == 1 &&
              std::memcmp(vals, back, sizeof vals) == 0,
          "100 registers read back equal through the API");
}

// The braces clear the size and the value bytes, so a get starts from an item that holds nothing
// but the identifier, and a result cannot be mistaken for leftovers.
yvtof_param_item_t item(uint32_t id) {
    yvtof_param_item_t it{};
    it.param_id = id;
    return it;
}

void check_parameters(yvtof_dev_t *dev, const yvtof_vcam_config_t &cfg) {
    yvtof_param_item_t items[7] = {item(PARAM_INFO_VENDOR), item(PARAM_INFO_PRODUCT),
                                   item(PARAM_INFO_SERIAL), item(PARAM_INFO_SENSOR),
                                   item(PARAM_INFO_CALIB),  item(PARAM_TEMP),
                                   item(PARAM_INTG_TIME)};
    // Seven identifiers are given in a single call; the difference of the host's counter shows how
    // many exchanges the library made of it. The later checks use the position in the array:
    // items[1] is the product and items[5] the temperature.
    const long long groups_before = host_count("param_get_write");
    const int got = yvtof_param_batch_get(dev, items, 7);
    const long long groups = host_count("param_get_write") - groups_before;
    check(got == 1, "7-parameter get");
    check(groups == 3, "7 parameters travel in 3 groups", "%lld", groups);
    check(
        items[1].param_vsize > 0 && std::strncmp(reinterpret_cast<const char *>(items[1].param_val),
                                                 cfg.product, items[1].param_vsize) == 0,
        "product parameter as the camera holds it");
    check(items[5].param_vsize >= 2 && items[5].param_vsize % 2 == 0 &&
              items[5].param_id == PARAM_TEMP,
          "temperature parameter carries 16-bit readings", "%u bytes", items[5].param_vsize);

    yvtof_param_item_t intg = item(PARAM_INTG_TIME);
    // The value travels as two bytes, low byte first: 777 is 0x0309, so 0x09 and then 0x03. The
    // host is asked for the result, so the check does not rest on the library's own read.
    intg.param_vsize = 2;
    intg.param_val[0] = 777 & 0xFF;
    intg.param_val[1] = 777 >> 8;
    check(yvtof_param_batch_set(dev, &intg, 1) == 1 && g_ctl.ask_number("intg") == 777,
          "integration time set reaches the camera");
    // Only the low 8 bits of the identifier travel: 0x10D is parameter 13.
    intg.param_id = 0x10D;
    // A value other than the 777 set before, 555 = 0x022B, so that a set which the camera ignored
    // cannot pass.
    intg.param_val[0] = 555 & 0xFF;
    intg.param_val[1] = 555 >> 8;
    check(yvtof_param_batch_set(dev, &intg, 1) == 1 && g_ctl.ask_number("intg") == 555,
          "parameter 0x10D reaches the camera as 13");
    yvtof_param_item_t back = item(PARAM_INTG_TIME);
    check(yvtof_param_batch_get(dev, &back, 1) == 1 && back.param_vsize == 2 &&
              (back.param_val[0] | back.param_val[1] << 8) == 555,
          "integration time reads back");
}

// Faults of the control protocol, answered through the real control pipe.
void check_protocol_faults(yvtof_dev_t *dev) {
    yvtof_param_item_t p = item(PARAM_INFO_VENDOR);
    const long long queries = host_count("status");
    // The fault is armed first, and the && skips the get when the host refused it; a get without
    // the fault would pass and prove nothing about busy answers.
    check(g_ctl.ask("fault status_busy 2").has_value() && yvtof_param_batch_get(dev, &p, 1) == 1,
          "a camera busy for two status queries still completes the command");
    // One get is two phases with a status query each, plus the two busy answers.
    const long long asked = host_count("status") - queries;
    check(asked == 4, "busy answers are asked again at once", "%lld status queries", asked);

    check(g_ctl.ask("fault cmd_fail 0 sensor not ready").has_value() &&
              yvtof_param_batch_get(dev, &p, 1) == 0,
          "a command the camera reports failed fails the call");
    check(log_has("[ERR]", "sensor not ready"), "the camera's error text is logged at ERR");

    // Count of resets before the hang. The cancelled reset must leave it unchanged and the one
    // after it must raise it by exactly one, so the order of the next checks matters.
    const long long resets = g_ctl.ask_number("resets 1").value_or(-1);
    check(g_ctl.ask("fault ctrl_hang 0").has_value(), "control transfer hang injected");
    const auto t0 = SteadyClock::now();
    const int r = yvtof_dev_reset(dev, DEV_RST_TFC);
    const double took = seconds_since(t0);
    // The call must report failure with 0, and the window of 0.8 to 3 s lies around the expected
    // second: a faster return would mean that the transfer failed without being waited for, a
    // slower one that the cancel came late.
    check(r == 0 && took > 0.8 && took < 3.0,
          "a control transfer that never completes is cancelled and fails in about 1 s",
          "result %d after %.2f s", r, took);
    check(g_ctl.ask_number("resets 1") == resets,
          "the cancelled command never took effect on the camera");
    check(yvtof_param_batch_get(dev, &p, 1) == 1 && yvtof_dev_reset(dev, DEV_RST_TFC) == 1 &&
              g_ctl.ask_number("resets 1") == resets + 1,
          "the control pipe works again after the cancel");
}

// A few frames before the reset, so that the transfers have run on the link the reset
// closes.
void check_short_capture(yvtof_dev_t *dev) {
    std::vector<uint8_t> buf(kFrameBytes);
    yvtof_frame_info_t fi{};
    int got = 0;
    const bool started = yvtof_cap_start(dev) == 1;
    for (int i = 0; started && i < 10; ++i)
        if (yvtof_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &fi) == 1) ++got;
    // Stop must succeed and the capture must read as ended, because the USB reset in check_reset
    // follows on the same device.
    const bool stopped = yvtof_cap_stop(dev) == 1 && yvtof_cap_is_ongoing(dev) == 0;
    check(started && got == 10 && stopped, "a short capture of 10 frames before the reset",
          "%d frames", got);
}

// Lines the library logged since offset that hold one of the words.
std::vector<std::string> log_since(std::uintmax_t offset,
                                   std::initializer_list<const char *> words) {
    std::vector<std::string> out;
    std::ifstream f(kLogFile);
    // The offset comes from log_size() taken before the action, so only later lines are looked at.
    // A line that holds several of the words is returned once, because the loop over the words
    // ends at the first hit.
    f.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(f, line))
        for (const char *w : words)
            if (line.find(w) != std::string::npos) {
                out.push_back(line);
                break;
            }
    return out;
}

// A file that does not exist yet counts as empty; log_since then reads it from its start.
std::uintmax_t log_size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(kLogFile, ec);
    return ec ? 0 : n;
}

void check_reset(yvtof_dev_t *dev) {
    const auto before = sysfs_camera();
    // The re-open attempts are traced, to show how long the kernel takes to bring the
    // camera back.
    yvtof_log_cfg(YVTOF_LOG_WRN, YVTOF_LOG_TRC, YVTOF_LOG_NONE);
    const auto log_at = log_size();
    const long long resets = g_ctl.ask_number("resets 3").value_or(-1);
    const long long connects = g_ctl.ask_number("connects").value_or(-1);
    const auto t0 = SteadyClock::now();
    const int r = yvtof_dev_reset(dev, DEV_RST_USB);
    const double took = seconds_since(t0);
    // Back to the levels set in main, so the checks that follow do not fill the log file with
    // traces. The result and the time of the reset were taken before this call.
    yvtof_log_cfg(YVTOF_LOG_WRN, YVTOF_LOG_DBG, YVTOF_LOG_NONE);
    const auto trace =
        log_since(log_at, {"create usb context", "failed to open", "open yvtof", "Reset usb if"});
    int attempts = 0;
    for (const auto &line : trace) {
        // One such line is written for each attempt to re-open, so their number is the number of
        // attempts. It is only noted, since it depends on how fast the kernel brings the camera
        // back.
        if (line.find("create usb context") != std::string::npos) ++attempts;
        note("%s", line.c_str());
    }
    note("re-open took %d attempt(s)", attempts);
    check(r == 1, "yvtof_dev_reset target 3 re-opens the camera", "%.2f s", took);
    check(g_ctl.ask_number("resets 3") == resets + 1, "camera saw one reset of target 3");
    check(g_ctl.ask_number("connects") == connects + 1,
          "camera left the bus and was connected again");
    // The kernel may still be settling the new device; give it a moment.
    std::optional<SysfsDevice> after;
    // Waits up to 50 x 100 ms = 5 s for the camera to show up with another address than before.
    // The loop makes no check itself; whether it ended by success or by running out of rounds is
    // judged below from the last look.
    for (int i = 0; i < 50; ++i) {
        after = sysfs_camera();
        if (after && before && after->devnum != before->devnum) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    print_usb_devices("after the reset");
    check(before && after && after->name == before->name && after->devnum != before->devnum,
          "kernel re-enumerated the camera at the same port with a new address",
          "%s devnum %d -> %s devnum %d", before ? before->name.c_str() : "-",
          before ? before->devnum : -1, after ? after->name.c_str() : "-",
          after ? after->devnum : -1);
    // A separate array on purpose: dev points at the first record of main's list, and listing into
    // that one would write over the open device. Bus and port are compared with dev, the address
    // with sysfs.
    yvtof_dev_t list[4];
    const int n = yvtof_dev_list(list, 4);
    check(n == 1 && after && list[0].usb_addr == after->devnum &&
              list[0].usb_bus_num == dev->usb_bus_num && list[0].usb_port_num == dev->usb_port_num,
          "listing finds it again at the same bus and port with the new address",
          "%d found, address %u", n, n > 0 ? list[0].usb_addr : 0);
    yvtof_param_item_t p = item(PARAM_INFO_PRODUCT);
    check(yvtof_param_batch_get(dev, &p, 1) == 1 && p.param_vsize > 0,
          "the re-opened link answers commands");
}

// A USB-interface reset while frames stream: the capture is stopped (its transfers back)
// before the link goes down, and afterwards the camera captures again.
void check_reset_while_capturing(yvtof_dev_t *dev) {
    std::vector<uint8_t> buf(kFrameBytes);
    yvtof_frame_info_t fi{};
    int before = 0;
    const bool started = yvtof_cap_start(dev) == 1;
    for (int i = 0; started && i < 5; ++i)
        if (yvtof_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &fi) == 1) ++before;
    const auto t0 = SteadyClock::now();
    // No stop precedes this reset; that the library ends the running capture by itself is what the
    // check is about. The capture must read as not ongoing afterwards.
    const int r = yvtof_dev_reset(dev, DEV_RST_USB);
    const double took = seconds_since(t0);
    check(started && before == 5 && r == 1 && yvtof_cap_is_ongoing(dev) == 0,
          "reset target 3 during a capture stops it first and re-opens the camera",
          "%d frames before, reset %d in %.2f s", before, r, took);
    int after = 0, intact = 0;
    // Two rounds of start, 5 frames and stop, so that a stop which leaves something behind shows
    // in the second start. Together they must give 10 frames, all intact.
    for (int round = 0; round < 2; ++round) {
        if (yvtof_cap_start(dev) != 1) break;
        for (int i = 0; i < 5; ++i) {
            if (yvtof_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &fi) != 1) continue;
            ++after;
            uint32_t counter = 0;
            if (vcam::Camera::frame_check(buf.data(), kFrameBytes, &counter)) ++intact;
        }
        yvtof_cap_stop(dev);
    }
    check(after == 10 && intact == 10, "after that reset start and stop work and frames arrive",
          "%d frames, %d intact", after, intact);
    check(!log_has("[ERR]", "still in flight"), "no transfer was left in flight by the reset");
}

// Totals over all frames passed to verify_frame. The bad_ fields count frames and not pixels: a
// frame with a thousand wrong distances adds 1 to bad_distance.
struct FrameStats {
    int bad_signature = 0;
    int bad_info = 0;
    int bad_distance = 0;
    int bad_gray = 0;
    int out_of_order = 0;
    int gaps = 0;
    double worst_dist_err = 0;
};

// Checks one delivered frame against the scene; prev_counter follows the signature counter.
void verify_frame(yvtof_dev_t *dev, const uint8_t *raw, const yvtof_frame_info_t &fi,
                  std::optional<uint32_t> *prev_counter, FrameStats *st) {
    // Static, so that the two buffers of 76800 floats are allocated once and not for each frame.
    // The function must therefore not run in two threads at a time.
    static std::vector<float> dist(kPixels), gray(kPixels);
    uint32_t counter = 0;
    if (!vcam::Camera::frame_check(raw, kFrameBytes, &counter)) ++st->bad_signature;
    if (*prev_counter) {
        // Only the low four bits are compared, so the turn from 15 to 0 is a step of (0 - 15) & 15
        // = 1, as wanted. From 3 to 6 gives 3, a gap; the same number twice gives 0, a repeat. A
        // step back from 6 to 5 gives 15 and is counted as a gap. The first frame has no
        // predecessor and is not judged.
        const uint32_t step = (counter - **prev_counter) & 15u;
        if (step == 0)
            ++st->out_of_order;
        else if (step != 1)
            ++st->gaps;
    }
    *prev_counter = counter;
    if (fi.frame_size != kFrameBytes || fi.width != kWidth || fi.height != kHeight ||
        fi.pixel_bytes != 4)
        ++st->bad_info;
    const int nd = yvtof_frame_get_distance(dev, dist.data(), kPixels, raw, kFrameBytes, &fi);
    const int ng = yvtof_frame_get_gray(dev, gray.data(), kPixels, raw, kFrameBytes, &fi);
    bool dist_ok = nd == kPixels, gray_ok = ng == kPixels;
    for (int y = 0; y < kHeight && dist_ok; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The plane grows from 1.25 m at the top left to 1.25 + 0.319 + 0.1195 = 1.6885 m at
            // the bottom right, well below the full scale of 3.12 m, so no pixel wraps round.
            const double want = kSceneDist + kTiltX * x + kTiltY * y;
            const double err = std::fabs(dist[y * kWidth + x] - want);
            st->worst_dist_err = std::max(st->worst_dist_err, err);
            // A decoded distance can only be a whole number of phase steps, so up to one step of
            // 0.762 mm is allowed, plus 1 %. The first pixel beyond it ends both loops through
            // dist_ok, so worst_dist_err covers the pixels of this frame up to that one.
            if (err > kPhaseStepM * 1.01) {
                dist_ok = false;
                break;
            }
        }
    }
    for (int i = 0; i < kPixels && gray_ok; ++i)
        if (std::fabs(gray[i] - kSceneAmp) > kAmpStep * 1.01) gray_ok = false;
    if (!dist_ok) ++st->bad_distance;
    if (!gray_ok) ++st->bad_gray;
}

// Fetches frames until a negative result or the limit; returns the last result.
int fetch_until_error(yvtof_dev_t *dev, std::vector<uint8_t> &buf, double limit_s, int *frames) {
    const auto t0 = SteadyClock::now();
    int r = 0;
    yvtof_frame_info_t fi{};
    while (seconds_since(t0) < limit_s) {
        r = yvtof_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fi);
        // Adds to the caller's counter, which therefore has to start at 0. A result of 0 adds
        // nothing and the loop goes on. When the limit is reached first, the return value is not
        // negative, and the comparison with an error code in the caller fails.
        if (r < 0) break;
        *frames += r;
    }
    return r;
}

// Sets the scene, captures 100 frames and judges them afterwards. It does not stop the capture at
// its end: check_stall goes on fetching from the same running stream, so the two must stay in this
// order.
void check_capture(yvtof_dev_t *dev) {
    check(g_ctl
              .ask("scene " + std::to_string(kSceneDist) + " " + std::to_string(kSceneAmp) + " " +
                   std::to_string(kTiltX) + " " + std::to_string(kTiltY))
              .has_value(),
          "scene set on the camera");
    // The frames are kept and checked after the capture, so that the speed of the checks
    // (slow on an emulated CPU) does not decide whether frames are lost.
    std::vector<uint8_t> frames(static_cast<size_t>(kCaptureFrames) * kFrameBytes);
    std::vector<yvtof_frame_info_t> infos(kCaptureFrames);
    const long long sent_before = g_ctl.ask_number("frames").value_or(0);
    check(yvtof_cap_start(dev) == 1 && yvtof_cap_is_ongoing(dev) == 1, "capture starts");

    int fetched = 0, first_error = 0;
    const auto t0 = SteadyClock::now();
    double t_first = 0;
    while (fetched < kCaptureFrames) {
        // Each frame gets its own place in the large buffer: frame 0 at 0, frame 1 at 307200,
        // frame 99 at 30412800. infos has the same index, so picture and information stay together
        // for verify_frame.
        uint8_t *slot = frames.data() + static_cast<size_t>(fetched) * kFrameBytes;
        const int r = yvtof_cap_get_frames(dev, 1, slot, kFrameBytes, &infos[fetched]);
        if (r != 1) {
            first_error = r;
            break;
        }
        if (fetched == 0) t_first = seconds_since(t0);
        ++fetched;
    }
    const double took = seconds_since(t0);
    // The time up to the first frame holds the start of the stream and is left out, so 100 frames
    // have 99 intervals. With the first frame at 0.5 s and the last at 3.8 s this is 99 / 3.3 = 30
    // frames per second. With fewer than two frames there is no interval, and the rate is 0.
    const double fps = fetched > 1 ? (fetched - 1) / (took - t_first) : 0;
    const long long sent = g_ctl.ask_number("frames").value_or(0) - sent_before;
    check(fetched == kCaptureFrames, "100 frames fetched one by one",
          "%d frames in %.2f s, %.1f frames/s after the first (stopped on %d); the camera sent "
          "%lld",
          fetched, took, fps, first_error, sent);
    // The camera paces at 30 frames per second: 99 intervals take about 3.3 s.
    if (g_slow)
        note("%.1f frames per second reached the program", fps);
    else
        check(fps > 24 && fps < 36, "frames arrive at about 30 per second", "%.1f", fps);

    // Exact codes of a few pixels from the camera, against the decode of the first frame.
    bool exact_ok = fetched > 0;
    if (fetched > 0) {
        std::vector<float> dist(kPixels), gray(kPixels);
        yvtof_frame_get_distance(dev, dist.data(), kPixels, frames.data(), kFrameBytes,
                                 infos.data());
        yvtof_frame_get_gray(dev, gray.data(), kPixels, frames.data(), kFrameBytes, infos.data());
        // The four corners and the centre, so a picture that is shifted or mirrored shows on the
        // tilted plane.
        for (auto [x, y] : {std::pair{0, 0}, {319, 0}, {160, 120}, {0, 239}, {319, 239}}) {
            auto codes = g_ctl.ask("expect " + std::to_string(x) + " " + std::to_string(y));
            unsigned amp = 0, phase = 0;
            if (!codes || std::sscanf(codes->c_str(), "%u %u", &amp, &phase) != 2) {
                exact_ok = false;
                continue;
            }
            // Phase code 2048 gives 0.5 x 3.122838 = 1.561419 m. The tolerance of 0.00001 m is far
            // below one code step of 0.00076 m, so a code wrong by one fails. The gray value is
            // compared exactly, because a division by 4096 only changes the exponent of a float.
            const float want = static_cast<float>(phase / 4096.0 * kFullScaleM);
            if (std::fabs(dist[y * kWidth + x] - want) > 1e-5f) exact_ok = false;
            if (gray[y * kWidth + x] != static_cast<float>(amp / 4096.0)) exact_ok = false;
        }
    }
    check(exact_ok, "decoded distance and gray equal the camera's codes at 5 pixels");

    FrameStats st;
    std::optional<uint32_t> prev;
    const auto v0 = SteadyClock::now();
    for (int i = 0; i < fetched; ++i)
        verify_frame(dev, frames.data() + static_cast<size_t>(i) * kFrameBytes, infos[i], &prev,
                     &st);
    note("checking the frames took %.1f ms per frame",
         fetched ? seconds_since(v0) * 1000 / fetched : 0.0);
    check(st.bad_signature == 0, "every frame is exactly one frame the camera sent", "%d damaged",
          st.bad_signature);
    if (g_slow) {
        check(st.out_of_order == 0, "frames arrive in order", "%d repeated", st.out_of_order);
        note("%d gaps in the frame sequence (frames dropped while the program was slow)", st.gaps);
    } else {
        check(st.out_of_order == 0 && st.gaps == 0, "frames arrive in order, none lost",
              "%d repeated, %d gaps", st.out_of_order, st.gaps);
    }
    check(st.bad_info == 0, "frame information 320 x 240, 4 bytes per pixel", "%d wrong",
          st.bad_info);
    check(st.bad_distance == 0, "every frame's distance matches the scene within a phase step",
          "%d frames off, worst error %.5f m", st.bad_distance, st.worst_dist_err);
    check(st.bad_gray == 0, "every frame's gray matches the scene's amplitude", "%d frames off",
          st.bad_gray);
}

// Needs the capture that check_capture left running. It ends with a new capture running, which
// check_silence stops as its first step.
void check_stall(yvtof_dev_t *dev) {
    std::vector<uint8_t> buf(kFrameBytes);
    check(g_ctl.ask("fault bulk_stall 0").has_value(), "stall injected on the camera");
    int frames = 0;
    const auto t0 = SteadyClock::now();
    // Frames fetched before the stall are counted and do not end the loop; the first negative
    // result does, or the limit of 5 s.
    const int r = fetch_until_error(dev, buf, 5.0, &frames);
    check(r == YVTOF_ERR_CAP_STALL, "a stalled endpoint ends the capture with YVTOF_ERR_CAP_STALL",
          "result %d (%s) after %.2f s, %d frames before", r, yvtof_error_name(r),
          seconds_since(t0), frames);
    yvtof_frame_info_t fi{};
    // A second fetch, through the single-frame call, has to give the same error again: the error
    // is not used up by reporting it once.
    const int again = yvtof_cap_get_frame(dev, buf.data(), kFrameBytes, &fi);
    check(again == YVTOF_ERR_CAP_STALL, "the stall stays pending without an error callback", "%d",
          again);
    check(yvtof_cap_stop(dev) == 1, "capture stops after the stall");
    // A new start clears the halt and the stream flows again.
    check(yvtof_cap_start(dev) == 1, "capture starts again after the stall");
    int got = 0;
    for (int i = 0; i < 5; ++i)
        if (yvtof_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &fi) == 1) ++got;
    check(got == 5, "frames flow again after the restart", "%d of 5", got);
}

// A silent camera: every bulk transfer times out in the kernel and is cancelled there. The
// capture starts silent, so the ring's staggered first time-outs (500 ms to 16 s) count.
void check_silence(yvtof_dev_t *dev) {
    std::vector<uint8_t> buf(kFrameBytes);
    check(yvtof_cap_stop(dev) == 1 && g_ctl.ask("silent 1").has_value(),
          "capture stopped and the camera falls silent");
    int frames = 0;
    // Taken before the start, since the time-outs run from there. The limit of 12 s given to the
    // fetch lies above the accepted window of 4.5 to 8 s, so an end that comes late is seen as
    // late and not cut off.
    const auto t0 = SteadyClock::now();
    const bool started = yvtof_cap_start(dev) == 1;
    const int r = started ? fetch_until_error(dev, buf, 12.0, &frames) : 0;
    const double took = seconds_since(t0);
    // The 65th time-out comes about 5.5 s after the start.
    check(r == YVTOF_ERR_CAP_TIMEOUT && took > 4.5 && took < 8.0,
          "silence ends the capture with YVTOF_ERR_CAP_TIMEOUT about 5.5 s after the start",
          "result %d (%s) after %.2f s, %d frames before", r, yvtof_error_name(r), took, frames);
    check(
        g_ctl.ask("silent 0").has_value() && yvtof_cap_stop(dev) == 1 && yvtof_cap_start(dev) == 1,
        "capture restarts once the camera speaks again");
    yvtof_frame_info_t fi{};
    int got = 0;
    for (int i = 0; i < 5; ++i)
        if (yvtof_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &fi) == 1) ++got;
    check(got == 5, "frames flow again after the silence", "%d of 5", got);
}

// The last check on this camera: it needs the running capture of check_silence and leaves the
// device unplugged and closed. main does not close it again, so nothing that uses dev may follow.
void check_unplug(yvtof_dev_t *dev) {
    std::vector<uint8_t> buf(kFrameBytes);
    check(g_ctl.ask("fault unplug_after 3").has_value(), "unplug after 3 frames injected");
    int frames = 0;
    const auto t0 = SteadyClock::now();
    const int r = fetch_until_error(dev, buf, 8.0, &frames);
    check(r == YVTOF_ERR_CAP_ERROR, "an unplug during capture gives YVTOF_ERR_CAP_ERROR",
          "result %d (%s) after %.2f s, %d frames before", r, yvtof_error_name(r),
          seconds_since(t0), frames);
    std::optional<SysfsDevice> cam;
    // The kernel needs a moment to drop the device after the library has seen the error; up to 30
    // x 100 ms = 3 s are allowed for it.
    for (int i = 0; i < 30; ++i) {
        cam = sysfs_camera();
        if (!cam) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    print_usb_devices("after the unplug");
    check(!cam, "the kernel no longer lists the camera");
    uint32_t v[4];
    check(yvtof_reg_batch_read(dev, 1, 0x80, v, 4) == 0, "commands fail on the unplugged camera");
    yvtof_dev_t list[4];
    check(yvtof_dev_list(list, 4) == 0, "listing finds no camera");
    // Times stop and close together: with the device gone they must still come back within 5 s.
    // The result of the stop is not judged. The record belongs to main's array, so h_dev can be
    // read after the close.
    const auto t1 = SteadyClock::now();
    yvtof_cap_stop(dev);
    yvtof_dev_close(dev);
    const double took = seconds_since(t1);
    check(dev->h_dev == nullptr && took < 5.0, "close after the unplug releases the device",
          "%.2f s", took);
}

// ---- an epc camera (E1): the depth engine over the kernel's USB stack ---------------------

constexpr int kEpcFrames = 10;
constexpr const char *kEpcCalibDir = "/tmp/epc-calib";

// Decides by the product text of the configuration whether main takes the epc path. It is asked
// before a device is open, which is why it looks at the configuration and not at a device record.
bool is_epc(const yvtof_vcam_config_t &cfg) {
    return std::strstr(cfg.product, "-E1-") || std::strstr(cfg.product, "-E2-");
}

// Asks the host and not the library, so the value is what really arrived at the camera. 0xFFFFFFFF
// stands for no reply.
uint32_t camera_reg(uint32_t addr) {
    const auto v = g_ctl.ask("reg 1 " + std::to_string(addr));
    return v ? uint32_t(std::stoul(*v)) : 0xFFFFFFFFu;
}

// Opens the camera with its calibration set in the working directory, checks the imager
// traffic the engine sent at open, then captures and compares decoded distances with the
// camera's scene.
void run_epc(const yvtof_vcam_config_t &cfg) {
    const int files = vcam::epc_calibration_write(cfg, kEpcCalibDir);
    // The directory has to be changed before yvtof_dev_open, since the depth engine looks for the
    // calibration set when the camera is opened. The check of register 0xAE below depends on that.
    check(files == 2 && chdir(kEpcCalibDir) == 0,
          "calibration set written and made the working "
          "directory",
          "%d files in %s", files, kEpcCalibDir);
    yvtof_dev_t list[4];
    int found = 0;
    check_listing(list, &found);
    if (found < 1) return;
    yvtof_dev_t *dev = yvtof_dev_open(&list[0]);
    check(dev == &list[0], "yvtof_dev_open opens the epc camera and binds its depth engine");
    if (!dev) return;

    // What the engine wrote to the imager at open, read back from the camera.
    const uint32_t roi[6] = {camera_reg(0x96), camera_reg(0x97), camera_reg(0x98),
                             camera_reg(0x99), camera_reg(0x9A), camera_reg(0x9B)};
    check(camera_reg(0x85) == 1 && camera_reg(0x8B) == 2,
          "modulation divider and demodulation delay set", "0x85=%u 0x8B=%u", camera_reg(0x85),
          camera_reg(0x8B));
    // The bounds in columns are split into a high and a low byte: 0 and 4 give 4, 1 and 0x43 give
    // 256 + 67 = 323, which makes 320 columns. The last two registers hold 6 and 125 directly.
    check(
        roi[0] == 0 && roi[1] == 4 && roi[2] == 1 && roi[3] == 0x43 && roi[4] == 6 && roi[5] == 125,
        "region of interest 4..323 x 6..125 written", "%u %u %u %u %u %u", roi[0], roi[1], roi[2],
        roi[3], roi[4], roi[5]);
    check((camera_reg(0x22) & 0x30) == 0x30 && (camera_reg(0x2B) & 0x30) == 0x30,
          "ABS switched on");
    check(camera_reg(0xAE) == 4, "DRNU correction on (the calibration set was found)", "0xAE=%u",
          camera_reg(0xAE));

    // Eight bytes per pixel: 320 x 240 x 8 = 614400, the frame size checked below. A buffer of
    // kFrameBytes would hold only half of it.
    std::vector<uint8_t> raw(kWidth * kHeight * 8);
    std::vector<float> dist(kPixels);
    yvtof_frame_info_t fi{};
    int got = 0, decoded = 0;
    check(yvtof_cap_start(dev) == 1, "epc capture starts");
    for (int i = 0; i < kEpcFrames; ++i) {
        if (yvtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fi) != 1) continue;
        ++got;
        if (yvtof_frame_get_distance(dev, dist.data(), kPixels, raw.data(), int(raw.size()), &fi) ==
            kPixels)
            ++decoded;
    }
    check(got == kEpcFrames && decoded == kEpcFrames && fi.width == 320 && fi.height == 240 &&
              fi.frame_size == 614400,
          "epc frames captured and decoded", "%d captured, %d decoded, %u x %u, %u bytes", got,
          decoded, fi.width, fi.height, fi.frame_size);
    double worst = 0;
    int compared = 0, invalid = 0;
    // Every comparison is a question over the serial line, so only a grid is asked: 35 rows by 30
    // columns, 1050 pixels. dist holds the last frame that was decoded.
    for (int y = 0; y < kHeight; y += 7) {
        for (int x = 0; x < kWidth; x += 11) {
            const float v = dist[y * kWidth + x];
            // Values from 65 m up are no distances but marks for pixels without one. They are
            // counted apart so that they do not enter the worst error; one of them is enough to
            // fail the check.
            if (v >= 65.0f) {
                ++invalid;
                continue;
            }
            const auto want = g_ctl.ask("distance " + std::to_string(x) + " " + std::to_string(y));
            if (!want) continue;
            worst = std::max(worst, std::fabs(v - std::stod(*want)));
            ++compared;
        }
    }
    // No invalid pixel is accepted, but questions without an answer are skipped: more than 900 of
    // the 1050 must have been compared, so that a small worst error rests on enough pixels.
    check(compared > 900 && invalid == 0 && worst < 0.005,
          "calibrated distances within 5 mm of the scene", "%d pixels, %d invalid, worst %.2f mm",
          compared, invalid, worst * 1000);
    const auto intg = g_ctl.ask("intg");
    note("integration time after the automatic exposure: %s", intg ? intg->c_str() : "?");
    yvtof_cap_stop(dev);
    yvtof_dev_close(dev);
    check(dev->h_dev == nullptr, "epc camera closed");
}

// ---- camera storage ---------------------------------------------------------------------

// A flash image written and read back byte for byte through the kernel's control pipe.
void check_flash_roundtrip(yvtof_dev_t *dev) {
    constexpr uint32_t kType = 9;
    std::vector<uint8_t> image(150000);
    // A fixed pattern that needs no random source and is the same in each run: byte 0 is 0 and
    // byte 1 is 239. Neighbouring bytes differ widely, so a lost or doubled piece shows in the
    // comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 2654435761u) >> 11);
    const char *in = "/tmp/e2e_flash_in.bin", *out = "/tmp/e2e_flash_out.bin";
    {
        // The braces around this end the life of the stream, so the file is flushed and closed
        // before yvtof_data_download opens it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    }
    uint64_t last_done = 0;
    // The lambda captures nothing, as a plain function pointer demands, and reaches last_done
    // through the user pointer. That pointer refers to a local variable, so the callback has to be
    // removed before this function returns.
    yvtof_data_set_progress_callback(
        dev,
        [](yvtof_dev_t *, uint64_t done, uint64_t, void *u) { *static_cast<uint64_t *>(u) = done; },
        &last_done);
    const auto t0 = SteadyClock::now();
    const int w = yvtof_data_download(dev, in, kType, 1, 0);
    const double took_w = seconds_since(t0);
    const auto stored = g_ctl.ask("flash 9");
    check(w == 1 && stored && *stored == "150000 1", "flash write of 150000 bytes (type 9)",
          "result %d, camera holds '%s', %.2f s, progress %llu", w,
          stored ? stored->c_str() : g_ctl.last_error().c_str(), took_w,
          static_cast<unsigned long long>(last_done));
    const auto t1 = SteadyClock::now();
    const int r = yvtof_data_upload(dev, kType, out);
    const double took_r = seconds_since(t1);
    std::ifstream f(out, std::ios::binary);
    const std::vector<uint8_t> back((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    check(r == 1 && back == image, "flash image read back byte for byte",
          "result %d, %zu bytes, %.2f s", r, back.size(), took_r);
    // Last step on purpose: after the return last_done no longer exists, and later transfers on
    // dev must not write to it.
    yvtof_data_set_progress_callback(dev, nullptr, nullptr);
}

// An E1 camera opened in an empty folder: the open fetches the stored calibration bundle (one
// large frame through the kernel's stack), writes the calibration files whole and reloads the
// engine, whose first frames are then within 5 mm of the scene.
void check_calib_at_open(const yvtof_vcam_config_t &cfg) {
    namespace fs = std::filesystem;
    const fs::path work = "/tmp/e2e_calib_work", tmp = "/tmp/e2e_calib_tmp";
    // Leftovers of an earlier run would spoil two checks: calibration files already there would
    // make the fetch unnecessary, and other files would be counted as strays.
    fs::remove_all(work);
    fs::remove_all(tmp);
    fs::create_directories(work);
    fs::create_directories(tmp);
    fs::current_path(work);
    // Sends temporary files to a folder of their own, which must be empty again after the open. It
    // has to be set before yvtof_dev_open and is taken back at the end.
    setenv("TMPDIR", tmp.c_str(), 1);
    yvtof_dev_t list[4];
    int found = 0;
    check_listing(list, &found);
    if (found < 1) return;
    const auto t0 = SteadyClock::now();
    yvtof_dev_t *dev = yvtof_dev_open(&list[0]);
    const double took = seconds_since(t0);
    check(dev == &list[0], "yvtof_dev_open opens the E1 camera", "%.2f s", took);
    if (!dev) return;
    const auto uploads = g_ctl.ask("uploads");
    check(uploads && *uploads == "1", "the open fetched the calibration bundle once", "%s",
          uploads ? uploads->c_str() : g_ctl.last_error().c_str());
    // The file names are taken from the device record after the open and not written down here, so
    // the check follows whatever names the library uses.
    const std::string param = dev->use_case[1].param_name,
                      images = dev->use_case[1].dist_images_name;
    std::error_code ec;
    const auto psize = fs::file_size(work / param, ec);
    const auto isize = fs::file_size(work / images, ec);
    // A whole number of pictures with 2 bytes per pixel, that is a multiple of 320 x 240 x 2 =
    // 153600 bytes. A file cut off in the middle of a picture leaves a remainder.
    check(psize == 16 && isize > 0 && isize % (kWidth * kHeight * 2) == 0,
          "the calibration files are there whole", "%s %llu bytes, %s %llu bytes", param.c_str(),
          static_cast<unsigned long long>(psize), images.c_str(),
          static_cast<unsigned long long>(isize));
    int others = 0;
    for (const auto &e : fs::directory_iterator(work)) {
        // Allowed are the two calibration files, config.txt and the usual log name; anything else
        // counts as left behind.
        const std::string n = e.path().filename().string();
        if (n != param && n != images && n != "config.txt" && n != kLogFile) ++others;
    }
    check(others == 0 && fs::is_empty(tmp), "no other file in the folder, no working file left",
          "%d other files", others);
    const auto mode = g_ctl.ask("mode");
    check(mode && *mode == "0", "the camera is back in normal mode");
    std::vector<uint8_t> raw(kWidth * kHeight * 8);
    std::vector<float> dist(kPixels);
    yvtof_frame_info_t fi{};
    yvtof_cap_start(dev);
    int got = 0;
    for (int i = 0; i < 3; ++i)
        got += yvtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fi) == 1;
    // Only the last of the three frames is decoded. The count returned must be the full 76800.
    const int n =
        yvtof_frame_get_distance(dev, dist.data(), kPixels, raw.data(), int(raw.size()), &fi);
    yvtof_cap_stop(dev);
    int valid = 0, off = 0;
    double worst = 0;
    for (int p = 0; p < kPixels; ++p) {
        // Written as a negated comparison so that a NaN is skipped as well, since NaN < 60 is
        // false. The check below demands more than 69120 valid pixels, nine tenths of the picture,
        // so skipping cannot hide a bad frame.
        if (!(dist[p] < 60.0f)) continue;
        ++valid;
        const double err = std::fabs(dist[p] - cfg.distance);
        worst = std::max(worst, err);
        if (err > 0.005) ++off;
    }
    check(got == 3 && n == kPixels && valid > kPixels * 9 / 10 && off == 0,
          "the first frames are corrected: every valid distance within 5 mm of the scene",
          "%d frames, %d valid, %d off, worst %.2f mm", got, valid, off, worst * 1000);
    yvtof_dev_close(dev);
    // Clears the record of the closed camera, so the second listing and open start from nothing
    // left by the first. The files in the folder stay, and with them the upload count has to
    // remain at 1.
    list[0] = yvtof_dev_t{};
    check_listing(list, &found);
    dev = found ? yvtof_dev_open(&list[0]) : nullptr;
    const auto again = g_ctl.ask("uploads");
    check(dev && again && *again == "1", "a second open does not fetch again");
    if (dev) yvtof_dev_close(dev);
    unsetenv("TMPDIR");
}

}  // namespace

// Sets up the watchdog and the control line, then takes one of three ways: the calibration pass if
// asked for, the epc checks if the product is an epc camera, or else the full series on one open
// device. Once the options are accepted, each way out goes through finish(), so a result line is
// printed, and after yvtof_init each also calls yvtof_uninit.
int main(int argc, char **argv) {
    bool calib_at_open = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--slow") == 0) {
            g_slow = true;
        } else if (std::strcmp(argv[i], "--calib-at-open") == 0) {
            calib_at_open = true;
        } else {
            std::fprintf(stderr, "usage: %s [--slow] [--calib-at-open]\n", argv[0]);
            return 2;
        }
    }
    // Armed before the first step that can block, which is opening and asking the control line.
    // The limit is 240 s, or 480 s with --slow.
    signal(SIGALRM, on_watchdog);
    alarm(g_slow ? 2 * kWatchdogSeconds : kWatchdogSeconds);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    check(g_ctl.open_tty(), "control line to the camera program opened");
    auto product = g_ctl.ask("hello");
    check(product.has_value(), "camera program answers", "%s",
          product ? product->c_str() : g_ctl.last_error().c_str());
    // Without the camera program no fault can be injected and no count compared, so the run ends
    // here. The library is not yet initialised, so there is nothing to undo.
    if (!product) return finish();

    // The camera's identity as the camera program was started with it.
    auto desc = g_ctl.ask("describe");
    yvtof_vcam_config_t cfg{};
    check(desc && vcam::config_parse(&cfg, *desc), "camera description received", "%s",
          desc ? desc->c_str() : g_ctl.last_error().c_str());
    if (!desc) return finish();

    print_usb_devices("at start");
    // The calibration pass works in a folder of its own, which its log must not disturb.
    yvtof_init(calib_at_open ? "/tmp/yvtof_e2e_calib.log" : kLogFile);
    yvtof_log_cfg(YVTOF_LOG_WRN, YVTOF_LOG_DBG, YVTOF_LOG_NONE);
    if (calib_at_open) {
        check_calib_at_open(cfg);
        yvtof_uninit();
        return finish();
    }

    if (is_epc(cfg)) {
        run_epc(cfg);
        yvtof_uninit();
        return finish();
    }

    yvtof_dev_t list[4];
    int found = 0;
    check_listing(list, &found);
    if (found < 1) {
        yvtof_uninit();
        return finish();
    }
    yvtof_dev_t *dev = yvtof_dev_open(&list[0]);
    check(dev == &list[0], "yvtof_dev_open opens the listed camera");
    if (!dev) {
        yvtof_uninit();
        return finish();
    }
    // The order below matters. The checks up to the flash image need the link as first opened; the
    // two resets then re-open it under the same dev. From check_capture on, each check takes over
    // the capture that the one before left running, and check_unplug closes the device, so it has
    // to stay last.
    check_identity(dev, cfg);
    check_registers(dev);
    check_parameters(dev, cfg);
    check_protocol_faults(dev);
    check_short_capture(dev);
    check_flash_roundtrip(dev);
    check_reset(dev);
    check_reset_while_capturing(dev);
    check_capture(dev);
    check_stall(dev);
    check_silence(dev);
    check_unplug(dev);
    yvtof_uninit();
    return finish();
}
