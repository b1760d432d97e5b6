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
//   BM_EpcDecodeMetresSse2   the same with the SSE2 kernels (the best level the CPU has,
//                            AVX-512 or AVX2, is the default of the first two)
//   BM_EpcDecodeMetresAvx2   the same with the AVX2 kernels (beside the AVX-512 default)
//   BM_EpcDecodeFloor        the floor of the same arithmetic (AVX2): the well-exposed scene's
//                            decode written as one pass over the raw frame with the engine's
//                            tables, nothing but the operations each pixel needs (exact root and
//                            quotient, the octant table, the hysteresis, double DRNU divisions,
//                            offset, metres) and no
//                            walks (the few pixels that need one are left out, and counted);
//                            every pixel it finishes is checked equal to the library's metres.
//                            x_library: the library's decode time over it, both from this run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <immintrin.h>

#include "adapter_config.h"
#include "adapter_pru.h"
#include "calculation.h"
#include "calculation_kernels.h"
#include "calibration.h"
#include "temperature.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver_epc.h"
#include "yvtof_vcam.h"

namespace {

constexpr int kPixels = 320 * 240;
constexpr int kFrameBytes = kPixels * 8;

double g_memcpy_ns = 0;   // per frame, from BM_Memcpy614400
double g_library_ns = 0;  // per frame, from BM_EpcDecodeMetres
constexpr const char *kWellExposed =
    "YV-E1-660,fps=0,wafer=3,chip=4,distance=1.5,tiltx=0.002,tilty=0.001";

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
    if (level < 0 && std::strcmp(desc, kWellExposed) == 0) g_library_ns = ns;  // the last run
}

