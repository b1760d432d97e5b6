// The kernels with AVX2 doubles (four per register); they run only where kernelBestLevel says
// the CPU has it. Only the code below the target switch is built for AVX2: the headers it
// shares with the rest of the library come first, so that no inline function of theirs is
// built for AVX2 here and then picked by the linker for callers on any CPU.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "calculation_kernels.h"
#include "epc_engine.h"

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

// floor(sqrt(s)) for 0 <= s < 2^30: the single-precision root is within one of it, and one
// exact integer step either way makes it right.
__m256i floorSqrt(__m256i s) {
    const __m256i one = _mm256_set1_epi32(1);
    __m256i r = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(s)));
    r = _mm256_add_epi32(r, _mm256_cmpgt_epi32(_mm256_mullo_epi32(r, r), s));
    const __m256i up = _mm256_add_epi32(r, one);
    return _mm256_add_epi32(
        r, _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_mullo_epi32(up, up), s), one));
}

__m256i select8(__m256i m, __m256i a, __m256i b) {
    return _mm256_blendv_epi8(b, a, m);
}

// Eight int32 lanes (each 0..65535) as eight uint16.
__m128i narrow16(__m256i v) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08));
}

// Eight pixels of a run: sample pointers, states and codes with at least eight values each.
void fourSampleCodesBlock(const uint16_t *const s[4], const epc::FourSampleRun &run,
                          const epc::FourSampleCodes &out, uint8_t *states, uint16_t *codes) {
    const __m128i mask = _mm_set1_epi16(static_cast<short>(run.mask));
    __m128i d[4];
    for (int k = 0; k < 4; ++k)
        d[k] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s[k])), mask);
    __m128i over = _mm_setzero_si128();  // 16-bit lanes, all ones where a sample overflows
    if (run.check) {
        const __m128i lo = _mm_set1_epi16(static_cast<short>(run.adcMin));
        const __m128i hi = _mm_set1_epi16(static_cast<short>(run.adcMax));
        __m128i outside = _mm_setzero_si128();
        for (const __m128i &v : d)  // unsigned: v < lo or v > hi
            outside =
                _mm_or_si128(outside, _mm_or_si128(_mm_subs_epu16(lo, v), _mm_subs_epu16(v, hi)));
        over = _mm_xor_si128(_mm_cmpeq_epi16(outside, _mm_setzero_si128()), _mm_set1_epi16(-1));
    }
    const __m128i a1 = _mm_sub_epi16(d[3], d[1]);
    const __m128i a2 = _mm_sub_epi16(d[2], d[0]);
    // Amplitude: floor(sqrt(a1^2 + a2^2) / 2), the double root halved and truncated.
    const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi16(a1, a2), _mm_unpacklo_epi16(a1, a2));
    const __m128i amp = narrow16(_mm256_srli_epi32(floorSqrt(_mm256_madd_epi16(pairs, pairs)), 1));

    // Phase: the octant reduction of atan2_lut, eight lanes.
    const __m256i zero = _mm256_setzero_si256();
    __m256i y = _mm256_cvtepi16_epi32(a1), x = _mm256_cvtepi16_epi32(a2);
    const __m256i yZero = _mm256_cmpeq_epi32(y, zero);
    const __m256i xNegative = _mm256_cmpgt_epi32(zero, x);
    const __m256i negative = _mm256_cmpgt_epi32(zero, y);
    y = _mm256_sub_epi32(_mm256_xor_si256(y, negative), negative);
    x = _mm256_sub_epi32(_mm256_xor_si256(x, negative), negative);
    __m256i b = _mm256_and_si256(negative, _mm256_set1_epi32(15000));
    const __m256i quarter = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), x);  // x <= 0
    const __m256i ny = select8(quarter, _mm256_sub_epi32(zero, x), y);
    const __m256i nx = select8(quarter, y, x);
    b = _mm256_add_epi32(b, _mm256_and_si256(quarter, _mm256_set1_epi32(7500)));
    const __m256i eighth = _mm256_xor_si256(_mm256_cmpgt_epi32(nx, ny), _mm256_set1_epi32(-1));
    const __m256i ry = select8(eighth, _mm256_sub_epi32(ny, nx), ny);
    const __m256i rx = select8(eighth, _mm256_add_epi32(ny, nx), nx);
    b = _mm256_add_epi32(b, _mm256_and_si256(eighth, _mm256_set1_epi32(3750)));
    // Index floor(ry * 4096 / rx), 0 <= ry < rx < 2^15: the single-precision quotient of the
    // exact operands is within one of it; the remainder says which way.
    const __m256i num = _mm256_slli_epi32(ry, 12);
    __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(rx)));
    const __m256i rem = _mm256_sub_epi32(num, _mm256_mullo_epi32(q, rx));
    q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(zero, rem));
    q = _mm256_sub_epi32(q,
                         _mm256_andnot_si256(_mm256_cmpgt_epi32(rx, rem), _mm256_set1_epi32(-1)));
    // y = 0 has no table entry (and rx may be 0 there): index 0, masked below.
    q = _mm256_andnot_si256(yZero, q);
    q = _mm256_min_epi32(_mm256_max_epi32(q, zero), _mm256_set1_epi32(epc::kAtanLutSize - 1));
    // Table entries by 32-bit gathers of the aligned pair that holds them: nothing is read past
    // the table.
    const __m256i pair =
        _mm256_i32gather_epi32(reinterpret_cast<const int *>(out.lut), _mm256_srli_epi32(q, 1), 4);
    const __m256i entry = _mm256_and_si256(
        _mm256_srlv_epi32(pair, _mm256_slli_epi32(_mm256_and_si256(q, _mm256_set1_epi32(1)), 4)),
        _mm256_set1_epi32(0xFFFF));
    b = select8(yZero, _mm256_and_si256(xNegative, _mm256_set1_epi32(15000)), b);
    __m256i distance = _mm256_add_epi32(_mm256_add_epi32(b, _mm256_andnot_si256(yZero, entry)),
                                        _mm256_set1_epi32(15000));
    distance = _mm256_sub_epi32(
        distance,
        _mm256_and_si256(_mm256_cmpgt_epi32(distance, _mm256_set1_epi32(epc::kPhaseUnits - 1)),
                         _mm256_set1_epi32(epc::kPhaseUnits)));

    // Hysteresis and markers in 16-bit lanes (amplitudes below 2^14; thresholds clamped to the
    // int16 range compare the same).
    const auto clamp16 = [](int t) {
        return static_cast<short>(t < -32768 ? -32768 : t > 32767 ? 32767 : t);
    };
    const __m128i state = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(states)), _mm_setzero_si128());
    const __m128i belowUpper = _mm_cmplt_epi16(amp, _mm_set1_epi16(clamp16(out.upper)));
    const __m128i belowLower = _mm_cmplt_epi16(amp, _mm_set1_epi16(clamp16(out.lower)));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i valid =
        _mm_or_si128(_mm_andnot_si128(belowUpper, one),
                     _mm_and_si128(_mm_andnot_si128(belowLower, belowUpper), state));
    const __m128i kept = _mm_blendv_epi8(valid, state, over);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(states), _mm_packus_epi16(kept, kept));
    __m128i code = narrow16(distance);
    code = _mm_blendv_epi8(code, _mm_set1_epi16(static_cast<short>(epc::kCodeLowAmplitude)),
                           _mm_cmpeq_epi16(valid, _mm_setzero_si128()));
    code = _mm_blendv_epi8(code, _mm_set1_epi16(static_cast<short>(epc::kCodeAdcOverflow)), over);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(codes), code);
}

