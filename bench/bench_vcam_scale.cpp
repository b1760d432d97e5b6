// Many virtual cameras at once, and the heap allocations of the virtual camera per frame.
//
//   allocations  a T0 and an E1 camera streaming at fps 0 into a ring of 32 bulk transfers of
//                128 KiB through the virtual bus's libusb calls (no library): heap
//                allocations of the bus and the camera model per frame, after a warm-up. The
//                aim is none.
//   scale        16 T0 cameras at 130 fps (40 MB/s each) and 8 E1 cameras at 30 fps, each
//                decoded to distances, all at once through the library: frames lost, and the
//                CPU per camera of its threads (the library's USB event thread, which also runs
//                the virtual camera on this bus, and the thread that fetches and decodes),
//                beside references measured in this run: one memcpy of each T0 frame, and the
//                E1 decode alone on one thread at 30 fps. Also the allocations of the whole
//                process per frame.
//
// Usage: bench_vcam_scale [--seconds=S] (default 1; the --benchmark_* options of the other
// benchmarks are accepted and ignored). Files (the E1 calibration sets) go to a temporary
// folder that is removed at the end.
#include <dirent.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "copy_pair.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kT0Cameras = 16, kE1Cameras = 8;
constexpr double kT0Fps = 130, kE1Fps = 30;  // 130 x 307200 bytes = 39.9 MB/s
constexpr uint32_t kT0Frame = 320 * 240 * 4;
constexpr uint32_t kRawRoom = 328 * 252 * 8;  // room for any frame of either family

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- allocations of the bus and the model ----

struct Ring {
    uint64_t bytes = 0, want = 0;
    int errors = 0, in_flight = 0;
    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<Ring *>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED)
            r->bytes += uint64_t(t->actual_length);
        else
            ++r->errors;
        if (r->bytes < r->want && libusb_submit_transfer(t) == 0) return;
        --r->in_flight;
    }
};

// Streams `frames` frames' worth of bytes twice (warm-up, then counted); allocations per frame
// or -1 when the stream failed.
double bus_allocations_per_frame(const char *desc, uint64_t frame_bytes, int frames) {
    yvtof_vcam_config_t cfg;
    if (!yvtof_vcam_config_parse(&cfg, desc)) return -1;
    yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
    libusb_context *ctx = nullptr;
    libusb_init(&ctx);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == YVTOF_USB_VID && d.idProduct == YVTOF_USB_PID) libusb_open(list[i], &h);
    }
    libusb_free_device_list(list, 1);
    double result = -1;
    if (h && libusb_claim_interface(h, 0) == 0) {
        uint32_t zero = 0;  // capture start, until stopped
        libusb_control_transfer(h, 0x22, 0xC2, 4, 0, reinterpret_cast<unsigned char *>(&zero), 4,
                                1000);
        constexpr int kRing = 32, kXfer = 131072;
        std::vector<std::vector<uint8_t>> bufs(kRing, std::vector<uint8_t>(kXfer));
        std::vector<libusb_transfer *> xfers;
        Ring ring;
        for (int i = 0; i < kRing; ++i) {
            libusb_transfer *t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, 0x81, bufs[i].data(), kXfer, Ring::done, &ring, 2000);
            xfers.push_back(t);
        }
        uint64_t counted = 0;
        for (int pass = 0; pass < 2; ++pass) {
            ring.bytes = 0;
            ring.want = frame_bytes * uint64_t(frames);
            bench::AllocationWindow window;
            for (libusb_transfer *t : xfers)
                if (libusb_submit_transfer(t) == 0) ++ring.in_flight;
            while (ring.in_flight > 0) {
                timeval tv{1, 0};
                libusb_handle_events_timeout(ctx, &tv);
            }
            counted = window.count();
        }
        if (!ring.errors) result = double(counted) * double(frame_bytes) / double(ring.bytes);
        for (libusb_transfer *t : xfers) libusb_free_transfer(t);
        libusb_release_interface(h, 0);
    }
    if (h) libusb_close(h);
    libusb_exit(ctx);
    yvtof_vcam_unplug(cam);
    return result;
}

// ---- threads and their CPU time ----

std::set<int> task_ids() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// Nanoseconds a thread of this process has run (its schedstat's first field).
double thread_cpu_seconds(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    f >> ns;
    return double(ns) * 1e-9;
}

double this_thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- the cameras of the scale run ----

struct Camera {
    bool epc = false;
    yvtof_dev_t dev{};
    std::vector<int> library_threads;  // started by its open and capture start
    std::thread fetcher;
    int fetcher_tid = 0;
    // Written by the fetcher, read after it has been joined.
    uint64_t frames = 0, lost = 0, failures = 0;
    double fetch_cpu = 0;  // the fetcher's CPU seconds within the measured span
    double library_cpu_start = 0, library_cpu = 0;
    yvtof_vcam_t *vcam = nullptr;
    double model_cpu_start = 0, model_cpu = 0;  // the virtual camera's share of library_cpu
};