void BM_EpcDecodeMetres(benchmark::State &state) {
    decode_loop(state, kWellExposed);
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

// The well-exposed scene with the AVX2 kernels, beside the engine's own choice (AVX-512 where
// the CPU has it).
void BM_EpcDecodeMetresAvx2(benchmark::State &state) {
    if (epc::kernelBestLevel() < epc::kKernelAvx2) {
        state.SkipWithError("this CPU has no AVX2");
        return;
    }
    decode_loop(state, kWellExposed, epc::kKernelAvx2);
}
BENCHMARK(BM_EpcDecodeMetresAvx2)->Unit(benchmark::kMicrosecond);

// What the floor reads from the engine once: its tables and the frame's constants.
struct FloorInputs {
    int w = 0, h = 0;
    uint16_t mask = 0, adcMin = 0, adcMax = 0;
    bool check = false;
    int upper = 0, lower = 0;
    const uint16_t *lut = nullptr, *lows = nullptr, *highs = nullptr, *refs = nullptr;
    int numDist = 0, calW = 0;
    long plane = 0;
    double shift = 0, stepLSB = 0;
    uint32_t offset = 0;
};

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// Four pixels of DRNU method 2 from their codes (int32); left: lanes without an answer.
__m128i floorDrnu(const FloorInputs &f, __m128i in, long p, __m128i *left) {
    const auto widen = [](const uint16_t *q) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(q)));
    };
    const __m128i marker = _mm_cmpgt_epi32(in, _mm_set1_epi32(65299));
    const __m128i lo = widen(f.lows + p), hi = widen(f.highs + p);
    const __m256d v = _mm256_sub_pd(_mm256_cvtepi32_pd(in), _mm256_set1_pd(f.shift));
    const __m256d l = _mm256_cvtepi32_pd(lo), hd = _mm256_cvtepi32_pd(hi);
    const __m128i k0 = _mm256_cvttpd_epi32(_mm256_div_pd(
        _mm256_mul_pd(_mm256_sub_pd(v, l), _mm256_set1_pd(f.numDist)), _mm256_sub_pd(hd, l)));
    const __m128i last = _mm_set1_epi32(f.numDist - 1);
    const __m128i offsets = _mm_add_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_setzero_si128());
    const auto ref = [&](__m128i k) {
        const __m128i at = _mm_min_epi32(_mm_max_epi32(k, _mm_setzero_si128()), last);
        const __m128i o = _mm_add_epi32(_mm_mullo_epi32(at, _mm_set1_epi32(int(f.plane))), offsets);
        const __m128i r =
            _mm_and_si128(_mm_i32gather_epi32(reinterpret_cast<const int *>(f.refs + p), o, 2),
                          _mm_set1_epi32(0xFFFF));
        return _mm256_cvtepi32_pd(_mm_andnot_si128(_mm_cmpgt_epi32(k, last), r));
    };
    const __m128i one = _mm_set1_epi32(1);
    __m256d below, here, above;
    // Neighbours mostly share their step: then four consecutive references of one image.
    const int same = _mm_cvtsi128_si32(k0);
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(k0, _mm_set1_epi32(same)))) == 0xF) {
        const auto image = [&](long k) {
            if (k >= f.numDist) return _mm256_setzero_pd();
            return _mm256_cvtepi32_pd(widen(f.refs + p + (k < 0 ? 0 : k) * f.plane));
        };
        below = image(long{same} - 1);
        here = image(same);
        above = image(long{same} + 1);
    } else {
        below = ref(_mm_sub_epi32(k0, one));
        here = ref(k0);
        above = ref(_mm_add_epi32(k0, one));
    }
    const __m256d down = _mm256_cmp_pd(v, here, _CMP_LT_OQ);
    const __m256d k0AtLeast1 =
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(k0, _mm_setzero_si128())));
    const __m256d near =
        _mm256_blendv_pd(_mm256_cmp_pd(v, above, _CMP_LT_OQ),
                         _mm256_and_pd(k0AtLeast1, _mm256_cmp_pd(below, v, _CMP_LE_OQ)), down);
    const __m256d k =
        _mm256_sub_pd(_mm256_cvtepi32_pd(k0), _mm256_and_pd(down, _mm256_set1_pd(1.0)));
    const __m256d d0 = _mm256_blendv_pd(here, below, down),
                  d1 = _mm256_blendv_pd(above, here, down);
    const __m256d step = _mm256_set1_pd(f.stepLSB);
    const __m256d x = _mm256_add_pd(
        _mm256_mul_pd(step, k),
        _mm256_div_pd(_mm256_mul_pd(step, _mm256_sub_pd(v, d0)), _mm256_sub_pd(d1, d0)));
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-0.5), _CMP_GT_OQ),
                                          _mm256_cmp_pd(x, _mm256_set1_pd(65299.5), _CMP_LT_OQ));
    const __m128i rounded = _mm256_cvttpd_epi32(_mm256_andnot_pd(
        _mm256_cmp_pd(a, _mm256_set1_pd(0.5), _CMP_LT_OQ), _mm256_add_pd(a, _mm256_set1_pd(0.5))));
    const auto narrow = [](__m256d m) {
        return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
            _mm256_castpd_si256(m), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
    };
    const __m128i span = _mm_cmplt_epi32(lo, hi);
    const __m128i low = _mm_and_si128(span, narrow(_mm256_cmp_pd(v, l, _CMP_LE_OQ)));
    const __m128i high =
        _mm_andnot_si128(low, _mm_and_si128(span, narrow(_mm256_cmp_pd(v, hd, _CMP_GE_OQ))));
    const __m128i inside = _mm_andnot_si128(_mm_or_si128(low, high), span);
    const __m128i done = _mm_and_si128(inside, narrow(_mm256_and_pd(near, inRange)));
    __m128i result = in;
    result = _mm_blendv_epi8(result, _mm_set1_epi32(65300), _mm_andnot_si128(marker, low));
    result = _mm_blendv_epi8(result, _mm_set1_epi32(65500), _mm_andnot_si128(marker, high));
    result = _mm_blendv_epi8(result, rounded, _mm_andnot_si128(marker, done));
    *left = _mm_andnot_si128(_mm_or_si128(marker, _mm_or_si128(_mm_or_si128(low, high), done)),
                             _mm_set1_epi32(-1));
    return result;
}

