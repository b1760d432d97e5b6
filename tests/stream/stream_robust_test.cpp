// Lifecycle, reset between captures, and headers that verify but cannot be assembled.
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "stream_fixture.h"

using namespace stream_test;

namespace {

bool time_not_after(uint32_t sec, uint32_t usec, const yv_timeval &t) {
    return sec < t.tv_sec || (sec == t.tv_sec && usec <= t.tv_usec);
}
bool time_not_before(uint32_t sec, uint32_t usec, const yv_timeval &t) {
    return sec > t.tv_sec || (sec == t.tv_sec && usec >= t.tv_usec);
}

}  // namespace

TEST(StreamLifecycle, CreateStampsStartTimeAndCopiesConfig) {
    yv_timeval before{}, after{};
    yv_gettimeofday(&before);
    yv_stream_cfg_t cfg{10};
    yv_stream_t *raw = yv_stream_create(&cfg);
    ASSERT_NE(raw, nullptr);
    StreamPtr s(raw);
    cfg.max_frames = 99;  // the parser keeps its own copy
    yv_gettimeofday(&after);

    const auto st = state_of(s.get());
    EXPECT_TRUE(time_not_before(st.start_sec, st.start_usec, before));
    EXPECT_TRUE(time_not_after(st.start_sec, st.start_usec, after));
    EXPECT_EQ(st.frames_done, 0u);
    EXPECT_EQ(st.reserved0, 0u);
    EXPECT_EQ(st.reserved1, 0u);
    yv_stream_cfg_t got{};
    EXPECT_EQ(yv_stream_get_cfg(s.get(), &got)->max_frames, 10u);
}

TEST(StreamLifecycle, NoConfigNoParser) {
    EXPECT_EQ(yv_stream_create(nullptr), nullptr);
}

TEST(StreamLifecycle, FeedOfNothingChangesNothing) {
    auto s = make_stream();
    const uint8_t byte = 0xFB;
    EXPECT_EQ(yv_stream_feed_input(s.get(), &byte, 0), 1);
    EXPECT_EQ(yv_stream_feed_input(s.get(), &byte, -3), 1);
    EXPECT_EQ(yv_stream_feed_input(s.get(), nullptr, 10), 1);
    // No partial header was kept from those calls: a complete frame follows cleanly.
    feed(s.get(), StreamBuilder(16).frame(1).bytes());
    EXPECT_EQ(checked_indices(fetch_all(s.get(), 16), 16), (std::vector<uint16_t>{1}));
    EXPECT_EQ(state_of(s.get()).bytes_discarded, 0u);
}

// A capture restart must not hand out frames of the previous capture, and the count of ready
// frames must match the list afterwards.
TEST(StreamReset, DropsReadyAndPartialFrames) {
    constexpr uint32_t fs = 100;
    auto s = make_stream(4);
    StreamBuilder old(fs);
    old.frame(1).frame(2).frame(3);
    const auto partial = pattern_frame(4, fs);
    Header h;
    h.len = 50;
    h.frame_size = fs;
    h.frame_idx = 4;
    h.flags = YV_STREAM_FLAG_FRAME_START;
    old.chunk(h, partial.data(), 50);
    feed(s.get(), old.bytes());
    ASSERT_EQ(state_of(s.get()).frames_buffered, 3u);

    yv_timeval before{};
    yv_gettimeofday(&before);
    yv_stream_reset(s.get());
    auto st = state_of(s.get());
    EXPECT_EQ(st.frames_buffered, 0u);
    EXPECT_EQ(st.frames_done, 0u);
    EXPECT_EQ(st.frames_listed, 0u);
    EXPECT_TRUE(time_not_before(st.start_sec, st.start_usec, before));
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 0, 10, nullptr, 1), 0);
    std::vector<uint8_t> buf(fs);
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), fs, 10, nullptr, 1), 0);
    yv_stream_cfg_t cfg{};
    EXPECT_EQ(yv_stream_get_cfg(s.get(), &cfg)->max_frames, 4u);

    // The rest of frame 4 after the restart does not complete the freed half frame; the new
    // capture's frames arrive, and the capacity still counts right.
    StreamBuilder next(fs, 200);
    h.flags = 0;
    next.chunk(h, partial.data() + 50, 50);
    for (uint16_t f = 10; f < 16; ++f) next.frame(f);
    feed(s.get(), next.bytes());
    st = state_of(s.get());
    EXPECT_EQ(st.frames_buffered, 4u);
    EXPECT_EQ(st.frames_dropped, 2u);
    EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{12, 13, 14, 15}));
}

