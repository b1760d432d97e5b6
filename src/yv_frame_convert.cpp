#include "yv_frame_convert.h"

#include <immintrin.h>

#include <cstring>

namespace {

// ---- scalar rules, also the tails of the vector loops ----

int32_t trunc_i32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t trunc_i64(double v) {
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

uint16_t dist_to_u16(float v) {
    return static_cast<uint16_t>(trunc_i32(static_cast<double>(v) * 1000.0));
}
uint32_t dist_to_u32(float v) {
    return static_cast<uint32_t>(trunc_i64(static_cast<double>(v) * 1000.0));
}
uint16_t gray_to_u16(float v) {
    return static_cast<uint16_t>(trunc_i32(v));
}
uint8_t gray_to_u8(float v) {
    return static_cast<uint8_t>(trunc_i32(v));
}

// code x 0.001 rounds to the same float as code / 1000.0 (checked for every 32-bit code):
// the quotient never lies near enough to a point halfway between two floats for the
// product's error (2^-52) to matter.
float code_to_metres(uint32_t code) {
    return static_cast<float>(code * 0.001);
}

template <typename T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- vector pieces ----

// value x 1000 of 4 floats, truncated to 32 bits (0x80000000 for NaN and beyond the range,
// as the scalar rule gives).
inline __m128i dist_mm_x4(__m128 v) {
    const __m128d k = _mm_set1_pd(1000.0);
    const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(v), k));
    const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), k));
    return _mm_unpacklo_epi64(lo, hi);
}

// Low 16 bits of 8 int32, packed.
inline __m128i low16_x8(__m128i a, __m128i b) {
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// 4 int32 codes to metres by the product (callers keep codes below kExactByProduct).
inline __m128 metres_x4(__m128i codes) {
    const __m128d k = _mm_set1_pd(0.001);
    const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(codes), k));
    const __m128 hi =
        _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(codes, codes)), k));
    return _mm_movelh_ps(lo, hi);
}

void dist_to_u16_sse2(const float *src, uint16_t *dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = dist_mm_x4(_mm_loadu_ps(src + i));
        const __m128i b = dist_mm_x4(_mm_loadu_ps(src + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), low16_x8(a, b));
    }
    for (; i < n; ++i) dst[i] = dist_to_u16(src[i]);
}

void dist_to_u32_sse2(const float *src, uint32_t *dst, size_t n) {
    size_t i = 0;
    const __m128i overflow = _mm_set1_epi32(INT32_MIN);
    for (; i + 4 <= n; i += 4) {
        const __m128i mm = dist_mm_x4(_mm_loadu_ps(src + i));
        // Beyond 32 bits the 64-bit truncation has other low bits: take the scalar rule.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(mm, overflow)) != 0) {
            for (size_t k = i; k < i + 4; ++k) dst[k] = dist_to_u32(src[k]);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), mm);
        }
    }
    for (; i < n; ++i) dst[i] = dist_to_u32(src[i]);
}

void gray_to_u16_sse2(const float *src, uint16_t *dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_cvttps_epi32(_mm_loadu_ps(src + i));
        const __m128i b = _mm_cvttps_epi32(_mm_loadu_ps(src + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), low16_x8(a, b));
    }
    for (; i < n; ++i) dst[i] = gray_to_u16(src[i]);
}

void gray_to_u8_sse2(const float *src, uint8_t *dst, size_t n) {
    size_t i = 0;
    const __m128i low8 = _mm_set1_epi32(0xFF);
    for (; i + 16 <= n; i += 16) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(src + i + 4 * k)), low8);
        const __m128i lo = _mm_packs_epi32(v[0], v[1]);
        const __m128i hi = _mm_packs_epi32(v[2], v[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(lo, hi));
    }
    for (; i < n; ++i) dst[i] = gray_to_u8(src[i]);
}

void u16_to_dist_sse2(const uint8_t *raw, float *dst, size_t n) {
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + 2 * i));
        const __m128 lo = metres_x4(_mm_unpacklo_epi16(codes, zero));
        const __m128 hi = metres_x4(_mm_unpackhi_epi16(codes, zero));
        _mm_storeu_ps(dst + i, lo);
        _mm_storeu_ps(dst + i + 4, hi);
    }
    for (; i < n; ++i) dst[i] = code_to_metres(load<uint16_t>(raw + 2 * i));
}

void u32_to_dist_sse2(const uint8_t *raw, float *dst, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + 4 * i));
        // Codes of 2^31 and more look negative to the signed conversion.
        if (_mm_movemask_ps(_mm_castsi128_ps(codes)) != 0) {
            uint32_t c[4];
            std::memcpy(c, raw + 4 * i, sizeof c);
            for (int k = 0; k < 4; ++k) dst[i + k] = code_to_metres(c[k]);
        } else {
            _mm_storeu_ps(dst + i, metres_x4(codes));
        }
    }
    for (; i < n; ++i) dst[i] = code_to_metres(load<uint32_t>(raw + 4 * i));
}

