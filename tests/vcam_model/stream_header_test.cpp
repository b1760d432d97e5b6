// The camera's stream header checksum against the host's: both agree with worked examples and
// with each other on random headers, so a slip in either one fails here; the host's parser
// takes a header the camera wrote and refuses it once its checksum is wrong.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "vcam_stream_header.h"
#include "yv_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(StreamChecksum, WorkedExamples) {
    // Expected values worked out by hand from the running sums (sum1, then sum2 over sum1).
    const Bytes t0_header = {0xfb, 0x98, 0x07, 0x00, 0x00, 0xb0, 0x04, 0x00, 0x00, 0xb0, 0x04, 0x00,
                             0x03, 0x00, 0x00, 0x00, 0x40, 0x01, 0xf0, 0x00, 0x1e, 0x00, 0x1f, 0x00,
                             0x20, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    Bytes counting(34);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i + 1);
    Bytes sync_only(34, 0);
    sync_only[0] = 0xFB;
    sync_only[1] = 0x98;
    const struct {
        const char *name;
        Bytes bytes;
        uint16_t checksum;
    } cases[] = {
        {"zeros", Bytes(34, 0x00), 0x0000},
        // 0xFF is 0 modulo 255: a header of 0xFF bytes sums like one of zeros.
        {"all 0xFF", Bytes(34, 0xFF), 0x0000},
        // sum1 = 251 + 152 = 148 (mod 255); sum2 = 251 + 148 + 32 * 148 = 35 (mod 255).
        {"sync only", sync_only, 0x2394},
        // sum1 = 595 = 85 (mod 255); sum2 = sum of (35 - i) * i = 7140 = 0 (mod 255).
        {"1 to 34", counting, 0x0055},
        // index 7, 307200-byte frames in one chunk, frame 3, 320 x 240, 30..33 degrees, start.
        {"T0 header", t0_header, 0x68B9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), 34u);
        EXPECT_EQ(vcam::stream_checksum(c.bytes.data(), c.bytes.size()), c.checksum);
        EXPECT_EQ(yv_stream_cksum(c.bytes.data(), c.bytes.size()), c.checksum);
    }
}

TEST(StreamChecksum, CameraAndHostAgreeOnRandomHeaders) {
    std::mt19937 rng(17);
    // Bytes near the modulus (0xFE, 0xFF) and zeros are where a modulo slip shows.
    const uint8_t edges[] = {0x00, 0x01, 0xFE, 0xFF};
    Bytes b(34);
    for (int round = 0; round < 5000; ++round) {
        for (auto &x : b) x = rng() % 3 == 0 ? edges[rng() % 4] : static_cast<uint8_t>(rng());
        ASSERT_EQ(vcam::stream_checksum(b.data(), b.size()), yv_stream_cksum(b.data(), b.size()))
            << "round " << round;
    }
}

struct ParserDeleter {
    void operator()(yv_stream_t *s) const { yv_stream_destroy(s); }
};

// Frames the host's parser lists after one chunk of a 16-byte frame behind the given header.
uint32_t frames_listed_after(const std::array<uint8_t, vcam::kStreamHeaderSize> &header) {
    const yv_stream_cfg_t cfg{4};
    std::unique_ptr<yv_stream_t, ParserDeleter> parser(yv_stream_create(&cfg));
    EXPECT_NE(parser, nullptr);
    if (!parser) return 0;
    Bytes chunk(header.begin(), header.end());
    for (uint8_t i = 0; i < 16; ++i) chunk.push_back(static_cast<uint8_t>(0x10 + i));
    yv_stream_feed_input(parser.get(), chunk.data(), static_cast<int32_t>(chunk.size()));
    yv_stream_state_t state{};
    yv_stream_get_state(parser.get(), &state);
    return state.frames_listed;
}

TEST(StreamChecksum, ParserTakesTheCamerasHeaderAndRefusesItWithAWrongChecksum) {
    vcam::StreamHeader h;
    h.idx = 5;
    h.len = 16;
    h.frame_size = 16;
    h.frame_idx = 9;
    h.temps = {30, 31, -2, 33};
    h.flags = vcam::kStreamFrameStart;
    const auto good = vcam::stream_header_bytes(h);
    EXPECT_EQ(frames_listed_after(good), 1u);
    // Either checksum byte off by one bit, or a field changed after the checksum was taken.
    const struct {
        const char *name;
        size_t offset;
        uint8_t mask;
    } damage[] = {
        {"sum1 bit 0", 34, 0x01},  {"sum2 bit 7", 35, 0x80},  {"index", 2, 0x01},
        {"frame index", 12, 0x02}, {"temperature", 24, 0x10}, {"flags bit 1", 32, 0x02},
    };
    for (const auto &d : damage) {
        SCOPED_TRACE(d.name);
        auto bad = good;
        bad[d.offset] ^= d.mask;
        EXPECT_EQ(frames_listed_after(bad), 0u);
    }
}

}  // namespace
