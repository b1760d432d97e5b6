// Register adapter: the engine's imager-register accesses ('r' read, 'w' write, 's' imager
// reset, 'd' device list, 'l' reload) as register reads and writes of target 1 and an imager
// reset through the engine's camera port. Blocks on the port; decode or open thread, one at a
// time per engine.
#pragma once

#include "epc_engine.h"

namespace epc {

// buffer: address of a pointer to at least count bytes (2 for 'd'). Transfers of more than
// 260 registers are split into calls of at most 260. 0 on success, -1 on failure (a read that
// fails leaves its part of the buffer untouched).
int i2c(EpcEngine *e, int deviceAddress, char operation, int registerAddress, unsigned count,
        unsigned char **buffer);

}  // namespace epc
