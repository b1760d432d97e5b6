/*
 * Carries out the tool's list, info and capture commands, each returning the process exit code. A
 * command first makes the working folder current, then picks a camera from the library's listing,
 * opens it, does its work and closes it. Results go to standard output and problems to standard
 * error, so JSON output stays parseable. The order matters: the folder change comes before the
 * camera is opened, and relative paths handed to enter_calib_dir are made absolute before it.
 * Capture errors arrive through a callback that shares the global g_errors with the capture loop.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yvtof.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "interrupt.h"
#include "meta_writer.h"
#include "ply_writer.h"
#include "png_writer.h"
#include "progress.h"
#include "yv_le.h"

namespace yvtool {
namespace {

constexpr int kMaxCameras = 16;
constexpr size_t kRawBufferSize = 8u << 20;  // larger than any frame a camera sends
// The same limit that get_param sets for a parameter's value; serial_hex looks at this many bytes
// of the device record when the camera does not answer the parameter.
constexpr size_t kSerialMax = 18;

// A field that is filled to its last byte has no terminator, so the length is capped at the
// field's size.
std::string text_field(const char *s, size_t cap) {
    return std::string(s, strnlen(s, cap));
}

const char *speed_name(unsigned speed) {
    switch (speed) {
        case 1:
            return "low";
        case 2:
            return "full";
        case 3:
            return "high";
        case 4:
            return "super";
        default:
            return "unknown";
    }
}

// Two lower-case digits per byte, high half first: the bytes 0x0A 0x3F give "0a3f". same_serial
// ignores case because users may type the digits in capitals.
std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string location(const yvtof_dev_t &d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "bus %03u port %03u address %03u", unsigned(d.usb_bus_num),
                  unsigned(d.usb_port_num), unsigned(d.usb_addr));
    return buf;
}

// Reads one parameter; false when the camera does not answer it.
bool get_param(yvtof_dev_t *dev, uint32_t id, yvtof_param_item_t *item) {
    *item = yvtof_param_item_t{};
    item->param_id = id;
    // Callers read param_vsize bytes of param_val, so a reported size above 18 counts as no answer
    // rather than being trusted as a length.
    return yvtof_param_batch_get(dev, item, 1) == 1 && item->param_vsize <= 18;
}

// The serial as many bytes as the camera reports (the record keeps up to 32).
std::string serial_hex(yvtof_dev_t *dev) {
    yvtof_param_item_t item;
    if (get_param(dev, PARAM_INFO_SERIAL, &item)) return hex(item.param_val, item.param_vsize);
    // Without the parameter the serial comes from the device record, where trailing zero bytes are
    // taken as padding: 12 34 00 00 gives "1234", and a field of zeros gives an empty text.
    size_t n = kSerialMax;
    while (n > 0 && dev->serial[n - 1] == 0) --n;
    return hex(dev->serial, n);
}

}  // namespace

// The serial of a listed camera, read by opening it (the listing does not carry it); empty
// when it does not open.
std::string listed_serial(const yvtof_dev_t &listed) {
    // Works on a copy, so the caller's listing entry stays an unopened record that can still be
    // opened later.
    yvtof_dev_t dev = listed;
    if (!yvtof_dev_open(&dev)) return {};
    std::string serial = serial_hex(&dev);
    yvtof_dev_close(&dev);
    return serial;
}

// The sizes are compared first because std::equal takes its length from a alone and would run past
// a shorter b. The casts keep negative char values away from tolower, which is undefined for them.
bool same_serial(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The chosen camera's record from a listing (not yet open), or an exit code.
int select_camera(const CameraChoice &choice, yvtof_dev_t *out) {
    // The first camera that meets the given criteria wins; with neither a location nor a serial,
    // that is the first one listed. EXIT_OK means that out has been filled, and on failure it is
    // left untouched.
    std::vector<yvtof_dev_t> devs(kMaxCameras);
    const int n = yvtof_dev_list(devs.data(), kMaxCameras);
    if (n <= 0) {
        std::fprintf(stderr, "yvtof: no camera found\n");
        return EXIT_NO_CAMERA;
    }
    for (int i = 0; i < n; ++i) {
        // The location is tested before the serial because it needs only the listing, while the
        // serial test opens and closes the camera. A camera at another port is therefore not
        // disturbed.
        if (choice.by_location &&
            (devs[i].usb_bus_num != choice.bus || devs[i].usb_port_num != choice.port))
            continue;
        if (!choice.serial.empty() && !same_serial(listed_serial(devs[i]), choice.serial)) continue;
        *out = devs[i];
        return EXIT_OK;
    }
    // A listing with cameras in it gets here only when a serial or a location was asked for, so
    // the last branch can name the bus and port without a further test.
    if (!choice.serial.empty() && choice.by_location)
        std::fprintf(stderr, "yvtof: no camera with serial %s at bus %d port %d\n",
                     choice.serial.c_str(), choice.bus, choice.port);
    else if (!choice.serial.empty())
        std::fprintf(stderr, "yvtof: no camera with serial %s\n", choice.serial.c_str());
    else
        std::fprintf(stderr, "yvtof: no camera at bus %d port %d\n", choice.bus, choice.port);
    return EXIT_NO_CAMERA;
}

// The working folder (--calib, else the library's YVTOF_WORK_DIR) becomes the current one, so
// an epc engine's files land there whether or not the library takes the variable itself;
// relative output paths are taken from the folder the tool was started in.
int enter_calib_dir(const CameraChoice &choice, const std::vector<std::string *> &paths) {
    namespace fs = std::filesystem;
    // The folder comes from --calib, else from a non-empty YVTOF_WORK_DIR; with neither, the
    // current folder and the paths stay as they are. For --calib the variable is set to an
    // absolute path, because a relative one would mean another place after the change of folder.
    std::error_code ec;
    std::string dir = choice.calib_dir;
    if (!dir.empty()) {
        // --calib wins over the variable, also for the library's own use of it.
        fs::create_directories(dir, ec);
        ::setenv("YVTOF_WORK_DIR", fs::absolute(dir, ec).c_str(), 1);
    } else if (const char *env = std::getenv("YVTOF_WORK_DIR"); env && *env) {
        dir = env;
    }
    if (dir.empty()) return EXIT_OK;
    // Must run before current_path below, which changes what a relative path refers to: "out"
    // given in /home/me has to stay /home/me/out. Empty entries stand for outputs not asked for
    // and stay empty.
    for (std::string *p : paths) {
        if (!p->empty()) *p = fs::absolute(*p, ec).string();
    }
    ec.clear();
    fs::create_directories(dir, ec);
    fs::current_path(dir, ec);
    // The change of folder decides. A folder that could not be made also fails to be entered, and
    // ec then holds the reason from current_path.
    if (ec) {
        std::fprintf(stderr, "yvtof: cannot work in the calibration directory %s: %s\n",
                     dir.c_str(), ec.message().c_str());
        return EXIT_OUTPUT;
    }
    return EXIT_OK;
}

// The kind of camera is read from its product text: "YV-E1-660" matches. The dashes on both sides
// keep a chance "E1" elsewhere in the text from counting.
bool is_epc(const yvtof_dev_t &dev) {
    const std::string product = text_field(dev.product, sizeof dev.product);
    return product.find("-E1-") != std::string::npos || product.find("-E2-") != std::string::npos;
}

// Modulation frequency the imager runs at, from its clock registers and divider (kHz).
bool epc_modulation_khz(yvtof_dev_t *dev, double *khz) {
    // Both reads must succeed, else khz is left unset and the answer is false.
    uint32_t clock[2] = {}, divider = 0;
    if (!yvtof_reg_batch_read(dev, 1, 0x81, clock, 2) ||
        !yvtof_reg_batch_read(dev, 1, 0x85, &divider, 1))
        return false;
    // The multiplier is the low five bits of clock[1] and the shift is bits 4 and 5 of clock[0].
    // With mul 23, shift 0 and divider 0 the result is 24 * 4000 / 4 = 24000 kHz; with shift 1 and
    // divider 1 it is 48000 / 8 = 6000 kHz.
    const unsigned mul = clock[1] & 0x1F, shift = (clock[0] >> 4) & 0x3;
    *khz = double(((mul + 1) * 4000u) >> shift) / (4.0 * ((divider & 0xFF) + 1));
    return true;
}

// The point cloud of a distance image, each point coloured as the distance PNG colours it.
std::vector<ColouredPoint> coloured_cloud(yvtof_dev_t *dev, const std::vector<float> &dist,
                                          int width, int height, float min_m, float max_m) {
    // Expects dist to hold width * height values and at least one of them, as the colouring call
    // below reads the first. The library fills four floats per point: the position and a packed
    // colour.
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<float> xyzw(4 * pixels);
    // The colour map's range for the pseudo-colour is the one the last colouring call set.
    std::vector<uint8_t> one(3);
    // Only one pixel is coloured and its result is thrown away; the call is made for the range it
    // leaves set, so that the cloud's colours match those of the picture.
    yvtof_cmap_float(one.data(), 3, dist.data(), 1, YVTOF_CMAP_RGB, min_m, max_m);
    int n = yvtof_frame_get_pcl_xyzd(dev, xyzw.data(), int(xyzw.size()), dist.data(), int(pixels),
                                     width, height, 1, nullptr);
    // An epc camera gets no substitute lens, so its cloud stays empty here. For the others the
    // model puts the optical centre in the middle of the image and scales the focal lengths from
    // 640 x 480: at 320 pixels width the horizontal one is about 319.3.
    if (n == 0 && !is_epc(*dev)) {
        // No lens data in the driver: the lens of the camera modules scaled to the image.
        const yvtof_cam_param_t model = {float(width) / 2, float(height) / 2,
                                         638.66337f * float(width) / 640.0f,
                                         638.51692f * float(height) / 480.0f, 1.0f};
        n = yvtof_frame_get_pcl_xyzd(dev, xyzw.data(), int(xyzw.size()), dist.data(), int(pixels),
                                     width, height, 1, &model);
    }
    // A negative result counts as no points, which gives an empty cloud instead of a huge size.
    std::vector<ColouredPoint> points(size_t(std::max(n, 0)));
    for (size_t i = 0; i < points.size(); ++i) {
        const float *p = &xyzw[4 * i];
        // The fourth float is the colour as a whole number, lowest byte first: 0x0080FF is split
        // into 255, 128 and 0. A float holds integers up to 24 bits exactly, so no colour bit is
        // lost.
        const uint32_t c = uint32_t(p[3]);
        points[i] = {p[0], p[1], p[2], uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
    }
    return points;
}

// The stored reason is dropped before the call, so that the message cannot quote an older,
// unrelated failure. On EXIT_OK the caller has to close dev.
int open_camera(yvtof_dev_t *dev) {
    forget_library_reason();
    if (yvtof_dev_open(dev)) return EXIT_OK;
    std::fprintf(stderr, "yvtof: the camera at bus %u port %u does not open%s\n",
                 unsigned(dev->usb_bus_num), unsigned(dev->usb_port_num), library_reason().c_str());
    return EXIT_OPEN_FAILED;
}

namespace {

// Gray values of an OPT8241 camera are fractions of its 12-bit amplitude range.
float default_gray_scale(const yvtof_dev_t &dev) {
    // A gray value of 0.5 from a "-T0-" camera is thus stored as 2048; other cameras' values are
    // stored unscaled.
    const std::string product = text_field(dev.product, sizeof dev.product);
    return product.find("-T0-") != std::string::npos ? 4096.0f : 1.0f;
}

// What the error callback saw during the capture (it runs on the capturing thread).
struct CaptureErrors {
    int discarded = 0;  // running total reported with YVTOF_ERR_CAP_FRAME_DISCARD
    int fatal = 0;      // the first negative capture error
};
// Global because the callback's parameters have no place for a pointer of the caller's.
// cmd_capture resets it before it registers the callback and starts the camera.
CaptureErrors g_errors;

// The discard count is assigned, not added, since arg is already a running total. Only the first
// negative code is kept, because later ones may just follow from it; other codes are ignored.
int on_capture_error(yvtof_dev_t *, int err, int arg) {
    if (err == YVTOF_ERR_CAP_FRAME_DISCARD)
        g_errors.discarded = arg;
    else if (err < 0 && g_errors.fatal == 0)
        g_errors.fatal = err;
    return 1;
}

// A file descriptor that is closed (and checked) once.
class OutFile {
  public:
    // Covers early returns, where the result of the close no longer matters. The normal path calls
    // close() and looks at its answer.
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string &path) {
        // Stored before the attempt, so that an error message can name the path even when the open
        // fails.
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd_ >= 0;
    }
    bool close() {
        // The member is cleared before the descriptor is closed, so neither a second call nor the
        // destructor closes a number that may since belong to another file. Closing a file that is
        // not open counts as success.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

// Callers pass errno, and where a library call may fail without setting it they clear it
// beforehand; 0 then gives the general text. The fixed result lets a caller report and set its
// exit code in one statement.
int output_error(const std::string &path, int err) {
    std::fprintf(stderr, "yvtof: cannot write %s: %s\n", path.c_str(),
                 err ? std::strerror(err) : "write failed");
    return EXIT_OUTPUT;
}

}  // namespace

namespace {

// One camera of a listing or the head of an info report, as JSON members (no braces).
std::string camera_json(const yvtof_dev_t &dev, bool opened, const std::string &serial) {
    // A camera that did not open still gets the vendor, product and serial keys, as null, so
    // readers find the same members in each entry.
    std::string j = "\"bus\": " + std::to_string(dev.usb_bus_num) +
                    ", \"port\": " + std::to_string(dev.usb_port_num) +
                    ", \"address\": " + std::to_string(dev.usb_addr) +
                    ", \"speed\": " + json_string(speed_name(dev.usb_speed)) +
                    ", \"opens\": " + (opened ? "true" : "false");
    if (opened)
        j += ", \"vendor\": " + json_string(text_field(dev.vendor, sizeof dev.vendor)) +
             ", \"product\": " + json_string(text_field(dev.product, sizeof dev.product)) +
             ", \"serial\": " + json_string(serial);
    else
        j += ", \"vendor\": null, \"product\": null, \"serial\": null";
    return j;
}

// Temperature readings of the camera in degrees Celsius: epc cameras report tenths.
double celsius(const yvtof_dev_t &dev, int reading) {
    // For an epc camera a reading of 253 is 25.3 degrees; for others 25 is taken as it is.
    return is_epc(dev) ? reading / 10.0 : double(reading);
}

std::string number(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

int cmd_list(bool json, const std::string &serial_wanted) {
    // Comes before any camera is opened, because an epc engine's files land in the current folder.
    // An empty choice means that only YVTOF_WORK_DIR can change it.
    if (int rc = enter_calib_dir(CameraChoice{}, {})) return rc;
    std::vector<yvtof_dev_t> devs(kMaxCameras);
    const int n = yvtof_dev_list(devs.data(), kMaxCameras);
    // With JSON asked for, the command goes on, so that a reader gets an empty list on standard
    // output besides the message and the exit code.
    if (n <= 0 && !json) {
        std::fprintf(stderr, "yvtof: no camera found\n");
        return EXIT_NO_CAMERA;
    }
    int rc = EXIT_OK;
    int shown = 0;
    std::string cameras;
    for (int i = 0; i < std::max(n, 0); ++i) {
        yvtof_dev_t dev = devs[i];
        forget_library_reason();
        const bool opened = yvtof_dev_open(&dev) != nullptr;
        // Fetched right after the failed open, before a later library call can put another reason
        // in its place.
        const std::string why = opened ? std::string() : library_reason();
        const std::string serial = opened ? serial_hex(&dev) : std::string();
        if (opened) yvtof_dev_close(&dev);
        // A camera that does not open has no serial to compare, so a search by serial passes over
        // it silently; the failure below is reported only in an unfiltered listing.
        if (!serial_wanted.empty() && !(opened && same_serial(serial, serial_wanted))) continue;
        ++shown;
        if (!opened) {
            // One camera that fails to open decides the exit code, yet the loop goes on and the
            // others are still listed.
            rc = EXIT_OPEN_FAILED;
            std::fprintf(stderr, "yvtof: the camera at bus %u port %u does not open%s\n",
                         unsigned(dev.usb_bus_num), unsigned(dev.usb_port_num), why.c_str());
        }
        if (json) {
            // The separator goes before each entry, so the last one has no comma after it, which
            // JSON forbids.
            cameras += std::string(cameras.empty() ? "\n" : ",\n") + "    {" +
                       camera_json(dev, opened, serial) + "}";
        } else if (!opened) {
            std::printf("%s  %s speed  (does not open)\n", location(dev).c_str(),
                        speed_name(dev.usb_speed));
        } else {
            std::printf("%s  %s speed  vendor \"%s\"  product \"%s\"  serial %s\n",
                        location(dev).c_str(), speed_name(dev.usb_speed),
                        text_field(dev.vendor, sizeof dev.vendor).c_str(),
                        text_field(dev.product, sizeof dev.product).c_str(), serial.c_str());
        }
    }
    if (json)
        std::printf("{\"schema\": 1, \"cameras\": [%s%s]}\n", cameras.c_str(),
                    cameras.empty() ? "" : "\n  ");
    // Reached with JSON and an empty listing, or when no camera matched the wanted serial. This
    // exit code replaces rc.
    if (shown == 0) {
        if (!serial_wanted.empty())
            std::fprintf(stderr, "yvtof: no camera with serial %s\n", serial_wanted.c_str());
        else
            std::fprintf(stderr, "yvtof: no camera found\n");
        return EXIT_NO_CAMERA;
    }
    return rc;
}

int cmd_info(const CameraChoice &choice, bool json) {
    // After the camera is open there is no early return, so the single close at the end is enough;
    // a new return in between would have to close it as well.
    yvtof_dev_t dev{};
    if (int rc = enter_calib_dir(choice, {})) return rc;
    if (int rc = select_camera(choice, &dev)) return rc;
    if (int rc = open_camera(&dev)) return rc;

    namespace fs = std::filesystem;
    std::error_code ec;
    // enter_calib_dir has already changed the folder, so this is the one the library works in.
    const std::string work_dir = fs::current_path(ec).string();
    const std::string serial = serial_hex(&dev);
    // Each line of the report in both forms: text (label, value) and JSON (member).
    std::vector<std::pair<std::string, std::string>> text;
    // A value that cannot be read becomes null, or an empty list for the temperatures, so that the
    // JSON keys stay the same for each camera. The text report mostly leaves such a line out.
    std::vector<std::string> members;
    text.push_back({"location", location(dev) + ", " + speed_name(dev.usb_speed) + " speed"});
    text.push_back({"vendor", text_field(dev.vendor, sizeof dev.vendor)});
    text.push_back({"product", text_field(dev.product, sizeof dev.product)});
    text.push_back({"serial", serial});

    yvtof_param_item_t item;
    // Three little-endian 16-bit numbers: the bytes 02 00 05 00 01 00 mean version 2, chip 5,
    // wafer 1.
    if (get_param(&dev, PARAM_INFO_SENSOR, &item) && item.param_vsize >= 6) {
        const unsigned version = yv_get_le16(item.param_val),
                       chip = yv_get_le16(item.param_val + 2),
                       wafer = yv_get_le16(item.param_val + 4);
        text.push_back({"sensor", "version " + std::to_string(version) + ", chip " +
                                      std::to_string(chip) + ", wafer " + std::to_string(wafer)});
        members.push_back("\"sensor\": {\"version\": " + std::to_string(version) + ", \"chip\": " +
                          std::to_string(chip) + ", \"wafer\": " + std::to_string(wafer) + "}");
    } else {
        members.push_back("\"sensor\": null");
    }
    // Byte 0 is 1 when a calibration is stored; the version is read from bytes 3 to 6 and the size
    // from bytes 7 to 10, so the length test covers both reads.
    if (get_param(&dev, PARAM_INFO_CALIB, &item) && item.param_vsize >= 15) {
        const bool stored = item.param_val[0] == 1;
        const uint32_t version = yv_get_le32(item.param_val + 3),
                       bytes = yv_get_le32(item.param_val + 7);
        text.push_back({"calibration", stored ? "stored, version " + std::to_string(version) +
                                                    ", " + std::to_string(bytes) + " bytes"
                                              : std::string("none stored")});
        members.push_back(stored
                              ? "\"stored_calibration\": {\"version\": " + std::to_string(version) +
                                    ", \"bytes\": " + std::to_string(bytes) + "}"
                              : std::string("\"stored_calibration\": null"));
    } else {
        members.push_back("\"stored_calibration\": null");
    }
    members.push_back("\"work_dir\": " + json_string(work_dir));
    text.push_back({"working folder", work_dir});
    if (is_epc(dev)) {
        const bool e2 =
            text_field(dev.product, sizeof dev.product).find("-E2-") != std::string::npos;
        text.push_back({"part", e2 ? "epc635" : "epc660"});
        members.push_back(std::string("\"part\": ") + (e2 ? "\"epc635\"" : "\"epc660\""));
        double khz = 0;
        if (epc_modulation_khz(&dev, &khz)) {
            text.push_back({"modulation", number(khz, 0) + " kHz"});
            members.push_back("\"modulation_khz\": " + number(khz, 0));
        } else {
            members.push_back("\"modulation_khz\": null");
        }
        // The calibration set the depth engine looks for in its working folder.
        const char *images = dev.use_case[1].dist_images_name;
        const char *param = dev.use_case[1].param_name;
        if (images && *images) {
            std::vector<std::string> names = {images};
            if (param && *param) names.push_back(param);
            // Stays true only while each file of the set exists in the working folder; a single
            // absent file makes the whole set "missing", though the list still names them all.
            bool found = true;
            std::string list, list_json;
            for (const std::string &name : names) {
                found = found && fs::exists(fs::path(work_dir) / name, ec);
                list += (list.empty() ? "" : ", ") + name;
                list_json += (list_json.empty() ? "" : ", ") + json_string(name);
            }
            text.push_back({"calibration set", std::string(found ? "found" : "missing") + " (" +
                                                   list + " in " + work_dir + ")"});
            members.push_back(std::string("\"calibration_set\": {\"found\": ") +
                              (found ? "true" : "false") + ", \"files\": [" + list_json + "]}");
        } else {
            members.push_back("\"calibration_set\": null");
        }
    } else {
        // These keys are filled for epc cameras only; the others report them as null.
        members.push_back("\"part\": null, \"modulation_khz\": null, \"calibration_set\": null");
    }
    if (get_param(&dev, PARAM_INTG_TIME, &item) && item.param_vsize >= 2) {
        text.push_back({"integration time", std::to_string(yv_get_le16(item.param_val)) + " µs"});
        members.push_back("\"integration_time_us\": " +
                          std::to_string(yv_get_le16(item.param_val)));
    } else {
        members.push_back("\"integration_time_us\": null");
    }
    if (get_param(&dev, PARAM_TEMP, &item) && item.param_vsize >= 2) {
        std::string line, values;
        const int decimals = is_epc(dev) ? 1 : 0;
        // Two bytes per reading, and an odd byte at the end is skipped. The cast to int16_t
        // restores the sign: 0xFFF6 is -10, which an epc camera means as -1.0 degrees.
        for (int i = 0; i + 1 < item.param_vsize; i += 2) {
            const double c = celsius(dev, int(int16_t(yv_get_le16(item.param_val + i))));
            line += (line.empty() ? "" : " ") + number(c, decimals);
            values += (values.empty() ? "" : ", ") + number(c, decimals);
        }
        text.push_back({"temperatures", line + " °C"});
        members.push_back("\"temperatures_c\": [" + values + "]");
    } else {
        members.push_back("\"temperatures_c\": []");
    }

    std::vector<uint8_t> raw(kRawBufferSize);
    yvtof_frame_info_t finfo{};
    int rc = EXIT_OK;
    // A missing frame sets the exit code but does not stop the report: what was read so far is
    // still printed.
    if (yvtof_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &finfo)) {
        char line[160];
        std::snprintf(line, sizeof line, "%u bytes, %u x %u, %u bytes per pixel, format %u",
                      finfo.frame_size, finfo.width, finfo.height, unsigned(finfo.pixel_bytes),
                      unsigned(finfo.frame_format));
        text.push_back({"frame", line});
        std::snprintf(line, sizeof line,
                      "\"frame\": {\"bytes\": %u, \"width\": %u, \"height\": %u, "
                      "\"pixel_bytes\": %u, \"format\": %u}",
                      finfo.frame_size, finfo.width, finfo.height, unsigned(finfo.pixel_bytes),
                      unsigned(finfo.frame_format));
        members.push_back(line);
    } else {
        text.push_back({"frame", "none received"});
        members.push_back("\"frame\": null");
        std::fprintf(stderr, "yvtof: the camera sent no frame\n");
        rc = EXIT_CAPTURE;
    }
    if (json) {
        std::printf("{\"schema\": 1, %s", camera_json(dev, true, serial).c_str());
        for (const std::string &m : members) std::printf(",\n  %s", m.c_str());
        std::printf("}\n");
    } else {
        // The column is one wider than the longest label, "integration time" with 16 characters.
        for (const auto &[label, value] : text)
            std::printf("%-17s %s\n", label.c_str(), value.c_str());
    }
    yvtof_dev_close(&dev);
    return rc;
}

int cmd_capture(const CaptureOptions &options) {
    // enter_calib_dir rewrites the paths it is handed in place, so the command works on a copy of
    // the caller's options.
    CaptureOptions opt = options;
    yvtof_dev_t dev{};
    if (int rc = enter_calib_dir(opt.camera, {&opt.out_dir, &opt.ply, &opt.pcd})) return rc;
    if (int rc = select_camera(opt.camera, &dev)) return rc;

    namespace fs = std::filesystem;
    const fs::path dir(opt.out_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The folder itself is tested rather than ec, since one that already exists is fine. When ec
    // holds no error, something else is in the folder's place.
    if (!fs::is_directory(dir)) {
        std::fprintf(stderr, "yvtof: cannot create the output directory %s: %s\n",
                     opt.out_dir.c_str(), ec ? ec.message().c_str() : "not a directory");
        return EXIT_OUTPUT;
    }
    // The clouds are written only after the last frame, so a path that cannot work is refused now
    // and not after a long capture.
    for (const std::string *cloud : {&opt.ply, &opt.pcd}) {
        if (cloud->empty()) continue;
        if (int rc = check_output_file(*cloud)) return rc;
    }
    MetaWriter meta_file;
    if (!opt.meta.empty()) {
        if (int rc = check_output_file(opt.meta)) return rc;
        if (std::string err = meta_file.open(opt.meta, meta_path_wants_json(opt.meta));
            !err.empty()) {
            std::fprintf(stderr, "yvtof: cannot write %s: %s\n", opt.meta.c_str(), err.c_str());
            return EXIT_OUTPUT;
        }
    }
    // Opened, and so emptied, before the camera is: a folder that cannot be written to is reported
    // without starting a capture. Captured frames are appended to both files one after the other.
    OutFile dist_file, gray_file;
    if (!dist_file.open((dir / "distance.yvd").string()))
        return output_error(dist_file.path(), errno);
    if (!gray_file.open((dir / "gray.yvg").string())) return output_error(gray_file.path(), errno);
    // An interrupted capture leaves no frame file that holds only part of what was asked.
    struct PartialFiles {
        std::vector<std::string> paths;
        ~PartialFiles() {
            // Runs on the returns below this point but acts only after an interrupt; a capture
            // that ends with an error keeps the frames stored so far. Unlinking works whether or
            // not the descriptors are still open.
            if (interrupt_signal() == 0) return;
            for (const auto &p : paths) ::unlink(p.c_str());
        }
    } partial{{dist_file.path(), gray_file.path()}};

    if (int rc = open_camera(&dev)) return rc;
    // Set up only once the camera is open. Being declared last it is destroyed first, so the
    // camera is closed before the frame files are removed or closed, and on each return from here
    // on.
    struct Closer {
        yvtof_dev_t *dev;
        ~Closer() { yvtof_dev_close(dev); }
    } closer{&dev};

    if (opt.undistort && yvtof_filter_enable(&dev, YVTOF_FILTER_UNDISTORT, nullptr, 0) != 1) {
        std::fprintf(stderr, "yvtof: the camera's driver has no lens undistortion\n");
        return EXIT_USAGE;
    }
    // Only "u16" selects whole numbers; any other text means 32-bit floats.
    const int dist_format = opt.format == "u16" ? YVTOF_FRAME_SAVE_U16 : YVTOF_FRAME_SAVE_F32;
    const float gray_scale = opt.gray_scale > 0 ? opt.gray_scale : default_gray_scale(dev);
    // One slot of the library's buffer per 307200 bytes counts as one frame of any size.
    if (opt.frame_buffer > 0 &&
        !yvtof_cap_set_frame_buffer(&dev, nullptr, uint32_t(opt.frame_buffer) * 307200u)) {
        std::fprintf(stderr, "yvtof: the library takes no frame buffer of %d frames\n",
                     opt.frame_buffer);
        return EXIT_CAPTURE;
    }
    // Cleared before the callback is registered, so that an error left from an earlier capture
    // cannot end this one.
    g_errors = CaptureErrors{};
    yvtof_cap_set_callback_on_error(&dev, on_capture_error);
    if (!yvtof_cap_start(&dev)) {
        std::fprintf(stderr, "yvtof: the camera does not start capturing\n");
        return EXIT_CAPTURE;
    }
    std::vector<uint8_t> raw(kRawBufferSize);
    // These are reused from frame to frame and outlive the loop, because the pictures and the
    // point cloud are made from what they hold at its end.
    std::vector<float> dist, gray, gray_scaled;
    int width = 0, height = 0, frames = 0, dropped = 0, last_idx = -1;
    Progress status("capture", "frames");
    const auto started = std::chrono::steady_clock::now();
    // The rate is the average since the start and reads 0.0 until a second frame has come: 30
    // frames in 2 seconds show as 15.0 fps.
    auto status_detail = [&] {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char text[96];
        std::snprintf(text, sizeof text, "%.1f fps  dropped %d  discarded %d",
                      frames > 1 && secs > 0 ? frames / secs : 0.0, dropped, g_errors.discarded);
        return std::string(text);
    };
    int rc = EXIT_OK;
    // One frame is taken per pass. The loop ends when enough frames are stored, on a signal, or by
    // a break that has set rc to the reason.
    while (frames < opt.frames && !interrupt_signal()) {
        yvtof_frame_info_t finfo{};
        const int got = yvtof_cap_get_frames(&dev, 1, raw.data(), uint32_t(raw.size()), &finfo);
        // The result is negative for an error, 1 for a frame, and 0 when none came in time, which
        // is dealt with at the end of the pass.
        if (got < 0) {
            std::fprintf(stderr, "\nyvtof: capture failed: %s\n", yvtof_error_name(got));
            rc = EXIT_CAPTURE;
            break;
        }
        if (got == 1) {
            const size_t pixels = size_t(finfo.width) * finfo.height;
            // Checked before the buffers are sized and the converters read frame_size bytes of
            // raw; a larger size would take them past its end.
            if (pixels == 0 || finfo.frame_size > raw.size()) {
                std::fprintf(stderr, "\nyvtof: unexpected frame (%u bytes, %u x %u)\n",
                             finfo.frame_size, finfo.width, finfo.height);
                rc = EXIT_CAPTURE;
                break;
            }
            width = int(finfo.width);
            height = int(finfo.height);
            dist.resize(pixels);
            gray.resize(pixels);
            gray_scaled.resize(pixels);
            const int n_dist = yvtof_frame_get_distance(&dev, dist.data(), int(pixels), raw.data(),
                                                        int(finfo.frame_size), &finfo);
            const int n_gray = yvtof_frame_get_gray(&dev, gray.data(), int(pixels), raw.data(),
                                                    int(finfo.frame_size), &finfo);
            // Both conversions must give exactly one value per pixel; a partial result is not
            // written, so the two files do not fall out of step here.
            if (n_dist != int(pixels) || n_gray != int(pixels)) {
                std::fprintf(stderr, "\nyvtof: frame %u could not be converted\n",
                             unsigned(finfo.frame_idx));
                rc = EXIT_CAPTURE;
                break;
            }
            // The scaled values go to a buffer of their own. gray keeps the camera's values, which
            // the 8-bit picture scales itself after the loop.
            for (size_t i = 0; i < pixels; ++i) gray_scaled[i] = gray[i] * gray_scale;
            // Cleared so that a failure that sets no errno is reported as "write failed" and not
            // with a left-over reason.
            errno = 0;
            if (!yvtof_frame_save_distance(dist_file.fd(), dist_format, dist.data(), int(pixels),
                                           width, height)) {
                rc = output_error(dist_file.path(), errno);
                break;
            }
            errno = 0;
            if (!yvtof_frame_save_gray(gray_file.fd(), YVTOF_FRAME_SAVE_U16, gray_scaled.data(),
                                       int(pixels), width, height)) {
                rc = output_error(gray_file.path(), errno);
                break;
            }
            // One record for each stored frame, written after its distance and gray images. A
            // frame without metadata ends the capture, since the records would no longer match the
            // frames.
            if (meta_file.is_open()) {
                yvtof_frame_meta_t meta{};
                meta.size = sizeof meta;
                if (yvtof_cap_get_meta(&dev, &meta, 1) != 1) {
                    std::fprintf(stderr, "\nyvtof: no metadata for frame %u\n",
                                 unsigned(finfo.frame_idx));
                    rc = EXIT_CAPTURE;
                    break;
                }
                if (!meta_file.write(meta)) {
                    rc = output_error(opt.meta, errno);
                    break;
                }
            }
            // The frame number wraps at 65536. From 65534 to 1 the sum is 1 - 65534 - 1 + 65536 =
            // 2, for the lost frames 65535 and 0; consecutive numbers give 0. The first frame has
            // nothing to be compared with.
            if (last_idx >= 0) dropped += (int(finfo.frame_idx) - last_idx - 1 + 65536) % 65536;
            last_idx = finfo.frame_idx;
            ++frames;
            status.update(uint64_t(frames), uint64_t(opt.frames), status_detail());
        }
        // The error callback takes a capture error that arose while the call waited.
        if (g_errors.fatal < 0) {
            std::fprintf(stderr, "\nyvtof: capture failed: %s\n", yvtof_error_name(g_errors.fatal));
            rc = EXIT_CAPTURE;
            break;
        }
        // A signal can also end the wait without a frame; that is an interrupt, handled after the
        // loop, and not a silent camera.
        if (got == 0 && !interrupt_signal()) {
            std::fprintf(stderr, "\nyvtof: the camera sent no frame for 2.1 s\n");
            rc = EXIT_CAPTURE;
            break;
        }
    }
    yvtof_cap_stop(&dev);
    status.finish();
    // The metadata file is removed here by hand because PartialFiles knows only the two frame
    // files, which it unlinks on the return below. No pictures or clouds are made after an
    // interrupt.
    if (interrupt_signal()) {
        dist_file.close();
        gray_file.close();
        if (meta_file.is_open()) {
            meta_file.close();
            std::remove(opt.meta.c_str());
        }
        std::fprintf(
            stderr,
            "yvtof: interrupted after %d of %d frames; the capture stopped, %s and %s removed\n",
            frames, opt.frames, dist_file.path().c_str(), gray_file.path().c_str());
        return interrupt_exit_code();
    }

    // The close stands first in each condition, so it takes place even when an error is already
    // known; rc keeps the first error. A full disk may show up only at this point.
    if (!dist_file.close() && rc == EXIT_OK) rc = output_error(dist_file.path(), errno);
    if (!meta_file.close() && rc == EXIT_OK) rc = output_error(opt.meta, errno);
    if (!gray_file.close() && rc == EXIT_OK) rc = output_error(gray_file.path(), errno);
    // Without a stored frame there is nothing to draw, and the command does not count as a success
    // even if no error was noted.
    if (frames == 0) {
        if (rc == EXIT_OK) rc = EXIT_CAPTURE;
        return rc;
    }

    // The last frame as pictures: distances in false colour, gray as 8 bits.
    const size_t pixels = size_t(width) * size_t(height);
    // A capture that failed after some frames still gets its pictures. From here on errors are
    // reported one by one, but rc keeps the first, and a failed file does not stop the next.
    std::vector<uint8_t> rgb(pixels * 3);
    yvtof_cmap_float(rgb.data(), int(rgb.size()), dist.data(), int(pixels), YVTOF_CMAP_RGB,
                     opt.min_m, opt.max_m);
    std::vector<uint8_t> gray8(pixels);
    // Dividing by 16 maps a 12-bit range to 8 bits: 2048 becomes 128, and 4096 would be 256, so
    // the clamp brings it to 255 before the cast could wrap it to 0.
    for (size_t i = 0; i < pixels; ++i)
        gray8[i] = uint8_t(std::clamp(gray[i] * gray_scale / 16.0f, 0.0f, 255.0f));
    const std::string dist_png = (dir / "distance.png").string();
    const std::string gray_png = (dir / "gray.png").string();
    if (std::string err = write_png(dist_png, width, height, 3, rgb); !err.empty()) {
        std::fprintf(stderr, "yvtof: cannot write %s: %s\n", dist_png.c_str(), err.c_str());
        if (rc == EXIT_OK) rc = EXIT_OUTPUT;
    }
    if (std::string err = write_png(gray_png, width, height, 1, gray8); !err.empty()) {
        std::fprintf(stderr, "yvtof: cannot write %s: %s\n", gray_png.c_str(), err.c_str());
        if (rc == EXIT_OK) rc = EXIT_OUTPUT;
    }
    if (!opt.ply.empty() || !opt.pcd.empty()) {
        // Made once for both formats, while the camera is still open, as the library is asked for
        // the points through dev.
        const std::vector<ColouredPoint> cloud =
            coloured_cloud(&dev, dist, width, height, opt.min_m, opt.max_m);
        // The references point into opt, which outlives the table. An empty path means that this
        // format was not asked for.
        struct {
            const std::string &path;
            bool pcd;
        } const outputs[] = {{opt.ply, false}, {opt.pcd, true}};
        for (const auto &out : outputs) {
            if (out.path.empty()) continue;
            const std::string err =
                out.pcd ? write_pcd(out.path, cloud, !opt.pcd_ascii) : write_ply(out.path, cloud);
            if (!err.empty()) {
                std::fprintf(stderr, "yvtof: cannot write %s: %s\n", out.path.c_str(), err.c_str());
                if (rc == EXIT_OK) rc = EXIT_OUTPUT;
            } else {
                std::printf("wrote %zu points to %s\n", cloud.size(), out.path.c_str());
            }
        }
    }
    // The summary appears only when everything has worked, so a script that sees it need not look
    // for partial results.
    if (rc == EXIT_OK)
        std::printf(
            "wrote %d frames of %d x %d to %s: distance.yvd (%s), gray.yvg (U16, x%g), "
            "distance.png (%g to %g m), gray.png; %s\n",
            frames, width, height, opt.out_dir.c_str(), opt.format == "u16" ? "U16" : "F32",
            double(gray_scale), double(opt.min_m), double(opt.max_m), status_detail().c_str());
    return rc;
}

// An output file that cannot be made is refused before the camera is touched: a folder or a
// block device in its place, or a folder that is missing or not writable. A FIFO or a
// character device (through links too) is written directly, nothing is made beside it.
int check_output_file(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors are taken as "not a folder" here; a path that does not exist yet is the usual case
    // and goes on to the checks of its folder.
    if (fs::is_directory(path, ec)) {
        std::fprintf(stderr, "yvtof: %s is a folder; name a file to write\n", path.c_str());
        return EXIT_OUTPUT;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        // Accepted before the folder is looked at: /dev/null is a valid target although an
        // ordinary user cannot create files in /dev.
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return EXIT_OK;
        if (S_ISBLK(st.st_mode)) {
            std::fprintf(stderr, "yvtof: %s is a block device; name a file to write\n",
                         path.c_str());
            return EXIT_OUTPUT;
        }
    }
    const fs::path p(path);
    // A bare name such as "cloud.ply" has an empty parent, which stands for the current folder.
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "yvtof: no folder %s for %s\n", dir.c_str(), path.c_str());
        return EXIT_OUTPUT;
    }
    // Asked of the folder even when the file already exists. The answer holds only for this
    // moment, so the writers still report their own errors later.
    if (::access(dir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "yvtof: cannot write into %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return EXIT_OUTPUT;
    }
    return EXIT_OK;
}

}  // namespace yvtool
