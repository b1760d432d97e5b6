// Point clouds from distance images: the camera model from the caller or from the device's
// chip driver (lens_param_get), one point per valid pixel, packed without gaps.
//
// The square roots and corrections depend on the column or on the row alone, so they are
// worked out once per call; a row is then projected by a vector kernel (SSE2, or AVX2 where
// the CPU has it, chosen once) and packed. Process-wide state: the arithmetic mode (exact or
// float rays) and the forced kernel of tests, both atomics read once per call.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "imgproc/yv_cmap.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"
#include "yvtof_pcl.h"

namespace {

// Distances outside (0, 60) m carry no point (the epc markers of 65.3 m and above included),
// nor does the undistortion's fill, which no camera measures.
constexpr float kMaxDistance = 60.0f;
constexpr float kFill = YVTOF_DISTANCE_FILL;
// Each coordinate is pulled back by its own offset times this factor.
constexpr double kCorrection = 20.0;
constexpr double kCorrectionScale = 1e-6;

std::atomic<int> g_mode{YVTOF_PCL_EXACT};

struct Model {
    double cx, cy, fx, fy;
    float scale;
};

// Everything of a pixel's arithmetic that depends on its column alone or on its row alone,
// worked out once per call, and one row of results before they are packed.
//   exact:  x = float(double(float(u d) / root_x) - corr_x), y likewise with the row's t,
//           z = float(double(float(fx d) / root_x) - corr_z)
//   rays:   x = d ray_x - off_x, y = d ray_y - off_y, z = d ray_z - off_z (floats)
struct Row {
    const float *dist;
    int cols;
    float scale;
    const float *u, *root_x;  // per column
    const double *corr_x;
    float t, root_y;  // this row
    double corr_y;
    double fx, corr_z;
    const float *ray_x, *ray_z, *off_x;  // per column
    float ray_y, off_y, off_z;
    float *x, *y, *z, *d;
    uint8_t *valid;
};

inline bool has_point(float v) {
    return v > 0.0f && v < kMaxDistance && v != kFill;  // NaN fails the first test
}

void exact_scalar(const Row &r, int c) {
    const float v = r.dist[c];
    const float d = v * r.scale;
    const float ud = r.u[c] * d, td = r.t * d;
    const float fxd = static_cast<float>(r.fx * d);
    r.x[c] = static_cast<float>(double(ud / r.root_x[c]) - r.corr_x[c]);
    r.y[c] = static_cast<float>(double(td / r.root_y) - r.corr_y);
    r.z[c] = static_cast<float>(double(fxd / r.root_x[c]) - r.corr_z);
    r.d[c] = d;
    r.valid[c] = has_point(v);
}

void rays_scalar(const Row &r, int c) {
    const float v = r.dist[c];
    const float d = v * r.scale;
    r.x[c] = d * r.ray_x[c] - r.off_x[c];
    r.y[c] = d * r.ray_y - r.off_y;
    r.z[c] = d * r.ray_z[c] - r.off_z;
    r.d[c] = d;
    r.valid[c] = has_point(v);
}

#if defined(__SSE2__)
// q - corr in doubles, rounded back to floats (four lanes).
inline __m128 minus_in_doubles(__m128 q, __m128d corr_lo, __m128d corr_hi) {
    const __m128d lo = _mm_sub_pd(_mm_cvtps_pd(q), corr_lo);
    const __m128d hi = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(q, q)), corr_hi);
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

inline __m128 valid_lanes(__m128 v) {
    const __m128 in_range =
        _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), _mm_cmplt_ps(v, _mm_set1_ps(kMaxDistance)));
    return _mm_and_ps(in_range, _mm_cmpneq_ps(v, _mm_set1_ps(kFill)));
}

// Bit i of a lane mask as byte i (0 or 1), eight lanes at a time.
struct ValidBytes {
    uint64_t bytes[256];
    constexpr ValidBytes() : bytes() {
        for (int m = 0; m < 256; ++m)
            for (int i = 0; i < 8; ++i)
                if (m >> i & 1) bytes[m] |= uint64_t{1} << (8 * i);
    }
};
constexpr ValidBytes kValidBytes;

inline void store_valid(uint8_t *valid, int mask, int lanes) {
    std::memcpy(valid, &kValidBytes.bytes[mask], static_cast<size_t>(lanes));
}

