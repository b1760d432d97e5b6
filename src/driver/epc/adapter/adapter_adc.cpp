/*
 * Accepts channels 0 to 7 and answers a reading with 1024.
 */
#include "adapter_adc.h"

namespace epc {

int adcOpen(int channel) {
    return channel >= 0 && channel <= 7 ? channel : -1;
}

int adcGetValue(int) {
    return 1024;
}

}  // namespace epc