// Eight codes of the distance tail; adds the count of codes above 65399 to *over (lanes).
template <bool Single>
void distanceTailBlock(uint16_t *codes, __m256i offset, __m256d scale, float *metres,
                       __m256i *over) {
    const __m256i v =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes)));
    const auto is = [&](int c) { return _mm256_cmpeq_epi32(v, _mm256_set1_epi32(c)); };
    const __m256i marker =
        _mm256_or_si256(_mm256_or_si256(is(epc::kCodeLowAmplitude), is(epc::kCodeSaturation)),
                        is(epc::kCodeAdcOverflow));
    // v + o < 3 x 30000: two conditional subtractions reduce it.
    __m256i t = _mm256_add_epi32(v, offset);
    const auto reduce = [&](int by) {
        t = _mm256_sub_epi32(t, _mm256_and_si256(_mm256_cmpgt_epi32(t, _mm256_set1_epi32(by - 1)),
                                                 _mm256_set1_epi32(by)));
    };
    reduce(2 * epc::kPhaseUnits);
    reduce(epc::kPhaseUnits);
    const __m256i code = _mm256_blendv_epi8(t, v, marker);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(codes), narrow16(code));
    const __m256i distance = _mm256_cmpgt_epi32(_mm256_set1_epi32(epc::kCodeMaxDistance + 1), code);
    *over = _mm256_sub_epi32(*over, _mm256_cmpgt_epi32(code, _mm256_set1_epi32(65399)));
    const __m256 c = _mm256_cvtepi32_ps(code);
    const __m256 marked = _mm256_div_ps(c, _mm256_set1_ps(1000.0f));
    __m256 m;
    if constexpr (Single) {
        m = _mm256_div_ps(_mm256_mul_ps(c, _mm256_set1_ps(12.5f)), _mm256_set1_ps(30000.0f));
    } else {
        const __m256d d30000 = _mm256_set1_pd(30000.0);
        const __m128 lo = _mm256_cvtpd_ps(_mm256_div_pd(
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(code)), scale), d30000));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_div_pd(
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(code, 1)), scale), d30000));
        m = _mm256_set_m128(hi, lo);
    }
    _mm256_storeu_ps(metres, _mm256_blendv_ps(marked, m, _mm256_castsi256_ps(distance)));
}

