// epc decode of one format-2 320 x 240 frame to metres, as yvtof_frame_get_distance runs it on
// an open virtual E1 camera with its calibration set in the working directory: 4-sample
// method, DRNU method 2, temperature compensation, offset and automatic exposure all on.
// Printed beside memcpy of the 614400-byte raw frame measured in the same run, with the
// decode's megapixels per second and its multiple of that memcpy (x_memcpy, from the calling
// thread's CPU time of both; the parameter sends also cost the USB event thread).
//
//   BM_Memcpy614400          the reference
//   BM_EpcDecodeMetres       a well-exposed scene: the exposure is evaluated every frame and,
//                            once at its 1500 ceiling, sends nothing
//   BM_EpcDecodeMetresSend   a saturated scene: every frame also sends PARAM_INTG_TIME
//                            through the virtual USB bus
//   BM_EpcDecodeMetresPlain  the well-exposed scene with the plain per-pixel loops instead of
//                            the vector kernels (what the vector kernels are measured against)
//   BM_EpcDecodeMetresSse2   the same with the SSE2 kernels (the AVX2 ones where the CPU has
//                            AVX2 are the default of the first two)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calculation.h"
#include "calculation_kernels.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver_epc.h"
#include "yvtof_vcam.h"

namespace {

constexpr int kPixels = 320 * 240;
constexpr int kFrameBytes = kPixels * 8;

double g_memcpy_ns = 0;  // per frame, from BM_Memcpy614400

// CPU time of the calling thread: on a busy machine its ratios hold better than wall time.
double thread_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// One open E1 camera with its calibration set, in a scratch working directory.
struct Camera {
    yvtof_dev_t dev{};
    yvtof_vcam_t *cam = nullptr;
    std::vector<uint8_t> raw = std::vector<uint8_t>(kFrameBytes);
    yvtof_frame_info_t info{};
    bool ok = false;

    explicit Camera(const char *desc) {
        char dir[] = "/tmp/bench_epc_XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0) return;
        yv_log_disable();
        yvtof_vcam_config_t cfg{};
        if (!yvtof_vcam_config_parse(&cfg, desc) || !(cam = yvtof_vcam_plug(&cfg))) return;
        if (yvtof_vcam_calib_write(cam, ".") != 2 || yvtof_dev_open(&dev) != &dev) return;
        if (yvtof_cap_start(&dev) != 1) return;
        ok = yvtof_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1;
        yvtof_cap_stop(&dev);
        auto *d = static_cast<epc_drv_data_t *>(dev.h_dev->driver->priv);
        ok = ok && d && epc::calculationGetEnableDRNU(d->engine) == 2 &&
             epc::calculationGetEnableTemperature(d->engine) == 1;
    }
    ~Camera() {
        if (dev.h_dev) yvtof_dev_close(&dev);
        if (cam) yvtof_vcam_unplug(cam);
    }
};

void BM_Memcpy614400(benchmark::State &state) {
    std::vector<uint8_t> src(kFrameBytes, 0x5A), dst(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double start = thread_ns();
    constexpr int kCopies = 2000;
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(dst.data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    g_memcpy_ns = (thread_ns() - start) / kCopies;
    state.SetBytesProcessed(state.iterations() * int64_t{kFrameBytes});
}
BENCHMARK(BM_Memcpy614400);

// level: the kernel level to decode with, or -1 for the engine's own choice.
void decode_loop(benchmark::State &state, const char *desc, int level = -1) {
    Camera c(desc);
    if (!c.ok) {
        state.SkipWithError("virtual E1 camera with calibration not available");
        return;
    }
    if (level >= 0) {
        auto *d = static_cast<epc_drv_data_t *>(c.dev.h_dev->driver->priv);
        d->engine->calculation.kernelLevel = level;
    }
    std::vector<float> out(kPixels);
    const double start = thread_ns();
    int64_t frames = 0;
    for (auto _ : state) {
        const int n = yvtof_frame_get_distance(&c.dev, out.data(), kPixels, c.raw.data(),
                                               kFrameBytes, &c.info);
        if (n != kPixels) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        ++frames;
    }
    const double ns = (thread_ns() - start) / double(frames);
    state.counters["MPix/s"] =
        benchmark::Counter(double(frames) * kPixels / 1e6, benchmark::Counter::kIsRate);
    if (g_memcpy_ns > 0) state.counters["x_memcpy"] = ns / g_memcpy_ns;
}

void BM_EpcDecodeMetres(benchmark::State &state) {
    decode_loop(state, "YV-E1-660,fps=0,wafer=3,chip=4,distance=1.5,tiltx=0.002,tilty=0.001");
}
BENCHMARK(BM_EpcDecodeMetres)->Unit(benchmark::kMicrosecond);

void BM_EpcDecodeMetresSend(benchmark::State &state) {
    decode_loop(state, "YV-E1-660,fps=0,wafer=3,chip=4,distance=1.0,amplitude=0.95");
}
BENCHMARK(BM_EpcDecodeMetresSend)->Unit(benchmark::kMicrosecond);

void BM_EpcDecodeMetresPlain(benchmark::State &state) {
    decode_loop(state, "YV-E1-660,fps=0,wafer=3,chip=4,distance=1.5,tiltx=0.002,tilty=0.001",
                epc::kKernelPlain);
}
BENCHMARK(BM_EpcDecodeMetresPlain)->Unit(benchmark::kMicrosecond);

void BM_EpcDecodeMetresSse2(benchmark::State &state) {
    decode_loop(state, "YV-E1-660,fps=0,wafer=3,chip=4,distance=1.5,tiltx=0.002,tilty=0.001",
                epc::kKernelSse2);
}
BENCHMARK(BM_EpcDecodeMetresSse2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
