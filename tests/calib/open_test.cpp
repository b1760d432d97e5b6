// The calibration bundle at open: an epc camera opened where its calibration files are
// missing fetches them from its own storage, and its frames are corrected from the first one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 320, kH = 240;
constexpr uint32_t kFrameBytes = kW * kH * 8;

std::vector<std::string> tree(const fs::path &root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs each test in an empty folder of its own (the library and the engine work in the
// current folder), with the download's working folder watched.
class OpenDownloadTest : public VcamTest {
  protected:
    void SetUp() override {
        home_ = fs::current_path();
        const fs::path dir =
            home_ / ("open_" +
                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "tmp");
        fs::current_path(dir / "work");
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        dir_ = dir;
    }
    void TearDown() override {
        for (auto &d : records_)
            if (d.h_dev) yvtof_dev_close(&d);
        VcamTest::TearDown();
        unsetenv("TMPDIR");
        unsetenv("YVTOF_WORK_DIR");
        fs::current_path(home_);
        fs::remove_all(dir_);
    }
    // A zeroed record of the fixture (closed in TearDown), opened.
    yvtof_dev_t *open_new() {
        records_.emplace_back();
        std::memset(&records_.back(), 0, sizeof(yvtof_dev_t));
        return yvtof_dev_open(&records_.back());
    }
    // Files of the working folder besides the engine's own "config.txt".
    std::vector<std::string> work_files() {
        auto t = tree(dir_ / "work");
        t.erase(std::remove(t.begin(), t.end(), "config.txt"), t.end());
        return t;
    }

    fs::path home_, dir_;
    std::deque<yvtof_dev_t> records_;
    // Outside the test's folder, which the test checks.
    LogCapture log_{0, (fs::current_path() / "open.log").c_str()};
};

const std::vector<std::string> kCalibFiles = {"epc660_drnu_param_W003_C021_10.bin",
                                              "epc660_images_drnu_W003_C021_10.bin"};

TEST_F(OpenDownloadTest, EpcCameraFetchesItsCalibrationAndCorrectsItsFrames) {
    yvtof_vcam_t *cam = plug("YV-E1-660,fps=0,wafer=3,chip=21,distance=1.8");
    yvtof_dev_t *dev = open_new();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 1u);
    EXPECT_EQ(work_files(), kCalibFiles);
    EXPECT_TRUE(tree(dir_ / "tmp").empty());
    EXPECT_EQ(yvtof_vcam_dev_mode(cam), DEV_MODE_NORMAL);
    EXPECT_FALSE(log_.has("ERR", "Load calibration data failed"));
    uint32_t size = 0;
    ASSERT_EQ(yvtof_cap_get_frame_buffer(dev, nullptr, &size), 1);
    EXPECT_EQ(size, 10u * 307200);  // the open's own capacity, not the download's 40

    // The first frames are corrected: every valid distance within 5 mm of the scene.
    ASSERT_EQ(yvtof_cap_start(dev), 1);
    std::vector<uint8_t> raw(kFrameBytes);
    std::vector<float> dist(kW * kH);
    yvtof_frame_info_t info{};
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(yvtof_cap_get_frames(dev, 1, raw.data(), kFrameBytes, &info), 1);
        ASSERT_EQ(yvtof_frame_get_distance(dev, dist.data(), int(dist.size()), raw.data(),
                                           int(raw.size()), &info),
                  kW * kH);
        int valid = 0, off = 0;
        double worst = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const float d = dist[size_t(y) * kW + x];
                if (!(d < 60.0f)) continue;  // marked invalid
                float truth = 0;
                ASSERT_EQ(yvtof_vcam_expected_distance(cam, x, y, &truth), 1);
                ++valid;
                const double err = std::fabs(double(d) - truth);
                worst = std::max(worst, err);
                if (err > 0.005) ++off;
            }
        }
        EXPECT_GT(valid, kW * kH * 9 / 10);
        EXPECT_EQ(off, 0) << "worst " << worst * 1000 << " mm";
    }
    ASSERT_EQ(yvtof_cap_stop(dev), 1);
    yvtof_dev_close(dev);

    // The files are there now: the next open does not download again.
    ASSERT_NE(open_new(), nullptr);
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 1u);
}

