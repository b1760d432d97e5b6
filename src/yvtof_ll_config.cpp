// Process-wide settings of the USB transport: the libusb debug level that the transport
// applies to every USB context it creates afterwards. No libusb calls here.
#include <atomic>

#include "yvtof_ll.h"

namespace {

// Written by yvtof_log_cfg, read whenever an open creates a context (any thread).
std::atomic<int> g_usb_debug_level{0};

}  // namespace

int yvtof_ll_init() {
    return 1;
}

void yvtof_ll_uninit() {}

int yvtof_ll_set_debug(int level) {
    g_usb_debug_level.store(level, std::memory_order_relaxed);
    return level;
}

int yvtof_ll_get_debug() {
    return g_usb_debug_level.load(std::memory_order_relaxed);
}
