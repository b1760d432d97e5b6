// Capture errors: transfer failures, silence, damaged streams and a full frame buffer.
#include <libusb.h>

#include <future>

#include "capture_fixture.h"

namespace {

// Fetches until a call returns a negative result; that result, or 0 if none came in time.
int first_error(yvtof_dev_t *dev, int ms = 3000) {
    std::vector<uint8_t> buf(kFrameSize);
    int r = 0;
    eventually(
        [&] { return (r = yvtof_cap_get_frames(dev, 1, buf.data(), kFrameSize, nullptr)) < 0; },
        ms);
    return r < 0 ? r : 0;
}

TEST_F(CaptureTest, StallStaysPendingUntilTheNextStart) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr), 1);
    EXPECT_EQ(first_error(&dev_), YVTOF_ERR_CAP_STALL);
    std::vector<uint8_t> buf(kFrameSize);
    // Without an error callback every retrieval call reports it again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), YVTOF_ERR_CAP_STALL);
        EXPECT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), kFrameSize, nullptr),
                  YVTOF_ERR_CAP_STALL);
    }
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 1);
    EXPECT_TRUE(log_.has("WRN", "stall (last_tx="));
    // A new start clears the halt and the pending error.
    ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
}

TEST_F(CaptureTest, TransferFailuresStopTheCaptureAndReachTheErrorCallbackOnce) {
    struct Case {
        yvtof_vcam_fault_t fault;
        int code;
        const char *log;
    } cases[] = {
        {YVTOF_VCAM_FAULT_BULK_STALL, YVTOF_ERR_CAP_STALL, "stall (last_tx="},
        {YVTOF_VCAM_FAULT_BULK_ERROR, YVTOF_ERR_CAP_ERROR, "error (1) (last_tx="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        reopen_camera("fps=100");
        g_callbacks.reset();
        log_.clear();
        ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        ASSERT_EQ(yvtof_vcam_inject(cam_, c.fault, 0, nullptr), 1);
        // The capture stops: the wait ends long before its deadline.
        EXPECT_EQ(yvtof_cap_wait(&dev_, 3000), 1);
        EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 1);
        const auto errors = g_callbacks.errors_seen();
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_EQ(errors[0], std::make_pair(c.code, 0));
        EXPECT_TRUE(log_.has("WRN", c.log));
        // Reported once, but the capture stays dead: the fetch calls keep saying so, and the
        // callback is not called again.
        std::vector<uint8_t> buf(kFrameSize);
        EXPECT_EQ(yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), c.code);
        EXPECT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), kFrameSize, nullptr), c.code);
        EXPECT_EQ(g_callbacks.errors_seen().size(), 1u)
            << ::testing::PrintToString(g_callbacks.errors_seen());
        // Once the capture is stopped it is simply not capturing.
        ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
        EXPECT_EQ(yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), -2);
    }
}

// With an error callback set, a polling loop that fetches until a negative result must end
// when the camera goes away, not spin on 0 for ever.
TEST_F(CaptureTest, PollingLoopEndsWhenTheCameraIsUnplugged) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    auto unplug = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        yvtof_vcam_unplug(cam_);
    });
    std::vector<uint8_t> buf(kFrameSize);
    int r = 0;
    int frames = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((r = yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, nullptr)) >= 0 &&
           std::chrono::steady_clock::now() < give_up)
        frames += r;
    unplug.get();
    cam_ = nullptr;
    EXPECT_EQ(r, YVTOF_ERR_CAP_ERROR);
    EXPECT_GT(frames, 0);
    const auto errors = g_callbacks.errors_seen();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].first, YVTOF_ERR_CAP_ERROR);
}

TEST_F(CaptureTest, UnplugGivesACaptureError) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, nullptr), 1);
    yvtof_vcam_unplug(cam_);
    cam_ = nullptr;
    EXPECT_EQ(first_error(&dev_), YVTOF_ERR_CAP_ERROR);
    // A transfer in flight comes back with LIBUSB_TRANSFER_NO_DEVICE, or one that the camera
    // was filling comes back with data and cannot be resubmitted.
    EXPECT_TRUE(log_.has("WRN", "error (5) (last_tx=") || log_.has("WRN", "cannot go on -> stop"));
    EXPECT_TRUE(eventually([&] { return st()->cap.xfers_in_flight.load() == 0; }));
}

