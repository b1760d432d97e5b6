// Fuzz target: camera descriptions as YVTOF_VCAM gives them ("PRODUCT,key=value,...").
// Whatever the text, the parser ends, and a description it accepts has values a camera can
// be built from.
#include <string>

#include "fuzz_support.h"
#include "yvtof_vcam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    yvtof_vcam_config_t cfg{};
    if (yvtof_vcam_config_parse(&cfg, text.c_str()) != 1) return 0;
    FUZZ_CHECK(cfg.bus >= 1 && cfg.port >= 1);
    FUZZ_CHECK(cfg.fps >= 0 && cfg.fps == cfg.fps);
    FUZZ_CHECK(cfg.chunk >= 1);
    FUZZ_CHECK(cfg.format <= 1023);
    // The texts the camera reports are terminated within their fields.
    FUZZ_CHECK(std::char_traits<char>::find(cfg.product, sizeof cfg.product, '\0') != nullptr);
    FUZZ_CHECK(std::char_traits<char>::find(cfg.vendor, sizeof cfg.vendor, '\0') != nullptr);
    return 0;
}
