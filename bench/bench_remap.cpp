// Lens undistortion and OPT8241 decode of one 320 x 240 frame, each beside a memcpy of the
// same bytes measured in the same run; the undistortion also beside OpenCV's nearest-neighbour
// remap on the same float map (one thread), when OpenCV was found at build time, and with a map
// at the image's own size (built, or filled by hand: no plans), whose reference is the normal
// path (BM_Undistort320x240, a 640 x 480 map planned for the image).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef YVTOF_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "copy_pair.h"
#include "yv_imgproc.h"
#include "yvtof_driver_opt8xxx.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kPixels = kWidth * kHeight;

// Ties the map to a scope: the constructor builds it and the destructor releases it. A failed
// build shows as map.ready being false, which the user must test before the first undistortion.
struct hx_map {
    yv_calib_len_map_t map{};
    hx_map() { yv_calib_len_init_map(&map, &len_param_hx_20250); }
    ~hx_map() { yv_calib_len_uninit_map(&map); }
};

std::vector<float> distance_image() {
    std::vector<float> img(kPixels);
    // The values run from 0.5 to 10.26 in steps of 0.01 and repeat after 977 pixels. As 977 is no
    // multiple of the 320-pixel row, neighbouring rows differ: pixel 0 holds 0.5 and pixel 320,
    // just below it, holds 3.7.
    for (int i = 0; i < kPixels; ++i) img[i] = 0.5f + static_cast<float>(i % 977) * 0.01f;
    return img;
}

std::vector<uint8_t> opt8241_frame() {
    std::vector<uint8_t> raw(kPixels * 4);
    for (int p = 0; p < kPixels; ++p) {
        // The cast cuts the product to 16 bits before the mask keeps 12, which gives the product
        // modulo 4096: pixel 10000 gives 70000, then 4464, then 368.
        const uint16_t amp = static_cast<uint16_t>(p * 7) & 0xFFF;
        const uint16_t phase = static_cast<uint16_t>(p * 13) & 0xFFF;
        std::memcpy(&raw[p * 4], &amp, 2);
        std::memcpy(&raw[p * 4 + 2], &phase, 2);
    }
    return raw;
}

void BM_Undistort320x240(benchmark::State &state) {
    // The benchmark library may call this function several times while it settles the iteration
    // count; the static object builds the map once, outside the timed loop.
    static const hx_map hx;
    if (!hx.map.ready) {
        state.SkipWithError("map not built");
        return;
    }
    const std::vector<float> src = distance_image();
    std::vector<float> dst(kPixels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(yv_calib_len_undistort(&hx.map, dst.data(), kPixels, src.data(),
                                                        kWidth, kHeight, 30.0f));
        benchmark::ClobberMemory();
    }
    // 76800 floats make 307200 bytes per iteration, the same count as in the memcpy benchmarks, so
    // the reported rates can be compared directly.
    state.SetBytesProcessed(state.iterations() * kPixels * sizeof(float));
}
BENCHMARK(BM_Undistort320x240);

// A map already at the image's size: built for the lens scaled to 320 x 240 (arg 0), or a
// record whose tables the caller filled (arg 1: the same tables, no plans of the library's).
void BM_UndistortImageSizedMap320x240(benchmark::State &state) {
    static const hx_map hx;
    yvtof_lens_param_t lens = len_param_hx_20250;
    lens.cx /= 2;
    lens.cy /= 2;
    lens.fx /= 2;
    lens.fy /= 2;
    lens.width = kWidth;
    lens.height = kHeight;
    yv_calib_len_map_t built{};
    if (!yv_calib_len_init_map(&built, &lens)) {
        state.SkipWithError("map not built");
        return;
    }
    yv_calib_len_map_t by_hand{};
    by_hand.map_x = built.map_x;
    by_hand.map_y = built.map_y;
    by_hand.width = built.width;
    by_hand.height = built.height;
    by_hand.ready = 1;
    const yv_calib_len_map_t *map = state.range(0) == 0 ? &built : &by_hand;
    const std::vector<float> src = distance_image();
    std::vector<float> dst(kPixels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            yv_calib_len_undistort(map, dst.data(), kPixels, src.data(), kWidth, kHeight, 30.0f));
        benchmark::ClobberMemory();
    }
    yv_calib_len_uninit_map(&built);
    state.SetBytesProcessed(state.iterations() * kPixels * sizeof(float));
    state.SetLabel(state.range(0) == 0 ? "built" : "filled by hand");
}
BENCHMARK(BM_UndistortImageSizedMap320x240)->Arg(0)->Arg(1);

