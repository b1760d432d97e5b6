// The frame-data copy: placements of the destination around the short-distance boundaries,
// sizes around the vector width and the threshold, and tails, under each rule; exact bytes,
// nothing outside. The rule of a CPU, and this CPU's read from cpuid against the kernel's
// account of the same CPU.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "yv_copy.h"

namespace {

struct ForcedRule {
    explicit ForcedRule(yv_copy_rule r) { yv_copy_force_rule(r); }
    ~ForcedRule() { yv_copy_force_rule(yv_copy_rule::by_cpu); }
};

TEST(FrameCopy, EveryPlacementAndTailCopiesExactlyTheBytesUnderEitherRule) {
    // One page-aligned arena: the source at its start, the destination a whole number of
    // pages later plus the distance under test, so each distance modulo 4 KiB is reached.
    constexpr size_t kPage = 4096, kMax = 3 * kPage + 63;
    constexpr size_t kSizes[] = {0, 1, 63, 64, 65, 2047, 2048, 2049, 2111, 4096, kMax};
    std::vector<uint8_t> arena(8 * kPage + 2 * kMax + kPage);
    auto *base = reinterpret_cast<uint8_t *>(
        (reinterpret_cast<uintptr_t>(arena.data()) + kPage - 1) & ~uintptr_t(kPage - 1));
    uint8_t *src = base;
    for (size_t i = 0; i < kMax; ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
    for (yv_copy_rule rule : {yv_copy_rule::by_cpu, yv_copy_rule::memcpy, yv_copy_rule::guarded}) {
        ForcedRule forced(rule);
        for (size_t distance : {size_t{0}, size_t{1}, size_t{16}, size_t{36}, size_t{63},
                                size_t{64}, size_t{65}, size_t{2048}, size_t{4095}}) {
            uint8_t *dst = base + 4 * kPage + distance;
            for (size_t n : kSizes) {
                SCOPED_TRACE(testing::Message() << "rule " << int(rule) << ", distance " << distance
                                                << ", " << n << " bytes");
                // Guard bytes around the destination show a write outside it.
                std::memset(dst - 1, 0xEE, n + 2);
                yv_copy_frame_bytes(dst, src, n);
                EXPECT_EQ(dst[-1], 0xEE);
                EXPECT_EQ(dst[n], 0xEE);
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], src[i]) << "byte " << i;
            }
        }
    }
}

TEST(FrameCopy, ForcedRuleIsInForceUntilReleased) {
    const yv_copy_rule cpu = yv_copy_rule_of_this_cpu();
    EXPECT_EQ(yv_copy_rule_in_force(), cpu);
    for (yv_copy_rule r : {yv_copy_rule::memcpy, yv_copy_rule::guarded}) {
        ForcedRule forced(r);
        EXPECT_EQ(yv_copy_rule_in_force(), r);
    }
    EXPECT_EQ(yv_copy_rule_in_force(), cpu);
}

TEST(FrameCopy, OnlyTheCoresWithTheSlowPlacementAreGuarded) {
    const struct {
        const char *cpu;
        bool amd;
        unsigned family, model;
        yv_copy_rule rule;
    } cases[] = {
        {"Zen 2", true, 0x17, 0x31, yv_copy_rule::guarded},
        {"Zen 3", true, 0x19, 0x21, yv_copy_rule::guarded},
        {"Zen 4", true, 0x19, 0x61, yv_copy_rule::guarded},
        {"Zen 5", true, 0x1A, 0x02, yv_copy_rule::memcpy},
        {"K10", true, 0x10, 0x04, yv_copy_rule::memcpy},
        {"Intel family 6 with AMD's numbers", false, 0x19, 0x21, yv_copy_rule::memcpy},
        {"Sapphire Rapids", false, 0x06, 0x8F, yv_copy_rule::memcpy},
    };
    for (const auto &c : cases)
        EXPECT_EQ(yv_copy_rule_for_cpu(c.amd, c.family, c.model), c.rule) << c.cpu;
}

TEST(FrameCopy, ThisCpusRuleFollowsItsFamilyAsTheKernelReportsIt) {
    std::ifstream info("/proc/cpuinfo");
    if (!info) GTEST_SKIP() << "no /proc/cpuinfo";
    std::string line, vendor;
    int family = -1, model = -1;
    while (std::getline(info, line) && (vendor.empty() || family < 0 || model < 0)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = line.substr(colon + 1);
        if (key == "vendor_id") vendor = value.substr(value.find_first_not_of(' '));
        if (key == "cpu family") family = std::stoi(value);
        if (key == "model") model = std::stoi(value);
    }
    if (vendor.empty() || family < 0 || model < 0) GTEST_SKIP() << "no x86 CPU description";
    EXPECT_EQ(yv_copy_rule_of_this_cpu(),
              yv_copy_rule_for_cpu(vendor == "AuthenticAMD", unsigned(family), unsigned(model)))
        << vendor << " family " << family << " model " << model;
}

}  // namespace
