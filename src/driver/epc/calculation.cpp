/*
 * Turns one raw frame into distance or amplitude codes. The mode flags select a four-sample or
 * two-sample method, which checks the frame size against the read-out geometry, copies the samples
 * into engine memory and decodes them into its own result buffer, pixel by pixel or in runs.
 * Amplitudes are finished at that point. Distances then pass, in place, through one DRNU or
 * temperature correction, the offset and the exposure step, in that order. Settings, hysteresis
 * states and buffers live in the engine, so one frame's decode influences the next.
 */
#include "calculation.h"

#include <cmath>
#include <cstring>

#include "adapter_pru.h"
#include "adapter_saturation.h"
#include "calculation_kernels.h"
#include "calculator.h"
#include "calibration.h"
#include "iterator_default.h"
#include "temperature.h"

namespace epc {

namespace {

// Once per frame while the ambient-light correction is on: the temperature difference it uses.
void ambientLightFrameStep(EpcEngine *e) {
    // With the correction off, the stored difference stays as it was; the distance corrections
    // then take theirs from the temperature functions.
    if (!calculationGetEnableAmbientLight(e)) return;
    const auto t = static_cast<int16_t>(temperatureGetTemperature(e));
    calculationSetDiffTemp(e, int64_t{t} - calibrateGetTempCalib(e));
}

// Image geometry of the read-out; false when it does not fit the buffers.
bool imageGeometry(const EpcEngine *e, uint32_t *width, uint32_t *height) {
    const long w = pruGetNCols(e);
    const long h = long{pruGetNumberOfHalves(e)} * pruGetNRowsPerHalf(e);
    // The row arrays on the stack and the sample buffers rely on these limits, so the check comes
    // before any copy or decode.
    if (w <= 0 || h <= 0 || w > kMaxCols || h > kMaxRows) return false;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

// Decodes four sample planes of c pixels each: the samples of one pixel lie c apart at the same
// raw index, and the iterator supplies the image position for the result. Ambient is a template
// parameter so that the loop does not test the switch for each pixel.
template <bool Ambient>
void fourSampleLoop(EpcEngine *e, int kind, uint32_t c, uint16_t *out) {
    const uint16_t *mem = e->calculation.pMem4;
    PixelPosition pos;
    while (iteratorDefaultHasNext(e)) {
        iteratorDefaultNext(e, &pos);
        const uint32_t r = pos.rawIndex;
        uint16_t d0 = mem[r], d1 = mem[c + r];
        const uint16_t d2 = mem[2 * c + r], d3 = mem[3 * c + r];
        if constexpr (Ambient) {
            const auto g = static_cast<uint16_t>(temperatureGetGrayscalePixel(e, r));
            // Only the first two samples are shifted. The same shift on all four would cancel in
            // the differences d3 - d1 and d2 - d0 that phase and amplitude are built from.
            d0 = calculationAmbientDCSCorrectionPixel(e, d0, g);
            d1 = calculationAmbientDCSCorrectionPixel(e, d1, g);
        }
        // The getter below works on the samples stored here, so this call must come first for each
        // pixel.
        calculatorSetArgs4DCS(e, d0, d1, d2, d3, r, r);
        // The distance getter returns more than a code; only its low 16 bits go into the image.
        out[pos.sortedIndex] = kind == 0
                                   ? static_cast<uint16_t>(calculatorGetDistAndAmpSine(e) & 0xFFFF)
                                   : calculatorGetAmpSine(e);
    }
}

// The two-sample counterpart of fourSampleLoop. Here h is the number of pixels in one plane, not
// the image height: the second sample of raw index r is at h + r.
template <bool Ambient>
void twoSampleLoop(EpcEngine *e, int kind, uint32_t h, uint16_t *out) {
    const uint16_t *mem = e->calculation.pMem2;
    PixelPosition pos;
    while (iteratorDefaultHasNext(e)) {
        iteratorDefaultNext(e, &pos);
        const uint32_t r = pos.rawIndex;
        uint16_t d0 = mem[r], d1 = mem[h + r];
        if constexpr (Ambient) {
            const auto g = static_cast<uint16_t>(temperatureGetGrayscalePixel(e, r));
            d0 = calculationAmbientDCSCorrectionPixel(e, d0, g);
            d1 = calculationAmbientDCSCorrectionPixel(e, d1, g);
        }
        calculatorSetArgs2DCS(e, d0, d1, r, r);
        out[pos.sortedIndex] = kind == 0
                                   ? static_cast<uint16_t>(calculatorGetDistAndAmpSine(e) & 0xFFFF)
                                   : calculatorGetAmpSine(e);
    }
}

// The 4-sample method run by run: with two halves, read-out line y holds a run of nCols raw
// positions for the upper-half row h/2-1-y and then one for the lower-half row h/2+y, so each
// run lands on consecutive image positions. Gives exactly what the iterator and the calculator
// give pixel by pixel (the calculator's state is not kept).
template <int Kind>
void fourSampleRuns(EpcEngine *e, uint32_t c, uint32_t w, uint32_t h, uint16_t *out) {
    const uint16_t *mem = e->calculation.pMem4;
    const PruState &pru = e->pru;
    const bool check = pru.adcOverflow;
    const uint16_t adcMin = pru.adcMin, adcMax = pru.adcMax;
    const uint16_t mask = e->calculator.pixelMask;
    const int upper = e->hysteresis.upperThreshold, lower = e->hysteresis.lowerThreshold;
    uint8_t *map = e->hysteresis.hysteresisMap;
    const uint32_t halfRows = h / 2;
    for (uint32_t y = 0; y < halfRows; ++y) {
        for (uint32_t half = 0; half < 2; ++half) {
            // With w = 4 and h = 4 the runs starting at raw 0, 4, 8 and 12 go to image rows 1, 2,
            // 0 and 3: the read-out starts at the middle and moves outwards.
            const uint32_t r0 = y * 2 * w + half * w;
            const uint32_t row = half == 0 ? halfRows - 1 - y : halfRows + y;
            uint16_t *dst = out + size_t(row) * w;
            const uint16_t *s0 = mem + r0, *s1 = mem + c + r0, *s2 = mem + 2 * c + r0,
                           *s3 = mem + 3 * c + r0;
            // States are kept by raw position, not by image position, as in the pixel loops, which
            // hand the calculator the raw index.
            uint8_t *states = map + r0;
            // First the samples' differences, overflow flags and amplitudes of the whole run
            // (no branches: the square roots pipeline), then the markers and phases.
            int32_t a1s[kMaxCols], a2s[kMaxCols];
            uint16_t amps[kMaxCols];
            uint8_t overs[kMaxCols];
            for (uint32_t col = 0; col < w; ++col) {
                // The mask comes before the range check, so bits outside it can neither trigger an
                // overflow nor enter the differences.
                const uint16_t d0 = s0[col] & mask, d1 = s1[col] & mask, d2 = s2[col] & mask,
                               d3 = s3[col] & mask;
                const int a1 = int{d3} - d1, a2 = int{d2} - d0;
                a1s[col] = a1;
                a2s[col] = a2;
                overs[col] =
                    check && ((d0 < adcMin) | (d0 > adcMax) | (d1 < adcMin) | (d1 > adcMax) |
                              (d2 < adcMin) | (d2 > adcMax) | (d3 < adcMin) | (d3 > adcMax));
                // Differences of 300 and 400 give an amplitude of 250; fractions are cut off. The
                // squares are taken in double because 65535 squared exceeds an int, and the
                // largest possible result, 46340, still fits 16 bits.
                amps[col] =
                    static_cast<uint16_t>(std::sqrt(double(a1) * a1 + double(a2) * a2) * 0.5);
            }
            for (uint32_t col = 0; col < w; ++col) {
                const uint16_t amplitude = amps[col];
                // Amplitudes ignore the thresholds and leave the hysteresis states alone, so a
                // gray decode does not affect the next distance decode.
                if constexpr (Kind == 1) {
                    dst[col] = overs[col] ? kCodeAdcOverflow : amplitude;
                } else {
                    if (overs[col]) {
                        dst[col] = kCodeAdcOverflow;
                        continue;
                    }
                    // With thresholds 100 and 80, an amplitude of 100 is valid and 79 is not,
                    // while 90 keeps whatever the last distance decode stored for this raw
                    // position. This stops pixels near the limit from flickering.
                    const uint8_t valid = amplitude >= upper  ? 1
                                          : amplitude < lower ? 0
                                                              : states[col];
                    states[col] = valid;
                    if (!valid) {
                        dst[col] = kCodeLowAmplitude;
                        continue;
                    }
                    // (phase + 315000) % 30000 for a phase of 0..30000.
                    int distance = atan2_lut(e, a1s[col], a2s[col]) + 15000;
                    // The sum is at most 45000, so one subtraction is enough: phase 20000 gives
                    // 35000 and then 5000, and phase 30000 gives 15000, the same as phase 0.
                    if (distance >= kPhaseUnits) distance -= kPhaseUnits;
                    dst[col] = static_cast<uint16_t>(distance);
                }
            }
        }
    }
}

// fourSampleRuns with the vector kernels (16-bit lanes: samples of at most 14 bits): amplitudes,
// overflow flags and octant-reduced phases of a whole run at once, then per pixel only the
// hysteresis, one table look-up and the markers (selects, no branches).
template <int Kind>
void fourSampleRunsVector(EpcEngine *e, uint32_t c, uint32_t w, uint32_t h, uint16_t *out) {
    const uint16_t *mem = e->calculation.pMem4;
    const PruState &pru = e->pru;
    const auto kernel = e->calculation.kernelLevel >= kKernelAvx2 ? fourSampleAvx2 : fourSampleSse2;
    const int upper = e->hysteresis.upperThreshold, lower = e->hysteresis.lowerThreshold;
    uint8_t *map = e->hysteresis.hysteresisMap;
    const uint16_t *lut = e->atanLUT;
    const uint32_t halfRows = h / 2;
    uint16_t amps[kMaxCols];
    uint8_t overs[kMaxCols];
    int32_t index[kMaxCols], base[kMaxCols];
    // The kernel writes into these row arrays, and each run overwrites the one before, so the
    // results must be used up within the same pass of the loop.
    const FourSampleOut results{amps, overs, index, base};
    for (uint32_t y = 0; y < halfRows; ++y) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t r0 = y * 2 * w + half * w;
            const uint32_t row = half == 0 ? halfRows - 1 - y : halfRows + y;
            uint16_t *dst = out + size_t(row) * w;
            const FourSampleRun run{mem + r0,
                                    mem + c + r0,
                                    mem + 2 * c + r0,
                                    mem + 3 * c + r0,
                                    w,
                                    e->calculator.pixelMask,
                                    pru.adcMin,
                                    pru.adcMax,
                                    pru.adcOverflow};
            // These kernels take the states, the table and both thresholds and write finished
            // codes to dst, so the rest of the pass is skipped.
            if (Kind == 0 && e->calculation.kernelLevel >= kKernelAvx2) {
                const FourSampleCodes codes{map + r0, dst, lut, upper, lower};
                if (e->calculation.kernelLevel >= kKernelAvx512)
                    fourSampleCodesAvx512(run, codes);
                else
                    fourSampleCodesAvx2(run, codes);
                continue;
            }
            // Distances get here only below the AVX2 level; amplitudes do at each vector level.
            kernel(run, Kind == 0, results);
            if constexpr (Kind == 1) {
                for (uint32_t col = 0; col < w; ++col)
                    dst[col] = overs[col] ? kCodeAdcOverflow : amps[col];
            } else {
                uint8_t *states = map + r0;
                for (uint32_t col = 0; col < w; ++col) {
                    const int amplitude = amps[col];
                    const bool over = overs[col];
                    const uint8_t valid = amplitude >= upper  ? 1
                                          : amplitude < lower ? 0
                                                              : states[col];
                    // An overflowing pixel leaves its state as it was.
                    states[col] = over ? states[col] : valid;
                    const int32_t at = index[col];
                    // A negative index means that base alone is the phase. The inner select keeps
                    // the table read in bounds even if it is carried out for such a pixel.
                    const int phase = base[col] + (at < 0 ? 0 : lut[at < 0 ? 0 : at]);
                    int distance = phase + 15000;
                    distance = distance >= kPhaseUnits ? distance - kPhaseUnits : distance;
                    // Overflow outranks low amplitude, the same precedence as in fourSampleRuns.
                    dst[col] = over     ? kCodeAdcOverflow
                               : !valid ? kCodeLowAmplitude
                                        : static_cast<uint16_t>(distance);
                }
            }
        }
    }
}

// The method the mode flags select (distance and gray of this system: dual-MGX and PN clear).
int selectMethod(EpcEngine *e, int kind, const uint16_t **result) {
    const CalculationState &k = e->calculation;
    // Fails before any frame access and leaves *result untouched, so callers must test the count
    // before they use the pointer.
    if (k.dualMGX || k.pn) return -1;
    return k.piDelay ? calcDefPiDelayGetDataSorted(e, kind, result)
                     : calcDefNoPiDelayGetDataSorted(e, kind, result);
}

}  // namespace

