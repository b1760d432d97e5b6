/*
 * Sets the two amplitude thresholds and resets every pixel to invalid, so no state decided under
 * old thresholds survives.
 */
#include "hysteresis.h"

#include <cstring>

namespace epc {

void hysteresisSetThresholds(EpcEngine *e, int minimum, int width) {
    HysteresisState &h = e->hysteresis;
    h.upperThreshold = minimum;
    h.hysteresis = width;
    h.lowerThreshold = minimum - width;
    std::memset(h.hysteresisMap, 0, sizeof h.hysteresisMap);
}

void hysteresisUpdateThresholds(EpcEngine *e, int minimum) {
    HysteresisState &h = e->hysteresis;
    h.upperThreshold = minimum;
    // Reuses the width set earlier: minimum 100 with width 20 gives 80.
    h.lowerThreshold = minimum - h.hysteresis;
    std::memset(h.hysteresisMap, 0, sizeof h.hysteresisMap);
}

}  // namespace epc
