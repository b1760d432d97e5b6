// A frame being filled grows only by the next header of its own chain: a continuation that
// carries its frame index and follows its last header. After a resynchronisation (bytes
// skipped to find a header) the half-built frame is thrown away and counted, and nothing is
// taken until the next frame start. Otherwise pieces of two frames could be delivered as one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "stream_fixture.h"

namespace stream_test {
namespace {

constexpr uint32_t kFrame = 400;
constexpr uint32_t kChunk = 100;  // four chunks a frame

// One chunk of frame f at offset off, as the camera would send it.
Header chunk_header(uint16_t f, uint32_t off) {
    Header h;
    h.len = kChunk;
    h.frame_size = kFrame;
    h.frame_idx = f;
    h.flags = off == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
    return h;
}

// Pieces as bulk transfers deliver them: one chunk each, plus pieces of foreign bytes.
class Pieces {
  public:
    Pieces() : b_(kFrame) {}
    // Chunks [from, to) of frame f; dropped ones use up their header index all the same.
    Pieces &chunks(uint16_t f, int from, int to, bool dropped = false) {
        const auto data = pattern_frame(f, kFrame);
        for (int c = from; c < to; ++c) {
            const size_t before = b_.bytes().size();
            if (dropped) b_.drop_chunk();
            b_.chunk(chunk_header(f, c * kChunk), data.data() + c * kChunk, kChunk);
            cut(before);
        }
        return *this;
    }
    Pieces &frame(uint16_t f) { return chunks(f, 0, kFrame / kChunk); }
    Pieces &foreign(const std::vector<uint8_t> &bytes) {
        const size_t before = b_.bytes().size();
        b_.garbage(bytes);
        cut(before);
        return *this;
    }
    // A chunk as given, with the next header index.
    Pieces &raw_chunk(const Header &h, const std::vector<uint8_t> &payload) {
        const size_t before = b_.bytes().size();
        b_.chunk(h, payload.data(), static_cast<uint32_t>(payload.size()));
        cut(before);
        return *this;
    }

    void feed_to(yv_stream_t *s) const {
        for (const auto &p : pieces_) feed(s, p);
    }
    // Everything in one piece.
    const std::vector<uint8_t> &joined() const { return b_.bytes(); }

  private:
    void cut(size_t before) {
        const auto &all = b_.bytes();
        if (all.size() > before)
            pieces_.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    StreamBuilder b_;
    std::vector<std::vector<uint8_t>> pieces_;
};

// Garbage that never holds the sync pair and ends in its first byte, as a link might leave it.
std::vector<uint8_t> garbage_ending_in_sync_byte(size_t n) {
    std::vector<uint8_t> g(n);
    for (size_t i = 0; i < n; ++i) g[i] = static_cast<uint8_t>(0x20 + i % 64);
    g.back() = 0xFB;
    return g;
}

struct SpliceCase {
    const char *name;
    Pieces pieces;
    std::vector<uint16_t> delivered;
    uint32_t discarded;
};

std::vector<SpliceCase> splice_cases() {
    std::vector<SpliceCase> cases;
    {
        // The first chunk of frame 2, then the rest of frame 2 and the start of frame 3
        // lost, then a piece that is just the first byte of a header, then frame 3 goes on.
        Pieces p;
        p.frame(1).chunks(2, 0, 1).chunks(2, 1, 4, true).chunks(3, 0, 1, true);
        p.foreign({0xFB}).chunks(3, 1, 4).frame(4);
        cases.push_back({"lone sync byte over a lost frame bound", p, {1, 4}, 2});
    }
    {
        Pieces p;
        p.frame(1).chunks(2, 0, 1).chunks(2, 1, 4, true).chunks(3, 0, 1, true);
        p.foreign(garbage_ending_in_sync_byte(49)).chunks(3, 1, 4).frame(4);
        cases.push_back({"garbage ending in a sync byte over a lost frame bound", p, {1, 4}, 2});
    }
    {
        // Garbage inside frame 2 with nothing lost: the frame is not known to be whole.
        Pieces p;
        p.frame(1).chunks(2, 0, 2).foreign(garbage_ending_in_sync_byte(9)).chunks(2, 2, 4);
        p.frame(3);
        cases.push_back({"garbage inside a frame", p, {1, 3}, 1});
    }
    {
        // A camera that numbers its headers on but sends the next frame's middle: the frame
        // index of a continuation must be that of the frame it continues.
        Pieces p;
        p.frame(1).chunks(2, 0, 2);
        const auto other = pattern_frame(3, kFrame);
        for (int c = 2; c < 4; ++c) {
            p.raw_chunk(
                chunk_header(3, c * kChunk),
                std::vector<uint8_t>(other.begin() + c * kChunk, other.begin() + (c + 1) * kChunk));
        }
        p.frame(4);
        cases.push_back({"continuation of another frame", p, {1, 4}, 2});
    }
    {
        // A continuation with no frame to continue would start a frame in its middle: a
        // frame-sized continuation of frame 1 after frame 1 is complete.
        Pieces p;
        p.frame(1);
        Header h = chunk_header(1, kChunk);
        h.len = kFrame;
        p.raw_chunk(h, std::vector<uint8_t>(kFrame, 0x33)).frame(2);
        cases.push_back({"continuation after a complete frame", p, {1, 2}, 0});
    }
    return cases;
}

TEST(StreamChain, TwoFramesAreNeverSplicedIntoOne) {
    for (const SpliceCase &c : splice_cases()) {
        SCOPED_TRACE(c.name);
        for (bool as_sent : {true, false}) {
            SCOPED_TRACE(as_sent ? "piece per chunk" : "one piece");
            LogCapture log(1);
            auto s = make_stream();
            if (as_sent) {
                c.pieces.feed_to(s.get());
            } else {
                feed(s.get(), c.pieces.joined());
            }
            // checked_indices fails on any frame that is not exactly one frame sent.
            EXPECT_EQ(checked_indices(fetch_all(s.get(), kFrame), kFrame), c.delivered);
            EXPECT_EQ(state_of(s.get()).frames_discarded, c.discarded);
        }
    }
}

TEST(StreamChain, ResynchronisationIsNamedInTheLog) {
    LogCapture log(1);
    auto s = make_stream();
    splice_cases()[0].pieces.feed_to(s.get());
    EXPECT_TRUE(log.has("DBG", "discard frame: stream resynchronised, prev not complete"));
    EXPECT_TRUE(log.has("DBG", "discard frame: idx = 2"));
    // Frame 3's record follows within the second: it is counted, and the count is written
    // when the parser goes.
    s.reset();
    EXPECT_TRUE(log.has("DBG", "[_discard_cur_frame] 1 more records like the last one"));
}

}  // namespace
}  // namespace stream_test