TEST_F(CaptureTest, SilenceTimesOutAfterAboutFiveAndAHalfSeconds) {
    open_camera("fps=100");
    yvtof_vcam_set_silent(cam_, 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    int stopped = 0;
    const double secs = seconds_of([&] { stopped = yvtof_cap_wait(&dev_, 9000); });
    EXPECT_EQ(stopped, 1);
    EXPECT_GT(secs, 5.2);
    EXPECT_LT(secs, 6.8);
    EXPECT_GE(st()->cap.to_cnt.load(), 65);  // the 65th and 66th fall due together
    EXPECT_TRUE(log_.has("WRN", "timeout -> stop"));
    std::vector<uint8_t> buf(kFrameSize);
    EXPECT_EQ(yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), YVTOF_ERR_CAP_TIMEOUT);

    // Transfers with the long first time-outs are still out; a new start (without a stop)
    // takes them back instead of waiting up to 16 s, or refilling them in flight.
    // Still silent, so nothing but the cancel brings them back.
    int started = 0;
    EXPECT_LT(seconds_of([&] { started = yvtof_cap_start(&dev_); }), 2.5);
    ASSERT_EQ(started, 1);
    yvtof_vcam_set_silent(cam_, 0);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
    EXPECT_EQ(st()->cap.to_cnt.load() < 65, true);
}

// At 2 frames per second most of the 32 transfers time out every half second; counted since
// the start, time-outs would pass 64 within about two seconds although frames keep coming.
TEST_F(CaptureTest, SlowCameraIsNotTakenForASilentOne) {
    open_camera("fps=2");
    ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    EXPECT_EQ(yvtof_cap_wait(&dev_, 3500), 0);  // the deadline ends it, not a stop
    EXPECT_TRUE(g_callbacks.errors_seen().empty());
    const auto frames = g_callbacks.frames_seen();
    EXPECT_GE(frames.size(), 6u);
    for (const auto &f : frames) EXPECT_TRUE(f.intact);
    EXPECT_EQ(st()->cap.stop.load(), 0);
    EXPECT_FALSE(log_.has("WRN", "timeout -> stop"));
}

// Faults scripted before the start of a fresh camera hit its first chunks. A frame spans five
// chunks (65536 payload bytes each, the last one 45056), so the second header starts at 65572.
TEST_F(CaptureTest, StreamFaultsLoseWholeFramesOnly) {
    struct Case {
        const char *what;
        yvtof_vcam_fault_t fault;
        int arg;
        int times;
        uint16_t first_idx;  // frame 0 lost, or not
        size_t discards;     // frame-discard reports
    } cases[] = {
        {"chunks dropped", YVTOF_VCAM_FAULT_DROP_CHUNK, 0, 2, 1, 1},
        {"second header corrupted", YVTOF_VCAM_FAULT_CORRUPT_BYTE, 65572 + 4, 1, 1, 1},
        {"header index skipped", YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, 2, 1, 1},
        // Its continuations show that frame 0 was sent: its loss is reported too.
        {"first header checksum", YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, 1, 1, 1},
        {"garbage before the stream", YVTOF_VCAM_FAULT_GARBAGE, 1000, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reopen_camera("fps=100");
        roomy_frame_buffer();
        g_callbacks.reset();
        ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
        for (int i = 0; i < c.times; ++i)
            ASSERT_EQ(yvtof_vcam_inject(cam_, c.fault, c.arg, nullptr), 1);
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        constexpr int kFrames = 6;
        std::vector<uint8_t> buf(kFrames * kFrameSize);
        yvtof_frame_info_t first{};
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, kFrames, buf.data(), uint32_t(buf.size()), &first),
                  kFrames);
        EXPECT_EQ(first.frame_idx, c.first_idx) << "dropped " << stream_stats().frames_dropped
                                                << " listed " << stream_stats().frames_listed;
        for (int k = 0; k < kFrames; ++k)
            EXPECT_TRUE(frame_intact(&buf[size_t(k) * kFrameSize], uint16_t(first.frame_idx + k)))
                << k;
        yvtof_cap_get_frame(&dev_, nullptr, 0, nullptr);  // one more pass reports what is left
        const auto errors = g_callbacks.errors_seen();
        EXPECT_EQ(errors.size(), c.discards);
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i], std::make_pair(YVTOF_ERR_CAP_FRAME_DISCARD, int(i + 1)));
        EXPECT_EQ(stream_stats().frames_discarded, c.discards);
    }
}

