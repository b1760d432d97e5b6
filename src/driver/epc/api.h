// The engine's calls as the epc driver and the start-up sequence make them. Decode, open or
// reload thread, one at a time per engine (the driver's lock).
#pragma once

#include <cstddef>

#include "epc_engine.h"

namespace epc {

// Distance codes (distance pipeline) or amplitude codes of the frame handed in last, in image
// order; count, or -1 when no usable frame was handed in.
int apiGetDistanceSorted(EpcEngine *e, const uint16_t **result);
int apiGetAmplitudeSorted(EpcEngine *e, const uint16_t **result);
// The distance codes as above and also as metres (calculationCodeMetres at modulationKHz) into
// metres[i], i below the count and capacity.
int apiGetDistanceMetres(EpcEngine *e, const uint16_t **result, float *metres, size_t capacity,
                         int modulationKHz);

// Minimum amplitude (the hysteresis upper threshold); clears the hysteresis states.
void apiSetMinAmplitude(EpcEngine *e, int value);
void apiSetHysteresis(EpcEngine *e, int width);
void apiSetSaturationRatioThreshold(EpcEngine *e, int threshold);
void apiEnableAdcOverflow(EpcEngine *e, int enable);
// 0, or -1 (the window in force stays) for coordinates the imager cannot read out.
int apiSetROI(EpcEngine *e, int x1, int x2, int y1, int y2, int deviceAddress);
void apiEnableABS(EpcEngine *e, int enable, int deviceAddress);
// 0, or -1 without any register access for an index outside 0..5.
int apiSetModulationFrequency(EpcEngine *e, int index, int deviceAddress);
void apiEnableDefaultOffset(EpcEngine *e, int enable);

}  // namespace epc
