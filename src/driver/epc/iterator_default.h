// Default read-out iterator: visits the pixels of one DCS frame in the imager's read-out order
// and tells where each lands in the image. With two halves, read-out line y holds a row of the
// upper half (rows running up from the sensor's middle) and then a row of the lower half
// (running down). State in the engine record; decode thread only.
#pragma once

#include "epc_engine.h"

namespace epc {

struct PixelPosition {
    uint16_t column;
    uint8_t row;
    uint32_t rawIndex;
    uint32_t sortedIndex;
};

// height is taken modulo 256, as the imager counts rows in 8 bits (the largest image has 252).
void iteratorDefaultInit(EpcEngine *e, uint32_t positions, uint16_t width, uint8_t height);

EPC_INLINE bool iteratorDefaultHasNext(const EpcEngine *e) {
    return e->iterator.index < e->iterator.nPxDcs;
}

EPC_INLINE void iteratorDefaultNext(EpcEngine *e, PixelPosition *p) {
    IteratorState &it = e->iterator;
    const uint32_t w = it.w;
    const uint32_t h = it.h;
    uint32_t column, row;
    if (it.nHalves == 2) {
        if (it.x < w) {
            column = it.x;
            row = h / 2 - 1 - it.y;
        } else {
            column = it.x - w;
            row = h / 2 + it.y;
        }
    } else {
        column = it.x;
        row = h - 1 - it.y;
    }
    p->column = static_cast<uint16_t>(column);
    p->row = static_cast<uint8_t>(row);
    p->rawIndex = it.index++;
    p->sortedIndex = static_cast<uint32_t>(p->column) + static_cast<uint32_t>(p->row) * w;
    if (++it.x >= it.nHalves * w) {
        it.x = 0;
        ++it.y;
    }
}

}  // namespace epc
