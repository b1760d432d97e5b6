// Colour map table, range and lookups. Process-wide state: g_yv_cmap and the lock that
// guards its range against colouring calls on several threads.
#include "yv_cmap.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

yv_cmap_t g_yv_cmap;

namespace {

// Only the yv_cmap_lib_ functions take this lock. The functions that receive a map pointer do not,
// so they can be called while this non-recursive mutex is held.
std::mutex g_cmap_mutex;

// Components are evaluated in extended precision, truncated toward zero to a 16-bit integer
// and cut to their low 8 bits; every value here lies in 0..255.
uint32_t component(long double value) {
    const auto as16 = static_cast<int16_t>(static_cast<int32_t>(value));
    return static_cast<uint32_t>(as16) & 0xFFu;
}

// Red falls from x = 0.625 at half the rate of its climb, so at the end of the table, near x =
// 0.75, it is still about 191: dark red.
uint32_t red_of(long double x) {
    if (x >= 0.125f && x < 0.375f) return component((x - 0.125f) * 255.0f * 4.0f);
    if (x >= 0.375f && x < 0.625f) return 255;
    if (x >= 0.625f && x < 1.125f) return component((x - 0.625f) * -255.0f * 2.0f + 255.0f);
    return 0;
}

uint32_t green_of(long double x) {
    if (x >= -0.125f && x < 0.125f) return component((x + 0.125f) * 255.0f * 4.0f);
    if (x >= 0.125f && x < 0.375f) return 255;
    if (x >= 0.375f && x < 0.75f) return component((x - 0.375f) * -255.0f / 0.375f + 255.0f);
    return 0;
}

// The table starts at x = -0.25, halfway up the first ramp: 0.125 x 1020 = 127.5, cut to 127.
// Entry 0 is therefore 0x7F0000, dark blue.
uint32_t blue_of(long double x) {
    if (x >= -0.375f && x < -0.125f) return component((x + 0.375f) * 255.0f * 4.0f);
    if (x >= -0.125f && x < 0.125f) return 255;
    if (x >= 0.125f && x < 0.375f) return component((x - 0.125f) * -255.0f * 4.0f + 255.0f);
    return 0;
}

}  // namespace

void yv_cmap_init(yv_cmap_t *c, int32_t color_num) {
    *c = yv_cmap_t{};
    c->color_num = color_num;
    if (color_num <= 0) return;
    c->rgb_map = new (std::nothrow) uint32_t[static_cast<size_t>(color_num)];
    if (c->rgb_map == nullptr) return;
    for (int32_t i = 0; i < color_num; ++i) {
        // x runs from -0.25 to just below 0.75; it is rounded to a float before use.
        const float x = static_cast<float>(static_cast<long double>(i) / color_num - 0.25L);
        const long double xl = x;
        c->rgb_map[i] = red_of(xl) | green_of(xl) << 8 | blue_of(xl) << 16;
    }
}

void yv_cmap_uninit(yv_cmap_t *c) {
    delete[] c->rgb_map;
    c->rgb_map = nullptr;
}

int32_t yv_cmap_set_range(yv_cmap_t *c, int32_t min, int32_t max) {
    int64_t span = static_cast<int64_t>(max) - min;
    // Equal bounds would divide by zero below, so the scales become those of a span of 1; the
    // stored bounds keep their previous values.
    if (span == 0) {
        c->color_scale = static_cast<float>(c->color_num);
        c->gray_scale = 255.0f;
        return 0;
    }
    if (span < 0) {
        c->range_min = max;
        c->range_max = min;
        span = -span;
    } else {
        c->range_min = min;
        c->range_max = max;
    }
    c->gray_scale = static_cast<float>(255.0 / static_cast<double>(span));
    c->color_scale =
        static_cast<float>(static_cast<double>(c->color_num) / static_cast<double>(span));
    // Bounds at opposite ends of int32_t give a span of 2^32 - 1, which the return type cannot
    // hold; the scales above still use the full span.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(span > kMax ? kMax : span);
}

uint32_t yv_cmap_get_gray(const yv_cmap_t *c, int32_t value) {
    // The table itself is not read here; its absence marks a map that is not built, so gray gives
    // 0 just as colour does.
    if (c->rgb_map == nullptr) return 0;
    // Tested before the range, since a marker above range_max would otherwise come out white.
    if (value == YV_CMAP_SATURATED) return YV_CMAP_COLOR_SATURATED;
    if (value == YV_CMAP_ADC_OVERFLOW) return YV_CMAP_COLOR_ADC_OVERFLOW;
    if (value > c->range_max) return 0xFFFFFF;
    if (value < c->range_min) return 0;
    const int64_t offset = static_cast<int64_t>(value) - c->range_min;
    // For the range 0..1000 the scale is 0.255, so value 500 gives 127.5, cut to 127, and the word
    // 0x7F7F7F.
    const long double level = static_cast<long double>(offset) * c->gray_scale;
    // offset < 2^33 and gray_scale <= 255: the level always fits 64 bits.
    const uint32_t g = static_cast<uint32_t>(static_cast<uint64_t>(level) & 0xFFu);
    return g | g << 8 | g << 16;
}

void yv_cmap_lib_init(int32_t color_num) {
    std::lock_guard<std::mutex> lock(g_cmap_mutex);
    // Must come first: yv_cmap_init overwrites the whole record, and the pointer to the old table
    // would be lost.
    yv_cmap_uninit(&g_yv_cmap);
    yv_cmap_init(&g_yv_cmap, color_num);
}

void yv_cmap_lib_uninit() {
    std::lock_guard<std::mutex> lock(g_cmap_mutex);
    yv_cmap_uninit(&g_yv_cmap);
}

yv_cmap_t yv_cmap_lib_set_range(int32_t min, int32_t max) {
    std::lock_guard<std::mutex> lock(g_cmap_mutex);
    yv_cmap_set_range(&g_yv_cmap, min, max);
    // The copy has its own range and scales but shares rgb_map, so it must not be used once the
    // table has been released or rebuilt.
    return g_yv_cmap;
}

yv_cmap_t yv_cmap_lib_snapshot() {
    std::lock_guard<std::mutex> lock(g_cmap_mutex);
    return g_yv_cmap;
}
