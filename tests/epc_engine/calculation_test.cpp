// Distance and amplitude calculation: arc tangent, per-pixel arithmetic and markers, read-out
// order, the 2- and 4-sample methods, hysteresis, the frame hand-over and automatic exposure.
#include <cmath>
#include <numbers>

#include "adapter_saturation.h"
#include "calculator.h"
#include "engine_fixture.h"
#include "hysteresis.h"

using namespace epc;

namespace {

TEST_F(EngineTest, Atan2WorkedExamples) {
    const struct {
        int y, x, phase;
    } cases[] = {{0, 2000, 0},      {1000, 1000, 3750}, {2000, 0, 7500}, {1000, -1000, 11250},
                 {0, -2000, 15000}, {-2000, 0, 22500},  {0, 0, 0},       {-1000, 1000, 26250}};
    for (const auto &c : cases) EXPECT_EQ(atan2_lut(e, c.y, c.x), c.phase) << c.y << "," << c.x;
    EXPECT_EQ(e->atanLUT[0], 0);
    EXPECT_EQ(e->atanLUT[4095], 3750);
}

// Every octant: the table phase stays within two units of the exact phase.
TEST_F(EngineTest, Atan2FollowsTheExactPhaseAllAround) {
    for (int deg10 = 0; deg10 < 3600; deg10 += 7) {
        const double a = deg10 / 10.0 * std::numbers::pi / 180.0;
        const int x = static_cast<int>(std::lround(3000 * std::cos(a)));
        const int y = static_cast<int>(std::lround(3000 * std::sin(a)));
        double exact = std::atan2(y, x) * 30000.0 / (2 * std::numbers::pi);
        if (exact < 0) exact += 30000.0;
        double diff = std::fabs(atan2_lut(e, y, x) - exact);
        diff = std::min(diff, 30000.0 - diff);
        EXPECT_LE(diff, 2.0) << "angle " << deg10 / 10.0;
    }
}

struct PixelCase {
    Dcs dcs;
    uint16_t distance, amplitude;
};

TEST_F(EngineTest, FourSamplePixelArithmetic) {
    const PixelCase cases[] = {
        {{{1000, 2000, 3000, 2000}}, 15000, 1000},     // phase 0
        {{{3000, 2000, 1000, 2000}}, 0, 1000},         // phase pi
        {{{2000, 1000, 2000, 3000}}, 22500, 1000},     // arg1 = 2000
        {{{2000, 3000, 2000, 1000}}, 7500, 1000},      // arg1 = -2000
        {{{1500, 1500, 2500, 2500}}, 18750, 707},      // arg1 = arg2 = 1000
        {{{2000, 2000, 2000, 2000}}, 15000, 0},        // thresholds at 0: amplitude 0 passes
        {{{0, 2000, 2000, 2000}}, 65500, 65500},       // below adcMin
        {{{2000, 4095, 2000, 2000}}, 65500, 65500},    // above adcMax
        {{{2000, 2000, 0x1FFF, 2000}}, 65500, 65500},  // masked to 4095
        {{{1, 2000, 4094, 2000}}, 15000, 2046},        // the limits themselves pass
    };
    calculatorInit(e, 2);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.dcs.d[0] << " " << c.dcs.d[1] << " " << c.dcs.d[2] << " " << c.dcs.d[3]);
        calculatorSetArgs4DCS(e, c.dcs.d[0], c.dcs.d[1], c.dcs.d[2], c.dcs.d[3], 7, 7);
        const uint32_t both = calculatorGetDistAndAmpSine(e);
        EXPECT_EQ(both & 0xFFFF, c.distance);
        EXPECT_EQ(both >> 16, c.amplitude);
        EXPECT_EQ(calculatorGetAmpSine(e), c.amplitude);
    }
}

TEST_F(EngineTest, OverflowCheckOffComputesThePixel) {
    apiEnableAdcOverflow(e, 0);
    calculatorInit(e, 2);
    calculatorSetArgs4DCS(e, 0x1FFF, 2000, 2000, 2000, 0, 0);  // d0 = 4095, arg2 = -2095
    const uint32_t both = calculatorGetDistAndAmpSine(e);
    EXPECT_EQ(both & 0xFFFF, 0u);
    EXPECT_EQ(both >> 16, 1047u);
}

TEST_F(EngineTest, LowAmplitudeMarkerAndHysteresis) {
    calculatorInit(e, 2);
    apiSetMinAmplitude(e, 30);
    apiSetHysteresis(e, 20);  // thresholds 30 and 10, as after start-up
    auto pixel = [&](int amplitude) {
        // d2 - d0 = 2 x amplitude, d1 = d3: amplitude, phase 0.
        calculatorSetArgs4DCS(e, uint16_t(2000 - amplitude), 2000, uint16_t(2000 + amplitude), 2000,
                              42, 42);
        return calculatorGetDistAndAmpSine(e) & 0xFFFF;
    };
    EXPECT_EQ(pixel(0), kCodeLowAmplitude);   // all samples equal, upper threshold 30
    EXPECT_EQ(pixel(20), kCodeLowAmplitude);  // in the band, never valid yet
    EXPECT_EQ(pixel(35), 15000u);
    EXPECT_EQ(pixel(20), 15000u);            // in the band: stays valid
    EXPECT_EQ(pixel(9), kCodeLowAmplitude);  // below the lower threshold
    EXPECT_EQ(pixel(20), kCodeLowAmplitude);
    EXPECT_EQ(pixel(35), 15000u);
    apiSetMinAmplitude(e, 30);  // clears every state
    EXPECT_EQ(pixel(20), kCodeLowAmplitude);
}

