// Commands around sessions: watching cameras come and go, recording a session, and turning
// recordings and frame files into pictures and point clouds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yvtof.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "interrupt.h"
#include "ply_writer.h"
#include "png_writer.h"
#include "storage_commands.h"

namespace yvtool {
namespace {

constexpr uint32_t kMaxFrameBytes = 8u << 20;

std::mutex g_print_mu;

void on_hotplug(int event, const yvtof_dev_t *dev, void *) {
    std::lock_guard<std::mutex> lk(g_print_mu);
    std::printf("%s  bus %03u port %03u address %03u\n",
                event == YVTOF_HOTPLUG_ARRIVED ? "arrived" : "left   ", unsigned(dev->usb_bus_num),
                unsigned(dev->usb_port_num), unsigned(dev->usb_addr));
    std::fflush(stdout);
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Where the virtual camera's drop-in libusb is, beside this program (build tree or install).
std::string find_dropin_dir() {
    if (const char *env = std::getenv("YVTOF_VCAM_LIB_DIR")) return env;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const auto dir = exe.parent_path();
    for (const auto &cand : {dir / "../../vcam", dir / "../lib/yvtof/vcam",
                             dir / "../lib/x86_64-linux-gnu/yvtof/vcam"}) {
        if (std::filesystem::exists(cand / "libusb-1.0.so.0", ec))
            return std::filesystem::weakly_canonical(cand, ec).string();
    }
    return {};
}

// The cloud of a distance image from a file, whose camera is not at hand: the lens of the
// camera modules (the epc driver's) scaled to the image, each point coloured as the distance
// PNG colours its pixel.
std::vector<ColouredPoint> file_cloud(const std::vector<float> &dist, int w, int h,
                                      const ConvertOptions &opt) {
    const yvtof_cam_param_t model = {324.00744f * float(w) / 640.0f, 220.10985f * float(h) / 480.0f,
                                     638.66337f * float(w) / 640.0f, 638.51692f * float(h) / 480.0f,
                                     1.0f};
    const size_t pixels = size_t(w) * size_t(h);
    std::vector<float> xyz(3 * pixels);
    const int n = yvtof_depth_to_pcl(xyz.data(), int(xyz.size()), dist.data(), h, w, &model);
    std::vector<uint8_t> rgb(3 * pixels);
    yvtof_cmap_float(rgb.data(), int(rgb.size()), dist.data(), int(pixels), YVTOF_CMAP_RGB,
                     opt.min_m, opt.max_m);
    std::vector<ColouredPoint> points;
    points.reserve(size_t(std::max(n, 0)));
    // Points come in pixel order, one for every pixel the point-cloud call takes.
    for (size_t i = 0; i < pixels && points.size() < size_t(std::max(n, 0)); ++i) {
        if (!yvtof_pcl_has_point(dist[i])) continue;
        const float *p = &xyz[3 * points.size()];
        points.push_back({p[0], p[1], p[2], rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
    }
    return points;
}

int convert_frame_file(const ConvertOptions &opt, bool distance) {
    const int fd = ::open(opt.in.c_str(), O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "yvtof: cannot open %s: %s\n", opt.in.c_str(), std::strerror(errno));
        return EXIT_INPUT;
    }
    const off_t file_size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    std::vector<float> values(kMaxFrameBytes / 4);
    std::vector<uint8_t> pixels;
    int count = 0;
    int rc = EXIT_OK;
    off_t damaged_at = -1;  // where bytes that are no whole frame begin
    while (!interrupt_signal()) {
        int w = 0, h = 0;
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const int got =
            distance ? yvtof_frame_load_distance(fd, values.data(), int(values.size()), &w, &h)
                     : yvtof_frame_load_gray(fd, values.data(), int(values.size()), &w, &h);
        if (got <= 0 || w <= 0 || h <= 0 || got < w * h) {
            // The end of the file is the only good place to stop.
            if (at < file_size) damaged_at = at;
            break;
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s_%04d.png", distance ? "distance" : "gray", count);
        const std::string path = (std::filesystem::path(opt.out_dir) / name).string();
        std::string err;
        if (distance && (opt.ply || opt.pcd)) {
            const std::vector<float> frame(values.begin(), values.begin() + size_t(w) * h);
            const std::vector<ColouredPoint> cloud = file_cloud(frame, w, h, opt);
            if (opt.ply) {
                std::snprintf(name, sizeof name, "cloud_%04d.ply", count);
                err = write_ply((std::filesystem::path(opt.out_dir) / name).string(), cloud);
            }
            if (err.empty() && opt.pcd) {
                std::snprintf(name, sizeof name, "cloud_%04d.pcd", count);
                const std::string pcd = (std::filesystem::path(opt.out_dir) / name).string();
                err = write_pcd(pcd, cloud, true);
                if (!err.empty())
                    err = std::string("cannot write ").append(pcd).append(": ").append(err);
            }
            if (!err.empty()) {
                std::fprintf(stderr, "yvtof: %s\n", err.c_str());
                rc = EXIT_OUTPUT;
                break;
            }
        }
        if (!opt.png) {
            ++count;
            continue;
        }
        if (distance) {
            pixels.assign(size_t(w) * h * 3, 0);
            yvtof_cmap_float(pixels.data(), int(pixels.size()), values.data(), w * h,
                             YVTOF_CMAP_RGB, opt.min_m, opt.max_m);
            err = write_png(path, w, h, 3, pixels);
        } else {
            // As the capture's gray picture: the stored value / 16, clamped to a byte.
            pixels.assign(size_t(w) * h, 0);
            for (int i = 0; i < w * h; ++i) {
                const float v = values[i] / 16.0f;
                pixels[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            err = write_png(path, w, h, 1, pixels);
        }
        if (!err.empty()) {
            std::fprintf(stderr, "yvtof: %s\n", err.c_str());
            rc = EXIT_OUTPUT;
            break;
        }
        ++count;
    }
    ::close(fd);
    if (interrupt_signal()) {
        std::fprintf(stderr, "yvtof: interrupted after %d frames of %s\n", count, opt.in.c_str());
        return interrupt_exit_code();
    }
    if (rc == EXIT_OK && damaged_at >= 0) {
        std::fprintf(stderr,
                     "yvtof: %s is truncated or damaged: %d whole frames, then %lld bytes that "
                     "are not a frame (from byte %lld)\n",
                     opt.in.c_str(), count, static_cast<long long>(file_size - damaged_at),
                     static_cast<long long>(damaged_at));
        return EXIT_INPUT;
    }
    if (rc == EXIT_OK && count == 0) {
        std::fprintf(stderr, "yvtof: %s holds no frame\n", opt.in.c_str());
        return EXIT_INPUT;
    }
    if (rc == EXIT_OK)
        std::printf("%d frames of %s into %s\n", count, opt.in.c_str(), opt.out_dir.c_str());
    return rc;
}

// Captures every frame of the recording at path from the virtual camera that plays it, in a
// child process that runs this program's capture over the drop-in libusb in libpath.
int run_playback_capture(const char *exe, const std::string &libpath, const std::string &path,
                         int frames, const ConvertOptions &opt, bool recorded_pace, int buffer) {
    const std::string vcam = "file=" + path + (recorded_pace ? ",pace=recorded" : ",pace=fast");
    const std::string frames_arg = std::to_string(frames), buffer_arg = std::to_string(buffer);
    const std::string min_arg = std::to_string(opt.min_m), max_arg = std::to_string(opt.max_m);
    std::vector<const char *> argv = {
        exe,     "capture",           "--frames",       frames_arg.c_str(),
        "--out", opt.out_dir.c_str(), "--min",          min_arg.c_str(),
        "--max", max_arg.c_str(),     "--frame-buffer", buffer_arg.c_str(),
        nullptr};
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return EXIT_USAGE;
    if (child == 0) {
        interrupt_unblock();
        ::setenv("LD_LIBRARY_PATH", libpath.c_str(), 1);
        ::setenv("YVTOF_VCAM", vcam.c_str(), 1);
        ::execv(exe, const_cast<char *const *>(argv.data()));
        std::fprintf(stderr, "yvtof: cannot run %s: %s\n", exe, std::strerror(errno));
        ::_exit(EXIT_USAGE);
    }
    // A signal to this process alone (kill PID) reaches the capture too.
    int status = 0;
    bool forwarded = false;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return EXIT_CAPTURE;
        if (interrupt_signal() && !forwarded) {
            ::kill(child, interrupt_signal());
            forwarded = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (interrupt_signal()) return interrupt_exit_code();
    if (!WIFEXITED(status)) return EXIT_CAPTURE;
    return WEXITSTATUS(status);
}

int convert_recording(const ConvertOptions &opt) {
    if (::access(opt.in.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "yvtof: cannot open %s: %s\n", opt.in.c_str(), std::strerror(errno));
        return EXIT_INPUT;
    }
    forget_library_reason();
    const int frames = yvtof_rec_frames(opt.in.c_str());
    if (frames < 0) {
        std::fprintf(stderr, "yvtof: %s is not a whole recording%s\n", opt.in.c_str(),
                     library_reason().c_str());
        return EXIT_INPUT;
    }
    if (frames == 0) {
        std::fprintf(stderr, "yvtof: %s holds no frame\n", opt.in.c_str());
        return EXIT_INPUT;
    }
    const std::string dropin = find_dropin_dir();
    if (dropin.empty()) {
        std::fprintf(
            stderr,
            "yvtof: a recording is played back through the virtual camera, whose "
            "libusb-1.0.so.0 was not found beside this program (set YVTOF_VCAM_LIB_DIR)\n");
        return EXIT_USAGE;
    }
    // The recorded camera is played back and captured like a live one, so a recording
    // converts through exactly the path a camera's frames take. By default the playback goes
    // at full speed; --pace recorded keeps the recorded frame times.
    std::error_code ec;
    const std::string abs = std::filesystem::absolute(opt.in, ec).string();
    const char *old_path = std::getenv("LD_LIBRARY_PATH");
    std::string libpath = dropin;
    if (old_path && *old_path) libpath.append(":").append(old_path);
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return EXIT_USAGE;
    // At full speed the library holds every frame the capture has not written yet (the
    // virtual camera holds the whole recording in memory anyway). Frames that do not fit
    // are lost; the capture then ends short, and the conversion runs again at the recorded
    // pace.
    const int buffer = std::min(frames + 16, 13981);
    int rc = run_playback_capture(exe, libpath, abs, frames, opt, opt.recorded_pace, buffer);
    if (rc == EXIT_CAPTURE && !opt.recorded_pace && !interrupt_signal()) {
        std::fprintf(stderr,
                     "yvtof: frames were lost at full speed; converting at the recorded "
                     "pace\n");
        rc = run_playback_capture(exe, libpath, abs, frames, opt, true, buffer);
    }
    if (rc != EXIT_OK) return rc;
    // Every frame as a picture (and a cloud), from the frame files the capture wrote.
    ConvertOptions each = opt;
    each.in = (std::filesystem::path(opt.out_dir) / "distance.yvd").string();
    if (int rc = convert_frame_file(each, true)) return rc;
    if (!opt.png) return EXIT_OK;
    each.in = (std::filesystem::path(opt.out_dir) / "gray.yvg").string();
    return convert_frame_file(each, false);
}

}  // namespace

int cmd_watch(double seconds) {
    const int handle = yvtof_hotplug_register(on_hotplug, nullptr);
    if (handle < 0) {
        std::fprintf(stderr, "yvtof: hot-plug notifications are not available here\n");
        return EXIT_USAGE;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Watching ends with Ctrl-C: that is its normal end, exit code 0.
    while (!interrupt_signal() && (seconds <= 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    yvtof_hotplug_deregister(handle);
    return EXIT_OK;
}

int cmd_record(const RecordOptions &options) {
    RecordOptions opt = options;
    yvtof_dev_t dev{};
    if (int rc = check_output_file(opt.out)) return rc;
    if (int rc = enter_calib_dir(opt.camera, {&opt.out})) return rc;
    if (int rc = select_camera(opt.camera, &dev)) return rc;
    if (int rc = open_camera(&dev)) return rc;
    if (!yvtof_rec_start(&dev, opt.out.c_str())) {
        std::fprintf(stderr, "yvtof: cannot record into %s\n", opt.out.c_str());
        yvtof_dev_close(&dev);
        return EXIT_OUTPUT;
    }
    std::vector<uint8_t> buf(kMaxFrameBytes);
    int frames = 0;
    int rc = EXIT_OK;
    if (!yvtof_cap_start(&dev)) rc = EXIT_CAPTURE;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.seconds);
    while (rc == EXIT_OK && !interrupt_signal() && (opt.frames <= 0 || frames < opt.frames) &&
           (opt.seconds <= 0 || std::chrono::steady_clock::now() < until)) {
        yvtof_frame_info_t info{};
        const int got = yvtof_cap_get_frames(&dev, 1, buf.data(), kMaxFrameBytes, &info);
        if (got < 0) {
            std::fprintf(stderr, "yvtof: the capture failed: %s\n", yvtof_error_name(got));
            rc = EXIT_CAPTURE;
        }
        if (got > 0) frames += got;
    }
    yvtof_cap_stop(&dev);
    forget_library_reason();
    const bool whole = yvtof_rec_stop(&dev) == 1;
    const std::string why = whole ? std::string() : library_reason();
    yvtof_dev_close(&dev);
    // Without a limit Ctrl-C is how a recording ends; with one, an interrupted recording is
    // short of what was asked and goes.
    const bool limited = opt.frames > 0 || opt.seconds > 0;
    if (interrupt_signal() && limited) {
        ::unlink(opt.out.c_str());
        std::fprintf(stderr, "yvtof: interrupted after %d frames; %s removed\n", frames,
                     opt.out.c_str());
        return interrupt_exit_code();
    }
    if (!whole) {
        std::fprintf(stderr, "yvtof: the recording %s is not whole%s\n", opt.out.c_str(),
                     why.c_str());
        return rc == EXIT_OK ? EXIT_OUTPUT : rc;
    }
    std::printf("recorded %d frames into %s\n", frames, opt.out.c_str());
    return rc;
}

int cmd_convert(const ConvertOptions &opt) {
    std::error_code ec;
    std::filesystem::create_directories(opt.out_dir, ec);
    if (ec) {
        std::fprintf(stderr, "yvtof: cannot create %s: %s\n", opt.out_dir.c_str(),
                     ec.message().c_str());
        return EXIT_OUTPUT;
    }
    if (ends_with(opt.in, ".yvr")) return convert_recording(opt);
    if (ends_with(opt.in, ".yvd")) return convert_frame_file(opt, true);
    if (ends_with(opt.in, ".yvg")) return convert_frame_file(opt, false);
    std::fprintf(stderr, "yvtof: %s: a recording (.yvr) or a frame file (.yvd, .yvg) is expected\n",
                 opt.in.c_str());
    return EXIT_USAGE;
}

}  // namespace yvtool
