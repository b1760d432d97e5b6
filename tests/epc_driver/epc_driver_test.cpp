// The epc driver against virtual E1/E2 cameras through the real library: open binds one engine
// per camera and configures the imager, frame information, decode paths and their refusals,
// filters, lens parameters, calibration checks and reload, two cameras at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter_config.h"
#include "adapter_pru.h"
#include "calculation.h"
#include "calibration.h"
#include "epc_engine.h"
#include "epc_frames.h"
#include "log_capture.h"
#include "temperature.h"
#include "vcam_fixture.h"
#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver_epc.h"
#include "yvtof_vcam.h"

namespace {

constexpr int kW = 320, kH = 240, kPixels = kW * kH;

// Every pixel at phase 0 with amplitude a (d2 - d0 = 2a, d1 = d3).
std::vector<uint16_t> flat_frame(int amplitude, int w = kW, int h = kH) {
    // An amplitude of 500 gives the samples 1500, 2000, 2500 and 2000: d2 - d0 is 1000, twice the
    // amplitude, and d1 - d3 is 0.
    return raw_frame(w, h, 4, [amplitude](int, int) {
        return Dcs{{uint16_t(2000 - amplitude), 2000, uint16_t(2000 + amplitude), 2000}};
    });
}

// The size follows from the other arguments, so the information is consistent by default: 320 x
// 240 x 8 = 614400 bytes, four 16-bit samples a pixel.
yvtof_frame_info_t frame_info(uint16_t format, uint32_t w = kW, uint32_t h = kH,
                              uint32_t bytes_per_pixel = 8) {
    yvtof_frame_info_t info{};
    info.frame_format = format;
    info.width = w;
    info.height = h;
    info.frame_size = w * h * bytes_per_pixel;
    info.pixel_bytes = uint8_t(bytes_per_pixel);
    return info;
}

uint32_t vcam_reg(yvtof_vcam_t *cam, uint32_t addr) {
    // 0xDEAD stays in place if the read does not fill v, which makes a failed read show up as a
    // wrong value in the exact comparisons.
    uint32_t v = 0xDEAD;
    yvtof_vcam_get_reg(cam, 1, addr, &v);
    return v;
}

// Opens virtual cameras through the library and reaches behind the public handle to the driver's
// private data and engine. Opening writes config.txt into the working directory and later opens
// read it, so the file is removed before and after each test; otherwise the settings of one test
// would leak into the next.
class EpcDriverTest : public VcamTest {
  protected:
    void SetUp() override { ::unlink("config.txt"); }
    void TearDown() override {
        // The list can hold a device that the test has closed itself, or the same device twice
        // after a reopen, so h_dev decides whether there is still something to close. This runs
        // before the base class clears up.
        for (auto *d : devs_)
            if (d->h_dev) yvtof_dev_close(d);
        VcamTest::TearDown();
        ::unlink("config.txt");
    }

    // The cameras hold no calibration bundle: these tests look at the engine before any
    // calibration is there.
    static yvtof_vcam_t *plug(const std::string &desc) {
        return VcamTest::plug(desc + ",calib=none");
    }
    yvtof_dev_t *open(yvtof_dev_t *dev) {
        // The pointer is kept until TearDown, so the device must outlive the test body. That is
        // why the tests open the members dev_ and dev_b_ and not local variables.
        devs_.push_back(dev);
        return yvtof_dev_open(dev);
    }
    // Valid between open and close, since it goes through h_dev. The engine is reached from here
    // by way of the driver's priv.
    static yvtof_driver_t *driver(yvtof_dev_t *dev) { return dev->h_dev->driver; }
    static epc_drv_data_t *data(yvtof_dev_t *dev) {
        return static_cast<epc_drv_data_t *>(driver(dev)->priv);
    }
    static epc::EpcEngine *engine(yvtof_dev_t *dev) { return data(dev)->engine; }

    // Opens one E1 camera (options appended to its description).
    void open_e1(const std::string &options = "") {
        // A failed ASSERT leaves this helper only; gtest does not stop the calling test body for
        // it.
        cam_ = plug("YV-E1-660,bus=1,port=1,fps=0" + options);
        ASSERT_NE(cam_, nullptr);
        ASSERT_EQ(open(&dev_), &dev_);
    }

    int decode(yvtof_dev_t *dev, std::vector<uint16_t> &raw, const yvtof_frame_info_t &info,
               bool distance, std::vector<float> *out) {
        // Prefilled with -1, a value the decodes here do not produce, so a test can tell a refused
        // decode from a written one. The public calls take the output size as a count of floats
        // but the raw length in bytes, two for each sample.
        out->assign(size_t(info.width) * info.height, -1.0f);
        const int raw_len = int(raw.size() * 2);
        return distance ? yvtof_frame_get_distance(dev, out->data(), int(out->size()), raw.data(),
                                                   raw_len, &info)
                        : yvtof_frame_get_gray(dev, out->data(), int(out->size()), raw.data(),
                                               raw_len, &info);
    }

