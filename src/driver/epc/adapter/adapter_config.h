// Chip configuration: the start-up sequence, the clock and modulation-frequency table, ABS
// switch, demodulation delay and loop bypass, and the engine parameter file "./config.txt"
// (in the engine's working folder). The chip record's accessors are in adapter_chip.h, which
// every engine module may use; this module sits above the others. Open, reload or decode
// thread, one at a time per engine.
#pragma once

#include <cstddef>

#include "adapter_chip.h"
#include "epc_engine.h"

namespace epc {

// The configuration sequence: registers, frequency table, calibration files, "./config.txt",
// corrections, arc-tangent table. Returns 0.
int configInit(EpcEngine *e, int deviceAddress);

int configSetModulationFrequency(EpcEngine *e, int index, int deviceAddress);
void configEnableABS(EpcEngine *e, int enable, int deviceAddress);

// "./config.txt": 0, or -1 when it cannot be opened (read) or created (write).
int configLoadParameters(EpcEngine *e);
int configSaveParameters(EpcEngine *e);
// The reading of "./config.txt" from its bytes (any length, any content): a line whose first
// token does not convert keeps the value in force. Returns 0.
int configParseParameters(EpcEngine *e, const char *data, size_t len);
void printChipParam(const EpcEngine *e);

int dllDetermineAndSetDemodulationDelay(EpcEngine *e, int deviceAddress);
int dllBypassDLL(EpcEngine *e, int bypass, int deviceAddress);

}  // namespace epc
