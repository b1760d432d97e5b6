// Colouring of float distance images (metres) through a colour map into packed pixels: each
// pixel gets the map's colour for its distance in whole millimetres, truncated toward zero
// (NaN and values beyond 32 bits saturate, NaN low), laid out as the caller asks. Pure on the
// caller's map copy and buffers, any thread.
//
// For a narrow range the map's colours are first laid into a table by millimetre (kept per
// thread between calls of the same range) and the pixels become table reads; the
// millimetres are computed with vectors, by AVX2 + FMA where the CPU has them. Otherwise
// each pixel is looked up on its own. All ways give the same bytes.
#pragma once

#include <cstdint>

#include "yv_cmap.h"

enum class yv_cmap_layout {
    rgb,   // 3 bytes: red, green, blue
    rgbx,  // the colour word, lowest byte first: red, green, blue, 0
    bgr,   // 3 bytes: blue, green, red
};

// How the pixels are coloured; automatic picks the fastest that gives the same bytes.
enum class yv_cmap_method {
    automatic,
    per_pixel,       // a lookup per pixel
    table_baseline,  // the millimetre table, SSE2
    table_avx2,      // the millimetre table, AVX2 + FMA
};

// Colours n pixels of in into out (n x 3 or n x 4 bytes, nothing past them). Returns false,
// writing nothing, when the method cannot serve this map or range or CPU (the automatic
// method always serves a map with a table).
bool yv_cmap_paint(const yv_cmap_t &map, yv_cmap_layout layout, const float *in, int n,
                   uint8_t *out, yv_cmap_method method = yv_cmap_method::automatic);
