// Chip record accessors: the imager's identity (part type and version, wafer and chip), the
// modulation frequency and integration time in force, the integration time's send to the
// camera, and the engine's console diagnostics under its print level. They touch the engine
// record (and, for the send, its camera port) only, so any engine module may call them. Open,
// reload or decode thread, one at a time per engine.
#pragma once

#include <cstdint>

#include "epc_engine.h"

namespace epc {

int configGetModulationFrequency(const EpcEngine *e);  // kHz, low 16 bits
int configGetModFreqMode(const EpcEngine *e);
int configGetModFreqCount(const EpcEngine *e);
// -1 (and nothing changes) above 4000.
int configSetIntegrationTime3D(EpcEngine *e, unsigned time);
int configGetIntegrationTime3D(const EpcEngine *e);

// The ambient-light factor for the integration time in force, from its origin.
void updateAmbientLightFactor(EpcEngine *e, double origin);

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

// Sends PARAM_INTG_TIME to the bound camera; a failed send is ignored by the callers.
void configSendIntegrationTime(EpcEngine *e, int time);

}  // namespace epc
