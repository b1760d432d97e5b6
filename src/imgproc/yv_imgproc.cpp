#include "yv_imgproc.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "yv_log.h"
#include "yv_mat3.h"

// The initialiser is positional: its values must follow the member order of yvtof_lens_param_t.
const yvtof_lens_param_t len_param_hx_20250 = {
    324.00744, 220.10985, 638.66337, 638.51692, -0.27313, 0.14523, -0.00099, 0.00032, 0.0, 640, 480,
};

// The plan of one image size: the source pixel of each output pixel (-1: the fill), and the
// output cut into runs that take the fill or each their own source pixel.
struct yv_remap_plan {
    struct run {
        uint32_t start;
        uint32_t length;
        bool fill;
    };
    int src_w = 0;
    int src_h = 0;
    std::vector<int32_t> source;
    std::vector<run> runs;
};

// A map's plans: published once built, so remaps read them without the lock.
struct yv_remap_plans {
    static constexpr int kSizes = 4;
    std::mutex build;
    std::atomic<yv_remap_plan *> plan[kSizes] = {};
    ~yv_remap_plans() {
        for (auto &p : plan) delete p.load(std::memory_order_relaxed);
    }
};

void yv_calib_len_undistort_points(const float *src_uv, float *dst_xy, int n,
                                   const yvtof_lens_param_t *lens) {
    // Zero focal lengths are not caught here; yv_calib_len_init_map rejects them before it calls
    // this function.
    const double ifx = 1.0 / lens->fx, ify = 1.0 / lens->fy;
    const double k1 = lens->k1, k2 = lens->k2, k3 = lens->k3, p1 = lens->p1, p2 = lens->p2;
    for (int i = 0; i < n; ++i) {
        // Both coordinates are read before either result is stored, which is what lets src_uv and
        // dst_xy be the same array.
        const double x0 = (src_uv[2 * i] - lens->cx) * ifx;
        const double y0 = (src_uv[2 * i + 1] - lens->cy) * ify;
        double x = x0, y = y0;
        // The distortion has no closed inverse, so each pass evaluates it at the current estimate
        // and solves again from x0, y0. With k1 = -0.25 alone and the point (0.5, 0), the first
        // pass gives 0.5 / 0.9375 = 0.533 and the second 0.538. There is no convergence test.
        for (int pass = 0; pass < 5; ++pass) {
            const double r2 = x * x + y * y;
            const double icdist = 1.0 / (1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2);
            const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
            const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
            x = (x0 - dx) * icdist;
            y = (y0 - dy) * icdist;
        }
        dst_xy[2 * i] = static_cast<float>(x);
        dst_xy[2 * i + 1] = static_cast<float>(y);
    }
}

namespace {

struct outer_rect {
    float x, y, w, h;
};

// Bounding box of the undistorted 9 x 9 grid over the whole image, edges x = W and y = H
// included.
outer_rect _len_outer_rect(const yvtof_lens_param_t *lens) {
    constexpr int kGrid = 9;
    float pts[kGrid * kGrid * 2];
    const float w = static_cast<float>(lens->width), h = static_cast<float>(lens->height);
    for (int r = 0; r < kGrid; ++r) {
        for (int c = 0; c < kGrid; ++c) {
            // For a width of 640 the columns lie at 0, 80, ... 640. Points between the corners are
            // needed because a curved edge can reach its extreme away from them.
            pts[(r * kGrid + c) * 2] = static_cast<float>(c) * w / 8.0f;
            pts[(r * kGrid + c) * 2 + 1] = static_cast<float>(r) * h / 8.0f;
        }
    }
    yv_calib_len_undistort_points(pts, pts, kGrid * kGrid, lens);

    float x_min = FLT_MAX, y_min = FLT_MAX, x_max = -FLT_MAX, y_max = -FLT_MAX;
    for (int i = 0; i < kGrid * kGrid; ++i) {
        const float x = pts[2 * i], y = pts[2 * i + 1];
        // One bad point voids the outline; the caller rejects the zero size returned here.
        if (!std::isfinite(x) || !std::isfinite(y)) return {0, 0, 0, 0};
        if (x < x_min) x_min = x;
        if (x > x_max) x_max = x;
        if (y < y_min) y_min = y;
        if (y > y_max) y_max = y;
    }
    return {x_min, y_min, x_max - x_min, y_max - y_min};
}

// Finite values are checked first because NaN would pass the comparisons with zero. The pixel
// limit keeps the width x height result of yv_calib_len_init_map within int.
bool _len_is_usable(const yvtof_lens_param_t *lens) {
    const double values[] = {lens->cx, lens->cy, lens->fx, lens->fy, lens->k1,
                             lens->k2, lens->p1, lens->p2, lens->k3};
    for (double v : values)
        if (!std::isfinite(v)) return false;
    if (lens->fx == 0.0 || lens->fy == 0.0) return false;
    if (lens->width < 2 || lens->height < 2) return false;
    return static_cast<int64_t>(lens->width) * lens->height <= INT_MAX;
}

}  // namespace