// The three mode setters only store their flag; selectMethod reads it at the next calculation.
void calculationEnablePiDelay(EpcEngine *e, int flag) {
    e->calculation.piDelay = flag;
}
void calculationEnableDualMGX(EpcEngine *e, int flag) {
    e->calculation.dualMGX = flag;
}
void calculationEnablePN(EpcEngine *e, int flag) {
    e->calculation.pn = flag;
}

// Needs four planes that each match the read-out geometry. A frame of another size, such as one
// from before a window change, is refused rather than decoded with wrong row positions.
int calcDefPiDelayGetDataSorted(EpcEngine *e, int kind, const uint16_t **result) {
    uint32_t w, h;
    if (!imageGeometry(e, &w, &h)) return -1;
    const uint16_t *raw = nullptr;
    const int n = pruGetImage(e, &raw);
    if (n < 0) return -1;
    const uint32_t c = static_cast<uint32_t>(n) / 4;
    // As the geometry has passed its limits, this equality also bounds the copy below.
    if (c != w * h) return -1;
    // The frame may sit at any byte address: copy bytes.
    std::memcpy(e->calculation.pMem4, raw, size_t(4) * c * sizeof(uint16_t));
    // The loops and the later corrections use this difference, so it is set once, ahead of them.
    ambientLightFrameStep(e);
    calculatorInit(e, 2);
    iteratorDefaultInit(e, c, static_cast<uint16_t>(w), static_cast<uint8_t>(h));
    // Distances into the first plane, amplitudes into the second: a gray decode leaves the
    // distance image of the same frame intact.
    uint16_t *out = e->calculation.pixelData4 + (kind == 0 ? 0 : kMaxPixels);
    // The ambient correction needs a gray value per pixel, and the run versions assume two halves,
    // so those cases go through the iterator. Samples wider than 14 bits (mask above 0x3FFF) do
    // not fit the vector lanes and take the scalar runs.
    if (calculationGetEnableAmbientLight(e))
        fourSampleLoop<true>(e, kind, c, out);
    else if (e->calculation.pixelByPixel || pruGetNumberOfHalves(e) != 2)
        fourSampleLoop<false>(e, kind, c, out);
    else if (e->calculation.kernelLevel == kKernelPlain || e->calculator.pixelMask > 0x3FFF)
        kind == 0 ? fourSampleRuns<0>(e, c, w, h, out) : fourSampleRuns<1>(e, c, w, h, out);
    else
        kind == 0 ? fourSampleRunsVector<0>(e, c, w, h, out)
                  : fourSampleRunsVector<1>(e, c, w, h, out);
    *result = out;
    return static_cast<int>(c);
}

