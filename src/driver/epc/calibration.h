// Calibration data of one camera: the DRNU look-up tables, the DRNU parameter record, the
// reference distance images and the gray / FLIM gain and offset tables, read from files of the
// engine's working folder (work_folder.h) named after the chip's wafer and chip IDs; the offsets
// and the calibration parameters the corrections read. Loading runs on the open or reload thread,
// reading on the decode thread, one at a time per engine (the driver's lock).
//
// Every reader has an entry taking bytes (any length, any content) beside the one taking the
// file, so that the formats can be exercised without files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "epc_engine.h"

namespace epc {

constexpr int kCalibNameSize = 40;  // the longest name is 39 characters
// Gray and FLIM gain/offset names carry a "./" and a longer stem: up to 44 characters.
constexpr int kTableNameSize = 48;

// Loaders: 0 on success, -1 on failure.
int calibrationLoadDRNU_LUT(EpcEngine *e);
int calibrationLoadDistanceImages(EpcEngine *e, int set);
int calibrationDataFileCheck(EpcEngine *e, int set);
int calculateLoadGrayscaleGainOffset(EpcEngine *e);
int calculateLoadFlimGainOffset(EpcEngine *e, int set);

// Byte entries of the readers.
// DRNU parameter record (16 bytes: offset, calibration temperature, step in mm): 0, or -1 when
// fewer than 16 bytes are given (nothing is stored).
int calibrationParseParamRecord(const uint8_t *data, size_t len, int32_t *offsetDRNU,
                                int32_t *tempCal, double *stepCalMM);
// DRNU text table of set (0 or 1) into its entries and its packed table. Returns 0.
int calibrationParseDRNU_LUT(EpcEngine *e, int set, const char *data, size_t len);
// Reference distance images of set: sets gNumDist from len; 0, or -1 when len holds no
// whole image (the images are then not loaded).
int calibrationParseDistanceImages(EpcEngine *e, int set, const uint8_t *data, size_t len);
// Gain and offset text table into gain and offset (kMaxPixels each). Returns 0.
int calculateParseGainOffset(EpcEngine *e, const char *data, size_t len, double *gain,
                             double *offset, const char *fn);

// File names into buffers of at least kCalibNameSize bytes (kTableNameSize for the gray and
// FLIM tables); set 0 is "_20", any other "_10".
void calibrationGetDistanceImagesName(const EpcEngine *e, char *buffer, int set);
void calibrationGetParamName(const EpcEngine *e, char *buffer, int set);
void calibrationGetDRNU_LUTName(const EpcEngine *e, char *buffer, int set);
void calibrationGetGrayscaleName(const EpcEngine *e, char *buffer);
void calibrationGetFlimName(const EpcEngine *e, char *buffer, int set);

// Set selection: makes set the set in force; returns the new gOffsetDRNU.
int calibrationChangeDRNU_LUT(EpcEngine *e, int set);
int calibrationUpdateFrequency(EpcEngine *e);

// Quantities derived from the speed of light and the modulation frequency in force.
struct RangeTerms {
    bool valid;              // false for a frequency or speed of light that gives no range
    uint16_t rangeMM;        // unambiguous range, mm
    uint16_t maxDistanceCM;  // unambiguous range, cm
    double boxLSB;           // 29.5 cm in distance units
    double stepLSB;          // one calibration step in distance units
    double tempFactor;       // distance units per unit of temperature difference
};
RangeTerms calibrationRangeTerms(const EpcEngine *e);
// boxLSB - gOffsetDRNU truncated; 0 when the range is not valid.
int calibrationNewOffsetLSB(const EpcEngine *e);

void calibrationSetOffset(EpcEngine *e, int offsetCM, int deviceAddress);
int calibrationGetOffset(const EpcEngine *e, int deviceAddress);
void calibrationSetOffsetPhase(EpcEngine *e, int value);
int calibrationGetOffsetPhase(const EpcEngine *e);
void calibrationSetDefaultOffsetPhase(EpcEngine *e, int value);
void calibrationEnableDefaultOffset(EpcEngine *e, int enable);
int calibrationIsDefaultEnabled(const EpcEngine *e);
int calibrationGetOffsetDRNU(const EpcEngine *e);
int calibrateGetoffsetPhaseDefaultFPN(const EpcEngine *e);

// Dimensions are limited to the tables' capacity (328 x 252, 50 steps).
void calibrateSetWidth(EpcEngine *e, int n);
int calibrateGetWidth(const EpcEngine *e);
void calibrateSetHeight(EpcEngine *e, int n);
int calibrateGetHeight(const EpcEngine *e);
void calibrateSetNumDistances(EpcEngine *e, int n);
int calibrateGetNumDistances(const EpcEngine *e);
int calibrateGetTempCalib(const EpcEngine *e);
double calibrateGetStepCalMM(const EpcEngine *e);
void calibrateSetSpeedOfLightDiv2(EpcEngine *e, double v);
double calibrateGetSpeedOfLightDiv2(const EpcEngine *e);
void calibrateSetTempCoef(EpcEngine *e, double coefficient, int partType);
double calibrateGetTempCoef(const EpcEngine *e, int partType);
void calibrateSetDRNUAverage(EpcEngine *e, int n);
int calibrateGetDRNUAverage(const EpcEngine *e);
void calibrateSetDRNUCalibrateDelay(EpcEngine *e, int n);
int calibrateGetDRNUCalibrateDelay(const EpcEngine *e);
void calibrateSetDRNUDiffTemp(EpcEngine *e, int n);
int calibrateGetDRNUDiffTemp(const EpcEngine *e);

// Element index of the packed distance images of the set of the current frequency mode
// (0 beyond the table).
EPC_INLINE uint16_t calibrateGetDistImagePixel(const EpcEngine *e, uint32_t index) {
    const int set = e->chip.currentFreq == 1 ? 1 : 0;
    if (index >= uint32_t{kMaxDistances} * kMaxPixels) return 0;
    return e->calibration.distImagesDRNU[size_t(set) * kMaxDistances * kMaxPixels + index];
}

EPC_INLINE int32_t calibrateGetDRNULutPixel(const EpcEngine *e, int step, int row, int column) {
    return e->calibration
        .drnuLut[(size_t(step) * kMaxRows + size_t(row)) * kMaxCols + size_t(column)];
}

}  // namespace epc
