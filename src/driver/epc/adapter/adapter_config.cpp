/*
 * Brings the imager and the engine record into a working state and keeps the engine's parameter
 * file. The start-up sequence writes the delay registers, derives the frequency table from the
 * clock registers, loads the calibration and parameter files, and then enables corrections
 * according to what could be loaded. Registers are reached one at a time through i2c(). The
 * parameter file has no keys: a value is known by its line number alone, so writer and parser must
 * keep the same order.
 */
#include "adapter_config.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "adapter_i2c.h"
#include "adapter_pru.h"
#include "calculation.h"
#include "calibration.h"
#include "epc_text.h"
#include "fp_atan2_lut.h"
#include "temperature.h"
#include "work_folder.h"
#include "yv_log.h"

namespace epc {

namespace {

constexpr const char *kConfigFile = "./config.txt";
// Only eight short lines matter; a larger file is read no further.
constexpr size_t kConfigMaxBytes = 1 << 20;

// i2c() takes the address of a pointer for both directions, hence the local p. Its status is
// dropped, so callers carry on after a failed write.
void writeRegister(EpcEngine *e, int addr, int reg, unsigned char value) {
    unsigned char *p = &value;
    i2c(e, addr, 'w', reg, 1, &p);
}

// The register's value, or fallback when the read fails.
unsigned char readRegister(EpcEngine *e, int addr, int reg, unsigned char fallback) {
    // Presetting the fallback replaces a status check: i2c() leaves the buffer untouched when a
    // read fails.
    unsigned char value = fallback;
    unsigned char *p = &value;
    i2c(e, addr, 'r', reg, 1, &p);
    return value;
}

// Modulation-frequency table from the imager's clock registers.
void deriveFrequencyTable(EpcEngine *e, int addr) {
    // The clock is (m + 1) * 4000 shifted right by s, and entry i is that clock divided by 4, 8,
    // 16 and so on. With m = 23 and s = 0 the clock is 96000, giving 24000, 12000, 6000. The
    // largest m, 31, gives 32000 for entry 0, which still fits the 16-bit table. If both reads
    // fail, m and s are 0 and the table starts at 1000.
    const unsigned m = readRegister(e, addr, 0x82, 0) & 0x1Fu;
    const unsigned s = (readRegister(e, addr, 0x81, 0) >> 4) & 0x3u;
    const unsigned clock = ((m + 1) * 4000) >> s;
    for (int i = 0; i < kFreqCount; ++i)
        e->chip.modulationFrequencies[i] =
            static_cast<int16_t>(static_cast<int32_t>(double(clock) / double((1 << i) * 4)));
}

}  // namespace

// The result is the constant 2, the same value that goes to register 0x8B; it does not tell
// whether the writes succeeded.
int dllDetermineAndSetDemodulationDelay(EpcEngine *e, int deviceAddress) {
    writeRegister(e, deviceAddress, 0x8B, 2);
    writeRegister(e, deviceAddress, 0xAE, 1);
    return 2;
}

int dllBypassDLL(EpcEngine *e, int bypass, int deviceAddress) {
    // Changes bit 0 only and writes the other bits back as read. After a failed read the fallback
    // 1 stands in, so the register receives 1 with bypass on and 0 with it off.
    unsigned char v = readRegister(e, deviceAddress, 0xAE, 1);
    if (bypass)
        v |= 0x01;
    else
        v &= 0xFE;
    writeRegister(e, deviceAddress, 0xAE, v);
    return 0;
}

// The part type must already be in the record: the calibration size here and the read-out geometry
// in pruInit both depend on it. The function also serves a reload, so it keeps the frequency index
// and integration times already in force.
int configInit(EpcEngine *e, int deviceAddress) {
    ChipConfig &c = e->chip;
    dllDetermineAndSetDemodulationDelay(e, deviceAddress);
    dllBypassDLL(e, 1, deviceAddress);
    // The same test as in pruInit, so that the calibration size equals the read-out: 160 x 60 is
    // two halves of 30 rows, 320 x 240 two halves of 120. Change both together.
    const bool epc635 = c.partType == 4 || c.partType == 5;
    calibrateSetHeight(e, epc635 ? 60 : 240);
    calibrateSetWidth(e, epc635 ? 160 : 320);
    c.sequencerVersion = 9;
    c.gX = 0x10;
    c.gY = 0x39;
    c.gM = 52;
    c.gC = 141;
    c.gZ = -268;
    c.gL = 0;
    // Must be set before pruInit, which derives the number of DCS frames from it: 4 when it is 0,
    // otherwise 2.
    c.isFLIM = 0;
    deriveFrequencyTable(e, deviceAddress);
    // The frequency the imager runs at: the table entry of the index in force (12000 kHz for
    // index 1 of the usual clock). A reload sends nothing; divider and integration time stay.
    c.modulationFrequency = c.currentFreq >= 0 && c.currentFreq < kFreqCount
                                ? c.modulationFrequencies[c.currentFreq]
                                : 12000;
    calibrateSetNumDistances(e, 25);
    temperatureInit(e);
    pruInit(e);
    c.enabledGrayscale = 1;
    // Missing grayscale data is not an error for the start-up; a negative result merely clears the
    // flag.
    if (calculateLoadGrayscaleGainOffset(e) < 0) c.enabledGrayscale = 0;
    c.enabledDRNU = 1;
    calibrationLoadDRNU_LUT(e);
    c.enabledAmbientLightCorrection = 0;
    // A file that cannot be opened is created from the values in force. The parser returns 0 for
    // any content, so an existing file with unreadable lines is not overwritten here.
    if (configLoadParameters(e) == -1) configSaveParameters(e);
    c.enabledDRNU2 = 1;
    // Without the distance images both DRNU flags go down, including enabledDRNU, which was set
    // before the table load above.
    if (calibrationLoadDistanceImages(e, 1) < 0) {
        c.enabledDRNU2 = 0;
        c.enabledDRNU = 0;
    }
    if (c.enabledDRNU2) {
        // Method 2 and the temperature correction are switched on together here, and off together
        // below. When the images are missing and another method is selected, both settings stay as
        // they were.
        calculationSetEnableDRNU(e, 2);
        calculationSetEnableTemperature(e, 1);
    } else if (calculationGetEnableDRNU(e) == 2) {
        // A reload that finds the images gone: method 2 would run on tables no longer loaded.
        calculationSetEnableDRNU(e, 0);
        calculationSetEnableTemperature(e, 0);
    }
    // Runs after the flags are settled, so the log shows the corrections that really apply.
    printChipParam(e);
    atan2lut_Init(e);
    return 0;
}

// An index outside the table falls back to 1. The frequency is taken from the table, so
// deriveFrequencyTable must have run before, as it does in configInit.
int configSetModulationFrequency(EpcEngine *e, int index, int deviceAddress) {
    ChipConfig &c = e->chip;
    int i = index;
    if (i < 0 || i >= kFreqCount) i = 1;
    // Sets the lowest i bits: index 0 gives 0, 1 gives 1, 2 gives 3 and 3 gives 7.
    const unsigned char code = static_cast<unsigned char>((1u << i) - 1);
    c.modulationFrequency = c.modulationFrequencies[i];
    c.currentFreq = i;
    writeRegister(e, deviceAddress, 0x85, code);
    // In mode 0 the 2D time is sent here and the call below only refreshes the record and the
    // ambient-light factor; in mode 1 that call sends the 3D time. The camera thus gets the time
    // that belongs to its mode.
    if (c.integrationTime2D <= 1000000 && c.currentMode == 0)
        configSendIntegrationTime(e, c.integrationTime2D);
    configSetIntegrationTime3D(e, static_cast<unsigned>(c.integrationTime3D));
    return 0;
}

void configEnableABS(EpcEngine *e, int enable, int deviceAddress) {
    e->chip.absEnabled = enable ? 1 : 0;
    // Sets or clears bits 4 and 5 in four registers and keeps the rest: 0x05 becomes 0x35 when
    // enabled, and 0x35 returns to 0x05 when disabled.
    for (int reg : {0x22, 0x25, 0x28, 0x2B}) {
        unsigned char v = readRegister(e, deviceAddress, reg, 0);
        v = enable ? static_cast<unsigned char>(v | 0x30) : static_cast<unsigned char>(v & 0xCF);
        writeRegister(e, deviceAddress, reg, v);
    }
}

// The row number decides what a token means, so a line added or removed in the middle shifts the
// meaning of those after it. A file that ends early leaves the later parameters alone, and lines
// beyond the eighth are not read.
int configParseParameters(EpcEngine *e, const char *data, size_t len) {
    // The log lines carry the loader's name, although the parsing happens here.
    static const char *const fn = "configLoadParameters";
    CalibrationState &cal = e->calibration;
    LineReader lines(data, len);
    std::string_view line;
    double ambient = 0;  // the factor's origin when the file has no first line
    for (int row = 1; row <= 8 && lines.next(&line); ++row) {
        // The first blank-delimited token of the line.
        const size_t start = line.find_first_not_of(" \t\r\v\f");
        // When nothing follows the token, find_first_of returns npos and substr cuts the length at
        // the end of the line. "12.5 abc" yields "12.5".
        const std::string_view token =
            start == std::string_view::npos
                ? std::string_view()
                : line.substr(start, line.find_first_of(" \t\r\v\f", start) - start);
        int32_t iv = 0;
        double dv = 0;
        // Rows 2 to 5 hold integers; row 1 and rows 6 to 8 hold real numbers.
        const bool isInt = row >= 2 && row <= 5;
        const bool ok = isInt ? parseInt(token, &iv) : parseReal(token, &dv);
        switch (row) {
            case 1:
                // An unreadable factor is replaced by the origin in force, because the value is
                // needed again after the loop.
                ambient = ok ? dv : calculationGetAmbientLightFactorOrg(e);
                calculationSetAmbientLightFactorOrg(e, ambient);
                yv_log(YV_DBG, "[%s] ambientLightFactor = %2.4f\n", fn, ambient);
                break;
            case 2:
                if (ok) e->chip.gPrint = iv;
                // Logs the field rather than the token, so the line shows the value in force even
                // when the conversion failed. The rows below do the same.
                yv_log(YV_DBG, "[%s] print = %d\n", fn, e->chip.gPrint);
                break;
            case 3:
                if (ok) calibrateSetDRNUDiffTemp(e, iv);
                yv_log(YV_DBG, "[%s] diffTemp = %d\n", fn, cal.gDiffTemp);
                break;
            case 4:
                if (ok) calibrateSetDRNUCalibrateDelay(e, iv);
                yv_log(YV_DBG, "[%s] drnuDelay = %d\n", fn, cal.gDRNUCalibrateDelay);
                break;
            case 5:
                if (ok) calibrateSetDRNUAverage(e, iv);
                yv_log(YV_DBG, "[%s] numAveragedFrames = %d\n", fn, cal.gNumAveragedFrames);
                break;
            case 6:
                // The last argument picks the coefficient by part type, 4 for the epc635 and 2 for
                // the epc660; the rows come in that order, not by rising type.
                if (ok) calibrateSetTempCoef(e, dv, 4);
                yv_log(YV_DBG, "[%s] epc635_TemperatureCoeff = %2.6f\n", fn, cal.gEpc635_TempCoef);
                break;
            case 7:
                if (ok) calibrateSetTempCoef(e, dv, 2);
                yv_log(YV_DBG, "[%s] epc660_TemperatureCoeff = %2.6f\n", fn, cal.gEpc660_TempCoef);
                break;
            case 8:
                if (ok) calibrateSetSpeedOfLightDiv2(e, dv);
                yv_log(YV_DBG, "[%s] speed of light div 2 = %2.2f\n", fn, cal.gSpeedOfLightDiv2);
                break;
        }
    }
    // Done once at the end, since the factor in use also depends on the integration time in the
    // record.
    updateAmbientLightFactor(e, ambient);
    return 0;
}

int configLoadParameters(EpcEngine *e) {
    std::vector<char> bytes;
    if (!workFileRead(e, kConfigFile, &bytes, kConfigMaxBytes)) {
        yv_log(YV_DBG, "[%s] Could not open config.txt file.\n", __func__);
        return -1;
    }
    return configParseParameters(e, bytes.data(), bytes.size());
}

// Writes one value per line in the row order of configParseParameters. Values come back rounded to
// the printed digits: the last line keeps two decimals, so 149896.229 would be reloaded as
// 149896.23.
int configSaveParameters(EpcEngine *e) {
    std::FILE *f = workFileOpenForWriting(e, kConfigFile);
    if (!f) {
        yv_log(YV_DBG, "[%s] Could not open config.txt file.\n", __func__);
        return -1;
    }
    const CalibrationState &cal = e->calibration;
    const double ambient = calculationGetAmbientLightFactorOrg(e);
    yv_log(YV_DBG, "[%s] ambientLightFactor= %f\n", __func__, ambient);
    std::fprintf(f, "%f\n", ambient);
    yv_log(YV_DBG, "[%s] printVal= %d\n", __func__, e->chip.gPrint);
    std::fprintf(f, "%d\n", e->chip.gPrint);
    yv_log(YV_DBG, "[%s] diffTemp= %d\n", __func__, cal.gDiffTemp);
    std::fprintf(f, "%d\n", cal.gDiffTemp);
    yv_log(YV_DBG, "[%s] drnuDelay= %d\n", __func__, cal.gDRNUCalibrateDelay);
    std::fprintf(f, "%d\n", cal.gDRNUCalibrateDelay);
    yv_log(YV_DBG, "[%s] numDRNUAveragedFrames= %d\n", __func__, cal.gNumAveragedFrames);
    std::fprintf(f, "%d\n", cal.gNumAveragedFrames);
    yv_log(YV_DBG, "[%s] epc635_TemperatureCoeff= %2.4f\n", __func__, cal.gEpc635_TempCoef);
    std::fprintf(f, "%2.6f\n", cal.gEpc635_TempCoef);
    yv_log(YV_DBG, "[%s] epc660_TemperatureCoeff= %2.4f\n", __func__, cal.gEpc660_TempCoef);
    std::fprintf(f, "%2.6f\n", cal.gEpc660_TempCoef);
    yv_log(YV_DBG, "[%s] speed of light div 2= %2.2f\n", __func__, cal.gSpeedOfLightDiv2);
    std::fprintf(f, "%2.2f\n", cal.gSpeedOfLightDiv2);
    std::fclose(f);
    return 0;
}

void printChipParam(const EpcEngine *e) {
    const ChipConfig &c = e->chip;
    const char *fn = __func__;
    yv_log(YV_DBG, "[%s] *** device type and IDs: \n", fn);
    yv_log(YV_DBG, "[%s] chip_type: %d \n", fn, c.chip_type);
    yv_log(YV_DBG, "[%s] icType: %d \n", fn, c.icType);
    yv_log(YV_DBG, "[%s] partVersion: %d \n", fn, c.partVersion);
    yv_log(YV_DBG, "[%s] waferID: %d \n", fn, c.waferID);
    yv_log(YV_DBG, "[%s] chipID: %d \n", fn, c.chipID);
    yv_log(YV_DBG, "[%s] sequencerVersion: %d \n", fn, c.sequencerVersion);
    yv_log(YV_DBG, "[%s] devAddress: 0x%x \n", fn, static_cast<unsigned>(c.devAddress));
    yv_log(YV_DBG, "[%s] currentMode: %d \n", fn, c.currentMode);
    yv_log(YV_DBG, "[%s] currentFreq: %d \n", fn, c.currentFreq);
    yv_log(YV_DBG, "[%s] modulationFrequency: %d \n", fn, c.modulationFrequency);
    for (int i = 0; i < kFreqCount; ++i)
        yv_log(YV_DBG, "[%s] modulationFrequencies[%d]: %d \n", fn, i, c.modulationFrequencies[i]);
    yv_log(YV_DBG, "[%s] *** runtime settings: \n", fn);
    yv_log(YV_DBG, "[%s] integrationTime2D: %d \n", fn, c.integrationTime2D);
    yv_log(YV_DBG, "[%s] integrationTime3D: %d \n", fn, c.integrationTime3D);
    yv_log(YV_DBG, "[%s] integrationTime3DHDR: %d \n", fn, c.integrationTime3DHDR);
    // Only the low byte is shown, so a negative stored value would print as 0 to 255.
    yv_log(YV_DBG, "[%s] nDCSTOF: %d \n", fn, c.nDCSTOF & 0xFF);
    yv_log(YV_DBG, "[%s] absEnabled: %d \n", fn, c.absEnabled);
    yv_log(YV_DBG, "[%s] isFLIM: %d \n", fn, c.isFLIM);
    yv_log(YV_DBG, "[%s] *** calibration/correction settings: \n", fn);
    yv_log(YV_DBG, "[%s] correctionBGMode: %d \n", fn, c.correctionBGMode);
    yv_log(YV_DBG, "[%s] enabledDRNU: %d \n", fn, c.enabledDRNU);
    yv_log(YV_DBG, "[%s] enabledDRNU2: %d \n", fn, c.enabledDRNU2);
    yv_log(YV_DBG, "[%s] enabledGrayscale: %d \n", fn, c.enabledGrayscale);
    yv_log(YV_DBG, "[%s] enabledTemperatureCorrection: %d \n", fn, c.enabledTemperatureCorrection);
    yv_log(YV_DBG, "[%s] enabledAmbientLightCorrection: %d \n", fn,
           c.enabledAmbientLightCorrection);
    yv_log(YV_DBG, "[%s] *** Print level: \n", fn);
    yv_log(YV_DBG, "[%s] gPrint: %d \n", fn, c.gPrint);
    yv_log(YV_DBG, "[%s] *** trimming values for temperature readout level: \n", fn);
    yv_log(YV_DBG, "[%s] gX: 0x%x \n", fn, unsigned{c.gX});
    yv_log(YV_DBG, "[%s] gY: 0x%x \n", fn, unsigned{c.gY});
    yv_log(YV_DBG, "[%s] gM: %d \n", fn, c.gM);
    yv_log(YV_DBG, "[%s] gC: %d \n", fn, c.gC);
    yv_log(YV_DBG, "[%s] gL: %d \n", fn, c.gL);
    yv_log(YV_DBG, "[%s] gZ: %d \n", fn, c.gZ);
}

}  // namespace epc