    std::vector<yvtof_dev_t *> devs_;
    // Members, because devs_ still points to them in TearDown.
    yvtof_dev_t dev_{}, dev_b_{};
    yvtof_vcam_t *cam_ = nullptr;
    LogCapture log_{0};
};

TEST_F(EpcDriverTest, OpenBindsTheEngineAndConfiguresTheImager) {
    open_e1(",wafer=7,chip=12");
    ASSERT_STREQ(driver(&dev_)->tag, "E1");
    ASSERT_NE(data(&dev_), nullptr);
    EXPECT_EQ(driver(&dev_)->dev, &dev_);
    // Registers the start-up sequence leaves.
    EXPECT_EQ(vcam_reg(cam_, 0x8B), 2u);
    EXPECT_EQ(vcam_reg(cam_, 0xAE) & 1u, 1u);  // loop bypass; no calibration: DRNU off
    EXPECT_EQ(vcam_reg(cam_, 0x85), 1u);       // frequency index 1
    // Taken as high and low byte, the first four registers give columns 4 and 0x143 = 323, the
    // last two rows 6 and 125. That is 320 columns and 120 rows, the sizes the engine reports
    // below for one half of the imager.
    const uint32_t roi[6] = {0, 4, 1, 0x43, 6, 125};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vcam_reg(cam_, 0x96 + i), roi[i]) << i;
    for (uint32_t abs : {0x22u, 0x25u, 0x28u, 0x2Bu}) EXPECT_EQ(vcam_reg(cam_, abs) & 0x30u, 0x30u);
    // 700 is the start-up exposure; the later tests count their steps of +50 and -90 from it.
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 700);
    // Engine state.
    epc::EpcEngine *e = engine(&dev_);
    EXPECT_EQ(epc::configGetWaferID(e), 7);
    EXPECT_EQ(epc::configGetChipID(e), 12);
    EXPECT_EQ(e->chip.chip_type, 22);  // part type 2, version 2
    // Each entry is half the one before. Index 1, as left in register 0x85, selects 12000, the
    // modulation frequency checked below.
    const int16_t table[6] = {24000, 12000, 6000, 3000, 1500, 750};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e->chip.modulationFrequencies[i], table[i]);
    EXPECT_EQ(epc::configGetModulationFrequency(e), 12000);
    EXPECT_EQ(epc::pruGetNCols(e), 320);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(e), 120);
    // These are the engine's start-up values. MinimumAmplitudeBeforeEveryDecode shows the driver's
    // own minimum replacing this one as soon as a frame is decoded.
    EXPECT_EQ(epc::pruGetMinAmplitude(e), 30);
    EXPECT_EQ(e->hysteresis.upperThreshold, 30);
    EXPECT_EQ(e->hysteresis.lowerThreshold, 10);
    // In distance codes, where 30000 is the full range; DistanceAndGrayOfAFrame works it through
    // to metres.
    EXPECT_EQ(epc::calibrationGetOffsetPhase(e), -6600);
    EXPECT_TRUE(e->pru.adcOverflow);
    EXPECT_EQ(epc::calculationGetEnableDRNU(e), 0);
    // Calibration file names of both use cases; "./config.txt" written where it was missing.
    EXPECT_STREQ(dev_.use_case[0].dist_images_name, "epc660_images_drnu_W007_C012_20.bin");
    // Wafer and chip come from the camera's description and are padded to three digits; the two
    // use cases differ in the trailing 20 and 10.
    EXPECT_STREQ(dev_.use_case[1].dist_images_name, "epc660_images_drnu_W007_C012_10.bin");
    EXPECT_STREQ(dev_.use_case[1].param_name, "epc660_drnu_param_W007_C012_10.bin");
    std::FILE *f = std::fopen("config.txt", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(log_.has("DBG",
                         "[calibrationDataFileCheck] Can not open "
                         "epc660_images_drnu_W007_C012_10.bin file"));
    EXPECT_TRUE(log_.has("DBG", "[printChipParam] waferID: 7"));
}

TEST_F(EpcDriverTest, FrequencyTableFollowsTheClockRegisters) {
    cam_ = plug("YV-E1-660,fps=0");
    // The register has to change before open, because the table is computed from it there. The
    // index stays 1, so the frequency in force drops from 12000 to 6000.
    ASSERT_EQ(yvtof_vcam_set_reg(cam_, 1, 0x81, 0x10), 1);  // clock shift 1: every entry halves
    ASSERT_EQ(open(&dev_), &dev_);
    const int16_t table[6] = {12000, 6000, 3000, 1500, 750, 375};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(engine(&dev_)->chip.modulationFrequencies[i], table[i]);
    EXPECT_EQ(epc::configGetModulationFrequency(engine(&dev_)), 6000);
}