void fetch(Camera *c, const std::atomic<bool> *measuring, const std::atomic<bool> *stop,
           std::atomic<int> *ready) {
    c->fetcher_tid = int(gettid());
    std::vector<uint8_t> raw(kRawRoom);
    std::vector<float> distance(328 * 252);
    yvtof_frame_info_t info{};
    int last = -1;
    bool counting = false;
    double cpu0 = 0;
    ready->fetch_add(1);
    while (!stop->load()) {
        const int n = yvtof_cap_get_frames(&c->dev, 1, raw.data(), kRawRoom, &info);
        if (n != 1) {
            ++c->failures;
            continue;
        }
        if (c->epc &&
            yvtof_frame_get_distance(&c->dev, distance.data(), int(distance.size()), raw.data(),
                                     int(raw.size()), &info) != int(info.width * info.height))
            ++c->failures;
        if (!counting && measuring->load()) {
            counting = true;
            cpu0 = this_thread_cpu_seconds();
            last = -1;
        }
        if (!counting) {
            last = info.frame_idx;
            continue;
        }
        if (last >= 0) c->lost += uint64_t((int(info.frame_idx) - last - 1 + 65536) % 65536);
        last = info.frame_idx;
        ++c->frames;
    }
    c->fetch_cpu = counting ? this_thread_cpu_seconds() - cpu0 : 0;
}

// CPU seconds of one E1 decode on this thread, on frames of a camera already capturing.
double decode_seconds(Camera &c, int frames) {
    std::vector<uint8_t> raw(kRawRoom);
    std::vector<float> distance(328 * 252);
    yvtof_frame_info_t info{};
    double spent = 0;
    int done = 0;
    for (int i = 0; i < 3 * frames && done < frames; ++i) {
        if (yvtof_cap_get_frames(&c.dev, 1, raw.data(), kRawRoom, &info) != 1) continue;
        const double t0 = this_thread_cpu_seconds();
        yvtof_frame_get_distance(&c.dev, distance.data(), int(distance.size()), raw.data(),
                                 int(raw.size()), &info);
        spent += this_thread_cpu_seconds() - t0;
        ++done;
    }
    return done ? spent / done : 0;
}

double memcpy_seconds_per_t0_frame() {
    bench::CopyPair frame(kT0Frame);
    constexpr int kCopies = 2000;
    const double t0 = this_thread_cpu_seconds();
    for (int i = 0; i < kCopies; ++i) {
        frame.src()[size_t(i) % kT0Frame] = uint8_t(i);
        std::memcpy(frame.dst(), frame.src(), kT0Frame);
        asm volatile("" : : "r"(frame.dst()) : "memory");
    }
    return (this_thread_cpu_seconds() - t0) / kCopies;
}

