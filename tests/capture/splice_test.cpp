// Stream damage across a frame bound, through the public calls: whatever the link does, a
// frame handed out is exactly one frame the camera sent.
#include <chrono>
#include <thread>
#include <vector>

#include "capture_fixture.h"

// While the camera is silent the host has taken whole chunks only, at a random point of a
// frame. Then garbage that ends in the first byte of a header, and the next five chunks (one
// frame's worth) lost: unless the point was a frame bound, a frame was begun, and what comes
// next is the middle of the following frame. The camera falls silent again soon after, so
// that the frames around the damage are still in the frame buffer when they are checked.
TEST_F(CaptureTest, DamageAcrossAFrameBoundNeverSplicesTwoFrames) {
    open_camera("fps=0");
    constexpr uint32_t kBuffered = 100;
    ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, kBuffered * kFrameSize), 1);
    ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);

    // Several rounds, so that a silence falling on a frame bound (no frame begun, nothing to
    // splice) cannot hide the fault.
    constexpr int kRounds = 6;
    int spoiled = 0, delivered = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        yvtof_vcam_set_silent(cam_, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (stream_stats().frames_buffered > 0)
            ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
        const yv_stream_state_t before = stream_stats();
        // The camera's garbage runs on through a pattern of 256 bytes whose byte 48 is 0xFB:
        // 49 bytes the first time, a whole turn after that, end in 0xFB.
        const int garbage = round == 0 ? 49 : 256;
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_GARBAGE, garbage, nullptr), 1);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_DROP_CHUNK, 0, nullptr), 1);
        yvtof_vcam_set_silent(cam_, 0);
        ASSERT_TRUE(
            eventually([&] { return stream_stats().frames_listed >= before.frames_listed + 4; }));
        yvtof_vcam_set_silent(cam_, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const yv_stream_state_t after = stream_stats();
        ASSERT_EQ(after.frames_dropped, before.frames_dropped) << "frames left unchecked";
        for (uint32_t k = 0; k < after.frames_buffered; ++k) {
            ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
            ++delivered;
            if (!frame_intact(buf.data(), info.frame_idx)) ++spoiled;
        }
        // One frame's worth of chunks touches one or two frames, and each is reported.
        const uint32_t lost = after.frames_discarded - before.frames_discarded;
        EXPECT_GE(lost, 1u);
        EXPECT_LE(lost, 2u);
    }
    EXPECT_EQ(spoiled, 0) << "of " << delivered << " frames";
    yvtof_cap_get_frame(&dev_, nullptr, 0, nullptr);  // reports what is left
    const auto errors = g_callbacks.errors_seen();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              std::make_pair(YVTOF_ERR_CAP_FRAME_DISCARD, int(stream_stats().frames_discarded)));
}
