// The vectorised frame-file conversions against plain loops written from the conversion
// rules, for every kernel set this CPU runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "yv_frame_convert.h"

namespace {

// ---- the rules, in extended precision as they are stated ----

template <typename Int>
Int truncate_extended(long double v) {
    // The lower bound reaches past the minimum because the cast truncates toward zero: for
    // int32_t, -2147483648.5 still becomes -2147483648, while 2147483648.0 is already one too far.
    // The negated test also catches NaN, since comparisons with NaN are false. Casting an
    // out-of-range value would be undefined, so those inputs get the type's minimum, the result
    // x86 truncating conversions give for them.
    constexpr long double kLimit = static_cast<long double>(std::numeric_limits<Int>::max()) + 1.0L;
    if (!(v > -kLimit - 1.0L && v < kLimit)) return std::numeric_limits<Int>::min();
    return static_cast<Int>(v);
}
// A 24-bit float mantissa times 1000 fits a 64-bit long double mantissa, so nothing rounds before
// the truncation. Going through int32_t keeps the low 16 bits: 70.0 gives 70000, stored as 4464.
// NaN and values outside int32_t become INT32_MIN, whose low 16 bits are 0.
uint16_t rule_dist_u16(float v) {
    return static_cast<uint16_t>(truncate_extended<int32_t>(static_cast<long double>(v) * 1000.0f));
}
// The 64-bit intermediate lets millimetres beyond 32 bits wrap: 5000000.0 gives 5000000000, stored
// as 705032704. Values outside int64_t give 0, the low half of INT64_MIN.
uint32_t rule_dist_u32(float v) {
    return static_cast<uint32_t>(truncate_extended<int64_t>(static_cast<long double>(v) * 1000.0f));
}
uint16_t rule_gray_u16(float v) {
    return static_cast<uint16_t>(truncate_extended<int32_t>(v));
}
// Keeps the low 8 bits, so 300.7 becomes 300 and then 44, and -1.0 becomes 255. The step through
// int16_t leaves those bits as they are.
uint8_t rule_gray_u8(float v) {
    return static_cast<uint8_t>(static_cast<int16_t>(truncate_extended<int32_t>(v)));
}
// Divides in double, where each uint32_t is exact, and rounds to float last. A float division
// would first have to round codes such as 16777217, which has no float of its own.
float rule_code_to_metres(uint32_t code) {
    return static_cast<float>(code / 1000.0);
}

// One kernel table with the label that failure traces print. The table is borrowed, not owned.
struct KernelSet {
    const char *name;
    const yv_frame_kernels *kernels;
};

// The baseline set is there on any CPU; the AVX2 getter returns null where the CPU cannot run that
// set, so its pointer is tested before it is added. The printed note keeps a run with less
// coverage from looking like a full one.
std::vector<KernelSet> kernel_sets() {
    std::vector<KernelSet> sets = {{"baseline", yv_frame_kernels_baseline()}};
    if (yv_frame_kernels_avx2() != nullptr) {
        sets.push_back({"avx2", yv_frame_kernels_avx2()});
    } else {
        std::printf("this CPU has no AVX2 + FMA: only the baseline kernels are tested\n");
    }
    return sets;
}

// Copies the bits instead of converting the number, which is the way to reach NaN payloads and
// denormals.
float from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Values a kernel can get wrong: markers, the range edges of each integer format and of
// exact float arithmetic, their float neighbours, non-finite values, then random
// distances, random gray values and random bit patterns, shuffled so every kind lands in
// every lane.
std::vector<float> tricky_floats(std::mt19937 &rng) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> edges = {0.0f,
                                -0.0f,
                                65.3f,
                                65.4f,
                                65.5f,
                                1.2345f,
                                0.9f,
                                -0.0005f,
                                0.001f,
                                70.0f,
                                16777.216f,  // x 1000 = 2^24
                                -16777.216f,
                                2147483.648f,  // x 1000 = 2^31
                                -2147483.648f,
                                4294967.296f,  // x 1000 = 2^32
                                65535.0f,
                                65536.0f,
                                16777216.0f,    // 2^24
                                2147483648.0f,  // 2^31
                                -2147483648.0f,
                                9.2233720e15f,  // x 1000 near 2^63
                                -9.2233720e15f,
                                9.2233720e18f,  // 2^63
                                255.9f,
                                300.7f,
                                -1.0f,
                                std::numeric_limits<float>::denorm_min(),
                                -std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::min(),
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                inf,
                                -inf,
                                std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(),
                                from_bits(0x7F800001u)};  // a signalling NaN
    std::vector<float> values;
    // Non-finite edges go in once, without neighbours. Stepping up from the largest finite float
    // gives infinity, which is a wanted value too.
    for (float e : edges) {
        values.push_back(e);
        if (std::isfinite(e)) {
            values.push_back(std::nextafter(e, inf));
            values.push_back(std::nextafter(e, -inf));
        }
    }
    // Whole millimetres and their neighbours: where a rounded product would truncate wrong.
    std::uniform_int_distribution<int> mm(-70000, 70000);
    // For example 900 gives 0.9f, which is really 0.8999999762. Its exact product truncates to
    // 899, while a product rounded to float would be 900.
    for (int i = 0; i < 2000; ++i) {
        const float v = static_cast<float>(mm(rng)) / 1000.0f;
        values.insert(values.end(), {v, std::nextafter(v, inf), std::nextafter(v, -inf)});
    }
    // Both ranges run past what 16 bits hold, 65.535 m and 65535, so wrapped results turn up among
    // the ordinary values as well.
    std::uniform_real_distribution<float> metres(-1.0f, 70.0f), gray(-10.0f, 70000.0f);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 4000; ++i) {
        values.push_back(metres(rng));
        values.push_back(gray(rng));
        values.push_back(from_bits(bits(rng)));
    }
    std::shuffle(values.begin(), values.end(), rng);
    return values;
}

