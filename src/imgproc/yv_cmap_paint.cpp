#include "yv_cmap_paint.h"

#include <immintrin.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// Metres to whole millimetres, truncated toward zero. A float times 1000 is exact in a double,
// so this equals the extended-precision product. NaN and values beyond 32 bits saturate
// (NaN to the lowest value).
inline int32_t to_millimetres(float metres) {
    const double mm = static_cast<double>(metres) * 1000.0;
    if (!(mm > -2147483649.0)) return INT32_MIN;
    if (mm >= 2147483648.0) return INT32_MAX;
    return static_cast<int32_t>(mm);
}

// The colour word rearranged so that its low bytes are the pixel's bytes in order.
inline uint32_t layout_word(yv_cmap_layout layout, uint32_t c) {
    if (layout == yv_cmap_layout::bgr) return (c & 0xFFu) << 16 | (c & 0xFF00u) | (c >> 16 & 0xFFu);
    return c;
}

// Stores the pixel bytes of word w as pixel i of n. Three-byte pixels are stored as four
// bytes but the last: the extra byte is the next pixel's, which is written after it.
template <yv_cmap_layout L>
inline void put(uint8_t *out, int i, int n, uint32_t w) {
    if constexpr (L == yv_cmap_layout::rgbx) {
        std::memcpy(out + 4 * static_cast<size_t>(i), &w, 4);
    } else if (i + 1 < n) {
        std::memcpy(out + 3 * static_cast<size_t>(i), &w, 4);
    } else {
        uint8_t *p = out + 3 * static_cast<size_t>(i);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
        p[2] = static_cast<uint8_t>(w >> 16);
    }
}

template <yv_cmap_layout L>
void paint_per_pixel(const yv_cmap_t &map, const float *in, int n, uint8_t *out) {
    for (int i = 0; i < n; ++i)
        put<L>(out, i, n, layout_word(L, yv_cmap_get_color(&map, to_millimetres(in[i]))));
}

// ---- the millimetre table ----

// Ranges wider than this are looked up per pixel (the table would outgrow the caches).
constexpr int64_t kTableMaxSpan = int64_t{1} << 17;
// The vector paths need every in-range millimetre, and its neighbours, exact in a float.
constexpr int32_t kTableMaxMagnitude = (1 << 24) - 2;

// words: the colour of each millimetre of the range, then the slot of everything outside
// it (0), then the three marker colours.
struct MillimetreTable {
    const uint32_t *rgb_map = nullptr;
    int32_t color_num = 0;
    int32_t range_min = 0;
    int32_t range_max = -1;
    float color_scale = 0.0f;
    yv_cmap_layout layout = yv_cmap_layout::rgb;
    std::vector<uint32_t> words;

    uint32_t outside() const { return static_cast<uint32_t>(range_max - range_min) + 1; }
};

bool table_serves(const yv_cmap_t &map) {
    const int64_t span = int64_t{map.range_max} - map.range_min;
    return map.rgb_map != nullptr && map.color_num > 0 && span >= 0 && span <= kTableMaxSpan &&
           map.range_min > -kTableMaxMagnitude && map.range_max < kTableMaxMagnitude;
}

// Building a table costs a lookup per millimetre: worth it when the image has about as
// many pixels, or the table is small.
bool table_pays(const yv_cmap_t &map, int n) {
    return int64_t{map.range_max} - map.range_min <= (n > 8192 ? n : 8192);
}

// The calling thread's table for this map, range and layout; built when any of them changed.
const MillimetreTable *table_for(const yv_cmap_t &map, yv_cmap_layout layout) {
    thread_local MillimetreTable t;
    if (t.rgb_map == map.rgb_map && t.color_num == map.color_num && t.range_min == map.range_min &&
        t.range_max == map.range_max && t.color_scale == map.color_scale && t.layout == layout &&
        !t.words.empty())
        return &t;
    const auto span = static_cast<size_t>(map.range_max - map.range_min);
    t.rgb_map = nullptr;  // invalid until rebuilt
    try {
        t.words.resize(span + 5);
    } catch (const std::bad_alloc &) {
        t.words.clear();
        return nullptr;
    }
    for (size_t off = 0; off <= span; ++off)
        t.words[off] =
            layout_word(layout, yv_cmap_get_color(&map, map.range_min + static_cast<int32_t>(off)));
    t.words[span + 1] = 0;
    t.words[span + 2] = layout_word(layout, yv_cmap_get_color(&map, YV_CMAP_LOW_AMPLITUDE));
    t.words[span + 3] = layout_word(layout, yv_cmap_get_color(&map, YV_CMAP_SATURATED));
    t.words[span + 4] = layout_word(layout, yv_cmap_get_color(&map, YV_CMAP_ADC_OVERFLOW));
    t.rgb_map = map.rgb_map;
    t.color_num = map.color_num;
    t.range_min = map.range_min;
    t.range_max = map.range_max;
    t.color_scale = map.color_scale;
    t.layout = layout;
    return &t;
}

