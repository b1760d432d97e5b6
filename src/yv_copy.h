// Copies of frame data (kilobytes to megabytes: transfer pieces into frame blocks, frame blocks
// into the caller's buffer).
//
// glibc's memcpy moves large blocks with `rep movsb`, which on AMD Zen 3 and Zen 4 cores runs
// about ten times slower when the destination lies a few bytes above the source modulo 4 KiB
// (up to 31 where measured; under 64 counts as short here, for margin). Frame blocks and
// transfer buffers fall into that placement for whole captures: both come from malloc at the
// same offset in their pages, and the stream's headers shift them by a few bytes. On those
// cores such copies take a plain vector loop, which is not affected. Elsewhere (Zen 5 loses
// 15-50 % there, Intel nothing) memcpy is faster than that loop at every placement, so every
// copy is memcpy's.
//
// Process-wide state: the rule in force, decided once from the CPU's family and model
// (cpuid), which tests and benchmarks may override (yv_copy_force_rule). Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

enum class yv_copy_rule : int {
    by_cpu = 0,   // what the CPU needs (the default)
    memcpy = 1,   // every copy is memcpy's
    guarded = 2,  // short placements take the vector loop
};

// The rule for a CPU: `amd` for AuthenticAMD, the family and model as cpuid reports them
// (extended fields folded in). Guarded on AMD families 0x17 (Zen, Zen 2: not measured, kept
// guarded) and 0x19 (Zen 3, Zen 4: measured slow); memcpy for every other CPU.
constexpr yv_copy_rule yv_copy_rule_for_cpu(bool amd, unsigned family, unsigned model) {
    (void)model;  // both families are affected in every model known
    return amd && (family == 0x17 || family == 0x19) ? yv_copy_rule::guarded : yv_copy_rule::memcpy;
}

// This CPU's rule.
inline yv_copy_rule yv_copy_rule_of_this_cpu() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return yv_copy_rule::memcpy;
    // "AuthenticAMD" in ebx, edx, ecx.
    const bool amd = ebx == 0x68747541u && edx == 0x69746e65u && ecx == 0x444d4163u;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return yv_copy_rule::memcpy;
    unsigned family = (eax >> 8) & 0xFu, model = (eax >> 4) & 0xFu;
    if (family == 0xFu) {
        family += (eax >> 20) & 0xFFu;
        model |= ((eax >> 16) & 0xFu) << 4;
    }
    return yv_copy_rule_for_cpu(amd, family, model);
#else
    return yv_copy_rule::memcpy;
#endif
}

inline std::atomic<int> yv_copy_forced_rule{static_cast<int>(yv_copy_rule::by_cpu)};

// Overrides the rule for the whole process (by_cpu: back to the CPU's own).
inline void yv_copy_force_rule(yv_copy_rule rule) {
    yv_copy_forced_rule.store(static_cast<int>(rule), std::memory_order_relaxed);
}

// The rule in force: memcpy or guarded.
inline yv_copy_rule yv_copy_rule_in_force() {
    const auto forced =
        static_cast<yv_copy_rule>(yv_copy_forced_rule.load(std::memory_order_relaxed));
    if (forced != yv_copy_rule::by_cpu) return forced;
    static const yv_copy_rule cpu = yv_copy_rule_of_this_cpu();
    return cpu;
}

inline bool yv_copy_short_distance(const void *dst, const void *src) {
    const uintptr_t distance =
        (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095u;
    return distance != 0 && distance < 64;
}

// The vector loop of the guarded rule (any placement; memcpy's contract).
inline void yv_copy_vector_loop(void *dst, const void *src, size_t n) {
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 48), e);
    }
#endif
    std::memcpy(d + i, s + i, n - i);  // under 64 bytes: no `rep movsb`
}

// memcpy's contract: the ranges do not overlap. The placement test comes first, so on a CPU
// of the memcpy rule a copy costs memcpy plus a subtraction.
inline void yv_copy_frame_bytes(void *dst, const void *src, size_t n) {
    if (n >= 2048 && yv_copy_short_distance(dst, src) &&
        yv_copy_rule_in_force() == yv_copy_rule::guarded) {
        yv_copy_vector_loop(dst, src, n);
        return;
    }
    std::memcpy(dst, src, n);
}
