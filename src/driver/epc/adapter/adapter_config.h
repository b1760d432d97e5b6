// Chip configuration: imager identity, clock and modulation-frequency table, integration time,
// ABS switch, demodulation delay and loop bypass, the engine parameter file "./config.txt"
// (read from and written to the process's current directory), and the engine's console
// diagnostics under its print level. Open, reload or decode thread, one at a time per engine.
#pragma once

#include <cstddef>

#include "epc_engine.h"

namespace epc {

// The configuration sequence: registers, frequency table, calibration files, "./config.txt",
// corrections, arc-tangent table. Returns 0.
int configInit(EpcEngine *e, int deviceAddress);

int configSetModulationFrequency(EpcEngine *e, int index, int deviceAddress);
int configGetModulationFrequency(const EpcEngine *e);  // kHz, low 16 bits
int configGetModFreqMode(const EpcEngine *e);
int configGetModFreqCount(const EpcEngine *e);
// -1 (and nothing changes) above 4000.
int configSetIntegrationTime3D(EpcEngine *e, unsigned time);
int configGetIntegrationTime3D(const EpcEngine *e);
void configEnableABS(EpcEngine *e, int enable, int deviceAddress);

// "./config.txt": 0, or -1 when it cannot be opened (read) or created (write).
int configLoadParameters(EpcEngine *e);
int configSaveParameters(EpcEngine *e);
// The reading of "./config.txt" from its bytes (any length, any content): a line whose first
// token does not convert keeps the value in force. Returns 0.
int configParseParameters(EpcEngine *e, const char *data, size_t len);
void printChipParam(const EpcEngine *e);

// Console diagnostics: printed to standard output when the low byte of enable is set and the
// print level reaches level; returns the length printed (at most 515 characters), else 0.
int print(const EpcEngine *e, int enable, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void configSetPartType(EpcEngine *e, int partType);
void configSetPartVersion(EpcEngine *e, int partVersion);
void configSetIcVersion(EpcEngine *e, int icVersion);
void configSetWaferID(EpcEngine *e, uint16_t waferID);
void configSetChipID(EpcEngine *e, uint16_t chipID);
void configSetDeviceAddress(EpcEngine *e, int deviceAddress);
int configGetPartType(const EpcEngine *e);
int configGetPartVersion(const EpcEngine *e);
int configGetIcVersion(const EpcEngine *e);
uint16_t configGetWaferID(const EpcEngine *e);
uint16_t configGetChipID(const EpcEngine *e);
int configGetDeviceAddress(const EpcEngine *e);
int configIsFLIM(const EpcEngine *e);
int configPrint(const EpcEngine *e);

int dllDetermineAndSetDemodulationDelay(EpcEngine *e, int deviceAddress);
int dllBypassDLL(EpcEngine *e, int bypass, int deviceAddress);

// Sends PARAM_INTG_TIME to the bound camera; a failed send is ignored by the callers.
void configSendIntegrationTime(EpcEngine *e, int time);

}  // namespace epc
