// The driver table: one entry per chip-driver family, found by the product tag. Kept apart
// from the registry's find and bind so that only this file knows the chip drivers (they know
// the registry's types, not the registry).
#include "yvtof_driver.h"
#include "yvtof_driver_epc.h"
#include "yvtof_driver_opt8xxx.h"

// Search order is table order.
yvtof_driver_t g_yvtof_drivers[YVTOF_DRIVER_COUNT] = {
    {"TI OP8241 chip driver", "T0", &g_yvtof_driver_op_ti, nullptr, nullptr, {}},
    {"EPC chip driver", "E1", &g_yvtof_driver_op_epc, nullptr, nullptr, {}},
    {"EPC chip driver", "E2", &g_yvtof_driver_op_epc, nullptr, nullptr, {}},
};