int yv_calib_len_init_map(yv_calib_len_map_t *map, const yvtof_lens_param_t *lens) {
    if (!map) return 0;
    // The record owns its tables: rebuilding must not leak the previous ones.
    yv_calib_len_uninit_map(map);
    map->map_x = nullptr;
    map->map_y = nullptr;
    map->width = 0;
    map->height = 0;
    map->plans = nullptr;
    if (!lens || !_len_is_usable(lens)) {
        yv_log(YV_ERR, "[%s] unusable lens parameters\n", __func__);
        return 0;
    }

    const int w = lens->width, h = lens->height;
    const outer_rect rect = _len_outer_rect(lens);
    if (!(rect.w > 0.0f) || !(rect.h > 0.0f) || !std::isfinite(rect.w) || !std::isfinite(rect.h)) {
        yv_log(YV_ERR, "[%s] lens has an empty undistorted outline\n", __func__);
        return 0;
    }

    // New camera matrix: the whole outline fits into the image.
    const double nfx = (w - 1) / static_cast<double>(rect.w);
    const double nfy = (h - 1) / static_cast<double>(rect.h);
    const double ncx = -nfx * rect.x, ncy = -nfy * rect.y;
    const mat3 k_new = mat3_create({nfx, 0, ncx, 0, nfy, ncy, 0, 0, 1});
    mat3 k_new_inv;
    if (!mat3_inverse(&k_new_inv, &k_new)) {
        yv_log(YV_ERR, "[%s] singular undistorted camera matrix\n", __func__);
        return 0;
    }

    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::unique_ptr<float[]> table_x(new (std::nothrow) float[count]);
    std::unique_ptr<float[]> table_y(new (std::nothrow) float[count]);
    if (!table_x || !table_y) {
        yv_log(YV_ERR, "[%s] no memory for a %dx%d map\n", __func__, w, h);
        return 0;
    }

    const double fx = lens->fx, fy = lens->fy, cx = lens->cx, cy = lens->cy;
    const double k1 = lens->k1, k2 = lens->k2, k3 = lens->k3, p1 = lens->p1, p2 = lens->p2;
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            double p[3];
            mat3_mul_vec(&k_new_inv, {static_cast<double>(u), static_cast<double>(v), 1.0}, p);
            const double x = p[0] / p[2], y = p[1] / p[2];
            const double r2 = x * x + y * y;
            const double kr = 1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
            const size_t at = static_cast<size_t>(v) * w + u;
            table_x[at] =
                static_cast<float>(fx * (x * kr + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x)) + cx);
            table_y[at] =
                static_cast<float>(fy * (y * kr + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y) + cy);
        }
    }

    map->map_x = table_x.release();
    map->map_y = table_y.release();
    map->width = w;
    map->height = h;
    map->plans = new (std::nothrow) yv_remap_plans;  // without it remaps read the tables
    map->ready = 1;
    return w * h;
}

void yv_calib_len_uninit_map(yv_calib_len_map_t *map) {
    if (!map || !map->ready) return;
    delete[] map->map_x;
    delete[] map->map_y;
    delete map->plans;
    map->map_x = nullptr;
    map->map_y = nullptr;
    map->plans = nullptr;
    map->ready = 0;
}

