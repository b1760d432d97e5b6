/*
 * Rewinds the iterator to the first pixel and takes the number of halves from the current read-out
 * geometry.
 */
#include "iterator_default.h"

namespace epc {

void iteratorDefaultInit(EpcEngine *e, uint32_t positions, uint16_t width, uint8_t height) {
    IteratorState &it = e->iterator;
    it.index = 0;
    it.x = 0;
    it.y = 0;
    it.w = width;
    it.h = height;
    it.nHalves = static_cast<uint16_t>(e->pru.nHalves);
    it.nPxDcs = positions;
}

}  // namespace epc
