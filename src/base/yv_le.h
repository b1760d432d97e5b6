// Little-endian integers in byte buffers: the order of every wire format and file of the
// camera (stream headers, control replies, recordings, calibration bundles). Reads and writes
// go byte by byte, so they hold for any alignment and any host byte order. No state, no
// dependency: every part of the tree (library, virtual camera, tools, tests) includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t yv_get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
constexpr uint32_t yv_get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
constexpr uint64_t yv_get_le64(const uint8_t *p) {
    return static_cast<uint64_t>(yv_get_le32(p)) | static_cast<uint64_t>(yv_get_le32(p + 4)) << 32;
}

constexpr void yv_put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void yv_put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void yv_put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends to a growing message or file image.
inline void yv_append_le16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void yv_append_le32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void yv_append_le64(std::vector<uint8_t> &out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