TEST_F(CaptureTest, DiscardReportCarriesTheRunningTotal) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_DROP_CHUNK, 0, nullptr), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 3, buf.data(), kFrameSize, nullptr), 3);
    // Two skipped header indices in a row always tear exactly one frame.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, nullptr), 1);
    ASSERT_TRUE(eventually([&] {
        yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr);
        return g_callbacks.errors_seen().size() >= 2;
    }));
    const std::vector<std::pair<int, int>> expected = {{YVTOF_ERR_CAP_FRAME_DISCARD, 1},
                                                       {YVTOF_ERR_CAP_FRAME_DISCARD, 2}};
    EXPECT_EQ(g_callbacks.errors_seen(), expected);
    EXPECT_TRUE(log_.has("DBG", "discard 1 frames"));
}

TEST_F(CaptureTest, FullFrameBufferDropsTheOldestFramesWithoutAnError) {
    open_camera("fps=0");
    ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 2 * kFrameSize), 1);
    ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
    st()->cap.frame_count = 8;
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    ASSERT_TRUE(eventually([&] { return stream_stats().frames_listed == 8; }));
    std::vector<uint8_t> buf(kFrameSize);
    std::vector<uint16_t> got;
    yvtof_frame_info_t info{};
    while (yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, &info) == 1) {
        EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
        got.push_back(info.frame_idx);
    }
    EXPECT_EQ(got, (std::vector<uint16_t>{6, 7}));
    EXPECT_EQ(stream_stats().frames_dropped, 6u);
    EXPECT_EQ(stream_stats().frames_discarded, 0u);
    EXPECT_TRUE(g_callbacks.errors_seen().empty());
    EXPECT_EQ(st()->cap.err.load(), 0);
}

TEST_F(CaptureTest, ErrorCallbackAnsweringFalseStopsDeliveryUntilTheNextStart) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_set_callback_on_error(&dev_, record_error), 1);
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    g_callbacks.error_result = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_DROP_CHUNK, 0, nullptr), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(4 * kFrameSize);
    // Frame 0 is torn; the report of it comes before frame 1 can be delivered.
    EXPECT_EQ(yvtof_cap_get_frames(&dev_, 4, buf.data(), uint32_t(buf.size()), nullptr), 0);
    ASSERT_EQ(g_callbacks.errors_seen().size(), 1u);
    EXPECT_TRUE(log_.has("DBG", "error cb return false to stop capture"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), 0);
    EXPECT_EQ(yvtof_cap_wait(&dev_, 200), 1);  // the capture counts as stopped
    EXPECT_TRUE(g_callbacks.frames_seen().empty());
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 1);

    ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 0);
    g_callbacks.error_result = 1;
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), uint32_t(buf.size()), &info), 2);
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
}

// ---- the completion handler fed directly, for what the camera cannot be made to do ----

// Stream bytes: a chunk header followed by its payload.
void put_chunk(std::vector<uint8_t> &out, uint16_t idx, uint16_t frame_idx, uint32_t len,
               bool frame_start, uint8_t payload_byte) {
    yv_stream_hdr_t h{};
    h.sync = YV_STREAM_SYNC;
    h.idx = idx;
    h.len = len;
    h.finfo.frame_size = kFrameSize;
    h.finfo.frame_idx = frame_idx;
    h.flags = frame_start ? YV_STREAM_FLAG_FRAME_START : 0;
    uint8_t raw[YV_STREAM_HDR_SIZE];
    std::memcpy(raw, &h, sizeof raw);
    h.cksum = yv_stream_cksum(raw, 34);
    std::memcpy(raw, &h, sizeof raw);
    out.insert(out.end(), raw, raw + sizeof raw);
    out.insert(out.end(), len, payload_byte);
}

