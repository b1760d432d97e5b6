/*
 * Forwards engine calls to the calculation, amplitude, calibration and configuration functions;
 * the engine carries the state between them. Only the window and modulation frequency setters
 * check their arguments, and both return -1 before they change a setting.
 */
#include "api.h"

#include "adapter_config.h"
#include "adapter_pru.h"
#include "adapter_saturation.h"
#include "adc_overflow.h"
#include "calculation.h"
#include "calibration.h"
#include "hysteresis.h"

namespace epc {

int apiGetDistanceSorted(EpcEngine *e, const uint16_t **result) {
    return calculationDistanceSorted(e, result);
}

int apiGetDistanceMetres(EpcEngine *e, const uint16_t **result, float *metres, size_t capacity,
                         int modulationKHz) {
    return calculationDistanceMetres(e, result, metres, capacity, modulationKHz);
}

int apiGetAmplitudeSorted(EpcEngine *e, const uint16_t **result) {
    return calculationAmplitudeSorted(e, result);
}

void apiSetMinAmplitude(EpcEngine *e, int value) {
    pruSetMinAmplitude(e, value);
    // The threshold pair has to follow the new minimum, or the decode loops would keep comparing
    // against the old one.
    hysteresisUpdateThresholds(e, value);
}

void apiSetHysteresis(EpcEngine *e, int width) {
    // Takes the minimum amplitude in force as the base, so a caller passes only the width.
    hysteresisSetThresholds(e, pruGetMinAmplitude(e), width);
}

void apiSetSaturationRatioThreshold(EpcEngine *e, int threshold) {
    calculationSetSaturationRatioThreshold(e, threshold);
}

void apiEnableAdcOverflow(EpcEngine *e, int enable) {
    adcOverflowEnable(e, enable);
}

int apiSetROI(EpcEngine *e, int x1, int x2, int y1, int y2, int deviceAddress) {
    // An even x1 with an odd x2 makes the width even: 4 and 323 give 320 columns.
    if (x1 < 0 || x2 < x1 || x1 % 2 != 0 || x2 < 5 || x2 > 327 || x2 % 2 == 0) {
        print(e, 1, 0, "bad x coordinates\n");
        return -1;
    }
    if (y1 < 0 || y2 < y1 || y1 % 2 != 0 || y2 < 1 || y2 > 125 || y2 % 2 == 0) {
        print(e, 1, 0, "bad y coordinates\n");
        return -1;
    }
    // The smallest window grows with the reduction: a factor of 2 both ways needs 12 x 4.
    const int minCols = 6 * pruGetColReduction(e);
    const int minRows = 2 * pruGetRowReduction(e);
    if (x2 - x1 + 1 < minCols || y2 - y1 + 1 < minRows) {
        print(e, 1, 0, "size too small: min size = %i x %i\n", minCols, minRows);
        return -1;
    }
    readOutSetROI(e, x1, x2, y1, y2, deviceAddress);
    // The decoder's size must match the window just programmed.
    pruSetSize(e, static_cast<unsigned>(x2 - x1 + 1), static_cast<unsigned>(y2 - y1 + 1));
    return 0;
}

void apiEnableABS(EpcEngine *e, int enable, int deviceAddress) {
    configEnableABS(e, enable, deviceAddress);
}

int apiSetModulationFrequency(EpcEngine *e, int index, int deviceAddress) {
    if (index < 0 || index > configGetModFreqCount(e) - 1) return -1;
    configSetModulationFrequency(e, index, deviceAddress);
    // Receives no index, so the new frequency has to be set first.
    calibrationUpdateFrequency(e);
    return 0;
}

void apiEnableDefaultOffset(EpcEngine *e, int enable) {
    calibrationEnableDefaultOffset(e, enable);
}

}  // namespace epc
