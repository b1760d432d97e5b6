// The 36-byte header the camera puts before every chunk of bulk payload, written the way the
// camera's firmware writes it: little-endian fields closed by a Fletcher-16 checksum of the
// first 34 bytes. The camera computes the checksum with its own code, never the host's, so a
// wrong checksum in the host's parser shows in the tests as frames lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "yv_le.h"

namespace vcam {

constexpr uint16_t kStreamSync = 0x98FB;  // on the wire 0xFB, 0x98
constexpr size_t kStreamHeaderSize = 36;
constexpr size_t kStreamChecksumOffset = 34;
constexpr uint8_t kStreamFrameStart = 0x01;  // flags bit 0: the payload begins a frame

// Fletcher-16 modulo 255 of n bytes: sum1 adds the bytes, sum2 adds sum1 after every byte,
// both modulo 255; the result is sum2 * 256 + sum1 (the first byte on the wire is sum1).
// Written in its closed form, sum2 = sum of (n - i) * byte[i], rather than as the running
// sums: a slip in either form then shows as a disagreement.
constexpr uint16_t stream_checksum(const uint8_t *bytes, size_t n) {
    uint64_t sum1 = 0, sum2 = 0;
    for (size_t i = 0; i < n; ++i) {
        sum1 += bytes[i];
        sum2 += static_cast<uint64_t>(n - i) * bytes[i];
    }
    return static_cast<uint16_t>((sum2 % 255) << 8 | (sum1 % 255));
}

struct StreamHeader {
    uint16_t idx = 0;  // header sequence number
    uint32_t len = 0;  // payload bytes after the header
    uint32_t frame_size = 0;
    uint16_t frame_idx = 0;  // index of the first frame of the payload
    uint16_t frame_fmt = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::array<int16_t, 4> temps{};
    uint8_t flags = 0;
};

// The 36 bytes of the header, checksum included; reserved bytes are zero.
inline std::array<uint8_t, kStreamHeaderSize> stream_header_bytes(const StreamHeader &h) {
    std::array<uint8_t, kStreamHeaderSize> b{};
    yv_put_le16(b.data(), kStreamSync);
    yv_put_le16(&b[2], h.idx);
    yv_put_le32(&b[4], h.len);
    yv_put_le32(&b[8], h.frame_size);
    yv_put_le16(&b[12], h.frame_idx);
    yv_put_le16(&b[14], h.frame_fmt);
    yv_put_le16(&b[16], h.width);
    yv_put_le16(&b[18], h.height);
    for (size_t i = 0; i < 4; ++i) yv_put_le16(&b[20 + 2 * i], static_cast<uint16_t>(h.temps[i]));
    b[32] = h.flags;
    yv_put_le16(&b[kStreamChecksumOffset], stream_checksum(b.data(), kStreamChecksumOffset));
    return b;
}

}  // namespace vcam
