// Closing and unplugging while a capture runs and while other threads wait in the device.
#include <atomic>
#include <functional>
#include <future>

#include "capture_fixture.h"

namespace {

TEST_F(CaptureTest, CloseDuringCaptureStopsIt) {
    open_camera("fps=0");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), kFrameSize, nullptr), 2);
    EXPECT_LT(seconds_of([&] { yvtof_dev_close(&dev_); }), 2.0);
    EXPECT_EQ(dev_.h_dev, nullptr);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_STOP), 1u);
    EXPECT_EQ(yvtof_vcam_is_streaming(cam_), 0);
    EXPECT_FALSE(log_.has("WRN", "not freed"));
}

// A thread waiting inside the device while another one closes it: the waiter wakes and
// returns, and close frees the state only after it has left.
TEST_F(CaptureTest, CloseWakesAThreadWaitingInTheDevice) {
    struct Case {
        const char *what;
        std::function<int(yvtof_dev_t *)> wait;
    } cases[] = {
        {"wait without limit", [](yvtof_dev_t *d) { return yvtof_cap_wait(d, 0); }},
        {"wait with a deadline", [](yvtof_dev_t *d) { return yvtof_cap_wait(d, 20000); }},
        {"fetch",
         [](yvtof_dev_t *d) {
             std::vector<uint8_t> buf(kFrameSize);
             return yvtof_cap_get_frames(d, 100, buf.data(), kFrameSize, nullptr);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reopen_camera("fps=100");
        yvtof_vcam_set_silent(cam_, 1);
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        auto waiter = std::async(std::launch::async, [&] { return c.wait(&dev_); });
        ASSERT_TRUE(eventually([&] { return yvtof_dev_users(st()) > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it fall asleep
        EXPECT_LT(seconds_of([&] { yvtof_dev_close(&dev_); }), 3.5);
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        const int result = waiter.get();
        EXPECT_GE(result, -2);  // woken, not failed: a wait reports the stop, a fetch its frames
        EXPECT_EQ(dev_.h_dev, nullptr);
        EXPECT_FALSE(log_.has("WRN", "not freed"));
    }
}

TEST_F(CaptureTest, CloseWaitsForAFrameReadyCallbackInProgress) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    auto waiter = std::async(std::launch::async, [&] { return yvtof_cap_wait(&dev_, 0); });
    ASSERT_TRUE(eventually([&] { return !g_callbacks.frames_seen().empty(); }));
    {
        std::lock_guard lock(g_callbacks.mu);
        g_callbacks.frame_delay_ms = 300;
    }
    // The next callback sleeps while close runs; the state must outlive it. Frames pile up
    // meanwhile, but close waits for this one callback only, not for the whole buffer.
    const size_t seen = g_callbacks.frames_seen().size();
    ASSERT_TRUE(eventually([&] { return g_callbacks.frames_seen().size() > seen; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the frame buffer fills
    ASSERT_GE(stream_stats().frames_buffered, 3u);
    const size_t at_close = g_callbacks.frames_seen().size();
    EXPECT_LT(seconds_of([&] { yvtof_dev_close(&dev_); }), 2.5);  // not the 3 s of a timeout
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(dev_.h_dev, nullptr);
    EXPECT_LE(g_callbacks.frames_seen().size(), at_close + 1);
    EXPECT_FALSE(log_.has("WRN", "api wait timeout"));
    EXPECT_FALSE(log_.has("WRN", "not freed"));
}

// What a callback that closes its own device saw.
struct CloseInCallback {
    std::atomic<int> calls{0};
    std::atomic<double> close_seconds{-1};
};
CloseInCallback g_close_in_cb;

int close_in_frame_callback(yvtof_dev_t *dev, yvtof_frame_t *) {
    if (g_close_in_cb.calls.fetch_add(1) == 0)
        g_close_in_cb.close_seconds = seconds_of([&] { yvtof_dev_close(dev); });
    return 1;
}
int close_in_error_callback(yvtof_dev_t *dev, int, int) {
    if (g_close_in_cb.calls.fetch_add(1) == 0)
        g_close_in_cb.close_seconds = seconds_of([&] { yvtof_dev_close(dev); });
    return 1;
}

// A close made inside a callback cannot wait for the call that runs the callback: it is
// finished when that call returns, and nothing is delivered after it.
TEST_F(CaptureTest, CloseFromInsideACallbackEndsWithTheRetrievalCall) {
    struct Case {
        const char *what;
        bool error_callback;
        std::function<int(yvtof_dev_t *)> retrieve;
        int expected;
    } cases[] = {
        {"frame-ready callback in a wait", false,
         [](yvtof_dev_t *d) { return yvtof_cap_wait(d, 3000); }, 1},
        {"frame-ready callback in a fetch", false,
         [](yvtof_dev_t *d) {
             std::vector<uint8_t> buf(5 * kFrameSize);
             return yvtof_cap_get_frames(d, 5, buf.data(), uint32_t(buf.size()), nullptr);
         },
         1},
        {"error callback in a poll", true,
         [](yvtof_dev_t *d) {
             std::vector<uint8_t> buf(kFrameSize);
             int r = 0;
             for (int i = 0; i < 300 && g_close_in_cb.calls.load() == 0; ++i) {
                 r = yvtof_cap_get_frame(d, buf.data(), kFrameSize, nullptr);
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             return r;
         },
         YVTOF_ERR_CAP_STALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reopen_camera("fps=100");
        log_.clear();
        g_close_in_cb.calls = 0;
        g_close_in_cb.close_seconds = -1;
        if (c.error_callback) {
            ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, close_in_error_callback), 1);
        } else {
            ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, close_in_frame_callback), 1);
        }
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        if (c.error_callback) {
            ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr), 1);
        }
        const int result = c.retrieve(&dev_);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(g_close_in_cb.calls.load(), 1);  // nothing delivered after the close
        EXPECT_GE(g_close_in_cb.close_seconds.load(), 0.0);
        EXPECT_LT(g_close_in_cb.close_seconds.load(), 0.5);  // it did not wait for itself
        EXPECT_EQ(dev_.h_dev, nullptr);                      // finished by the call
        EXPECT_EQ(yvtof_vcam_claimed_interface(cam_), -1);
        EXPECT_EQ(yvtof_vcam_is_streaming(cam_), 0);
        EXPECT_FALSE(log_.has("WRN", "api wait timeout"));
        EXPECT_FALSE(log_.has("WRN", "not freed"));
        // The record opens again.
        ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    }
}

// A reset that makes the camera re-enumerate, made while capturing: the capture is stopped
// and its transfers are back before the link goes down; afterwards the device captures again
// (target 3 re-opens the link; after target 0 the record is closed and opened again).
TEST_F(CaptureTest, ResetThatReenumeratesStopsTheCaptureFirst) {
    struct Case {
        uint32_t target;
        bool link_reopened;
    } cases[] = {{DEV_RST_USB, true}, {DEV_RST_SYS, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        reopen_camera("fps=100");
        log_.clear();
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        std::vector<uint8_t> buf(3 * kFrameSize);
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), uint32_t(buf.size()), nullptr), 2);
        const uint8_t old_addr = yvtof_vcam_address(cam_);
        EXPECT_EQ(yvtof_dev_reset(&dev_, c.target), 1);
        EXPECT_EQ(yvtof_vcam_reset_count(cam_, c.target), 1u);
        EXPECT_EQ(st()->cap.xfers_in_flight.load(), 0);
        EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 0);
        if (!c.link_reopened) {
            EXPECT_LT(seconds_of([&] { yvtof_dev_close(&dev_); }), 1.5);
            // Back on the bus with its new address.
            ASSERT_TRUE(eventually(
                [&] {
                    const uint8_t a = yvtof_vcam_address(cam_);
                    return a != 0 && a != old_addr;
                },
                5000));
            ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
        }
        // Start and stop work, and frames arrive whole.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(yvtof_cap_start(&dev_), 1);
            yvtof_frame_info_t first{};
            ASSERT_EQ(yvtof_cap_get_frames(&dev_, 3, buf.data(), uint32_t(buf.size()), &first), 3);
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(
                    frame_intact(&buf[size_t(k) * kFrameSize], uint16_t(first.frame_idx + k)));
            EXPECT_EQ(yvtof_cap_stop(&dev_), 1);
        }
        EXPECT_FALSE(log_.has("ERR", "still in flight"));
        EXPECT_LT(seconds_of([&] { yvtof_dev_close(&dev_); }), 1.5);
        EXPECT_EQ(dev_.h_dev, nullptr);
        EXPECT_FALSE(log_.has("WRN", "not freed"));
    }
}

TEST_F(CaptureTest, UnplugDuringAFetchEndsIt) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(100 * kFrameSize);
    auto fetch = std::async(std::launch::async, [&] {
        return yvtof_cap_get_frames(&dev_, 100, buf.data(), uint32_t(buf.size()), nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    yvtof_vcam_unplug(cam_);
    cam_ = nullptr;
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const int got = fetch.get();
    EXPECT_GE(got, 1);  // what came before the unplug
    EXPECT_LT(got, 100);
    for (int k = 0; k < got; ++k) {
        uint32_t counter = 0;
        EXPECT_EQ(yvtof_vcam_frame_check(&buf[size_t(k) * kFrameSize], kFrameSize, &counter), 1);
    }
    EXPECT_EQ(yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), YVTOF_ERR_CAP_ERROR);
    EXPECT_LT(seconds_of([&] { yvtof_dev_close(&dev_); }), 3.5);
    EXPECT_EQ(dev_.h_dev, nullptr);
}

}  // namespace
