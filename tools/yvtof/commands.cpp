#include "commands.h"

#include <fcntl.h>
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

#include "ply_writer.h"
#include "png_writer.h"
#include "yv_le.h"

namespace yvtool {
namespace {

constexpr int kMaxCameras = 16;
constexpr size_t kRawBufferSize = 8u << 20;  // larger than any frame a camera sends
constexpr size_t kSerialMax = 18;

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
    return yvtof_param_batch_get(dev, item, 1) == 1 && item->param_vsize <= 18;
}

// The serial as many bytes as the camera reports (the record keeps up to 32).
std::string serial_hex(yvtof_dev_t *dev) {
    yvtof_param_item_t item;
    if (get_param(dev, PARAM_INFO_SERIAL, &item)) return hex(item.param_val, item.param_vsize);
    size_t n = kSerialMax;
    while (n > 0 && dev->serial[n - 1] == 0) --n;
    return hex(dev->serial, n);
}

}  // namespace

// The chosen camera's record from a listing (not yet open), or an exit code.
int select_camera(const CameraChoice &choice, yvtof_dev_t *out) {
    std::vector<yvtof_dev_t> devs(kMaxCameras);
    const int n = yvtof_dev_list(devs.data(), kMaxCameras);
    if (n <= 0) {
        std::fprintf(stderr, "yvtof: no camera found\n");
        return EXIT_NO_CAMERA;
    }
    for (int i = 0; i < n; ++i) {
        if (!choice.by_location ||
            (devs[i].usb_bus_num == choice.bus && devs[i].usb_port_num == choice.port)) {
            *out = devs[i];
            return EXIT_OK;
        }
    }
    std::fprintf(stderr, "yvtof: no camera at bus %d port %d\n", choice.bus, choice.port);
    return EXIT_NO_CAMERA;
}

// Makes the calibration directory the working directory; relative output paths are taken
// from the directory the tool was started in.
int enter_calib_dir(const CameraChoice &choice, std::vector<std::string *> paths) {
    if (choice.calib_dir.empty()) return EXIT_OK;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (std::string *p : paths) {
        if (!p->empty()) *p = fs::absolute(*p, ec).string();
    }
    fs::create_directories(choice.calib_dir, ec);
    fs::current_path(choice.calib_dir, ec);
    if (ec) {
        std::fprintf(stderr, "yvtof: cannot work in the calibration directory %s: %s\n",
                     choice.calib_dir.c_str(), ec.message().c_str());
        return EXIT_OUTPUT;
    }
    return EXIT_OK;
}

bool is_epc(const yvtof_dev_t &dev) {
    const std::string product = text_field(dev.product, sizeof dev.product);
    return product.find("-E1-") != std::string::npos || product.find("-E2-") != std::string::npos;
}

// Modulation frequency the imager runs at, from its clock registers and divider (kHz).
bool epc_modulation_khz(yvtof_dev_t *dev, double *khz) {
    uint32_t clock[2] = {}, divider = 0;
    if (!yvtof_reg_batch_read(dev, 1, 0x81, clock, 2) ||
        !yvtof_reg_batch_read(dev, 1, 0x85, &divider, 1))
        return false;
    const unsigned mul = clock[1] & 0x1F, shift = (clock[0] >> 4) & 0x3;
    *khz = double(((mul + 1) * 4000u) >> shift) / (4.0 * ((divider & 0xFF) + 1));
    return true;
}

