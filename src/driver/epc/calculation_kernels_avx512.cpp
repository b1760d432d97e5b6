// The hot kernels with AVX-512 (eight doubles, sixteen int32 per register, lane masks instead of
// blends); they run only where kernelBestLevel says the CPU and the OS have it. The same
// operations as the AVX2 kernels, twice as wide. Only the code below the target switch is built
// for AVX-512: the headers it shares with the rest of the library come first, so that no inline
// function of theirs is built for AVX-512 here and then picked by the linker for other callers.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "calculation_kernels.h"
#include "epc_engine.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
// GCC's AVX-512 intrinsics make their "undefined" source registers by self-initialisation,
// which its own uninitialised-use warning then reports where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

// Eight uint16 as int32.
__m256i widen8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Eight pixels of a DRNU row; returns the lanes left to the plain code (bit i for lane i).
int drnuBlock(const epc::DrnuRow &row, int j) {
    const __m256i in = widen8(row.io + j);
    // Eight markers (a saturated or dark patch): nothing to do.
    const __mmask8 marker = _mm256_cmpgt_epi32_mask(in, _mm256_set1_epi32(65299));
    if (marker == 0xFF) return 0;
    const __m256i lo = widen8(row.lo + j), hi = widen8(row.hi + j);
    const __m512d v = _mm512_sub_pd(_mm512_cvtepi32_pd(in), _mm512_set1_pd(row.shift));
    const __m512d l = _mm512_cvtepi32_pd(lo), h = _mm512_cvtepi32_pd(hi);
    const __m256i k0 = _mm512_cvttpd_epi32(_mm512_div_pd(
        _mm512_mul_pd(_mm512_sub_pd(v, l), _mm512_set1_pd(row.numDist)), _mm512_sub_pd(h, l)));
    // References k0 - 1, k0, k0 + 1 (0 beyond the images): eight consecutive values of one
    // image where the lanes share their step (the common case), else a gather at clamped steps.
    const __m256i last = _mm256_set1_epi32(row.numDist - 1);
    const __m256i one = _mm256_set1_epi32(1);
    __m512d below, here, above;
    const int same = _mm256_cvtsi256_si32(k0);
    const long first = same;  // the sums below in long: a lane without a span may hold INT_MIN
    if (_mm256_cmpeq_epi32_mask(k0, _mm256_set1_epi32(same)) == 0xFF) {
        const auto ref = [&](long k) {
            if (k >= row.numDist) return _mm512_setzero_pd();
            const long at = k < 0 ? 0 : k;
            return _mm512_cvtepi32_pd(widen8(row.refs + j + at * row.stride));
        };
        below = ref(first - 1);
        here = ref(first);
        above = ref(first + 1);
    } else {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i stride = _mm256_set1_epi32(static_cast<int>(row.stride));
        const auto ref = [&](__m256i k) {
            const __m256i at = _mm256_min_epi32(_mm256_max_epi32(k, _mm256_setzero_si256()), last);
            const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(at, stride), lanes);
            const __m256i r = _mm256_and_si256(
                _mm256_i32gather_epi32(reinterpret_cast<const int *>(row.refs + j), offset, 2),
                _mm256_set1_epi32(0xFFFF));
            return _mm512_cvtepi32_pd(_mm256_maskz_mov_epi32(_mm256_cmple_epi32_mask(k, last), r));
        };
        below = ref(_mm256_sub_epi32(k0, one));
        here = ref(k0);
        above = ref(_mm256_add_epi32(k0, one));
    }
    const __mmask8 down = _mm512_cmp_pd_mask(v, here, _CMP_LT_OQ);
    const __mmask8 k0AtLeast1 = _mm256_cmpgt_epi32_mask(k0, _mm256_setzero_si256());
    const __mmask8 near = (down & k0AtLeast1 & _mm512_cmp_pd_mask(below, v, _CMP_LE_OQ)) |
                          (static_cast<__mmask8>(~down) & _mm512_cmp_pd_mask(v, above, _CMP_LT_OQ));
    const __m512d k0d = _mm512_cvtepi32_pd(k0);
    const __m512d k = _mm512_mask_sub_pd(k0d, down, k0d, _mm512_set1_pd(1.0));
    const __m512d d0 = _mm512_mask_blend_pd(down, here, below);
    const __m512d d1 = _mm512_mask_blend_pd(down, above, here);
    const __m512d step = _mm512_set1_pd(row.stepLSB);
    const __m512d x = _mm512_add_pd(
        _mm512_mul_pd(step, k),
        _mm512_div_pd(_mm512_mul_pd(step, _mm512_sub_pd(v, d0)), _mm512_sub_pd(d1, d0)));
    // Rounding half away from zero; codes 0..65299 only (x in (-0.5, 65299.5)).
    const __m512d a = _mm512_andnot_pd(_mm512_set1_pd(-0.0), x);
    const __mmask8 inRange = _mm512_cmp_pd_mask(x, _mm512_set1_pd(-0.5), _CMP_GT_OQ) &
                             _mm512_cmp_pd_mask(x, _mm512_set1_pd(65299.5), _CMP_LT_OQ);
    const __mmask8 belowHalf = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    const __m256i rounded = _mm512_cvttpd_epi32(
        _mm512_maskz_add_pd(static_cast<__mmask8>(~belowHalf), a, _mm512_set1_pd(0.5)));
    // Lane classes.
    const __mmask8 span = _mm256_cmplt_epi32_mask(lo, hi);
    const __mmask8 low = span & _mm512_cmp_pd_mask(v, l, _CMP_LE_OQ);
    const __mmask8 high = static_cast<__mmask8>(~low) & span & _mm512_cmp_pd_mask(v, h, _CMP_GE_OQ);
    const __mmask8 inside = static_cast<__mmask8>(~(low | high)) & span;
    const __mmask8 interpolated = inside & near & inRange;
    const auto unmarked = static_cast<__mmask8>(~marker);
    __m256i result = in;  // markers and the lanes of the plain code stay
    result = _mm256_mask_mov_epi32(result, unmarked & low, _mm256_set1_epi32(65300));
    result = _mm256_mask_mov_epi32(result, unmarked & high, _mm256_set1_epi32(65500));
    result = _mm256_mask_mov_epi32(result, unmarked & interpolated, rounded);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row.io + j), _mm256_cvtepi32_epi16(result));
    const auto done = static_cast<__mmask8>(marker | low | high | interpolated);
    return ~done & 0xFF;
}

