// The calibration bundle fetched from the camera in data-upload mode: the bytes travel as one
// frame of the bulk stream, are checked and unpacked; every fault leaves the camera in normal
// mode, the application's settings in place and no file where it does not belong.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "vcam_flash.h"
#include "yvtof.h"
#include "yvtof_calib_bundle.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> tree(const fs::path &root) {
    std::vector<std::string> out;
    // A missing folder gives the same empty list as an empty one. Folders are listed as well as
    // files, and the list is sorted because the iteration order is unspecified.
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A combined calibration file: a 16-byte parameter record in range (offset 8364, calibration
// temperature 361, step 298.2 mm) and images (content arbitrary).
std::vector<uint8_t> combined_file(size_t images_bytes) {
    std::vector<uint8_t> v(16 + images_bytes);
    // The first term repeats every 256 bytes, and i >> 9 shifts it by one for each 512-byte block,
    // so data moved by a block is noticed: byte 16 is 48, byte 528 is 49.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 131 + (i >> 9));
    const int32_t offset = 8364, temp = 361;
    const double step = 298.2;
    std::memcpy(v.data(), &offset, 4);
    std::memcpy(v.data() + 4, &temp, 4);
    std::memcpy(v.data() + 8, &step, 8);
    return v;
}

int frames_cb(yvtof_dev_t *, yvtof_frame_t *) {
    return 0;
}
int error_cb(yvtof_dev_t *, int, int) {
    return 1;
}

class DownloadTest : public VcamTest {
  protected:
    void SetUp() override {
        fs::remove_all("dl");
        fs::create_directories("dl/out");
        fs::create_directories("dl/tmp");
        // The working folder of the download goes here, so a test sees what is left.
        setenv("TMPDIR", fs::absolute("dl/tmp").c_str(), 1);
        cam_ = plug("YV-T0-320,fps=0,chunk=100000");
        ASSERT_NE(cam_, nullptr);
        std::memset(&dev_, 0, sizeof dev_);
        ASSERT_NE(yvtof_dev_open(&dev_), nullptr);
        // 3840000 image bytes after the 16-byte record, 3840016 in all.
        combined_ = combined_file(25 * 320 * 240 * 2);
        ASSERT_EQ(yvtof_vcam_set_calib_combined(cam_, combined_.data(), combined_.size()), 1);
        // The application's own settings, which the download must hand back.
        ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 3 * 307200), 1);
        ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, frames_cb), 1);
        ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, error_cb), 1);
        // Drops the messages of the set-up, so that the tests' log checks see only what follows.
        log_.clear();
    }
    void TearDown() override {
        yvtof_dev_close(&dev_);
        VcamTest::TearDown();
        unsetenv("TMPDIR");
        fs::remove_all("dl");
    }
    // What must hold after every download, good or bad.
    void expect_device_as_before() {
        EXPECT_EQ(yvtof_vcam_dev_mode(cam_), DEV_MODE_NORMAL);
        EXPECT_EQ(yvtof_vcam_is_streaming(cam_), 0);
        EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 0);
        uint32_t size = 0;
        // A failing ASSERT leaves only this helper: the checks below it are skipped, but the
        // calling test goes on.
        ASSERT_EQ(yvtof_cap_get_frame_buffer(&dev_, nullptr, &size), 1);
        EXPECT_EQ(size, 3u * 307200);
        EXPECT_EQ(dev_.h_dev->cap.on_frame_ready.load(), frames_cb);
        EXPECT_EQ(dev_.h_dev->cap.on_error.load(), error_cb);
        // TMPDIR points here, so anything left over is a working file the download did not remove.
        EXPECT_TRUE(tree("dl/tmp").empty());
        // The device still captures normally.
        std::vector<uint8_t> frame(307200);
        yvtof_frame_info_t info{};
        // Goes beyond the mode flags above: a real frame must arrive, in format 0.
        EXPECT_EQ(yvtof_cap_snapshot(&dev_, frame.data(), uint32_t(frame.size()), &info), 1);
        EXPECT_EQ(info.frame_format, 0);
    }

    LogCapture log_{0};
    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t dev_;
    std::vector<uint8_t> combined_;
};

TEST_F(DownloadTest, FetchUnpacksTheBundleIntoTheFolder) {
    EXPECT_EQ(yvtof_calib_fetch(&dev_, "dl/out"), 1);
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam_), 1u);
    EXPECT_EQ(tree("dl/out"), (std::vector<std::string>{"calib_and_param.bin"}));
    EXPECT_TRUE(slurp("dl/out/calib_and_param.bin") ==
                std::string(combined_.begin(), combined_.end()));
    EXPECT_TRUE(
        log_.has("DBG", "[on_extract_to_folder_entry] Extracted: dl/out/calib_and_param.bin ("));
    // The log was cleared after the set-up chose its own buffer, so this line comes from the
    // fetch, which uses a buffer of its own. The size check in expect_device_as_before shows that
    // the application's is back.
    EXPECT_TRUE(log_.has("DBG", "[yvtof_cap_set_frame_buffer] frame buffer: 40 frames"));
    expect_device_as_before();
}

