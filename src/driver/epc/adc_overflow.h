// ADC overflow check: a correlation sample outside [adcMin, adcMax] (the frame adapter's
// limits) marks the pixel. Switched on at start-up. Decode thread only.
#pragma once

#include "epc_engine.h"

namespace epc {

void adcOverflowEnable(EpcEngine *e, int enable);

// 1 when the check is on and any sample is out of range.
EPC_INLINE int adcOverflowCheck4DCS(const EpcEngine *e, uint16_t a, uint16_t b, uint16_t c,
                                    uint16_t d) {
    const PruState &p = e->pru;
    if (!p.adcOverflow) return 0;
    const auto out = [&p](uint16_t v) { return v < p.adcMin || v > p.adcMax; };
    return out(a) || out(b) || out(c) || out(d);
}

}  // namespace epc