// floor(sqrt(s)) for 0 <= s < 2^30: the single-precision root is within one of it, and one
// exact integer step either way makes it right.
__m512i floorSqrt(__m512i s) {
    const __m512i one = _mm512_set1_epi32(1);
    __m512i r = _mm512_cvttps_epi32(_mm512_sqrt_ps(_mm512_cvtepi32_ps(s)));
    r = _mm512_mask_sub_epi32(r, _mm512_cmpgt_epi32_mask(_mm512_mullo_epi32(r, r), s), r, one);
    const __m512i up = _mm512_add_epi32(r, one);
    return _mm512_mask_add_epi32(r, _mm512_cmple_epi32_mask(_mm512_mullo_epi32(up, up), s), r, one);
}

// Sixteen pixels of a run: sample pointers, states and codes with at least sixteen values each.
void fourSampleCodesBlock(const uint16_t *const s[4], const epc::FourSampleRun &run,
                          const epc::FourSampleCodes &out, uint8_t *states, uint16_t *codes) {
    const __m256i mask = _mm256_set1_epi16(static_cast<short>(run.mask));
    __m256i d[4];
    for (int k = 0; k < 4; ++k)
        d[k] = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s[k])), mask);
    __mmask16 over = 0;  // where a sample overflows
    if (run.check) {
        const __m256i lo = _mm256_set1_epi16(static_cast<short>(run.adcMin));
        const __m256i hi = _mm256_set1_epi16(static_cast<short>(run.adcMax));
        for (const __m256i &v : d)
            over |= static_cast<__mmask16>(_mm256_cmplt_epu16_mask(v, lo) |
                                           _mm256_cmpgt_epu16_mask(v, hi));
    }
    // The differences in 16 bits (as the AVX2 kernel wraps them), then widened.
    const __m512i zero = _mm512_setzero_si512();
    __m512i y = _mm512_cvtepi16_epi32(_mm256_sub_epi16(d[3], d[1]));
    __m512i x = _mm512_cvtepi16_epi32(_mm256_sub_epi16(d[2], d[0]));
    // Amplitude: floor(sqrt(a1^2 + a2^2) / 2), the double root halved and truncated.
    const __m512i squares = _mm512_add_epi32(_mm512_mullo_epi32(y, y), _mm512_mullo_epi32(x, x));
    const __m256i amp = _mm512_cvtepi32_epi16(_mm512_srli_epi32(floorSqrt(squares), 1));

    // Phase: the octant reduction of atan2_lut, sixteen lanes.
    const __mmask16 yZero = _mm512_cmpeq_epi32_mask(y, zero);
    const __mmask16 xNegative = _mm512_cmplt_epi32_mask(x, zero);
    const __mmask16 negative = _mm512_cmplt_epi32_mask(y, zero);
    y = _mm512_mask_sub_epi32(y, negative, zero, y);
    x = _mm512_mask_sub_epi32(x, negative, zero, x);
    __m512i b = _mm512_maskz_mov_epi32(negative, _mm512_set1_epi32(15000));
    const __mmask16 quarter = _mm512_cmple_epi32_mask(x, zero);
    const __m512i ny = _mm512_mask_sub_epi32(y, quarter, zero, x);
    const __m512i nx = _mm512_mask_mov_epi32(x, quarter, y);
    b = _mm512_mask_add_epi32(b, quarter, b, _mm512_set1_epi32(7500));
    const __mmask16 eighth = _mm512_cmple_epi32_mask(nx, ny);
    const __m512i ry = _mm512_mask_sub_epi32(ny, eighth, ny, nx);
    const __m512i rx = _mm512_mask_add_epi32(nx, eighth, ny, nx);
    b = _mm512_mask_add_epi32(b, eighth, b, _mm512_set1_epi32(3750));
    // Index floor(ry * 4096 / rx), 0 <= ry < rx < 2^15: the single-precision quotient of the
    // exact operands is within one of it; the remainder says which way.
    const __m512i num = _mm512_slli_epi32(ry, 12);
    __m512i q = _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(num), _mm512_cvtepi32_ps(rx)));
    const __m512i rem = _mm512_sub_epi32(num, _mm512_mullo_epi32(q, rx));
    const __m512i minusOne = _mm512_set1_epi32(-1);
    q = _mm512_mask_add_epi32(q, _mm512_cmplt_epi32_mask(rem, zero), q, minusOne);
    q = _mm512_mask_sub_epi32(q, _mm512_cmple_epi32_mask(rx, rem), q, minusOne);
    // y = 0 has no table entry (and rx may be 0 there): index 0, masked below.
    q = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~yZero), q);
    q = _mm512_min_epi32(_mm512_max_epi32(q, zero), _mm512_set1_epi32(epc::kAtanLutSize - 1));
    // Table entries by 32-bit gathers of the aligned pair that holds them: nothing is read past
    // the table.
    const __m512i pair = _mm512_i32gather_epi32(_mm512_srli_epi32(q, 1), out.lut, 4);
    const __m512i entry = _mm512_and_si512(
        _mm512_srlv_epi32(pair, _mm512_slli_epi32(_mm512_and_si512(q, _mm512_set1_epi32(1)), 4)),
        _mm512_set1_epi32(0xFFFF));
    b = _mm512_mask_mov_epi32(b, yZero,
                              _mm512_maskz_mov_epi32(xNegative, _mm512_set1_epi32(15000)));
    __m512i distance = _mm512_add_epi32(_mm512_add_epi32(b, _mm512_maskz_mov_epi32(~yZero, entry)),
                                        _mm512_set1_epi32(15000));
    distance = _mm512_mask_sub_epi32(
        distance, _mm512_cmpgt_epi32_mask(distance, _mm512_set1_epi32(epc::kPhaseUnits - 1)),
        distance, _mm512_set1_epi32(epc::kPhaseUnits));

    // Hysteresis and markers in 16-bit lanes (amplitudes below 2^14; thresholds clamped to the
    // int16 range compare the same).
    const auto clamp16 = [](int t) {
        return static_cast<short>(t < -32768 ? -32768 : t > 32767 ? 32767 : t);
    };
    const __m256i state =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(states)));
    const __mmask16 belowUpper =
        _mm256_cmplt_epi16_mask(amp, _mm256_set1_epi16(clamp16(out.upper)));
    const __mmask16 belowLower =
        _mm256_cmplt_epi16_mask(amp, _mm256_set1_epi16(clamp16(out.lower)));
    // valid: 1 at or above the upper threshold, the state between the two, 0 below the lower.
    __m256i valid =
        _mm256_maskz_mov_epi16(static_cast<__mmask16>(~belowUpper), _mm256_set1_epi16(1));
    valid = _mm256_mask_mov_epi16(valid, static_cast<__mmask16>(~belowLower & belowUpper), state);
    const __m256i kept = _mm256_mask_mov_epi16(valid, over, state);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(states), _mm256_cvtepi16_epi8(kept));
    __m256i code = _mm512_cvtepi32_epi16(distance);
    code = _mm256_mask_mov_epi16(code, _mm256_cmpeq_epi16_mask(valid, _mm256_setzero_si256()),
                                 _mm256_set1_epi16(static_cast<short>(epc::kCodeLowAmplitude)));
    code = _mm256_mask_mov_epi16(code, over,
                                 _mm256_set1_epi16(static_cast<short>(epc::kCodeAdcOverflow)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes), code);
}

