// Helpers of the robustness rigs: cameras plugged and opened through the library, frames
// checked against the camera's signature, and time limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vcam_plug.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

namespace rig {

constexpr uint32_t kFrameSize = 320 * 240 * 4;

inline yvtof_vcam_t *plug(const std::string &desc) {
    return plug_described_camera(desc);
}

// True when the frame carries the signature of one frame the camera sent, with the counter
// that its index says.
inline bool intact(const uint8_t *frame, uint16_t idx) {
    uint32_t counter = 0;
    return yvtof_vcam_frame_check(frame, kFrameSize, &counter) == 1 && counter == (idx & 15u);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
double seconds_of(F &&f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return seconds_since(t0);
}

template <typename P>
bool eventually(P &&pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A whole number from the environment, or fallback.
inline int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Fetches frames one by one until `want` came, a negative result, or `seconds` passed; counts
// the frames that are not intact. Returns the last result.
struct Fetched {
    int frames = 0;
    int damaged = 0;
    int last = 0;
};
inline Fetched fetch_frames(yvtof_dev_t *dev, int want, double seconds) {
    Fetched f;
    std::vector<uint8_t> buf(kFrameSize);
    const auto t0 = std::chrono::steady_clock::now();
    while (f.frames < want && seconds_since(t0) < seconds) {
        yvtof_frame_info_t info{};
        f.last = yvtof_cap_get_frames(dev, 1, buf.data(), kFrameSize, &info);
        if (f.last < 0) break;
        if (f.last == 1) {
            ++f.frames;
            if (!intact(buf.data(), info.frame_idx)) ++f.damaged;
        }
    }
    return f;
}

}  // namespace rig