// Table slot of millimetre value mm.
inline uint32_t slot_of(const MillimetreTable &t, int32_t mm) {
    const uint32_t off = static_cast<uint32_t>(mm) - static_cast<uint32_t>(t.range_min);
    if (off < t.outside()) return off;
    switch (mm) {
        case YV_CMAP_LOW_AMPLITUDE:
            return t.outside() + 1;
        case YV_CMAP_SATURATED:
            return t.outside() + 2;
        case YV_CMAP_ADC_OVERFLOW:
            return t.outside() + 3;
        default:
            return t.outside();
    }
}

// Slots of pixels are computed a block at a time with vectors, then read from the table.
constexpr int kBlock = 256;

// Slots of 4 millimetre values (as int32): inside the range the offset, else the outside
// or marker slot. Markers inside the range have their colour in the range's part already.
inline __m128i slots_x4(__m128i mm, __m128i range_min, __m128i outside_biased, __m128i outside) {
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const __m128i off = _mm_sub_epi32(mm, range_min);
    const __m128i out = _mm_cmpgt_epi32(_mm_xor_si128(off, bias), outside_biased);
    __m128i other = outside;
    other = _mm_add_epi32(other,
                          _mm_and_si128(_mm_cmpeq_epi32(mm, _mm_set1_epi32(YV_CMAP_LOW_AMPLITUDE)),
                                        _mm_set1_epi32(1)));
    other = _mm_add_epi32(
        other,
        _mm_and_si128(_mm_cmpeq_epi32(mm, _mm_set1_epi32(YV_CMAP_SATURATED)), _mm_set1_epi32(2)));
    other = _mm_add_epi32(other,
                          _mm_and_si128(_mm_cmpeq_epi32(mm, _mm_set1_epi32(YV_CMAP_ADC_OVERFLOW)),
                                        _mm_set1_epi32(3)));
    return _mm_or_si128(_mm_andnot_si128(out, off), _mm_and_si128(out, other));
}

// Baseline: millimetres through the exact double product; beyond 32 bits and NaN give
// 0x80000000, outside every range the table serves, as the saturated values are.
void slots_sse2(const MillimetreTable &t, const float *in, int n, uint32_t *slots) {
    const __m128i range_min = _mm_set1_epi32(t.range_min);
    // Offsets up to outside - 1 are inside: compare biased offsets against that.
    const __m128i outside_biased =
        _mm_set1_epi32(static_cast<int32_t>((t.outside() - 1) ^ 0x80000000u));
    const __m128i outside = _mm_set1_epi32(static_cast<int32_t>(t.outside()));
    const __m128d k = _mm_set1_pd(1000.0);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(in + i);
        const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(v), k));
        const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), k));
        const __m128i mm = _mm_unpacklo_epi64(lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(slots + i),
                         slots_x4(mm, range_min, outside_biased, outside));
    }
    for (; i < n; ++i) slots[i] = slot_of(t, to_millimetres(in[i]));
}