template <bool Single>
long distanceTail(uint16_t *codes, long n, uint32_t offset, int modulationKHz, float *metres) {
    const __m256i o = _mm256_set1_epi32(static_cast<int>(offset));
    const __m256d scale = _mm256_set1_pd(Single ? 0.0 : 12.5 * 12000.0 / modulationKHz);
    __m256i over = _mm256_setzero_si256();
    long i = 0;
    for (; i + 8 <= n; i += 8) distanceTailBlock<Single>(codes + i, o, scale, metres + i, &over);
    if (i < n) {  // the last codes through a padded copy
        const auto rest = size_t(n - i);
        uint16_t pad[8] = {};
        float out[8];
        std::memcpy(pad, codes + i, rest * sizeof(uint16_t));
        __m256i extra = _mm256_setzero_si256();
        distanceTailBlock<Single>(pad, o, scale, out, &extra);
        // The padding codes (0) count nothing.
        over = _mm256_add_epi32(over, extra);
        std::memcpy(codes + i, pad, rest * sizeof(uint16_t));
        std::memcpy(metres + i, out, rest * sizeof(float));
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), over);
    long total = 0;
    for (int32_t l : lanes) total += l;
    return total;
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

void fourSampleCodesAvx2(const FourSampleRun &run, const FourSampleCodes &out) {
    uint32_t i = 0;
    for (; i + 8 <= run.n; i += 8) {
        const uint16_t *const s[4] = {run.s0 + i, run.s1 + i, run.s2 + i, run.s3 + i};
        fourSampleCodesBlock(s, run, out, out.states + i, out.codes + i);
    }
    if (i == run.n) return;
    // The last pixels through padded copies, so nothing is read or written past the run.
    const uint32_t rest = run.n - i;
    uint16_t pad[4][8] = {};
    std::memcpy(pad[0], run.s0 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[1], run.s1 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[2], run.s2 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[3], run.s3 + i, rest * sizeof(uint16_t));
    const uint16_t *const s[4] = {pad[0], pad[1], pad[2], pad[3]};
    uint8_t states[8] = {};
    uint16_t codes[8];
    std::memcpy(states, out.states + i, rest);
    fourSampleCodesBlock(s, run, out, states, codes);
    std::memcpy(out.states + i, states, rest);
    std::memcpy(out.codes + i, codes, rest * sizeof(uint16_t));
}

long distanceTailAvx2(uint16_t *codes, long n, uint32_t offset, int modulationKHz, float *metres) {
    return modulationKHz == 12000 || modulationKHz <= 0
               ? distanceTail<true>(codes, n, offset, modulationKHz, metres)
               : distanceTail<false>(codes, n, offset, modulationKHz, metres);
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