void u16_to_gray_sse2(const uint8_t *raw, float *dst, size_t n) {
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + 2 * i));
        const __m128 lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(codes, zero));
        const __m128 hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(codes, zero));
        _mm_storeu_ps(dst + i, lo);
        _mm_storeu_ps(dst + i + 4, hi);
    }
    for (; i < n; ++i) dst[i] = static_cast<float>(load<uint16_t>(raw + 2 * i));
}

void u8_to_gray_sse2(const uint8_t *raw, float *dst, size_t n) {
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i));
        const __m128i lo16 = _mm_unpacklo_epi8(codes, zero);
        const __m128i hi16 = _mm_unpackhi_epi8(codes, zero);
        const __m128 f[4] = {
            _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo16, zero)),
            _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo16, zero)),
            _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi16, zero)),
            _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi16, zero)),
        };
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(dst + i + 4 * k, f[k]);
    }
    for (; i < n; ++i) dst[i] = static_cast<float>(raw[i]);
}

// ---- AVX2 + FMA: single-precision arithmetic, exact by a correction ----
//
// Saving: p = value x 1000 rounded to a float truncates like the exact product unless p is
// a whole number the exact product lies just short of (toward zero); the fused product
// minus p tells that side exactly. From 2^24 on the float spacing exceeds 1 and a group
// takes the scalar rule.
// Loading: q = code x (1/1000) corrected once by its fused remainder is the correctly
// rounded quotient, the float the double quotient rounds to (checked for every code below
// 2^24); larger codes take the scalar rule.

constexpr float kFloatSpacingOne = 16777216.0f;  // 2^24

// value x 1000 of 8 floats truncated to 32 bits, with the lanes whose product reaches 2^24
// or is not a number flagged in *large (the 64-bit truncation of NaN has other low bits).
__attribute__((target("avx2,fma"))) inline __m256i dist_mm_x8(__m256 v, __m256 *large) {
    const __m256 k = _mm256_set1_ps(1000.0f);
    const __m256 p = _mm256_mul_ps(v, k);
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), p);
    *large = _mm256_or_ps(*large,
                          _mm256_cmp_ps(magnitude, _mm256_set1_ps(kFloatSpacingOne), _CMP_NLT_UQ));
    // Where the exact product lies nearer to zero than p, truncate p's neighbour toward zero
    // instead (the float bits minus one): below 2^24 it truncates as the exact product does.
    const __m256 err = _mm256_fmsub_ps(v, k, p);
    const __m256 nearer_zero =
        _mm256_cmp_ps(_mm256_mul_ps(err, p), _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256i bits = _mm256_add_epi32(_mm256_castps_si256(p), _mm256_castps_si256(nearer_zero));
    return _mm256_cvttps_epi32(_mm256_castsi256_ps(bits));
}

// Low 16 bits of 16 int32 in order.
__attribute__((target("avx2"))) inline __m256i low16_x16(__m256i a, __m256i b) {
    const __m256i mask = _mm256_set1_epi32(0xFFFF);
    const __m256i packed =
        _mm256_packus_epi32(_mm256_and_si256(a, mask), _mm256_and_si256(b, mask));
    return _mm256_permute4x64_epi64(packed, 0xD8);
}

__attribute__((target("avx2,fma"))) inline __m256 metres_x8(__m256i codes) {
    const __m256 inv = _mm256_set1_ps(1.0f / 1000.0f);
    const __m256 v = _mm256_cvtepi32_ps(codes);
    const __m256 q = _mm256_mul_ps(v, inv);
    const __m256 r = _mm256_fnmadd_ps(q, _mm256_set1_ps(1000.0f), v);
    return _mm256_fmadd_ps(r, inv, q);
}

__attribute__((target("avx2,fma"))) void dist_to_u16_avx2(const float *src, uint16_t *dst,
                                                          size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256 large = _mm256_setzero_ps();
        const __m256i a = dist_mm_x8(_mm256_loadu_ps(src + i), &large);
        const __m256i b = dist_mm_x8(_mm256_loadu_ps(src + i + 8), &large);
        if (_mm256_movemask_ps(large) != 0) {
            for (size_t k = i; k < i + 16; ++k) dst[k] = dist_to_u16(src[k]);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), low16_x16(a, b));
        }
    }
    for (; i < n; ++i) dst[i] = dist_to_u16(src[i]);
}

