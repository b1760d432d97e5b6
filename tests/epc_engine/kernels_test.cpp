// The vector kernels (SSE2, and AVX2 where the CPU has it) against the plain per-pixel code:
// the same codes, bit for bit, on random frames and calibration tables rich in the cases where
// integer, truncation and rounding rules bite.
#include <array>
#include <cstdio>
#include <cstring>
#include <random>

#include "calculation_kernels.h"
#include "engine_fixture.h"
#include "temperature.h"

using namespace epc;

namespace {

// The levels to compare with the plain code: SSE2 always, AVX2 and AVX-512 where they run.
std::vector<int> vector_levels() {
    std::vector<int> levels{kKernelSse2};
    for (int level : {kKernelAvx2, kKernelAvx512})
        if (kernelBestLevel() >= level) levels.push_back(level);
    if (kernelBestLevel() < kKernelAvx512)
        std::printf("this CPU has no AVX-512: its kernels are not compared\n");
    return levels;
}

// The one-pass kernels by level, each run where the CPU has it.
struct CodesKernel {
    int level;
    const char *name;
    void (*run)(const FourSampleRun &, const FourSampleCodes &);
    long (*tail)(uint16_t *, long, uint32_t, int, float *);
};
const CodesKernel kCodesKernels[] = {
    {kKernelAvx2, "AVX2", fourSampleCodesAvx2, distanceTailAvx2},
    {kKernelAvx512, "AVX-512", fourSampleCodesAvx512, distanceTailAvx512},
};

// The kernels of kCodesKernels this CPU runs.
std::vector<CodesKernel> codes_kernels() {
    std::vector<CodesKernel> kernels;
    for (const CodesKernel &k : kCodesKernels) {
        if (kernelBestLevel() >= k.level)
            kernels.push_back(k);
        else
            std::printf("this CPU has no %s: its kernels are not compared\n", k.name);
    }
    return kernels;
}

// Four samples of a pixel drawn from the classes that matter to the calculation.
Dcs random_pixel(std::mt19937 &rng) {
    auto uniform = [&rng](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    Dcs s;
    const int kind = uniform(0, 9);
    const int mid = uniform(600, 3500);
    switch (kind) {
        case 0:  // all equal: amplitude 0
            for (auto &d : s.d) d = uint16_t(mid);
            break;
        case 1:  // weak: amplitudes around the hysteresis band
            for (auto &d : s.d) d = uint16_t(mid + uniform(-40, 40));
            break;
        case 2: {  // on or next to an axis or a diagonal of the phase plane
            const int a = uniform(1, 500) * (uniform(0, 1) ? 1 : -1);
            const int b = uniform(0, 2) == 0 ? 0 : uniform(0, 1) ? a : uniform(-2, 2);
            const bool swap = uniform(0, 1);
            const int a1 = swap ? b : a, a2 = swap ? a : b;  // a1 = d3 - d1, a2 = d2 - d0
            s.d[0] = uint16_t(mid);
            s.d[2] = uint16_t(mid + a2);
            s.d[1] = uint16_t(mid);
            s.d[3] = uint16_t(mid + a1);
            break;
        }
        case 3:  // one sample out of the ADC range, or with bits above the twelve
            for (auto &d : s.d) d = uint16_t(uniform(1, 4094));
            s.d[uniform(0, 3)] =
                uint16_t(std::array<int, 5>{0, 4095, 0x1FFF, 0xF001, 0x1800}[uniform(0, 4)]);
            break;
        case 4:  // at the ADC limits: large amplitudes, still valid
            for (auto &d : s.d) d = uint16_t(uniform(0, 1) ? 1 : 4094);
            break;
        default:
            for (auto &d : s.d) d = uint16_t(uniform(0, 4095));
    }
    return s;
}

struct Geometry {
    int w, h;
};

// Frames of several sizes (an E1's, an E2's, a width that is no multiple of the vector
// width), each decoded frame after frame so that the hysteresis states carry over.
TEST(EpcKernels, FourSampleMethodEqualsThePlainCode) {
    for (const Geometry g : {Geometry{320, 240}, Geometry{160, 60}, Geometry{157, 14}}) {
        for (bool adcCheck : {true, false}) {
            // Engine 0 runs the plain code, one more engine per vector level.
            std::vector<EpcEngine *> engines;
            std::vector<int> levels{kKernelPlain};
            for (int l : vector_levels()) levels.push_back(l);
            for (int level : levels) {
                EpcEngine *x = engineCreate();
                ASSERT_NE(x, nullptr);
                configSetPartType(x, 2);
                pruInit(x);
                atan2lut_Init(x);
                pruSetSize(x, unsigned(g.w), unsigned(g.h / 2));
                apiEnableAdcOverflow(x, adcCheck ? 1 : 0);
                apiSetMinAmplitude(x, 30);
                apiSetHysteresis(x, 12);
                x->calculation.kernelLevel = level;
                engines.push_back(x);
            }
            std::mt19937 rng(uint32_t(g.w * 1000 + g.h + adcCheck));
            for (int frame = 0; frame < 3; ++frame) {
                auto raw = raw_frame(g.w, g.h, 4, [&](int, int) { return random_pixel(rng); });
                for (bool distance : {true, false}) {
                    std::vector<std::vector<uint16_t>> results;
                    std::vector<std::vector<float>> metres;
                    for (EpcEngine *x : engines) {
                        yvtof_frame_t f{};
                        f.frame_info.frame_size = uint32_t(raw.size() * 2);
                        f.frame_data = raw.data();
                        pruSetImage(x, &f);
                        const uint16_t *codes = nullptr;
                        // Distances with their tail as the driver runs it (metres, at a
                        // frequency of its own every frame).
                        std::vector<float> m(size_t(g.w * g.h), -1.0f);
                        const int khz = std::array<int, 3>{12000, 24000, 4500}[frame % 3];
                        const int n = distance
                                          ? apiGetDistanceMetres(x, &codes, m.data(), m.size(), khz)
                                          : apiGetAmplitudeSorted(x, &codes);
                        ASSERT_EQ(n, g.w * g.h);
                        results.emplace_back(codes, codes + n);
                        metres.push_back(std::move(m));
                    }
                    for (size_t i = 1; i < results.size(); ++i)
                        ASSERT_EQ(0, std::memcmp(metres[i].data(), metres[0].data(),
                                                 metres[0].size() * sizeof(float)))
                            << g.w << "x" << g.h << " level " << levels[i] << " frame " << frame;
                    for (size_t i = 1; i < results.size(); ++i)
                        ASSERT_EQ(results[i], results[0])
                            << g.w << "x" << g.h << " level " << levels[i] << " frame " << frame
                            << (distance ? " distance" : " amplitude") << " check " << adcCheck;
                }
            }
            for (EpcEngine *x : engines) engineDestroy(x);
        }
    }
}

// Sanity of the random frames above: they reach the markers, the band and the distance ends
// (the comparison is only as strong as the cases it sees).
TEST(EpcKernels, RandomFramesReachTheEdgeCases) {
    EpcEngine *x = engineCreate();
    ASSERT_NE(x, nullptr);
    configSetPartType(x, 2);
    pruInit(x);
    atan2lut_Init(x);
    apiEnableAdcOverflow(x, 1);
    apiSetMinAmplitude(x, 30);
    apiSetHysteresis(x, 12);
    std::mt19937 rng(7);
    auto raw = raw_frame(320, 240, 4, [&](int, int) { return random_pixel(rng); });
    yvtof_frame_t f{};
    f.frame_info.frame_size = uint32_t(raw.size() * 2);
    f.frame_data = raw.data();
    pruSetImage(x, &f);
    const uint16_t *codes = nullptr;
    ASSERT_EQ(apiGetDistanceSorted(x, &codes), 76800);
    int overflow = 0, low = 0, zero = 0, top = 0, exact15000 = 0;
    for (int i = 0; i < 76800; ++i) {
        overflow += codes[i] == kCodeAdcOverflow;
        low += codes[i] == kCodeLowAmplitude;
        zero += codes[i] == 0;
        top += codes[i] >= 29990 && codes[i] <= 29999;
        exact15000 += codes[i] == 15000;
    }
    EXPECT_GT(overflow, 1000);
    EXPECT_GT(low, 1000);
    EXPECT_GT(zero, 10);
    EXPECT_GT(top, 10);
    EXPECT_GT(exact15000, 10);
    engineDestroy(x);
}

// Method-2 DRNU correction: a random calibration (monotonic references with random steps,
// some broken walks, flat pixels), a read-out window that is shifted against the calibrated
// one, temperature shifts either way, input codes across the whole range.
class Drnu2Kernels : public EngineTest {
  protected:
    static constexpr int kCalW = 320, kCalH = 240, kPlane = kCalW * kCalH;

    // smooth: every pixel with nearly the same response, so that neighbours share their steps.
    void load_calibration(int numDist, std::mt19937 &rng, bool smooth = false) {
        auto uniform = [&rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        std::vector<uint8_t> bytes(size_t(numDist) * kPlane * 2);
        std::vector<int> level(kPlane);
        for (int p = 0; p < kPlane; ++p) level[p] = smooth ? 500 + p % 3 : uniform(0, 3000);
        for (int k = 0; k < numDist; ++k) {
            const int shared = uniform(1, 1200 / numDist + 40);
            for (int p = 0; p < kPlane; ++p) {
                level[p] += smooth               ? shared
                            : uniform(0, 9) == 0 ? 0
                                                 : uniform(1, 1200 / numDist + 40);
                int v = level[p];
                if (p % 97 == 5 && k == numDist / 2) v = uniform(0, 65535);  // breaks the walk
                if (p % 89 == 3) v = 700;                                    // flat: lo = hi
                bytes[2 * (size_t(k) * kPlane + p)] = uint8_t(v & 0xFF);
                bytes[2 * (size_t(k) * kPlane + p) + 1] = uint8_t((v >> 8) & 0xFF);
            }
        }
        ASSERT_EQ(calibrationParseDistanceImages(e, 1, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(calibrateGetNumDistances(e), numDist);
    }

    // smooth: the ordinary codes vary little along runs of 32 pixels.
    std::vector<uint16_t> random_image(int n, std::mt19937 &rng, bool smooth = false) {
        auto uniform = [&rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        std::vector<uint16_t> image(static_cast<size_t>(n));
        int centre = 0;
        for (size_t i = 0; i < image.size(); ++i) {
            uint16_t &v = image[i];
            if (i % 32 == 0) centre = uniform(600, 1400);
            switch (uniform(0, 7)) {
                case 0:
                    v = uint16_t(std::array<int, 3>{65300, 65400, 65500}[uniform(0, 2)]);
                    break;
                case 1:  // near 0 and near the end of the range
                    v = uint16_t(uniform(0, 1) ? uniform(0, 40) : uniform(29960, 30040));
                    break;
                case 2:  // just below the markers
                    v = uint16_t(uniform(65250, 65299));
                    break;
                default:
                    v = uint16_t(smooth ? centre + uniform(-2, 2) : uniform(0, 12000));
            }
        }
        return image;
    }
};

TEST_F(Drnu2Kernels, EqualsThePlainCode) {
    unit_range();
    e->chip.currentFreq = 1;
    e->calibration.gStepCalMM = 37.5;
    e->correction.enableDRNU = 2;
    e->calibration.gTempCal = 300;
    struct Case {
        int w, h, numDist, tlX, tlY, temperature;
        bool smooth = false;
    };
    // Window at the calibrated origin, shifted inwards, shifted outwards (pixels without
    // reference); temperatures above, below and at the calibration one.
    const Case cases[] = {
        {320, 240, 50, 4, 6, 340},      {160, 60, 12, 4, 6, 250}, {157, 30, 20, 11, 9, 300},
        {320, 240, 7, 1, 3, 410},       {320, 240, 2, 4, 6, 150}, {320, 240, 50, 4, 6, 330, true},
        {157, 60, 30, 6, 7, 280, true},
    };
    for (const Case &c : cases) {
        std::mt19937 rng(uint32_t(c.w + 7 * c.numDist + c.tlX));
        load_calibration(c.numDist, rng, c.smooth);
        pruSetSize(e, unsigned(c.w), unsigned(c.h / 2));
        e->pru.tlX = uint16_t(c.tlX);
        e->pru.tlY = uint8_t(c.tlY);
        e->correction.enableTemperature = c.temperature != 300;
        const int16_t readings[4] = {int16_t(c.temperature), int16_t(c.temperature),
                                     int16_t(c.temperature), int16_t(c.temperature)};
        temperatureSetTemperatureByFrameHeader(e, readings);
        for (int frame = 0; frame < 2; ++frame) {
            const auto input = random_image(c.w * c.h, rng, c.smooth);
            e->calculation.kernelLevel = kKernelPlain;
            auto expected = input;
            calculationCorrectDRNU2_opt(e, expected.data(), expected.data());
            ASSERT_NE(expected, input);
            for (int level : vector_levels()) {
                e->calculation.kernelLevel = level;
                auto got = input;
                calculationCorrectDRNU2_opt(e, got.data(), got.data());
                ASSERT_EQ(got, expected)
                    << c.w << "x" << c.h << " steps " << c.numDist << " window " << c.tlX << ","
                    << c.tlY << " level " << level << " frame " << frame;
            }
        }
    }
}

}  // namespace

namespace {

// The two method-2 kernels alone against their formulas written out, over rows of every
// length up to beyond a vector, with quotients that land exactly on or next to integers
// (where a change of operation order shows in the truncation or the rounding).
TEST(EpcKernels, Drnu2KernelsEqualTheirFormulas) {
    using Starts = void (*)(const DrnuStartRow &, int32_t *);
    using Interpolate = void (*)(const DrnuInterpolateRow &, double *);
    std::vector<std::pair<Starts, Interpolate>> kernels{{drnuStartsSse2, drnuInterpolateSse2}};
    if (kernelBestLevel() >= kKernelAvx2) kernels.emplace_back(drnuStartsAvx2, drnuInterpolateAvx2);
    std::mt19937 rng(99);
    auto uniform = [&rng](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (const auto &[starts, interpolate] : kernels) {
        for (int n = 1; n <= 41; ++n) {
            for (int round = 0; round < 40; ++round) {
                const int numDist = uniform(2, 50);
                const double shift = uniform(0, 2) == 0 ? 0.0 : uniform(-3000, 3000) / 16.0 * 1.7;
                const double stepLSB = uniform(0, 1) ? 100.0 : 30000.0 / 7.0 * uniform(1, 9) / 13.0;
                std::vector<uint16_t> in(n), lo(n), hi(n);
                std::vector<double> v(n), k(n), d0(n), d1(n);
                for (int j = 0; j < n; ++j) {
                    lo[j] = uint16_t(uniform(0, 20000));
                    // Spans that divide evenly by numDist, so exact quotients occur.
                    hi[j] = uint16_t(
                        lo[j] + (uniform(0, 1) ? numDist * uniform(1, 200) : uniform(2, 9000)));
                    in[j] = uint16_t(uniform(lo[j] + 1, hi[j] - 1) + int(shift));
                    v[j] = in[j] - shift;
                    k[j] = uniform(0, 49);
                    d0[j] = uniform(0, 30000);
                    d1[j] = d0[j] + uniform(1, 3) * (uniform(0, 1) ? 1 : 7);
                    v[j] = uniform(0, 1) ? d0[j] + (d1[j] - d0[j]) / 2 : v[j];
                }
                std::vector<int32_t> got(n + 1, -7);
                starts(DrnuStartRow{in.data(), lo.data(), hi.data(), n, shift, double(numDist)},
                       got.data());
                for (int j = 0; j < n; ++j) {
                    const double vj = in[j] - shift;
                    if (!(vj > lo[j] && vj < hi[j])) continue;  // start unspecified
                    ASSERT_EQ(got[j], int32_t((vj - lo[j]) * numDist / (hi[j] - lo[j])))
                        << "n " << n << " pixel " << j;
                }
                EXPECT_EQ(got[n], -7) << "written past the row";
                std::vector<double> x(n + 1, -7.0);
                interpolate(
                    DrnuInterpolateRow{v.data(), k.data(), d0.data(), d1.data(), n, stepLSB},
                    x.data());
                for (int j = 0; j < n; ++j) {
                    const double want = stepLSB * k[j] + stepLSB * (v[j] - d0[j]) / (d1[j] - d0[j]);
                    ASSERT_EQ(std::memcmp(&x[j], &want, sizeof want), 0)
                        << "n " << n << " pixel " << j;
                }
                EXPECT_EQ(x[n], -7.0) << "written past the row";
            }
        }
    }
}

}  // namespace

namespace {

// The offset addition over every 16-bit code against its rule: markers stay, any other code
// plus the offset is reduced modulo 30000 into 0..29999.
TEST_F(EngineTest, OffsetAdditionOverEveryCode) {
    pruSetSize(e, 256, 128);
    for (int offset : {-7182, 0, 1, 15000, 29999, -29999, 30000, 61234}) {
        e->calibration.offsetPhase = offset;
        std::vector<uint16_t> image(65536);
        for (int v = 0; v < 65536; ++v) image[size_t(v)] = uint16_t(v);
        calculationAddOffset(e, image.data());
        for (int v = 0; v < 65536; ++v) {
            const bool marker = v == 65300 || v == 65400 || v == 65500;
            const int want = marker ? v : ((v + offset) % 30000 + 30000) % 30000;
            ASSERT_EQ(image[size_t(v)], want) << "code " << v << " offset " << offset;
        }
    }
}

}  // namespace

namespace {

// The one-pass distance kernel alone over 14-bit samples (the widest the vector path takes),
// against the plain formulas: the double square root halved and truncated, the octant table
// look-up and the hysteresis. Pairs of differences at full scale, on the axes and diagonals
// (exact squares and quotients), and next to them, where a single-precision estimate is off.
TEST_F(EngineTest, DistanceCodeKernelEqualsTheFormulas) {
    const std::vector<CodesKernel> kernels = codes_kernels();
    if (kernels.empty()) GTEST_SKIP() << "this CPU has no AVX2";
    for (const CodesKernel &kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        std::mt19937 rng(2027);
        auto uniform = [&rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        const int upper = 300, lower = 260;
        for (int round = 0; round < 400; ++round) {
            const uint32_t n = uint32_t(uniform(1, 1000));
            std::vector<uint16_t> s[4];
            for (auto &v : s) v.resize(n);
            std::vector<uint8_t> states(n), wantStates(n);
            for (uint32_t i = 0; i < n; ++i) {
                int a1 = uniform(-16383, 16383), a2 = uniform(-16383, 16383);
                switch (uniform(0, 6)) {
                    case 0:
                        a1 = 0;
                        break;
                    case 1:
                        a2 = uniform(0, 1) ? a1 : -a1;
                        break;
                    case 2:
                        a2 = a1 + uniform(-1, 1);
                        break;
                    case 3:
                        a1 = uniform(-600, 600), a2 = uniform(-600, 600);
                        break;  // the band
                    case 4: {   // 4096 y / x just below an integer: x odd, 4096 y = -1 mod x
                        const int x = uniform(4096, 8191) * 2 + 1;
                        long inverse = 1;  // of 4096 mod x: ((x + 1) / 2)^12
                        for (int k = 0; k < 12; ++k) inverse = inverse * ((x + 1) / 2) % x;
                        a1 = int((x - inverse) % x);
                        a2 = x;
                        break;
                    }
                    default:
                        break;
                }
                const int d0 = a2 < 0 ? -a2 : 0, d1 = a1 < 0 ? -a1 : 0;
                s[0][i] = uint16_t(d0);
                s[2][i] = uint16_t(d0 + a2);
                s[1][i] = uint16_t(d1);
                s[3][i] = uint16_t(d1 + a1);
                states[i] = wantStates[i] = uint8_t(uniform(0, 1));
            }
            std::vector<uint16_t> codes(n + 1, 7);
            const FourSampleRun run{s[0].data(), s[1].data(), s[2].data(), s[3].data(), n,
                                    0x3FFF,      0,           0x3FFF,      false};
            kernel.run(run, FourSampleCodes{states.data(), codes.data(), e->atanLUT, upper, lower});
            for (uint32_t i = 0; i < n; ++i) {
                const int a1 = int{s[3][i]} - s[1][i], a2 = int{s[2][i]} - s[0][i];
                const int amp = int(std::sqrt(double(a1) * a1 + double(a2) * a2) * 0.5);
                const uint8_t valid = amp >= upper ? 1 : amp < lower ? 0 : wantStates[i];
                int distance = atan2_lut(e, a1, a2) + 15000;
                if (distance >= kPhaseUnits) distance -= kPhaseUnits;
                ASSERT_EQ(codes[i], valid ? distance : kCodeLowAmplitude)
                    << "a1 " << a1 << " a2 " << a2 << " amplitude " << amp;
                ASSERT_EQ(states[i], valid) << "a1 " << a1 << " a2 " << a2;
            }
            ASSERT_EQ(codes[n], 7) << "written past the run";
        }
    }
}

}  // namespace

namespace {

// The one-pass tail over every 16-bit code against the plain passes it replaces: the offset
// addition, the automatic exposure's count and the metres, at several offsets and modulation
// frequencies, over lengths that leave a partial vector.
TEST_F(EngineTest, DistanceTailKernelEqualsThePlainPasses) {
    const std::vector<CodesKernel> kernels = codes_kernels();
    if (kernels.empty()) GTEST_SKIP() << "this CPU has no AVX2";
    pruSetSize(e, 256, 128);
    for (const CodesKernel &kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        for (int offset : {-7182, 0, 1, 15000, 29999, 61234}) {
            for (int khz : {12000, 0, 24000, 10000, 6000, 36000, 4500}) {
                for (long n : {65536L, 65531L, 5L}) {
                    e->calibration.offsetPhase = offset;
                    std::vector<uint16_t> want(65536), got(65536);
                    for (int v = 0; v < 65536; ++v)
                        want[size_t(v)] = got[size_t(v)] = uint16_t(v * 7919);
                    calculationAddOffset(e, want.data());
                    long over = 0;
                    for (long i = 0; i < n; ++i) over += want[size_t(i)] > 65399;
                    std::vector<float> metres(size_t(n) + 1, -1.0f);
                    ASSERT_EQ(
                        kernel.tail(got.data(), n, calculationOffsetPhase(e), khz, metres.data()),
                        over)
                        << offset << " " << khz << " " << n;
                    for (long i = 0; i < n; ++i) {
                        ASSERT_EQ(got[size_t(i)], want[size_t(i)])
                            << "code " << i << " offset " << offset;
                        const float m = calculationCodeMetres(want[size_t(i)], khz);
                        ASSERT_EQ(std::memcmp(&metres[size_t(i)], &m, sizeof m), 0)
                            << "code " << want[size_t(i)] << " kHz " << khz;
                    }
                    EXPECT_EQ(metres[size_t(n)], -1.0f) << "written past the codes";
                }
            }
        }
    }
}

}  // namespace