// A bundle whose combined file the camera's part cannot use installs nothing and leaves
// nothing in the working folder (logged at ERR); a camera with a good bundle then downloads
// and installs its set at the next open.
TEST_F(OpenDownloadTest, ImplausibleCalibrationIsNotInstalled) {
    std::vector<uint8_t> good_record(16);
    const int32_t offset = 8364, temp = 361;
    const double step = 298.2;
    std::memcpy(good_record.data(), &offset, 4);
    std::memcpy(good_record.data() + 4, &temp, 4);
    std::memcpy(good_record.data() + 8, &step, 8);
    auto with_images = [](std::vector<uint8_t> head, size_t images) {
        head.resize(head.size() + images * kW * kH * 2, 0);
        return head;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> combined;
        const char *reason;
    } cases[] = {
        {"a parameter record alone", good_record, "too few for a calibration"},
        {"fifty-one images", with_images(good_record, 51), "1 to 50 whole 320x240"},
        {"a record of zeros", with_images(std::vector<uint8_t>(16), 1), "out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        yvtof_vcam_t *cam = plug("YV-E1-660,fps=0,wafer=3,chip=21");
        ASSERT_EQ(yvtof_vcam_set_calib_combined(cam, c.combined.data(), c.combined.size()), 1);
        log_.clear();
        yvtof_dev_t *dev = open_new();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 1u);
        EXPECT_TRUE(log_.has("ERR", c.reason)) << log_.text().substr(0, 3000);
        EXPECT_TRUE(log_.has("ERR", "not installed"));
        EXPECT_TRUE(work_files().empty());
        EXPECT_TRUE(tree(dir_ / "tmp").empty());
        yvtof_dev_close(dev);
        yvtof_vcam_unplug(cam);
    }
    yvtof_vcam_t *good = plug("YV-E1-660,fps=0,wafer=3,chip=21");
    ASSERT_NE(open_new(), nullptr);
    EXPECT_EQ(yvtof_vcam_calib_uploads(good), 1u);
    EXPECT_EQ(work_files(), kCalibFiles);
}

// A temporary folder that does not exist: the download works in the system's own.
TEST_F(OpenDownloadTest, MissingTemporaryFolderFallsBackToTheSystemOne) {
    setenv("TMPDIR", (dir_ / "no-such-folder").c_str(), 1);
    yvtof_vcam_t *cam = plug("YV-E1-660,fps=0,wafer=3,chip=21");
    ASSERT_NE(open_new(), nullptr);
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 1u);
    EXPECT_EQ(work_files(), kCalibFiles);
    EXPECT_FALSE(log_.has("ERR", "Load calibration data failed"));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

// YVTOF_WORK_DIR names the camera's working folder (made when missing): the bundle is
// unpacked there, the engine writes its config.txt and reads its set there, and the current
// folder stays empty; a later open finds the set there and downloads nothing.
TEST_F(OpenDownloadTest, WorkingFolderHoldsTheSetAndNothingLandsInTheCurrentFolder) {
    const fs::path folder = dir_ / "cache" / "yvtof";
    setenv("YVTOF_WORK_DIR", folder.c_str(), 1);
    yvtof_vcam_t *cam = plug("YV-E1-660,fps=0,wafer=3,chip=21,distance=1.4");
    yvtof_dev_t *dev = open_new();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 1u);
    EXPECT_TRUE(tree(dir_ / "work").empty()) << "the current folder";
    std::vector<std::string> expected = kCalibFiles;
    expected.insert(expected.begin(), "config.txt");
    EXPECT_EQ(tree(folder), expected);
    EXPECT_TRUE(tree(dir_ / "tmp").empty());

    // The set is in force: distances within 5 mm of the scene.
    std::vector<uint8_t> raw(kFrameBytes);
    std::vector<float> dist(kW * kH);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_snapshot(dev, raw.data(), kFrameBytes, &info), 1);
    ASSERT_EQ(yvtof_frame_get_distance(dev, dist.data(), int(dist.size()), raw.data(),
                                       int(raw.size()), &info),
              kW * kH);
    double worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float truth = 0;
            ASSERT_EQ(yvtof_vcam_expected_distance(cam, x, y, &truth), 1);
            worst = std::max(worst, std::fabs(double(dist[size_t(y) * kW + x]) - truth));
        }
    EXPECT_LT(worst, 0.005);
    yvtof_dev_close(dev);

    // Found again where it was put: no second download, still nothing here. A relative name
    // is taken from the current folder at the open.
    fs::current_path(dir_ / "work");
    setenv("YVTOF_WORK_DIR", "../cache/yvtof/", 1);
    ASSERT_NE(open_new(), nullptr);
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 1u);
    EXPECT_TRUE(tree(dir_ / "work").empty());
    EXPECT_EQ(tree(folder), expected);
}

