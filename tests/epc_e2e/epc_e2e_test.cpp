// epc cameras end to end: virtual E1/E2 cameras on the virtual bus, opened, captured and
// decoded through the public API only, every distance compared with the camera's scene.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace fs = std::filesystem;

namespace {

constexpr float kMarker = 65.0f;  // decoded marker codes are 65.3 m and above

struct Frame {
    std::vector<uint8_t> raw;
    yvtof_frame_info_t info{};
    int pixels() const { return int(info.width * info.height); }
};

// Distances of a decoded image against the camera's truth.
struct Errors {
    int valid = 0, invalid = 0;
    double worst = 0;
};

class EpcEndToEnd : public VcamTest {
  protected:
    void SetUp() override {
        home_ = fs::current_path();
        yvtof_init("epc_e2e.log");
    }
    void TearDown() override {
        for (yvtof_dev_t *d : opened_) yvtof_dev_close(d);
        VcamTest::TearDown();
        yvtof_uninit();
        fs::current_path(home_);
    }

    // A fresh working directory for the engine's files, holding the calibration sets of the
    // given cameras.
    void enter(const std::string &name, std::initializer_list<yvtof_vcam_t *> calibrated) {
        const fs::path dir = home_ / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (yvtof_vcam_t *cam : calibrated) ASSERT_EQ(yvtof_vcam_calib_write(cam, dir.c_str()), 2);
        fs::current_path(dir);
    }
    // Opens the camera at bus/port (the engine reads its files from the working directory)
    // and starts its capture; the record lives until the test ends.
    yvtof_dev_t *open(uint8_t bus, uint8_t port) {
        yvtof_dev_t list[8];
        const int n = yvtof_dev_list(list, 8);
        for (int i = 0; i < n; ++i) {
            if (list[i].usb_bus_num != bus || list[i].usb_port_num != port) continue;
            yvtof_dev_t *dev = &records_.emplace_back(list[i]);
            if (yvtof_dev_open(dev) != dev) return nullptr;
            opened_.push_back(dev);
            return yvtof_cap_start(dev) == 1 ? dev : nullptr;
        }
        return nullptr;
    }
    static Frame grab(yvtof_dev_t *dev) {
        Frame f;
        f.raw.resize(328 * 252 * 8);
        const int n = yvtof_cap_get_frames(dev, 1, f.raw.data(), uint32_t(f.raw.size()), &f.info);
        EXPECT_EQ(n, 1);
        if (n != 1) f.info = {};
        return f;
    }
    static std::vector<float> distance(yvtof_dev_t *dev, const Frame &f) {
        std::vector<float> d(std::max(f.pixels(), 1));
        const int n = yvtof_frame_get_distance(dev, d.data(), int(d.size()), f.raw.data(),
                                               int(f.raw.size()), &f.info);
        EXPECT_EQ(n, f.pixels());
        return d;
    }
    // Decodes frames until the automatic exposure has settled the camera (the integration time
    // the host sent has reached the frames), and returns the last frame's distances.
    static std::vector<float> settled_distance(yvtof_dev_t *dev, Frame *last) {
        std::vector<float> d;
        for (int i = 0; i < 4; ++i) {
            *last = grab(dev);
            d = distance(dev, *last);
        }
        return d;
    }
    static Errors compare(yvtof_vcam_t *cam, const Frame &f, const std::vector<float> &d) {
        Errors e;
        for (int y = 0; y < int(f.info.height); ++y) {
            for (int x = 0; x < int(f.info.width); ++x) {
                const float got = d[size_t(y) * f.info.width + x];
                if (got >= kMarker) {
                    ++e.invalid;
                    continue;
                }
                float want = 0;
                EXPECT_EQ(yvtof_vcam_expected_distance(cam, x, y, &want), 1);
                e.worst = std::max(e.worst, double(std::fabs(got - want)));
                ++e.valid;
            }
        }
        return e;
    }

