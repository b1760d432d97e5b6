// The kernels of calculation_kernels.h written once over a four-double vector type D: included
// by the SSE2 and the AVX2 unit, each with its own D, inside its own anonymous namespace (so no
// code compiled for AVX2 can be picked for the SSE2 path). The integer work is 128-bit SSE2 in
// both units; D carries the square roots and divisions, the costly part.
//
// D provides: type V; V fromInt(__m128i four int32); __m128i toInt(V) (truncating);
// V set1(double); V load(const double *); void store(double *, V); add, sub, mul, div, sqrt.
#pragma once

#include <emmintrin.h>

#include <cstring>

#include "calculation_kernels.h"

namespace {

inline __m128i select(__m128i m, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}

// Four uint16 values as int32.
inline __m128i widen4(const uint16_t *p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                              _mm_setzero_si128());
}

// Sign-extends the low (hi = false) or high four int16 lanes.
inline __m128i signExtend(__m128i v, bool hi) {
    const __m128i pair = hi ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v);
    return _mm_srai_epi32(pair, 16);
}

// Arc tangent of four (y, x) pairs reduced to its octant, as the plain atan2_lut does it.
template <class D>
void octants(__m128i y, __m128i x, int32_t *index, int32_t *base) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yZero = _mm_cmpeq_epi32(y, zero);
    const __m128i xNegative = _mm_cmplt_epi32(x, zero);
    // Lower half-plane: turn by pi.
    const __m128i negative = _mm_cmplt_epi32(y, zero);
    y = _mm_sub_epi32(_mm_xor_si128(y, negative), negative);
    x = _mm_sub_epi32(_mm_xor_si128(x, negative), negative);
    __m128i b = _mm_and_si128(negative, _mm_set1_epi32(15000));
    // x <= 0: turn by pi/2, (y, x) becomes (-x, y).
    const __m128i quarter = _mm_cmplt_epi32(x, _mm_set1_epi32(1));
    const __m128i negX = _mm_sub_epi32(zero, x);
    __m128i ny = select(quarter, negX, y);
    __m128i nx = select(quarter, y, x);
    b = _mm_add_epi32(b, _mm_and_si128(quarter, _mm_set1_epi32(7500)));
    // y >= x: turn by pi/4, (y, x) becomes (y - x, y + x).
    const __m128i eighth = _mm_xor_si128(_mm_cmplt_epi32(ny, nx), _mm_set1_epi32(-1));
    const __m128i ry = select(eighth, _mm_sub_epi32(ny, nx), ny);
    const __m128i rx = select(eighth, _mm_add_epi32(ny, nx), nx);
    b = _mm_add_epi32(b, _mm_and_si128(eighth, _mm_set1_epi32(3750)));
    // 0 <= y < x < 2^14: the double quotient truncates to the integer quotient.
    const __m128i q = D::toInt(D::div(D::fromInt(_mm_slli_epi32(ry, 12)), D::fromInt(rx)));
    // y = 0: 15000 for x < 0, else 0, and no table entry.
    b = select(yZero, _mm_and_si128(xNegative, _mm_set1_epi32(15000)), b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(index), select(yZero, _mm_set1_epi32(-1), q));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(base), b);
}

// Eight pixels from sample pointers that hold at least eight values each.
template <class D>
void fourSampleBlock(const uint16_t *const s[4], const epc::FourSampleRun &run, bool phases,
                     uint16_t *amps, uint8_t *overs, int32_t *index, int32_t *base) {
    const __m128i mask = _mm_set1_epi16(static_cast<short>(run.mask));
    __m128i d[4];
    for (int k = 0; k < 4; ++k)
        d[k] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s[k])), mask);
    __m128i over = _mm_setzero_si128();
    if (run.check) {
        const __m128i lo = _mm_set1_epi16(static_cast<short>(run.adcMin));
        const __m128i hi = _mm_set1_epi16(static_cast<short>(run.adcMax));
        __m128i outside = _mm_setzero_si128();
        for (const __m128i &v : d)  // unsigned: v < lo or v > hi
            outside =
                _mm_or_si128(outside, _mm_or_si128(_mm_subs_epu16(lo, v), _mm_subs_epu16(v, hi)));
        over = _mm_andnot_si128(_mm_cmpeq_epi16(outside, _mm_setzero_si128()), _mm_set1_epi16(1));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i *>(overs), _mm_packs_epi16(over, over));
    const __m128i a1 = _mm_sub_epi16(d[3], d[1]);
    const __m128i a2 = _mm_sub_epi16(d[2], d[0]);
    // a1^2 + a2^2, exact in 32 bits.
    const __m128i sumLo = _mm_madd_epi16(_mm_unpacklo_epi16(a1, a2), _mm_unpacklo_epi16(a1, a2));
    const __m128i sumHi = _mm_madd_epi16(_mm_unpackhi_epi16(a1, a2), _mm_unpackhi_epi16(a1, a2));
    const auto half = D::set1(0.5);
    const __m128i ampLo = D::toInt(D::mul(D::sqrt(D::fromInt(sumLo)), half));
    const __m128i ampHi = D::toInt(D::mul(D::sqrt(D::fromInt(sumHi)), half));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(amps), _mm_packs_epi32(ampLo, ampHi));
    if (!phases) return;
    octants<D>(signExtend(a1, false), signExtend(a2, false), index, base);
    octants<D>(signExtend(a1, true), signExtend(a2, true), index + 4, base + 4);
}

