#include "fp_atan2_lut.h"

#include <cmath>

namespace epc {

void atan2lut_Init(EpcEngine *e) {
    // 30000 / (2 pi): phase units per radian.
    constexpr double kUnitsPerRadian = 4774.64829275686;
    for (int y = 0; y < kAtanLutSize; ++y)
        e->atanLUT[y] = static_cast<uint16_t>(std::lround(std::atan2(y, 4095.0) * kUnitsPerRadian));
}

}  // namespace epc
