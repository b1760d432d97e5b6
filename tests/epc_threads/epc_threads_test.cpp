// Threads against one epc camera: two application threads convert frames of the same camera
// while a capture delivers frames (whose header temperatures reach the engine) and a third
// thread changes the filters. Every decode must give the frame's own distances.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "epc_frames.h"
#include "log_capture.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

constexpr int kW = 320, kH = 240, kPixels = kW * kH;

// Phase 0 everywhere at amplitude 500, except one column band at phase pi/2 per frame kind.
std::vector<uint16_t> frame_with_phase(bool quarter) {
    return raw_frame(kW, kH, 4, [quarter](int, int) {
        return quarter ? Dcs{{2000, 1500, 2000, 2500}}   // arg1 = 1000, arg2 = 0: 22500
                       : Dcs{{1500, 2000, 2500, 2000}};  // arg2 = 1000: 15000
    });
}

TEST(EpcThreads, TwoThreadsConvertFramesOfOneCamera) {
    ::unlink("config.txt");
    LogCapture log(3);
    yvtof_vcam_config_t cfg{};
    // No stored bundle: the engine stays uncalibrated (the expected codes assume it).
    ASSERT_EQ(yvtof_vcam_config_parse(&cfg, "YV-E1-660,fps=200,calib=none"), 1);
    yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
    ASSERT_NE(cam, nullptr);
    yvtof_dev_t dev{};
    ASSERT_EQ(yvtof_dev_open(&dev), &dev);
    ASSERT_EQ(yvtof_cap_start(&dev), 1);

    yvtof_frame_info_t info{};
    info.frame_format = 2;
    info.width = kW;
    info.height = kH;
    info.frame_size = kPixels * 8;
    info.pixel_bytes = 8;
    // Offset -6600 without calibration: 15000 -> 8400 (3.5 m), 22500 -> 15900 (6.625 m).
    const float expected[2] = {3.5f, 6.625f};
    std::atomic<int> wrong{0}, decoded{0};
    std::atomic<bool> stop{false};
    auto converter = [&](bool quarter) {
        auto raw = frame_with_phase(quarter);
        std::vector<float> out(kPixels);
        for (int i = 0; i < 40; ++i) {
            const int n = yvtof_frame_get_distance(&dev, out.data(), kPixels, raw.data(),
                                                   int(raw.size() * 2), &info);
            if (n != kPixels) {
                ++wrong;
                continue;
            }
            ++decoded;
            for (int p = 0; p < kPixels; p += 97)
                if (out[p] != expected[quarter]) {
                    ++wrong;
                    break;
                }
        }
    };
    // Frames of the capture keep arriving (their temperatures go to the engine), and the
    // filters change while the conversions run.
    std::thread capture([&] {
        std::vector<uint8_t> buf(kPixels * 8);
        yvtof_frame_info_t fi{};
        while (!stop) yvtof_cap_get_frames(&dev, 1, buf.data(), int(buf.size()), &fi);
    });
    std::thread filters([&] {
        uint16_t thr = 10;
        while (!stop) {
            yvtof_filter_disable(&dev, YVTOF_FILTER_UNDISTORT);
            yvtof_filter_enable(&dev, YVTOF_FILTER_SATURATION_RATIO, &thr, sizeof thr);
        }
    });
    std::thread a(converter, false), b(converter, true);
    a.join();
    b.join();
    stop = true;
    capture.join();
    filters.join();
    yvtof_cap_stop(&dev);
    yvtof_dev_close(&dev);
    yvtof_vcam_unplug(cam);
    ::unlink("config.txt");
    EXPECT_EQ(decoded.load(), 80);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
