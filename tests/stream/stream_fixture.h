// Builds camera byte streams for the parser tests: headers with a correct checksum, frames of
// a known pattern cut into chunks, garbage, and the faults a link can introduce.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vcam_stream_header.h"
#include "yv_le.h"
#include "yv_stream.h"

namespace stream_test {

struct StreamDeleter {
    void operator()(yv_stream_t *s) const { yv_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<yv_stream_t, StreamDeleter>;

inline StreamPtr make_stream(uint32_t max_frames = 10) {
    const yv_stream_cfg_t cfg{max_frames};
    return StreamPtr(yv_stream_create(&cfg));
}

// Frame content: a function of frame index and offset that never produces 0xFB, so payload
// never looks like the start of a header.
inline uint8_t pattern_byte(uint16_t frame_idx, uint32_t off) {
    return static_cast<uint8_t>((frame_idx * 7u + off) % 251u);
}

inline std::vector<uint8_t> pattern_frame(uint16_t frame_idx, uint32_t size) {
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = pattern_byte(frame_idx, i);
    return v;
}

struct Header {
    uint16_t idx = 0;
    uint32_t len = 0;
    uint32_t frame_size = 0;
    uint16_t frame_idx = 0;
    uint16_t frame_fmt = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t flags = 0;
};

// The 36 wire bytes of a header, checksum filled in.
inline std::array<uint8_t, 36> header_bytes(const Header &h) {
    std::array<uint8_t, 36> b{};
    yv_put_le16(&b[0], YV_STREAM_SYNC);
    yv_put_le16(&b[2], h.idx);
    yv_put_le32(&b[4], h.len);
    yv_put_le32(&b[8], h.frame_size);
    yv_put_le16(&b[12], h.frame_idx);
    yv_put_le16(&b[14], h.frame_fmt);
    yv_put_le16(&b[16], h.width);
    yv_put_le16(&b[18], h.height);
    for (int i = 0; i < 4; ++i) yv_put_le16(&b[20 + 2 * i], static_cast<uint16_t>(20 + i));
    b[32] = h.flags;
    // The camera's checksum, not the parser's own: a wrong one in the parser fails its tests.
    yv_put_le16(&b[34], vcam::stream_checksum(b.data(), 34));
    return b;
}

// Appends chunks to a byte stream. Header indices run on by themselves; faults are set for
// the next header written.
class StreamBuilder {
  public:
    explicit StreamBuilder(uint32_t frame_size, uint16_t first_hdr_idx = 100)
        : frame_size_(frame_size), next_idx_(first_hdr_idx) {}

    // One frame in chunks of at most chunk_payload bytes (0: the whole frame in one chunk).
    StreamBuilder &frame(uint16_t frame_idx, uint32_t chunk_payload = 0) {
        const std::vector<uint8_t> data = pattern_frame(frame_idx, frame_size_);
        const uint32_t step = chunk_payload ? chunk_payload : frame_size_;
        for (uint32_t off = 0; off < frame_size_; off += step) {
            const uint32_t n = std::min(step, frame_size_ - off);
            Header h;
            h.len = n;
            h.frame_size = frame_size_;
            h.frame_idx = frame_idx;
            h.flags = off == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
            chunk(h, data.data() + off, n);
        }
        return *this;
    }

    // count whole frames in one chunk, frame indices first, first + 1, ...
    StreamBuilder &frames_in_one_chunk(uint16_t first, uint32_t count) {
        std::vector<uint8_t> payload;
        for (uint32_t k = 0; k < count; ++k) {
            const auto f = pattern_frame(static_cast<uint16_t>(first + k), frame_size_);
            payload.insert(payload.end(), f.begin(), f.end());
        }
        Header h;
        h.len = static_cast<uint32_t>(payload.size());
        h.frame_size = frame_size_;
        h.frame_idx = first;
        h.flags = YV_STREAM_FLAG_FRAME_START;
        return chunk(h, payload.data(), h.len);
    }

    // A chunk as given; idx is assigned here.
    StreamBuilder &chunk(Header h, const uint8_t *payload, uint32_t n) {
        if (skip_idx_) {
            ++next_idx_;
            skip_idx_ = false;
        }
        h.idx = next_idx_++;
        auto hb = header_bytes(h);
        if (bad_cksum_) {
            hb[34] ^= 0x01;
            bad_cksum_ = false;
        }
        if (drop_) {
            drop_ = false;
            return *this;
        }
        bytes_.insert(bytes_.end(), hb.begin(), hb.end());
        bytes_.insert(bytes_.end(), payload, payload + n);
        return *this;
    }

    StreamBuilder &garbage(const std::vector<uint8_t> &g) {
        bytes_.insert(bytes_.end(), g.begin(), g.end());
        return *this;
    }

    // Faults for the next chunk.
    StreamBuilder &bad_checksum() {
        bad_cksum_ = true;
        return *this;
    }
    StreamBuilder &skip_index() {
        skip_idx_ = true;
        return *this;
    }
    StreamBuilder &drop_chunk() {
        drop_ = true;
        return *this;
    }

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    uint32_t frame_size() const { return frame_size_; }

  private:
    uint32_t frame_size_;
    uint16_t next_idx_;
    bool bad_cksum_ = false;
    bool skip_idx_ = false;
    bool drop_ = false;
    std::vector<uint8_t> bytes_;
};

// Feeds bytes in pieces of piece bytes (0: all at once).
inline void feed(yv_stream_t *s, const std::vector<uint8_t> &bytes, size_t piece = 0) {
    const size_t step = piece ? piece : std::max<size_t>(bytes.size(), 1);
    for (size_t off = 0; off < bytes.size(); off += step) {
        const size_t n = std::min(step, bytes.size() - off);
        ASSERT_EQ(yv_stream_feed_input(s, bytes.data() + off, static_cast<int32_t>(n)), 1);
    }
}

struct Fetched {
    yv_stream_finfo_t finfo{};
    std::vector<uint8_t> data;
};

// Takes every ready frame, one per fetch, into a buffer of exactly frame_size bytes.
inline std::vector<Fetched> fetch_all(yv_stream_t *s, uint32_t frame_size) {
    std::vector<Fetched> out;
    for (;;) {
        Fetched f;
        f.data.assign(frame_size, 0xEE);
        const int n = yv_stream_fetch_frames(s, f.data.data(), static_cast<int32_t>(frame_size), 1,
                                             &f.finfo, 0);
        if (n == 0) break;
        EXPECT_EQ(n, 1);
        out.push_back(std::move(f));
    }
    return out;
}

// The frame indices of fetched frames whose data is exactly their pattern; a frame that is
// not is reported as a failure.
inline std::vector<uint16_t> checked_indices(const std::vector<Fetched> &frames,
                                             uint32_t frame_size) {
    std::vector<uint16_t> idx;
    for (const Fetched &f : frames) {
        EXPECT_EQ(f.finfo.frame_size, frame_size);
        EXPECT_EQ(f.data, pattern_frame(f.finfo.frame_idx, frame_size))
            << "frame " << f.finfo.frame_idx << " corrupted";
        idx.push_back(f.finfo.frame_idx);
    }
    return idx;
}

inline yv_stream_state_t state_of(yv_stream_t *s) {
    yv_stream_state_t st{};
    yv_stream_get_state(s, &st);
    return st;
}

}  // namespace stream_test