TEST_F(EpcDriverTest, FrameInformation) {
    open_e1();
    yvtof_driver_t *drv = driver(&dev_);
    yv_stream_finfo_t s{};
    // The stream's width and height are left at 0, in which case the driver reports 320 x 240. The
    // size fits that exactly: 320 x 240 x 8 = 614400.
    s.frame_size = 614400;
    s.frame_fmt = 2;
    s.frame_idx = 9;
    s.temps[0] = 350;
    s.temps[1] = 352;
    s.temps[2] = 354;
    s.temps[3] = 357;
    yvtof_frame_info_t info{};
    ASSERT_EQ(drv->op->frame_get_info(drv, &info, &s), 1);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.pixel_bytes, 8);
    EXPECT_EQ(info.frame_idx, 9);
    EXPECT_EQ(info.frame_format, 2);
    // Reading the frame information also hands the header temperatures to the engine as their
    // mean: (350 + 352 + 354 + 357) / 4 = 353.25, kept as 353. A decode that relies on temperature
    // needs this call first.
    EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(engine(&dev_)), 353);
    // One byte too many is enough for a refusal.
    s.frame_size = 614401;
    EXPECT_EQ(drv->op->frame_get_info(drv, &info, &s), 0);
    s.frame_fmt = 171;  // calibration data: any size
    EXPECT_EQ(drv->op->frame_get_info(drv, &info, &s), 1);
    // Format 0 has two samples a pixel, hence 4 bytes, and here the stream's own width and height
    // are taken over.
    s.frame_fmt = 0;
    s.width = 160;
    s.height = 60;
    s.frame_size = 160 * 60 * 4;
    ASSERT_EQ(drv->op->frame_get_info(drv, &info, &s), 1);
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.pixel_bytes, 4);
}

TEST_F(EpcDriverTest, DistanceAndGrayOfAFrame) {
    open_e1();
    auto raw = flat_frame(500);
    raw[0] = 0;  // one pixel out of ADC range: the upper half's last row, column 0
    std::vector<float> out;
    const auto info = frame_info(2);
    // The result counts pixels, whereas the OPT8241 operation reports bytes. A pixel that
    // overflows still counts, since its marker is written.
    ASSERT_EQ(decode(&dev_, raw, info, true, &out), kPixels);
    // Phase 0 is code 15000; the default offset -6600 makes it 8400: 3.5 m.
    EXPECT_FLOAT_EQ(out[kW * 10 + 10], 3.5f);
    EXPECT_FLOAT_EQ(out[kW * 119], 65.5f);  // ADC overflow marker
    ASSERT_EQ(decode(&dev_, raw, info, false, &out), kPixels);
    EXPECT_FLOAT_EQ(out[kW * 10 + 10], 500.0f);
    // Gray keeps the marker code 65500 as it is, while distance gives the same code divided by
    // 1000.
    EXPECT_FLOAT_EQ(out[kW * 119], 65500.0f);
}