// Hands bytes to the completion handler as if a transfer outside the ring had completed.
void complete(yvtof_dev_t *dev, libusb_transfer_status status, std::vector<uint8_t> &bytes) {
    libusb_transfer xfer{};
    xfer.user_data = dev->h_dev;
    xfer.status = status;
    xfer.buffer = bytes.data();
    xfer.length = int(bytes.size());
    xfer.actual_length = int(bytes.size());
    on_transfer_event(&xfer);
}

TEST_F(CaptureTest, DiscardReportNeverHidesAPendingStop) {
    struct Case {
        int pending;
        int expected;
        int expected_arg;
    } cases[] = {
        {0, YVTOF_ERR_CAP_FRAME_DISCARD, 1},
        {YVTOF_ERR_CAP_STALL, YVTOF_ERR_CAP_STALL, 0},
        {YVTOF_ERR_CAP_ERROR, YVTOF_ERR_CAP_ERROR, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pending);
        reopen_camera("fps=100");
        st()->cap.err.store(c.pending);
        // A frame begun, then the next frame's start: the first one is torn.
        std::vector<uint8_t> bytes;
        put_chunk(bytes, 10, 0, 1000, true, 0x11);
        put_chunk(bytes, 11, 1, 1000, true, 0x22);
        complete(&dev_, LIBUSB_TRANSFER_COMPLETED, bytes);
        EXPECT_EQ(stream_stats().frames_discarded, 1u);
        EXPECT_EQ(st()->cap.err.load(), c.expected);
        EXPECT_EQ(st()->cap.err_arg.load(), c.expected_arg);
    }
}

// A waiter has something to do after a completion that lists a frame or raises an error, and
// after a failed one while an error waits for its report; not after every piece of data.
TEST_F(CaptureTest, WaitersWakeForFramesAndErrorsNotForEveryTransfer) {
    open_camera("fps=100");
    st()->cap.stop.store(0);  // as while capturing
    std::vector<uint8_t> begun, completed, torn, grown, none;
    none.reserve(1);
    put_chunk(begun, 10, 0, 1000, true, 0x11);
    put_chunk(completed, 11, 0, kFrameSize - 1000, false, 0x11);
    put_chunk(torn, 12, 1, 1000, true, 0x22);  // frame 1 begun, torn by frame 2's start
    put_chunk(torn, 13, 2, 1000, true, 0x33);
    put_chunk(grown, 14, 2, 1000, false, 0x33);
    struct Step {
        const char *what;
        libusb_transfer_status status;
        std::vector<uint8_t> *bytes;
        bool wakes;
        int32_t err_after;
    } steps[] = {
        {"a frame begun", LIBUSB_TRANSFER_COMPLETED, &begun, false, 0},
        {"the frame completed", LIBUSB_TRANSFER_COMPLETED, &completed, true, 0},
        {"a frame torn", LIBUSB_TRANSFER_COMPLETED, &torn, true, YVTOF_ERR_CAP_FRAME_DISCARD},
        {"more of a frame, the discard pending", LIBUSB_TRANSFER_COMPLETED, &grown, false,
         YVTOF_ERR_CAP_FRAME_DISCARD},
        {"a time-out, the discard pending", LIBUSB_TRANSFER_TIMED_OUT, &none, true,
         YVTOF_ERR_CAP_FRAME_DISCARD},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        const uint64_t gen_before = st()->cap.wake_gen.load();
        complete(&dev_, s.status, *s.bytes);
        EXPECT_EQ(st()->cap.wake_gen.load() != gen_before, s.wakes);
        EXPECT_EQ(st()->cap.err.load(), s.err_after);
    }
    EXPECT_EQ(stream_stats().frames_listed, 1u);
    EXPECT_EQ(stream_stats().frames_discarded, 1u);
}

