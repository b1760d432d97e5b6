// Every way of colouring a float image against a plain loop written from the colouring rule,
// on randomised images, several ranges and every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "yv_cmap.h"
#include "yv_cmap_paint.h"

namespace {

// ---- the rule ----

// Metres to millimetres: the product in extended precision, truncated; NaN and values
// beyond 32 bits saturate, NaN low.
int32_t rule_millimetres(float v) {
    // A float has 24 significant bits and 1000 needs at most 10, so the product fits in 34 bits
    // and is exact in long double. In plain float, 0.9f * 1000 would round up to 900 instead of
    // truncating to 899.
    const long double p = static_cast<long double>(v) * 1000.0f;
    // NaN needs its own test because comparisons with it are false, and it would reach the cast.
    // Values down to just above -2147483649 still truncate to INT32_MIN, so the bound lies one
    // below the type's minimum.
    if (std::isnan(p) || p <= -2147483649.0L) return INT32_MIN;
    if (p >= 2147483648.0L) return INT32_MAX;
    return static_cast<int32_t>(p);
}

uint32_t rule_colour(const yv_cmap_t &c, int32_t v) {
    if (v == 65300) return 0x000000;
    if (v == 65400) return 0x8000FF;
    if (v == 65500) return 0xFF0EA9;
    if (v < c.range_min || v > c.range_max) return 0;
    // The subtraction is done in 64 bits because the widest range, INT32_MIN..INT32_MAX, has a
    // span that overflows int32_t.
    const long double steps =
        std::trunc(static_cast<long double>(int64_t{v} - c.range_min) * c.color_scale);
    // Entries count down from the near end. With 30000 colours over 0..5000 the scale is 6: 2500
    // takes 15000 steps to entry 15000, 0 takes none and is held to entry 29999, and 5000 takes
    // 30000 steps to entry 0.
    const long double k = c.color_num - steps;
    if (k <= 0) return c.rgb_map[0];
    if (k >= c.color_num) return c.rgb_map[c.color_num - 1];
    return c.rgb_map[static_cast<int64_t>(k)];
}

// Paints the first n values, so the input must hold at least n. The result has exactly the pixel
// bytes and no padding, which is why callers check the bytes after them separately.
std::vector<uint8_t> rule_paint(const yv_cmap_t &c, yv_cmap_layout layout,
                                const std::vector<float> &in, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t w = rule_colour(c, rule_millimetres(in[i]));
        const uint8_t r = w & 0xFF, g = w >> 8 & 0xFF, b = w >> 16 & 0xFF;
        // Each layout under test needs a case here: without one the expected image stays empty.
        switch (layout) {
            case yv_cmap_layout::rgb:
                out.insert(out.end(), {r, g, b});
                break;
            case yv_cmap_layout::rgbx:
                out.insert(out.end(), {r, g, b, static_cast<uint8_t>(w >> 24)});
                break;
            case yv_cmap_layout::bgr:
                out.insert(out.end(), {b, g, r});
                break;
        }
    }
    return out;
}

// An image for range [lo, hi] mm: the range edges and their neighbours, the markers and
// their neighbours, whole millimetres and the floats next to them, non-finite and huge
// values, random distances around the range and random bit patterns, shuffled.
std::vector<float> image_for(int32_t lo, int32_t hi, std::mt19937 &rng) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v;
    const auto with_neighbours = [&](float x) {
        v.insert(v.end(), {x, std::nextafter(x, inf), std::nextafter(x, -inf)});
    };
    // Each value is divided in double and then narrowed, so it may land on either side of the
    // whole millimetre. 65.3 narrows to 65.300003, which is 65300 mm, and the next float below
    // gives 65299. The 64-bit list keeps lo - 1 and hi + 1 from overflowing at the int32_t limits.
    for (int64_t mm : {int64_t{lo} - 1, int64_t{lo}, int64_t{hi}, int64_t{hi} + 1, int64_t{65299},
                       int64_t{65300}, int64_t{65400}, int64_t{65500}, int64_t{65501}})
        with_neighbours(static_cast<float>(static_cast<double>(mm) / 1000.0));
    // 2147483.648f is stored as 2147483.75, which saturates, while its lower neighbour 2147483.5
    // still fits in 32 bits. Both sides of the limit are therefore covered, and likewise for the
    // negative value.
    for (float x : {0.0f, -0.0f, 65.3f, 65.4f, 65.5f, 16777.215f, 16777.216f, -16777.216f,
                    2147483.648f, -2147483.648f, 1e30f, -1e30f})
        with_neighbours(x);
    v.insert(v.end(),
             {inf, -inf, std::numeric_limits<float>::quiet_NaN(),
              -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()});
    std::uniform_int_distribution<int64_t> mm(int64_t{lo} - 2000, int64_t{hi} + 2000);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 1500; ++i) {
        with_neighbours(static_cast<float>(static_cast<double>(mm(rng)) / 1000.0));
        v.push_back(std::bit_cast<float>(bits(rng)));
    }
    // Tests with few pixels use only the start of the image. Shuffling brings a mixture there and
    // puts the special values at varied positions.
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

struct Range {
    int32_t lo, hi;
    bool table;  // narrow enough for the millimetre table
};

