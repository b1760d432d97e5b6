/*
 * Reduces any nonzero argument to the flag the inline sample check reads.
 */
#include "adc_overflow.h"

namespace epc {

void adcOverflowEnable(EpcEngine *e, int enable) {
    e->pru.adcOverflow = enable != 0;
}

}  // namespace epc
