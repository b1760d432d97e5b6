// Shared fixture of the capture tests: one OPT8241 virtual camera per test, opened through the
// library, with recorders behind the frame-ready and error callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

constexpr uint32_t kFrameSize = 320 * 240 * 4;
constexpr int kPixels = 320 * 240;

// What the callbacks saw. The callbacks are plain C function pointers, so they report here.
struct CallbackLog {
    struct Frame {
        uint16_t idx;
        bool intact;  // the signature of one frame the camera sent, matching its index
        const void *data;
        std::thread::id thread;
    };
    std::mutex mu;
    std::vector<Frame> frames;
    std::vector<std::pair<int, int>> errors;  // (code, argument)
    int error_result = 1;                     // what the error callback answers
    int frame_delay_ms = 0;                   // the frame-ready callback takes this long

    void reset() {
        std::lock_guard lock(mu);
        frames.clear();
        errors.clear();
        error_result = 1;
        frame_delay_ms = 0;
    }
    std::vector<Frame> frames_seen() {
        std::lock_guard lock(mu);
        return frames;
    }
    std::vector<std::pair<int, int>> errors_seen() {
        std::lock_guard lock(mu);
        return errors;
    }
};
inline CallbackLog g_callbacks;

// A frame of the virtual camera is intact when all its words carry one frame's signature and
// that frame's counter agrees with the index of the frame information.
inline bool frame_intact(const void *data, uint16_t idx) {
    uint32_t counter = 0;
    return yvtof_vcam_frame_check(data, kFrameSize, &counter) == 1 && counter == (idx & 15u);
}

inline int record_frame(yvtof_dev_t *, yvtof_frame_t *frame) {
    const bool intact = frame_intact(frame->frame_data, frame->frame_info.frame_idx);
    int delay = 0;
    {
        std::lock_guard lock(g_callbacks.mu);
        g_callbacks.frames.push_back(
            {frame->frame_info.frame_idx, intact, frame->frame_data, std::this_thread::get_id()});
        delay = g_callbacks.frame_delay_ms;
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
}

inline int record_error(yvtof_dev_t *, int err, int arg) {
    std::lock_guard lock(g_callbacks.mu);
    g_callbacks.errors.emplace_back(err, arg);
    return g_callbacks.error_result;
}

class CaptureTest : public VcamTest {
  protected:
    void SetUp() override { g_callbacks.reset(); }
    void TearDown() override {
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        VcamTest::TearDown();
    }

    // Plugs an OPT8241 camera ("YV-T0-320," + options) and opens it.
    void open_camera(const std::string &options = "fps=100") {
        cam_ = plug("YV-T0-320" + (options.empty() ? "" : "," + options));
        ASSERT_NE(cam_, nullptr);
        ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    }
    // Closes and unplugs, then starts again with a fresh camera.
    void reopen_camera(const std::string &options) {
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        yvtof_vcam_unplug_all();
        dev_ = yvtof_dev_t{};
        open_camera(options);
    }

    // Room for 40 frames, so that a slow test thread (a sanitizer build) loses none.
    void roomy_frame_buffer() {
        ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 40 * kFrameSize), 1);
    }

    yvtof_dev_state_t *st() { return dev_.h_dev; }
    yv_stream_state_t stream_stats() {
        yv_stream_state_t s{};
        yv_stream_get_state(st()->cap.stream, &s);
        return s;
    }

    yvtof_dev_t dev_{};
    yvtof_vcam_t *cam_ = nullptr;
    LogCapture log_{1};
};

// Wall-clock seconds taken by f().
template <typename F>
double seconds_of(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Polls pred every millisecond for up to ms; true when it held.
template <typename P>
bool eventually(P &&pred, int ms = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