TEST_F(EpcDriverTest, CodesToMetres) {
    // Code 30000 stands for the full range at the given frequency: 12.5 m at 12 MHz, 15 m at 10
    // MHz and 6.25 m at 24 MHz. Thus 12000 at 20 MHz is 12000 / 30000 x 7.5 = 3 m. Codes from
    // 65300 up are markers and become code / 1000 whatever the frequency; 65299 is still a
    // distance. A frequency of 0 or below counts as 12000 kHz.
    const struct {
        int khz;
        uint16_t code;
        float metres;
    } cases[] = {
        {12000, 0, 0.0f},      {12000, 30000, 12.5f}, {12000, 65299, float(65299 * 12.5 / 30000)},
        {12000, 65300, 65.3f}, {12000, 65400, 65.4f}, {12000, 65500, 65.5f},
        {12000, 8400, 3.5f},   {10000, 30000, 15.0f}, {10000, 2400, 1.2f},
        {24000, 30000, 6.25f}, {20000, 12000, 3.0f},  {10000, 65300, 65.3f},
        {0, 30000, 12.5f},     {-5, 30000, 12.5f},
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(epc_code_to_metres(c.code, c.khz), c.metres) << c.code << " " << c.khz;
    // At 12 MHz every code is the double-precision code x 12.5 / 30000 rounded to float.
    for (uint32_t code = 0; code <= 65299; ++code)
        ASSERT_EQ(epc_code_to_metres(uint16_t(code), 12000), float(code * 12.5 / 30000.0)) << code;
}

TEST_F(EpcDriverTest, DecodeRefusals) {
    open_e1();
    auto raw = flat_frame(500);
    std::vector<float> out;
    // In the last case the raw length agrees with the frame information, 320 x 240 x 2 = 153600
    // bytes; it is refused because format 2 needs four samples a pixel.
    struct Case {
        yvtof_frame_info_t info;
        bool distance;
        size_t raw_samples;
        const char *message;
    } cases[] = {
        {frame_info(0, kW, kH, 4), true, raw.size(), nullptr},  // gray-only format
        {frame_info(5), true, raw.size(), nullptr},             // not decoded
        {frame_info(171), true, raw.size(), "Calibration data frame,size:614400"},
        {frame_info(2, kW, kH, 2), true, size_t(kPixels), "wrong data len: src=153600"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.info.frame_format);
        // Cleared for each case, so that a message found below comes from this decode.
        log_.clear();
        std::vector<uint16_t> part(raw.begin(), raw.begin() + long(c.raw_samples));
        EXPECT_EQ(decode(&dev_, part, c.info, c.distance, &out), 0);
        EXPECT_FLOAT_EQ(out[0], -1.0f);  // nothing written
        if (c.message) {
            EXPECT_TRUE(log_.contains(c.message)) << c.message;
        }
    }
    // An output kind the driver does not know.
    yvtof_driver_t *drv = driver(&dev_);
    const auto info = frame_info(2);
    // Called through the operation table because the public functions choose the kind themselves.
    // At this level sizes are in bytes and a refusal is -1, while the public calls above return 0.
    EXPECT_EQ(
        drv->op->frame_decode(drv, out.data(), kPixels * 4, 3, raw.data(), kPixels * 8, &info), -1);
    // Output too small.
    EXPECT_EQ(
        drv->op->frame_decode(drv, out.data(), kPixels * 4 - 4, 1, raw.data(), kPixels * 8, &info),
        -1);
}

TEST_F(EpcDriverTest, GrayFrameOfTwoSamples) {
    open_e1();
    // Format 0: two DCS frames; arg2 = 2048 - d0, arg1 = 2048 - d1, divider 1.
    auto raw = raw_frame(kW, kH, 2, [](int row, int) {
        // The second argument grows with the row, which ties each output pixel to its source row:
        // row 0 gives hypot(300, 400) = 500, and row 200 gives hypot(300, 600) = 670.8, cut to
        // 670.
        return Dcs{{uint16_t(2048 - 300), uint16_t(2048 - 400 - row), 0, 0}};
    });
    std::vector<float> out;
    ASSERT_EQ(decode(&dev_, raw, frame_info(0, kW, kH, 4), false, &out), kPixels);
    EXPECT_FLOAT_EQ(out[0], 500.0f);
    EXPECT_FLOAT_EQ(out[kW * 200 + 3], std::floor(std::hypot(300.0, 600.0)));
}

TEST_F(EpcDriverTest, AutomaticExposureSendsTheIntegrationTime) {
    open_e1();
    auto clean = flat_frame(500);
    std::vector<float> out;
    const auto info = frame_info(2);
    ASSERT_EQ(decode(&dev_, clean, info, true, &out), kPixels);
    // A clean frame raises the exposure by one step, 700 + 50 = 750, and the camera and the engine
    // must agree on it. The expected values below go on from here: 750 - 90 = 660, 660 + 50 = 710,
    // 710 + 50 = 760.
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 750);
    EXPECT_EQ(epc::configGetIntegrationTime3D(engine(&dev_)), 750);
    // Every pixel overflowing: level 9, down by 90.
    auto bright = raw_frame(kW, kH, 4, [](int, int) { return Dcs{{0, 4095, 4095, 0}}; });
    ASSERT_EQ(decode(&dev_, bright, info, true, &out), kPixels);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 660);
    // Gray decodes never move it.
    ASSERT_EQ(decode(&dev_, bright, info, false, &out), kPixels);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 660);
    // Filter 4 does not switch filter 5: the exposure stays on.
    int32_t min_amp = 40;
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_MIN_AMPLITUDE, &min_amp, sizeof min_amp), 1);
    ASSERT_EQ(yvtof_filter_disable(&dev_, YVTOF_FILTER_MIN_AMPLITUDE), 1);
    ASSERT_EQ(decode(&dev_, clean, info, true, &out), kPixels);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 710);
    // Filter 5 off: no more exposure steps, no parameter traffic.
    ASSERT_EQ(yvtof_filter_disable(&dev_, YVTOF_FILTER_SATURATION_RATIO), 1);
    // Counting the parameter commands also catches a driver that sends the unchanged time again,
    // which the exposure value alone would not show.
    const uint32_t sets = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_PARAM_SET);
    ASSERT_EQ(decode(&dev_, bright, info, true, &out), kPixels);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_PARAM_SET), sets);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 710);
    // Back on with a threshold of 1000 per mille: even a fully overflowing image counts as
    // clean.
    uint16_t thr = 1000;
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_SATURATION_RATIO, &thr, sizeof thr), 1);
    ASSERT_EQ(decode(&dev_, bright, info, true, &out), kPixels);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 760);
}

// A storage transfer holds the camera's commands through its erase and its chunks: a decode
// meanwhile keeps its exposure step for later instead of waiting for the camera, and the
// first decode after the transfer sends it.
TEST_F(EpcDriverTest, ExposureWaitsForATransferInsteadOfHoldingTheDecode) {
    open_e1();
    auto clean = flat_frame(500);
    std::vector<float> out;
    const auto info = frame_info(2);
    ASSERT_EQ(decode(&dev_, clean, info, true, &out), kPixels);
    ASSERT_EQ(yvtof_vcam_intg_time(cam_), 750);

    // The long erase gives the three decodes time to run while the transfer still holds the
    // camera.
    yvtof_vcam_set_erase_ms(cam_, 1500);
    std::vector<uint8_t> img(5000);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7);
    {
        std::FILE *f = std::fopen("exposure-img.bin", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
    }
    std::atomic<int> written{0};
    std::thread writer([&] { written = yvtof_data_download(&dev_, "exposure-img.bin", 8, 1, 0); });
    // Waits until the transfer has demonstrably begun. Decoding sooner could send the exposure
    // step in the ordinary way and spoil the counts below.
    while (yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN) < 8)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint32_t sets = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_PARAM_SET);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(decode(&dev_, clean, info, true, &out), kPixels);
        // Not the rest of a 1.5 s erase: the decode does not wait for the camera.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_PARAM_SET), sets);
    // The engine goes on stepping while the camera is busy: 750 + 3 x 50 = 900, with the camera
    // still at 750. The two differ until the kept step goes out.
    EXPECT_EQ(epc::configGetIntegrationTime3D(engine(&dev_)), 900);
    // The transfer must be over before the next decode, since that decode is expected to reach the
    // camera; joining also settles the value of written.
    writer.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 750);
    // The first decode after the transfer sends the kept step and its own.
    ASSERT_EQ(decode(&dev_, clean, info, true, &out), kPixels);
    // 900 from the kept steps plus 50 for this clean frame; the camera jumps there directly from
    // 750.
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 950);
    EXPECT_EQ(epc::configGetIntegrationTime3D(engine(&dev_)), 950);
    ::unlink("exposure-img.bin");
}