// Sizes below, at and past each vector width, and one with a ragged tail.
constexpr size_t kSizes[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 1001};

// Runs one kernel over many lengths and start offsets and compares each output with the scalar
// rule. Out is deduced from the kernel pointer, so the rule must return the same integer type.
template <typename Out, typename Rule>
void check_save(const char *what, void (*kernel)(const float *, Out *, size_t), Rule rule,
                const std::vector<float> &values) {
    SCOPED_TRACE(what);
    // Every size starting at a few offsets, then the whole set.
    std::vector<size_t> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.push_back(values.size());
    for (size_t n : sizes) {
        // Offsets 1 and 5 move the source off vector alignment and put each value in another lane.
        // The full-length run fits only at offset 0; the check below skips the others.
        for (size_t start : {size_t{0}, size_t{1}, size_t{5}}) {
            if (start + n > values.size()) continue;
            // One extra element holds a marker, so a vector store that runs over the tail shows
            // up. With n = 0 the marker is all there is, and it must survive.
            std::vector<Out> got(n + 1, static_cast<Out>(0x5A));
            kernel(values.data() + start, got.data(), n);
            for (size_t i = 0; i < n; ++i) {
                const float v = values[start + i];
                ASSERT_EQ(got[i], rule(v))
                    << "value " << v << " (bits " << std::hex << std::bit_cast<uint32_t>(v)
                    << std::dec << ") at " << i << " of " << n;
            }
            EXPECT_EQ(got[n], static_cast<Out>(0x5A)) << "wrote past " << n << " values";
        }
    }
}

TEST(FrameConvert, SavingConversionsFollowTheRules) {
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937 rng(20261218);
    const std::vector<float> values = tricky_floats(rng);
    for (const KernelSet &set : kernel_sets()) {
        SCOPED_TRACE(set.name);
        check_save("distance U16", set.kernels->dist_to_u16, rule_dist_u16, values);
        check_save("distance U32", set.kernels->dist_to_u32, rule_dist_u32, values);
        check_save("gray U16", set.kernels->gray_to_u16, rule_gray_u16, values);
        check_save("gray U8", set.kernels->gray_to_u8, rule_gray_u8, values);
    }
}

