// The epc depth engine record: every piece of state of the engine's modules, one record per
// bound camera. The record is created when the epc driver binds a camera (epc_adapter_init)
// and freed at close (epc_adapter_uninit); all tables and buffers are sized once, at creation,
// for the largest read-out (328 x 252 pixels, 50 calibration steps), so no frame allocates.
// The engine reaches its camera only through the record's port (camera_port.h).
//
// Threads: the engine takes no lock of its own. The epc driver serialises every call on one
// record (decode, reload, filters) with its per-camera lock; the only word written from
// elsewhere is the frame-header temperature (an atomic), set by the capture handling pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "camera_port.h"
#include "yvtof.h"

// The per-pixel helpers of the calculation live in headers and are always inlined.
#define EPC_INLINE inline __attribute__((always_inline))

namespace epc {

constexpr int kMaxCols = 328;
constexpr int kMaxRows = 252;
constexpr int kMaxPixels = kMaxCols * kMaxRows;  // 82656
constexpr int kMaxDistances = 50;
constexpr int kFreqCount = 6;
constexpr int kAtanLutSize = 4096;
constexpr int kI2cStaging = 260;  // registers per USB register call of the i2c adapter

// Distance codes that mark a pixel without a distance.
constexpr uint16_t kCodeLowAmplitude = 65300;
constexpr uint16_t kCodeSaturation = 65400;
constexpr uint16_t kCodeAdcOverflow = 65500;
constexpr uint16_t kCodeMaxDistance = 65299;
constexpr int kPhaseUnits = 30000;

// Imager identity and run-time settings.
struct ChipConfig {
    int32_t chip_type = 0;
    int32_t icType = 0;
    int32_t partType = 0;
    int32_t partVersion = 0;
    uint16_t waferID = 0;
    uint16_t chipID = 0;
    uint16_t sequencerVersion = 0;
    int32_t devAddress = 0;
    int32_t currentMode = 0;
    int32_t currentFreq = 1;
    int32_t modulationFrequency = 12000;
    int16_t modulationFrequencies[kFreqCount] = {};
    int32_t integrationTime2D = 700;
    int32_t integrationTime3D = 700;
    int32_t integrationTime3DHDR = 700;
    int32_t nDCSTOF = 4;
    int32_t absEnabled = 1;
    int32_t isFLIM = 0;
    int32_t correctionBGMode = 0;
    int32_t enabledDRNU = 0;
    int32_t enabledDRNU2 = 0;
    int32_t enabledGrayscale = 0;
    int32_t enabledTemperatureCorrection = 0;
    int32_t enabledAmbientLightCorrection = 0;
    int32_t gPrint = 0;
    uint8_t gX = 0, gY = 0, gM = 0, gC = 0, gL = 0;
    int32_t gZ = 0;
};

// Frame adapter: read-out geometry, region of interest, ADC limits and the frame hand-over.
struct PruState {
    int nHalves = 2;
    int colReduction = 1;
    int rowReduction = 1;
    int nDCS = 4;
    int nColsRaw = 320;
    int nCols = 320;
    int nRowsPerHalfRaw = 120;
    int nRowsPerHalf = 120;
    int minAmplitude = 0;
    uint16_t tlX = 4, brX = 323;
    uint8_t tlY = 6, brY = 125;
    uint16_t adcMin = 1, adcMax = 4094;
    bool adcOverflow = false;
    yvtof_frame_t *g_pframe = nullptr;
    bool g_external_get_image = false;
};

struct CalculatorState {
    uint16_t pixelDCS0 = 0, pixelDCS1 = 0, pixelDCS2 = 0, pixelDCS3 = 0;
    int32_t arg1 = 0, arg2 = 0;
    int8_t amplitudeDivider = 2;
    int32_t indexMemory = 0;
    uint16_t pixelMask = 4095;
};

struct HysteresisState {
    int32_t upperThreshold = 0, lowerThreshold = 0, hysteresis = 0;
    uint8_t hysteresisMap[kMaxPixels] = {};
};

struct IteratorState {
    uint32_t index = 0;
    uint32_t x = 0, y = 0;
    uint16_t w = 0, h = 0, nHalves = 0;
    uint32_t nPxDcs = 0;
};

struct CalculationState {
    int piDelay = 1, dualMGX = 0, pn = 0;
    uint16_t saturationRatio = 0;
    // Tests: run the 4-sample method pixel by pixel through the iterator and the calculator
    // instead of run by run (the results are the same).
    bool pixelByPixel = false;
    // Vector kernels of the 4-sample method and the method-2 DRNU correction (levels of
    // calculation_kernels.h): the best the CPU runs, chosen at creation; tests set 0 (the plain
    // code) or a lower level to compare.
    int kernelLevel = 0;
    // Per method: a copy of the raw samples and the result planes (distance, amplitude).
    uint16_t *pMem4 = nullptr;       // 4 x kMaxPixels
    uint16_t *pixelData4 = nullptr;  // 2 x kMaxPixels
    uint16_t *pMem2 = nullptr;       // 2 x kMaxPixels
    uint16_t *pixelData2 = nullptr;  // 2 x kMaxPixels
};

// Calibration tables (files of the working directory) and calibration parameters.
struct CalibrationState {
    int32_t *drnuLutTemp = nullptr;         // 2 sets x kMaxDistances x kMaxPixels, packed
    int32_t *drnuLut = nullptr;             // kMaxDistances planes of kMaxRows x kMaxCols
    uint16_t *distImagesDRNU = nullptr;     // 2 sets x kMaxDistances x kMaxPixels, packed
    uint16_t *distImagesDRNUMin = nullptr;  // 2 sets x kMaxPixels
    uint16_t *distImagesDRNUMax = nullptr;  // 2 sets x kMaxPixels
    int32_t gOffsetDRNU_Temp[2] = {}, gTempCal_Temp[2] = {};
    double gStepCalMM_Temp[2] = {};
    int32_t gOffsetDRNU = 0, gTempCal = 0;
    double gStepCalMM = 0;
    int32_t gNumDist = 0, gWidth = 0, gHeight = 0;
    int32_t offsetPhase = 0, offsetPhaseDefault = 0, offsetPhaseDefaultEnabled = 1;
    double gSpeedOfLightDiv2 = 149896229.0;
    double gEpc660_TempCoef = 1.7;
    double gEpc635_TempCoef = 1.56131;
    int32_t gNumAveragedFrames = 25;
    int32_t gDRNUCalibrateDelay = 200000;
    int32_t gDiffTemp = 7;
    double *grayScaleGain = nullptr;    // kMaxPixels
    double *grayScaleOffset = nullptr;  // kMaxPixels
    double *flimGain = nullptr;         // 2 x kMaxPixels
    double *flimOffset = nullptr;       // 2 x kMaxPixels
    int32_t availableFlimCorrection = 0;
};

// DRNU, temperature and ambient-light corrections, and the temperature readings.
struct CorrectionState {
    int32_t enableDRNU = 0;
    int32_t enableTemperature = 0;
    int32_t enableAmbientLight = 0;
    int16_t gTempDiff = 0;
    double gAmbientLightFactor = 250.0;
    double gAmbientLightFactorOrg = 250.0;
    // The four readings of the last frame header, packed: written by the capture handling
    // pass while a decode may read them.
    std::atomic<uint64_t> gtemps{0};
    uint16_t *gTemperatureGrayscaleData = nullptr;  // kMaxPixels, zero
    int32_t tempIllumination = 0;
    int32_t fdAIN2 = -1, fdAIN4 = -1;
};

struct EpcEngine {
    CameraPort port;         // the bound camera; empty slots: no camera
    std::string workFolder;  // of config.txt and the calibration files; "": the current one
    ChipConfig chip;
    PruState pru;
    CalculatorState calculator;
    HysteresisState hysteresis;
    IteratorState iterator;
    CalculationState calculation;
    CalibrationState calibration;
    CorrectionState correction;
    uint16_t atanLUT[kAtanLutSize] = {};
    uint32_t i2cStaging[kI2cStaging] = {};
    void *tables = nullptr;  // the one allocation behind the table pointers
};

// Creates a record in its program-start state with all tables allocated (zero), or nullptr.
EpcEngine *engineCreate();
void engineDestroy(EpcEngine *e);

}  // namespace epc