// The download at open, run directly on a camera whose driver names its calibration files.
TEST_F(DownloadTest, LoadSplitsIntoTheCalibrationFiles) {
    const char *param = "epc660_drnu_param_W007_C012_10.bin";
    const char *images = "epc660_images_drnu_W007_C012_10.bin";
    // Files left by an earlier run could satisfy the checks below without a download.
    fs::remove(param);
    fs::remove(images);
    std::strcpy(dev_.use_case[1].param_name, param);
    std::strcpy(dev_.use_case[1].dist_images_name, images);
    {
        // The block ends the guard before the checks make further calls on the device.
        yvtof_dev_guard call(&dev_);
        _load_calib_data(call.state());
    }
    // The split is at byte 16: the parameter record goes to one file, the 3840000 image bytes to
    // the other. The names checked after it must not stay behind in the current folder.
    EXPECT_EQ(slurp(param), std::string(combined_.begin(), combined_.begin() + 16));
    EXPECT_TRUE(slurp(images) == std::string(combined_.begin() + 16, combined_.end()));
    EXPECT_FALSE(fs::exists("calib_and_param.bin"));
    EXPECT_FALSE(fs::exists("calibration.bin"));
    EXPECT_FALSE(fs::exists("tmp.zip"));
    EXPECT_FALSE(log_.has("ERR", "Load calibration data failed"));
    expect_device_as_before();
    fs::remove(param);
    fs::remove(images);
}

TEST_F(DownloadTest, EveryBundleFaultEndsCleanly) {
    // arg picks the variant of a fault: the bomb runs with 0 for too large a size and with 1 for
    // too many entries, and each has its own message.
    struct Case {
        const char *name;
        yvtof_vcam_fault_t fault;
        int arg;
        const char *message;
    } cases[] = {
        {"invalid", YVTOF_VCAM_FAULT_CALIB_INVALID, 0, "Calib data not valid: fsize:"},
        {"wrong content type", YVTOF_VCAM_FAULT_CALIB_WRONG_TYPE, 0, "no ZIP archive"},
        {"truncated archive", YVTOF_VCAM_FAULT_CALIB_TRUNCATED, 0, "tmp.zip zip failed"},
        {"length beyond the data", YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND, 0,
         "beyond the 1211"},  // the start of the byte count received
        {"no frame", YVTOF_VCAM_FAULT_CALIB_NO_FRAME, 0, "no calibration data arrived"},
        {"size bomb", YVTOF_VCAM_FAULT_CALIB_BOMB, 0, "more than 268435456"},
        {"entry-count bomb", YVTOF_VCAM_FAULT_CALIB_BOMB, 1, "1101 entries, at most 1024"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each round the same good bundle to start from, so that the injected fault is the
        // only difference.
        ASSERT_EQ(yvtof_vcam_set_calib_combined(cam_, combined_.data(), combined_.size()), 1);
        ASSERT_EQ(yvtof_vcam_inject(cam_, c.fault, c.arg, nullptr), 1);
        // Without this, a message from the previous round could satisfy this round's check.
        log_.clear();
        EXPECT_EQ(yvtof_calib_fetch(&dev_, "dl/out"), -1);
        if (c.fault != YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND)
            EXPECT_TRUE(log_.contains(c.message)) << log_.text().substr(0, 3000);
        else
            EXPECT_TRUE(log_.has("ERR", "archive length")) << log_.text().substr(0, 3000);
        // A failed fetch must not leave even part of the bundle in the target folder.
        EXPECT_TRUE(tree("dl/out").empty());
        // Also takes a snapshot, so each round hands the next one a camera that still works.
        expect_device_as_before();
    }
}

TEST_F(DownloadTest, HostileBundleYieldsOnlyTheGoodFile) {
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CALIB_HOSTILE, 0, nullptr), 1);
    // The target lies one level below dl/out, so an entry named "../escape-up.bin" that got
    // through would land in dl/out and appear in the listing below.
    fs::create_directories("dl/out/inner");
    // Bad entries are logged and skipped one by one. The fetch still succeeds because the good
    // file is there.
    EXPECT_EQ(yvtof_calib_fetch(&dev_, "dl/out/inner"), 1);
    EXPECT_EQ(tree("dl/out"), (std::vector<std::string>{"inner", "inner/calib_and_param.bin"}));
    // An absolute path would land outside the listed tree, so it needs a check of its own.
    EXPECT_FALSE(fs::exists("/tmp/yvtof-escape-absolute.bin"));
    EXPECT_TRUE(log_.has("ERR", "\"link.bin\" is not a regular file"));
    EXPECT_TRUE(log_.has("ERR", "\"../escape-up.bin\" leaves the folder"));
    expect_device_as_before();
}

TEST_F(DownloadTest, RefusedWhileCapturingOrClosed) {
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    EXPECT_EQ(yvtof_calib_fetch(&dev_, "dl/out"), -1);
    EXPECT_TRUE(log_.has("ERR", "the device is capturing"));
    ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
    // A zeroed device that was never opened must be refused like a capturing one.
    yvtof_dev_t closed{};
    EXPECT_EQ(yvtof_calib_fetch(&closed, "dl/out"), -1);
    // Both refusals have to come before the camera is asked for an upload, so its count stays at
    // 0.
    EXPECT_EQ(yvtof_vcam_calib_uploads(cam_), 0u);
}

}  // namespace
