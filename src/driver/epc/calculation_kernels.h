// Vector kernels of the distance calculation's hot loops, in three instruction sets: SSE2
// (every x86-64 CPU), AVX2 and AVX-512 (each chosen at run time when the CPU has it). Each kernel
// does the same IEEE double operations in the same order as the plain per-pixel code, so its
// results are bit-identical to it; the plain code stays the reference (kernel level 0). Pure
// functions of their arguments, any thread.
#pragma once

#include <cstdint>

namespace epc {

// Kernel levels: 0 the plain per-pixel code, 1 SSE2, 2 AVX2, 3 AVX-512 (F, BW, DQ and VL) for
// the row, codes and tail kernels, AVX2 for the others.
constexpr int kKernelPlain = 0;
constexpr int kKernelSse2 = 1;
constexpr int kKernelAvx2 = 2;
constexpr int kKernelAvx512 = 3;

// The best level this CPU runs (AVX-512 only where the OS also keeps its registers).
int kernelBestLevel();

// One read-out run of the 4-sample method: n pixels whose samples are s0[i] .. s3[i].
struct FourSampleRun {
    const uint16_t *s0, *s1, *s2, *s3;
    uint32_t n;
    uint16_t mask, adcMin, adcMax;
    bool check;  // ADC overflow check on
};

// Per pixel of the run: amplitude (square root in double, halved, truncated), the overflow flag
// and, when phases is set, the arc tangent reduced to an octant: phase = base + table[index],
// or phase = base where index is -1 (no imaginary part).
struct FourSampleOut {
    uint16_t *amps;
    uint8_t *overs;
    int32_t *index;
    int32_t *base;
};

// One row of the method-2 DRNU correction: start[j] = trunc((v - lo) * numDist / (hi - lo))
// with v = in[j] - shift, for the pixels j of [0, n). Pixels without a valid span (lo >= hi,
// or v outside (lo, hi)) get an unspecified start.
struct DrnuStartRow {
    const uint16_t *in, *lo, *hi;
    int n;
    double shift, numDist;
};

// The interpolation of the method-2 correction for n pixels:
// x[j] = stepLSB * k[j] + stepLSB * (v[j] - d0[j]) / (d1[j] - d0[j]).
struct DrnuInterpolateRow {
    const double *v, *k, *d0, *d1;
    int n;
    double stepLSB;
};

// One row of the method-2 DRNU correction in place, all of it for the common pixels: codes of
// 65300 and above stay, values at or below the pixel's lowest reference become 65300, at or
// above its highest 65500, and a value whose walk ends at its predicted step or one below is
// interpolated, rounded half away from zero, when that gives a code of 0..65299. Every other
// pixel (no span, a longer walk, a code to reduce) is left as it was and flagged in scalar[j]
// for the plain per-pixel code. refs points at the references of pixel 0 of the row in the
// first image; image k lies k x stride further.
struct DrnuRow {
    uint16_t *io;
    const uint16_t *lo, *hi, *refs;
    int n;
    int numDist;
    long stride;
    double shift, stepLSB;
};

void drnuRowAvx2(const DrnuRow &row, uint8_t *scalar);
void drnuRowAvx512(const DrnuRow &row, uint8_t *scalar);

// The distance codes of one read-out run of the 4-sample method in one pass, as the plain loop
// gives them: amplitude, overflow, the hysteresis (states[i] updated in place; an overflowing
// pixel keeps its state), the phase of the octant table lut and the markers. The square root
// and the table index come from single-precision estimates made exact by an integer step.
struct FourSampleCodes {
    uint8_t *states;
    uint16_t *codes;
    const uint16_t *lut;
    int upper, lower;  // hysteresis thresholds
};

void fourSampleCodesAvx2(const FourSampleRun &run, const FourSampleCodes &out);
void fourSampleCodesAvx512(const FourSampleRun &run, const FourSampleCodes &out);

// The tail of the distance pipeline over n codes in one pass: the offset (a phase of 0..29999)
// added to every code but the markers and reduced modulo 30000, in place; the codes as metres
// into metres[i] as calculationCodeMetres gives them (modulation in kHz); returns the count of
// codes above 65399 (the automatic exposure's share).
long distanceTailAvx2(uint16_t *codes, long n, uint32_t offset, int modulationKHz, float *metres);
long distanceTailAvx512(uint16_t *codes, long n, uint32_t offset, int modulationKHz, float *metres);

void fourSampleSse2(const FourSampleRun &run, bool phases, const FourSampleOut &out);
void drnuStartsSse2(const DrnuStartRow &row, int32_t *start);
void drnuInterpolateSse2(const DrnuInterpolateRow &row, double *x);

void fourSampleAvx2(const FourSampleRun &run, bool phases, const FourSampleOut &out);
void drnuStartsAvx2(const DrnuStartRow &row, int32_t *start);
void drnuInterpolateAvx2(const DrnuInterpolateRow &row, double *x);

}  // namespace epc
