// The frame-data copy beside memcpy, for a 128 KiB piece (one bulk transfer) with the
// destination at a distance from the source modulo 4 KiB: 0, 64 and 2048 (placements memcpy
// handles at full speed everywhere) and 1, 16, 31, 48, 63 (a few bytes above, where `rep movsb`
// is slow on Zen 3 and Zen 4). Three copies at each placement: the rule this CPU takes, and
// each of the two rules forced (memcpy; guarded, the vector loop at short placements), so one
// run shows what either CPU's rule costs here. The rule in force should match memcpy within
// 2 % at every placement where memcpy is not slow, and beat it where it is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "yv_copy.h"

namespace {

constexpr size_t kPiece = 131072, kPage = 4096;

const char *rule_name(yv_copy_rule r) {
    return r == yv_copy_rule::guarded ? "guarded" : "memcpy";
}

void plain_memcpy(void *dst, const void *src, size_t n) {
    std::memcpy(dst, src, n);
}

template <void (*Copy)(void *, const void *, size_t), yv_copy_rule Rule>
void BM_copy(benchmark::State &state) {
    const size_t distance = static_cast<size_t>(state.range(0));
    std::unique_ptr<uint8_t, decltype(&std::free)> arena(
        static_cast<uint8_t *>(std::aligned_alloc(kPage, 2 * kPiece + 2 * kPage)), &std::free);
    uint8_t *src = arena.get();
    uint8_t *dst = arena.get() + kPiece + kPage + distance;
    std::memset(arena.get(), 0x5A, 2 * kPiece + 2 * kPage);
    yv_copy_force_rule(Rule);
    for (auto _ : state) {
        Copy(dst, src, kPiece);
        benchmark::ClobberMemory();
    }
    yv_copy_force_rule(yv_copy_rule::by_cpu);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

void placements(benchmark::internal::Benchmark *b) {
    for (int d : {0, 64, 2048, 1, 16, 31, 48, 63}) b->Arg(d);
}

}  // namespace

BENCHMARK(BM_copy<plain_memcpy, yv_copy_rule::by_cpu>)->Name("BM_memcpy")->Apply(placements);
BENCHMARK(BM_copy<yv_copy_frame_bytes, yv_copy_rule::by_cpu>)
    ->Name("BM_frame_copy_this_cpu")
    ->Apply(placements);
BENCHMARK(BM_copy<yv_copy_frame_bytes, yv_copy_rule::memcpy>)
    ->Name("BM_frame_copy_memcpy_rule")
    ->Apply(placements);
BENCHMARK(BM_copy<yv_copy_frame_bytes, yv_copy_rule::guarded>)
    ->Name("BM_frame_copy_guarded_rule")
    ->Apply(placements);

int main(int argc, char **argv) {
    std::printf("frame copy rule of this CPU: %s\n", rule_name(yv_copy_rule_of_this_cpu()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