TEST_F(EpcDriverTest, MinimumAmplitudeBeforeEveryDecode) {
    open_e1();
    auto weak = flat_frame(12);  // below the start-up minimum of 30
    std::vector<float> out;
    const auto info = frame_info(2);
    // The engine started with a minimum of 30, which would reject amplitude 12. The driver sets
    // its own minimum, 0 until the filter changes it, ahead of the decode, so the pixel keeps its
    // distance.
    ASSERT_EQ(decode(&dev_, weak, info, true, &out), kPixels);
    EXPECT_FLOAT_EQ(out[1000], 3.5f);  // the driver's default minimum 0 is in force
    int32_t min_amp = 30;
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_MIN_AMPLITUDE, &min_amp, sizeof min_amp), 1);
    ASSERT_EQ(decode(&dev_, weak, info, true, &out), kPixels);
    // 12 is below 30, so the pixel turns into marker code 65300, shown as 65.3.
    EXPECT_FLOAT_EQ(out[1000], 65.3f);
    // Arguments the filter cannot read are refused.
    EXPECT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_MIN_AMPLITUDE, nullptr, 4), 0);
    EXPECT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_MIN_AMPLITUDE, &min_amp, 2), 0);
    // Still the 30 set above: neither refused call has changed the stored value.
    EXPECT_EQ(data(&dev_)->min_amp, 30);
}

TEST_F(EpcDriverTest, LensParameters) {
    open_e1();
    yvtof_driver_t *drv = driver(&dev_);
    yvtof_lens_param_t lens{};
    // The parameters are scaled to the size asked for. At 640 x 480 they double, so cx goes from
    // 162.00372 to 324.00744. 300 x 240 does not have the same proportions and is refused, as is a
    // width of 0.
    ASSERT_EQ(drv->op->lens_param_get(drv, &lens, 320, 240), 1);
    EXPECT_DOUBLE_EQ(lens.cx, 162.00372);
    EXPECT_DOUBLE_EQ(lens.cy, 110.054925);
    EXPECT_DOUBLE_EQ(lens.fx, 319.331685);
    EXPECT_DOUBLE_EQ(lens.fy, 319.25846);
    EXPECT_DOUBLE_EQ(lens.k1, -0.27313);
    EXPECT_EQ(lens.width, 320);
    EXPECT_EQ(lens.height, 240);
    ASSERT_EQ(drv->op->lens_param_get(drv, &lens, 640, 480), 1);
    EXPECT_DOUBLE_EQ(lens.cx, 324.00744);
    EXPECT_EQ(drv->op->lens_param_get(drv, &lens, 300, 240), 0);
    EXPECT_TRUE(
        log_.has("WRN", "lens param not match the frame size: lens: 640x480, frame: 300x240"));
    EXPECT_EQ(drv->op->lens_param_get(drv, &lens, 0, 240), 0);
}

TEST_F(EpcDriverTest, LensUndistortionOnAndOff) {
    open_e1();
    // A distance that grows with the column, so that the remap shows.
    auto raw = raw_frame(kW, kH, 4, [](int, int col) {
        // At 12.5 m for a full turn, 0.004 rad is about 8 mm a column. The samples stay within
        // 2048 +/- 800, so no pixel overflows.
        const double phi = col * 0.004;
        const int a = 800;
        return Dcs{{uint16_t(2048 - a * std::cos(phi)), uint16_t(2048 - a * std::sin(phi)),
                    uint16_t(2048 + a * std::cos(phi)), uint16_t(2048 + a * std::sin(phi))}};
    });
    std::vector<float> plain, undistorted;
    const auto info = frame_info(2);
    ASSERT_EQ(decode(&dev_, raw, info, true, &plain), kPixels);
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_UNDISTORT, nullptr, 0), 1);
    ASSERT_EQ(decode(&dev_, raw, info, true, &undistorted), kPixels);
    EXPECT_FLOAT_EQ(undistorted[0], 30.0f);  // the corner has no source pixel
    int differ = 0;
    for (int i = 0; i < kPixels; ++i) differ += plain[i] != undistorted[i];
    EXPECT_GT(differ, kPixels / 4);
    // Near the optical centre the image barely moves.
    EXPECT_NEAR(undistorted[110 * kW + 162], plain[110 * kW + 162], 0.02);
    ASSERT_EQ(yvtof_filter_disable(&dev_, YVTOF_FILTER_UNDISTORT), 1);
    ASSERT_EQ(decode(&dev_, raw, info, true, &undistorted), kPixels);
    // Compared as whole images: switching the filter off must leave no trace of the remap in later
    // frames.
    EXPECT_EQ(undistorted, plain);
}

