// Frame metadata: each frame carries the arrival of the feed that began it and of the feed
// that completed it, the header that began it, the context words in force when it began, and
// how many frames were lost (discarded or dropped) since the frame taken before it.
#include <gtest/gtest.h>

#include "stream_fixture.h"

namespace stream_test {
namespace {

constexpr uint32_t kFrame = 300;

yv_stream_arrival_t at(int64_t ms, uint32_t ctx0 = 0) {
    return yv_stream_arrival_t{ms * 1000000, 1700000000000000000 + ms * 1000000, {ctx0, 12000}};
}

// Feeds the bytes in pieces, piece i arriving at times[i] milliseconds.
void feed_at(yv_stream_t *s, const std::vector<uint8_t> &bytes, size_t piece, int64_t t0_ms,
             int64_t step_ms, uint32_t ctx0 = 0) {
    int64_t t = t0_ms;
    for (size_t off = 0; off < bytes.size(); off += piece, t += step_ms) {
        const yv_stream_arrival_t a = at(t, ctx0);
        yv_stream_set_arrival(s, &a);
        const size_t n = std::min(piece, bytes.size() - off);
        ASSERT_EQ(yv_stream_feed_input(s, bytes.data() + off, int32_t(n)), 1);
    }
}

TEST(StreamMeta, FramesCarryTheArrivalOfTheirFirstAndLastBytes) {
    auto s = make_stream();
    StreamBuilder b(kFrame);
    b.frame(7, 100).frame(8, 100);  // three chunks a frame
    // One chunk (header + 100 bytes) per feed, 10 ms apart.
    feed_at(s.get(), b.bytes(), 136, 1000, 10, 700);
    yv_stream_meta_t meta[2]{};
    std::vector<uint8_t> buf(2 * kFrame);
    ASSERT_EQ(
        yv_stream_fetch_frames_meta(s.get(), buf.data(), int32_t(buf.size()), 2, nullptr, 0, meta),
        2);
    EXPECT_EQ(meta[0].first_mono_ns, 1000 * 1000000LL);
    EXPECT_EQ(meta[0].done_mono_ns, 1020 * 1000000LL);
    EXPECT_EQ(meta[1].first_mono_ns, 1030 * 1000000LL);
    EXPECT_EQ(meta[1].done_mono_ns, 1050 * 1000000LL);
    EXPECT_EQ(meta[1].done_wall_ns - meta[0].first_wall_ns, 50 * 1000000LL);
    EXPECT_EQ(meta[0].hdr_idx, 100);
    EXPECT_EQ(meta[1].hdr_idx, 103);
    EXPECT_EQ(meta[0].ctx[0], 700u);
    EXPECT_EQ(meta[0].ctx[1], 12000u);
    EXPECT_EQ(meta[0].lost_before, 0u);
    EXPECT_EQ(meta[1].lost_before, 0u);
}

TEST(StreamMeta, LostBeforeCountsDiscardedAndDroppedFramesOnce) {
    auto s = make_stream(2);  // room for two frames: the oldest of four are dropped
    StreamBuilder b(kFrame);
    b.frame(1, 100);
    b.bad_checksum().frame(2, 100);  // frame 2 lost in damaged data
    b.frame(3, 100).frame(4, 100).frame(5, 100);
    feed_at(s.get(), b.bytes(), 136, 0, 1);
    // Frames 1 and 3 were dropped from the full list; 4 and 5 remain.
    yv_stream_meta_t meta[2]{};
    yv_stream_finfo_t finfo{};
    std::vector<uint8_t> buf(kFrame);
    ASSERT_EQ(yv_stream_fetch_frames_meta(s.get(), buf.data(), kFrame, 1, &finfo, 0, meta), 1);
    EXPECT_EQ(finfo.frame_idx, 4);
    yv_stream_state_t st{};
    yv_stream_get_state(s.get(), &st);
    ASSERT_EQ(st.frames_dropped, 2u);
    ASSERT_EQ(st.frames_discarded, 1u);
    EXPECT_EQ(meta[0].lost_before, 3u) << "frames 1, 2 and 3 went missing before frame 4";
    ASSERT_EQ(yv_stream_fetch_frames_meta(s.get(), buf.data(), kFrame, 1, &finfo, 0, meta), 1);
    EXPECT_EQ(finfo.frame_idx, 5);
    EXPECT_EQ(meta[0].lost_before, 0u);
}

TEST(StreamMeta, PeekReportsWithoutTakingAndResetForgets) {
    auto s = make_stream();
    StreamBuilder b(kFrame);
    b.frame(1).frame(2);
    feed_at(s.get(), b.bytes(), b.bytes().size(), 5, 1);
    yv_stream_meta_t meta[2]{};
    EXPECT_EQ(yv_stream_fetch_frames_meta(s.get(), nullptr, 0, 2, nullptr, 1, meta), 2);
    EXPECT_EQ(meta[0].first_mono_ns, 5 * 1000000LL);
    EXPECT_EQ(meta[1].done_mono_ns, 5 * 1000000LL);
    yv_stream_state_t st{};
    EXPECT_EQ(yv_stream_get_state(s.get(), &st)->frames_buffered, 2u);

    yv_stream_reset(s.get());
    StreamBuilder b2(kFrame, 500);
    b2.frame(9);
    feed(s.get(), b2.bytes());  // no arrival set since the reset
    ASSERT_EQ(yv_stream_fetch_frames_meta(s.get(), nullptr, 0, 1, nullptr, 0, meta), 1);
    EXPECT_EQ(meta[0].first_mono_ns, 0);
    EXPECT_EQ(meta[0].hdr_idx, 500);
    EXPECT_EQ(meta[0].lost_before, 0u);
}

}  // namespace
}  // namespace stream_test
