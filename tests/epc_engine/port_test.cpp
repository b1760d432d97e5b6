// The engine's camera traffic through its port, without a device: what the start-up sequence
// asks and sends, what a decode sends (automatic exposure, the ambient-light correction's
// temperature), and how the register adapter splits and fails its transfers.
#include <unistd.h>

#include <algorithm>

#include "adapter.h"
#include "adapter_i2c.h"
#include "adapter_saturation.h"
#include "engine_fixture.h"
#include "recording_port.h"
#include "temperature.h"

using namespace epc;

namespace {

// An imager whose clock registers give the usual table (12 MHz at index 1) and whose identity
// is part version 0x0102, chip 12, wafer 7.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unlink("config.txt");
        camera_.registers[0x82] = 23;  // (23 + 1) x 4000 kHz / 8 = 12000 kHz at index 1
        camera_.registers[0x81] = 0;
        camera_.answer(PARAM_INFO_SENSOR, {0x02, 0x01, 12, 0, 7, 0});
        camera_.answer(PARAM_TEMP, {0x2C, 0x01, 0x2E, 0x01});  // 300, 302
    }
    void TearDown() override {
        epc_adapter_uninit(e_);
        ::unlink("config.txt");
    }

    // The engine bound to the recording camera, its start-up traffic cleared.
    void bind() {
        e_ = epc_adapter_init(EpcBinding{camera_.port()});
        ASSERT_NE(e_, nullptr);
        camera_.traffic.clear();
    }

    std::vector<std::string> decode(std::vector<uint16_t> raw, bool distance) {
        yvtof_frame_t frame{};
        frame.frame_info.frame_size = uint32_t(raw.size() * 2);
        frame.frame_data = raw.data();
        pruSetImage(e_, &frame);
        const uint16_t *codes = nullptr;
        const int n =
            distance ? apiGetDistanceSorted(e_, &codes) : apiGetAmplitudeSorted(e_, &codes);
        pruClearImage(e_);
        EXPECT_EQ(n, 320 * 240);
        std::vector<std::string> traffic;
        traffic.swap(camera_.traffic);
        return traffic;
    }

    RecordingCamera camera_;
    EpcEngine *e_ = nullptr;
    LogCapture log_{0};
};

std::vector<uint16_t> flat(uint16_t low, uint16_t high) {
    return raw_frame(320, 240, 4, [=](int, int) { return Dcs{{low, 2000, high, 2000}}; });
}

// Every sample at the ADC's top: every pixel overflows.
std::vector<uint16_t> overflowing() {
    return raw_frame(320, 240, 4, [](int, int) { return Dcs{{4095, 4095, 4095, 4095}}; });
}

TEST_F(PortTest, StartUpReadsTheIdentityThenConfiguresTheImagerThroughThePort) {
    testing::internal::CaptureStdout();
    e_ = epc_adapter_init(EpcBinding{camera_.port()});
    testing::internal::GetCapturedStdout();
    ASSERT_NE(e_, nullptr);
    const std::vector<std::string> &t = camera_.traffic;
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "get 7");
    EXPECT_EQ(configGetWaferID(e_), 7);
    EXPECT_EQ(configGetChipID(e_), 12);
    EXPECT_EQ(configGetPartVersion(e_), 0x0102);
    // After the identity: imager registers only (target 1), the integration time once, and
    // neither a reset nor another parameter request.
    for (size_t i = 1; i < t.size(); ++i) {
        SCOPED_TRACE(t[i]);
        const bool imager = t[i].rfind("read 1:", 0) == 0 || t[i].rfind("write 1:", 0) == 0;
        EXPECT_TRUE(imager || t[i] == "set 13=bc02");  // 700
    }
    EXPECT_EQ(std::count(t.begin(), t.end(), "set 13=bc02"), 1);
    // The clock registers are read before the frequency index is written.
    const auto clock = std::find(t.begin(), t.end(), "read 1:82+1");
    const auto index = std::find(t.begin(), t.end(), "write 1:85=01");
    ASSERT_NE(clock, t.end());
    ASSERT_NE(index, t.end());
    EXPECT_LT(clock, index);
    EXPECT_EQ(configGetModulationFrequency(e_), 12000);
    // What the imager holds afterwards.
    const uint32_t *r = camera_.registers;
    EXPECT_EQ(r[0x8B], 2u);
    EXPECT_EQ(r[0xAE], 1u);  // loop bypass; no calibration here: DRNU off
    const uint32_t roi[6] = {0, 4, 1, 0x43, 6, 125};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r[0x96 + i], roi[i]) << i;
    for (int abs : {0x22, 0x25, 0x28, 0x2B}) EXPECT_EQ(r[abs] & 0x30u, 0x30u) << abs;
}