TEST_F(EpcDriverTest, OtherFrameSizeDecodesWithoutUndistortionAndSaysSoOnce) {
    open_e1();
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_UNDISTORT, nullptr, 0), 1);
    auto raw = flat_frame(500, 160, 60);
    std::vector<float> out;
    const auto info = frame_info(2, 160, 60);
    // The filter is on but its remap does not fit this size, so the frame is decoded without it
    // and the call still succeeds with 9600 pixels.
    ASSERT_EQ(decode(&dev_, raw, info, true, &out), 160 * 60);
    EXPECT_FLOAT_EQ(out[0], 3.5f);
    EXPECT_FLOAT_EQ(out[160 * 60 - 1], 3.5f);
    ASSERT_EQ(decode(&dev_, raw, info, true, &out), 160 * 60);
    const std::string text = log_.text();
    const std::string warning = "lens undistortion needs a 320x240 frame, got 160x60";
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Two frames were decoded, so a second hit would mean that the warning comes with each frame.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

TEST_F(EpcDriverTest, CalibrationCheckAndReload) {
    cam_ = plug("YV-E1-660,fps=0,wafer=7,chip=12");
    const std::string images = "epc660_images_drnu_W007_C012_10.bin";
    {
        // 460800 zero bytes, in a file named after wafer 7 and chip 12. It has to be there before
        // open, which loads it.
        std::vector<uint8_t> bytes(320 * 240 * 2 * 3, 0);
        std::FILE *f = std::fopen(images.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(open(&dev_), &dev_);
    yvtof_driver_t *drv = driver(&dev_);
    // In this driver calib_save checks whether the files are on disk: 0 with the images in place,
    // -1 once they are deleted below, even though the engine loaded them earlier.
    EXPECT_EQ(drv->op->calib_save(drv, nullptr, 0, 2), 0);
    epc::EpcEngine *e = engine(&dev_);
    EXPECT_EQ(epc::calculationGetEnableDRNU(e), 2);  // the images loaded: method 2
    EXPECT_EQ(epc::calculationGetEnableTemperature(e), 1);
    EXPECT_EQ(vcam_reg(cam_, 0xAE), 4u);
    ::unlink(images.c_str());
    EXPECT_EQ(drv->op->calib_save(drv, nullptr, 0, 2), -1);

    // Reload: "./config.txt" is read anew; the frequency is the table entry of the index in
    // force, and nothing is sent to the camera for it.
    {
        std::FILE *f = std::fopen("config.txt", "w");
        // The third value, 99, is the one read back below to show that the file was parsed again.
        std::fputs("250.0\n0\n99\n200000\n25\n1.5\n1.7\n149896229.0\n", f);
        std::fclose(f);
    }
    // The changed clock register gives the reload something new to find: entry 1 of the table
    // drops from 12000 to 6000.
    ASSERT_EQ(yvtof_vcam_set_reg(cam_, 1, 0x81, 0x10), 1);
    const uint32_t sets = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_PARAM_SET);
    EXPECT_EQ(drv->op->calib_load(drv, nullptr, 0, 2), 0);
    EXPECT_EQ(epc::calibrateGetDRNUDiffTemp(e), 99);
    EXPECT_EQ(epc::configGetModulationFrequency(e), 6000);
    EXPECT_EQ(epc::configGetModFreqMode(e), 1);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_PARAM_SET), sets);
    EXPECT_EQ(epc::calculationGetEnableDRNU(e), 0);  // the images are gone now
    // Filter 1 with mode 2 reloads as well.
    ASSERT_EQ(yvtof_vcam_set_reg(cam_, 1, 0x81, 0x00), 1);
    uint8_t mode = 2;
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_CALIB_MODE, &mode, 1), 1);
    // The register was put back to 0 just before, so a return from 6000 to 12000 can only come
    // from another reload.
    EXPECT_EQ(epc::configGetModulationFrequency(e), 12000);
    EXPECT_EQ(data(&dev_)->calib_en, 1);
}