TEST_F(OpenDownloadTest, NoDownloadWhenNotNeeded) {
    struct Case {
        const char *desc;
        bool files_first;
    } cases[] = {
        {"YV-T0-320,fps=0,bus=1,port=1", false},
        {"YV-E1-660,fps=0,bus=1,port=2,wafer=3,chip=21", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        yvtof_vcam_t *cam = plug(c.desc);
        if (c.files_first) {
            ASSERT_EQ(yvtof_vcam_calib_write(cam, "."), 2);
        }
        const auto before = work_files();
        yvtof_dev_t *dev = open_new();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(yvtof_vcam_calib_uploads(cam), 0u);
        EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_CAP_START), 0u);
        EXPECT_EQ(work_files(), before);
        yvtof_dev_close(dev);
    }
}

// Whatever the camera's bundle, the open succeeds, the camera is back in normal mode and
// nothing is left outside the folder, nor a half file in it.
TEST_F(OpenDownloadTest, BundleFaultsLeaveTheOpenSucceeding) {
    struct Case {
        const char *name;
        yvtof_vcam_fault_t fault;
        int arg;
        bool files;  // the good entry of the archive still yields the calibration
    } cases[] = {
        {"invalid", YVTOF_VCAM_FAULT_CALIB_INVALID, 0, false},
        {"wrong content type", YVTOF_VCAM_FAULT_CALIB_WRONG_TYPE, 0, false},
        {"truncated archive", YVTOF_VCAM_FAULT_CALIB_TRUNCATED, 0, false},
        {"length beyond the data", YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND, 0, false},
        {"no frame", YVTOF_VCAM_FAULT_CALIB_NO_FRAME, 0, false},
        {"size bomb", YVTOF_VCAM_FAULT_CALIB_BOMB, 0, false},
        {"hostile entries", YVTOF_VCAM_FAULT_CALIB_HOSTILE, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &f : work_files()) fs::remove_all(f);
        yvtof_vcam_t *cam = plug("YV-E1-660,fps=0,wafer=3,chip=21");
        ASSERT_EQ(yvtof_vcam_inject(cam, c.fault, c.arg, nullptr), 1);
        log_.clear();
        yvtof_dev_t *dev = open_new();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(yvtof_vcam_dev_mode(cam), DEV_MODE_NORMAL);
        EXPECT_EQ(yvtof_vcam_is_streaming(cam), 0);
        EXPECT_EQ(log_.has("ERR", "[_load_calib_data] Load calibration data failed"), !c.files);
        EXPECT_EQ(work_files(), c.files ? kCalibFiles : std::vector<std::string>{});
        for (const auto &p : tree(dir_))
            EXPECT_TRUE(p == "tmp" || p == "work" || p.rfind("work/", 0) == 0) << p;
        EXPECT_TRUE(tree(dir_ / "tmp").empty());
        EXPECT_FALSE(fs::exists("/tmp/yvtof-escape-absolute.bin"));
        EXPECT_FALSE(fs::exists(dir_ / "escape-up.bin"));
        // The device works: a frame arrives.
        std::vector<uint8_t> raw(kFrameBytes);
        yvtof_frame_info_t info{};
        EXPECT_EQ(yvtof_cap_snapshot(dev, raw.data(), kFrameBytes, &info), 1);
        EXPECT_EQ(info.frame_format, 2);
        yvtof_dev_close(dev);
        yvtof_vcam_unplug(cam);
    }
}

}  // namespace
