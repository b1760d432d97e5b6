// Amplitude hysteresis per raw pixel position: a pixel becomes valid when its amplitude
// reaches the upper threshold and stays valid until it falls below the lower one. Every change
// of the thresholds clears all states. State in the engine record; decode thread only.
#pragma once

#include "epc_engine.h"

namespace epc {

void hysteresisSetThresholds(EpcEngine *e, int minimum, int width);
void hysteresisUpdateThresholds(EpcEngine *e, int minimum);

// 1 valid, 0 invalid; rawIndex below kMaxPixels.
EPC_INLINE int hysteresisUpdate(EpcEngine *e, uint32_t rawIndex, int amplitude) {
    HysteresisState &h = e->hysteresis;
    if (amplitude >= h.upperThreshold) return h.hysteresisMap[rawIndex] = 1;
    if (amplitude < h.lowerThreshold) return h.hysteresisMap[rawIndex] = 0;
    return h.hysteresisMap[rawIndex];
}

}  // namespace epc
