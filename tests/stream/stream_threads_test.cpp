// One thread feeds as the USB event thread does while others fetch, peek and read the
// statistics; run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stream_fixture.h"

using namespace stream_test;

// Runs three threads on one stream: a feeder pushes prepared bytes, a watcher reads counters and
// peeks, and the test's own thread takes frames out. The fed flag, set after the last piece, ends
// the other two loops. Totals are compared only after both joins, when nothing changes the stream
// any more.
TEST(StreamThreads, FeedWhileFetchingAndPeeking) {
    constexpr uint32_t kFs = 4096;
    constexpr uint32_t kFrames = 400;
    constexpr uint32_t kMax = 8;
    StreamBuilder b(kFs);
    for (uint32_t f = 0; f < kFrames; ++f) {
        if (f % 97 == 50) b.bad_checksum();  // a few frames lost on the way
        b.frame(static_cast<uint16_t>(f), 1500);
    }
    const std::vector<uint8_t> bytes = b.bytes();
    auto s = make_stream(kMax);
    std::atomic<bool> fed{false};

    std::thread feeder([&] {
        for (size_t off = 0; off < bytes.size(); off += 5000) {
            const size_t n = std::min<size_t>(5000, bytes.size() - off);
            yv_stream_feed_input(s.get(), bytes.data() + off, static_cast<int32_t>(n));
            if (off % 40000 == 0) std::this_thread::yield();
        }
        fed.store(true);
    });

    std::atomic<uint32_t> bad_snapshots{0};
    std::thread watcher([&] {
        std::vector<uint8_t> one(kFs);
        while (!fed.load()) {
            const auto st = state_of(s.get());
            // Counters move together under the lock: frames are listed only once done and
            // only listed frames are buffered.
            if (st.frames_listed > st.frames_done || st.frames_buffered > st.frames_listed)
                bad_snapshots.fetch_add(1);
            // The final 1 leaves the frames in the stream; if this call removed any, the sum of
            // taken and dropped frames at the end would fall short.
            yv_stream_fetch_frames(s.get(), nullptr, 0, 100, nullptr, 1);
            yv_stream_finfo_t fi{};
            if (yv_stream_fetch_frames(s.get(), one.data(), kFs, 1, &fi, 1) == 1 &&
                one != pattern_frame(fi.frame_idx, kFs))
                bad_snapshots.fetch_add(1);
        }
    });

    std::vector<uint16_t> got;
    uint32_t taken = 0;
    bool corrupted = false;
    std::vector<uint8_t> buf(4 * kFs);
    for (;;) {
        // Read before the fetch: an empty fetch then proves the stream is drained. Read
        // afterwards, the flag could hide frames fed in between.
        const bool done = fed.load();
        yv_stream_finfo_t fi{};
        const int n = yv_stream_fetch_frames(s.get(), buf.data(), static_cast<int32_t>(buf.size()),
                                             4, &fi, 0);
        for (int k = 0; k < n; ++k) {
            const uint8_t *f = buf.data() + static_cast<size_t>(k) * kFs;
            // Bytes count up modulo 251 from the frame's first byte, so 250 is followed by 0;
            // bytes mixed in from another frame would normally break the run.
            for (uint32_t i = 1; i < kFs; ++i) corrupted |= f[i] != (f[0] + i) % 251u;
        }
        if (n > 0) got.push_back(fi.frame_idx);
        taken += static_cast<uint32_t>(n);
        if (n == 0 && done) break;
        if (n == 0) std::this_thread::yield();
    }
    feeder.join();
    watcher.join();

    EXPECT_FALSE(corrupted);
    EXPECT_EQ(bad_snapshots.load(), 0u);
    for (size_t k = 1; k < got.size(); ++k) EXPECT_GT(got[k], got[k - 1]);
    const auto st = state_of(s.get());
    EXPECT_EQ(st.frames_buffered, 0u);
    EXPECT_EQ(st.frames_done, kFrames - 4);  // frames 50, 147, 244, 341
    EXPECT_EQ(st.frames_listed, st.frames_done);
    // How many frames are taken depends on thread timing, so only the sum is fixed: 396 here.
    EXPECT_EQ(taken + st.frames_dropped, st.frames_listed);
    EXPECT_GT(taken, 0u);
}
