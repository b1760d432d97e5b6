// Per-pixel arithmetic of the distance calculation: amplitude and phase-based distance from
// two or four correlation samples, with the ADC overflow and low-amplitude markers. The
// calculator holds one pixel at a time in the engine record; decode thread only.
#pragma once

#include <cmath>

#include "adc_overflow.h"
#include "epc_engine.h"
#include "fp_atan2_lut.h"
#include "hysteresis.h"

namespace epc {

// divider: 1 for the 2-sample method, 2 for the 4-sample method.
void calculatorInit(EpcEngine *e, int divider);

EPC_INLINE void calculatorSetArgs4DCS(EpcEngine *e, uint16_t dcs0, uint16_t dcs1, uint16_t dcs2,
                                      uint16_t dcs3, uint32_t rawIndex, uint32_t /*rawIndexHyst*/) {
    CalculatorState &c = e->calculator;
    c.pixelDCS0 = dcs0 & c.pixelMask;
    c.pixelDCS1 = dcs1 & c.pixelMask;
    c.pixelDCS2 = dcs2 & c.pixelMask;
    c.pixelDCS3 = dcs3 & c.pixelMask;
    c.arg1 = int32_t{c.pixelDCS3} - int32_t{c.pixelDCS1};
    c.arg2 = int32_t{c.pixelDCS2} - int32_t{c.pixelDCS0};
    c.indexMemory = static_cast<int32_t>(rawIndex);
}

EPC_INLINE void calculatorSetArgs2DCS(EpcEngine *e, uint16_t dcs0, uint16_t dcs1, uint32_t rawIndex,
                                      uint32_t /*rawIndexHyst*/) {
    CalculatorState &c = e->calculator;
    c.pixelDCS0 = dcs0 & c.pixelMask;
    c.pixelDCS1 = dcs1 & c.pixelMask;
    // Only the two real samples can fail the overflow check.
    c.pixelDCS2 = e->pru.adcMin;
    c.pixelDCS3 = e->pru.adcMin;
    c.arg2 = 2048 - int32_t{c.pixelDCS0};
    c.arg1 = 2048 - int32_t{c.pixelDCS1};
    c.indexMemory = static_cast<int32_t>(rawIndex);
}

// Amplitude of the pixel set last, without the overflow check.
EPC_INLINE uint16_t _calculatorAmplitude(const CalculatorState &c) {
    const double sum = double(c.arg1) * c.arg1 + double(c.arg2) * c.arg2;
    // The dividers 1 and 2 are powers of two: multiplying by the reciprocal is exact.
    const double root = std::sqrt(sum);
    if (c.amplitudeDivider == 2) return static_cast<uint16_t>(root * 0.5);
    if (c.amplitudeDivider == 1) return static_cast<uint16_t>(root);
    return static_cast<uint16_t>(root / c.amplitudeDivider);
}

// Amplitude, or 65500 on ADC overflow.
EPC_INLINE uint16_t calculatorGetAmpSine(const EpcEngine *e) {
    const CalculatorState &c = e->calculator;
    if (adcOverflowCheck4DCS(e, c.pixelDCS0, c.pixelDCS1, c.pixelDCS2, c.pixelDCS3))
        return kCodeAdcOverflow;
    return _calculatorAmplitude(c);
}

// Amplitude (or marker) in the high 16 bits, distance (or marker) in the low 16 bits.
EPC_INLINE uint32_t calculatorGetDistAndAmpSine(EpcEngine *e) {
    const CalculatorState &c = e->calculator;
    if (adcOverflowCheck4DCS(e, c.pixelDCS0, c.pixelDCS1, c.pixelDCS2, c.pixelDCS3))
        return uint32_t{kCodeAdcOverflow} << 16 | kCodeAdcOverflow;
    const uint16_t amplitude = _calculatorAmplitude(c);
    if (!hysteresisUpdate(e, static_cast<uint32_t>(c.indexMemory), amplitude))
        return uint32_t{kCodeLowAmplitude} << 16 | kCodeLowAmplitude;
    const int phase = atan2_lut(e, c.arg1, c.arg2);
    // Phase 0 lands at 15000 and phase pi at 0.
    const uint32_t distance = static_cast<uint32_t>((phase + 315000) % kPhaseUnits);
    return uint32_t{amplitude} << 16 | distance;
}

}  // namespace epc