// Sixteen codes of the distance tail; returns the count of codes above 65399 among them.
template <bool Single>
int distanceTailBlock(uint16_t *codes, __m512i offset, __m512d scale, float *metres) {
    const __m512i v =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes)));
    const auto is = [&](int c) { return _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(c)); };
    const __mmask16 marker =
        is(epc::kCodeLowAmplitude) | is(epc::kCodeSaturation) | is(epc::kCodeAdcOverflow);
    // v + o < 3 x 30000: two conditional subtractions reduce it.
    __m512i t = _mm512_add_epi32(v, offset);
    const auto reduce = [&](int by) {
        t = _mm512_mask_sub_epi32(t, _mm512_cmpgt_epi32_mask(t, _mm512_set1_epi32(by - 1)), t,
                                  _mm512_set1_epi32(by));
    };
    reduce(2 * epc::kPhaseUnits);
    reduce(epc::kPhaseUnits);
    const __m512i code = _mm512_mask_mov_epi32(t, marker, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes), _mm512_cvtepi32_epi16(code));
    const __mmask16 distance =
        _mm512_cmplt_epi32_mask(code, _mm512_set1_epi32(epc::kCodeMaxDistance + 1));
    const int over = __builtin_popcount(_mm512_cmpgt_epi32_mask(code, _mm512_set1_epi32(65399)));
    const __m512 c = _mm512_cvtepi32_ps(code);
    const __m512 marked = _mm512_div_ps(c, _mm512_set1_ps(1000.0f));
    __m512 m;
    if constexpr (Single) {
        m = _mm512_div_ps(_mm512_mul_ps(c, _mm512_set1_ps(12.5f)), _mm512_set1_ps(30000.0f));
    } else {
        const __m512d d30000 = _mm512_set1_pd(30000.0);
        const __m256 lo = _mm512_cvtpd_ps(_mm512_div_pd(
            _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(code)), scale), d30000));
        const __m256 hi = _mm512_cvtpd_ps(_mm512_div_pd(
            _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(code, 1)), scale), d30000));
        m = _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
    }
    _mm512_storeu_ps(metres, _mm512_mask_mov_ps(marked, distance, m));
    return over;
}