// Works from two samples per pixel and has its own input and result buffers, so it does not
// overwrite an image of the four-sample method.
int calcDefNoPiDelayGetDataSorted(EpcEngine *e, int kind, const uint16_t **result) {
    uint32_t w, h;
    if (!imageGeometry(e, &w, &h)) return -1;
    // Two DCS frames of the read-out: the first two of the frame.
    const uint16_t *raw = nullptr;
    const int n = pruGetImageDCS(e, &raw, 2);
    if (n < 0) return -1;
    const uint32_t half = static_cast<uint32_t>(n) / 2;
    // Each of the two planes has to be one full image.
    if (half != w * h) return -1;
    std::memcpy(e->calculation.pMem2, raw, size_t(n) * sizeof(uint16_t));
    ambientLightFrameStep(e);
    calculatorInit(e, 1);
    iteratorDefaultInit(e, half, static_cast<uint16_t>(w), static_cast<uint8_t>(h));
    uint16_t *out = e->calculation.pixelData2 + (kind == 0 ? 0 : kMaxPixels);
    // This method uses the iterator whatever the kernel level, so it handles one or two halves
    // alike.
    if (calculationGetEnableAmbientLight(e))
        twoSampleLoop<true>(e, kind, half, out);
    else
        twoSampleLoop<false>(e, kind, half, out);
    *result = out;
    return static_cast<int>(half);
}