// Points of four pixels from the row's coordinate arrays, packed at p: x y z (12 bytes each;
// nothing is written past the fourth point) or x y z w.
inline void store_four_points(float *p, int per_point, const float *x, const float *y,
                              const float *z, const float *w) {
    __m128 a = _mm_loadu_ps(x), b = _mm_loadu_ps(y), c = _mm_loadu_ps(z), d = _mm_loadu_ps(w);
    _MM_TRANSPOSE4_PS(a, b, c, d);  // a = point 0 (x y z w), b = point 1, ...
    if (per_point == 4) {
        _mm_storeu_ps(p, a);
        _mm_storeu_ps(p + 4, b);
        _mm_storeu_ps(p + 8, c);
        _mm_storeu_ps(p + 12, d);
        return;
    }
    _mm_storeu_ps(p, a);  // its w is overwritten by the next point
    _mm_storeu_ps(p + 3, b);
    _mm_storeu_ps(p + 6, c);
    _mm_storel_pi(reinterpret_cast<__m64 *>(p + 9), d);
    _mm_store_ss(p + 11, _mm_movehl_ps(d, d));
}

void exact_sse2(const Row &r) {
    const __m128 scale = _mm_set1_ps(r.scale), t = _mm_set1_ps(r.t), root_y = _mm_set1_ps(r.root_y);
    const __m128d corr_y = _mm_set1_pd(r.corr_y), corr_z = _mm_set1_pd(r.corr_z);
    const __m128d fx = _mm_set1_pd(r.fx);
    int c = 0;
    for (; c + 4 <= r.cols; c += 4) {
        const __m128 v = _mm_loadu_ps(r.dist + c);
        const __m128 d = _mm_mul_ps(v, scale);
        const __m128 root_x = _mm_loadu_ps(r.root_x + c);
        const __m128 qx = _mm_div_ps(_mm_mul_ps(_mm_loadu_ps(r.u + c), d), root_x);
        const __m128 qy = _mm_div_ps(_mm_mul_ps(t, d), root_y);
        const __m128 fxd =
            _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(fx, _mm_cvtps_pd(d))),
                          _mm_cvtpd_ps(_mm_mul_pd(fx, _mm_cvtps_pd(_mm_movehl_ps(d, d)))));
        const __m128 qz = _mm_div_ps(fxd, root_x);
        _mm_storeu_ps(r.x + c, minus_in_doubles(qx, _mm_loadu_pd(r.corr_x + c),
                                                _mm_loadu_pd(r.corr_x + c + 2)));
        _mm_storeu_ps(r.y + c, minus_in_doubles(qy, corr_y, corr_y));
        _mm_storeu_ps(r.z + c, minus_in_doubles(qz, corr_z, corr_z));
        _mm_storeu_ps(r.d + c, d);
        store_valid(r.valid + c, _mm_movemask_ps(valid_lanes(v)), 4);
    }
    for (; c < r.cols; ++c) exact_scalar(r, c);
}

void rays_sse2(const Row &r) {
    const __m128 scale = _mm_set1_ps(r.scale);
    const __m128 ray_y = _mm_set1_ps(r.ray_y), off_y = _mm_set1_ps(r.off_y);
    const __m128 off_z = _mm_set1_ps(r.off_z);
    int c = 0;
    for (; c + 4 <= r.cols; c += 4) {
        const __m128 v = _mm_loadu_ps(r.dist + c);
        const __m128 d = _mm_mul_ps(v, scale);
        _mm_storeu_ps(r.x + c, _mm_sub_ps(_mm_mul_ps(d, _mm_loadu_ps(r.ray_x + c)),
                                          _mm_loadu_ps(r.off_x + c)));
        _mm_storeu_ps(r.y + c, _mm_sub_ps(_mm_mul_ps(d, ray_y), off_y));
        _mm_storeu_ps(r.z + c, _mm_sub_ps(_mm_mul_ps(d, _mm_loadu_ps(r.ray_z + c)), off_z));
        _mm_storeu_ps(r.d + c, d);
        store_valid(r.valid + c, _mm_movemask_ps(valid_lanes(v)), 4);
    }
    for (; c < r.cols; ++c) rays_scalar(r, c);
}
#else
void exact_sse2(const Row &r) {
    for (int c = 0; c < r.cols; ++c) exact_scalar(r, c);
}
void rays_sse2(const Row &r) {
    for (int c = 0; c < r.cols; ++c) rays_scalar(r, c);
}
#endif

// Defined at the end of the file, under the AVX2 target switch.
void exact_avx2(const Row &r);
void rays_avx2(const Row &r);