// The point cloud of a distance image, each point coloured as the distance PNG colours it.
std::vector<ColouredPoint> coloured_cloud(yvtof_dev_t *dev, const std::vector<float> &dist,
                                          int width, int height, float min_m, float max_m) {
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<float> xyzw(4 * pixels);
    // The colour map's range for the pseudo-colour is the one the last colouring call set.
    std::vector<uint8_t> one(3);
    yvtof_cmap_float(one.data(), 3, dist.data(), 1, YVTOF_CMAP_RGB, min_m, max_m);
    int n = yvtof_frame_get_pcl_xyzd(dev, xyzw.data(), int(xyzw.size()), dist.data(), int(pixels),
                                     width, height, 1, nullptr);
    if (n == 0 && !is_epc(*dev)) {
        // No lens data in the driver: the lens of the camera modules scaled to the image.
        const yvtof_cam_param_t model = {float(width) / 2, float(height) / 2,
                                         638.66337f * float(width) / 640.0f,
                                         638.51692f * float(height) / 480.0f, 1.0f};
        n = yvtof_frame_get_pcl_xyzd(dev, xyzw.data(), int(xyzw.size()), dist.data(), int(pixels),
                                     width, height, 1, &model);
    }
    std::vector<ColouredPoint> points(size_t(std::max(n, 0)));
    for (size_t i = 0; i < points.size(); ++i) {
        const float *p = &xyzw[4 * i];
        const uint32_t c = uint32_t(p[3]);
        points[i] = {p[0], p[1], p[2], uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
    }
    return points;
}

int open_camera(yvtof_dev_t *dev) {
    if (yvtof_dev_open(dev)) return EXIT_OK;
    std::fprintf(stderr, "yvtof: the camera at bus %u port %u does not open (-v shows why)\n",
                 unsigned(dev->usb_bus_num), unsigned(dev->usb_port_num));
    return EXIT_OPEN_FAILED;
}

namespace {

// Gray values of an OPT8241 camera are fractions of its 12-bit amplitude range.
float default_gray_scale(const yvtof_dev_t &dev) {
    const std::string product = text_field(dev.product, sizeof dev.product);
    return product.find("-T0-") != std::string::npos ? 4096.0f : 1.0f;
}

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}

// What the error callback saw during the capture (it runs on the capturing thread).
struct CaptureErrors {
    int discarded = 0;  // running total reported with YVTOF_ERR_CAP_FRAME_DISCARD
    int fatal = 0;      // the first negative capture error
};
CaptureErrors g_errors;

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
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string &path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd_ >= 0;
    }
    bool close() {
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

int output_error(const std::string &path, int err) {
    std::fprintf(stderr, "yvtof: cannot write %s: %s\n", path.c_str(),
                 err ? std::strerror(err) : "write failed");
    return EXIT_OUTPUT;
}

class StatusLine {
  public:
    StatusLine(int total) : total_(total), tty_(::isatty(STDOUT_FILENO) == 1) {}

    void update(int frames, int dropped, int discarded, bool final) {
        const auto now = std::chrono::steady_clock::now();
        if (frames == 1) start_ = now;
        const auto since_shown = now - shown_;
        if (!final &&
            since_shown < (tty_ ? std::chrono::milliseconds(100) : std::chrono::seconds(1)))
            return;
        shown_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double fps = frames > 1 && secs > 0 ? (frames - 1) / secs : 0.0;
        std::printf("%sframes %d/%d  fps %.1f  dropped %d  discarded %d%s", tty_ ? "\r" : "",
                    frames, total_, fps, dropped, discarded, tty_ && !final ? "" : "\n");
        std::fflush(stdout);
    }

  private:
    int total_;
    bool tty_;
    std::chrono::steady_clock::time_point start_{}, shown_{};
};

}  // namespace

int cmd_list() {
    std::vector<yvtof_dev_t> devs(kMaxCameras);
    const int n = yvtof_dev_list(devs.data(), kMaxCameras);
    if (n <= 0) {
        std::fprintf(stderr, "yvtof: no camera found\n");
        return EXIT_NO_CAMERA;
    }
    int rc = EXIT_OK;
    for (int i = 0; i < n; ++i) {
        yvtof_dev_t dev = devs[i];
        if (!yvtof_dev_open(&dev)) {
            std::printf("%s  %s speed  (does not open)\n", location(dev).c_str(),
                        speed_name(dev.usb_speed));
            rc = EXIT_OPEN_FAILED;
            continue;
        }
        const std::string serial = serial_hex(&dev);
        std::printf("%s  %s speed  vendor \"%s\"  product \"%s\"  serial %s\n",
                    location(dev).c_str(), speed_name(dev.usb_speed),
                    text_field(dev.vendor, sizeof dev.vendor).c_str(),
                    text_field(dev.product, sizeof dev.product).c_str(), serial.c_str());
        yvtof_dev_close(&dev);
    }
    if (rc != EXIT_OK) std::fprintf(stderr, "yvtof: a camera does not open (-v shows why)\n");
    return rc;
}

