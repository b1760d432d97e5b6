// Analogue-input adapter of the illumination temperature. The camera host has no analogue
// inputs: every reading is the mid-scale 1024. Stateless; any thread.
#pragma once

namespace epc {

// The channel as handle for channels 0..7, else -1.
int adcOpen(int channel);
int adcGetValue(int handle);

}  // namespace epc
