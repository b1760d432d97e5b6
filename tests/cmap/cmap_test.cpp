/*
 * Checks the colour tables, the range and scale arithmetic and the lookup of single millimetre
 * values, then the public call that colours an image of floats in metres. The table, range and
 * lookup tests build maps of their own, apart from the library. The image tests start the library
 * and compare its output with a private reference map, which must be given the same range in
 * millimetres as the call gets in metres. The library's map, g_yv_cmap, is shared by the whole
 * process, and a call leaves its range there. The last test starts and releases the library itself
 * to check what happens without that map.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "yv_cmap.h"
#include "yvtof.h"

namespace {

// Packs a word as the table stores it, red lowest: rgb(0, 0, 127) is 0x7F0000.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r | g << 8 | b << 16;
}

// Owns one map for a test.
struct Map {
    yv_cmap_t c;
    explicit Map(int32_t colours) { yv_cmap_init(&c, colours); }
    ~Map() { yv_cmap_uninit(&c); }
    // A copy would hold the same rgb_map pointer, and both destructors would release it.
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;
};

// Needs a built table; color_num gives its length.
std::vector<uint32_t> table_of(const yv_cmap_t &c) {
    return std::vector<uint32_t>(c.rgb_map, c.rgb_map + c.color_num);
}

TEST(CmapTable, SixteenColours) {
    Map m(16);
    // Channels are truncated, not rounded. On the rising ramps a channel gains 63.75 per entry: 0,
    // 63, 127, 191, 255. From entry 10 green falls by 42.5 per entry to 212, 170, 127, 85 and 42,
    // and red begins to fall only at entry 15, to 223.
    const std::vector<uint32_t> expected = {
        rgb(0, 0, 127),     rgb(0, 0, 191),    rgb(0, 0, 255),   rgb(0, 63, 255),
        rgb(0, 127, 255),   rgb(0, 191, 255),  rgb(0, 255, 255), rgb(63, 255, 191),
        rgb(127, 255, 127), rgb(191, 255, 63), rgb(255, 255, 0), rgb(255, 212, 0),
        rgb(255, 170, 0),   rgb(255, 127, 0),  rgb(255, 85, 0),  rgb(223, 42, 0)};
    EXPECT_EQ(table_of(m.c), expected);
}

// With 8 colours x falls on the interval boundaries: each belongs to the interval it starts.
TEST(CmapTable, EightColoursOnBoundaries) {
    Map m(8);
    // These are the even entries of the 16-colour table: the position is the index divided by the
    // table size, so entry 1 of 8 equals entry 2 of 16.
    const std::vector<uint32_t> expected = {rgb(0, 0, 127),   rgb(0, 0, 255),     rgb(0, 127, 255),
                                            rgb(0, 255, 255), rgb(127, 255, 127), rgb(255, 255, 0),
                                            rgb(255, 170, 0), rgb(255, 85, 0)};
    EXPECT_EQ(table_of(m.c), expected);
}

TEST(CmapTable, LibrarySizeRunsFromDarkBlueToDarkRedSmoothly) {
    Map m(30000);
    ASSERT_NE(m.c.rgb_map, nullptr);
    EXPECT_EQ(m.c.rgb_map[0], rgb(0, 0, 127));
    // Because the index is divided by the size and not by size - 1, the last entry stops just
    // short of the end of the scale; red is there at three quarters, 191.25, cut to 191.
    EXPECT_EQ(m.c.rgb_map[29999], rgb(191, 0, 0));
    // No channel moves by more than one step between neighbours (1020 / 30000 < 1 per entry),
    // and no word has bits above blue.
    for (int i = 1; i < 30000; ++i) {
        const uint32_t a = m.c.rgb_map[i - 1];
        const uint32_t b = m.c.rgb_map[i];
        ASSERT_EQ(b >> 24, 0u) << i;
        for (int shift = 0; shift < 24; shift += 8) {
            const int da = static_cast<int>((a >> shift) & 0xFF);
            const int db = static_cast<int>((b >> shift) & 0xFF);
            ASSERT_LE(std::abs(da - db), 1) << "entry " << i << " channel " << shift / 8;
        }
    }
}

TEST(CmapRange, InitialRangeAndScales) {
    Map m(100);
    EXPECT_EQ(m.c.color_num, 100);
    EXPECT_EQ(m.c.range_min, 0);
    EXPECT_EQ(m.c.range_max, 256);
    EXPECT_EQ(m.c.color_scale, 0.0f);
    EXPECT_EQ(m.c.gray_scale, 0.0f);
    // Both scales 0: everything in range maps to the last entry.
    EXPECT_EQ(yv_cmap_get_color(&m.c, 0), m.c.rgb_map[99]);
    // Both bounds belong to the range: 256 is still coloured and 257 is not.
    EXPECT_EQ(yv_cmap_get_color(&m.c, 256), m.c.rgb_map[99]);
    EXPECT_EQ(yv_cmap_get_color(&m.c, 257), 0u);
}

TEST(CmapRange, SwappedBoundsAreOrdered) {
    Map m(30000);
    // The return value is the span after ordering, 5000 - 200.
    EXPECT_EQ(yv_cmap_set_range(&m.c, 5000, 200), 4800);
    EXPECT_EQ(m.c.range_min, 200);
    EXPECT_EQ(m.c.range_max, 5000);
    // The scale is in table entries per millimetre, here 6.25. Exact comparison works because the
    // expected value is the same float division.
    EXPECT_EQ(m.c.color_scale, 30000.0f / 4800.0f);
    EXPECT_EQ(m.c.gray_scale, 255.0f / 4800.0f);
}

TEST(CmapRange, EmptySpanKeepsBoundsAndActsAsSpanOne) {
    Map m(30000);
    // Bounds unlike both the initial 0..256 and the 7 below, so that either a reset or an
    // overwrite would show.
    yv_cmap_set_range(&m.c, 10, 20);
    EXPECT_EQ(yv_cmap_set_range(&m.c, 7, 7), 0);
    EXPECT_EQ(m.c.range_min, 10);
    EXPECT_EQ(m.c.range_max, 20);
    EXPECT_EQ(m.c.color_scale, 30000.0f);
    EXPECT_EQ(m.c.gray_scale, 255.0f);
    // With 30000 entries per millimetre, the first value takes no steps and gets the last entry,
    // and the next one already runs through the whole table to entry 0.
    EXPECT_EQ(yv_cmap_get_color(&m.c, 10), m.c.rgb_map[29999]);
    EXPECT_EQ(yv_cmap_get_color(&m.c, 11), m.c.rgb_map[0]);
}

TEST(CmapRange, ExtremeBoundsDoNotOverflow) {
    Map m(30000);
    const int32_t lo = std::numeric_limits<int32_t>::min();
    const int32_t hi = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(yv_cmap_set_range(&m.c, lo, hi), hi);  // the span saturates
    EXPECT_EQ(m.c.range_min, lo);
    EXPECT_EQ(m.c.range_max, hi);
    EXPECT_EQ(yv_cmap_get_color(&m.c, lo), m.c.rgb_map[29999]);
    // The float scale 30000 / (2^32 - 1) takes the top value to 29999.99 steps: entry 1.
    EXPECT_EQ(yv_cmap_get_color(&m.c, hi), m.c.rgb_map[1]);
    // As a float the scale is exactly 30000 / 2^32, so the 2^31 mm from lo to 0 make exactly 15000
    // steps.
    EXPECT_EQ(yv_cmap_get_color(&m.c, 0), m.c.rgb_map[15000]);
    // A span-0 call keeps these bounds with scale color_num: far values must not overflow.
    yv_cmap_set_range(&m.c, 3, 3);
    // About 1.3e14 steps, far beyond 32 bits, must end at entry 0 and not wrap round.
    EXPECT_EQ(yv_cmap_get_color(&m.c, hi), m.c.rgb_map[0]);
    // (2^32 - 1) * 255 has the low byte 1.
    EXPECT_EQ(yv_cmap_get_gray(&m.c, hi), 0x010101u);
}

struct ColorCase {
    int32_t value;
    int entry;  // table entry expected, or -1 for the fixed word below
    uint32_t word;
};

TEST(CmapLookup, Range200To5000) {
    Map m(30000);
    yv_cmap_set_range(&m.c, 200, 5000);
    // The entry is 30000 less the truncated steps, held within 0..29999. For 201 that is 30000 - 6
    // = 29994; for 200 it would be 30000, so it is held to 29999.
    const ColorCase cases[] = {
        {200, 29999, 0},   // near end: dark red
        {5000, 0, 0},      // far end: dark blue
        {2600, 15000, 0},  // 2400 * 6.25 = 15000 steps from the red end
        {201, 29994, 0},   // 6.25 truncated to 6
        {199, -1, 0},          {5001, -1, 0},         {-5, -1, 0},
        {65300, -1, 0x000000}, {65400, -1, 0x8000FF}, {65500, -1, 0xFF0EA9},
    };
    for (const ColorCase &tc : cases) {
        const uint32_t want = tc.entry >= 0 ? m.c.rgb_map[tc.entry] : tc.word;
        EXPECT_EQ(yv_cmap_get_color(&m.c, tc.value), want) << "value " << tc.value;
    }
}

TEST(CmapLookup, MarkersWinOverTheRange) {
    Map m(30000);
    // The range reaches past the markers, so their colours below cannot come from being out of
    // range.
    yv_cmap_set_range(&m.c, 0, 70000);
    // The markers are single values, not thresholds: 65299 takes 27985 steps and gets the ordinary
    // entry 2015.
    EXPECT_NE(yv_cmap_get_color(&m.c, 65299), 0u);
    EXPECT_EQ(yv_cmap_get_color(&m.c, 65300), 0u);
    EXPECT_EQ(yv_cmap_get_color(&m.c, 65400), 0x8000FFu);
    EXPECT_EQ(yv_cmap_get_color(&m.c, 65500), 0xFF0EA9u);
    EXPECT_NE(yv_cmap_get_color(&m.c, 65501), 0xFF0EA9u);
}

TEST(CmapLookup, Gray) {
    Map m(30000);
    // Gray runs from black at the near end to white, the reverse of the colour table's order.
    // Below the range is black and above it white, except for the two markers that keep their
    // colours. 500 comes to about 127.5, cut to 127, or 0x7F in each channel.
    yv_cmap_set_range(&m.c, 0, 1000);
    // 1000 * 0.255f is 254.99, so the top of the range is not yet white; 65300 is an ordinary
    // value for the gray lookup; 4 * 0.255 = 1.02.
    const std::pair<int32_t, uint32_t> cases[] = {
        {500, 0x7F7F7F}, {0, 0x000000},     {1000, 0xFEFEFE},  {1001, 0xFFFFFF}, {65300, 0xFFFFFF},
        {-1, 0x000000},  {65400, 0x8000FF}, {65500, 0xFF0EA9}, {4, 0x010101},
    };
    for (const auto &[value, word] : cases) {
        EXPECT_EQ(yv_cmap_get_gray(&m.c, value), word) << "value " << value;
    }
}

TEST(CmapLookup, MissingTableGivesZero) {
    // The braces matter: they zero the struct, so the table pointer is null. The missing table
    // outranks even the marker colours, hence 0 for 65400.
    yv_cmap_t never_built{};
    EXPECT_EQ(yv_cmap_get_color(&never_built, 100), 0u);
    EXPECT_EQ(yv_cmap_get_color(&never_built, 65400), 0u);
    EXPECT_EQ(yv_cmap_get_gray(&never_built, 100), 0u);

    yv_cmap_t released;
    yv_cmap_init(&released, 16);
    // 50 lies inside this range and would be coloured by a live table, so the zeros below can only
    // come from the release.
    yv_cmap_set_range(&released, 0, 100);
    yv_cmap_uninit(&released);
    EXPECT_EQ(released.rgb_map, nullptr);
    EXPECT_EQ(yv_cmap_get_color(&released, 50), 0u);
    EXPECT_EQ(yv_cmap_get_gray(&released, 50), 0u);
    yv_cmap_uninit(&released);  // a second release is harmless
}

// ---- the public colour call ----

class CmapFloat : public ::testing::Test {
  protected:
    // yvtof_init builds the library's map. ref_ is separate, so a call that changes the library's
    // range leaves the expected colours alone; its 0..5000 mm matches the 0.0f and 5.0f passed by
    // most tests.
    void SetUp() override {
        yvtof_init("cmap_test.log");
        yv_cmap_init(&ref_, 30000);
        yv_cmap_set_range(&ref_, 0, 5000);
    }
    void TearDown() override {
        yv_cmap_uninit(&ref_);
        yvtof_uninit();
    }
    // Valid as an expectation only while ref_ has the range that the call under test was given.
    uint32_t ref_color(int32_t mm) const { return yv_cmap_get_color(&ref_, mm); }
    yv_cmap_t ref_{};
};

// The result has four bytes whatever the format; for the three-byte formats callers use only the
// first three. The fourth is the zero filler of RGBX.
std::array<uint8_t, 4> pack(int format, uint32_t c) {
    const auto r = static_cast<uint8_t>(c), g = static_cast<uint8_t>(c >> 8),
               b = static_cast<uint8_t>(c >> 16);
    if (format == YVTOF_CMAP_BGR) return {b, g, r, 0};
    return {r, g, b, 0};
}

TEST_F(CmapFloat, FormatsLayOutTheColourWord) {
    const std::vector<float> in = {2.5f, 0.0f, 5.0f, 6.0f, 65.4f, 65.5f, 65.3f, -1.0f};
    // One word for each input, in the same order. 6.0f and -1.0f lie outside the range; the 65.x
    // values are markers and keep their fixed words although they are also outside.
    const std::vector<uint32_t> words = {
        ref_color(2500), rgb(191, 0, 0), rgb(0, 0, 127), 0, 0x8000FF, 0xFF0EA9, 0, 0};
    // Ties the reference to a known entry: 2500 mm at 6 entries per millimetre is 15000 steps.
    ASSERT_EQ(ref_color(2500), ref_.rgb_map[15000]);
    const struct {
        int format;
        int bytes;
    } formats[] = {{YVTOF_CMAP_RGB, 3}, {YVTOF_CMAP_RGBX, 4}, {YVTOF_CMAP_BGR, 3}};
    for (const auto &f : formats) {
        SCOPED_TRACE(f.format);
        std::vector<uint8_t> out(in.size() * f.bytes + 8, 0xEE);
        // The guard bytes are offered as room too, enough for two more pixels in each format, so
        // the returned count has to come from the input.
        EXPECT_EQ(yvtof_cmap_float(out.data(), static_cast<int>(out.size()), in.data(),
                                   static_cast<int>(in.size()), f.format, 0.0f, 5.0f),
                  static_cast<int>(in.size()));
        for (size_t i = 0; i < in.size(); ++i) {
            const auto want = pack(f.format, words[i]);
            for (int k = 0; k < f.bytes; ++k) {
                EXPECT_EQ(out[i * f.bytes + k], want[k]) << "pixel " << i << " byte " << k;
            }
        }
        for (size_t i = in.size() * f.bytes; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
    }
}

TEST_F(CmapFloat, ColoursOnlyWhatFits) {
    const float in[] = {2.5f, 1.0f, 3.0f};
    struct Case {
        int format;
        int out_size;
        int in_num;
        int expected;
    };
    // The count is the smaller of the pixels given and the whole pixels that fit: 5 bytes hold one
    // RGB pixel, 7 hold one RGBX pixel. A zero or negative size or count gives 0.
    const Case cases[] = {
        {YVTOF_CMAP_RGB, 5, 2, 1}, {YVTOF_CMAP_RGB, 6, 2, 2},  {YVTOF_CMAP_RGBX, 7, 2, 1},
        {YVTOF_CMAP_BGR, 9, 2, 2}, {YVTOF_CMAP_RGB, 2, 3, 0},  {YVTOF_CMAP_RGB, 9, 0, 0},
        {YVTOF_CMAP_RGB, 0, 3, 0}, {YVTOF_CMAP_RGB, -3, 3, 0}, {YVTOF_CMAP_RGB, 9, -1, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << tc.format << " out " << tc.out_size << " in " << tc.in_num);
        std::array<uint8_t, 16> out;
        out.fill(0xEE);
        EXPECT_EQ(yvtof_cmap_float(out.data(), tc.out_size, in, tc.in_num, tc.format, 0.0f, 5.0f),
                  tc.expected);
        const int bpp = tc.format == YVTOF_CMAP_RGBX ? 4 : 3;
        // Bytes of a pixel that only partly fits stay untouched as well: with 5 bytes of room for
        // RGB, bytes 3 and 4 keep 0xEE.
        for (int i = tc.expected * bpp; i < 16; ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    }
}

TEST_F(CmapFloat, UnknownFormatWritesNothing) {
    const float in[] = {1.0f, 2.0f};
    for (int format : {-1, 3, 4, 100}) {
        std::array<uint8_t, 8> out;
        // The fill makes any write visible, since the return value alone would not show one.
        out.fill(0xEE);
        EXPECT_EQ(yvtof_cmap_float(out.data(), 8, in, 2, format, 0.0f, 5.0f), 0) << format;
        for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    }
}

TEST_F(CmapFloat, RangeIsTruncatedToMillimetresAndOrdered) {
    const float in[] = {1.0f};
    uint8_t out[3];
    // 200.9 and 4999.9 mm are cut, not rounded. The range is read back from the library's map,
    // where the call leaves it.
    yvtof_cmap_float(out, 3, in, 1, YVTOF_CMAP_RGB, 0.2009f, 4.9999f);
    EXPECT_EQ(g_yv_cmap.range_min, 200);
    EXPECT_EQ(g_yv_cmap.range_max, 4999);

    // Bounds given high to low colour the same as low to high.
    const std::vector<float> ramp = {0.0f, 0.7f, 1.9f, 3.3f, 5.0f};
    std::vector<uint8_t> forward(15), backward(15);
    yvtof_cmap_float(forward.data(), 15, ramp.data(), 5, YVTOF_CMAP_RGB, 0.0f, 5.0f);
    yvtof_cmap_float(backward.data(), 15, ramp.data(), 5, YVTOF_CMAP_RGB, 5.0f, 0.0f);
    EXPECT_EQ(forward, backward);
}

// The pixel's millimetres are the exact product truncated: 0.9f is 0.8999999762 m, so 899 mm.
TEST_F(CmapFloat, PixelMillimetresAreTruncatedNotRounded) {
    // In float arithmetic 0.9f * 1000 rounds to 900, so a plain float product would fail here.
    const float in[] = {0.9f, 1.2345f};
    uint8_t out[6];
    ASSERT_EQ(yvtof_cmap_float(out, 6, in, 2, YVTOF_CMAP_RGB, 0.0f, 2.0f), 2);
    // Must match the 2.0f passed above, or the reference would colour with another scale.
    yv_cmap_set_range(&ref_, 0, 2000);  // 15 entries per millimetre
    // Makes sure the test can tell the two results apart. A channel moves by only 0.034 per entry,
    // about half a step over 15 entries, so neighbouring millimetres can share a colour.
    ASSERT_NE(ref_color(899), ref_color(900));
    const std::vector<uint8_t> got(out, out + 6);
    std::vector<uint8_t> want;
    for (int32_t mm : {899, 1234}) {
        const auto p = pack(YVTOF_CMAP_RGB, ref_color(mm));
        want.insert(want.end(), p.begin(), p.begin() + 3);
    }
    EXPECT_EQ(got, want);
}

TEST_F(CmapFloat, NonFiniteAndHugeValuesAreBlack) {
    const float in[] = {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
    uint8_t out[15];
    // Filled with non-zero bytes, so that black pixels prove they were written. They also count in
    // the return value of 5.
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(yvtof_cmap_float(out, 15, in, 5, YVTOF_CMAP_RGB, 0.0f, 5.0f), 5);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    // Non-finite bounds must not break the call either.
    EXPECT_EQ(yvtof_cmap_float(out, 15, in, 5, YVTOF_CMAP_RGB, -INFINITY, NAN), 5);
}

TEST_F(CmapFloat, NullBuffersColourNothing) {
    const float in[] = {1.0f};
    uint8_t out[3];
    EXPECT_EQ(yvtof_cmap_float(nullptr, 3, in, 1, YVTOF_CMAP_RGB, 0.0f, 5.0f), 0);
    EXPECT_EQ(yvtof_cmap_float(out, 3, nullptr, 1, YVTOF_CMAP_RGB, 0.0f, 5.0f), 0);
}

// Each call colours with its own range even while another thread sets a different one.
TEST_F(CmapFloat, ConcurrentCallsKeepTheirRanges) {
    std::vector<float> img(2000);
    // Distances from 0 to 9.995 m in 5 mm steps, so that half the image lies beyond the 5 m range
    // and all of it within the 10 m one.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<float>(i) * 0.005f;
    const auto colour = [&](float upper) {
        std::vector<uint8_t> out(img.size() * 3);
        yvtof_cmap_float(out.data(), static_cast<int>(out.size()), img.data(),
                         static_cast<int>(img.size()), YVTOF_CMAP_RGB, 0.0f, upper);
        return out;
    };
    const auto want5 = colour(5.0f);
    const auto want10 = colour(10.0f);
    // Without a difference a mixed-up range would go unnoticed. At 2.5 m the entry is 15000 for
    // the 5 m range and 22500 for the 10 m one.
    ASSERT_NE(want5, want10);
    // Each counter is written by one thread and read only after both joins, so neither needs a
    // lock.
    int bad5 = 0, bad10 = 0;
    std::thread a([&] {
        for (int i = 0; i < 300; ++i) bad5 += colour(5.0f) != want5;
    });
    std::thread b([&] {
        for (int i = 0; i < 300; ++i) bad10 += colour(10.0f) != want10;
    });
    a.join();
    b.join();
    EXPECT_EQ(bad5, 0);
    EXPECT_EQ(bad10, 0);
}

TEST(CmapFloatLifecycle, NeedsTheLibraryMap) {
    // No fixture here, so the test brings the library to the released state itself, whatever ran
    // before it.
    yvtof_uninit();
    const float in[] = {1.0f, 2.0f};
    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(yvtof_cmap_float(out, 6, in, 2, YVTOF_CMAP_RGB, 0.0f, 5.0f), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);

    yvtof_init("cmap_test.log");
    // ref_ is built with the same number of colours; if the library's count changes, the fixture
    // must follow.
    EXPECT_EQ(g_yv_cmap.color_num, 30000);
    EXPECT_EQ(yvtof_cmap_float(out, 6, in, 2, YVTOF_CMAP_RGB, 0.0f, 5.0f), 2);
    yvtof_uninit();
    EXPECT_EQ(g_yv_cmap.rgb_map, nullptr);
    // Releasing the library takes the map away again, and the call goes back to colouring nothing.
    EXPECT_EQ(yvtof_cmap_float(out, 6, in, 2, YVTOF_CMAP_RGB, 0.0f, 5.0f), 0);
}

}  // namespace
