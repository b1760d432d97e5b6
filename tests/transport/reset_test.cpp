// Device reset, the configuration directory of an open device, and commands from two threads.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "transport_fixture.h"

namespace {

// Starts each test with one open camera at bus 2, port 5 and an empty log, so messages from the
// open cannot satisfy a test's checks. A failed assertion in SetUp keeps the test body from
// running, so the bodies can rely on dev_.
class OpenDeviceTest : public TransportTest {
  protected:
    void SetUp() override {
        cam_ = plug("YV-T0-320,bus=2,port=5");
        dev_ = open_fresh();
        ASSERT_NE(dev_, nullptr);
        log_.clear();
    }
    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t *dev_ = nullptr;
};

TEST_F(OpenDeviceTest, ResetRefusesUnknownTargetAndClosedRecord) {
    EXPECT_EQ(yvtof_dev_reset(dev_, 9), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_reset] wrong reset target: 9"));
    // The target is unsigned but logged as a signed number, so 0xFFFFFFFF appears as -1.
    EXPECT_EQ(yvtof_dev_reset(dev_, 0xFFFFFFFFu), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_reset] wrong reset target: -1"));
    // No counter from 0 to 8 has moved, so the refusal came before any reset reached the camera.
    for (uint32_t t = 0; t < 9; ++t) EXPECT_EQ(yvtof_vcam_reset_count(cam_, t), 0u) << t;

    yvtof_dev_close(dev_);
    log_.clear();
    // The target is valid this time, so the call gets past the range check, logs the request and
    // fails on the missing link.
    EXPECT_EQ(yvtof_dev_reset(dev_, DEV_RST_TFC), 0);
    EXPECT_TRUE(log_.has("DBG", "[yvtof_dev_reset] rest device (target=1)"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_reset]  Device handler Is NULL!"));
}

TEST_F(OpenDeviceTest, ImagerResetAsksForStatusAndKeepsTheLink) {
    const uint8_t addr = yvtof_vcam_address(cam_);
    // Taken as a baseline, so that only status queries made by the reset are counted.
    const uint32_t before = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS);
    EXPECT_EQ(yvtof_dev_reset(dev_, DEV_RST_TFC), 1);
    EXPECT_EQ(yvtof_vcam_reset_count(cam_, DEV_RST_TFC), 1u);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS) - before, 1u);
    // An unchanged address shows that the camera stayed on the bus and was not enumerated again.
    EXPECT_EQ(yvtof_vcam_address(cam_), addr);
    EXPECT_EQ(dev_->api_busy, 0);
    // A camera that refuses the reset fails it.
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CMD_FAIL, 0, "reset refused"), 1);
    // The camera's own reason, "reset refused", has to reach the log, not just the failing result.
    EXPECT_EQ(yvtof_dev_reset(dev_, 2), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_check_last_cmd] reset refused"));
}

// A USB reset makes the camera enumerate again. Bus and port stay the same and identify it, while
// the address changes and has to be refreshed in the record.
TEST_F(OpenDeviceTest, UsbResetReopensTheCameraAtItsNewAddress) {
    const uint8_t old_addr = yvtof_vcam_address(cam_);
    const uint32_t status_before = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS);
    int ok = -1;
    const double took = seconds_of([&] { ok = yvtof_dev_reset(dev_, DEV_RST_USB); });
    ASSERT_EQ(ok, 1);
    // Slightly above the 3000 ms that the library allows itself for the reopening.
    EXPECT_LT(took, 3.5);
    EXPECT_EQ(yvtof_vcam_reset_count(cam_, DEV_RST_USB), 1u);
    EXPECT_NE(yvtof_vcam_address(cam_), old_addr);
    EXPECT_EQ(dev_->usb_addr, yvtof_vcam_address(cam_));
    EXPECT_EQ(dev_->usb_bus_num, 2);
    EXPECT_EQ(dev_->usb_port_num, 5);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam_), 0);
    // The camera drops off the bus: its status is never asked for.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS), status_before);
    EXPECT_TRUE(log_.has("TRC", "[yvtof_ll_dev_reset] Reset usb if (timeout = 3000 ms) ..."));
    EXPECT_TRUE(log_.has("TRC", "[yvtof_ll_dev_reset] Reset usb if end. "));
    EXPECT_FALSE(log_.has("WRN", "reopen device failed!"));
    // The link works with its new context and event thread.
    uint32_t v = 0;
    EXPECT_EQ(yvtof_reg_batch_read(dev_, 1, 0x82, &v, 1), 1);
    EXPECT_EQ(v, 0x17u);
}

