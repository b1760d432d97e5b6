// Sustained capture from a virtual OPT8241 camera, frames fetched with yvtof_cap_get_frames
// or borrowed with yvtof_cap_borrow_frame.
// Every figure is printed beside memcpy of one frame measured in the same run.
//
//   BM_CaptureFps0      as fast as the camera and the library go: frames per second, MB/s,
//                       and CPU per frame of the application thread, of the USB event thread
//                       and of the whole process; the library's share is the process time
//                       minus what the camera model spends making the frames (measured here
//                       too, by driving a second model directly). Two references: memcpy of
//                       one frame in cache, and out of cache. The library's copies of each
//                       frame: into the frame block, and into the application's buffer.
//   BM_CaptureFps0Borrow the same with every frame borrowed and released (no hand-off copy).
//   BM_Capture40MBps    a camera at 130 frames per second (40 MB/s): frames dropped and
//                       discarded on the way.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "copy_pair.h"
#include "vcam_model.h"
#include "yv_log.h"
#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

namespace {

constexpr uint32_t kFrameSize = 320 * 240 * 4;

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Thread CPU seconds of memcpy of one frame, averaged over many copies.
double memcpy_seconds_per_frame() {
    bench::CopyPair frame(kFrameSize);
    constexpr int kCopies = 2000;
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCopies; ++i) {
        frame.src()[size_t(i) % kFrameSize] = uint8_t(i);
        std::memcpy(frame.dst(), frame.src(), kFrameSize);
        benchmark::DoNotOptimize(frame.dst());
        benchmark::ClobberMemory();
    }
    return (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0) / kCopies;
}

// The same, with source and destination cycling through 32 frames each (20 MB, beyond a
// core's caches), as the frames of a capture do: the copies of the frame path read memory
// that another core wrote.
double memcpy_uncached_seconds_per_frame() {
    constexpr int kRing = 32, kCopies = 512;
    std::vector<uint8_t> src(size_t(kRing) * kFrameSize, 0x5A), dst(size_t(kRing) * kFrameSize);
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCopies; ++i) {
        const size_t from = size_t(i % kRing) * kFrameSize;
        const size_t to = size_t((i * 7 + 3) % kRing) * kFrameSize;
        std::memcpy(dst.data() + to, src.data() + from, kFrameSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0) / kCopies;
}

// Thread CPU seconds the camera model spends on one frame at fps 0, through bulk-in calls of
// the library's transfer size into a ring of 32 buffers, as the transfers are.
double camera_model_seconds_per_frame() {
    yvtof_vcam_config_t cfg{};
    yvtof_vcam_config_default(&cfg, "YV-T0-320");
    cfg.fps = 0;
    vcam::Camera cam(cfg);
    const auto now = vcam::Clock::now();
    uint8_t setup[8] = {0x22, 0xC2, 4, 0, 0, 0, 4, 0};  // capture start, continuous
    uint8_t count[4] = {};
    cam.control(setup, count, sizeof count, now);
    constexpr size_t kXfer = 131072;
    constexpr int kRing = 32;
    std::vector<uint8_t> ring(kXfer * kRing);
    constexpr uint32_t kFrames = 300;
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (size_t k = 0; cam.frames_sent() < kFrames; ++k) {
        uint8_t *buf = ring.data() + (k % kRing) * kXfer;
        const vcam::BulkResult r = cam.bulk_in(buf, kXfer, now);
        if (r.outcome != vcam::BulkOutcome::Data) return 0;
        benchmark::DoNotOptimize(buf);
    }
    return (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0) / kFrames;
}

// One capture session on a plugged virtual camera.
class Session {
  public:
    explicit Session(const char *desc) {
        yv_log_enable(YV_LOG_CONSOLE, 5, nullptr);  // the frame path logs nothing here
        yvtof_vcam_config_t cfg{};
        yvtof_vcam_config_parse(&cfg, desc);
        cam_ = yvtof_vcam_plug(&cfg);
        if (cam_ && yvtof_dev_open(&dev_) == &dev_) ok_ = yvtof_cap_start(&dev_) == 1;
    }
    ~Session() {
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        yvtof_vcam_unplug_all();
    }
    bool ok() const { return ok_; }
    yvtof_dev_t *dev() { return &dev_; }
    clockid_t event_thread_clock() const {
        clockid_t id{};
        pthread_getcpuclockid(dev_.h_dev->ll.evt_thread.native_handle(), &id);
        return id;
    }
    yv_stream_state_t stats() const {
        yv_stream_state_t s{};
        yv_stream_get_state(dev_.h_dev->cap.stream, &s);
        return s;
    }

  private:
    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t dev_{};
    bool ok_ = false;
};

// Index gaps between consecutive fetched frames.
struct GapCounter {
    int last = -1;
    int64_t missing = 0;
    void see(uint16_t idx) {
        if (last >= 0) missing += (int(idx) - last - 1 + 65536) % 65536;
        last = idx;
    }
};

