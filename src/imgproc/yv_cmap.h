// Colour map: a table of colours from dark blue (far) over cyan, green and yellow to dark red
// (near), looked up for integer values (millimetres) inside a range the caller sets; three
// depth-engine marker codes get fixed colours. A gray lookup for the same range sits beside it.
//
// Process-wide state: g_yv_cmap, the library's map, built by yvtof_init and released by
// yvtof_uninit. Its range is set by every colouring call; yv_cmap_lib_set_range does that
// under a lock and hands back a copy, so one call colours with one range throughout.
#pragma once

#include <cstdint>

// Colour word: red in bits 0-7, green in 8-15, blue in 16-23.
struct yv_cmap_t {
    int32_t color_num = 0;
    int32_t range_min = 0;
    int32_t range_max = 256;
    float color_scale = 0.0f;  // color_num / span
    float gray_scale = 0.0f;   // 255 / span
    uint32_t *rgb_map = nullptr;
};

// Depth-engine marker codes and the colours they always get.
constexpr int32_t YV_CMAP_LOW_AMPLITUDE = 65300;
constexpr int32_t YV_CMAP_SATURATED = 65400;
constexpr int32_t YV_CMAP_ADC_OVERFLOW = 65500;
constexpr uint32_t YV_CMAP_COLOR_LOW_AMPLITUDE = 0x000000;
constexpr uint32_t YV_CMAP_COLOR_SATURATED = 0x8000FF;
constexpr uint32_t YV_CMAP_COLOR_ADC_OVERFLOW = 0xFF0EA9;

// Resets the range and builds a table of color_num (> 0) colours (release a built map first).
// On allocation failure the table stays empty and every lookup returns 0.
void yv_cmap_init(yv_cmap_t *c, int32_t color_num);
// Releases the table; lookups return 0 until the next init.
void yv_cmap_uninit(yv_cmap_t *c);
// Sets the range (bounds in either order) and the scales; returns |max - min| (saturated).
int32_t yv_cmap_set_range(yv_cmap_t *c, int32_t min, int32_t max);

// Colour for value: markers first, 0 outside the range, range_min -> last entry (red end),
// range_max -> entry 0 (blue end). Inline: it runs once per pixel.
inline uint32_t yv_cmap_get_color(const yv_cmap_t *c, int32_t value) {
    if (c->rgb_map == nullptr || c->color_num <= 0) return 0;
    if (value == YV_CMAP_LOW_AMPLITUDE) return YV_CMAP_COLOR_LOW_AMPLITUDE;
    if (value == YV_CMAP_SATURATED) return YV_CMAP_COLOR_SATURATED;
    if (value == YV_CMAP_ADC_OVERFLOW) return YV_CMAP_COLOR_ADC_OVERFLOW;
    if (value < c->range_min || value > c->range_max) return 0;
    const int64_t offset = static_cast<int64_t>(value) - c->range_min;
    // The product of an integer below 2^29 and a float (24-bit mantissa) is exact in a
    // double, so it truncates as the extended-precision product does; larger offsets take
    // the long double path.
    int64_t steps;
    if (offset < (int64_t{1} << 29)) {
        steps = static_cast<int64_t>(static_cast<double>(offset) * c->color_scale);
    } else {
        const long double product = static_cast<long double>(offset) * c->color_scale;
        if (product >= c->color_num) return c->rgb_map[0];
        steps = static_cast<int64_t>(product);
    }
    const int64_t k = c->color_num - steps;
    if (k <= 0) return c->rgb_map[0];
    if (k >= c->color_num) return c->rgb_map[c->color_num - 1];
    return c->rgb_map[k];
}

// Gray word (the same byte in red, green and blue): white above the range, 0 below it.
uint32_t yv_cmap_get_gray(const yv_cmap_t *c, int32_t value);

// The library's map.
extern yv_cmap_t g_yv_cmap;

// Builds / releases g_yv_cmap under its lock (a second build replaces the first table).
void yv_cmap_lib_init(int32_t color_num);
void yv_cmap_lib_uninit();
// Sets the range of g_yv_cmap under its lock and returns a copy of the map to look up from.
yv_cmap_t yv_cmap_lib_set_range(int32_t min, int32_t max);
// A copy of g_yv_cmap taken under its lock (for readers of the range the last colouring set).
yv_cmap_t yv_cmap_lib_snapshot();