TEST_F(OpenDeviceTest, UsbResetOfVanishedCameraGivesUpAfterItsAttempts) {
    yvtof_vcam_unplug(cam_);
    int ok = -1;
    const double took = seconds_of([&] { ok = yvtof_dev_reset(dev_, DEV_RST_USB); });
    EXPECT_EQ(ok, 0);
    // 15 times 200 ms is 3.0 s. The bound sits just below that to leave room for timer tolerance,
    // yet still catches a reset that gives up early.
    EXPECT_GT(took, 2.9);  // 15 attempts, 200 ms apart
    EXPECT_LT(took, 6.0);
    EXPECT_TRUE(log_.has("WRN", "[yvtof_ll_dev_reset] reopen device failed!"));
    // Calls fail on the link that is gone; the close still releases everything.
    uint32_t v = 0;
    // The record stays open in name but its link has no USB handle, so a command must fail with a
    // message instead of using it.
    EXPECT_EQ(yvtof_reg_batch_read(dev_, 1, 0x82, &v, 1), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_exe_cmd]  USB handler Is NULL!"));
    yvtof_dev_close(dev_);
    EXPECT_EQ(dev_->h_dev, nullptr);
}

// False for a missing path as well as for a plain file.
bool is_dir(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(OpenDeviceTest, ConfigurationPathIsCreatedStepByStep) {
    namespace fs = std::filesystem;
    // Directories left by an interrupted run would make the creation checks pass without anything
    // being created.
    fs::remove_all("pcfg_a");
    fs::remove_all("pcfg_x");
    EXPECT_STREQ(dev_->cfg_path, "./");

    // Success is 0 here, whereas the reset and register calls return 1 for it.
    EXPECT_EQ(yvtof_path_cfg(dev_, "pcfg_a/b/c/"), 0);
    EXPECT_TRUE(is_dir("pcfg_a") && is_dir("pcfg_a/b") && is_dir("pcfg_a/b/c"));
    EXPECT_STREQ(dev_->cfg_path, "pcfg_a/b/c/");
    EXPECT_TRUE(log_.has("INF", "CFG_PATH:pcfg_a/b/c/"));
    // Again: everything exists already.
    EXPECT_EQ(yvtof_path_cfg(dev_, "pcfg_a/b/c/"), 0);

    // A backslash separates directories too, and the last part is created even without a closing
    // separator. The stored path keeps the caller's spelling.
    EXPECT_EQ(yvtof_path_cfg(dev_, "pcfg_x\\y"), 0);
    EXPECT_TRUE(is_dir("pcfg_x/y"));
    EXPECT_STREQ(dev_->cfg_path, "pcfg_x\\y");

    EXPECT_EQ(yvtof_path_cfg(dev_, "."), 0);
    EXPECT_STREQ(dev_->cfg_path, ".");
    fs::remove_all("pcfg_a");
    fs::remove_all("pcfg_x");
}

// A command and its status query are one unit: commands of two threads on one camera never
// pair with the other thread's status.
TEST_F(OpenDeviceTest, TwoThreadsIssuingCommandsNeverMix) {
    constexpr int kRounds = 25;
    // Both threads add to this count, so it is atomic. It is checked once they have ended.
    std::atomic<int> failures{0};
    std::thread regs([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The values change with each round, for example 2, 6 and 0xC0DE0002 in round 2, so an
            // answer left from an earlier round cannot compare equal.
            const uint32_t v[3] = {uint32_t(i), uint32_t(i) * 3u, 0xC0DE0000u + uint32_t(i)};
            uint32_t back[3] = {};
            if (!yvtof_reg_batch_write(dev_, 2, 0x40, v, 3) ||
                !yvtof_reg_batch_read(dev_, 2, 0x40, back, 3) ||
                std::memcmp(v, back, sizeof v) != 0)
                failures.fetch_add(1);
        }
    });
    std::thread params([&] {
        for (int i = 0; i < kRounds; ++i) {
            yvtof_param_item_t items[2] = {};
            items[0].param_id = PARAM_INFO_PRODUCT;
            items[1].param_id = PARAM_INTG_TIME;
            // The product name is the known answer here: register data delivered to this thread by
            // mistake would not match it.
            if (!yvtof_param_batch_get(dev_, items, 2) ||
                std::strcmp(reinterpret_cast<const char *>(items[0].param_val), "YV-T0-320") != 0)
                failures.fetch_add(1);
        }
    });
    // Both threads use locals of this test by reference, so they must end before the count is read
    // and the test returns.
    regs.join();
    params.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(log_.has("WRN", "is not as expect"));
}

}  // namespace