int cmd_info(const CameraChoice &choice) {
    yvtof_dev_t dev{};
    if (int rc = select_camera(choice, &dev)) return rc;
    if (int rc = enter_calib_dir(choice, {})) return rc;
    if (int rc = open_camera(&dev)) return rc;

    std::printf("location          %s, %s speed\n", location(dev).c_str(),
                speed_name(dev.usb_speed));
    std::printf("vendor            %s\n", text_field(dev.vendor, sizeof dev.vendor).c_str());
    std::printf("product           %s\n", text_field(dev.product, sizeof dev.product).c_str());
    std::printf("serial            %s\n", serial_hex(&dev).c_str());

    yvtof_param_item_t item;
    if (get_param(&dev, PARAM_INFO_SENSOR, &item) && item.param_vsize >= 6)
        std::printf("sensor            version %u, chip %u, wafer %u\n",
                    yv_get_le16(item.param_val), yv_get_le16(item.param_val + 2),
                    yv_get_le16(item.param_val + 4));
    if (get_param(&dev, PARAM_INFO_CALIB, &item) && item.param_vsize >= 15) {
        if (item.param_val[0] == 1)
            std::printf("calibration       stored, version %u, %u bytes\n",
                        yv_get_le32(item.param_val + 3), yv_get_le32(item.param_val + 7));
        else
            std::printf("calibration       none stored\n");
    }
    if (is_epc(dev)) {
        const bool e2 =
            text_field(dev.product, sizeof dev.product).find("-E2-") != std::string::npos;
        std::printf("part              %s\n", e2 ? "epc635" : "epc660");
        double khz = 0;
        if (epc_modulation_khz(&dev, &khz)) std::printf("modulation        %.0f kHz\n", khz);
        // The calibration set the depth engine looks for in its working directory.
        const char *images = dev.use_case[1].dist_images_name;
        const char *param = dev.use_case[1].param_name;
        if (images && *images) {
            namespace fs = std::filesystem;
            std::error_code ec;
            const bool found = fs::exists(images, ec) && fs::exists(param ? param : "", ec);
            std::printf("calibration set   %s (%s, %s in %s)\n", found ? "found" : "missing",
                        images, param ? param : "", fs::current_path(ec).c_str());
        }
    }
    if (get_param(&dev, PARAM_INTG_TIME, &item) && item.param_vsize >= 2)
        std::printf("integration time  %u\n", yv_get_le16(item.param_val));
    if (get_param(&dev, PARAM_TEMP, &item) && item.param_vsize >= 2) {
        std::printf("temperatures     ");
        for (int i = 0; i + 1 < item.param_vsize; i += 2)
            std::printf(" %d", int(int16_t(yv_get_le16(item.param_val + i))));
        std::printf("\n");
    }

    std::vector<uint8_t> raw(kRawBufferSize);
    yvtof_frame_info_t finfo{};
    int rc = EXIT_OK;
    if (yvtof_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &finfo)) {
        std::printf("frame             %u bytes, %u x %u, %u bytes per pixel, format %u\n",
                    finfo.frame_size, finfo.width, finfo.height, unsigned(finfo.pixel_bytes),
                    unsigned(finfo.frame_format));
    } else {
        std::printf("frame             none received\n");
        std::fprintf(stderr, "yvtof: the camera sent no frame\n");
        rc = EXIT_CAPTURE;
    }
    yvtof_dev_close(&dev);
    return rc;
}