TEST_F(EpcDriverTest, TwoCamerasKeepTheirOwnEngines) {
    yvtof_vcam_t *cam_a = plug("YV-E1-660,bus=1,port=1,fps=0,wafer=1,chip=2");
    yvtof_vcam_t *cam_b = plug("YV-E1-660,bus=1,port=2,fps=0,wafer=3,chip=4");
    yvtof_dev_t list[2];
    ASSERT_EQ(yvtof_dev_list(list, 2), 2);
    yvtof_dev_t &a = dev_, &b = dev_b_;
    // Copied into the members, since TearDown still uses the opened devices after the local list
    // is gone.
    a = list[0];
    b = list[1];
    ASSERT_EQ(open(&a), &a);
    ASSERT_EQ(open(&b), &b);
    // The order of the list is not assumed. The bus address pairs each virtual camera with its
    // device, so that the exposure checks below look at the right one.
    if (yvtof_vcam_address(cam_a) != a.usb_addr) std::swap(cam_a, cam_b);
    ASSERT_NE(engine(&a), engine(&b));
    ASSERT_NE(driver(&a), driver(&b));
    EXPECT_EQ(driver(&a)->dev, &a);
    EXPECT_EQ(driver(&b)->dev, &b);
    const uint16_t wafer_a = epc::configGetWaferID(engine(&a));
    const uint16_t wafer_b = epc::configGetWaferID(engine(&b));
    EXPECT_NE(wafer_a, wafer_b);
    // A bright scene on A moves only A's exposure; B decodes its own frame correctly.
    auto bright = raw_frame(kW, kH, 4, [](int, int) { return Dcs{{0, 4095, 4095, 0}}; });
    auto clean = flat_frame(500);
    std::vector<float> out;
    const auto info = frame_info(2);
    ASSERT_EQ(decode(&a, bright, info, true, &out), kPixels);
    ASSERT_EQ(decode(&b, clean, info, true, &out), kPixels);
    EXPECT_FLOAT_EQ(out[5000], 3.5f);
    // Both cameras started at 700: A saw a saturated frame and went down by 90, B a clean one and
    // went up by 50.
    EXPECT_EQ(yvtof_vcam_intg_time(cam_a), 610);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_b), 750);
    yvtof_dev_close(&a);
    // Closing A must leave B's engine alive; B decodes correctly and takes its next step from 750
    // to 800.
    ASSERT_EQ(decode(&b, clean, info, true, &out), kPixels);
    EXPECT_FLOAT_EQ(out[5000], 3.5f);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_b), 800);
}

TEST_F(EpcDriverTest, FailedInitRefusesEverything) {
    // The device was never opened, so init has no camera to reach and fails. It leaves priv null,
    // and each operation called below must cope with that.
    yvtof_dev_t closed{};
    yvtof_driver_t drv = g_yvtof_drivers[1];  // a copy: the shared table stays untouched
    EXPECT_EQ(drv.op->init(&drv, &closed), 0);
    EXPECT_TRUE(log_.has("ERR", "epc_adapter_init failed!"));
    EXPECT_EQ(drv.priv, nullptr);
    yv_stream_finfo_t s{};
    s.frame_size = 614400;
    yvtof_frame_info_t info{};
    EXPECT_EQ(drv.op->frame_get_info(&drv, &info, &s), 0);
    auto raw = flat_frame(500);
    std::vector<float> out(kPixels);
    const auto finfo = frame_info(2);
    EXPECT_EQ(
        drv.op->frame_decode(&drv, out.data(), kPixels * 4, 1, raw.data(), kPixels * 8, &finfo),
        -1);
    yvtof_lens_param_t lens{};
    EXPECT_EQ(drv.op->lens_param_get(&drv, &lens, 320, 240), 0);
    EXPECT_EQ(drv.op->calib_save(&drv, nullptr, 0, 2), -1);
    EXPECT_EQ(drv.op->calib_load(&drv, nullptr, 0, 2), -1);
    EXPECT_EQ(drv.op->filter_enable(&drv, 0, nullptr, 0), 0);
    EXPECT_EQ(drv.op->filter_disable(&drv, 0), 0);
    yvtof_use_case_info_t uc{};
    EXPECT_EQ(drv.op->use_case_get_info(&drv, &uc, 1), 0);
    drv.op->uninit(&drv);  // nothing to release, nothing released twice
}

TEST_F(EpcDriverTest, CapturedFramesDecode) {
    open_e1(",fps=200");
    std::vector<uint8_t> raw(614400);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw.data(), int(raw.size()), &info), 1);
    yvtof_cap_stop(&dev_);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.pixel_bytes, 8);
    std::vector<float> out(kPixels, -1.0f);
    EXPECT_EQ(
        yvtof_frame_get_distance(&dev_, out.data(), kPixels, raw.data(), int(raw.size()), &info),
        kPixels);
    // The output was prefilled with -1, so this also proves that each pixel was written.
    for (float v : out) ASSERT_GE(v, 0.0f);
}

}  // namespace

namespace {

// Distances of captured frames against the scene the virtual camera renders.
class EpcSceneTest : public EpcDriverTest {
  protected:
    // Errors in millimetres over the pixels that could be compared. With none, the maximum and
    // mean stay 0 and look perfect, so a caller must check valid first.
    struct Errors {
        int valid = 0;
        double max_mm = 0, mean_mm = 0;
    };
    // Captures `frames` frames and compares the last one's valid distances with the truth.
    Errors capture_and_compare(int frames) {
        // Each captured frame is decoded, which lets the automatic exposure act between frames;
        // out is overwritten each time, so the last frame is the one compared. EXPECT is used
        // because gtest's ASSERT macros need a function that returns void.
        std::vector<uint8_t> raw(614400);
        yvtof_frame_info_t info{};
        std::vector<float> out(kPixels);
        EXPECT_EQ(yvtof_cap_start(&dev_), 1);
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(yvtof_cap_get_frames(&dev_, 1, raw.data(), int(raw.size()), &info), 1);
            EXPECT_EQ(yvtof_frame_get_distance(&dev_, out.data(), kPixels, raw.data(),
                                               int(raw.size()), &info),
                      kPixels);
        }
        yvtof_cap_stop(&dev_);
        Errors err;
        double sum = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const float d = out[size_t(y) * kW + x];
                float truth = 0;
                // Leaves out the marker values, 65.3 to 65.5, and pixels for which the camera
                // gives no expected distance.
                if (d >= 65.0f || !yvtof_vcam_expected_distance(cam_, x, y, &truth)) continue;
                const double e_mm = std::fabs(d - truth) * 1000.0;
                err.max_mm = std::max(err.max_mm, e_mm);
                sum += e_mm;
                ++err.valid;
            }
        }
        err.mean_mm = err.valid ? sum / err.valid : 0;
        return err;
    }
};

