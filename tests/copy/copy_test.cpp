// The frame-data copy: placements of the destination around the short-distance boundaries,
// sizes around the vector width and the threshold, and tails; exact bytes, nothing outside.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "yv_copy.h"

namespace {

TEST(FrameCopy, EveryPlacementAndTailCopiesExactlyTheBytes) {
    // One page-aligned arena: the source at its start, the destination a whole number of
    // pages later plus the distance under test, so each distance modulo 4 KiB is reached.
    constexpr size_t kPage = 4096, kMax = 3 * kPage + 63;
    constexpr size_t kSizes[] = {0, 1, 63, 64, 65, 2047, 2048, 2049, 2111, 4096, kMax};
    std::vector<uint8_t> arena(8 * kPage + 2 * kMax + kPage);
    auto *base = reinterpret_cast<uint8_t *>(
        (reinterpret_cast<uintptr_t>(arena.data()) + kPage - 1) & ~uintptr_t(kPage - 1));
    uint8_t *src = base;
    for (size_t i = 0; i < kMax; ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t distance : {size_t{0}, size_t{1}, size_t{16}, size_t{36}, size_t{63}, size_t{64},
                            size_t{65}, size_t{2048}, size_t{4095}}) {
        uint8_t *dst = base + 4 * kPage + distance;
        for (size_t n : kSizes) {
            SCOPED_TRACE(testing::Message() << "distance " << distance << ", " << n << " bytes");
            // Guard bytes around the destination show a write outside it.
            std::memset(dst - 1, 0xEE, n + 2);
            yv_copy_frame_bytes(dst, src, n);
            EXPECT_EQ(dst[-1], 0xEE);
            EXPECT_EQ(dst[n], 0xEE);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], src[i]) << "byte " << i;
        }
    }
}

}  // namespace
