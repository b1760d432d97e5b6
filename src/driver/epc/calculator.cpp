/*
 * Stores the amplitude divider, narrowed to eight bits, for the per-pixel code.
 */
#include "calculator.h"

namespace epc {

void calculatorInit(EpcEngine *e, int divider) {
    e->calculator.amplitudeDivider = static_cast<int8_t>(divider);
}

}  // namespace epc