yv_pcl_kernel best_kernel() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") ? YV_PCL_KERNEL_AVX2 : YV_PCL_KERNEL_SSE2;
#else
    return YV_PCL_KERNEL_SSE2;
#endif
}

std::atomic<int> g_kernel{YV_PCL_KERNEL_AUTO};

yv_pcl_kernel kernel_in_force() {
    const int k = g_kernel.load(std::memory_order_relaxed);
    if (k != YV_PCL_KERNEL_AUTO) return static_cast<yv_pcl_kernel>(k);
    static const yv_pcl_kernel best = best_kernel();
    return best;
}

// Writes the points of a row-major image of `rows` x `cols` distances; `per_point` floats per
// point (3, or 4 with w). Only the first out_len / per_point points fit: the device calls end
// the scan there, the depth call scans on and writes nothing more, so both give the same.
int project(float *out, int out_len, const float *dist, int rows, int cols, const Model &m,
            int per_point, bool pseudo_color) {
    if (!out || !dist || rows <= 0 || cols <= 0 || out_len < 0) return 0;
    const int room = out_len / per_point;
    if (room == 0) return 0;
    const bool rays = g_mode.load(std::memory_order_relaxed) == YVTOF_PCL_RAYS;
    const yv_pcl_kernel kernel = kernel_in_force();
    void (*row_kernel)(const Row &) = kernel == YV_PCL_KERNEL_AVX2
                                          ? (rays ? rays_avx2 : exact_avx2)
                                          : (rays ? rays_sse2 : exact_sse2);
    const yv_cmap_t cmap = pseudo_color ? yv_cmap_lib_snapshot() : yv_cmap_t{};

    const size_t n = static_cast<size_t>(cols);
    std::unique_ptr<float[]> floats(new (std::nothrow) float[9 * n]);
    std::unique_ptr<double[]> corr_x(new (std::nothrow) double[n]);
    std::unique_ptr<uint8_t[]> valid(new (std::nothrow) uint8_t[n]);
    if (!floats || !corr_x || !valid) {
        yv_log(YV_ERR, "[%s] no memory for a %d-column point cloud\n", __func__, cols);
        return 0;
    }
    Row r{};
    float *u = floats.get(), *root_x = u + n, *ray_x = root_x + n, *ray_z = ray_x + n;
    float *off_x = ray_z + n;
    r.x = off_x + n;
    r.y = r.x + n;
    r.z = r.y + n;
    r.d = r.z + n;
    r.valid = valid.get();
    for (int c = 0; c < cols; ++c) {
        u[c] = static_cast<float>(c - m.cx);
        root_x[c] = std::sqrt(static_cast<float>(m.fx * m.fx + double(u[c]) * u[c]));
        corr_x[c] = u[c] * kCorrection * kCorrectionScale;
        const double exact_root = std::sqrt(m.fx * m.fx + double(u[c]) * u[c]);
        ray_x[c] = static_cast<float>(u[c] / exact_root);
        ray_z[c] = static_cast<float>(m.fx / exact_root);
        off_x[c] = static_cast<float>(corr_x[c]);
    }
    r.cols = cols;
    r.scale = m.scale;
    r.u = u;
    r.root_x = root_x;
    r.corr_x = corr_x.get();
    r.fx = m.fx;
    r.corr_z = m.fx * kCorrection * kCorrectionScale;
    r.ray_x = ray_x;
    r.ray_z = ray_z;
    r.off_x = off_x;
    r.off_z = static_cast<float>(r.corr_z);

    int points = 0;
    for (int row = 0; row < rows; ++row) {
        r.dist = dist + static_cast<size_t>(row) * n;
        r.t = static_cast<float>(row - m.cy);
        r.root_y = std::sqrt(static_cast<float>(m.fy * m.fy + double(r.t) * r.t));
        r.corr_y = r.t * kCorrection * kCorrectionScale;
        const double exact_root = std::sqrt(m.fy * m.fy + double(r.t) * r.t);
        r.ray_y = static_cast<float>(r.t / exact_root);
        r.off_y = static_cast<float>(r.corr_y);
        row_kernel(r);
        auto put = [&](int c) {  // false: no room for the pixel's point
            if (!r.valid[c]) return true;
            if (points == room) return false;
            float *p = out + static_cast<size_t>(per_point) * points;
            p[0] = r.x[c];
            p[1] = r.y[c];
            p[2] = r.z[c];
            if (per_point == 4) {
                p[3] = pseudo_color
                           ? static_cast<float>(yv_cmap_get_color(
                                 &cmap, static_cast<int32_t>(std::trunc(double(r.d[c]) * 1000))))
                           : r.d[c];
            }
            ++points;
            return true;
        };
        int c = 0;
#if defined(__SSE2__)
        // Four valid pixels in a row with room for them: their points go out as one transposed
        // block of four.
        if (!pseudo_color) {
            for (; c + 4 <= cols; c += 4) {
                uint32_t four = 0;
                std::memcpy(&four, r.valid + c, 4);
                if (four == 0x01010101u && points + 4 <= room) {
                    store_four_points(out + static_cast<size_t>(per_point) * points, per_point,
                                      r.x + c, r.y + c, r.z + c, r.d + c);
                    points += 4;
                    continue;
                }
                for (int k = 0; k < 4; ++k)
                    if (!put(c + k)) return points;
            }
        }
#endif
        for (; c < cols; ++c)
            if (!put(c)) return points;
    }
    return points;
}