TEST(CmapPaint, EveryMethodColoursAsTheRule) {
    // The order matters, because all rows are set on the same map. The 1234 row keeps the bounds
    // of the row before it, 65000..66000, and can be served from a table only because those are
    // narrow.
    const Range ranges[] = {
        {0, 5000, true},
        {200, 5000, true},
        {-1000, 1000, true},
        {65000, 66000, true},           // the markers inside the range
        {1234, 1234, true},             // an empty span keeps the range and acts as a span of 1
        {-16777213, -16677213, true},   // the table's lowest range
        {16677213, 16777213, true},     // and its highest
        {0, 1000000, false},            // wider than the table
        {-16777214, -16777000, false},  // beyond the float-exact millimetres
        {INT32_MIN, INT32_MAX, false},
    };
    const yv_cmap_layout layouts[] = {yv_cmap_layout::rgb, yv_cmap_layout::rgbx,
                                      yv_cmap_layout::bgr};
    const yv_cmap_method methods[] = {yv_cmap_method::automatic, yv_cmap_method::per_pixel,
                                      yv_cmap_method::table_baseline, yv_cmap_method::table_avx2};
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (!avx2) std::printf("this CPU has no AVX2 + FMA: that table method is not tested\n");
    std::mt19937 rng(4711);
    // With 30000 colours over 5000 mm, one millimetre moves six entries; with 16, one entry spans
    // 312.5 mm. Both many entries per millimetre and many millimetres per entry are covered.
    for (int32_t colours : {30000, 16}) {
        yv_cmap_t map;
        yv_cmap_init(&map, colours);
        // rule_colour reads the table without a null test, so a failed build must stop here.
        ASSERT_NE(map.rgb_map, nullptr);
        for (const Range &r : ranges) {
            yv_cmap_set_range(&map, r.lo, r.hi);
            const std::vector<float> img = image_for(r.lo, r.hi, rng);
            for (yv_cmap_layout layout : layouts) {
                const size_t bpp = layout == yv_cmap_layout::rgbx ? 4 : 3;
                for (yv_cmap_method method : methods) {
                    if (method == yv_cmap_method::table_avx2 && !avx2) continue;
                    const bool table = method == yv_cmap_method::table_baseline ||
                                       method == yv_cmap_method::table_avx2;
                    // Eight floats fill an AVX2 register, so these lengths include whole
                    // registers, remainders and less than one register.
                    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{8},
                                     size_t{9}, size_t{17}, size_t{255}, size_t{257}, img.size()}) {
                        SCOPED_TRACE(testing::Message()
                                     << colours << " colours, range " << r.lo << ".." << r.hi
                                     << ", layout " << static_cast<int>(layout) << ", method "
                                     << static_cast<int>(method) << ", " << n << " pixels");
                        std::vector<uint8_t> out(n * bpp + 8, 0xEE);
                        const bool served = yv_cmap_paint(map, layout, img.data(),
                                                          static_cast<int>(n), out.data(), method);
                        // A table method must refuse a range too wide for it and leave the output
                        // untouched. Zero pixels are the exception: they count as served whatever
                        // the range, so n == 0 goes on to the checks below.
                        if (table && !r.table && n > 0) {
                            EXPECT_FALSE(served);
                            EXPECT_EQ(out, std::vector<uint8_t>(n * bpp + 8, 0xEE));
                            continue;
                        }
                        ASSERT_TRUE(served);
                        // Only the expected bytes are compared here; the eight guard bytes after
                        // them are checked next.
                        const std::vector<uint8_t> want = rule_paint(map, layout, img, n);
                        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
                            << "first difference at byte "
                            << std::mismatch(want.begin(), want.end(), out.begin()).first -
                                   want.begin();
                        for (size_t i = n * bpp; i < out.size(); ++i)
                            ASSERT_EQ(out[i], 0xEE) << "wrote past the pixels";
                    }
                }
            }
        }
        yv_cmap_uninit(&map);
    }
}

// The table kept between calls follows a change of range, layout and map.
TEST(CmapPaint, KeptTableFollowsRangeLayoutAndMap) {
    std::mt19937 rng(99);
    yv_cmap_t a, b;
    yv_cmap_init(&a, 30000);
    yv_cmap_init(&b, 16);
    const std::vector<float> img = image_for(0, 6000, rng);
    const int n = static_cast<int>(img.size());
    // Forces a table method, so that the kept table is what gets tested and not an automatic
    // choice. A failed ASSERT leaves only this lambda, and the later checks still run.
    const auto check = [&](yv_cmap_t &map, int32_t lo, int32_t hi, yv_cmap_layout layout) {
        SCOPED_TRACE(testing::Message() << map.color_num << " colours " << lo << ".." << hi);
        yv_cmap_set_range(&map, lo, hi);
        // Four bytes per pixel is enough for any layout; with three, the tail stays unused and is
        // not compared.
        std::vector<uint8_t> out(img.size() * 4);
        ASSERT_TRUE(
            yv_cmap_paint(map, layout, img.data(), n, out.data(), yv_cmap_method::table_baseline));
        const std::vector<uint8_t> want = rule_paint(map, layout, img, img.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    };
    // After the repeat, each call changes one thing: range, layout, then map. A stale table would
    // show: with a, 2000 mm is entry 18000 for 0..5000 but 15000 for 0..4000. The last call
    // returns to a after b has been painted.
    check(a, 0, 5000, yv_cmap_layout::rgb);
    check(a, 0, 5000, yv_cmap_layout::rgb);  // the kept table
    check(a, 0, 4000, yv_cmap_layout::rgb);
    check(a, 0, 4000, yv_cmap_layout::bgr);
    check(b, 0, 4000, yv_cmap_layout::bgr);
    check(a, 0, 4000, yv_cmap_layout::bgr);
    yv_cmap_uninit(&a);
    yv_cmap_uninit(&b);
}

}  // namespace
