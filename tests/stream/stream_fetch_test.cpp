// Taking frames out of the ready list: destinations of every size, limits and peeking.
#include <gtest/gtest.h>

#include <vector>

#include "stream_fixture.h"

using namespace stream_test;

namespace {

// Three frames come to 192 bytes, well within the ten frames make_stream allows by default, so
// none is dropped before a test fetches.
constexpr uint32_t kFs = 64;
// Fills destinations before a fetch so that stray writes show. Frames 7 to 9 hold pattern bytes
// from 49 (7 * 7 + 0) to 126 (9 * 7 + 63), so 0xEE (238) can't be mistaken for frame data.
constexpr uint8_t kCanary = 0xEE;

// A parser holding frames 7, 8, 9.
StreamPtr three_frames() {
    auto s = make_stream();
    feed(s.get(), StreamBuilder(kFs).frame(7).frame(8).frame(9).bytes());
    return s;
}

// Builds the expected contents from the pattern alone, independently of the parser.
std::vector<uint8_t> frames_back_to_back(std::initializer_list<uint16_t> idx) {
    std::vector<uint8_t> out;
    for (uint16_t f : idx) {
        const auto p = pattern_frame(f, kFs);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

TEST(StreamFetch, DestinationWithoutRoomStillTakesFrames) {
    struct Case {
        const char *name;
        bool with_buffer;
        int32_t size;
    };
    const Case cases[] = {
        {"zero bytes", true, 0},
        {"no buffer", false, 1000},
        {"negative size", true, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taking frames uses them up, so each case needs a freshly filled parser.
        auto s = three_frames();
        std::vector<uint8_t> buf(16, kCanary);
        yv_stream_finfo_t fi{};
        const int n = yv_stream_fetch_frames(s.get(), c.with_buffer ? buf.data() : nullptr, c.size,
                                             2, &fi, 0);
        EXPECT_EQ(n, 2);
        // The frame info describes the first of the two frames taken, and is filled in even though
        // no frame data could be written.
        EXPECT_EQ(fi.frame_idx, 7);
        EXPECT_EQ(fi.frame_size, kFs);
        EXPECT_EQ(buf, std::vector<uint8_t>(16, kCanary));
        EXPECT_EQ(state_of(s.get()).frames_buffered, 1u);
        EXPECT_EQ(checked_indices(fetch_all(s.get(), kFs), kFs), (std::vector<uint16_t>{9}));
    }
}

TEST(StreamFetch, FramesGoBackToBackAndAreCutAtTheEnd) {
    const auto all = frames_back_to_back({7, 8, 9});
    // With 64-byte frames these are 192 (exact fit), 96 (frame 8 cut in half), 32 (frame 7 cut),
    // 1, and 200 (8 bytes more than the frames fill).
    for (size_t size : {size_t(3 * kFs), size_t(kFs + kFs / 2), size_t(kFs / 2), size_t(1),
                        size_t(3 * kFs + 8)}) {
        SCOPED_TRACE(size);
        auto s = three_frames();
        // At 208 bytes the buffer is larger than every size passed in, so a write past the stated
        // size lands on canary bytes and fails the comparison instead of running off the vector.
        std::vector<uint8_t> buf(3 * kFs + 16, kCanary);
        yv_stream_finfo_t fi{};
        ASSERT_EQ(
            yv_stream_fetch_frames(s.get(), buf.data(), static_cast<int32_t>(size), 3, &fi, 0), 3);
        EXPECT_EQ(fi.frame_idx, 7);
        std::vector<uint8_t> want(buf.size(), kCanary);
        // The min matters for size 200: only 192 bytes of frame data exist, and the rest must stay
        // canary.
        std::copy_n(all.begin(), std::min(size, all.size()), want.begin());
        EXPECT_EQ(buf, want);
        // Frames past the room are taken all the same.
        EXPECT_EQ(state_of(s.get()).frames_buffered, 0u);
        EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), static_cast<int32_t>(buf.size()), 3,
                                         &fi, 0),
                  0);
    }
}

TEST(StreamFetch, CountIsLimitedByRequestAndByReadyFrames) {
    auto s = three_frames();
    std::vector<uint8_t> buf(3 * kFs);
    yv_stream_finfo_t fi{};
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), 3 * kFs, 0, &fi, 0), 0);
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), 3 * kFs, -1, &fi, 0), 0);
    EXPECT_EQ(state_of(s.get()).frames_buffered, 3u);
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), 3 * kFs, 2, &fi, 0), 2);
    EXPECT_EQ(fi.frame_idx, 7);
    // Five are asked for but only frame 9 is left, so the count is 1 and the info now names frame
    // 9.
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), 3 * kFs, 5, &fi, 0), 1);
    EXPECT_EQ(fi.frame_idx, 9);
    fi.frame_idx = 1234;
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), 3 * kFs, 5, &fi, 0), 0);
    EXPECT_EQ(fi.frame_idx, 1234);  // untouched when nothing was taken
}

TEST(StreamFetch, PeekCopiesAndLeavesFrames) {
    auto s = three_frames();
    // The last argument 1 peeks: the result is the smaller of the request and the ready frames,
    // here min(10, 3), then min(2, 3).
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 0, 10, nullptr, 1), 3);
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 0, 2, nullptr, 1), 2);

    // The fetch is told of 128 bytes, so the last 8 must keep their canary value.
    std::vector<uint8_t> buf(2 * kFs + 8, kCanary);
    yv_stream_finfo_t fi{};
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), 2 * kFs, 2, &fi, 1), 2);
    EXPECT_EQ(fi.frame_idx, 7);
    std::vector<uint8_t> want = frames_back_to_back({7, 8});
    want.resize(buf.size(), kCanary);
    EXPECT_EQ(buf, want);

    const auto st = state_of(s.get());
    EXPECT_EQ(st.frames_buffered, 3u);
    // The same frames are still there, in order.
    EXPECT_EQ(checked_indices(fetch_all(s.get(), kFs), kFs), (std::vector<uint16_t>{7, 8, 9}));
    // The fetch_all above took the frames for good, so a peek now finds none.
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 0, 10, nullptr, 1), 0);
}

TEST(StreamFetch, PeekWithoutDestinationOnlyCounts) {
    auto s = three_frames();
    yv_stream_finfo_t fi{};
    fi.frame_idx = 1234;
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 0, 10, &fi, 1), 3);
    // A non-zero size with a null destination still only counts, and the info keeps both its
    // marker index and its zeroed frame size.
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 64, 2, &fi, 1), 2);
    EXPECT_EQ(fi.frame_idx, 1234);
    EXPECT_EQ(fi.frame_size, 0u);
    EXPECT_EQ(state_of(s.get()).frames_buffered, 3u);
}

TEST(StreamFetch, EmptyParser) {
    auto s = make_stream();
    std::vector<uint8_t> buf(kFs);
    yv_stream_finfo_t fi{};
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), kFs, 4, &fi, 0), 0);
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), buf.data(), kFs, 4, &fi, 1), 0);
    EXPECT_EQ(yv_stream_fetch_frames(s.get(), nullptr, 0, 4, nullptr, 1), 0);
}