int cmd_capture(const CaptureOptions &options) {
    CaptureOptions opt = options;
    yvtof_dev_t dev{};
    if (int rc = select_camera(opt.camera, &dev)) return rc;
    if (int rc = enter_calib_dir(opt.camera, {&opt.out_dir, &opt.ply})) return rc;

    namespace fs = std::filesystem;
    const fs::path dir(opt.out_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) {
        std::fprintf(stderr, "yvtof: cannot create the output directory %s: %s\n",
                     opt.out_dir.c_str(), ec ? ec.message().c_str() : "not a directory");
        return EXIT_OUTPUT;
    }
    OutFile dist_file, gray_file;
    if (!dist_file.open((dir / "distance.yvd").string()))
        return output_error(dist_file.path(), errno);
    if (!gray_file.open((dir / "gray.yvg").string())) return output_error(gray_file.path(), errno);

    if (int rc = open_camera(&dev)) return rc;
    struct Closer {
        yvtof_dev_t *dev;
        ~Closer() { yvtof_dev_close(dev); }
    } closer{&dev};

    const int dist_format = opt.format == "u16" ? YVTOF_FRAME_SAVE_U16 : YVTOF_FRAME_SAVE_F32;
    const float gray_scale = opt.gray_scale > 0 ? opt.gray_scale : default_gray_scale(dev);
    g_errors = CaptureErrors{};
    yvtof_cap_set_callback_on_error(&dev, on_capture_error);
    if (!yvtof_cap_start(&dev)) {
        std::fprintf(stderr, "yvtof: the camera does not start capturing\n");
        return EXIT_CAPTURE;
    }
    g_interrupted = 0;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);

    std::vector<uint8_t> raw(kRawBufferSize);
    std::vector<float> dist, gray, gray_scaled;
    int width = 0, height = 0, frames = 0, dropped = 0, last_idx = -1;
    StatusLine status(opt.frames);
    int rc = EXIT_OK;
    while (frames < opt.frames && !g_interrupted) {
        yvtof_frame_info_t finfo{};
        const int got = yvtof_cap_get_frames(&dev, 1, raw.data(), uint32_t(raw.size()), &finfo);
        if (got < 0) {
            std::fprintf(stderr, "\nyvtof: capture failed: %s\n", yvtof_error_name(got));
            rc = EXIT_CAPTURE;
            break;
        }
        if (got == 1) {
            const size_t pixels = size_t(finfo.width) * finfo.height;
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
            if (n_dist != int(pixels) || n_gray != int(pixels)) {
                std::fprintf(stderr, "\nyvtof: frame %u could not be converted\n",
                             unsigned(finfo.frame_idx));
                rc = EXIT_CAPTURE;
                break;
            }
            for (size_t i = 0; i < pixels; ++i) gray_scaled[i] = gray[i] * gray_scale;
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
            if (last_idx >= 0) dropped += (int(finfo.frame_idx) - last_idx - 1 + 65536) % 65536;
            last_idx = finfo.frame_idx;
            ++frames;
            status.update(frames, dropped, g_errors.discarded, frames == opt.frames);
        }
        // The error callback takes a capture error that arose while the call waited.
        if (g_errors.fatal < 0) {
            std::fprintf(stderr, "\nyvtof: capture failed: %s\n", yvtof_error_name(g_errors.fatal));
            rc = EXIT_CAPTURE;
            break;
        }
        if (got == 0 && !g_interrupted) {
            std::fprintf(stderr, "\nyvtof: the camera sent no frame for 2.1 s\n");
            rc = EXIT_CAPTURE;
            break;
        }
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    yvtof_cap_stop(&dev);
    if (frames > 0 && frames < opt.frames) status.update(frames, dropped, g_errors.discarded, true);

    if (!dist_file.close() && rc == EXIT_OK) rc = output_error(dist_file.path(), errno);
    if (!gray_file.close() && rc == EXIT_OK) rc = output_error(gray_file.path(), errno);
    if (frames == 0) {
        if (rc == EXIT_OK) rc = EXIT_CAPTURE;
        return rc;
    }

    // The last frame as pictures: distances in false colour, gray as 8 bits.
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<uint8_t> rgb(pixels * 3);
    yvtof_cmap_float(rgb.data(), int(rgb.size()), dist.data(), int(pixels), YVTOF_CMAP_RGB,
                     opt.min_m, opt.max_m);
    std::vector<uint8_t> gray8(pixels);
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
    if (!opt.ply.empty()) {
        const std::vector<ColouredPoint> cloud =
            coloured_cloud(&dev, dist, width, height, opt.min_m, opt.max_m);
        if (std::string err = write_ply(opt.ply, cloud); !err.empty()) {
            std::fprintf(stderr, "yvtof: cannot write %s: %s\n", opt.ply.c_str(), err.c_str());
            if (rc == EXIT_OK) rc = EXIT_OUTPUT;
        } else {
            std::printf("wrote %zu points to %s\n", cloud.size(), opt.ply.c_str());
        }
    }
    if (rc == EXIT_OK)
        std::printf(
            "wrote %d frames of %d x %d to %s: distance.yvd (%s), gray.yvg (U16, x%g), "
            "distance.png (%g to %g m), gray.png\n",
            frames, width, height, opt.out_dir.c_str(), opt.format == "u16" ? "U16" : "F32",
            double(gray_scale), double(opt.min_m), double(opt.max_m));
    if (g_interrupted && rc == EXIT_OK) rc = 130;
    return rc;
}

}  // namespace yvtool