// The whole decode of one frame; returns the pixels left out (flagged in left[]).
long floorDecode(const FloorInputs &f, const uint16_t *raw, uint8_t *states, float *metres,
                 uint8_t *leftOut, long *over) {
    const long c = long{f.w} * f.h;
    const int halfRows = f.h / 2;
    long leftCount = 0, overCount = 0;
    for (int y = 0; y < halfRows; ++y) {
        for (int half = 0; half < 2; ++half) {
            const long r0 = long{y} * 2 * f.w + long{half} * f.w;
            const int row = half == 0 ? halfRows - 1 - y : halfRows + y;
            for (int col = 0; col + 8 <= f.w; col += 8) {
                const __m128i mask = _mm_set1_epi16(short(f.mask));
                __m128i d[4];
                for (int k = 0; k < 4; ++k)
                    d[k] = _mm_and_si128(
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + k * c + r0 + col)),
                        mask);
                __m128i outside = _mm_setzero_si128();
                const __m128i lo = _mm_set1_epi16(short(f.adcMin)),
                              hi = _mm_set1_epi16(short(f.adcMax));
                for (const __m128i &v : d)
                    outside = _mm_or_si128(
                        outside, _mm_or_si128(_mm_subs_epu16(lo, v), _mm_subs_epu16(v, hi)));
                const __m128i overflow =
                    f.check ? _mm_xor_si128(_mm_cmpeq_epi16(outside, _mm_setzero_si128()),
                                            _mm_set1_epi16(-1))
                            : _mm_setzero_si128();
                const __m128i a1 = _mm_sub_epi16(d[3], d[1]), a2 = _mm_sub_epi16(d[2], d[0]);
                // Amplitudes: floor(sqrt) from the single-precision root and one exact step
                // either way, halved (the double root halved and truncated).
                const __m256i pairs =
                    _mm256_set_m128i(_mm_unpackhi_epi16(a1, a2), _mm_unpacklo_epi16(a1, a2));
                const __m256i sq = _mm256_madd_epi16(pairs, pairs);
                __m256i r = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(sq)));
                r = _mm256_add_epi32(r, _mm256_cmpgt_epi32(_mm256_mullo_epi32(r, r), sq));
                const __m256i r1 = _mm256_add_epi32(r, _mm256_set1_epi32(1));
                r = _mm256_sub_epi32(
                    r, _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_mullo_epi32(r1, r1), sq),
                                           _mm256_set1_epi32(-1)));
                const __m256i r2 = _mm256_srli_epi32(r, 1);
                const __m128i amp =
                    _mm_packs_epi32(_mm256_castsi256_si128(r2), _mm256_extracti128_si256(r2, 1));
                // Phases: octant, integer quotient, table.
                const __m256i zero = _mm256_setzero_si256();
                __m256i yv = _mm256_cvtepi16_epi32(a1), xv = _mm256_cvtepi16_epi32(a2);
                const __m256i yZero = _mm256_cmpeq_epi32(yv, zero),
                              xNeg = _mm256_cmpgt_epi32(zero, xv);
                const __m256i neg = _mm256_cmpgt_epi32(zero, yv);
                yv = _mm256_sub_epi32(_mm256_xor_si256(yv, neg), neg);
                xv = _mm256_sub_epi32(_mm256_xor_si256(xv, neg), neg);
                __m256i b = _mm256_and_si256(neg, _mm256_set1_epi32(15000));
                const __m256i quarter = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), xv);
                const __m256i ny = _mm256_blendv_epi8(yv, _mm256_sub_epi32(zero, xv), quarter);
                const __m256i nx = _mm256_blendv_epi8(xv, yv, quarter);
                b = _mm256_add_epi32(b, _mm256_and_si256(quarter, _mm256_set1_epi32(7500)));
                const __m256i eighth =
                    _mm256_xor_si256(_mm256_cmpgt_epi32(nx, ny), _mm256_set1_epi32(-1));
                const __m256i ry = _mm256_blendv_epi8(ny, _mm256_sub_epi32(ny, nx), eighth);
                const __m256i rx = _mm256_blendv_epi8(nx, _mm256_add_epi32(ny, nx), eighth);
                b = _mm256_add_epi32(b, _mm256_and_si256(eighth, _mm256_set1_epi32(3750)));
                const __m256i num = _mm256_slli_epi32(ry, 12);
                // The integer quotient: single-precision estimate, remainder fix-up.
                __m256i q = _mm256_cvttps_epi32(
                    _mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(rx)));
                const __m256i rem = _mm256_sub_epi32(num, _mm256_mullo_epi32(q, rx));
                q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(zero, rem));
                q = _mm256_sub_epi32(
                    q, _mm256_andnot_si256(_mm256_cmpgt_epi32(rx, rem), _mm256_set1_epi32(-1)));
                q = _mm256_andnot_si256(yZero, q);
                q = _mm256_min_epi32(_mm256_max_epi32(q, zero), _mm256_set1_epi32(4095));
                const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int *>(f.lut),
                                                            _mm256_srli_epi32(q, 1), 4);
                const __m256i entry = _mm256_and_si256(
                    _mm256_srlv_epi32(
                        pair, _mm256_slli_epi32(_mm256_and_si256(q, _mm256_set1_epi32(1)), 4)),
                    _mm256_set1_epi32(0xFFFF));
                b = _mm256_blendv_epi8(b, _mm256_and_si256(xNeg, _mm256_set1_epi32(15000)), yZero);
                __m256i dist =
                    _mm256_add_epi32(_mm256_add_epi32(b, _mm256_andnot_si256(yZero, entry)),
                                     _mm256_set1_epi32(15000));
                dist = _mm256_sub_epi32(
                    dist, _mm256_and_si256(_mm256_cmpgt_epi32(dist, _mm256_set1_epi32(29999)),
                                           _mm256_set1_epi32(30000)));
                // Hysteresis and markers.
                uint8_t *st = states + r0 + col;
                const __m128i state = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(st)), _mm_setzero_si128());
                const __m128i belowUpper = _mm_cmplt_epi16(amp, _mm_set1_epi16(short(f.upper)));
                const __m128i belowLower = _mm_cmplt_epi16(amp, _mm_set1_epi16(short(f.lower)));
                const __m128i valid =
                    _mm_or_si128(_mm_andnot_si128(belowUpper, _mm_set1_epi16(1)),
                                 _mm_and_si128(_mm_andnot_si128(belowLower, belowUpper), state));
                const __m128i kept = _mm_blendv_epi8(valid, state, overflow);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(st), _mm_packus_epi16(kept, kept));
                const __m256i invalid =
                    _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(valid, _mm_setzero_si128()));
                __m256i code = _mm256_blendv_epi8(dist, _mm256_set1_epi32(65300), invalid);
                code = _mm256_blendv_epi8(code, _mm256_set1_epi32(65500),
                                          _mm256_cvtepi16_epi32(overflow));
                // DRNU method 2 (the calibrated window covers the image).
                const long p = long{row} * f.calW + col;
                __m128i leftLo, leftHi;
                const __m128i cLo = floorDrnu(f, _mm256_castsi256_si128(code), p, &leftLo);
                const __m128i cHi = floorDrnu(f, _mm256_extracti128_si256(code, 1), p + 4, &leftHi);
                code = _mm256_set_m128i(cHi, cLo);
                // Offset, count, metres.
                const __m256i isMarker = _mm256_cmpgt_epi32(code, _mm256_set1_epi32(65299));
                __m256i t = _mm256_add_epi32(code, _mm256_set1_epi32(int(f.offset)));
                t = _mm256_sub_epi32(
                    t, _mm256_and_si256(_mm256_cmpgt_epi32(t, _mm256_set1_epi32(59999)),
                                        _mm256_set1_epi32(60000)));
                t = _mm256_sub_epi32(
                    t, _mm256_and_si256(_mm256_cmpgt_epi32(t, _mm256_set1_epi32(29999)),
                                        _mm256_set1_epi32(30000)));
                // (Ordinary codes above 65299 cannot come out of the DRNU step here.)
                code = _mm256_blendv_epi8(t, code, isMarker);
                overCount += __builtin_popcount(unsigned(_mm256_movemask_ps(
                    _mm256_castsi256_ps(_mm256_cmpgt_epi32(code, _mm256_set1_epi32(65399))))));
                const __m256 cf = _mm256_cvtepi32_ps(code);
                const __m256 m = _mm256_blendv_ps(
                    _mm256_div_ps(_mm256_mul_ps(cf, _mm256_set1_ps(12.5f)),
                                  _mm256_set1_ps(30000.0f)),
                    _mm256_div_ps(cf, _mm256_set1_ps(1000.0f)), _mm256_castsi256_ps(isMarker));
                const long at = long{row} * f.w + col;
                _mm256_storeu_ps(metres + at, m);
                const int leftMask = _mm_movemask_ps(_mm_castsi128_ps(leftLo)) |
                                     (_mm_movemask_ps(_mm_castsi128_ps(leftHi)) << 4);
                for (int i = 0; i < 8; ++i) leftOut[at + i] = uint8_t((leftMask >> i) & 1);
                leftCount += __builtin_popcount(unsigned(leftMask));
            }
        }
    }
    *over = overCount;
    return leftCount;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void BM_EpcDecodeFloor(benchmark::State &state) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("the floor needs AVX2");
        return;
    }
    Camera c(kWellExposed);
    if (!c.ok) {
        state.SkipWithError("virtual E1 camera with calibration not available");
        return;
    }
    std::vector<float> library(kPixels);
    if (yvtof_frame_get_distance(&c.dev, library.data(), kPixels, c.raw.data(), kFrameBytes,
                                 &c.info) != kPixels) {
        state.SkipWithError("decode failed");
        return;
    }
    auto *d = static_cast<epc_drv_data_t *>(c.dev.h_dev->driver->priv);
    epc::EpcEngine *e = d->engine;
    FloorInputs f;
    f.w = epc::pruGetNCols(e);
    f.h = epc::pruGetNRowsPerHalf(e) * epc::pruGetNumberOfHalves(e);
    f.mask = e->calculator.pixelMask;
    f.adcMin = e->pru.adcMin;
    f.adcMax = e->pru.adcMax;
    f.check = e->pru.adcOverflow;
    f.upper = e->hysteresis.upperThreshold;
    f.lower = e->hysteresis.lowerThreshold;
    f.lut = e->atanLUT;
    f.numDist = epc::calibrateGetNumDistances(e);
    f.calW = epc::calibrateGetWidth(e);
    f.plane = long{epc::calibrateGetHeight(e)} * f.calW;
    const epc::RangeTerms t = epc::calibrationRangeTerms(e);
    f.stepLSB = t.stepLSB;
    f.shift = double(int64_t{epc::temperatureGetTemperatureByFrameHeader(e)} -
                     epc::calibrateGetTempCalib(e)) *
              t.tempFactor;
    f.lows = e->calibration.distImagesDRNUMin + epc::kMaxPixels;
    f.highs = e->calibration.distImagesDRNUMax + epc::kMaxPixels;
    f.refs = e->calibration.distImagesDRNU + size_t(epc::configGetModFreqMode(e) == 1 ? 1 : 0) *
                                                 epc::kMaxDistances * epc::kMaxPixels;
    f.offset = epc::calculationOffsetPhase(e);
    if (f.w * f.h != kPixels || f.w % 8 || epc::readOutGetTopLeftX(e) != 4 ||
        epc::readOutGetTopLeftY(e) != 6 || epc::configGetModulationFrequency(e) != 12000 ||
        !epc::calculationGetEnableTemperature(e) || f.mask > 0x3FFF) {
        state.SkipWithError("the floor is written for the default E1 read-out at 12 MHz");
        return;
    }
    // The raw frame as the engine sees it (its planes), and states as the library's are now.
    std::vector<uint16_t> raw(size_t(kPixels) * 4);
    std::memcpy(raw.data(), c.raw.data(), raw.size() * sizeof(uint16_t));
    std::vector<uint8_t> states(e->hysteresis.hysteresisMap, e->hysteresis.hysteresisMap + kPixels);
    std::vector<float> metres(kPixels);
    std::vector<uint8_t> left(kPixels);
    long over = 0, leftCount = 0;
    // One frame to check: the same states as the library's decode of this frame had.
    {
        std::vector<uint8_t> check = states;
        leftCount = floorDecode(f, raw.data(), check.data(), metres.data(), left.data(), &over);
        long differ = 0;
        for (int i = 0; i < kPixels; ++i)
            differ += !left[i] &&
                      std::bit_cast<uint32_t>(metres[i]) != std::bit_cast<uint32_t>(library[i]);
        if (differ) {
            state.SkipWithError(
                ("the floor differs from the library at " + std::to_string(differ) + " pixels")
                    .c_str());
            return;
        }
    }
    const double start = thread_ns();
    int64_t frames = 0;
    for (auto _ : state) {
        leftCount = floorDecode(f, raw.data(), states.data(), metres.data(), left.data(), &over);
        benchmark::DoNotOptimize(metres.data());
        benchmark::DoNotOptimize(over);
        ++frames;
    }
    const double ns = (thread_ns() - start) / double(frames);
    state.counters["left_out"] = double(leftCount);
    if (g_memcpy_ns > 0) state.counters["x_memcpy"] = ns / g_memcpy_ns;
    if (g_library_ns > 0) state.counters["x_library"] = g_library_ns / ns;
}
BENCHMARK(BM_EpcDecodeFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
