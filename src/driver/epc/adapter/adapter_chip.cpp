// Chip record accessors: the imager's identity, the frequency and integration-time state, the
// integration time's send through the camera port, and the engine's console diagnostics. They
// read and write the engine record only, so every engine module may use them.
#include "adapter_chip.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "camera_port.h"
#include "yv_log.h"

namespace epc {

namespace {

// Packs type and version into one decimal number: part type 2 with version 7 gives 27. Both
// setters call it, so they may run in either order.
void recomputeChipType(EpcEngine *e) {
    e->chip.chip_type = e->chip.partType * 10 + e->chip.partVersion;
}

}  // namespace

// Divides the origin by the square root of the 3D integration time: an origin of 100 at time 400
// gives a factor of 5.
void updateAmbientLightFactor(EpcEngine *e, double origin) {
    // An integration time of 0 would divide by zero: the origin then stands as it is.
    const double root = std::sqrt(static_cast<double>(e->chip.integrationTime3D));
    e->correction.gAmbientLightFactor = root > 0 ? origin / root : origin;
}

// Just the low byte of enable counts, so 256 is treated as off. Level 0 messages pass at print
// level 0 and are dropped when it is negative.
int print(const EpcEngine *e, int enable, int level, const char *format, ...) {
    if ((enable & 0xFF) == 0 || e->chip.gPrint < level) return 0;
    char text[516];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return 0;
    std::fputs(text, stdout);
    std::fflush(stdout);
    // vsnprintf returns the length the full text would have had, so a truncated message is
    // reported as the 515 characters that fit.
    return n < int(sizeof text) ? n : int(sizeof text) - 1;
}

// Sends the low 16 bits, low byte first: 1500 (0x05DC) goes out as 0xDC, 0x05. The record is not
// changed here; storing the time is left to the caller.
void configSendIntegrationTime(EpcEngine *e, int time) {
    yvtof_param_item_t item{};
    item.param_id = PARAM_INTG_TIME;
    item.param_vsize = 2;
    item.param_val[0] = static_cast<uint8_t>(time & 0xFF);
    item.param_val[1] = static_cast<uint8_t>((time >> 8) & 0xFF);
    portSetParameters(e->port, &item, 1);
}

int configGetModulationFrequency(const EpcEngine *e) {
    // The low 16 bits are read as a signed number, so the result lies between -32768 and 32767.
    const int f = static_cast<int16_t>(e->chip.modulationFrequency & 0xFFFF);
    if (e->chip.gPrint > 0)
        yv_log(YV_DBG, "[%s] ---- modulation frequency = %i ----\n", __func__, f);
    return f;
}

int configGetModFreqMode(const EpcEngine *e) {
    return e->chip.currentFreq;
}
int configGetModFreqCount(const EpcEngine *) {
    return kFreqCount;
}

// The parameter is unsigned, so a negative time arrives as a huge value and is refused by the same
// limit. The camera is written in mode 1 only, while the record and the ambient-light factor
// follow in every mode.
int configSetIntegrationTime3D(EpcEngine *e, unsigned time) {
    if (time > 4000) return -1;
    if (e->chip.currentMode == 1) configSendIntegrationTime(e, static_cast<int>(time));
    e->chip.integrationTime3D = static_cast<int32_t>(time);
    // Starts from the stored origin, not from the current factor; otherwise repeated changes of
    // the time would divide an already divided value.
    updateAmbientLightFactor(e, e->correction.gAmbientLightFactorOrg);
    return 0;
}

int configGetIntegrationTime3D(const EpcEngine *e) {
    return e->chip.integrationTime3D;
}

void configSetPartType(EpcEngine *e, int partType) {
    e->chip.partType = partType;
    recomputeChipType(e);
}
void configSetPartVersion(EpcEngine *e, int partVersion) {
    e->chip.partVersion = partVersion;
    recomputeChipType(e);
}
void configSetIcVersion(EpcEngine *e, int icVersion) {
    e->chip.icType = icVersion;
}
void configSetWaferID(EpcEngine *e, uint16_t waferID) {
    e->chip.waferID = waferID;
}
void configSetChipID(EpcEngine *e, uint16_t chipID) {
    e->chip.chipID = chipID;
}
void configSetDeviceAddress(EpcEngine *e, int deviceAddress) {
    e->chip.devAddress = deviceAddress;
}
int configGetPartType(const EpcEngine *e) {
    return e->chip.partType;
}
int configGetPartVersion(const EpcEngine *e) {
    return e->chip.partVersion;
}
int configGetIcVersion(const EpcEngine *e) {
    return e->chip.icType;
}
uint16_t configGetWaferID(const EpcEngine *e) {
    return e->chip.waferID;
}
uint16_t configGetChipID(const EpcEngine *e) {
    return e->chip.chipID;
}
int configGetDeviceAddress(const EpcEngine *e) {
    return e->chip.devAddress;
}
int configIsFLIM(const EpcEngine *e) {
    return e->chip.isFLIM;
}
int configPrint(const EpcEngine *e) {
    return e->chip.gPrint;
}

}  // namespace epc