namespace {

// Map coordinates are divided by the integer scale of map to image. For a power of two the
// reciprocal is exact, so the cheaper multiplication gives the same result.
struct div_by {
    float d;
    float operator()(float v) const { return v / d; }
};
// r must be an exact reciprocal: a rounded one, such as 1/3, could push a coordinate across the
// boundary between two pixels.
struct mul_by {
    float r;
    float operator()(float v) const { return v * r; }
};

// Nearest source index of a scaled map coordinate: the coordinate plus 0.5 truncated toward
// zero, or -1 when that falls outside [0, size). Tested in floating point before converting,
// so NaN and huge coordinates are simply out of range.
inline int _nearest_index(float scaled, int size) {
    // With size 320, 3.6 gives 4.1 and index 4, while 319.5 gives 320 and is rejected. Truncation
    // toward zero also brings coordinates just above -1.5 to index 0.
    const double t = static_cast<double>(scaled) + 0.5;
    return (t > -1.0 && t < size) ? static_cast<int>(t) : -1;
}

// Source pixel (y x src_w + x) of every output pixel, or -1 where it takes the fill; visit
// gets each output pixel's offset and source in row order.
template <typename Scale, typename Visit>
void _for_each_source(const yv_calib_len_map_t *map, int src_w, int src_h, Scale scale_x,
                      Scale scale_y, Visit visit) {
    const int sx = map->width / src_w, sy = map->height / src_h;
    for (int j = 0; j < src_h; ++j) {
        const size_t map_row = static_cast<size_t>(j) * sy * map->width;
        const float *mx = map->map_x + map_row;
        const float *my = map->map_y + map_row;
        const size_t out_row = static_cast<size_t>(j) * src_w;
        for (int i = 0; i < src_w; ++i) {
            const int x = _nearest_index(scale_x(mx[static_cast<size_t>(i) * sx]), src_w);
            const int y = _nearest_index(scale_y(my[static_cast<size_t>(i) * sx]), src_h);
            visit(out_row + i, (x | y) >= 0 ? y * src_w + x : -1);
        }
    }
}

// Remap straight from the tables.
template <typename Scale>
void _remap(const yv_calib_len_map_t *map, float *dst, const float *src, int src_w, int src_h,
            float fill, Scale scale_x, Scale scale_y) {
    _for_each_source(map, src_w, src_h, scale_x, scale_y, [&](size_t at, int source) {
        // Select without a branch: the border of an undistorted image is irregular.
        const float value = src[source >= 0 ? source : 0];
        dst[at] = source >= 0 ? value : fill;
    });
}

template <typename Scale>
void _build_plan(const yv_calib_len_map_t *map, yv_remap_plan *plan, Scale scale_x, Scale scale_y) {
    plan->source.resize(static_cast<size_t>(plan->src_w) * plan->src_h);
    _for_each_source(map, plan->src_w, plan->src_h, scale_x, scale_y, [&](size_t at, int source) {
        plan->source[at] = source;
        const bool fill = source < 0;
        if (plan->runs.empty() || plan->runs.back().fill != fill)
            plan->runs.push_back({static_cast<uint32_t>(at), 0, fill});
        ++plan->runs.back().length;
    });
}

void _remap_planned(const yv_remap_plan &plan, float *dst, const float *src, float fill) {
    const int32_t *source = plan.source.data();
    for (const yv_remap_plan::run &r : plan.runs) {
        float *out = dst + r.start;
        if (r.fill) {
            std::fill_n(out, r.length, fill);
        } else {
            const int32_t *from = source + r.start;
            for (uint32_t k = 0; k < r.length; ++k) out[k] = src[from[k]];
        }
    }
}

// Defined at the end of the file, under the AVX2 target switch: the remap of a map at the
// image's own size straight from its tables, eight pixels a step; only where the CPU has AVX2.
void _remap_same_size_avx2(const yv_calib_len_map_t *map, float *dst, const float *src, int w,
                           int h, float fill);

bool _has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

bool _is_pow2(int v) {
    // Clearing the lowest set bit leaves zero only for a power of two: 4 & 3 is 0, 6 & 5 is 4. A
    // scale of 1 counts as one.
    return v > 0 && (v & (v - 1)) == 0;
}

// The plan of this image size: found among those built, else built now; nullptr when the map
// has no plans, all their places are taken or memory runs out.
const yv_remap_plan *_plan_for(const yv_calib_len_map_t *map, int src_w, int src_h) {
    yv_remap_plans *plans = map->plans;
    if (plans == nullptr) return nullptr;
    for (auto &slot : plans->plan) {
        const yv_remap_plan *p = slot.load(std::memory_order_acquire);
        if (p != nullptr && p->src_w == src_w && p->src_h == src_h) return p;
    }
    std::lock_guard<std::mutex> lock(plans->build);
    for (auto &slot : plans->plan) {
        yv_remap_plan *p = slot.load(std::memory_order_relaxed);
        if (p != nullptr) {
            if (p->src_w == src_w && p->src_h == src_h) return p;  // built meanwhile
            continue;
        }
        auto plan = std::make_unique<yv_remap_plan>();
        plan->src_w = src_w;
        plan->src_h = src_h;
        const int sx = map->width / src_w, sy = map->height / src_h;
        try {
            if (_is_pow2(sx) && _is_pow2(sy))
                _build_plan(map, plan.get(), mul_by{1.0f / sx}, mul_by{1.0f / sy});
            else
                _build_plan(map, plan.get(), div_by{static_cast<float>(sx)},
                            div_by{static_cast<float>(sy)});
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        slot.store(plan.get(), std::memory_order_release);
        return plan.release();
    }
    return nullptr;
}

}  // namespace

int yv_calib_len_undistort(const yv_calib_len_map_t *map, float *dst, int dst_len, const float *src,
                           int src_w, int src_h, float fill) {
    if (src_w <= 0 || src_h <= 0) return 1;
    const bool usable =
        map && map->ready && map->map_x && map->map_y && map->width > 0 && map->height > 0;
    const int map_w = map ? map->width : 0, map_h = map ? map->height : 0;
    if (!usable || map_w % src_w != 0 || map_h % src_h != 0) {
        yv_log(YV_ERR, "[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", __func__, map_w,
               map_h, src_w, src_h);
        return 0;
    }
    if (static_cast<int64_t>(dst_len) < static_cast<int64_t>(src_w) * src_h) {
        yv_log(YV_ERR, "[%s] Wrong parameter: %dx%d > dst_len=%d\n", __func__, src_w, src_h,
               dst_len);
        return 0;
    }
    if (!dst || !src) {
        yv_log(YV_ERR, "[%s] Wrong parameter: NULL image\n", __func__);
        return 0;
    }

    if (const yv_remap_plan *plan = _plan_for(map, src_w, src_h)) {
        _remap_planned(*plan, dst, src, fill);
        return 1;
    }
    const int sx = map_w / src_w, sy = map_h / src_h;
    if (sx == 1 && sy == 1 && src_w < (1 << 23) && src_h < (1 << 23) && _has_avx2()) {
        _remap_same_size_avx2(map, dst, src, src_w, src_h, fill);
        return 1;
    }
    if (_is_pow2(sx) && _is_pow2(sy))
        _remap(map, dst, src, src_w, src_h, fill, mul_by{1.0f / sx}, mul_by{1.0f / sy});
    else
        _remap(map, dst, src, src_w, src_h, fill, div_by{static_cast<float>(sx)},
               div_by{static_cast<float>(sy)});
    return 1;
}

// Only the code below the target switch is built for AVX2, after every header, so no inline
// function of a header is built for AVX2 here and then chosen by the linker for other CPUs.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

// _nearest_index of eight coordinates at scale 1 in float steps: t = c + 0.5 lies in (-1, size)
// exactly when c lies in (-1.5, size - 0.5); below c = 0.5 its truncation is 0, and from there
// to 2^23 the float sum c + 0.5f truncates to the same integer as the exact sum (checked for
// every float in that range), the sizes being far smaller.
inline __m256i _nearest_indices(__m256 c, int size, __m256 *valid) {
    *valid = _mm256_and_ps(
        _mm256_cmp_ps(c, _mm256_set1_ps(-1.5f), _CMP_GT_OQ),
        _mm256_cmp_ps(c, _mm256_set1_ps(static_cast<float>(size) - 0.5f), _CMP_LT_OQ));
    const __m256i index = _mm256_cvttps_epi32(_mm256_add_ps(c, _mm256_set1_ps(0.5f)));
    const __m256 below_half = _mm256_cmp_ps(c, _mm256_set1_ps(0.5f), _CMP_LT_OQ);
    return _mm256_andnot_si256(_mm256_castps_si256(below_half), index);
}

void _remap_same_size_avx2(const yv_calib_len_map_t *map, float *dst, const float *src, int w,
                           int h, float fill) {
    const __m256 fills = _mm256_set1_ps(fill);
    const __m256i row_len = _mm256_set1_epi32(w);
    for (int j = 0; j < h; ++j) {
        const size_t row = static_cast<size_t>(j) * w;
        const float *mx = map->map_x + row, *my = map->map_y + row;
        float *out = dst + row;
        int i = 0;
        for (; i + 8 <= w; i += 8) {
            __m256 valid_x, valid_y;
            const __m256i x = _nearest_indices(_mm256_loadu_ps(mx + i), w, &valid_x);
            const __m256i y = _nearest_indices(_mm256_loadu_ps(my + i), h, &valid_y);
            const __m256 valid = _mm256_and_ps(valid_x, valid_y);
            // Lanes without a source read pixel 0 and take the fill after.
            const __m256i source = _mm256_and_si256(
                _mm256_add_epi32(_mm256_mullo_epi32(y, row_len), x), _mm256_castps_si256(valid));
            alignas(32) int32_t at[8];
            alignas(32) float value[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(at), source);
            // Scalar loads: faster than the gather instruction on the core measured (Zen 5).
            for (int k = 0; k < 8; ++k) value[k] = src[at[k]];
            _mm256_storeu_ps(out + i, _mm256_blendv_ps(fills, _mm256_load_ps(value), valid));
        }
        for (; i < w; ++i) {
            const int x = _nearest_index(mx[i], w), y = _nearest_index(my[i], h);
            out[i] = (x | y) >= 0 ? src[static_cast<size_t>(y) * w + x] : fill;
        }
    }
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
namespace {
void _remap_same_size_avx2(const yv_calib_len_map_t *, float *, const float *, int, int, float) {}
}  // namespace
#endif
