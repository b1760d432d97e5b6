// Temperatures: the four readings of the last frame header (set by the capture handling pass
// through the driver's frame_get_info, an atomic word), the device temperature read from the
// camera (PARAM_TEMP, blocking), and the gray image of the ambient-light correction.
#pragma once

#include "epc_engine.h"

namespace epc {

void temperatureInit(EpcEngine *e);
// Any thread.
void temperatureSetTemperatureByFrameHeader(EpcEngine *e, const int16_t readings[4]);
// Mean of the four readings for part types 2 and 3 (truncated), else the first.
int temperatureGetTemperatureByFrameHeader(const EpcEngine *e);
// Reads PARAM_TEMP from the camera now; readings the camera does not give are filled by the
// illumination temperature of the analogue inputs.
int temperatureGetTemperature(EpcEngine *e);
int temperatureGetGrayscalePixel(const EpcEngine *e, uint32_t index);

}  // namespace epc
