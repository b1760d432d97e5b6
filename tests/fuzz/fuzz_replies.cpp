// Fuzz target: the camera's replies as the library parses them. The first byte picks the
// kind: a status reply (with the command waited for), parameter records (the vendor,
// product and serial exchange of an open, then the driver chosen by the product text), or
// register values. Each parse must stay inside the bytes it was given and report only what
// they hold.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "yv_log.h"
#include "yvtof_driver.h"
#include "yvtof_reply.h"

namespace {

void status(fuzz::Input &in) {
    const uint8_t request = in.u8();
    const uint16_t value = in.u16();
    uint8_t reply[63] = {};
    size_t got = 0;
    const uint8_t *b = in.bytes(sizeof reply, &got);
    std::memcpy(reply, b, got);
    const yvtof_status_reply_t r = yvtof_reply_status(reply, request, value);
    FUZZ_CHECK(r.request == reply[1] && r.value == reply[2]);
    const bool ours = reply[1] == request && reply[2] == (value & 0xFF);
    FUZZ_CHECK(ours == (r.kind != yvtof_status_kind::other_cmd));
    FUZZ_CHECK(std::char_traits<char>::find(r.text, sizeof r.text, '\0') != nullptr);
    if (r.kind == yvtof_status_kind::failed) {
        FUZZ_CHECK(reply[0] == 0xFF);
        FUZZ_CHECK(std::strncmp(r.text, reinterpret_cast<const char *>(reply + 3), 60) == 0);
    } else {
        FUZZ_CHECK(r.text[0] == '\0');
    }
    if (r.kind == yvtof_status_kind::busy) FUZZ_CHECK(reply[0] == 0xFE);
}

void params(fuzz::Input &in) {
    const int count = 1 + in.u8() % 3;
    yvtof_param_item_t items[3] = {};
    for (int i = 0; i < count; ++i) {
        uint8_t rec[20] = {};
        size_t got = 0;
        const uint8_t *b = in.bytes(sizeof rec, &got);
        std::memcpy(rec, b, got);
        items[i].param_id = rec[0];
        yvtof_reply_param(rec, &items[i]);
        FUZZ_CHECK(items[i].param_vsize <= 18);
        FUZZ_CHECK(std::memcmp(items[i].param_val, rec + 2, 18) == 0);
    }
    // As an open takes vendor, product and serial from one exchange.
    yvtof_dev_t dev{};
    yvtof_reply_info_text(dev.vendor, items[0]);
    yvtof_reply_info_text(dev.product, items[1]);
    FUZZ_CHECK(strnlen(dev.vendor, sizeof dev.vendor) <= 18);
    FUZZ_CHECK(strnlen(dev.product, sizeof dev.product) <= 18);
    std::memcpy(dev.serial, items[2].param_val, items[2].param_vsize);
    const yvtof_driver_t *drv = yvtof_drv_find(&dev);
    if (drv) {
        // Only a product text with the driver's tag as its middle field finds it.
        FUZZ_CHECK(std::strstr(dev.product, drv->tag) != nullptr);
    }
}

void registers(fuzz::Input &in) {
    const int count = 1 + in.u8() % 16;
    uint8_t bytes[64] = {};
    size_t got = 0;
    const uint8_t *b = in.bytes(4u * count, &got);
    std::memcpy(bytes, b, got);
    uint32_t values[16] = {};
    yvtof_reply_registers(bytes, count, values);
    for (int i = 0; i < count; ++i) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | bytes[4 * i + k];
        FUZZ_CHECK(values[i] == v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        yv_log_disable();
        return true;
    }();
    (void)quiet;
    fuzz::Input in(data, size);
    switch (in.u8() % 3) {
        case 0:
            status(in);
            break;
        case 1:
            params(in);
            break;
        default:
            registers(in);
            break;
    }
    return 0;
}
