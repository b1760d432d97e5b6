// Corrections of the distance image: DRNU methods 1 and 2, temperature compensation, offset,
// and the ambient-light correction of a correlation sample; their switches.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "adapter_chip.h"
#include "adapter_i2c.h"
#include "adapter_pru.h"
#include "calculation.h"
#include "calculation_kernels.h"
#include "calibration.h"
#include "temperature.h"
#include "yv_log.h"

namespace epc {

namespace {

long long roundHalfAway(double v) {
    return calculationRound(v);
}

// Registers 0x71..0x73 cleared, 0xAE = 4 with DRNU correction on, 1 with it off.
void programCorrections(EpcEngine *e) {
    const int addr = configGetDeviceAddress(e);
    for (int reg : {0x71, 0x72, 0x73}) {
        unsigned char zero = 0;
        unsigned char *p = &zero;
        i2c(e, addr, 'w', reg, 1, &p);
    }
    unsigned char v = calculationGetEnableDRNU(e) ? 4 : 1;
    unsigned char *p = &v;
    i2c(e, addr, 'w', 0xAE, 1, &p);
}

struct Geometry {
    int cols, rows;
};

Geometry imageGeometry(const EpcEngine *e) {
    return {pruGetNCols(e), pruGetNRowsPerHalf(e) * pruGetNumberOfHalves(e)};
}

// Temperature difference to the calibration temperature from the frame header (or, with the
// ambient-light correction on, the difference it supplied). In 64 bits: the calibration
// temperature comes from a file and may be any 32-bit value.
int64_t headerTemperatureDiff(const EpcEngine *e) {
    if (calculationGetEnableAmbientLight(e)) return e->correction.gTempDiff;
    return int64_t{temperatureGetTemperatureByFrameHeader(e)} - calibrateGetTempCalib(e);
}

}  // namespace

void calculationSetEnableDRNU(EpcEngine *e, int mode) {
    e->correction.enableDRNU = mode;
    programCorrections(e);
    CalibrationState &c = e->calibration;
    if (mode == 0) {
        c.offsetPhaseDefault = calibrateGetoffsetPhaseDefaultFPN(e);
    } else {
        const int newOffset = calibrationNewOffsetLSB(e);
        c.offsetPhaseDefault = newOffset;
        c.offsetPhase = newOffset;
    }
}

int calculationGetEnableDRNU(const EpcEngine *e) {
    return e->correction.enableDRNU;
}

void calculationSetEnableTemperature(EpcEngine *e, int flag) {
    e->correction.enableTemperature = flag;
    programCorrections(e);
}

int calculationGetEnableTemperature(const EpcEngine *e) {
    return e->correction.enableTemperature;
}
void calculationSetEnableAmbientLight(EpcEngine *e, int flag) {
    e->correction.enableAmbientLight = flag;
}
int calculationGetEnableAmbientLight(const EpcEngine *e) {
    return e->correction.enableAmbientLight;
}
int calculationSetAmbientLightFactor(EpcEngine *e, double factor) {
    e->correction.gAmbientLightFactor = factor;
    return 0;
}
double calculationGetAmbientLightFactor(const EpcEngine *e) {
    return e->correction.gAmbientLightFactor;
}
void calculationSetAmbientLightFactorOrg(EpcEngine *e, double factor) {
    e->correction.gAmbientLightFactorOrg = factor;
}
double calculationGetAmbientLightFactorOrg(const EpcEngine *e) {
    return e->correction.gAmbientLightFactorOrg;
}
void calculationSetDiffTemp(EpcEngine *e, int64_t value) {
    e->correction.gTempDiff =
        static_cast<int16_t>(std::clamp<int64_t>(value, INT16_MIN, INT16_MAX));
}

int calculationTemperatureCompensation(EpcEngine *e, uint16_t *image) {
    if (!calculationGetEnableTemperature(e)) return 0;
    const int64_t d = headerTemperatureDiff(e);
    if (!calculationGetEnableAmbientLight(e))
        yv_log(YV_DBG, "[%s] tempDiff = %.2f\n", "calculationTemperatureCompensation", double(d));
    const RangeTerms t = calibrationRangeTerms(e);
    const double coef = calibrateGetTempCoef(e, configGetPartType(e));
    print(e, 1, 2, "calculationTemperatureCompensation: calibrateGetTempCoef= %2.6f\n", coef);
    if (!t.valid) return 0;
    const long long correction = roundHalfAway(t.tempFactor * d);
    const Geometry g = imageGeometry(e);
    const long n = long{g.cols} * g.rows;
    for (long p = 0; p < n; ++p)
        if (image[p] <= kCodeMaxDistance) image[p] = calculationKeepCode(image[p] - correction);
    return 0;
}

int calculationCorrectDRNU(EpcEngine *e, uint16_t *image) {
    const bool temperature = calculationGetEnableTemperature(e) != 0;
    int64_t d = 0;
    if (temperature)
        d = calculationGetEnableAmbientLight(e)
                ? e->correction.gTempDiff
                : int64_t{temperatureGetTemperature(e)} - calibrateGetTempCalib(e);
    const Geometry g = imageGeometry(e);
    if (calculationGetEnableDRNU(e) == 0 || g.cols <= 0 || g.rows <= 0) return 0;
    const RangeTerms t = calibrationRangeTerms(e);
    if (!t.valid || t.stepLSB <= 0) return 0;
    const int offsetDRNU = calibrationGetOffsetDRNU(e);
    const int rows = g.rows < kMaxRows ? g.rows : kMaxRows;
    const int cols = g.cols < kMaxCols ? g.cols : kMaxCols;
    for (int i = 0; i < rows; ++i) {
        uint16_t *line = image + size_t(i) * size_t(g.cols);
        for (int j = 0; j < cols; ++j) {
            const uint16_t v = line[j];
            if (v >= kCodeLowAmplitude) continue;
            int diff = v - offsetDRNU;
            if (diff < 0) diff += kPhaseUnits;
            long long k = roundHalfAway(diff / t.stepLSB);
            k = k < 0 ? 0 : k > 49 ? 49 : k;
            double out = double(v) - calibrateGetDRNULutPixel(e, int(k), i, j);
            if (temperature) out -= d * 3.12262;
            line[j] = calculationKeepCode(roundHalfAway(out));
        }
    }
    return 0;
}

namespace {

constexpr const char *kDrnu2Name = "calculationCorrectDRNU2_opt";
// A calibration that does not fit the camera fails for most pixels: the first few are logged
// one by one, the rest counted in one line, so a frame never floods the log.
constexpr int kLoggedFailures = 16;

void logDrnu2Failure(int *failures, double v, int lo, int hi) {
    if (++*failures <= kLoggedFailures)
        yv_log(YV_DBG, "[%s]  cannot find proper dist in calibration: %.2f (min=%d, max=%d)\n",
               kDrnu2Name, v, lo, hi);
}

void logDrnu2Failures(int failures) {
    if (failures > kLoggedFailures)
        yv_log(YV_DBG, "[%s]  %d more pixels without a proper dist in calibration\n", kDrnu2Name,
               failures - kLoggedFailures);
}

// What a method-2 correction reads before its first pixel: the calibration window, the image
// geometry and its place in the window, the temperature shift, the step, the bounds (those of
// set 1 whatever the frequency) and the reference images of the frequency in force.
struct Drnu2Setup {
    int numDist, calW, calH;
    long plane;  // pixels of one calibration image
    double shift, stepLSB;
    Geometry geometry;
    int top, left;  // the read-out's first row and column in the calibration window
    const uint16_t *lows, *highs, *refs;
};

// False when the calibration gives no usable range (the image then stays as it is).
bool drnu2Setup(EpcEngine *e, Drnu2Setup *s) {
    const bool temperature = calculationGetEnableTemperature(e) != 0;
    const int64_t d = temperature ? headerTemperatureDiff(e) : 0;
    s->numDist = calibrateGetNumDistances(e);
    s->calW = calibrateGetWidth(e);
    s->calH = calibrateGetHeight(e);
    s->plane = long{s->calH} * s->calW;
    const RangeTerms t = calibrationRangeTerms(e);
    if (!t.valid) return false;
    s->shift = temperature ? d * t.tempFactor : 0.0;
    s->stepLSB = t.stepLSB;
    s->geometry = imageGeometry(e);
    s->top = readOutGetTopLeftY(e) - 6;
    s->left = readOutGetTopLeftX(e) - 4;
    const CalibrationState &cal = e->calibration;
    s->lows = cal.distImagesDRNUMin + kMaxPixels;  // set 1
    s->highs = cal.distImagesDRNUMax + kMaxPixels;
    const int set = configGetModFreqMode(e) == 1 ? 1 : 0;
    s->refs = cal.distImagesDRNU + size_t(set) * kMaxDistances * kMaxPixels;
    return true;
}

// The plain method-2 correction, pixel by pixel: the reference of the vector one.
int drnu2Plain(EpcEngine *e, uint16_t *output, const uint16_t *input) {
    Drnu2Setup s;
    if (!drnu2Setup(e, &s)) return 0;
    const int numDist = s.numDist, calW = s.calW, calH = s.calH;
    const long plane = s.plane;
    const double shift = s.shift, stepLSB = s.stepLSB;
    const Geometry g = s.geometry;
    const int top = s.top, left = s.left;
    const uint16_t *lows = s.lows, *highs = s.highs, *refs = s.refs;
    int failures = 0;
    // Where the walk starts, per pixel of a row: computed for the whole row first (no branches,
    // so the divisions pipeline); a pixel without a valid span never uses its value.
    double starts[kMaxCols];
    for (int i = 0; i < g.rows; ++i) {
        const int calRow = top + i;
        if (calRow >= 0 && calRow < calH && plane > 0 && g.cols <= kMaxCols) {
            const int jBegin = std::max(0, -left), jEnd = std::min(g.cols, calW - left);
            const uint16_t *rowIn = input + size_t(i) * size_t(g.cols);
            const long rowAt = long{calRow} * calW + left;
            for (int j = jBegin; j < jEnd; ++j) {
                const double v = rowIn[j] - shift;
                const int lo = lows[rowAt + j], hi = highs[rowAt + j];
                starts[j] = (v - lo) * numDist / (hi - lo);
            }
        }
        for (int j = 0; j < g.cols; ++j) {
            const size_t at = size_t(i) * size_t(g.cols) + size_t(j);
            const uint16_t in = input[at];
            if (in >= kCodeLowAmplitude) continue;
            const double v = in - shift;
            const int calCol = left + j;
            // A pixel outside the calibrated window has no reference: compensated value only.
            if (calRow < 0 || calRow >= calH || calCol < 0 || calCol >= calW || plane <= 0) {
                output[at] = calculationKeepCode(roundHalfAway(v));
                continue;
            }
            const long p = long{calRow} * calW + calCol;
            const int lo = lows[p], hi = highs[p];
            long long result;
            if (lo >= hi) {
                result = roundHalfAway(v);
            } else if (v <= lo) {
                output[at] = kCodeLowAmplitude;
                continue;
            } else if (v >= hi) {
                output[at] = kCodeAdcOverflow;
                continue;
            } else {
                const long k0 = static_cast<long>(starts[j]);
                // The walk may visit k0 and up to 29 steps either way, within the images.
                const long kMin = std::max(0L, k0 - 29),
                           kMax = std::min(long{numDist} - 1, k0 + 29);
                const uint16_t *pixelRefs = refs + p;
                long k = k0;
                bool found = false;
                result = 0;
                while (k >= kMin && k <= kMax) {
                    const double d0 = pixelRefs[size_t(k) * size_t(plane)];
                    // Beyond the last image the table holds nothing: 0.
                    const double d1 =
                        k + 1 < numDist ? pixelRefs[size_t(k + 1) * size_t(plane)] : 0.0;
                    if (d0 <= v && v < d1) {
                        result = roundHalfAway(stepLSB * k + stepLSB * (v - d0) / (d1 - d0));
                        found = true;
                        break;
                    }
                    k += v < d0 ? -1 : 1;
                }
                if (!found) {
                    logDrnu2Failure(&failures, v, lo, hi);
                    result = roundHalfAway(v);
                }
            }
            output[at] = calculationKeepCode(result);
        }
    }
    logDrnu2Failures(failures);
    return 0;
}

// The method-2 correction with the vector kernels, row by row: the walks' starts of the row
// at once, then the walk of each pixel (mostly one or two steps), then the interpolations of
// the pixels that found their steps at once. The same double operations as drnu2Plain.
int drnu2Vector(EpcEngine *e, uint16_t *output, const uint16_t *input) {
    const bool avx2 = e->calculation.kernelLevel >= kKernelAvx2;
    const auto starts = avx2 ? drnuStartsAvx2 : drnuStartsSse2;
    const auto interpolate = avx2 ? drnuInterpolateAvx2 : drnuInterpolateSse2;
    const auto rowKernelOf =
        e->calculation.kernelLevel >= kKernelAvx512 ? drnuRowAvx512 : drnuRowAvx2;
    Drnu2Setup s;
    if (!drnu2Setup(e, &s)) return 0;
    const int numDist = s.numDist, calW = s.calW, calH = s.calH;
    const long plane = s.plane;
    const double shift = s.shift, stepLSB = s.stepLSB;
    const Geometry g = s.geometry;
    const int top = s.top, left = s.left;
    const uint16_t *lows = s.lows, *highs = s.highs, *refs = s.refs;
    int failures = 0;
    int32_t start[kMaxCols];
    uint8_t scalar[kMaxCols];
    // The pixels of a row that found their steps: column, value, step, the two references.
    int32_t foundCol[kMaxCols];
    double foundV[kMaxCols], foundK[kMaxCols], foundD0[kMaxCols], foundD1[kMaxCols];
    double interpolated[kMaxCols];
    const size_t stride = size_t(plane);
    for (int i = 0; i < g.rows; ++i) {
        const int calRow = top + i;
        const bool rowCalibrated = calRow >= 0 && calRow < calH && plane > 0 && g.cols <= kMaxCols;
        const int jBegin = rowCalibrated ? std::max(0, -left) : 0;
        const int jEnd = rowCalibrated ? std::min(g.cols, calW - left) : 0;
        const size_t rowAt = size_t(i) * size_t(g.cols);
        const long calAt = long{calRow} * calW + left;
        // With AVX2 (and the image corrected in place) the row kernel does the common
        // pixels whole and leaves the others, flagged, to the loop below.
        const bool rowKernel = avx2 && output == input;
        if (jEnd > jBegin && rowKernel)
            rowKernelOf(DrnuRow{output + rowAt + jBegin, lows + calAt + jBegin,
                                highs + calAt + jBegin, refs + calAt + jBegin, jEnd - jBegin,
                                numDist, long(stride), shift, stepLSB},
                        scalar + jBegin);
        else if (jEnd > jBegin)
            starts(DrnuStartRow{input + rowAt + jBegin, lows + calAt + jBegin,
                                highs + calAt + jBegin, jEnd - jBegin, shift, double(numDist)},
                   start + jBegin);
        int found = 0;
        for (int j = 0; j < g.cols; ++j) {
            if (rowKernel && j >= jBegin && j < jEnd && !scalar[j]) continue;
            const uint16_t in = input[rowAt + j];
            if (in >= kCodeLowAmplitude) continue;
            const double v = in - shift;
            // A pixel outside the calibrated window has no reference: compensated value only.
            if (j < jBegin || j >= jEnd) {
                output[rowAt + j] = calculationKeepCode(roundHalfAway(v));
                continue;
            }
            const long p = calAt + j;
            const int lo = lows[p], hi = highs[p];
            if (lo >= hi) {
                output[rowAt + j] = calculationKeepCode(roundHalfAway(v));
                continue;
            }
            if (v <= lo || v >= hi) {
                output[rowAt + j] = v <= lo ? kCodeLowAmplitude : kCodeAdcOverflow;
                continue;
            }
            const long k0 =
                rowKernel ? static_cast<long>((v - lo) * numDist / (hi - lo)) : start[j];
            const uint16_t *pixelRefs = refs + p;
            // Nearly every walk ends at k0 or one step below it: those two without branches
            // (selects on the integer references), any other through the walk itself.
            const auto ref = [&](long k) -> int {
                const long at = k < 0 ? 0 : k >= numDist ? numDist - 1 : k;
                const int r = pixelRefs[size_t(at) * stride];
                return k < numDist ? r : 0;  // 0 beyond the images, as the walk sees them
            };
            const int below = ref(k0 - 1), here = ref(k0), above = ref(k0 + 1);
            // Masks and bit operations, not conditions: compilers keep these free of jumps.
            const int down = -int(v < here);
            const int near = (down & int(k0 >= 1) & int(below <= v)) | (~down & int(v < above));
            if (near) {
                foundCol[found] = j;
                foundV[found] = v;
                foundK[found] = double(k0 + down);
                foundD0[found] = (below & down) | (here & ~down);
                foundD1[found] = (here & down) | (above & ~down);
                ++found;
                continue;
            }
            const long kMin = std::max(0L, k0 - 29), kMax = std::min(long{numDist} - 1, k0 + 29);
            long k = k0;
            bool hit = false;
            double d0 = 0, d1 = 0;
            while (k >= kMin && k <= kMax) {
                d0 = pixelRefs[size_t(k) * stride];
                d1 = k + 1 < numDist ? pixelRefs[size_t(k + 1) * stride] : 0.0;
                if (d0 <= v && v < d1) {
                    hit = true;
                    break;
                }
                k += v < d0 ? -1 : 1;
            }
            if (!hit) {
                logDrnu2Failure(&failures, v, lo, hi);
                output[rowAt + j] = calculationKeepCode(roundHalfAway(v));
                continue;
            }
            foundCol[found] = j;
            foundV[found] = v;
            foundK[found] = double(k);
            foundD0[found] = d0;
            foundD1[found] = d1;
            ++found;
        }
        if (found == 0) continue;
        interpolate(DrnuInterpolateRow{foundV, foundK, foundD0, foundD1, found, stepLSB},
                    interpolated);
        for (int f = 0; f < found; ++f)
            output[rowAt + size_t(foundCol[f])] =
                calculationKeepCode(roundHalfAway(interpolated[f]));
    }
    logDrnu2Failures(failures);
    return 0;
}

}  // namespace

int calculationCorrectDRNU2_opt(EpcEngine *e, uint16_t *output, const uint16_t *input) {
    return e->calculation.kernelLevel == kKernelPlain ? drnu2Plain(e, output, input)
                                                      : drnu2Vector(e, output, input);
}

uint32_t calculationOffsetPhase(EpcEngine *e) {
    long long offset;
    const int drnu = calculationGetEnableDRNU(e);
    if (drnu == 2 && calibrationIsDefaultEnabled(e) == 1) {
        const RangeTerms t = calibrationRangeTerms(e);
        offset = t.maxDistanceCM ? static_cast<long long>(t.boxLSB) : 0;
    } else if (drnu == 2) {
        offset = static_cast<long long>(calibrationGetOffsetPhase(e)) + calibrationGetOffsetDRNU(e);
    } else {
        offset = calibrationGetOffsetPhase(e);
    }
    // The offset as a phase in 0..29999: then (v + o) % 30000 is the reduction of v + offset.
    return static_cast<uint32_t>((offset % kPhaseUnits + kPhaseUnits) % kPhaseUnits);
}

int calculationAddOffset(EpcEngine *e, uint16_t *image) {
    const uint32_t o = calculationOffsetPhase(e);
    const Geometry g = imageGeometry(e);
    const long n = long{g.cols} * g.rows;
    for (long p = 0; p < n; ++p) {
        const uint16_t v = image[p];
        const bool marker = v == kCodeLowAmplitude || v == kCodeSaturation || v == kCodeAdcOverflow;
        // v + o < 3 x 30000: two conditional subtractions reduce it (and vectorise).
        uint32_t t = v + o;
        t = t >= 2 * uint32_t{kPhaseUnits} ? t - 2 * uint32_t{kPhaseUnits} : t;
        t = t >= uint32_t{kPhaseUnits} ? t - uint32_t{kPhaseUnits} : t;
        const auto moved = static_cast<uint16_t>(t);
        image[p] = marker ? v : moved;
    }
    return 0;
}

uint16_t calculationAmbientDCSCorrectionPixel(const EpcEngine *e, uint16_t dcs, uint16_t gray) {
    const double factor = e->correction.gAmbientLightFactor;
    const int part = configGetPartType(e);
    const bool epc635 = part == 4 || part == 5;
    const int g = epc635 ? gray >> 4 : gray;
    const auto c =
        factor != 0 ? static_cast<int16_t>(roundHalfAway((g - 2048) / factor)) : int16_t{0};
    if (epc635) return static_cast<uint16_t>(dcs - static_cast<int16_t>(c << 4));
    return static_cast<uint16_t>(dcs - c);
}

}  // namespace epc