// A 640 x 480 image on the lens's own 640 x 480 map.
void BM_Undistort640x480(benchmark::State &state) {
    static const hx_map hx;
    std::vector<float> src(4 * kPixels);
    for (size_t i = 0; i < src.size(); ++i) src[i] = 0.5f + static_cast<float>(i % 977) * 0.01f;
    std::vector<float> dst(src.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(yv_calib_len_undistort(
            &hx.map, dst.data(), int(dst.size()), src.data(), 2 * kWidth, 2 * kHeight, 30.0f));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 4 * kPixels * sizeof(float));
}
BENCHMARK(BM_Undistort640x480);

#ifdef YVTOF_BENCH_OPENCV
// Reference: cv::remap, nearest neighbour, constant border, on the 320 x 240 float maps that
// the library's map gives for this image size (every second entry, halved coordinates).
void BM_OpenCvRemapNearest320x240(benchmark::State &state) {
    static const hx_map hx;
    if (!hx.map.ready) {
        state.SkipWithError("map not built");
        return;
    }
    cv::setNumThreads(1);
    const int sx = hx.map.width / kWidth, sy = hx.map.height / kHeight;
    cv::Mat map_x(kHeight, kWidth, CV_32FC1), map_y(kHeight, kWidth, CV_32FC1);
    for (int j = 0; j < kHeight; ++j) {
        for (int i = 0; i < kWidth; ++i) {
            const size_t at = static_cast<size_t>(j) * sy * hx.map.width + i * sx;
            map_x.at<float>(j, i) = hx.map.map_x[at] / sx;
            map_y.at<float>(j, i) = hx.map.map_y[at] / sy;
        }
    }
    std::vector<float> src_values = distance_image();
    const cv::Mat src(kHeight, kWidth, CV_32FC1, src_values.data());
    cv::Mat dst(kHeight, kWidth, CV_32FC1);
    for (auto _ : state) {
        cv::remap(src, dst, map_x, map_y, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(30.0));
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * sizeof(float));
}
BENCHMARK(BM_OpenCvRemapNearest320x240);
#endif

void BM_MemcpyFloats320x240(benchmark::State &state) {
    const std::vector<float> image = distance_image();
    bench::CopyPair floats(kPixels * sizeof(float));
    std::memcpy(floats.src(), image.data(), floats.bytes());
    for (auto _ : state) {
        std::memcpy(floats.dst(), floats.src(), floats.bytes());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * sizeof(float));
}
BENCHMARK(BM_MemcpyFloats320x240);

void BM_Opt8241Decode(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    const std::vector<uint8_t> raw = opt8241_frame();
    std::vector<float> out(kPixels);
    yvtof_driver_t drv{};
    yvtof_frame_info_t info{};
    // No camera is opened here, so the frame information is filled in by hand. It has to agree
    // with the sizes passed to the decoder: 320 x 240 x 4 = 307200 bytes.
    info.frame_size = kPixels * 4;
    info.width = kWidth;
    info.height = kHeight;
    info.pixel_bytes = 4;
    for (auto _ : state) {
        // The output capacity is given in bytes, not pixels: 4 bytes for each float.
        benchmark::DoNotOptimize(g_yvtof_driver_op_ti.frame_decode(
            &drv, out.data(), kPixels * 4, kind, raw.data(), kPixels * 4, &info));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
    state.SetLabel(kind == YVTOF_DECODE_DISTANCE ? "distance" : "gray");
}
BENCHMARK(BM_Opt8241Decode)->Arg(YVTOF_DECODE_DISTANCE)->Arg(YVTOF_DECODE_GRAY);

void BM_MemcpyFrameBytes320x240(benchmark::State &state) {
    const std::vector<uint8_t> raw = opt8241_frame();
    bench::CopyPair frame(raw.size());
    std::memcpy(frame.src(), raw.data(), raw.size());
    for (auto _ : state) {
        std::memcpy(frame.dst(), frame.src(), raw.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_MemcpyFrameBytes320x240);

}  // namespace

int main(int argc, char **argv) {
#ifndef YVTOF_BENCH_OPENCV
    std::fprintf(stderr, "OpenCV not found at build time: the cv::remap reference is skipped\n");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