template <class D>
void fourSample(const epc::FourSampleRun &run, bool phases, const epc::FourSampleOut &out) {
    uint32_t i = 0;
    for (; i + 8 <= run.n; i += 8) {
        const uint16_t *const s[4] = {run.s0 + i, run.s1 + i, run.s2 + i, run.s3 + i};
        fourSampleBlock<D>(s, run, phases, out.amps + i, out.overs + i, out.index + i,
                           out.base + i);
    }
    if (i == run.n) return;
    // The last pixels through a padded copy, so nothing is read or written past the run.
    const uint32_t rest = run.n - i;
    uint16_t pad[4][8] = {};
    std::memcpy(pad[0], run.s0 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[1], run.s1 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[2], run.s2 + i, rest * sizeof(uint16_t));
    std::memcpy(pad[3], run.s3 + i, rest * sizeof(uint16_t));
    const uint16_t *const s[4] = {pad[0], pad[1], pad[2], pad[3]};
    uint16_t amps[8];
    uint8_t overs[8];
    int32_t index[8], base[8];
    fourSampleBlock<D>(s, run, phases, amps, overs, index, base);
    std::memcpy(out.amps + i, amps, rest * sizeof(uint16_t));
    std::memcpy(out.overs + i, overs, rest);
    if (!phases) return;
    std::memcpy(out.index + i, index, rest * sizeof(int32_t));
    std::memcpy(out.base + i, base, rest * sizeof(int32_t));
}

template <class D>
void drnuStartsBlock(const uint16_t *in, const uint16_t *lo, const uint16_t *hi,
                     const epc::DrnuStartRow &row, int32_t *start) {
    const auto v = D::sub(D::fromInt(widen4(in)), D::set1(row.shift));
    const auto l = D::fromInt(widen4(lo));
    const auto h = D::fromInt(widen4(hi));
    // (v - lo) * numDist / (hi - lo); hi - lo is exact in double as in int.
    const auto k = D::div(D::mul(D::sub(v, l), D::set1(row.numDist)), D::sub(h, l));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(start), D::toInt(k));
}

template <class D>
void drnuStarts(const epc::DrnuStartRow &row, int32_t *start) {
    int j = 0;
    for (; j + 4 <= row.n; j += 4)
        drnuStartsBlock<D>(row.in + j, row.lo + j, row.hi + j, row, start + j);
    if (j == row.n) return;
    const auto rest = size_t(row.n - j);
    uint16_t in[4] = {}, lo[4] = {}, hi[4] = {1, 1, 1, 1};
    int32_t out[4];
    std::memcpy(in, row.in + j, rest * sizeof(uint16_t));
    std::memcpy(lo, row.lo + j, rest * sizeof(uint16_t));
    std::memcpy(hi, row.hi + j, rest * sizeof(uint16_t));
    drnuStartsBlock<D>(in, lo, hi, row, out);
    std::memcpy(start + j, out, rest * sizeof(int32_t));
}

template <class D>
void drnuInterpolateBlock(const double *v, const double *k, const double *d0, const double *d1,
                          double stepLSB, double *x) {
    const auto step = D::set1(stepLSB);
    const auto a = D::load(d0);
    const auto r = D::add(D::mul(step, D::load(k)),
                          D::div(D::mul(step, D::sub(D::load(v), a)), D::sub(D::load(d1), a)));
    D::store(x, r);
}

template <class D>
void drnuInterpolate(const epc::DrnuInterpolateRow &row, double *x) {
    int j = 0;
    for (; j + 4 <= row.n; j += 4)
        drnuInterpolateBlock<D>(row.v + j, row.k + j, row.d0 + j, row.d1 + j, row.stepLSB, x + j);
    if (j == row.n) return;
    const auto rest = size_t(row.n - j);
    double v[4] = {}, k[4] = {}, d0[4] = {}, d1[4] = {1, 1, 1, 1}, out[4];
    std::memcpy(v, row.v + j, rest * sizeof(double));
    std::memcpy(k, row.k + j, rest * sizeof(double));
    std::memcpy(d0, row.d0 + j, rest * sizeof(double));
    std::memcpy(d1, row.d1 + j, rest * sizeof(double));
    drnuInterpolateBlock<D>(v, k, d0, d1, row.stepLSB, out);
    std::memcpy(x + j, out, rest * sizeof(double));
}

}  // namespace