template <bool Single>
long distanceTail(uint16_t *codes, long n, uint32_t offset, int modulationKHz, float *metres) {
    const __m512i o = _mm512_set1_epi32(static_cast<int>(offset));
    const __m512d scale = _mm512_set1_pd(Single ? 0.0 : 12.5 * 12000.0 / modulationKHz);
    long over = 0;
    long i = 0;
    for (; i + 16 <= n; i += 16) over += distanceTailBlock<Single>(codes + i, o, scale, metres + i);
    if (i < n) {  // the last codes through a padded copy; the padding codes (0) count nothing
        const auto rest = size_t(n - i);
        uint16_t pad[16] = {};
        float out[16];
        std::memcpy(pad, codes + i, rest * sizeof(uint16_t));
        over += distanceTailBlock<Single>(pad, o, scale, out);
        std::memcpy(codes + i, pad, rest * sizeof(uint16_t));
        std::memcpy(metres + i, out, rest * sizeof(float));
    }
    return over;
}

}  // namespace

namespace epc {

void drnuRowAvx512(const DrnuRow &row, uint8_t *scalar) {
    int j = 0;
    for (; j + 8 <= row.n; j += 8) {
        const int rest = drnuBlock(row, j);
        for (int i = 0; i < 8; ++i) scalar[j + i] = (rest >> i) & 1;
    }
    if (j == row.n) return;
    // The last few pixels by the AVX2 kernel (which leaves its own tail to the plain code).
    DrnuRow tail = row;
    tail.io += j;
    tail.lo += j;
    tail.hi += j;
    tail.refs += j;
    tail.n -= j;
    drnuRowAvx2(tail, scalar + j);
}

void fourSampleCodesAvx512(const FourSampleRun &run, const FourSampleCodes &out) {
    uint32_t i = 0;
    for (; i + 16 <= run.n; i += 16) {
        const uint16_t *const s[4] = {run.s0 + i, run.s1 + i, run.s2 + i, run.s3 + i};
        fourSampleCodesBlock(s, run, out, out.states + i, out.codes + i);
    }
    if (i == run.n) return;
    // The last pixels through padded copies, so nothing is read or written past the run.
    const uint32_t rest = run.n - i;
    uint16_t pad[4][16] = {};
    std::memcpy(pad[0], run.s0 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[1], run.s1 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[2], run.s2 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[3], run.s3 + i, rest * sizeof(uint16_t));
    const uint16_t *const s[4] = {pad[0], pad[1], pad[2], pad[3]};
    uint8_t states[16] = {};
    uint16_t codes[16];
    std::memcpy(states, out.states + i, rest);
    fourSampleCodesBlock(s, run, out, states, codes);
    std::memcpy(out.states + i, states, rest);
    std::memcpy(out.codes + i, codes, rest * sizeof(uint16_t));
}

long distanceTailAvx512(uint16_t *codes, long n, uint32_t offset, int modulationKHz,
                        float *metres) {
    return modulationKHz == 12000 || modulationKHz <= 0
               ? distanceTail<true>(codes, n, offset, modulationKHz, metres)
               : distanceTail<false>(codes, n, offset, modulationKHz, metres);
}

}  // namespace epc

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
