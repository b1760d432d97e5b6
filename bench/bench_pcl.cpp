// Point cloud of one 320 x 240 distance image (a tilted plane with a few invalid pixels) per
// iteration, exact and in the float-ray mode, beside, in the same run: the same arithmetic
// written out pixel by pixel (two square roots per pixel, the projection before the per-column
// and per-row tables: the exact call aims at half its time, the ray mode at 0.3), a plain
// double-precision projection (no float rounding rules) and a memcpy of the output bytes.
// Items are pixels: items/s is the pixel rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "yvtof.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kPixels = kWidth * kHeight;
const yvtof_cam_param_t kModel = {162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f};

std::vector<float> plane_image() {
    std::vector<float> img(kPixels);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) img[y * kWidth + x] = 1.0f + 0.003f * x + 0.002f * y;
    for (int i = 0; i < kPixels; i += 101) img[i] = 65.3f;  // low-amplitude markers
    return img;
}

void BM_frame_get_pcl(benchmark::State &state) {
    const std::vector<float> in = plane_image();
    std::vector<float> out(3 * kPixels);
    yvtof_dev_t dev{};  // the caller's model: no device is needed
    for (auto _ : state) {
        const int n = yvtof_frame_get_pcl(&dev, out.data(), int(out.size()), in.data(), kPixels,
                                          kWidth, kHeight, &kModel);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        if (n < kPixels * 98 / 100) state.SkipWithError("points missing");
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_frame_get_pcl);

void BM_frame_get_pcl_rays(benchmark::State &state) {
    const std::vector<float> in = plane_image();
    std::vector<float> out(3 * kPixels);
    yvtof_dev_t dev{};
    const int previous = yvtof_pcl_set_mode(YVTOF_PCL_RAYS);
    for (auto _ : state) {
        const int n = yvtof_frame_get_pcl(&dev, out.data(), int(out.size()), in.data(), kPixels,
                                          kWidth, kHeight, &kModel);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    yvtof_pcl_set_mode(previous);
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_frame_get_pcl_rays);

// Reference: the exact arithmetic pixel by pixel, both roots per pixel.
void BM_per_pixel_roots(benchmark::State &state) {
    const std::vector<float> in = plane_image();
    std::vector<float> out(3 * kPixels);
    const double cx = kModel.cx, cy = kModel.cy, fx = kModel.fx, fy = kModel.fy;
    for (auto _ : state) {
        int n = 0;
        for (int r = 0; r < kHeight; ++r) {
            for (int c = 0; c < kWidth; ++c) {
                const float v = in[r * kWidth + c];
                if (!(v > 0.0f && v < 60.0f) || v == YVTOF_DISTANCE_FILL) continue;
                const float d = v * kModel.scale;
                const float u = static_cast<float>(c - cx), t = static_cast<float>(r - cy);
                const float ud = u * d, td = t * d, fxd = static_cast<float>(fx * d);
                const float root_x = std::sqrt(static_cast<float>(fx * fx + double(u) * u));
                const float root_y = std::sqrt(static_cast<float>(fy * fy + double(t) * t));
                float *p = &out[3 * n++];
                p[0] = static_cast<float>(ud / root_x - u * 20.0 * 1e-6);
                p[1] = static_cast<float>(td / root_y - t * 20.0 * 1e-6);
                p[2] = static_cast<float>(fxd / root_x - fx * 20.0 * 1e-6);
            }
        }
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_per_pixel_roots);

void BM_frame_get_pcl_xyzd(benchmark::State &state) {
    const std::vector<float> in = plane_image();
    std::vector<float> out(4 * kPixels);
    yvtof_dev_t dev{};
    for (auto _ : state) {
        const int n = yvtof_frame_get_pcl_xyzd(&dev, out.data(), int(out.size()), in.data(),
                                               kPixels, kWidth, kHeight, 0, &kModel);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_frame_get_pcl_xyzd);

// Reference: the same projection in plain doubles.
void BM_plain_projection(benchmark::State &state) {
    const std::vector<float> in = plane_image();
    std::vector<float> out(3 * kPixels);
    for (auto _ : state) {
        int n = 0;
        for (int r = 0; r < kHeight; ++r) {
            for (int c = 0; c < kWidth; ++c) {
                const double d = in[r * kWidth + c];
                if (!(d > 0 && d < 60)) continue;
                const double u = c - kModel.cx, t = r - kModel.cy;
                const double rx = std::sqrt(double(kModel.fx) * kModel.fx + u * u);
                const double ry = std::sqrt(double(kModel.fy) * kModel.fy + t * t);
                float *p = &out[3 * n++];
                p[0] = float(u * d / rx);
                p[1] = float(t * d / ry);
                p[2] = float(kModel.fx * d / rx);
            }
        }
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_plain_projection);

// Reference: memcpy of the cloud's bytes.
void BM_memcpy_cloud(benchmark::State &state) {
    std::vector<float> a(3 * kPixels, 1.0f), b(3 * kPixels);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_memcpy_cloud);

}  // namespace

BENCHMARK_MAIN();