// The camera model of a device call: the caller's, or the driver's lens scaled to the image.
bool device_model(yvtof_dev_t *dev, yvtof_dev_guard &call, const yvtof_cam_param_t *param,
                  int width, int height, Model *m, const char *fn) {
    if (param) {
        *m = Model{param->cx, param->cy, param->fx, param->fy, param->scale};
        return true;
    }
    yvtof_driver_t *drv =
        call ? std::atomic_ref<yvtof_driver_t *>(call.state()->driver).load() : nullptr;
    if (!dev || !drv || !drv->op || !drv->op->lens_param_get) {
        yv_log(YV_ERR, "[%s] Cannot generate PCL: no lens parameter in driver.\n", fn);
        return false;
    }
    yvtof_lens_param_t lens{};
    if (!drv->op->lens_param_get(drv, &lens, width, height)) return false;
    *m = Model{lens.cx, lens.cy, lens.fx, lens.fy, 1.0f};
    return true;
}

int device_pcl(yvtof_dev_t *dev, float *out, int out_len, const float *dist, int width, int height,
               bool xyzd, uint8_t pseudo_color, const yvtof_cam_param_t *param, const char *fn) {
    if (!dev) return 0;
    yvtof_dev_guard call(dev);  // api_busy while the device is open
    Model m{};
    if (!device_model(dev, call, param, width, height, &m, fn)) return 0;
    return project(out, out_len, dist, height, width, m, xyzd ? 4 : 3, xyzd && pseudo_color != 0);
}

}  // namespace

int yvtof_frame_get_pcl(yvtof_dev_t *dev, float *out, int out_len, const float *dist, int dist_len,
                        int width, int height, const yvtof_cam_param_t *param) {
    (void)dist_len;  // the image size is width x height
    return device_pcl(dev, out, out_len, dist, width, height, false, 0, param, __func__);
}

int yvtof_frame_get_pcl_xyzd(yvtof_dev_t *dev, float *out, int out_len, const float *dist,
                             int dist_len, int width, int height, uint8_t pseudo_color,
                             const yvtof_cam_param_t *param) {
    (void)dist_len;
    return device_pcl(dev, out, out_len, dist, width, height, true, pseudo_color, param, __func__);
}

int yvtof_depth_to_pcl(float *out, int out_len, const float *depth, int rows, int cols,
                       const yvtof_cam_param_t *param) {
    if (!param) return 0;
    const Model m{param->cx, param->cy, param->fx, param->fy, 1.0f};
    return project(out, out_len, depth, rows, cols, m, 3, false);
}

int yvtof_pcl_set_mode(int mode) {
    if (mode != YVTOF_PCL_EXACT && mode != YVTOF_PCL_RAYS) return -1;
    return g_mode.exchange(mode, std::memory_order_relaxed);
}

int yvtof_pcl_has_point(float distance) {
    return has_point(distance) ? 1 : 0;
}

yv_pcl_kernel yv_pcl_force_kernel(yv_pcl_kernel kernel) {
    if (kernel == YV_PCL_KERNEL_AVX2 && best_kernel() != YV_PCL_KERNEL_AVX2)
        kernel = YV_PCL_KERNEL_SSE2;
    g_kernel.store(kernel, std::memory_order_relaxed);
    return kernel_in_force();
}

static_assert(sizeof(yvtof_cam_param_t) == 20);
static_assert(offsetof(yvtof_cam_param_t, fx) == 8);
static_assert(offsetof(yvtof_cam_param_t, scale) == 16);