// Each image pixel gets its own amplitude; the amplitude image must show them in image order.
TEST_F(EngineTest, ReadOutOrderLandsEveryPixelAtItsImagePosition) {
    auto amplitude_of = [](int row, int col) { return 1 + (row * 13 + col * 7) % 1500; };
    auto raw = raw_frame(320, 240, 4, [&](int row, int col) {
        const int a = amplitude_of(row, col);
        return Dcs{{uint16_t(2048 - a), 2048, uint16_t(2048 + a), 2048}};
    });
    const auto amp = decode(raw, false);
    ASSERT_EQ(amp.size(), 320u * 240u);
    int wrong = 0;
    for (int row = 0; row < 240; ++row)
        for (int col = 0; col < 320; ++col)
            wrong += amp[size_t(row) * 320 + col] != amplitude_of(row, col);
    EXPECT_EQ(wrong, 0);
}

TEST_F(EngineTest, ReadOutOrderOfASmallWindow) {
    ASSERT_EQ(apiSetROI(e, 4, 13, 6, 9, 0x20), 0);  // 10 columns, 4 rows per half
    EXPECT_EQ(pruGetNCols(e), 10);
    EXPECT_EQ(pruGetNRowsPerHalf(e), 4);
    auto raw = raw_frame(10, 8, 4, [](int row, int col) {
        const int a = 100 + row * 10 + col;
        return Dcs{{uint16_t(2048 - a), 2048, uint16_t(2048 + a), 2048}};
    });
    const auto amp = decode(raw, false);
    ASSERT_EQ(amp.size(), 80u);
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 10; ++col) EXPECT_EQ(amp[row * 10 + col], 100 + row * 10 + col);
}

TEST_F(EngineTest, DistancePipelineWithoutCorrections) {
    calibrationSetOffsetPhase(e, 0);
    auto raw = raw_frame(320, 240, 4, [](int row, int) {
        // The upper rows at phase 0, the lower rows at phase pi; one pixel out of range.
        if (row == 0) return Dcs{{0, 2000, 2000, 2000}};
        return row < 120 ? Dcs{{1000, 2000, 3000, 2000}} : Dcs{{3000, 2000, 1000, 2000}};
    });
    const auto dist = decode(raw, true);
    ASSERT_EQ(dist.size(), 76800u);
    EXPECT_EQ(dist[0], kCodeAdcOverflow);
    EXPECT_EQ(dist[320 * 1 + 5], 15000);
    EXPECT_EQ(dist[320 * 200 + 5], 0);
}

// The 2-sample method pairs sample r of the first DCS frame with sample r of the second.
TEST_F(EngineTest, TwoSampleAmplitude) {
    calculationEnablePiDelay(e, 0);
    auto raw = raw_frame(320, 240, 2, [](int row, int col) {
        const int a = (row + col) % 900;
        return Dcs{{uint16_t(2048 - a), 2048, 0, 0}};  // arg2 = a, arg1 = 0, divider 1
    });
    const auto amp = decode(raw, false);
    ASSERT_EQ(amp.size(), 76800u);
    int wrong = 0;
    for (int row = 0; row < 240; ++row)
        for (int col = 0; col < 320; ++col)
            wrong += amp[size_t(row) * 320 + col] != (row + col) % 900;
    EXPECT_EQ(wrong, 0);
    // Only the two real samples can fail the overflow check.
    calculatorInit(e, 1);
    calculatorSetArgs2DCS(e, 2048, 4095, 0, 0);
    EXPECT_EQ(calculatorGetAmpSine(e), kCodeAdcOverflow);
    calculatorSetArgs2DCS(e, 2048 - 300, 2048 - 400, 0, 0);
    EXPECT_EQ(calculatorGetAmpSine(e), 500);
}