// AVX2 + FMA: p = value x 1000 as a float; where the exact product lies nearer to zero than
// p (the fused product minus p tells), p's neighbour toward zero truncates as the exact
// product does, for every magnitude below 2^24; larger ones, infinities and NaN land
// outside every range the table serves.
__attribute__((target("avx2,fma"))) void slots_avx2(const MillimetreTable &t, const float *in,
                                                    int n, uint32_t *slots) {
    const __m256i range_min = _mm256_set1_epi32(t.range_min);
    const __m256i outside_biased =
        _mm256_set1_epi32(static_cast<int32_t>((t.outside() - 1) ^ 0x80000000u));
    const __m256i outside = _mm256_set1_epi32(static_cast<int32_t>(t.outside()));
    const __m256i bias = _mm256_set1_epi32(INT32_MIN);
    const __m256 k = _mm256_set1_ps(1000.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        const __m256 p = _mm256_mul_ps(v, k);
        const __m256 err = _mm256_fmsub_ps(v, k, p);
        const __m256 nearer_zero =
            _mm256_cmp_ps(_mm256_mul_ps(err, p), _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256i mm = _mm256_cvttps_epi32(_mm256_castsi256_ps(
            _mm256_add_epi32(_mm256_castps_si256(p), _mm256_castps_si256(nearer_zero))));
        const __m256i off = _mm256_sub_epi32(mm, range_min);
        const __m256i out = _mm256_cmpgt_epi32(_mm256_xor_si256(off, bias), outside_biased);
        __m256i other = outside;
        other = _mm256_add_epi32(
            other,
            _mm256_and_si256(_mm256_cmpeq_epi32(mm, _mm256_set1_epi32(YV_CMAP_LOW_AMPLITUDE)),
                             _mm256_set1_epi32(1)));
        other = _mm256_add_epi32(
            other, _mm256_and_si256(_mm256_cmpeq_epi32(mm, _mm256_set1_epi32(YV_CMAP_SATURATED)),
                                    _mm256_set1_epi32(2)));
        other = _mm256_add_epi32(
            other, _mm256_and_si256(_mm256_cmpeq_epi32(mm, _mm256_set1_epi32(YV_CMAP_ADC_OVERFLOW)),
                                    _mm256_set1_epi32(3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(slots + i),
                            _mm256_blendv_epi8(off, other, out));
    }
    for (; i < n; ++i) slots[i] = slot_of(t, to_millimetres(in[i]));
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

template <yv_cmap_layout L>
void paint_table(const MillimetreTable &t, bool avx2, const float *in, int n, uint8_t *out) {
    constexpr size_t kBytes = L == yv_cmap_layout::rgbx ? 4 : 3;
    const uint32_t *words = t.words.data();
    uint32_t slots[kBlock];
    for (int start = 0; start < n; start += kBlock) {
        const int m = n - start < kBlock ? n - start : kBlock;
        if (avx2)
            slots_avx2(t, in + start, m, slots);
        else
            slots_sse2(t, in + start, m, slots);
        // Every pixel but the image's last is stored as four bytes (see put).
        const int whole = start + m == n ? m - 1 : m;
        uint8_t *dst = out + static_cast<size_t>(start) * kBytes;
        for (int j = 0; j < whole; ++j, dst += kBytes) std::memcpy(dst, &words[slots[j]], 4);
        if (whole < m) put<L>(out, n - 1, n, words[slots[m - 1]]);
    }
}

template <yv_cmap_layout L>
bool paint(const yv_cmap_t &map, const float *in, int n, uint8_t *out, yv_cmap_method method) {
    if (method == yv_cmap_method::automatic)
        method = !table_serves(map) || !table_pays(map, n) ? yv_cmap_method::per_pixel
                 : cpu_has_avx2()                          ? yv_cmap_method::table_avx2
                                                           : yv_cmap_method::table_baseline;
    if (method == yv_cmap_method::per_pixel) {
        paint_per_pixel<L>(map, in, n, out);
        return true;
    }
    const bool avx2 = method == yv_cmap_method::table_avx2;
    if ((avx2 && !cpu_has_avx2()) || !table_serves(map)) return false;
    const MillimetreTable *t = table_for(map, L);
    if (t == nullptr) {
        paint_per_pixel<L>(map, in, n, out);
        return true;
    }
    paint_table<L>(*t, avx2, in, n, out);
    return true;
}

}  // namespace

bool yv_cmap_paint(const yv_cmap_t &map, yv_cmap_layout layout, const float *in, int n,
                   uint8_t *out, yv_cmap_method method) {
    if (n <= 0) return true;
    switch (layout) {
        case yv_cmap_layout::rgb:
            return paint<yv_cmap_layout::rgb>(map, in, n, out, method);
        case yv_cmap_layout::rgbx:
            return paint<yv_cmap_layout::rgbx>(map, in, n, out, method);
        case yv_cmap_layout::bgr:
            return paint<yv_cmap_layout::bgr>(map, in, n, out, method);
    }
    return false;
}