// The AVX2 kernels: only the code below the target switch is built for AVX2, after every
// header, so no inline function of a header is built for AVX2 here and then chosen by the
// linker for callers on any CPU. Run only where the CPU has AVX2 (kernel_in_force).
#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

inline __m256 minus_in_doubles8(__m256 q, __m256d corr_lo, __m256d corr_hi) {
    const __m256d lo = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(q)), corr_lo);
    const __m256d hi = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(q, 1)), corr_hi);
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

inline int valid_mask8(__m256 v) {
    const __m256 in_range =
        _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ),
                      _mm256_cmp_ps(v, _mm256_set1_ps(kMaxDistance), _CMP_LT_OQ));
    return _mm256_movemask_ps(
        _mm256_and_ps(in_range, _mm256_cmp_ps(v, _mm256_set1_ps(kFill), _CMP_NEQ_UQ)));
}

inline void store_valid8(uint8_t *valid, int mask) {
    std::memcpy(valid, &kValidBytes.bytes[mask], 8);
}

void exact_avx2(const Row &r) {
    const __m256 scale = _mm256_set1_ps(r.scale), t = _mm256_set1_ps(r.t);
    const __m256 root_y = _mm256_set1_ps(r.root_y);
    const __m256d corr_y = _mm256_set1_pd(r.corr_y), corr_z = _mm256_set1_pd(r.corr_z);
    const __m256d fx = _mm256_set1_pd(r.fx);
    int c = 0;
    for (; c + 8 <= r.cols; c += 8) {
        const __m256 v = _mm256_loadu_ps(r.dist + c);
        const __m256 d = _mm256_mul_ps(v, scale);
        const __m256 root_x = _mm256_loadu_ps(r.root_x + c);
        const __m256 qx = _mm256_div_ps(_mm256_mul_ps(_mm256_loadu_ps(r.u + c), d), root_x);
        const __m256 qy = _mm256_div_ps(_mm256_mul_ps(t, d), root_y);
        const __m128 fxd_lo =
            _mm256_cvtpd_ps(_mm256_mul_pd(fx, _mm256_cvtps_pd(_mm256_castps256_ps128(d))));
        const __m128 fxd_hi =
            _mm256_cvtpd_ps(_mm256_mul_pd(fx, _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1))));
        const __m256 qz = _mm256_div_ps(_mm256_set_m128(fxd_hi, fxd_lo), root_x);
        _mm256_storeu_ps(r.x + c, minus_in_doubles8(qx, _mm256_loadu_pd(r.corr_x + c),
                                                    _mm256_loadu_pd(r.corr_x + c + 4)));
        _mm256_storeu_ps(r.y + c, minus_in_doubles8(qy, corr_y, corr_y));
        _mm256_storeu_ps(r.z + c, minus_in_doubles8(qz, corr_z, corr_z));
        _mm256_storeu_ps(r.d + c, d);
        store_valid8(r.valid + c, valid_mask8(v));
    }
    for (; c < r.cols; ++c) exact_scalar(r, c);
}

void rays_avx2(const Row &r) {
    const __m256 scale = _mm256_set1_ps(r.scale);
    const __m256 ray_y = _mm256_set1_ps(r.ray_y), off_y = _mm256_set1_ps(r.off_y);
    const __m256 off_z = _mm256_set1_ps(r.off_z);
    int c = 0;
    for (; c + 8 <= r.cols; c += 8) {
        const __m256 v = _mm256_loadu_ps(r.dist + c);
        const __m256 d = _mm256_mul_ps(v, scale);
        _mm256_storeu_ps(r.x + c, _mm256_sub_ps(_mm256_mul_ps(d, _mm256_loadu_ps(r.ray_x + c)),
                                                _mm256_loadu_ps(r.off_x + c)));
        _mm256_storeu_ps(r.y + c, _mm256_sub_ps(_mm256_mul_ps(d, ray_y), off_y));
        _mm256_storeu_ps(r.z + c,
                         _mm256_sub_ps(_mm256_mul_ps(d, _mm256_loadu_ps(r.ray_z + c)), off_z));
        _mm256_storeu_ps(r.d + c, d);
        store_valid8(r.valid + c, valid_mask8(v));
    }
    for (; c < r.cols; ++c) rays_scalar(r, c);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
namespace {
void exact_avx2(const Row &r) {
    exact_sse2(r);
}
void rays_avx2(const Row &r) {
    rays_sse2(r);
}
}  // namespace
#endif