TEST_F(EngineTest, FrameHandOverRefusesWhatCannotBeRead) {
    const uint16_t *samples = nullptr;
    EXPECT_EQ(pruGetImage(e, &samples), -1);  // nothing handed in

    std::vector<uint16_t> raw(307200 + 8, 2048);
    yvtof_frame_t frame{};
    const struct {
        uint32_t size;
        int result;
        bool message;
    } cases[] = {
        {614400, 307200, false}, {614416, 307200, true}, {614398, -1, true}, {0, -1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        frame.frame_info.frame_size = c.size;
        frame.frame_data = raw.data();
        pruSetImage(e, &frame);
        testing::internal::CaptureStdout();
        samples = nullptr;
        EXPECT_EQ(pruGetImage(e, &samples), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(" wrong frame size: expect 614400, get " + std::to_string(c.size)) !=
                      std::string::npos,
                  c.message)
            << out;
        EXPECT_EQ(samples != nullptr, c.result > 0);
        EXPECT_EQ(frame.frame_data, nullptr);  // the hand-over is consumed
        EXPECT_EQ(pruGetImage(e, &samples), -1);
    }
}

TEST_F(EngineTest, AutomaticExposureSteps) {
    const struct {
        int threshold, start, per_mille, expected;
    } cases[] = {
        {10, 700, 5, 750},   {10, 700, 15, 690}, {10, 700, 95, 610}, {10, 1480, 0, 1480},
        {10, 1450, 0, 1500}, {10, 15, 15, 10},   {10, 5, 95, 10},    {0, 700, 95, 700},
        {10, 700, 10, 750},  // at the threshold: still raised
    };
    std::vector<uint16_t> image(76800);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " at " << c.per_mille << " per mille");
        const size_t over = 76800 * c.per_mille / 1000;
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = i < over ? (i % 2 ? kCodeAdcOverflow : kCodeSaturation) : 1234;
        apiSetSaturationRatioThreshold(e, c.threshold);
        e->chip.integrationTime3D = c.start;
        calculationAutoExposure(e, image.data());
        EXPECT_EQ(configGetIntegrationTime3D(e), c.expected);
    }
}

TEST_F(EngineTest, SaturationLevels) {
    apiSetSaturationRatioThreshold(e, 10);
    std::vector<uint16_t> image(76800, 100);
    const struct {
        int per_mille, level;
    } cases[] = {{0, 0}, {10, 0}, {11, 1}, {21, 2}, {45, 4}, {91, 9}, {1000, 9}};
    for (const auto &c : cases) {
        const size_t over = 76800 * c.per_mille / 1000;
        for (size_t i = 0; i < image.size(); ++i) image[i] = i < over ? 65400 : 100;
        EXPECT_EQ(calculationIsSaturation(e, image.data()), c.level) << c.per_mille;
    }
    // 65300 is no overflow.
    std::fill(image.begin(), image.end(), kCodeLowAmplitude);
    EXPECT_EQ(calculationIsSaturation(e, image.data()), 0);
    apiSetSaturationRatioThreshold(e, 0x10000);  // low 16 bits: 0, off
    EXPECT_EQ(calculationIsSaturation(e, image.data()), -1);
}

TEST_F(EngineTest, IntegrationTimeLimits) {
    EXPECT_EQ(configSetIntegrationTime3D(e, 4000), 0);
    EXPECT_EQ(configGetIntegrationTime3D(e), 4000);
    EXPECT_EQ(configSetIntegrationTime3D(e, 4001), -1);
    EXPECT_EQ(configSetIntegrationTime3D(e, static_cast<unsigned>(-5)), -1);
    EXPECT_EQ(configGetIntegrationTime3D(e), 4000);
    // The ambient-light factor follows the integration time.
    calculationSetAmbientLightFactorOrg(e, 300.0);
    ASSERT_EQ(configSetIntegrationTime3D(e, 900), 0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(e), 10.0);
}

}  // namespace

namespace {

// The run-by-run 4-sample loop against the pixel-by-pixel one (iterator and calculator), over
// frames of random samples near the ADC limits and the hysteresis band, frame after frame.
TEST_F(EngineTest, RunByRunEqualsPixelByPixel) {
    EpcEngine *ref = engineCreate();
    ASSERT_NE(ref, nullptr);
    for (EpcEngine *x : {e, ref}) {
        configSetPartType(x, 2);
        pruInit(x);
        atan2lut_Init(x);
        apiEnableAdcOverflow(x, 1);
        apiSetMinAmplitude(x, 30);
        apiSetHysteresis(x, 20);
    }
    ref->calculation.pixelByPixel = true;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int frame = 0; frame < 3; ++frame) {
        auto raw = raw_frame(320, 240, 4, [&](int, int) {
            Dcs s;
            const int spread = next() % 4 == 0 ? 60 : 4200;  // weak pixels: the band
            for (auto &d : s.d) {
                d = uint16_t(2048 + int(next() % spread) - spread / 2);
                if (next() % 97 == 0) d = uint16_t(next() % 2 ? 0 : 0xF000 | 4095);
            }
            return s;
        });
        for (bool distance : {true, false}) {
            const auto fast = decode(raw, distance);
            std::swap(e, ref);
            const auto slow = decode(raw, distance);
            std::swap(e, ref);
            ASSERT_EQ(fast.size(), 76800u);
            ASSERT_EQ(fast, slow) << "frame " << frame << (distance ? " distance" : " amplitude");
        }
    }
    engineDestroy(ref);
}

}  // namespace
