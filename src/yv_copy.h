// Copies of frame data (kilobytes to megabytes: transfer pieces into frame blocks, frame blocks
// into the caller's buffer).
//
// glibc's memcpy moves large blocks with `rep movsb`, which on some AMD cores runs about ten
// times slower when the destination lies a few bytes above the source modulo 4 KiB (up to 31
// where measured; under 64 counts as short here, for margin). Frame blocks and transfer
// buffers fall into that placement for whole captures: both come from malloc at the same
// offset in their pages, and the stream's headers shift them by a few bytes. Those copies
// take a plain vector loop, which is not affected; all others are memcpy's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline bool yv_copy_short_distance(const void *dst, const void *src) {
    const uintptr_t distance =
        (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095u;
    return distance != 0 && distance < 64;
}

// memcpy's contract: the ranges do not overlap.
inline void yv_copy_frame_bytes(void *dst, const void *src, size_t n) {
#if defined(__SSE2__)
    if (n >= 2048 && yv_copy_short_distance(dst, src)) {
        auto *d = static_cast<uint8_t *>(dst);
        const auto *s = static_cast<const uint8_t *>(src);
        size_t i = 0;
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
        std::memcpy(d + i, s + i, n - i);  // under 64 bytes: no `rep movsb`
        return;
    }
#endif
    std::memcpy(dst, src, n);
}
