// Frames lost whole in damaged or missing stream data (their start header among the lost
// bytes) are counted as discarded, so the loss is reported like that of a partial frame;
// frame numbers the camera skipped on an intact stream are not. Only the header sequence is
// evidence of a loss, and each lost frame counts once.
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
    CameraSkipsFrame,
    LaterFrameContinues,
    TwoDamagedFramesInARow,
    GarbageAndCameraJump,
    FirstFrameStartLost,
};

struct LossCase {
    const char *name;
    Fault fault;
    std::vector<uint16_t> delivered;
    uint32_t discarded;
};

// Frame f chunk by chunk; fault(builder, offset) may set a fault for the chunk at offset.
template <typename FaultFn>
void frame_with(StreamBuilder &b, uint16_t f, FaultFn fault) {
    const std::vector<uint8_t> data = pattern_frame(f, kFrame);
    for (uint32_t off = 0; off < kFrame; off += kChunk) {
        Header h;
        h.len = kChunk;
        h.frame_size = kFrame;
        h.frame_idx = f;
        h.flags = off == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
        fault(b, off);
        b.chunk(h, data.data() + off, kChunk);
    }
}

void drop_middle(StreamBuilder &b, uint32_t off) {
    if (off == kChunk) b.drop_chunk();
}

std::vector<uint8_t> build(Fault fault) {
    StreamBuilder b(kFrame);
    if (fault == Fault::FirstFrameStartLost) {
        // The very first header of the capture is damaged; its continuations still name it.
        b.bad_checksum().frame(1, kChunk).frame(2, kChunk).frame(3, kChunk);
    } else {
        b.frame(1, kChunk).frame(2, kChunk);
    }
    uint16_t next = 4;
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
            frame_with(b, 3, [](StreamBuilder &sb, uint32_t) { sb.drop_chunk(); });
            break;
        case Fault::BadMiddleChecksum:
            frame_with(b, 3, [](StreamBuilder &sb, uint32_t off) {
                if (off == kChunk) sb.bad_checksum();
            });
            break;
        case Fault::BadMultiFrameChecksum:
            b.bad_checksum().frames_in_one_chunk(3, 3);
            next = 6;
            break;
        case Fault::CameraSkipsFrame:
            break;  // frame 3 never sent, headers stay in sequence
        case Fault::LaterFrameContinues:
            // All of frame 3 and the start of frame 4 lost: the first header after the loss
            // continues frame 4.
            frame_with(b, 3, [](StreamBuilder &sb, uint32_t) { sb.drop_chunk(); });
            frame_with(b, 4, [](StreamBuilder &sb, uint32_t off) {
                if (off == 0) sb.drop_chunk();
            });
            next = 5;
            break;
        case Fault::TwoDamagedFramesInARow:
            frame_with(b, 3, drop_middle);
            frame_with(b, 4, drop_middle);
            next = 5;
            break;
        case Fault::GarbageAndCameraJump:
            // One foreign byte, and the camera itself moves its frame numbers on by 500.
            b.garbage({0x5A});
            next = 503;
            break;
        case Fault::FirstFrameStartLost:
            break;
    }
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
        {"first header after the loss continues a later frame",
         Fault::LaterFrameContinues,
         {1, 2, 5, 6},
         2},
        {"two damaged frames in a row", Fault::TwoDamagedFramesInARow, {1, 2, 5, 6}, 2},
        {"garbage byte and the camera's own jump",
         Fault::GarbageAndCameraJump,
         {1, 2, 503, 504},
         0},
        {"first frame of the capture", Fault::FirstFrameStartLost, {2, 3, 4, 5}, 1},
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
    feed(s.get(), build(Fault::DropWholeFrame), 36 + kChunk);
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

// A payload that is ignored (its frame began without us) spans as many frames as its length
// and frame size show, each lost; the frame index of the next header bounds them.
TEST(StreamLoss, EveryFrameAnIgnoredPayloadSpansCounts) {
    // Payload of `len` bytes continuing frame 3 (no start flag), then what follows it.
    struct Case {
        const char *name;
        uint32_t len;         // bytes of the ignored payload
        uint16_t next_start;  // the frame start after it
        uint32_t continued;   // bytes of a header continuing its last frame (0: none)
        std::vector<uint16_t> delivered;
        uint32_t discarded;
    } cases[] = {
        {"start flag lost on three whole frames", 3 * kFrame, 6, 0, {1, 2, 6, 7}, 3},
        {"begun mid-frame, the rest of 3 and all of 4 and 5",
         2 * kFrame + 200,
         6,
         0,
         {1, 2, 6, 7},
         3},
        {"ends inside frame 5, whose rest a header continues",
         kFrame + 300,
         6,
         200,
         {1, 2, 6, 7},
         3},
        {"one frame's bytes count one", 200, 4, 0, {1, 2, 4, 5}, 1},
        {"no more than the next frame index allows", 3 * kFrame, 5, 0, {1, 2, 5, 6}, 2},
    };
    for (const Case &c : cases) {
        StreamBuilder b(kFrame);
        b.frame(1, kChunk).frame(2, kChunk);
        const std::vector<uint8_t> payload(c.len + c.continued, 0x42);
        Header h;
        h.len = c.len;
        h.frame_size = kFrame;
        h.frame_idx = 3;
        b.chunk(h, payload.data(), c.len);
        if (c.continued) {
            h.len = c.continued;
            h.frame_idx = static_cast<uint16_t>(c.next_start - 1);
            b.chunk(h, payload.data(), c.continued);
        }
        b.frame(c.next_start, kChunk).frame(static_cast<uint16_t>(c.next_start + 1), kChunk);
        for (size_t piece : {size_t(36 + kChunk), size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
            auto s = make_stream();
            feed(s.get(), b.bytes(), piece);
            EXPECT_EQ(checked_indices(fetch_all(s.get(), kFrame), kFrame), c.delivered);
            EXPECT_EQ(state_of(s.get()).frames_discarded, c.discarded);
        }
    }
}

}  // namespace
}  // namespace stream_test