TEST(StreamReset, DestroyWithFramesInside) {
    // Frames ready and half filled at destroy are freed (the address build checks for leaks).
    auto s = make_stream();
    StreamBuilder b(64);
    b.frame(1).frame(2, 32);
    const auto &all = b.bytes();
    const std::vector<uint8_t> cut(all.begin(), all.end() - 20);  // frame 2 ends short
    feed(s.get(), cut);
    EXPECT_EQ(state_of(s.get()).frames_buffered, 1u);
    s.reset();
}

// Headers that pass every field check but describe frames of no size.
TEST(StreamUnassemblable, FrameSizeZero) {
    constexpr uint32_t fs = 64;
    struct Case {
        const char *name;
        uint32_t len;
        bool continuation;  // sent in the middle of frame 2
        std::vector<uint16_t> frames;
        uint32_t bytes_discarded;
    };
    const Case cases[] = {
        // Rejected like a damaged header: its bytes and payload are skipped.
        {"payload, between frames", 100, false, {1, 2, 3}, 136},
        // Frame 2 cannot be finished by it and is lost.
        {"payload, inside a frame", 100, true, {1, 3}, 136 + fs},
        // An empty header with frame size 0 is harmless.
        {"no payload, between frames", 0, false, {1, 2, 3}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b(fs);
        b.frame(1);
        const auto f2 = pattern_frame(2, fs);
        Header h;
        h.frame_size = fs;
        h.frame_idx = 2;
        if (c.continuation) {
            h.len = 32;
            h.flags = YV_STREAM_FLAG_FRAME_START;
            b.chunk(h, f2.data(), 32);
        }
        Header zero;
        zero.len = c.len;
        zero.frame_size = 0;
        zero.frame_idx = 2;
        zero.flags = c.continuation ? 0 : YV_STREAM_FLAG_FRAME_START;
        const std::vector<uint8_t> payload(c.len, 0x44);
        b.chunk(zero, payload.data(), c.len);
        if (c.continuation) {
            h.len = 32;
            h.flags = 0;
            b.chunk(h, f2.data() + 32, 32);
        } else {
            b.frame(2);
        }
        b.frame(3);
        for (size_t piece : {size_t(0), size_t(40), size_t(1)}) {
            SCOPED_TRACE(piece);
            LogCapture log(0);
            auto s = make_stream();
            feed(s.get(), b.bytes(), piece);
            EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), c.frames);
            EXPECT_EQ(state_of(s.get()).bytes_discarded, c.bytes_discarded);
            if (c.len) {
                EXPECT_TRUE(log.has("DBG", "stream hdr rejected: frame_size 0 with dlen=100"));
            }
        }
    }
}

// A header that goes on with a partly filled frame but gives another frame size.
TEST(StreamUnassemblable, ContinuationWithOtherFrameSize) {
    constexpr uint32_t fs = 64;
    for (uint32_t other : {fs * 4, fs / 2, fs - 1}) {
        SCOPED_TRACE(other);
        StreamBuilder b(fs);
        b.frame(1);
        const auto f2 = pattern_frame(2, fs);
        Header h;
        h.frame_size = fs;
        h.frame_idx = 2;
        h.len = 48;
        h.flags = YV_STREAM_FLAG_FRAME_START;
        b.chunk(h, f2.data(), 48);
        // Its payload would run past the frame if it were taken at face value.
        Header odd = h;
        odd.frame_size = other;
        odd.len = 200;
        odd.flags = 0;
        const std::vector<uint8_t> payload(200, 0x21);
        b.chunk(odd, payload.data(), 200);
        // A proper continuation after it no longer counts: discarding lasts to frame 3.
        h.len = 16;
        h.flags = 0;
        b.chunk(h, f2.data() + 48, 16);
        b.frame(3);
        for (size_t piece : {size_t(0), size_t(100)}) {
            SCOPED_TRACE(piece);
            LogCapture log(0);
            auto s = make_stream();
            feed(s.get(), b.bytes(), piece);
            EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{1, 3}));
            const auto st = state_of(s.get());
            EXPECT_EQ(st.frames_discarded, 1u);
            EXPECT_EQ(st.frames_done, 2u);
            EXPECT_EQ(st.bytes_discarded, 48u + 200u + 16u);
            EXPECT_TRUE(log.has("DBG", "discard frame: frame size not consist (prev=64, cur=" +
                                           std::to_string(other) + ")"));
        }
    }
}