int run_scale(double seconds) {
    const fs::path home = fs::current_path();
    char tmpl[] = "/tmp/yvtof-scale-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;

    std::vector<Camera> cams(kT0Cameras + kE1Cameras);
    char desc[128];
    for (int i = 0; i < kT0Cameras + kE1Cameras; ++i) {
        const bool epc = i >= kT0Cameras;
        std::snprintf(desc, sizeof desc,
                      epc ? "YV-E1-660,bus=3,port=%d,fps=30,wafer=3,chip=21"
                          : "YV-T0-320,bus=2,port=%d,fps=130",
                      (epc ? i - kT0Cameras : i) + 1);
        yvtof_vcam_config_t cfg;
        if (!yvtof_vcam_config_parse(&cfg, desc)) return 1;
        yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
        if (!cam) return 1;
        if (epc && i == kT0Cameras && yvtof_vcam_calib_write(cam, work.c_str()) < 0) return 1;
        cams[size_t(i)].epc = epc;
        cams[size_t(i)].vcam = cam;
    }
    fs::current_path(work);  // the epc engine reads its calibration set here
    yvtof_dev_t listing[kT0Cameras + kE1Cameras];
    const int listed = yvtof_dev_list(listing, kT0Cameras + kE1Cameras);
    int opened = 0;
    for (int i = 0; i < listed; ++i) {
        const bool epc = listing[i].usb_bus_num == 3;
        const int index = (epc ? kT0Cameras : 0) + listing[i].usb_port_num - 1;
        Camera &c = cams[size_t(index)];
        c.dev = listing[i];
        const std::set<int> before = task_ids();
        if (yvtof_dev_open(&c.dev) != &c.dev || yvtof_cap_start(&c.dev) != 1) {
            std::fprintf(stderr, "camera %d/%d did not open\n", listing[i].usb_bus_num,
                         listing[i].usb_port_num);
            continue;
        }
        for (int tid : task_ids())
            if (!before.count(tid)) c.library_threads.push_back(tid);
        ++opened;
    }
    if (opened != kT0Cameras + kE1Cameras) {
        std::fprintf(stderr, "%d of %d cameras opened\n", opened, kT0Cameras + kE1Cameras);
        return 1;
    }

    // References, while the E1 cameras already run and before the fetchers start.
    const double memcpy_s = memcpy_seconds_per_t0_frame();
    const double decode_s = decode_seconds(cams[kT0Cameras], 20);

    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<int> ready{0};
    for (Camera &c : cams) c.fetcher = std::thread(fetch, &c, &measuring, &stop, &ready);
    while (ready.load() < int(cams.size())) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every ring is running

    for (Camera &c : cams) {
        c.library_cpu_start = 0;
        for (int tid : c.library_threads) c.library_cpu_start += thread_cpu_seconds(tid);
        c.model_cpu_start = yvtof_vcam_model_cpu_seconds(c.vcam);
    }
    const auto t0 = Clock::now();
    measuring.store(true);
    uint64_t allocations = 0;
    {
        bench::AllocationWindow window;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        allocations = window.count();
    }
    for (Camera &c : cams) {
        c.library_cpu = -c.library_cpu_start;
        for (int tid : c.library_threads) c.library_cpu += thread_cpu_seconds(tid);
        c.model_cpu = yvtof_vcam_model_cpu_seconds(c.vcam) - c.model_cpu_start;
    }
    const double wall = seconds_since(t0);
    stop.store(true);
    for (Camera &c : cams) c.fetcher.join();
    for (Camera &c : cams) yvtof_dev_close(&c.dev);
    yvtof_vcam_unplug_all();
    fs::current_path(home);
    fs::remove_all(work);

    struct Family {
        const char *name;
        double fps;
        uint64_t frames = 0, lost = 0, failures = 0;
        double library = 0, fetch = 0, model = 0;
        int cameras = 0;
    } families[2] = {{"T0", kT0Fps}, {"E1", kE1Fps}};
    for (const Camera &c : cams) {
        Family &f = families[c.epc ? 1 : 0];
        f.frames += c.frames;
        f.lost += c.lost;
        f.failures += c.failures;
        f.library += c.library_cpu;
        f.fetch += c.fetch_cpu;
        f.model += c.model_cpu;
        ++f.cameras;
    }
    std::printf(
        "scale: %d T0 cameras at %.0f fps (%.1f MB/s each) and %d E1 cameras at %.0f fps "
        "decoding, %.2f s\n",
        kT0Cameras, kT0Fps, kT0Fps * kT0Frame / 1e6, kE1Cameras, kE1Fps, wall);
    uint64_t all_frames = 0, all_lost = 0;
    for (const Family &f : families) {
        const double share = 100 / (f.cameras * wall);  // CPU seconds to % of a core, per camera
        std::printf(
            "  %s  frames %llu (at %.0f fps: %.0f), lost %llu, failed fetches %llu\n"
            "      library CPU per camera %.2f %% of a core: USB event thread %.2f %%, "
            "fetch%s thread %.2f %% (the virtual camera's own, on the event thread: "
            "%.2f %%, not counted)\n",
            f.name, static_cast<unsigned long long>(f.frames), f.fps, f.fps * wall * f.cameras,
            static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.failures),
            (f.library - f.model + f.fetch) * share, (f.library - f.model) * share,
            f.name[0] == 'E' ? "+decode" : "", f.fetch * share, f.model * share);
        all_frames += f.frames;
        all_lost += f.lost;
    }
    std::printf("  reference T0: one memcpy of each frame at %.0f fps: %.2f %% of a core\n", kT0Fps,
                memcpy_s * kT0Fps * 100);
    std::printf(
        "  reference E1: the decode alone on one thread at %.0f fps: %.2f %% of a core "
        "(%.0f us a frame)\n",
        kE1Fps, decode_s * kE1Fps * 100, decode_s * 1e6);
    std::printf("  heap allocations of the whole process: %.2f per frame\n",
                all_frames ? double(allocations) / double(all_frames) : 0.0);
    return all_lost == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--seconds=", 0) == 0) {
            seconds = std::atof(a.c_str() + 10);
        } else if (a.rfind("--benchmark_", 0) != 0) {
            std::fprintf(stderr, "usage: %s [--seconds=S]\n", argv[0]);
            return 1;
        }
    }
    yv_log_enable(YV_LOG_CONSOLE, 5, nullptr);  // the frame path logs nothing here
    std::printf("allocations of the virtual bus and camera model per frame (aim: 0)\n");
    std::printf("  T0 at fps 0: %.2f\n",
                bus_allocations_per_frame("YV-T0-320,bus=1,port=1,fps=0", kT0Frame, 200));
    std::printf("  E1 at fps 0: %.2f\n",
                bus_allocations_per_frame("YV-E1-660,bus=1,port=2,fps=0", 614400, 100));
    const int rc = run_scale(seconds);
    if (rc == 2) std::printf("FRAMES LOST\n");
    return rc == 1 ? 1 : 0;
}
