// Parsing of the camera's status, parameter and register replies.
#include "yvtof_reply.h"

#include <algorithm>
#include <cstring>

#include "yv_le.h"

namespace {

constexpr int kStatusTextMax = 60;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr uint8_t kStatusFailed = 0xFF;
constexpr size_t kValueSize = 18;

}  // namespace

yvtof_status_reply_t yvtof_reply_status(const uint8_t *reply, uint8_t request, uint16_t value) {
    yvtof_status_reply_t r{};
    r.request = reply[1];
    r.value = reply[2];
    // The reply carries only the low byte of the value, so 0x0105 is compared as 0x05. This test
    // comes before the status byte is looked at, so another command's failure or busy state is not
    // taken for this one's.
    if (reply[1] != request || reply[2] != (value & 0xFFu)) {
        r.kind = yvtof_status_kind::other_cmd;
    } else if (reply[0] == kStatusFailed) {
        // The text ends at its NUL or after its 60 bytes, whichever comes first.
        const char *src = reinterpret_cast<const char *>(reply + 3);
        const size_t n = strnlen(src, kStatusTextMax);
        std::memcpy(r.text, src, n);
        // n is at most 60, so the NUL lands at the latest in the last of the 61 bytes of text.
        r.text[n] = '\0';
        r.kind = yvtof_status_kind::failed;
    } else {
        r.kind = reply[0] == kStatusBusy ? yvtof_status_kind::busy : yvtof_status_kind::done;
    }
    return r;
}

void yvtof_reply_param(const uint8_t *record, yvtof_param_item_t *item) {
    // A reported size of 25 is stored as 18. All 18 value bytes are copied whatever the size says.
    item->param_vsize = std::min<uint8_t>(record[1], kValueSize);
    std::memcpy(item->param_val, record + 2, kValueSize);
}

void yvtof_reply_info_text(char (&dst)[32], const yvtof_param_item_t &item) {
    const char *src = reinterpret_cast<const char *>(item.param_val);
    const size_t n = strnlen(src, kValueSize);
    // The value may fill its 18 bytes without a NUL, so the zeroed 32 bytes supply the end.
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src, n);
}

void yvtof_reply_registers(const uint8_t *bytes, int count, uint32_t *values) {
    for (int i = 0; i < count; ++i) {
        const uint8_t *p = bytes + 4 * i;
        values[i] = yv_get_le32(p);
    }
}
