// Conversion of captured OPT8241 frames into distances and gray values, and the filter calls.
#include <algorithm>
#include <cmath>

#include "capture_fixture.h"
#include "yvtof_driver.h"

namespace {

constexpr float kFullScale = 3.122838f;  // metres of the 12-bit phase range
// About 0.762 mm per phase code, so code 1574 stands for 1.200036 m. This is the finest distance
// the 12-bit phase can express, and so the tolerance used against the scene.
constexpr double kPhaseStep = kFullScale / 4096.0;
// An amplitude of 0.3 would be 1228.8 codes, which no whole code can hold. Codes 1228 and 1229
// give 0.299805 and 0.300049, both within one step.
constexpr double kAmplitudeStep = 1.0 / 4096.0;

class ConvertTest : public CaptureTest {
  protected:
    // One frame of a scene: a plane at 1.2 m tilted across the image, amplitude 0.3.
    void SetUp() override {
        CaptureTest::SetUp();
        open_camera("fps=100");
        // The scene has to be set before the snapshot, because the tests compare raw_ with these
        // very values.
        yvtof_vcam_set_scene(cam_, kDistance, kAmplitude, kTiltX, kTiltY);
        raw_.resize(kFrameSize);
        ASSERT_EQ(yvtof_cap_snapshot(&dev_, raw_.data(), kFrameSize, &info_), 1);
    }
    // The tilts are metres per pixel. The far corner lies at 1.2 + 319 * 0.004 + 239 * 0.003 =
    // 3.193 m, past the full scale, so the image also contains pixels whose phase has wrapped to
    // about 0.07 m.
    static constexpr double kDistance = 1.2, kAmplitude = 0.3, kTiltX = 0.004, kTiltY = 0.003;
    std::vector<uint8_t> raw_;
    yvtof_frame_info_t info_{};
};

TEST_F(ConvertTest, DistancesMatchTheSceneWithinOnePhaseStep) {
    std::vector<float> dist(kPixels, -1.0f);
    ASSERT_EQ(
        yvtof_frame_get_distance(&dev_, dist.data(), kPixels, raw_.data(), kFrameSize, &info_),
        kPixels);
    int checked = 0;
    for (int y = 0; y < 240; y += 7) {
        for (int x = 0; x < 320; x += 5) {
            const float d = dist[size_t(y) * 320 + x];
            uint16_t amplitude = 0, phase = 0;
            ASSERT_EQ(yvtof_vcam_expected_codes(cam_, x, y, &amplitude, &phase), 1);
            // Against the camera's own phase code only float rounding may differ, hence the tight
            // limit. The looser check below compares with the ideal plane, where the rounding to a
            // whole code counts too.
            EXPECT_NEAR(d, phase / 4096.0 * kFullScale, 1e-6) << x << "," << y;
            // The scene wraps at the full scale of the phase.
            const double scene = std::fmod(kDistance + kTiltX * x + kTiltY * y, kFullScale);
            double diff = std::fabs(d - scene);
            // Distances lie on a circle of kFullScale: a result of 0 m for a scene at 3.1225 m
            // differs by only 0.0003 m across the wrap, not by 3.1225 m.
            diff = std::min(diff, kFullScale - diff);
            EXPECT_LE(diff, kPhaseStep) << x << "," << y;
            ++checked;
        }
    }
    // The steps give 35 rows of 64 columns, 2240 pixels; the check keeps the loops from passing
    // with little or nothing compared.
    EXPECT_GT(checked, 2000);
}

TEST_F(ConvertTest, GrayMatchesTheAmplitudeWithinOneStep) {
    std::vector<float> gray(kPixels, -1.0f);
    ASSERT_EQ(yvtof_frame_get_gray(&dev_, gray.data(), kPixels, raw_.data(), kFrameSize, &info_),
              kPixels);
    // 97 shares no factor with the width of 320, so the samples wander over the columns instead of
    // staying in a few.
    for (size_t i = 0; i < gray.size(); i += 97) EXPECT_NEAR(gray[i], kAmplitude, kAmplitudeStep);
}

TEST_F(ConvertTest, WithoutFrameInformationTheFrameHandledLastIsUsed) {
    std::vector<float> given(kPixels), last(kPixels);
    ASSERT_EQ(
        yvtof_frame_get_distance(&dev_, given.data(), kPixels, raw_.data(), kFrameSize, &info_),
        kPixels);
    ASSERT_EQ(
        yvtof_frame_get_distance(&dev_, last.data(), kPixels, raw_.data(), kFrameSize, nullptr),
        kPixels);
    // Both calls convert the same bytes with the same frame's information, so the floats must be
    // identical and no tolerance is needed.
    EXPECT_EQ(given, last);
}

// The length is held against the frame size in the frame information, given or remembered. Refusal
// comes before any output is written, so the -1 fill survives both calls.
TEST_F(ConvertTest, RawBufferOneByteShortFails) {
    log_.clear();
    std::vector<float> out(kPixels, -1.0f);
    EXPECT_EQ(
        yvtof_frame_get_distance(&dev_, out.data(), kPixels, raw_.data(), kFrameSize - 1, &info_),
        0);
    EXPECT_EQ(
        yvtof_frame_get_gray(&dev_, out.data(), kPixels, raw_.data(), kFrameSize - 1, nullptr), 0);
    EXPECT_TRUE(log_.has("ERR",
                         "[_yvtof_frame_get_float32] raw frame length too small: "
                         "datalen=307199, frlen=307200"));
    EXPECT_EQ(out[0], -1.0f);
}

TEST_F(ConvertTest, ShortOutputGetsAndReportsOnlyWhatFits) {
    std::vector<float> out(101, -1.0f);
    EXPECT_EQ(yvtof_frame_get_distance(&dev_, out.data(), 100, raw_.data(), kFrameSize, &info_),
              100);
    EXPECT_NE(out[99], -1.0f);
    EXPECT_EQ(out[100], -1.0f);  // nothing past the 100 values
}

// The count is of the values written, and nothing is written past it: a frame that holds
// fewer pixels than its width and height (as its frame information or its raw length says)
// gives only those.
TEST_F(ConvertTest, CountIsOfTheValuesWrittenNoMore) {
    // The expected count is the smaller of raw length and nonzero frame size, divided by 4 and
    // rounded down: 10 bytes give 2 values, 3 bytes give none. A pixel size of 0 counts like 4.
    struct Case {
        const char *what;
        int raw_len;
        uint32_t frame_size, pixel_bytes;
        int values;
    } cases[] = {
        {"two pixels of frame information", int(kFrameSize), 8, 4, 2},
        {"eight raw bytes, no frame size", 8, 0, 4, 2},
        {"eight raw bytes, no frame size nor pixel size", 8, 0, 0, 2},
        {"a partial pixel at the end", 10, 0, 0, 2},
        {"no whole pixel", 3, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        yvtof_frame_info_t info = info_;
        info.frame_size = c.frame_size;
        info.pixel_bytes = c.pixel_bytes;
        for (auto get : {yvtof_frame_get_distance, yvtof_frame_get_gray}) {
            std::vector<float> out(kPixels, -1.0f);
            EXPECT_EQ(get(&dev_, out.data(), kPixels, raw_.data(), c.raw_len, &info), c.values);
            // No converted value is negative, so the elements still at -1 are exactly those never
            // written.
            EXPECT_EQ(std::count(out.begin(), out.end(), -1.0f), kPixels - c.values);
        }
    }
}

TEST_F(ConvertTest, ConversionRefusesAClosedDevice) {
    std::vector<float> out(kPixels);
    yvtof_dev_t closed{};
    EXPECT_EQ(
        yvtof_frame_get_distance(&closed, out.data(), kPixels, raw_.data(), kFrameSize, &info_), 0);
    EXPECT_EQ(yvtof_frame_get_gray(nullptr, out.data(), kPixels, raw_.data(), kFrameSize, &info_),
              0);
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_frame_get_float32] Wrong params"));
}

TEST_F(ConvertTest, RawCallsUseTheDeviceOpenedLast) {
    // The raw calls take no device and no frame information; they depend on this global and on the
    // frame handled last, which the two conversions below make the one in info_.
    ASSERT_EQ(g_dev.load(), &dev_);
    std::vector<float> expect_dist(kPixels), expect_gray(kPixels);
    yvtof_frame_get_distance(&dev_, expect_dist.data(), kPixels, raw_.data(), kFrameSize, &info_);
    yvtof_frame_get_gray(&dev_, expect_gray.data(), kPixels, raw_.data(), kFrameSize, &info_);
    std::vector<float> dist(kPixels, -1.0f), gray(kPixels, -1.0f);
    yvtof_raw2dist(dist.data(), kPixels, raw_.data(), kFrameSize);
    yvtof_raw2gray(gray.data(), kPixels, raw_.data(), kFrameSize);
    EXPECT_EQ(dist, expect_dist);
    EXPECT_EQ(gray, expect_gray);

    // Closing clears g_dev, after which a raw call must leave its output alone. It also clears
    // dev_.h_dev, so TearDown does not close again.
    yvtof_dev_close(&dev_);
    ASSERT_EQ(g_dev.load(), nullptr);
    std::vector<float> untouched(kPixels, -1.0f);
    yvtof_raw2dist(untouched.data(), kPixels, raw_.data(), kFrameSize);
    EXPECT_EQ(untouched, std::vector<float>(kPixels, -1.0f));
}

// The results differ on purpose: 0 means the driver lacks the filter, -1 that there is no open
// device to ask.
TEST_F(ConvertTest, FiltersOfADriverWithoutThemAreRefused) {
    log_.clear();
    int32_t min_amplitude = 50;
    EXPECT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_MIN_AMPLITUDE, &min_amplitude,
                                  sizeof min_amplitude),
              0);
    EXPECT_EQ(yvtof_filter_disable(&dev_, YVTOF_FILTER_UNDISTORT), 0);
    EXPECT_TRUE(log_.has("INF", "[yvtof_filter_enable] TI OP8241 chip driver has no filter 4"));
    EXPECT_EQ(yvtof_filter_enable(nullptr, 0, nullptr, 0), -1);
    yvtof_dev_t closed{};
    EXPECT_EQ(yvtof_filter_disable(&closed, 0), -1);
}

TEST_F(ConvertTest, FilterCallsBindAMissingDriver) {
    yvtof_driver_t *bound = st()->driver;
    ASSERT_NE(bound, nullptr);
    EXPECT_STREQ(bound->tag, "T0");
    // With the pointer cleared, the filter call has to find the driver again from the product
    // text. The 0 below is the driver's refusal, which shows that the lookup worked; a failed
    // lookup gives -1.
    st()->driver = nullptr;
    EXPECT_EQ(yvtof_filter_disable(&dev_, YVTOF_FILTER_UNDISTORT), 0);
    EXPECT_EQ(st()->driver, bound);

    // A product text that names no driver leaves the device without one.
    st()->driver = nullptr;
    std::strcpy(dev_.product, "YV-X9-320");
    log_.clear();
    EXPECT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_UNDISTORT, nullptr, 0), -1);
    EXPECT_TRUE(log_.has("ERR",
                         "[yvtof_filter_enable] cannot find driver for device: "
                         "product=YV-X9-320"));
    EXPECT_EQ(st()->driver, nullptr);
    st()->driver = bound;  // close calls the driver's uninit
}

}  // namespace
