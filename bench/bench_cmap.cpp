// Colouring a 320 x 240 distance image (RGB output) beside, in the same run: a plain clamp +
// table loop on the same colours, a loop through a table indexed by whole millimetres, and a
// memcpy of the same output bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "yv_cmap.h"
#include "yvtof.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kPixels = kWidth * kHeight;
constexpr int kOutBytes = kPixels * 3;

// A ramp over 0..6 m with a few marker pixels, so in-range, out-of-range and marker
// lookups all occur.
std::vector<float> depth_image() {
    std::vector<float> img(kPixels);
    for (int i = 0; i < kPixels; ++i) img[i] = static_cast<float>(i % 6000) * 0.001f;
    for (int i = 0; i < kPixels; i += 97) img[i] = 65.4f;
    return img;
}

// The library map without yvtof_init, so the benchmark writes no log file.
struct LibraryMap {
    LibraryMap() { yv_cmap_lib_init(30000); }
    ~LibraryMap() { yv_cmap_lib_uninit(); }
};

void BM_cmap_float(benchmark::State &state) {
    LibraryMap map;
    const std::vector<float> in = depth_image();
    std::vector<uint8_t> out(kOutBytes);
    for (auto _ : state) {
        const int n =
            yvtof_cmap_float(out.data(), kOutBytes, in.data(), kPixels, YVTOF_CMAP_RGB, 0.0f, 5.0f);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        if (n != kPixels) state.SkipWithError("not every pixel was coloured");
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetBytesProcessed(state.iterations() * kOutBytes);
}
BENCHMARK(BM_cmap_float);

void put_rgb(uint8_t *out, uint32_t c) {
    out[0] = static_cast<uint8_t>(c);
    out[1] = static_cast<uint8_t>(c >> 8);
    out[2] = static_cast<uint8_t>(c >> 16);
}

// Reference: millimetres, the table index from the scale, clamped, one table read a pixel.
void BM_clamp_table_loop(benchmark::State &state) {
    LibraryMap map;
    const yv_cmap_t c = yv_cmap_lib_set_range(0, 5000);
    const std::vector<float> in = depth_image();
    std::vector<uint8_t> out(kOutBytes);
    for (auto _ : state) {
        for (int i = 0; i < kPixels; ++i) {
            const int mm = static_cast<int>(in[i] * 1000.0f);
            int k = c.color_num -
                    static_cast<int>(static_cast<float>(mm - c.range_min) * c.color_scale);
            k = k < 0 ? 0 : (k >= c.color_num ? c.color_num - 1 : k);
            put_rgb(&out[i * 3], c.rgb_map[k]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetBytesProcessed(state.iterations() * kOutBytes);
}
BENCHMARK(BM_clamp_table_loop);

// Reference: a table of the colours of every whole millimetre of the range, built beforehand.
void BM_millimetre_table_loop(benchmark::State &state) {
    LibraryMap map;
    const yv_cmap_t c = yv_cmap_lib_set_range(0, 5000);
    std::vector<uint32_t> by_mm(5001);
    for (int mm = 0; mm <= 5000; ++mm) by_mm[mm] = yv_cmap_get_color(&c, mm);
    const std::vector<float> in = depth_image();
    std::vector<uint8_t> out(kOutBytes);
    for (auto _ : state) {
        for (int i = 0; i < kPixels; ++i) {
            int mm = static_cast<int>(in[i] * 1000.0f);
            mm = mm < 0 ? 0 : (mm > 5000 ? 5000 : mm);
            put_rgb(&out[i * 3], by_mm[mm]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetBytesProcessed(state.iterations() * kOutBytes);
}
BENCHMARK(BM_millimetre_table_loop);

// Reference: copying the same number of output bytes.
void BM_memcpy(benchmark::State &state) {
    std::vector<uint8_t> src(kOutBytes, 0x5A);
    std::vector<uint8_t> dst(kOutBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kOutBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetBytesProcessed(state.iterations() * kOutBytes);
}
BENCHMARK(BM_memcpy);

}  // namespace

BENCHMARK_MAIN();
