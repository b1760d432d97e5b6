// Frames lost whole in damaged or missing stream data (their start header among the lost
// bytes) are counted as discarded, so the loss is reported like that of a partial frame;
// frame numbers the camera skipped on an intact stream are not.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "stream_fixture.h"

namespace stream_test {
namespace {

constexpr uint32_t kFrame = 300;
constexpr uint32_t kChunk = 100;  // three chunks a frame

enum class Fault {
    None,
    BadStartChecksum,
    DropStartChunk,
    DropWholeFrame,
    BadMiddleChecksum,
    BadMultiFrameChecksum,
    CameraSkipsFrame
};

struct LossCase {
    const char *name;
    Fault fault;
    std::vector<uint16_t> delivered;
    uint32_t discarded;
};

// Frame 3 chunk by chunk; fault(builder, offset) may set a fault for the chunk at offset.
template <typename FaultFn>
void frame3_with(StreamBuilder &b, FaultFn fault) {
    const std::vector<uint8_t> data = pattern_frame(3, kFrame);
    for (uint32_t off = 0; off < kFrame; off += kChunk) {
        Header h;
        h.len = kChunk;
        h.frame_size = kFrame;
        h.frame_idx = 3;
        h.flags = off == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
        fault(b, off);
        b.chunk(h, data.data() + off, kChunk);
    }
}

std::vector<uint8_t> build(Fault fault) {
    StreamBuilder b(kFrame);
    b.frame(1, kChunk).frame(2, kChunk);
    switch (fault) {
        case Fault::None:
            b.frame(3, kChunk);
            break;
        case Fault::BadStartChecksum:
            b.bad_checksum().frame(3, kChunk);
            break;
        case Fault::DropStartChunk:
            b.drop_chunk().frame(3, kChunk);
            break;
        case Fault::DropWholeFrame:
            frame3_with(b, [](StreamBuilder &sb, uint32_t) { sb.drop_chunk(); });
            break;
        case Fault::BadMiddleChecksum:
            frame3_with(b, [](StreamBuilder &sb, uint32_t off) {
                if (off == kChunk) sb.bad_checksum();
            });
            break;
        case Fault::BadMultiFrameChecksum:
            b.bad_checksum().frames_in_one_chunk(3, 3);
            break;
        case Fault::CameraSkipsFrame:
            break;  // frame 3 never sent, headers stay in sequence
    }
    const uint16_t next = fault == Fault::BadMultiFrameChecksum ? 6 : 4;
    b.frame(next, kChunk).frame(static_cast<uint16_t>(next + 1), kChunk);
    return b.bytes();
}

TEST(StreamLoss, FramesLostWholeAreCountedAsDiscarded) {
    const LossCase cases[] = {
        {"intact", Fault::None, {1, 2, 3, 4, 5}, 0},
        {"bad checksum on a frame start", Fault::BadStartChecksum, {1, 2, 4, 5}, 1},
        {"frame start chunk dropped", Fault::DropStartChunk, {1, 2, 4, 5}, 1},
        {"whole frame dropped", Fault::DropWholeFrame, {1, 2, 4, 5}, 1},
        {"bad checksum mid-frame", Fault::BadMiddleChecksum, {1, 2, 4, 5}, 1},
        {"three frames of one chunk", Fault::BadMultiFrameChecksum, {1, 2, 6, 7}, 3},
        {"camera skipped a number", Fault::CameraSkipsFrame, {1, 2, 4, 5}, 0},
    };
    for (const LossCase &c : cases) {
        const std::vector<uint8_t> bytes = build(c.fault);
        // Fed chunk by chunk (as bulk transfers end on chunk boundaries), all at once, and
        // byte by byte.
        for (size_t piece : {size_t(36 + kChunk), size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
            LogCapture log(1);
            auto s = make_stream();
            feed(s.get(), bytes, piece);
            EXPECT_EQ(checked_indices(fetch_all(s.get(), kFrame), kFrame), c.delivered);
            EXPECT_EQ(state_of(s.get()).frames_discarded, c.discarded);
        }
    }
}

TEST(StreamLoss, LossIsNamedInTheLog) {
    LogCapture log(1);
    auto s = make_stream();
    feed(s.get(), build(Fault::BadStartChecksum), 36 + kChunk);
    EXPECT_TRUE(log.has("DBG", "discard frame: 1 frames lost in damaged data (prev=2, cur=4)"));
}

TEST(StreamLoss, ResetForgetsTheLastFrame) {
    // A new capture may number its frames anew: nothing before the reset counts.
    auto s = make_stream();
    StreamBuilder first(kFrame);
    first.frame(40, kChunk);
    feed(s.get(), first.bytes());
    yv_stream_reset(s.get());
    StreamBuilder second(kFrame, 7);
    second.garbage({1, 2, 3}).frame(45, kChunk);
    feed(s.get(), second.bytes(), 36 + kChunk);
    EXPECT_EQ(checked_indices(fetch_all(s.get(), kFrame), kFrame), (std::vector<uint16_t>{45}));
    EXPECT_EQ(state_of(s.get()).frames_discarded, 0u);
}

}  // namespace
}  // namespace stream_test
