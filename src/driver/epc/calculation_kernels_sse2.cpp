// The kernels with SSE2 doubles (two per register, two registers per four values).
#include <cpuid.h>

#include "calculation_kernels_impl.h"

namespace {

// Gives the shared kernel templates a four-double vector built from two SSE2 registers, lanes 0
// and 1 in lo, 2 and 3 in hi. The exported kernels just instantiate those templates with it, while
// kernelBestLevel probes the CPU and OS for the widest usable level.
struct Sse2 {
    struct V {
        __m128d lo, hi;
    };
    static V fromInt(__m128i v) {
        // The conversion reads just the two low int32, so the shift by 8 bytes brings lanes 2 and
        // 3 down.
        return {_mm_cvtepi32_pd(v), _mm_cvtepi32_pd(_mm_srli_si128(v, 8))};
    }
    static __m128i toInt(V v) {
        // Each conversion leaves its two int32 in the low half; joining those halves restores lane
        // order.
        return _mm_unpacklo_epi64(_mm_cvttpd_epi32(v.lo), _mm_cvttpd_epi32(v.hi));
    }
    static V set1(double d) { return {_mm_set1_pd(d), _mm_set1_pd(d)}; }
    static V load(const double *p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
    static void store(double *p, V v) {
        _mm_storeu_pd(p, v.lo);
        _mm_storeu_pd(p + 2, v.hi);
    }
    static V add(V a, V b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
    static V sub(V a, V b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
    static V mul(V a, V b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
    static V div(V a, V b) { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
    static V sqrt(V a) { return {_mm_sqrt_pd(a.lo), _mm_sqrt_pd(a.hi)}; }
};

}  // namespace

namespace epc {

void fourSampleSse2(const FourSampleRun &run, bool phases, const FourSampleOut &out) {
    fourSample<Sse2>(run, phases, out);
}
void drnuStartsSse2(const DrnuStartRow &row, int32_t *start) {
    drnuStarts<Sse2>(row, start);
}
void drnuInterpolateSse2(const DrnuInterpolateRow &row, double *x) {
    drnuInterpolate<Sse2>(row, x);
}

// AVX-512 needs the instructions and an OS that saves the opmask and the full ZMM registers on
// a switch (XCR0 bits 1, 2 and 5..7).
static bool avx512Usable() {
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("avx512vl"))
        return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // xgetbv faults unless the OS has set OSXSAVE, so this test must come first.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    constexpr unsigned kZmmState = 0xE6;
    // All bits must be set: 0x07 (no ZMM state) masks to 0x06 and fails.
    return (lo & kZmmState) == kZmmState;
}

int kernelBestLevel() {
    // Tested first because drnuRowAvx512 hands its last pixels to the AVX2 kernel.
    if (!__builtin_cpu_supports("avx2")) return kKernelSse2;
    return avx512Usable() ? kKernelAvx512 : kKernelAvx2;
}

}  // namespace epc