// Loads widen in place: the codes sit at the end of the floats' room, as the loader reads
// them, and the result must equal the rule for every code.
template <typename Code, typename Rule>
void check_load(const char *what, void (*kernel)(const uint8_t *, float *, size_t), Rule rule,
                const std::vector<Code> &codes) {
    SCOPED_TRACE(what);
    std::vector<size_t> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.push_back(codes.size());
    for (size_t n : sizes) {
        // The 8-bit table has just 256 codes, so size 1001 is skipped for it.
        if (n > codes.size()) continue;
        for (bool in_place : {false, true}) {
            std::vector<float> room(n + 1, -7.0f);
            std::vector<uint8_t> apart(n * sizeof(Code));
            // For 8 U16 codes the floats take 32 bytes and the codes start at byte 16. After i
            // values a front-to-back kernel has written 4i bytes and read up to 16 + 2i, so it
            // never overwrites an unread code. For 32-bit codes the offset is 0 and both start
            // together.
            uint8_t *raw = in_place ? reinterpret_cast<uint8_t *>(room.data()) +
                                          n * (sizeof(float) - sizeof(Code))
                                    : apart.data();
            // An empty vector may hand out a null pointer, which memcpy must not get even for zero
            // bytes.
            if (n > 0) std::memcpy(raw, codes.data(), n * sizeof(Code));
            kernel(raw, room.data(), n);
            // The unary plus promotes an 8-bit code to int, so a failure prints a number and not a
            // character.
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(room[i], rule(codes[i])) << "code " << +codes[i] << " at " << i << " of "
                                                   << n << (in_place ? " in place" : "");
            EXPECT_EQ(room[n], -7.0f);
        }
    }
}

TEST(FrameConvert, LoadingConversionsFollowTheRules) {
    std::mt19937 rng(7);
    // Every 16-bit code and every 8-bit code, shuffled; 32-bit codes at the edges of the
    // float-exact range, of the sign bit and random.
    std::vector<uint16_t> codes16(65536);
    // The counter is wider than the code: a uint16_t would wrap to 0 before reaching 65536 and the
    // loop would not end.
    for (uint32_t c = 0; c < codes16.size(); ++c) codes16[c] = static_cast<uint16_t>(c);
    std::shuffle(codes16.begin(), codes16.end(), rng);
    std::vector<uint8_t> codes8(256);
    for (uint32_t c = 0; c < codes8.size(); ++c) codes8[c] = static_cast<uint8_t>(c);
    std::shuffle(codes8.begin(), codes8.end(), rng);
    std::vector<uint32_t> codes32;
    for (uint32_t edge : {0u, 1u, 65300u, 65400u, 65500u, 16777215u, 16777216u, 16777217u,
                          2097152000u, 2147483647u, 2147483648u, 4294967295u}) {
        // Adds the edge and both neighbours. Unsigned wrap is intended: below 0 comes 4294967295,
        // and above 4294967295 comes 0.
        for (uint32_t d = 0; d < 3; ++d) codes32.push_back(edge + d - 1);
    }
    // The default range covers all 32 bits, where small codes are rare. The second range stays
    // around 2^24, where floats stop holding each integer.
    std::uniform_int_distribution<uint32_t> any, small(0, 20000000);
    for (int i = 0; i < 20000; ++i) codes32.push_back(i % 2 ? any(rng) : small(rng));
    std::shuffle(codes32.begin(), codes32.end(), rng);

    // Gray codes load without scaling, and both widths are below 2^24, so the expected floats are
    // exact.
    const auto gray16 = [](uint16_t c) { return static_cast<float>(c); };
    const auto gray8 = [](uint8_t c) { return static_cast<float>(c); };
    for (const KernelSet &set : kernel_sets()) {
        SCOPED_TRACE(set.name);
        check_load("distance U16", set.kernels->u16_to_dist, rule_code_to_metres, codes16);
        check_load("distance U32", set.kernels->u32_to_dist, rule_code_to_metres, codes32);
        check_load("gray U16", set.kernels->u16_to_gray, gray16, codes16);
        check_load("gray U8", set.kernels->u8_to_gray, gray8, codes8);
    }
}

}  // namespace