// Frames at fps 0, fetched into the application's buffer (one copy each) or borrowed in the
// library's blocks (none). meta 1: arrival times stamped and each frame's metadata taken after
// its fetch; meta 0: neither, to show what the metadata costs per frame.
void capture_fps0(benchmark::State &state, bool borrow) {
    const bool meta = state.range(0) != 0;
    const double memcpy_s = memcpy_seconds_per_frame();
    const double memcpy_uncached_s = memcpy_uncached_seconds_per_frame();
    const double model_s = camera_model_seconds_per_frame();
    Session s("YV-T0-320,fps=0");
    if (!s.ok()) {
        state.SkipWithError("no virtual camera");
        return;
    }
    yvtof_cap_set_arrival_stamps(s.dev()->h_dev, meta);
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    yvtof_frame_meta_t frame_meta{};
    for (int i = 0; i < 20; ++i)  // the ring is full and running
        yvtof_cap_get_frames(s.dev(), 1, buf.data(), kFrameSize, &info);
    auto take = [&] {
        if (!borrow) return yvtof_cap_get_frames(s.dev(), 1, buf.data(), kFrameSize, &info) == 1;
        yvtof_frame_t frame{};
        if (yvtof_cap_borrow_frame(s.dev(), &frame, 2000) != 1) return false;
        info = frame.frame_info;
        benchmark::DoNotOptimize(frame.frame_data);
        return yvtof_cap_release_frame(s.dev(), &frame) == 1;
    };

    const uint64_t assembled0 = yv_stream_bytes_assembled(s.dev()->h_dev->cap.stream);
    const uint64_t handed0 = s.dev()->h_dev->cap.handoff_bytes.load();
    const uint32_t done0 = s.stats().frames_done;
    const clockid_t evt_clock = s.event_thread_clock();
    const double app0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double evt0 = cpu_seconds(evt_clock);
    const double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto wall0 = std::chrono::steady_clock::now();
    int64_t frames = 0;
    GapCounter gaps;
    for (auto _ : state) {
        if (!take()) {
            state.SkipWithError("fetch failed");
            break;
        }
        if (meta) {
            frame_meta.size = sizeof frame_meta;
            yvtof_cap_get_meta(s.dev(), &frame_meta, 1);
            benchmark::DoNotOptimize(frame_meta);
        }
        gaps.see(info.frame_idx);
        ++frames;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double assembled =
        double(yv_stream_bytes_assembled(s.dev()->h_dev->cap.stream) - assembled0);
    const double handed = double(s.dev()->h_dev->cap.handoff_bytes.load() - handed0);
    const double done = double(s.stats().frames_done - done0);
    const double app = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - app0;
    const double evt = cpu_seconds(evt_clock) - evt0;
    const double proc = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0;
    if (frames == 0) return;
    const double n = double(frames);
    const double library = proc / n - model_s;
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * int64_t(kFrameSize));
    state.counters["fps"] = n / wall;
    state.counters["MB_per_s"] = n * kFrameSize / wall / 1e6;
    state.counters["memcpy_us"] = memcpy_s * 1e6;
    state.counters["model_us"] = model_s * 1e6;
    state.counters["app_thread_us"] = app / n * 1e6;
    state.counters["event_thread_us"] = evt / n * 1e6;
    state.counters["process_us"] = proc / n * 1e6;
    state.counters["library_us"] = library * 1e6;
    state.counters["memcpy_uncached_us"] = memcpy_uncached_s * 1e6;
    state.counters["library_x_memcpy"] = memcpy_s > 0 ? library / memcpy_s : 0;
    state.counters["library_x_memcpy_uncached"] =
        memcpy_uncached_s > 0 ? library / memcpy_uncached_s : 0;
    state.counters["skipped_idx"] = double(gaps.missing);  // the parser drops while we copy
    // Copies of a frame's bytes by the library: the parser's into the frame block (per frame
    // it assembled) and the hand-off's into the application's buffer (per frame handed over).
    state.counters["copies_assembly"] = done > 0 ? assembled / (done * kFrameSize) : 0;
    state.counters["copies_handoff"] = handed / (n * kFrameSize);
}

void BM_CaptureFps0(benchmark::State &state) {
    capture_fps0(state, false);
}
BENCHMARK(BM_CaptureFps0)
    ->ArgName("meta")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CaptureFps0Borrow(benchmark::State &state) {
    capture_fps0(state, true);
}
BENCHMARK(BM_CaptureFps0Borrow)
    ->ArgName("meta")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Capture40MBps(benchmark::State &state) {
    const double memcpy_s = memcpy_seconds_per_frame();
    Session s("YV-T0-320,fps=130");  // 130 x 307200 bytes = 39.9 MB/s
    if (!s.ok()) {
        state.SkipWithError("no virtual camera");
        return;
    }
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    GapCounter gaps;
    int64_t frames = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (yvtof_cap_get_frames(s.dev(), 1, buf.data(), kFrameSize, &info) != 1) {
            state.SkipWithError("fetch failed");
            break;
        }
        gaps.see(info.frame_idx);
        ++frames;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const yv_stream_state_t st = s.stats();
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * int64_t(kFrameSize));
    state.counters["fps"] = double(frames) / wall;
    state.counters["MB_per_s"] = double(frames) * kFrameSize / wall / 1e6;
    state.counters["memcpy_us"] = memcpy_s * 1e6;
    state.counters["dropped"] = double(st.frames_dropped);
    state.counters["discarded"] = double(st.frames_discarded);
    state.counters["skipped_idx"] = double(gaps.missing);
}
// A fixed number of frames: about 1.5 s of stream whatever --benchmark_min_time says.
BENCHMARK(BM_Capture40MBps)->Iterations(195)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
