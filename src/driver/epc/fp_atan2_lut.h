// Fixed-point arc tangent: integer octant reduction and one look-up in a 4096-entry table of
// the first eighth of a turn. Phases are in 1/30000 of a turn. The table lives in the engine
// record; atan2lut_Init fills it (configInit calls it), atan2_lut only reads it.
#pragma once

#include "epc_engine.h"

namespace epc {

void atan2lut_Init(EpcEngine *e);

// Phase of (x, y) in 0..30000.
EPC_INLINE int atan2_lut(const EpcEngine *e, int y, int x) {
    if (y == 0) return x < 0 ? 15000 : 0;
    int base;
    if (y > 0) {
        if (x > 0) {
            base = 0;
        } else {
            base = 7500;
            const int t = -x;
            x = y;
            y = t;
        }
    } else {
        y = -y;
        x = -x;
        base = 15000;
        if (x <= 0) {
            base = 22500;
            const int t = -x;
            x = y;
            y = t;
        }
    }
    if (y >= x) {
        base += 3750;
        const int t = y - x;
        x = y + x;
        y = t;
    }
    // 0 <= y < x here, so the index is 0..4095. Both operands are below 2^26: the double
    // quotient truncates to exactly the integer quotient, and divides faster.
    return base + e->atanLUT[static_cast<int>(double(y * 4096) / double(x))];
}

}  // namespace epc
