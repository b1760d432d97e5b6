// Public entries of the camera storage (flash images, firmware) over the binary data transfer
// of yvtof_bin_data_handle: they check the device, mark it busy for close, pass the device's
// progress callback on and take the camera up again after a restarting write.
//
// Threads: application threads; each call blocks for its whole transfer.
#pragma once

#include "yvtof.h"
#include "yvtof_bin_data_handle.h"

// The device's progress callback as a transfer progress (ctx points into the record). Only
// valid while the device stays open.
yvtof_bin_progress_t yvtof_dfu_progress(yvtof_dev_t *dev);
