// The camera model under two threads: a bus thread runs control and bulk transfers while a
// test thread changes the scene, injects faults and reads counters.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "vcam_host.h"

namespace vcam_test {
namespace {

// A bus thread and the test thread share one camera with no lock in the test itself. The bus
// thread starts the stream, feeds bulk data to a parser and checks every frame that comes out,
// while the test thread keeps changing the scene, injecting faults and reading counters. Results
// gather in atomics and are asserted after the join, when the counts are final.
struct ParserDeleter {
    void operator()(yv_stream_t *s) const { yv_stream_destroy(s); }
};

TEST(VcamThreads, SceneChangesNeverTearAFrame) {
    yvtof_vcam_config_t cfg;
    ASSERT_TRUE(vcam::config_parse(&cfg, "YV-T0-320,fps=0,chunk=20000"));
    vcam::Camera cam(cfg);
    std::atomic<int> wakes{0};
    cam.set_wakeup([&wakes] { ++wakes; });

    std::atomic<bool> done{false};
    std::atomic<int> frames{0}, torn{0}, unsigned_frames{0};
    std::thread bus([&] {
        yv_stream_cfg_t pc{10};
        std::unique_ptr<yv_stream_t, ParserDeleter> parser(yv_stream_create(&pc));
        uint8_t start[8] = {0x22, 0xC2, 4, 0, 0, 0, 4, 0};
        uint8_t count[4] = {0, 0, 0, 0};
        cam.control(start, count, 4, Clock::now());
        Bytes buf(65536), frame(307200);
        uint8_t status_setup[8] = {0xA2, 0xB0, 0, 0, 0, 0, 63, 0};
        uint8_t status[63];
        // Needs both the end of the scene changes and 20 frames, so a slow run still checks enough
        // frames.
        while (!done.load() || frames.load() < 20) {
            const vcam::BulkResult r = cam.bulk_in(buf.data(), buf.size(), Clock::now());
            if (r.outcome == vcam::BulkOutcome::Data)
                yv_stream_feed_input(parser.get(), buf.data(), static_cast<int32_t>(r.actual));
            cam.control(status_setup, status, sizeof status, Clock::now());
            yv_stream_finfo_t fi{};
            // One transfer may complete no frame or several, so the parser is drained before the
            // next read.
            while (yv_stream_fetch_frames(parser.get(), frame.data(), 307200, 1, &fi, 0) == 1) {
                ++frames;
                uint32_t counter = 0;
                // The counter in the frame wraps at 16: frame_idx 18 must carry 2.
                if (!vcam::Camera::frame_check(frame.data(), frame.size(), &counter) ||
                    counter != fi.frame_idx % 16u)
                    ++unsigned_frames;
                // A flat scene: every pixel of one frame has the same phase.
                const uint16_t phase = yv_get_le16(&frame[2]) & 0xFFF;
                // Samples 792 of the 76800 pixels; the step of 97 shifts the column from row to
                // row. The break counts a torn frame once.
                for (size_t p = 0; p < 320 * 240; p += 97) {
                    if ((yv_get_le16(&frame[4 * p + 2]) & 0xFFF) != phase) {
                        ++torn;
                        break;
                    }
                }
            }
        }
    });

    for (int i = 0; i < 300; ++i) {
        cam.set_scene(i % 2 ? 1.0 : 2.0, 0.5, 0, 0);
        if (i % 50 == 0) cam.inject(YVTOF_VCAM_FAULT_GARBAGE, 100, nullptr);
        // Silence lasts one iteration: on at 0, 70, ..., 280, off at the next i.
        if (i % 70 == 0) cam.set_silent(true);
        if (i % 70 == 1) cam.set_silent(false);
        (void)cam.frames_sent();
        (void)cam.cmd_count(YVTOF_VCAM_CMD_STATUS);
        uint16_t a, p;
        cam.expected_codes(1, 1, &a, &p);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The bus thread may still be waiting for its 20 frames, so the camera must not stay silent.
    cam.set_silent(false);
    done = true;
    bus.join();

    EXPECT_GE(frames.load(), 20);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(unsigned_frames.load(), 0);
    EXPECT_GT(cam.cmd_count(YVTOF_VCAM_CMD_STATUS), 0u);
    EXPECT_GT(wakes.load(), 0);
}

}  // namespace
}  // namespace vcam_test