__attribute__((target("avx2,fma"))) void dist_to_u32_avx2(const float *src, uint32_t *dst,
                                                          size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 large = _mm256_setzero_ps();
        const __m256i t = dist_mm_x8(_mm256_loadu_ps(src + i), &large);
        if (_mm256_movemask_ps(large) != 0) {
            for (size_t k = i; k < i + 8; ++k) dst[k] = dist_to_u32(src[k]);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), t);
        }
    }
    for (; i < n; ++i) dst[i] = dist_to_u32(src[i]);
}

__attribute__((target("avx2"))) void gray_to_u16_avx2(const float *src, uint16_t *dst, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_cvttps_epi32(_mm256_loadu_ps(src + i));
        const __m256i b = _mm256_cvttps_epi32(_mm256_loadu_ps(src + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), low16_x16(a, b));
    }
    for (; i < n; ++i) dst[i] = gray_to_u16(src[i]);
}

__attribute__((target("avx2"))) void gray_to_u8_avx2(const float *src, uint8_t *dst, size_t n) {
    size_t i = 0;
    const __m256i low8 = _mm256_set1_epi32(0xFF);
    for (; i + 32 <= n; i += 32) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_loadu_ps(src + i + 8 * k)), low8);
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packus_epi32(v[0], v[1]), _mm256_packus_epi32(v[2], v[3]));
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_permutevar8x32_epi32(bytes, order));
    }
    for (; i < n; ++i) dst[i] = gray_to_u8(src[i]);
}

__attribute__((target("avx2,fma"))) void u16_to_dist_avx2(const uint8_t *raw, float *dst,
                                                          size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + 2 * i));
        _mm256_storeu_ps(dst + i, metres_x8(_mm256_cvtepu16_epi32(codes)));
    }
    for (; i < n; ++i) dst[i] = code_to_metres(load<uint16_t>(raw + 2 * i));
}

__attribute__((target("avx2,fma"))) void u32_to_dist_avx2(const uint8_t *raw, float *dst,
                                                          size_t n) {
    size_t i = 0;
    const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(kFloatSpacingOne) - 1);
    for (; i + 8 <= n; i += 8) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(raw + 4 * i));
        // Codes of 2^24 and more (2^31 and more look negative) are not exact as floats.
        const __m256i large = _mm256_or_si256(_mm256_cmpgt_epi32(codes, limit),
                                              _mm256_cmpgt_epi32(_mm256_setzero_si256(), codes));
        if (_mm256_movemask_epi8(large) != 0) {
            uint32_t c[8];
            std::memcpy(c, raw + 4 * i, sizeof c);
            for (int k = 0; k < 8; ++k) dst[i + k] = code_to_metres(c[k]);
        } else {
            _mm256_storeu_ps(dst + i, metres_x8(codes));
        }
    }
    for (; i < n; ++i) dst[i] = code_to_metres(load<uint32_t>(raw + 4 * i));
}

__attribute__((target("avx2"))) void u16_to_gray_avx2(const uint8_t *raw, float *dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + 2 * i));
        _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(codes)));
    }
    for (; i < n; ++i) dst[i] = static_cast<float>(load<uint16_t>(raw + 2 * i));
}

__attribute__((target("avx2"))) void u8_to_gray_avx2(const uint8_t *raw, float *dst, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i));
        const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes));
        const __m256 hi =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(codes, codes)));
        _mm256_storeu_ps(dst + i, lo);
        _mm256_storeu_ps(dst + i + 8, hi);
    }
    for (; i < n; ++i) dst[i] = static_cast<float>(raw[i]);
}

constexpr yv_frame_kernels kBaseline = {
    dist_to_u16_sse2, dist_to_u32_sse2, gray_to_u16_sse2, gray_to_u8_sse2,
    u16_to_dist_sse2, u32_to_dist_sse2, u16_to_gray_sse2, u8_to_gray_sse2,
};
constexpr yv_frame_kernels kAvx2 = {
    dist_to_u16_avx2, dist_to_u32_avx2, gray_to_u16_avx2, gray_to_u8_avx2,
    u16_to_dist_avx2, u32_to_dist_avx2, u16_to_gray_avx2, u8_to_gray_avx2,
};

}  // namespace

const yv_frame_kernels *yv_frame_kernels_baseline() {
    return &kBaseline;
}

const yv_frame_kernels *yv_frame_kernels_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported ? &kAvx2 : nullptr;
}

const yv_frame_kernels &yv_frame_kernels_best() {
    static const yv_frame_kernels *best =
        yv_frame_kernels_avx2() ? yv_frame_kernels_avx2() : yv_frame_kernels_baseline();
    return *best;
}
