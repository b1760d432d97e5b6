// Value conversions of the distance and gray frame files, between the floats of the library's
// images and the integer formats of the files. Pure functions on the caller's arrays, any
// thread; vectorised, each exact to its scalar rule:
//
//   saving a distance:  trunc(value x 1000), the factor a float, the product exact (a float
//                       times 1000 needs 34 bits, so a double holds it as extended precision
//                       would); U16 takes the low 16 bits of the 32-bit truncation, U32 the
//                       low 32 bits of the 64-bit one; NaN and values beyond the integer give
//                       its lowest value, whose low bits are 0.
//   saving a gray:      trunc(value) to 32 bits; U16 keeps the low 16, U8 the low 8 bits.
//   loading a distance: the float nearest to code / 1000, rounded once from the double
//                       quotient, as (float)(code / 1000.0).
//   loading a gray:     the code as a float (exact).
// Each set gives the same bits; the best one for the CPU is chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

// One set of the conversions. The u*_to_* ones read raw, n little-endian codes, which may lie
// inside dst's room at or behind dst (the loaders read a frame into the end of its room and
// widen it there): each group of codes is read before its floats are stored.
struct yv_frame_kernels {
    void (*dist_to_u16)(const float *src, uint16_t *dst, size_t n);
    void (*dist_to_u32)(const float *src, uint32_t *dst, size_t n);
    void (*gray_to_u16)(const float *src, uint16_t *dst, size_t n);
    void (*gray_to_u8)(const float *src, uint8_t *dst, size_t n);
    void (*u16_to_dist)(const uint8_t *raw, float *dst, size_t n);
    void (*u32_to_dist)(const uint8_t *raw, float *dst, size_t n);
    void (*u16_to_gray)(const uint8_t *raw, float *dst, size_t n);
    void (*u8_to_gray)(const uint8_t *raw, float *dst, size_t n);
};

// The x86-64 baseline set (SSE2), on every machine.
const yv_frame_kernels *yv_frame_kernels_baseline();
// The AVX2 + FMA set, or nullptr when this CPU lacks either.
const yv_frame_kernels *yv_frame_kernels_avx2();
// The fastest set this CPU runs, chosen once.
const yv_frame_kernels &yv_frame_kernels_best();