TEST_F(CaptureTest, TimedOutTransferKeepsTheBytesItGot) {
    open_camera("fps=100");
    std::vector<uint8_t> bytes;
    put_chunk(bytes, 0, 7, kFrameSize, true, 0x33);
    complete(&dev_, LIBUSB_TRANSFER_TIMED_OUT, bytes);
    EXPECT_EQ(st()->cap.to_cnt.load(), 1);
    EXPECT_EQ(stream_stats().frames_listed, 1u);
    std::vector<uint8_t> frame(kFrameSize);
    yvtof_frame_info_t info{};
    // Not capturing: the fetch still hands out what the parser holds, and says -2.
    EXPECT_EQ(yvtof_cap_get_frames(&dev_, 1, frame.data(), kFrameSize, &info), -2);
    EXPECT_EQ(info.frame_idx, 7);
    EXPECT_EQ(frame[0], 0x33);
    EXPECT_EQ(frame[kFrameSize - 1], 0x33);
}

// A transfer of the ring that comes back after the camera left cannot be resubmitted; the
// capture must stop with an error rather than wait for transfers that no longer exist.
TEST_F(CaptureTest, ResubmissionWithoutTheDeviceStopsTheCapture) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);  // fills the ring's transfers
    ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
    ASSERT_TRUE(eventually([&] { return st()->cap.xfers_in_flight.load() == 0; }));
    yvtof_vcam_unplug(cam_);
    cam_ = nullptr;
    // The last transfer of a running capture comes back with data.
    st()->cap.stop.store(0);
    st()->cap.xfers_in_flight.store(1);
    libusb_transfer *xfer = st()->cap.xfers[5];
    xfer->status = LIBUSB_TRANSFER_COMPLETED;
    xfer->actual_length = 0;
    on_transfer_event(xfer);
    EXPECT_EQ(st()->cap.err.load(), YVTOF_ERR_CAP_ERROR);
    EXPECT_EQ(st()->cap.stop.load(), 1);
    EXPECT_EQ(st()->cap.xfers_in_flight.load(), 0);
    EXPECT_TRUE(log_.has("ERR", "[on_transfer_event] Unable to submit URB."));
    EXPECT_TRUE(log_.has("WRN", "[on_transfer_event] trans[5] cannot go on -> stop"));
}

// Every transfer in flight on a halted endpoint fails the same way: one failure, one report.
TEST_F(CaptureTest, OnlyTheFailureThatStopsTheCaptureIsReported) {
    struct Case {
        libusb_transfer_status status;
        int code;
    } cases[] = {
        {LIBUSB_TRANSFER_STALL, YVTOF_ERR_CAP_STALL},
        {LIBUSB_TRANSFER_ERROR, YVTOF_ERR_CAP_ERROR},
        {LIBUSB_TRANSFER_NO_DEVICE, YVTOF_ERR_CAP_ERROR},
        {LIBUSB_TRANSFER_OVERFLOW, YVTOF_ERR_CAP_ERROR},
        {libusb_transfer_status(7), YVTOF_ERR_CAP_UNKNOWN},
    };
    open_camera("fps=100");
    std::vector<uint8_t> none;
    none.reserve(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        st()->cap.stop.store(0);  // as while capturing
        complete(&dev_, c.status, none);
        EXPECT_EQ(st()->cap.err.load(), c.code);
        EXPECT_EQ(st()->cap.stop.load(), 1);
        st()->cap.err.store(0);  // taken by an error callback
        complete(&dev_, c.status, none);
        complete(&dev_, LIBUSB_TRANSFER_STALL, none);
        EXPECT_EQ(st()->cap.err.load(), 0);
    }
}

TEST_F(CaptureTest, UnknownTransferStatusStopsTheCaptureAndWakesWaiters) {
    open_camera("fps=100");
    std::vector<uint8_t> bytes(16, 0);
    st()->cap.stop.store(0);
    const uint64_t gen_before = [&] {
        std::lock_guard lock(st()->cap.wake_mutex);
        return st()->cap.wake_gen;
    }();
    complete(&dev_, libusb_transfer_status(7), bytes);  // past LIBUSB_TRANSFER_OVERFLOW
    EXPECT_EQ(st()->cap.err.load(), YVTOF_ERR_CAP_UNKNOWN);
    EXPECT_EQ(st()->cap.stop.load(), 1);
    std::lock_guard lock(st()->cap.wake_mutex);
    EXPECT_GT(st()->cap.wake_gen, gen_before);
    EXPECT_TRUE(log_.has("WRN", "unknown code: 7"));
}

}  // namespace
