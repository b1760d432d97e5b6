/*
 * Grades how much of a result frame is saturated and steers the 3D integration time by that grade.
 * A threshold of 0 switches this off: the grade is then -1, which the exposure step ignores.
 */
#include "adapter_saturation.h"

#include "adapter_chip.h"
#include "adapter_pru.h"

namespace epc {

namespace {

constexpr uint8_t intg_adjust[10] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};

}  // namespace

// In thousandths of the pixels. Only the low 16 bits are kept, so 65536 also means off.
void calculationSetSaturationRatioThreshold(EpcEngine *e, int threshold) {
    e->calculation.saturationRatio = static_cast<uint16_t>(threshold & 0xFFFF);
}

int calculationGetSaturationRatioThreshold(const EpcEngine *e) {
    return e->calculation.saturationRatio;
}

long calculationSaturationPixels(const EpcEngine *e) {
    return long{pruGetNCols(e)} * pruGetNRowsPerHalf(e) * 2;
}

// At a threshold of 10, 38 saturated pixels in 1000 exceed 30 but not 40 and give level 3; more
// than 90 gives 9.
int calculationSaturationLevel(const EpcEngine *e, long over, long n) {
    if (e->calculation.saturationRatio == 0) return -1;
    if (n <= 0) return 0;
    const double ratio = 1000.0 * double(over) / double(n);
    if (ratio <= e->calculation.saturationRatio) return 0;
    for (int level = 9; level >= 2; --level)
        if (ratio > 10.0 * level) return level;
    return 1;
}

int calculationIsSaturation(const EpcEngine *e, const uint16_t *result) {
    if (e->calculation.saturationRatio == 0) return -1;
    const long n = calculationSaturationPixels(e);
    long over = 0;
    // Samples from 65400 upwards count as saturated.
    for (long i = 0; i < n; ++i) over += result[i] > 65399;
    return calculationSaturationLevel(e, over, n);
}

void calculationAutoExposure(EpcEngine *e, const uint16_t *result) {
    calculationAutoExposureLevel(e, calculationIsSaturation(e, result));
}

// Level 0 adds 50 as long as the result stays within 1500, so 1480 is left alone. Higher levels
// subtract ten times the level, down to 10: time 100 at level 3 becomes 70. The level indexes the
// table and must not exceed 9.
void calculationAutoExposureLevel(EpcEngine *e, int level) {
    if (level < 0) return;
    if (level == 0) {
        const int t = configGetIntegrationTime3D(e) + 50;
        if (t <= 1500) {
            configSendIntegrationTime(e, t);
            configSetIntegrationTime3D(e, static_cast<unsigned>(t));
        }
        return;
    }
    int t = configGetIntegrationTime3D(e) - intg_adjust[level];
    if (t < 11) t = 10;
    configSetIntegrationTime3D(e, static_cast<unsigned>(t));
    // Sent explicitly because the setter above sends in mode 1 only.
    configSendIntegrationTime(e, t);
}

}  // namespace epc
