// Closing a device while other threads are inside calls on it: close ends their commands and
// frees the state only after the last one has left.
#include <future>
#include <thread>
#include <vector>

#include "transport_fixture.h"

namespace {

using namespace std::chrono_literals;

class CloseRaceTest : public TransportTest {
  protected:
    void SetUp() override {
        cam_ = plug("YV-T0-320,bus=3,port=1");
        dev_ = open_fresh();
        ASSERT_NE(dev_, nullptr);
    }

    // True once the camera has answered more status queries than before (a caller is in its
    // status loop).
    bool status_loop_running(uint32_t before, int ms = 3000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS) > before + 2) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t *dev_ = nullptr;
};

int write_regs(yvtof_dev_t *d) {
    const uint32_t v[4] = {1, 2, 3, 4};
    return yvtof_reg_batch_write(d, 2, 0x40, v, 4);
}
int read_regs(yvtof_dev_t *d) {
    uint32_t v[20] = {};
    return yvtof_reg_batch_read(d, 2, 0x40, v, 20);
}
int get_params(yvtof_dev_t *d) {
    yvtof_param_item_t items[4] = {};
    for (auto &it : items) it.param_id = PARAM_INTG_TIME;
    return yvtof_param_batch_get(d, items, 4);
}
int set_param(yvtof_dev_t *d) {
    yvtof_param_item_t item{};
    item.param_id = PARAM_INTG_TIME;
    item.param_vsize = 2;
    item.param_val[0] = 0x20;
    return yvtof_param_batch_set(d, &item, 1);
}
int reset_imager(yvtof_dev_t *d) {
    return yvtof_dev_reset(d, DEV_RST_TFC);
}

// A camera that answers "busy" for good keeps a caller in its status loop; close makes it give
// up instead of freeing the state under it after its 3 s.
TEST_F(CloseRaceTest, CloseEndsACallStuckInItsStatusLoop) {
    struct Case {
        const char *what;
        int (*call)(yvtof_dev_t *);
    } cases[] = {
        {"register write", write_regs}, {"register read", read_regs},
        {"parameter get", get_params},  {"parameter set", set_param},
        {"imager reset", reset_imager},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!dev_->h_dev) {
            ASSERT_EQ(yvtof_dev_open(dev_), dev_);
        }
        const uint32_t before = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS);
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_STATUS_BUSY, 100000000, nullptr), 1);
        auto caller = std::async(std::launch::async, c.call, dev_);
        ASSERT_TRUE(status_loop_running(before));
        const double took = seconds_of([&] { yvtof_dev_close(dev_); });
        EXPECT_LT(took, 2.0);
        // Close returns once the call has left the library (its thread may still be on the
        // way out of the call).
        ASSERT_EQ(caller.wait_for(200ms), std::future_status::ready);
        EXPECT_EQ(caller.get(), 0);
        EXPECT_EQ(dev_->h_dev, nullptr);
        EXPECT_FALSE(log_.has("WRN", "api wait timeout"));
        // The camera is still busy: a fresh camera for the next case.
        yvtof_vcam_unplug(cam_);
        cam_ = plug("YV-T0-320,bus=3,port=1");
    }
}

// One call leaves while a second one is still inside: close must wait for the second, not
// for a flag the first one cleared.
TEST_F(CloseRaceTest, CloseWaitsForEveryOverlappingCall) {
    // The second call is a calibration fetch from a camera that never sends its bundle: it
    // waits inside the library for its frame (2.1 s) without holding the control pipe.
    const std::vector<uint8_t> combined(1000, 7);
    ASSERT_EQ(yvtof_vcam_set_calib_combined(cam_, combined.data(), combined.size()), 1);
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CALIB_NO_FRAME, 0, nullptr), 1);
    const uint32_t starts = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START);
    auto second = std::async(std::launch::async, [&] { return yvtof_calib_fetch(dev_, "."); });
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START) == starts &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START), starts);
    // The first call comes and goes meanwhile, through a few busy answers.
    const uint32_t before = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_STATUS);
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_STATUS_BUSY, 50, nullptr), 1);
    auto first = std::async(std::launch::async, write_regs, dev_);
    ASSERT_TRUE(status_loop_running(before));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), 1);
    ASSERT_EQ(second.wait_for(0s), std::future_status::timeout) << "second call already done";
    yvtof_dev_close(dev_);
    ASSERT_EQ(second.wait_for(200ms), std::future_status::ready);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(dev_->h_dev, nullptr);
}

// A close while a command waits for its completion: the close cancels it, the event thread
// reports the cancellation and the caller frees the command's record only after that report
// has finished with it (the thread sanitizer sees a free racing the report otherwise).
TEST_F(CloseRaceTest, CloseEndsACommandWaitingForItsCompletion) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (!dev_->h_dev) {
            ASSERT_EQ(yvtof_dev_open(dev_), dev_);
        }
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CTRL_HANG, 1, nullptr), 1);
        auto caller = std::async(std::launch::async, write_regs, dev_);
        // The command is out and waits (the camera never answers it).
        ASSERT_EQ(caller.wait_for(100ms), std::future_status::timeout);
        const double took = seconds_of([&] { yvtof_dev_close(dev_); });
        EXPECT_LT(took, 2.0);
        ASSERT_EQ(caller.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(caller.get(), 0);
        EXPECT_FALSE(log_.has("ERR", "never completed, kept until close"));
    }
}

// Calls made while close runs, or after it, fail cleanly.
TEST_F(CloseRaceTest, CallsAfterCloseFail) {
    yvtof_dev_close(dev_);
    log_.clear();
    EXPECT_EQ(write_regs(dev_), 0);
    EXPECT_EQ(get_params(dev_), 0);
    EXPECT_EQ(set_param(dev_), 0);
    EXPECT_EQ(reset_imager(dev_), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_reg_batch_write]  Device handler Is NULL!"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_reset]  Device handler Is NULL!"));
}

}  // namespace