namespace {

// The distance pipeline up to its tail: method and corrections. Count or -1.
int distanceCorrected(EpcEngine *e, uint16_t **image) {
    const uint16_t *codes = nullptr;
    const int n = selectMethod(e, 0, &codes);
    if (n < 0) return -1;
    // The method's own result buffer.
    *image = const_cast<uint16_t *>(codes);
    // At most one branch runs. Both DRNU methods include the temperature shift when that switch is
    // on, so a separate compensation after them would subtract it twice.
    const int drnu = calculationGetEnableDRNU(e);
    if (drnu == 1)
        calculationCorrectDRNU(e, *image);
    else if (drnu == 2)
        calculationCorrectDRNU2_opt(e, *image, *image);
    else if (calculationGetEnableTemperature(e))
        calculationTemperatureCompensation(e, *image);
    return n;
}

}  // namespace

int calculationDistanceSorted(EpcEngine *e, const uint16_t **result) {
    uint16_t *image = nullptr;
    const int n = distanceCorrected(e, &image);
    if (n < 0) return -1;
    // The offset leaves marker codes unchanged, so the overflowing pixels are still there for the
    // exposure step to count.
    calculationAddOffset(e, image);
    calculationAutoExposure(e, image);
    *result = image;
    return n;
}

int calculationDistanceMetres(EpcEngine *e, const uint16_t **result, float *metres, size_t capacity,
                              int modulationKHz) {
    uint16_t *image = nullptr;
    const int n = distanceCorrected(e, &image);
    if (n < 0) return -1;
    const long pixels = long{pruGetNCols(e)} * pruGetNRowsPerHalf(e) * pruGetNumberOfHalves(e);
    // With 76800 pixels and room for 1000 metres, count is 1000. The separate steps then run:
    // offset and exposure still cover the image, and only the first 1000 codes are converted.
    const size_t count = size_t(n) < capacity ? size_t(n) : capacity;
    // The one-pass tail needs the image the offset, the count and the metres all cover alike.
    if (e->calculation.kernelLevel >= kKernelAvx2 && pixels == calculationSaturationPixels(e) &&
        size_t(pixels) == count) {
        const auto tail =
            e->calculation.kernelLevel >= kKernelAvx512 ? distanceTailAvx512 : distanceTailAvx2;
        // The kernel adds the offset in place, fills metres and returns how many codes count as
        // overflowing, which saves the exposure step its own scan.
        const long over = tail(image, pixels, calculationOffsetPhase(e), modulationKHz, metres);
        calculationAutoExposureLevel(e, calculationSaturationLevel(e, over, pixels));
    } else {
        // Has to come before the conversion, because the metres are computed from the shifted
        // codes.
        calculationAddOffset(e, image);
        calculationAutoExposure(e, image);
        for (size_t i = 0; i < count; ++i)
            metres[i] = calculationCodeMetres(image[i], modulationKHz);
    }
    *result = image;
    // This is the full pixel count even when capacity was smaller, so a reader of metres must also
    // respect its own capacity.
    return n;
}

// No correction, offset or exposure step applies here, so reading amplitudes does not move the
// integration time a second time for the same frame.
int calculationAmplitudeSorted(EpcEngine *e, const uint16_t **result) {
    return selectMethod(e, 1, result);
}

}  // namespace epc