TEST_F(PortTest, StartUpWithoutIdentityAsksNothingMore) {
    camera_.fail_when([](const std::string &line) { return line == "get 7"; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(epc_adapter_init(EpcBinding{camera_.port()}), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Get chip info failed"),
              std::string::npos);
    EXPECT_EQ(camera_.traffic, std::vector<std::string>{"get 7"});
    // An empty port is a camera that answers nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(epc_adapter_init(EpcBinding{}), nullptr);
    testing::internal::GetCapturedStdout();
}

// An epc635 binding: the same start-up traffic, the epc635 names, geometry and temperature
// rule (the first frame-header reading instead of the mean).
TEST_F(PortTest, Epc635BindingFollowsTheEpc635Rules) {
    EpcBinding binding{camera_.port()};
    binding.partType = 4;
    testing::internal::CaptureStdout();
    e_ = epc_adapter_init(binding);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(e_, nullptr);
    EXPECT_EQ(configGetPartType(e_), 4);
    EXPECT_EQ(calibrateGetWidth(e_), 160);
    EXPECT_EQ(calibrateGetHeight(e_), 60);
    char name[kCalibNameSize];
    calibrationGetDistanceImagesName(e_, name, 1);
    EXPECT_STREQ(name, "epc635_images_drnu_W007_C012_10.bin");
    const int16_t readings[4] = {350, 360, 370, 380};
    temperatureSetTemperatureByFrameHeader(e_, readings);
    EXPECT_EQ(temperatureGetTemperatureByFrameHeader(e_), 350);
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(e_, configGetPartType(e_)), 1.56131);
    EXPECT_EQ(camera_.traffic.front(), "get 7");
    EXPECT_EQ(std::count(camera_.traffic.begin(), camera_.traffic.end(), "set 13=bc02"), 1);
}

TEST_F(PortTest, DecodeTraffic) {
    const struct {
        const char *name;
        int saturationThreshold;  // per mille; 0: automatic exposure off
        bool ambientLight;
        bool saturated;
        bool distance;
        std::vector<std::string> traffic;
        int integrationTime;  // afterwards
    } cases[] = {
        {"exposure off", 0, false, false, true, {}, 700},
        {"well exposed: up by 50", 10, false, false, true, {"set 13=ee02"}, 750},
        {"all pixels overflow: down by 90", 10, false, true, true, {"set 13=6202"}, 610},
        {"gray images leave the exposure", 10, false, true, false, {}, 700},
        {"ambient light asks the temperature", 0, true, false, true, {"get 15"}, 700},
        {"both, temperature first", 10, true, true, true, {"get 15", "set 13=6202"}, 610},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bind();
        apiSetMinAmplitude(e_, 30);
        apiSetSaturationRatioThreshold(e_, c.saturationThreshold);
        calculationSetEnableAmbientLight(e_, c.ambientLight);
        EXPECT_EQ(decode(c.saturated ? overflowing() : flat(1500, 2500), c.distance), c.traffic);
        EXPECT_EQ(configGetIntegrationTime3D(e_), c.integrationTime);
        epc_adapter_uninit(e_);
        e_ = nullptr;
    }
}

TEST_F(PortTest, AmbientLightTemperatureFromTheCameraAndTheAnalogueInputs) {
    bind();
    calculationSetEnableAmbientLight(e_, 1);
    // Two readings from the camera (300, 302); the analogue inputs fill the other two.
    const int camera = temperatureGetTemperature(e_);
    EXPECT_EQ(camera_.traffic, std::vector<std::string>{"get 15"});
    camera_.fail_when([](const std::string &line) { return line == "get 15"; });
    const int inputs = temperatureGetTemperature(e_);
    const int illumination = e_->correction.tempIllumination;
    EXPECT_EQ(camera, (300 + 302 + 2 * illumination) / 4);
    // A camera that does not answer: the inputs' readings only, the rest 0.
    EXPECT_EQ(inputs, (2 * illumination) / 4);
}

TEST_F(PortTest, RegisterAdapterSplitsTransfersAndResetsTheImager) {
    bind();
    std::vector<unsigned char> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    unsigned char *p = bytes.data();
    testing::internal::CaptureStdout();  // "rw much data"
    ASSERT_EQ(i2c(e_, 0x20, 'w', 0, 300, &p), 0);
    ASSERT_EQ(camera_.traffic.size(), 2u);
    EXPECT_EQ(camera_.traffic[0].substr(0, 10), "write 1:00");
    EXPECT_EQ(camera_.traffic[0].size(), 11 + 2 * 260u);
    EXPECT_EQ(camera_.traffic[1].substr(0, 11), "write 1:104");
    EXPECT_EQ(camera_.traffic[1].size(), 12 + 2 * 40u);
    camera_.traffic.clear();

    // A read whose second piece fails: the first piece arrives, the rest stays as it was.
    std::vector<unsigned char> back(300, 0xEE);
    p = back.data();
    camera_.fail_when([](const std::string &line) { return line == "read 1:104+40"; });
    EXPECT_EQ(i2c(e_, 0x20, 'r', 0, 300, &p), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("reg read faild!"), std::string::npos);
    EXPECT_EQ(camera_.traffic, (std::vector<std::string>{"read 1:00+260", "read 1:104+40"}));
    for (int i = 0; i < 260; ++i) EXPECT_EQ(back[i], static_cast<unsigned char>(i * 7)) << i;
    for (int i = 260; i < 300; ++i) EXPECT_EQ(back[i], 0xEE) << i;
    camera_.traffic.clear();

    EXPECT_EQ(i2c(e_, 0x20, 's', 0, 0, nullptr), 0);
    EXPECT_EQ(camera_.traffic, std::vector<std::string>{"reset 1"});
    camera_.fail_when([](const std::string &line) { return line == "reset 1"; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c(e_, 0x20, 's', 0, 0, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("reset tfc device failed!"),
              std::string::npos);
}

}  // namespace
