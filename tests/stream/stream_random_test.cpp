// Long streams with random chunking, faults and feed boundaries: whatever happens, the ready
// list holds exactly frames_buffered frames, each one complete and uncorrupted.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stream_fixture.h"

using namespace stream_test;

namespace {

constexpr uint32_t kFs = 1000;

struct RandomStream {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    uint32_t max_lost = 0;  // frames the faults may cost at most
};

// Frames cut into chunks of random size (or several frames in one chunk), with a random fault
// before any chunk: bad checksum, lost chunk, skipped header index or garbage.
RandomStream build_random_stream(std::mt19937 &rng, uint32_t frames) {
    StreamBuilder b(kFs, static_cast<uint16_t>(rng()));
    RandomStream r;
    uint16_t fidx = static_cast<uint16_t>(rng());
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> permille(0, 999);
    const uint32_t chunk_sizes[] = {kFs, 300, 333, 999, 128};
    // A fault costs at most the frames of the chunk it hits and the frame being filled.
    auto maybe_fault = [&](uint32_t frames_in_chunk) {
        // A loss before the first header found is not known to be one: the first frame is
        // sent whole, so that the books below can be exact.
        if (r.frames == 0) return;
        const int p = permille(rng);
        if (p >= 40) return;
        if (p < 10) {
            b.bad_checksum();
        } else if (p < 20) {
            b.drop_chunk();
        } else if (p < 30) {
            b.skip_index();
        } else {
            std::vector<uint8_t> g(1 + rng() % 200);
            for (auto &x : g) x = static_cast<uint8_t>(rng());
            b.garbage(g);
        }
        r.max_lost += frames_in_chunk + 1;
    };
    while (r.frames < frames) {
        if (pct(rng) < 15) {
            const uint32_t n = 2 + rng() % 3;
            maybe_fault(n);
            b.frames_in_one_chunk(fidx, n);
            fidx = static_cast<uint16_t>(fidx + n);
            r.frames += n;
            continue;
        }
        const uint32_t step = chunk_sizes[rng() % std::size(chunk_sizes)];
        const auto data = pattern_frame(fidx, kFs);
        for (uint32_t off = 0; off < kFs; off += step) {
            Header h;
            h.len = std::min(step, kFs - off);
            h.frame_size = kFs;
            h.frame_idx = fidx;
            h.flags = off == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
            maybe_fault(1);
            b.chunk(h, data.data() + off, h.len);
        }
        ++fidx;
        ++r.frames;
    }
    // An empty frame start closes the stream, so that the last frame is settled too.
    Header end;
    end.frame_size = kFs;
    end.frame_idx = fidx;
    end.flags = YV_STREAM_FLAG_FRAME_START;
    const uint8_t none = 0;
    b.chunk(end, &none, 0);
    r.bytes = b.bytes();
    return r;
}

// Checks the ready list through peeking: the count matches, and the frames copied back to
// back are each a complete pattern.
void check_ready_list(yv_stream_t *s) {
    const auto st = state_of(s);
    const int listed = yv_stream_fetch_frames(s, nullptr, 0, 1 << 20, nullptr, 1);
    ASSERT_EQ(static_cast<uint32_t>(listed), st.frames_buffered);
    std::vector<uint8_t> buf(static_cast<size_t>(listed) * kFs + 32, 0xEE);
    ASSERT_EQ(
        yv_stream_fetch_frames(s, buf.data(), static_cast<int32_t>(buf.size()), listed, nullptr, 1),
        listed);
    for (int k = 0; k < listed; ++k) {
        const uint8_t *f = buf.data() + static_cast<size_t>(k) * kFs;
        for (uint32_t i = 1; i < kFs; ++i) {
            ASSERT_EQ(f[i], (f[0] + i) % 251u) << "ready frame " << k << " byte " << i;
        }
    }
    for (size_t i = static_cast<size_t>(listed) * kFs; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
}

}  // namespace

TEST(StreamInvariant, RandomFeedsKeepListConsistent) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        const RandomStream rs = build_random_stream(rng, 300);
        auto s = make_stream(6);
        std::vector<Fetched> delivered;
        size_t off = 0;
        while (off < rs.bytes.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 3000, rs.bytes.size() - off);
            ASSERT_EQ(yv_stream_feed_input(s.get(), rs.bytes.data() + off, static_cast<int32_t>(n)),
                      1);
            off += n;
            ASSERT_NO_FATAL_FAILURE(check_ready_list(s.get()));
            if (rng() % 3 == 0) {
                for (auto &f : fetch_all(s.get(), kFs)) delivered.push_back(std::move(f));
            }
            const auto st = state_of(s.get());
            ASSERT_EQ(st.frames_listed, st.frames_done);
            ASSERT_EQ(st.frames_listed, delivered.size() + st.frames_dropped + st.frames_buffered);
            ASSERT_LE(st.frames_buffered, 6u);
        }
        for (auto &f : fetch_all(s.get(), kFs)) delivered.push_back(std::move(f));
        const std::vector<uint16_t> idx = checked_indices(delivered, kFs);
        // Stream order, no frame twice.
        for (size_t k = 1; k < idx.size(); ++k) {
            const uint16_t step = static_cast<uint16_t>(idx[k] - idx[k - 1]);
            EXPECT_TRUE(step >= 1 && step < 0x8000)
                << "frame " << idx[k] << " after " << idx[k - 1];
        }
        const auto st = state_of(s.get());
        EXPECT_GE(idx.size() + st.frames_dropped + rs.max_lost, rs.frames);
        // Every frame sent is delivered, dropped for room or counted lost, and only once.
        EXPECT_EQ(idx.size() + st.frames_dropped + st.frames_discarded, rs.frames);
        EXPECT_LT(rs.max_lost, rs.frames / 2);  // the stream really is mostly good
    }
}
