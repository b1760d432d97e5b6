// The kernels with AVX2 doubles (four per register); they run only where kernelBestLevel says
// the CPU has it. Only the code below the target switch is built for AVX2: the headers it
// shares with the rest of the library come first, so that no inline function of theirs is
// built for AVX2 here and then picked by the linker for callers on any CPU.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "calculation_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "calculation_kernels_impl.h"

namespace {

struct Avx2 {
    using V = __m256d;
    static V fromInt(__m128i v) { return _mm256_cvtepi32_pd(v); }
    static __m128i toInt(V v) { return _mm256_cvttpd_epi32(v); }
    static V set1(double d) { return _mm256_set1_pd(d); }
    static V load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
};

// Four uint16 as int32.
__m128i widen(const uint16_t *p) {
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// Four pixels of a DRNU row; returns the lanes left to the plain code (bit i for lane i).
int drnuBlock(const epc::DrnuRow &row, int j) {
    const __m128i in = widen(row.io + j);
    // Four markers (a saturated or dark patch): nothing to do.
    const __m128i marker = _mm_cmpgt_epi32(in, _mm_set1_epi32(65299));
    if (_mm_movemask_ps(_mm_castsi128_ps(marker)) == 0xF) return 0;
    const __m128i lo = widen(row.lo + j), hi = widen(row.hi + j);
    const __m256d v = _mm256_sub_pd(_mm256_cvtepi32_pd(in), _mm256_set1_pd(row.shift));
    const __m256d l = _mm256_cvtepi32_pd(lo), h = _mm256_cvtepi32_pd(hi);
    const __m128i k0 = _mm256_cvttpd_epi32(_mm256_div_pd(
        _mm256_mul_pd(_mm256_sub_pd(v, l), _mm256_set1_pd(row.numDist)), _mm256_sub_pd(h, l)));
    // References k0 - 1, k0, k0 + 1 (0 beyond the images). Neighbours mostly share their step:
    // then four consecutive values of one image (gathers are slow on some CPUs), else a gather
    // at clamped steps.
    const __m128i last = _mm_set1_epi32(row.numDist - 1);
    const __m128i one = _mm_set1_epi32(1);
    __m256d below, here, above;
    const int same = _mm_cvtsi128_si32(k0);
    const long first = same;  // the sums below in long: a lane without a span may hold INT_MIN
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(k0, _mm_set1_epi32(same)))) == 0xF) {
        const auto ref = [&](long k) {
            if (k >= row.numDist) return _mm256_setzero_pd();
            const long at = k < 0 ? 0 : k;
            return _mm256_cvtepi32_pd(widen(row.refs + j + at * row.stride));
        };
        below = ref(first - 1);
        here = ref(first);
        above = ref(first + 1);
    } else {
        const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i stride = _mm_set1_epi32(static_cast<int>(row.stride));
        const auto ref = [&](__m128i k) {
            const __m128i at = _mm_min_epi32(_mm_max_epi32(k, _mm_setzero_si128()), last);
            const __m128i offset = _mm_add_epi32(_mm_mullo_epi32(at, stride), lanes);
            const __m128i r = _mm_and_si128(
                _mm_i32gather_epi32(reinterpret_cast<const int *>(row.refs + j), offset, 2),
                _mm_set1_epi32(0xFFFF));
            return _mm256_cvtepi32_pd(_mm_andnot_si128(_mm_cmpgt_epi32(k, last), r));
        };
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
    const __m256d d0 = _mm256_blendv_pd(here, below, down);
    const __m256d d1 = _mm256_blendv_pd(above, here, down);
    const __m256d step = _mm256_set1_pd(row.stepLSB);
    const __m256d x = _mm256_add_pd(
        _mm256_mul_pd(step, k),
        _mm256_div_pd(_mm256_mul_pd(step, _mm256_sub_pd(v, d0)), _mm256_sub_pd(d1, d0)));
    // Rounding half away from zero; codes 0..65299 only (x in (-0.5, 65299.5)).
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-0.5), _CMP_GT_OQ),
                                          _mm256_cmp_pd(x, _mm256_set1_pd(65299.5), _CMP_LT_OQ));
    const __m128i rounded = _mm256_cvttpd_epi32(_mm256_andnot_pd(
        _mm256_cmp_pd(a, _mm256_set1_pd(0.5), _CMP_LT_OQ), _mm256_add_pd(a, _mm256_set1_pd(0.5))));
    // Lane classes.
    const __m128i span = _mm_cmplt_epi32(lo, hi);
    const auto narrow = [](__m256d m) {  // four 64-bit masks to four 32-bit ones
        const __m256i p = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m),
                                                      _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        return _mm256_castsi256_si128(p);
    };
    const __m128i low = _mm_and_si128(span, narrow(_mm256_cmp_pd(v, l, _CMP_LE_OQ)));
    const __m128i high =
        _mm_andnot_si128(low, _mm_and_si128(span, narrow(_mm256_cmp_pd(v, h, _CMP_GE_OQ))));
    const __m128i inside = _mm_andnot_si128(_mm_or_si128(low, high), span);
    const __m128i interpolated = _mm_and_si128(inside, narrow(_mm256_and_pd(near, inRange)));
    __m128i result = in;  // markers and the lanes of the plain code stay
    result = _mm_blendv_epi8(result, _mm_set1_epi32(65300), _mm_andnot_si128(marker, low));
    result = _mm_blendv_epi8(result, _mm_set1_epi32(65500), _mm_andnot_si128(marker, high));
    result = _mm_blendv_epi8(result, rounded, _mm_andnot_si128(marker, interpolated));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(row.io + j), _mm_packus_epi32(result, result));
    const __m128i done = _mm_or_si128(marker, _mm_or_si128(_mm_or_si128(low, high), interpolated));
    return ~_mm_movemask_ps(_mm_castsi128_ps(done)) & 0xF;
}

}  // namespace

namespace epc {

void drnuRowAvx2(const DrnuRow &row, uint8_t *scalar) {
    int j = 0;
    for (; j + 4 <= row.n; j += 4) {
        const int rest = drnuBlock(row, j);
        for (int i = 0; i < 4; ++i) scalar[j + i] = (rest >> i) & 1;
    }
    for (; j < row.n; ++j) scalar[j] = 1;
}

void fourSampleAvx2(const FourSampleRun &run, bool phases, const FourSampleOut &out) {
    fourSample<Avx2>(run, phases, out);
}
void drnuStartsAvx2(const DrnuStartRow &row, int32_t *start) {
    drnuStarts<Avx2>(row, start);
}
void drnuInterpolateAvx2(const DrnuInterpolateRow &row, double *x) {
    drnuInterpolate<Avx2>(row, x);
}

}  // namespace epc

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
