// Driver of the TI OPT8241 cameras (product tag "T0"): frames arrive demodulated, 320 x 240
// pixels of a 12-bit amplitude word and a 12-bit phase word, which the driver scales to gray
// values and distances. No lens parameters, calibration files or filters. Stateless apart
// from the entry's dev; every operation may run on any thread.
#pragma once

#include "yvtof_driver.h"

extern const yvtof_driver_op_t g_yvtof_driver_op_ti;
