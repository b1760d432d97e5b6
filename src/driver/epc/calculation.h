// Distance and amplitude calculation of one raw frame, and the corrections applied to the
// distance image (DRNU methods 1 and 2, temperature, offset, ambient light). Results are
// 16-bit codes in the engine's result buffers, in image order; a result pointer stays valid
// until the next calculation with the same method. Decode thread only.
#pragma once

#include <cstddef>

#include "epc_engine.h"

namespace epc {

// Distance pipeline: method, corrections, offset, automatic exposure. Sets *result to the
// codes and returns their count, or -1 when no usable frame was handed in.
int calculationDistanceSorted(EpcEngine *e, const uint16_t **result);
// The distance pipeline as above with its tail (offset, the automatic exposure's count, the
// codes as metres by calculationCodeMetres) in one pass where a kernel does it: metres[i] for
// i below the count and capacity.
int calculationDistanceMetres(EpcEngine *e, const uint16_t **result, float *metres, size_t capacity,
                              int modulationKHz);
// Amplitude pipeline: method only. Count or -1 as above.
int calculationAmplitudeSorted(EpcEngine *e, const uint16_t **result);

void calculationEnablePiDelay(EpcEngine *e, int flag);
void calculationEnableDualMGX(EpcEngine *e, int flag);
void calculationEnablePN(EpcEngine *e, int flag);

// Methods; kind 0 distance, 1 amplitude.
int calcDefPiDelayGetDataSorted(EpcEngine *e, int kind, const uint16_t **result);
int calcDefNoPiDelayGetDataSorted(EpcEngine *e, int kind, const uint16_t **result);

// Switches; setting DRNU or temperature also programs the imager (0x71..0x73, 0xAE).
void calculationSetEnableDRNU(EpcEngine *e, int mode);
int calculationGetEnableDRNU(const EpcEngine *e);
void calculationSetEnableTemperature(EpcEngine *e, int flag);
int calculationGetEnableTemperature(const EpcEngine *e);
void calculationSetEnableAmbientLight(EpcEngine *e, int flag);
int calculationGetEnableAmbientLight(const EpcEngine *e);
int calculationSetAmbientLightFactor(EpcEngine *e, double factor);
double calculationGetAmbientLightFactor(const EpcEngine *e);
void calculationSetAmbientLightFactorOrg(EpcEngine *e, double factor);
double calculationGetAmbientLightFactorOrg(const EpcEngine *e);
// The temperature difference the ambient-light correction supplies, kept in 16 bits
// (saturated).
void calculationSetDiffTemp(EpcEngine *e, int64_t value);

// Corrections, in place on the distance codes of the read-out (C x R). A computed code below
// 0 or above 65299 is a phase: it is reduced modulo 30000 into 0..29999; the markers a step
// sets on purpose stay.
int calculationCorrectDRNU(EpcEngine *e, uint16_t *image);
int calculationCorrectDRNU2_opt(EpcEngine *e, uint16_t *output, const uint16_t *input);
int calculationTemperatureCompensation(EpcEngine *e, uint16_t *image);
int calculationAddOffset(EpcEngine *e, uint16_t *image);
// The offset calculationAddOffset adds, as a phase of 0..29999.
uint32_t calculationOffsetPhase(EpcEngine *e);
uint16_t calculationAmbientDCSCorrectionPixel(const EpcEngine *e, uint16_t dcs, uint16_t gray);

// Rounding half away from zero; a value that is no number counts as 0, magnitudes are limited
// to 2^52 (far beyond any code).
EPC_INLINE long long calculationRound(double v) {
    const double a = v < 0 ? -v : v;
    if (!(a < 4503599627370496.0))
        return v != v ? 0 : v < 0 ? -4503599627370496LL : 4503599627370496LL;
    // Below 0.5 the sum a + 0.5 can round up to 1.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): the case it warns of is the one above
    const long long r = a < 0.5 ? 0 : static_cast<long long>(a + 0.5);
    return v < 0 ? -r : r;
}

// A distance code in metres, the modulation frequency's unambiguous range (12.5 m at 12 MHz)
// over 30000 codes; a marker code c gives c / 1000. At 12 MHz in single precision: the products
// are exact and each division is rounded once, so this is the double-precision code x 12.5 /
// 30000 rounded to float.
EPC_INLINE float calculationCodeMetres(uint16_t code, int modulationKHz) {
    const float c = code;
    if (code > kCodeMaxDistance) return c / 1000.0f;
    if (modulationKHz == 12000 || modulationKHz <= 0) return c * 12.5f / 30000.0f;
    const double range_m = 12.5 * 12000.0 / modulationKHz;
    return static_cast<float>(code * range_m / 30000.0);
}

// The reduction of a computed distance code described above.
EPC_INLINE uint16_t calculationKeepCode(long long v) {
    if (v < 0 || v > kCodeMaxDistance) v = ((v % kPhaseUnits) + kPhaseUnits) % kPhaseUnits;
    return static_cast<uint16_t>(v);
}

}  // namespace epc
