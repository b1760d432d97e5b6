/*
 * Supplies temperatures from two sources: readings packed into one atomic word from the frame
 * header, and readings fetched from the camera, topped up from two analogue inputs. Both paths end
 * in meanOrFirst, which reduces four slots to one value by part type. temperatureInit must run
 * before temperatureGetTemperature, since it opens the two input handles.
 */
#include "temperature.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "adapter_adc.h"
#include "adapter_chip.h"
#include "yv_le.h"

namespace epc {

namespace {

void unpack(uint64_t word, int16_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int16_t>((word >> (16 * i)) & 0xFFFF);
}

int meanOrFirst(const EpcEngine *e, const int16_t t[4]) {
    const int part = configGetPartType(e);
    if (part == 2 || part == 3) return (int{t[0]} + t[1] + t[2] + t[3]) / 4;
    return t[0];
}

// Averages ten samples to an integer before the linear conversion, whose result is scaled by ten
// and truncated: an average of 1452 gives 250.
int16_t illuminationTemperature(int handle) {
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += adcGetValue(handle);
    const auto average = static_cast<int16_t>(sum / 10);
    return static_cast<int16_t>(std::trunc((25.0 - (average - 1452.13) / 4.41) * 10.0));
}

}  // namespace

void temperatureInit(EpcEngine *e) {
    e->correction.fdAIN2 = adcOpen(2);
    e->correction.fdAIN4 = adcOpen(4);
}

void temperatureSetTemperatureByFrameHeader(EpcEngine *e, const int16_t readings[4]) {
    uint64_t word = 0;
    // The cast to uint16_t stops a negative reading from sign-extending over the higher slots.
    for (int i = 0; i < 4; ++i) word |= uint64_t{static_cast<uint16_t>(readings[i])} << (16 * i);
    e->correction.gtemps.store(word, std::memory_order_relaxed);
}

int temperatureGetTemperatureByFrameHeader(const EpcEngine *e) {
    int16_t t[4];
    unpack(e->correction.gtemps.load(std::memory_order_relaxed), t);
    return meanOrFirst(e, t);
}

int temperatureGetTemperature(EpcEngine *e) {
    yvtof_param_item_t item{};
    item.param_id = PARAM_TEMP;
    size_t length = 0;
    if (portGetParameters(e->port, &item, 1)) length = item.param_vsize;
    int16_t slots[4] = {};
    const size_t given = std::min<size_t>(length / 2, 4);
    for (size_t i = 0; i < given; ++i)
        slots[i] = static_cast<int16_t>(yv_get_le16(item.param_val + 2 * i));
    // Channel 4 first, then channel 2, as the analogue inputs are sampled.
    const int16_t t4 = illuminationTemperature(e->correction.fdAIN4);
    const int16_t t2 = illuminationTemperature(e->correction.fdAIN2);
    // With two camera readings, t4 and t2 land in slots 2 and 3; with three, only t4 fits; with
    // none, they fill slots 0 and 1.
    if (given < 4) slots[given] = t4;
    if (given + 1 < 4) slots[given + 1] = t2;
    e->correction.tempIllumination = (int{t4} + t2) / 2;
    return meanOrFirst(e, slots);
}

int temperatureGetGrayscalePixel(const EpcEngine *e, uint32_t index) {
    if (index >= uint32_t{kMaxPixels}) return 0;
    return e->correction.gTemperatureGrayscaleData[index];
}

}  // namespace epc