TEST_F(EpcSceneTest, CalibratedDistancesMatchTheScene) {
    cam_ = plug("YV-E1-660,fps=100,wafer=5,chip=6,distance=1.2,tiltx=0.002,tilty=0.001");
    ASSERT_NE(cam_, nullptr);
    // Writes two files into the working directory, where open looks for them. They are deleted
    // right after the open, because by then the engine has loaded them and the reopen further down
    // must not find them.
    ASSERT_EQ(yvtof_vcam_calib_write(cam_, "."), 2);
    const int16_t at_calibration[4] = {350, 350, 350, 350};
    yvtof_vcam_set_temps(cam_, at_calibration);
    ASSERT_EQ(open(&dev_), &dev_);
    ::unlink("epc660_drnu_param_W005_C006_10.bin");
    ::unlink("epc660_images_drnu_W005_C006_10.bin");
    EXPECT_EQ(epc::calculationGetEnableDRNU(engine(&dev_)), 2);
    const Errors calibrated = capture_and_compare(3);
    EXPECT_GT(calibrated.valid, kPixels * 9 / 10);
    EXPECT_LE(calibrated.max_mm, 5.0) << "mean " << calibrated.mean_mm;
    // A warmer imager: the camera drifts, the frame-header temperature compensates it.
    const int16_t warm[4] = {380, 382, 384, 386};
    yvtof_vcam_set_temps(cam_, warm);
    const Errors warmer = capture_and_compare(3);
    EXPECT_GT(warmer.valid, kPixels * 9 / 10);
    EXPECT_LE(warmer.max_mm, 5.0) << "mean " << warmer.mean_mm;

    // The same camera without its calibration: offset only, and visibly worse.
    yvtof_dev_close(&dev_);
    // The files are gone and the camera was plugged with calib=none, so there is no calibration
    // left to load.
    ASSERT_EQ(open(&dev_), &dev_);
    EXPECT_EQ(epc::calculationGetEnableDRNU(engine(&dev_)), 0);
    const Errors raw = capture_and_compare(3);
    EXPECT_GT(raw.valid, kPixels * 9 / 10);
    // The floor of 1 mm keeps the limit meaningful when the calibrated mean is close to zero: a
    // mean of 0.3 mm still demands more than 4 mm here.
    EXPECT_GT(raw.mean_mm, 4 * std::max(calibrated.mean_mm, 1.0));
}

}  // namespace

namespace {

TEST_F(EpcSceneTest, BrightSceneDrivesTheExposureDown) {
    cam_ = plug("YV-E1-660,fps=100,distance=1.0,amplitude=0.95");
    ASSERT_NE(cam_, nullptr);
    ASSERT_EQ(open(&dev_), &dev_);
    std::vector<uint8_t> raw(614400);
    yvtof_frame_info_t info{};
    std::vector<float> out(kPixels);
    // Room for two frames: the frames decoded are close to the exposure just sent.
    ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 2 * 614400), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    int first_clean = -1, first_overflow = -1;
    // Starts at the start-up exposure, so the final check needs at least one step that went below
    // it.
    uint16_t lowest = 700;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw.data(), int(raw.size()), &info), 1);
        ASSERT_EQ(yvtof_frame_get_distance(&dev_, out.data(), kPixels, raw.data(), int(raw.size()),
                                           &info),
                  kPixels);
        // 65.5 is exact in a float, so the overflow marker can be counted by equality.
        const int overflow = int(std::count(out.begin(), out.end(), 65.5f));
        if (i == 0) first_overflow = overflow;
        // Clean means at most 1 percent overflow, 768 of the 76800 pixels; the index of the first
        // such frame is kept.
        if (first_clean < 0 && overflow <= kPixels / 100) first_clean = i;
        const uint16_t t = yvtof_vcam_intg_time(cam_);
        lowest = std::min(lowest, t);
    }
    yvtof_cap_stop(&dev_);
    // A uniform scene saturates all at once: the exposure falls until frames come clean (and
    // then hovers about the saturation point: up 50 per clean frame, down 90 per saturated).
    EXPECT_EQ(first_overflow, kPixels);
    // Still -1 if none of the 30 frames came clean.
    ASSERT_GE(first_clean, 0);
    EXPECT_LT(first_clean, 20);
    EXPECT_LT(lowest, 700);
}

}  // namespace