    fs::path home_;
    std::deque<yvtof_dev_t> records_;
    std::vector<yvtof_dev_t *> opened_;
};

TEST_F(EpcEndToEnd, CalibratedCameraDecodesATiltedPlaneWithinFiveMillimetres) {
    yvtof_vcam_t *cam = plug(
        "YV-E1-660,bus=1,port=2,fps=0,wafer=7,chip=12,distance=1.1,tiltx=0.004,"
        "tilty=0.003,amplitude=0.3");
    enter("calibrated", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    const std::vector<float> d = settled_distance(dev, &f);
    ASSERT_EQ(f.info.width, 320u);
    ASSERT_EQ(f.info.height, 240u);
    const Errors e = compare(cam, f, d);
    EXPECT_EQ(e.invalid, 0);
    EXPECT_LT(e.worst, 0.005) << "calibrated distances must match the scene";

    // A reload of configuration and calibration files keeps the decode where it was.
    uint8_t reload = 2;
    ASSERT_EQ(yvtof_filter_enable(dev, YVTOF_FILTER_CALIB_MODE, &reload, 1), 1);
    const Errors again = compare(cam, f, settled_distance(dev, &f));
    EXPECT_EQ(again.invalid, 0);
    EXPECT_LT(again.worst, 0.005) << "after a reload";
}

TEST_F(EpcEndToEnd, WithoutTheCalibrationSetTheErrorIsVisiblyLarger) {
    yvtof_vcam_t *cam = plug(
        "YV-E1-660,bus=1,port=2,fps=0,wafer=7,chip=12,distance=1.1,tiltx=0.004,amplitude=0.3,"
        "calib=none");  // no bundle either: the open cannot fetch the set
    enter("uncalibrated", {});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    const std::vector<float> d = settled_distance(dev, &f);
    const Errors e = compare(cam, f, d);
    EXPECT_EQ(e.invalid, 0);
    EXPECT_GT(e.worst, 0.015) << "the camera's own errors stay in";
    EXPECT_LT(e.worst, 0.15) << "the offset alone still puts the plane roughly in place";
}

// Metres follow the modulation frequency in force: with the imager's clock lowered so that
// frequency index 1 is 10 MHz, a range of codes is 15 m instead of 12.5 m.
TEST_F(EpcEndToEnd, DistancesAtTenMegahertz) {
    yvtof_vcam_t *cam =
        plug("YV-E1-660,bus=1,port=2,fps=0,wafer=7,chip=12,distance=1.2,amplitude=0.3,calib=none");
    ASSERT_EQ(yvtof_vcam_set_reg(cam, 1, 0x82, 19), 1);  // (19 + 1) x 4000 kHz / 8: 10 MHz
    enter("ten_mhz", {});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    const std::vector<float> d = settled_distance(dev, &f);
    const Errors e = compare(cam, f, d);
    EXPECT_EQ(e.invalid, 0);
    // Uncalibrated: the camera's own errors stay in (as at 12 MHz), but the plane is in place.
    EXPECT_LT(e.worst, 0.1);
}

TEST_F(EpcEndToEnd, ChangedTemperaturesAreCompensated) {
    yvtof_vcam_t *cam = plug(
        "YV-E1-660,bus=1,port=2,fps=0,wafer=3,chip=44,distance=1.6,"
        "tilty=0.002,amplitude=0.3,temps=350:352:354:357");
    enter("temperature", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    Errors before = compare(cam, f, settled_distance(dev, &f));
    EXPECT_LT(before.worst, 0.005);
    // 40 units warmer: 68 mm of drift in the camera's raw distances.
    const int16_t warm[4] = {390, 392, 394, 397};
    yvtof_vcam_set_temps(cam, warm);
    const std::vector<float> d = settled_distance(dev, &f);
    EXPECT_EQ(f.info.width, 320u);
    const Errors after = compare(cam, f, d);
    EXPECT_GT(after.valid, 0);
    EXPECT_LT(after.worst, 0.005) << "the temperature drift must be compensated";
}

TEST_F(EpcEndToEnd, TooBrightSceneDrivesTheExposureDownUntilFramesStopSaturating) {
    yvtof_vcam_t *cam = plug("YV-E1-660,bus=1,port=2,fps=0,distance=1.3,tiltx=0.003,amplitude=0.9");
    enter("bright", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(yvtof_vcam_intg_time(cam), 700);
    Frame f = grab(dev);
    std::vector<float> d = distance(dev, f);
    const auto overflowing = [](const std::vector<float> &v) {
        return std::count_if(v.begin(), v.end(), [](float m) { return m >= 65.45f; });
    };
    ASSERT_GT(overflowing(d), long(d.size() / 100)) << "the first frames must saturate";
    int clean_at = -1;
    for (int i = 0; i < 40 && clean_at < 0; ++i) {
        f = grab(dev);
        d = distance(dev, f);
        if (overflowing(d) * 1000 <= long(d.size()) * 10) clean_at = i;
    }
    ASSERT_GE(clean_at, 0) << "frames never stopped saturating";
    EXPECT_LT(yvtof_vcam_intg_time(cam), 700) << "the camera received a shorter time";
    const Errors e = compare(cam, f, d);
    EXPECT_LT(e.worst, 0.005);
}

TEST_F(EpcEndToEnd, LensUndistortionOnAndOff) {
    yvtof_vcam_t *cam =
        plug("YV-E1-660,bus=1,port=2,fps=0,distance=1.0,tiltx=0.002,tilty=0.002,amplitude=0.3");
    enter("lens", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    const std::vector<float> plain = settled_distance(dev, &f);
    EXPECT_LT(compare(cam, f, plain).worst, 0.005);
    float lo = 0, hi = 0;
    ASSERT_EQ(yvtof_vcam_expected_distance(cam, 0, 0, &lo), 1);
    ASSERT_EQ(yvtof_vcam_expected_distance(cam, 319, 239, &hi), 1);

    ASSERT_EQ(yvtof_filter_enable(dev, YVTOF_FILTER_UNDISTORT, nullptr, 0), 1);
    const std::vector<float> undistorted = distance(dev, f);
    int moved = 0, outside = 0;
    for (size_t i = 0; i < undistorted.size(); ++i) {
        const float v = undistorted[i];
        if (v == 30.0f) continue;  // no source pixel
        if (v < lo - 0.005f || v > hi + 0.005f) ++outside;
        if (std::fabs(v - plain[i]) > 0.004f) ++moved;
    }
    EXPECT_EQ(outside, 0) << "undistortion only moves the scene's distances";
    EXPECT_GT(moved, 1000) << "the lens moves the image away from its centre";
    ASSERT_EQ(yvtof_filter_disable(dev, YVTOF_FILTER_UNDISTORT), 1);
    EXPECT_EQ(distance(dev, f), plain);
}

TEST_F(EpcEndToEnd, GrayFramesCarryTheAmplitude) {
    yvtof_vcam_t *two = plug("YV-E1-660,bus=1,port=2,fps=0,format=0,amplitude=0.25,tiltx=0.01");
    yvtof_vcam_t *four = plug("YV-E1-660,bus=1,port=3,fps=0,amplitude=0.35,tiltx=0.01");
    enter("gray", {});
    for (auto [cam, port] : {std::pair{two, 2}, std::pair{four, 3}}) {
        SCOPED_TRACE(port);
        yvtof_dev_t *dev = open(1, uint8_t(port));
        ASSERT_NE(dev, nullptr);
        const Frame f = grab(dev);
        ASSERT_EQ(f.pixels(), 320 * 240);
        std::vector<float> g(f.pixels());
        ASSERT_EQ(yvtof_frame_get_gray(dev, g.data(), int(g.size()), f.raw.data(),
                                       int(f.raw.size()), &f.info),
                  f.pixels());
        float want = 0;
        ASSERT_EQ(yvtof_vcam_expected_amplitude(cam, 5, 5, &want), 1);
        for (float v : g) ASSERT_NEAR(v, want, 2.0f);
        // The two-sample frame holds no distance.
        std::vector<float> d(f.pixels());
        const int n = yvtof_frame_get_distance(dev, d.data(), int(d.size()), f.raw.data(),
                                               int(f.raw.size()), &f.info);
        EXPECT_EQ(n, port == 2 ? 0 : f.pixels());
    }
}

// An E2 runs the epc635 rules: its set (epc635 names, 160 x 60 images) is found and corrects
// its distances as the E1's set does; without the set the camera's own errors stay in.
TEST_F(EpcEndToEnd, CalibratedE2DecodesWithinFiveMillimetres) {
    const std::string scene =
        "fps=0,wafer=11,chip=5,distance=1.3,tiltx=0.004,tilty=0.002,"
        "amplitude=0.3";
    yvtof_vcam_t *with = plug("YV-E2-635,bus=1,port=2," + scene);
    yvtof_vcam_t *without = plug("YV-E2-635,bus=1,port=3,calib=none," + scene);
    enter("e2_calibrated", {with});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    std::vector<float> d = settled_distance(dev, &f);
    ASSERT_EQ(f.info.width, 160u);
    ASSERT_EQ(f.info.height, 60u);
    const Errors calibrated = compare(with, f, d);
    EXPECT_EQ(calibrated.invalid, 0);
    EXPECT_LT(calibrated.worst, 0.005) << "calibrated E2 distances must match the scene";
    // 40 units warmer by the first reading, the one an epc635's drift follows (the others
    // stay, so the mean of the four would be wrong by 48 mm): compensated with the epc635
    // coefficient.
    const int16_t warm[4] = {390, 351, 352, 353};
    yvtof_vcam_set_temps(with, warm);
    EXPECT_LT(compare(with, f, settled_distance(dev, &f)).worst, 0.005) << "warmer";

    enter("e2_uncalibrated", {});
    yvtof_dev_t *bare = open(1, 3);
    ASSERT_NE(bare, nullptr);
    d = settled_distance(bare, &f);
    const Errors uncalibrated = compare(without, f, d);
    EXPECT_EQ(uncalibrated.invalid, 0);
    EXPECT_GT(uncalibrated.worst, 0.015) << "without its set the camera's errors stay in";
    EXPECT_GT(uncalibrated.worst, 3 * calibrated.worst);
}

TEST_F(EpcEndToEnd, E2CameraDecodesItsSmallFrames) {
    // Uncalibrated: the camera holds no bundle for the open to fetch.
    yvtof_vcam_t *cam =
        plug("YV-E2-635,bus=1,port=2,fps=0,distance=0.9,tiltx=0.005,amplitude=0.3,calib=none");
    enter("e2", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    // No automatic exposure: the amplitude stays that of the integration time at open.
    ASSERT_EQ(yvtof_filter_disable(dev, YVTOF_FILTER_SATURATION_RATIO), 1);
    Frame f;
    const std::vector<float> d = settled_distance(dev, &f);
    ASSERT_EQ(f.info.width, 160u);
    ASSERT_EQ(f.info.height, 60u);
    const Errors e = compare(cam, f, d);
    EXPECT_EQ(e.invalid, 0);
    EXPECT_LT(e.worst, 0.15);
    std::vector<float> g(f.pixels());
    ASSERT_EQ(yvtof_frame_get_gray(dev, g.data(), int(g.size()), f.raw.data(), int(f.raw.size()),
                                   &f.info),
              f.pixels());
    float want = 0;
    ASSERT_EQ(yvtof_vcam_expected_amplitude(cam, 0, 0, &want), 1);
    EXPECT_NEAR(g[0], want, 2.0f);
}

TEST_F(EpcEndToEnd, TwoCamerasOpenAtOnceDecodeTheirOwnScenes) {
    yvtof_vcam_t *near = plug(
        "YV-E1-660,bus=1,port=2,fps=0,wafer=5,chip=1,distance=0.9,"
        "tiltx=0.002,amplitude=0.3");
    yvtof_vcam_t *far = plug(
        "YV-E1-660,bus=2,port=1,fps=0,wafer=9,chip=77,distance=2.7,"
        "tilty=-0.003,amplitude=0.35,temps=360:360:361:362");
    enter("two", {near, far});
    yvtof_dev_t *a = open(1, 2), *b = open(2, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int round = 0; round < 3; ++round) {
        Frame fa = grab(a), fb = grab(b);
        const std::vector<float> da = distance(a, fa);
        const std::vector<float> db = distance(b, fb);
        if (round < 2) continue;  // exposure settling
        const Errors ea = compare(near, fa, da), eb = compare(far, fb, db);
        EXPECT_EQ(ea.invalid + eb.invalid, 0);
        EXPECT_LT(ea.worst, 0.005);
        EXPECT_LT(eb.worst, 0.005);
    }
}

TEST_F(EpcEndToEnd, TwoThreadsConvertFramesOfOneCamera) {
    yvtof_vcam_t *cam = plug(
        "YV-E1-660,bus=1,port=2,fps=0,wafer=2,chip=2,distance=1.4,"
        "tiltx=0.001,amplitude=0.3");
    enter("threads", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    settled_distance(dev, &f);
    std::vector<Frame> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(grab(dev));
    std::atomic<double> worst{0};
    std::atomic<int> bad{0};
    auto work = [&](int which) {
        for (int i = 0; i < 6; ++i) {
            const Frame &fr = frames[(i + which) % frames.size()];
            std::vector<float> d(fr.pixels());
            if (yvtof_frame_get_distance(dev, d.data(), int(d.size()), fr.raw.data(),
                                         int(fr.raw.size()), &fr.info) != fr.pixels()) {
                ++bad;
                continue;
            }
            std::vector<float> g(fr.pixels());
            if (yvtof_frame_get_gray(dev, g.data(), int(g.size()), fr.raw.data(),
                                     int(fr.raw.size()), &fr.info) != fr.pixels())
                ++bad;
            for (int p = 0; p < fr.pixels(); p += 97) {
                float want = 0;
                yvtof_vcam_expected_distance(cam, p % 320, p / 320, &want);
                double w = worst.load();
                const double e = std::fabs(d[p] - want);
                while (e > w && !worst.compare_exchange_weak(w, e)) {
                }
            }
        }
    };
    std::thread t1(work, 0), t2(work, 1);
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LT(worst.load(), 0.005);
}

// The cloud of a flat plane is a plane at the plane's distance.
TEST_F(EpcEndToEnd, PointCloudOfAPlaneIsThatPlane) {
    yvtof_vcam_t *cam = plug(
        "YV-E1-660,bus=1,port=2,fps=0,wafer=4,chip=8,plane=1,distance=1.5,"
        "tiltx=0.2,tilty=-0.1,amplitude=0.3");
    enter("cloud", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    Frame f;
    const std::vector<float> d = settled_distance(dev, &f);
    std::vector<float> xyz(3 * d.size());
    const int n = yvtof_frame_get_pcl(dev, xyz.data(), int(xyz.size()), d.data(), int(d.size()),
                                      320, 240, nullptr);
    ASSERT_GT(n, 320 * 240 * 95 / 100);
    // Least-squares plane z = a x + b y + c.
    double s[3][3] = {}, r[3] = {};
    for (int i = 0; i < n; ++i) {
        const double v[3] = {xyz[3 * i], xyz[3 * i + 1], 1.0};
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) s[j][k] += v[j] * v[k];
            r[j] += v[j] * xyz[3 * i + 2];
        }
    }
    // Cramer's rule.
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double coef[3];
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[j][k] = k == c ? r[j] : s[j][k];
        coef[c] = det(m) / det(s);
    }
    double sq = 0;
    for (int i = 0; i < n; ++i) {
        const double e =
            xyz[3 * i + 2] - (coef[0] * xyz[3 * i] + coef[1] * xyz[3 * i + 1] + coef[2]);
        sq += e * e;
    }
    EXPECT_LT(std::sqrt(sq / n), 0.003) << "the points lie on a plane";
    EXPECT_NEAR(coef[0], 0.2, 0.01);
    EXPECT_NEAR(coef[1], -0.1, 0.01);
    // At the optical axis, less the cloud's own pull-back of fx x 20e-6 (6.4 mm).
    EXPECT_NEAR(coef[2], 1.5 - 0.0064, 0.005);

    // The driver's lens does not fit a 300 x 240 image.
    EXPECT_EQ(yvtof_frame_get_pcl(dev, xyz.data(), int(xyz.size()), d.data(), int(d.size()), 300,
                                  240, nullptr),
              0);
}

}  // namespace
