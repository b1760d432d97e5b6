// The frame-data copy beside memcpy, for a 128 KiB piece (one bulk transfer) with the
// destination at a distance from the source modulo 4 KiB: 0 and 2048 (any placement memcpy
// handles at full speed) and 16 (a few bytes above, where `rep movsb` is slow on some AMD
// cores). The copy should match memcpy at the first two and stay at that speed at the third.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "yv_copy.h"

namespace {

constexpr size_t kPiece = 131072, kPage = 4096;

template <void (*Copy)(void *, const void *, size_t)>
void BM_copy(benchmark::State &state) {
    const size_t distance = static_cast<size_t>(state.range(0));
    std::unique_ptr<uint8_t, decltype(&std::free)> arena(
        static_cast<uint8_t *>(std::aligned_alloc(kPage, 2 * kPiece + 2 * kPage)), &std::free);
    uint8_t *src = arena.get();
    uint8_t *dst = arena.get() + kPiece + kPage + distance;
    std::memset(arena.get(), 0x5A, 2 * kPiece + 2 * kPage);
    for (auto _ : state) {
        Copy(dst, src, kPiece);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

void plain_memcpy(void *dst, const void *src, size_t n) {
    std::memcpy(dst, src, n);
}

}  // namespace

BENCHMARK(BM_copy<plain_memcpy>)->Name("BM_memcpy")->Arg(0)->Arg(2048)->Arg(16);
BENCHMARK(BM_copy<yv_copy_frame_bytes>)->Name("BM_frame_copy")->Arg(0)->Arg(2048)->Arg(16);

BENCHMARK_MAIN();
