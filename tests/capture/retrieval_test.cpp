// Frame buffer setting, capture start and stop, and the retrieval calls against a virtual
// OPT8241 camera.
#include <atomic>
#include <future>

#include "capture_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A buffer of n frames with a guard area behind it that no call may touch.
struct FrameBuffer {
    static constexpr uint8_t kFill = 0x5A;
    static constexpr size_t kGuard = 4096;
    // Holds frames * kFrameSize + spare usable bytes, then the guard. Usable bytes and guard get
    // the same fill value, so one scan can cover room left unused and bytes past the end.
    explicit FrameBuffer(size_t frames, size_t spare = 0)
        : room(frames * kFrameSize + spare), bytes(room + kGuard, kFill) {}
    uint8_t *data() { return bytes.data(); }
    const uint8_t *frame(size_t k) const { return bytes.data() + k * kFrameSize; }
    // Scans from offset to the end of the guard, not just to the end of room, so
    // untouched_from(room) checks the guard alone and a smaller offset also checks frames that
    // should not have been written.
    bool untouched_from(size_t offset) const {
        for (size_t i = offset; i < bytes.size(); ++i)
            if (bytes[i] != kFill) return false;
        return true;
    }
    // Usable size without the guard; this is what the tests pass as the buffer size. It must stay
    // declared before bytes, whose initializer reads it, because members are initialized in
    // declaration order.
    size_t room;
    std::vector<uint8_t> bytes;
};

// Setting a size succeeds even when it is too small; the refusal comes at start, which needs at
// least two whole frames.
TEST_F(CaptureTest, FrameBufferSizeDecidesWhetherStartWorks) {
    open_camera();
    struct Case {
        uint32_t size;
        uint32_t reported;
        int start;
    } cases[] = {
        {307199, 0, 0},          // no room for a frame
        {307200, 307200, 0},     // one frame is too few
        {614400, 614400, 1},     // two frames
        {614400 + 1, 614400, 1}  // rounded down to whole frames
    };
    // The reported size is the whole frames that fit: 614401 / 307200 gives 2, so 614400 is
    // reported, while 307199 gives 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        log_.clear();
        ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, c.size), 1);
        // Both outputs start with values the getter should not return, so a call that reports
        // success without writing them is caught.
        void *buf = &dev_;
        uint32_t size = 1;
        ASSERT_EQ(yvtof_cap_get_frame_buffer(&dev_, &buf, &size), 1);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(size, c.reported);
        EXPECT_EQ(yvtof_cap_start(&dev_), c.start);
        EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), c.start);
        if (!c.start) {
            EXPECT_TRUE(log_.has("ERR", "capture buffer not set or size is not correct"));
        }
        // The next round sets the buffer again, which is refused during a capture. The result is
        // not checked because in the refused cases no capture is running.
        yvtof_cap_stop(&dev_);
    }
}

TEST_F(CaptureTest, FrameBufferCannotChangeWhileCapturing) {
    open_camera();
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    // Five frames differ from the ten in force, so the size read back below shows whether the
    // refused call changed anything.
    EXPECT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 5 * kFrameSize), 0);
    EXPECT_TRUE(log_.has("ERR",
                         "Set frame buffer is not allowed when device is not open or is "
                         "capturing"));
    uint32_t size = 0;
    yvtof_cap_get_frame_buffer(&dev_, nullptr, &size);
    EXPECT_EQ(size, 10 * kFrameSize);  // the ten frames of a newly opened device
    EXPECT_EQ(yvtof_cap_set_frame_buffer(nullptr, nullptr, kFrameSize), 0);
}

TEST_F(CaptureTest, FetchEndsAtItsDeadlineWithTheFramesThatCame) {
    // Frames at 0, 0.83, 1.67 and 2.5 s; the fifth comes after the 3 s deadline.
    open_camera("fps=1.2");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    FrameBuffer buf(10);
    yvtof_frame_info_t finfo{};
    int got = 0;
    // The fetch has 10 * 100 ms + 2 s = 3 s. Asking for ten frames at 1.2 fps makes it run out of
    // time, and it then returns the count it has instead of an error.
    const double secs = seconds_of(
        [&] { got = yvtof_cap_get_frames(&dev_, 10, buf.data(), uint32_t(buf.room), &finfo); });
    EXPECT_EQ(got, 4);
    EXPECT_GT(secs, 2.9);  // 10 frames: 100 ms each plus 2 s
    EXPECT_LT(secs, 3.8);
    // The frame info describes the first frame of the fetch, so frame k must carry that index plus
    // k. The cast keeps the sum in 16 bits, so 65535 is followed by 0.
    for (size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(frame_intact(buf.frame(k), uint16_t(finfo.frame_idx + k))) << k;
    // Covers the six unused frames as well as the guard: nothing may be written after the fourth
    // frame.
    EXPECT_TRUE(buf.untouched_from(4 * kFrameSize));
    EXPECT_EQ(finfo.frame_size, kFrameSize);
    EXPECT_EQ(finfo.width, 320u);
    EXPECT_EQ(finfo.height, 240u);
    EXPECT_EQ(finfo.pixel_bytes, 4);
    EXPECT_TRUE(log_.has("INF", "[_yvtof_cap_get_frames]  timeout ..."));
}

// The returned count is of frames taken from the stream, not of frames stored: three are asked for
// and counted although the buffer holds two.
TEST_F(CaptureTest, FramesBeyondTheBufferAreTakenButNotStored) {
    open_camera("fps=100");
    roomy_frame_buffer();
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    FrameBuffer buf(2);
    yvtof_frame_info_t first{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 3, buf.data(), uint32_t(buf.room), &first), 3);
    EXPECT_TRUE(frame_intact(buf.frame(0), first.frame_idx));
    EXPECT_TRUE(frame_intact(buf.frame(1), uint16_t(first.frame_idx + 1)));
    EXPECT_TRUE(buf.untouched_from(buf.room));
    // The third frame was taken: the next one fetched is the fourth.
    std::vector<uint8_t> next(kFrameSize);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, next.data(), kFrameSize, &info), 1);
    EXPECT_EQ(info.frame_idx, uint16_t(first.frame_idx + 3));
}

TEST_F(CaptureTest, GetFrameNeverWaits) {
    open_camera("fps=100");
    // Silenced before the start, so no frame can be buffered when the first poll runs and its 0
    // means that nothing was there.
    yvtof_vcam_set_silent(cam_, 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    // A value that is none of the results expected of a poll, so the check below cannot pass on a
    // leftover.
    int got = -99;
    EXPECT_LT(seconds_of([&] { got = yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, &info); }),
              0.5);
    EXPECT_EQ(got, 0);
    yvtof_vcam_set_silent(cam_, 0);
    // A poll may come before the first whole frame, hence the repetition. The successful poll
    // fills buf and info as a side effect, and the check after it relies on that.
    EXPECT_TRUE(
        eventually([&] { return yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, &info) == 1; }));
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
}

TEST_F(CaptureTest, BufferedFramesAreTakenWithoutWaitingForTheNext) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    // The order matters: three frames must be buffered before the camera falls silent, or the
    // fetch would have to wait for frames that do not come. More than three is fine, since the
    // fetch takes just the first three.
    ASSERT_TRUE(eventually([&] { return stream_stats().frames_buffered >= 3; }));
    yvtof_vcam_set_silent(cam_, 1);  // nothing more will come to wake a waiter
    FrameBuffer buf(3);
    yvtof_frame_info_t first{};
    int got = 0;
    EXPECT_LT(seconds_of([&] {
                  got = yvtof_cap_get_frames(&dev_, 3, buf.data(), uint32_t(buf.room), &first);
              }),
              0.5);  // not the 2.3 s deadline
    EXPECT_EQ(got, 3);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_TRUE(frame_intact(buf.frame(k), uint16_t(first.frame_idx + k))) << k;
}

TEST_F(CaptureTest, RetrievalRefusesWrongArgumentsAndAnIdleDevice) {
    open_camera();
    // Zero-initialized and never opened; it stands for a closed device in the table.
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_dev_t closed{};
    // The calls run while the array is initialized, in the order written, so all of them are done
    // before the first check. The log checks at the end therefore look at the records of the whole
    // table. Fetch and poll tell a wrong argument (-1) from an idle device (-2); wait, snapshot,
    // start and stop answer 0.
    struct Case {
        const char *what;
        int result;
        int expected;
    } cases[] = {
        {"zero frames", yvtof_cap_get_frames(&dev_, 0, buf.data(), kFrameSize, nullptr), -1},
        {"negative count", yvtof_cap_get_frames(&dev_, -3, buf.data(), kFrameSize, nullptr), -1},
        {"no device", yvtof_cap_get_frames(nullptr, 1, buf.data(), kFrameSize, nullptr), -1},
        {"closed device", yvtof_cap_get_frame(&closed, buf.data(), kFrameSize, nullptr), -1},
        {"fetch, not capturing", yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, nullptr),
         -2},
        {"poll, not capturing", yvtof_cap_get_frame(&dev_, buf.data(), kFrameSize, nullptr), -2},
        {"wait, not capturing", yvtof_cap_wait(&dev_, 100), 0},
        {"wait, closed device", yvtof_cap_wait(&closed, 100), 0},
        {"snapshot, no device", yvtof_cap_snapshot(nullptr, buf.data(), kFrameSize, nullptr), 0},
        {"stop, closed device", yvtof_cap_stop(&closed), 0},
        {"start, closed device", yvtof_cap_start(&closed), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_cap_get_frames] Wrong params"));
    EXPECT_TRUE(log_.has("DBG", "[yvtof_cap_wait] device is not capturing"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_cap_snapshot] wrong parameters"));
    EXPECT_TRUE(log_.has("ERR", "[_yvtof_cap_start]  Device handler Is NULL!"));
}

TEST_F(CaptureTest, SnapshotOnIdleDeviceTakesOneFrameAndLeavesItIdle) {
    open_camera("fps=30");
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_snapshot(&dev_, buf.data(), kFrameSize, &info), 1);
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
    EXPECT_EQ(info.frame_size, kFrameSize);
    // An idle device is started and stopped by the snapshot itself. The camera must have seen one
    // command of each kind, and the device must be neither streaming nor busy afterwards.
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 0);
    EXPECT_EQ(yvtof_vcam_is_streaming(cam_), 0);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START), 1u);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_STOP), 1u);
    EXPECT_EQ(yvtof_get_busy(&dev_), 0);
}

TEST_F(CaptureTest, SnapshotOfACapturingDeviceKeepsItCapturing) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_snapshot(&dev_, buf.data(), kFrameSize, &info), 1);
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 1);
    // A snapshot that finds a capture running must not end it: no stop command may reach the
    // camera.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_STOP), 0u);
}

TEST_F(CaptureTest, SnapshotIsFalseWhenAnErrorIsPending) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr), 1);
    // Waits until the stall is recorded, so the snapshot meets an error that is already pending
    // instead of racing with it.
    ASSERT_TRUE(eventually([&] { return st()->cap.err.load() == YVTOF_ERR_CAP_STALL; }));
    std::vector<uint8_t> buf(kFrameSize);
    EXPECT_EQ(yvtof_cap_snapshot(&dev_, buf.data(), kFrameSize, nullptr), 0);
    EXPECT_EQ(st()->cap.err.load(), YVTOF_ERR_CAP_STALL);  // still pending: no error callback
}

TEST_F(CaptureTest, WaitServesTheFrameReadyCallbackUntilAnotherThreadStops) {
    open_camera("fps=100");
    roomy_frame_buffer();
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    auto stopper = std::async(std::launch::async, [&] {
        // Gives the main thread time to enter the wait and collect callbacks; at 100 fps, 400 ms
        // is about 40 frames, well above the ten required below.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return yvtof_cap_stop(&dev_);
    });
    int result = 0;
    // A timeout of 0 sets no deadline here: the wait lasts until the other thread stops the
    // capture. It then returns 1, whereas running out of time returns 0.
    const double secs = seconds_of([&] { result = yvtof_cap_wait(&dev_, 0); });
    EXPECT_EQ(stopper.get(), 1);
    EXPECT_EQ(result, 1);
    EXPECT_LT(secs, 1.5);
    const auto frames = g_callbacks.frames_seen();
    ASSERT_GE(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].intact);
        // The callback runs on the waiting thread, never on the USB event thread.
        EXPECT_EQ(frames[i].thread, std::this_thread::get_id());
        // Consecutive indexes show that no frame was skipped or delivered twice; the cast lets
        // 65535 be followed by 0.
        if (i) {
            EXPECT_EQ(frames[i].idx, uint16_t(frames[i - 1].idx + 1));
        }
    }
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 0);
    EXPECT_EQ(yvtof_get_busy(&dev_), 0);
}

// Frames keep arriving throughout, and they must not extend the wait. Running out of time gives 0
// and leaves the capture running.
TEST_F(CaptureTest, WaitEndsAtItsDeadline) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    int result = 1;
    const double secs = seconds_of([&] { result = yvtof_cap_wait(&dev_, 1500); });
    EXPECT_EQ(result, 0);
    EXPECT_GT(secs, 1.45);
    EXPECT_LT(secs, 2.2);
    EXPECT_TRUE(log_.has("INF", "[yvtof_cap_wait]  timeout ..."));
    EXPECT_EQ(yvtof_cap_is_ongoing(&dev_), 1);
}

// Pure arithmetic on a given time, so it needs neither the fixture nor a camera.
TEST(CaptureDeadline, CarriesNanosecondsIntoSeconds) {
    using namespace std::chrono;
    // The deadline has microsecond resolution, rounded down: 123456789 ns with no timeout becomes
    // 123456000 ns. For the carry, 100.9 s + 1500 ms gives 102.4 s. The largest 32-bit timeout is
    // 4294967 s and 295 ms, which must not wrap when converted to smaller units.
    struct Case {
        nanoseconds now;
        uint32_t timeout_ms;
        nanoseconds deadline;
    } cases[] = {
        {seconds(100) + milliseconds(900), 1500, seconds(102) + milliseconds(400)},
        {seconds(100), 1000, seconds(101)},
        {seconds(100) + microseconds(999999), 1, seconds(101) + microseconds(999)},
        {seconds(7) + milliseconds(1), 999, seconds(8)},
        {seconds(7) + nanoseconds(123456789), 0, seconds(7) + nanoseconds(123456000)},
        {seconds(3), 4294967295u, seconds(3 + 4294967) + milliseconds(295)},
    };
    for (const auto &c : cases) {
        // The cases are in nanoseconds, but the tick of the steady clock depends on the platform,
        // so both the input and the expected value are converted to it.
        const Clock::time_point now(duration_cast<Clock::duration>(c.now));
        EXPECT_EQ(yvtof_cap_deadline(now, c.timeout_ms).time_since_epoch(),
                  duration_cast<Clock::duration>(c.deadline))
            << c.now.count() << " + " << c.timeout_ms;
    }
}

TEST_F(CaptureTest, SecondFetchIsRefusedWhileOneWaits) {
    open_camera("fps=100");
    yvtof_vcam_set_silent(cam_, 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    // Declared before the waiter: the future of std::async blocks in its destructor until the task
    // ends, so both buffers outlive the fetch even if an ASSERT leaves the test early.
    std::vector<uint8_t> first(kFrameSize), second(kFrameSize);
    auto waiter = std::async(std::launch::async, [&] {
        // Fifty frames give a deadline of 50 * 100 ms + 2 s = 7 s, long enough for the refusals
        // and the stop to happen while this fetch still waits.
        return yvtof_cap_get_frames(&dev_, 50, first.data(), kFrameSize, nullptr);
    });
    // A non-null request shows that the waiter has registered. Without this step the calls below
    // could run first and would not be refused.
    ASSERT_TRUE(eventually([&] { return st()->cap.fetch_req.load() != nullptr; }));
    // The poll is refused too, although it would not wait itself: one fetch at a time holds the
    // device.
    EXPECT_EQ(yvtof_cap_get_frame(&dev_, second.data(), kFrameSize, nullptr), -1);
    EXPECT_EQ(yvtof_cap_get_frames(&dev_, 1, second.data(), kFrameSize, nullptr), -1);
    EXPECT_TRUE(log_.has("ERR", "another fetch is already waiting on this device"));
    double secs = 0;
    EXPECT_EQ(yvtof_cap_stop(&dev_), 1);
    int result = 0;
    secs = seconds_of([&] { result = waiter.get(); });
    EXPECT_LT(secs, 1.0);  // the stop woke it long before its 7 s deadline
    // Woken by the stop: no frame, and the capture is over (or about to be).
    EXPECT_TRUE(result == 0 || result == -2) << result;
    // The request must be cleared when the fetch ends, or later fetches would be refused as well.
    EXPECT_EQ(st()->cap.fetch_req.load(), nullptr);
}

TEST_F(CaptureTest, CallbackSeesEachFrameWhereTheFetchStoredIt) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    FrameBuffer buf(2);
    yvtof_frame_info_t first{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), uint32_t(buf.room), &first), 2);
    const auto frames = g_callbacks.frames_seen();
    ASSERT_EQ(frames.size(), 2u);
    // With room for whole frames the callback gets a pointer into the caller's own buffer, not to
    // a separate copy.
    EXPECT_EQ(frames[0].data, buf.frame(0));
    EXPECT_EQ(frames[1].data, buf.frame(1));
    EXPECT_EQ(frames[0].idx, first.frame_idx);
    EXPECT_TRUE(frames[0].intact && frames[1].intact);
}

// The callback always sees a whole copy of its frame, also when the application's buffer has
// no room for it; the buffer then keeps the part that fits and nothing beyond its size.
TEST_F(CaptureTest, CallbackSeesAWholeFrameWhenTheBufferHasNoRoom) {
    // The cases differ in how the room divides into frames: 307200 bytes is one whole frame and no
    // rest, 1000 bytes is no whole frame and a rest of 1000, and 768000 bytes is two whole frames
    // and a rest of 153600.
    struct Case {
        const char *what;
        int frames;
        size_t room;
    } cases[] = {
        {"two frames, room for one", 2, kFrameSize},
        {"one frame, room for part of it", 1, 1000},
        {"three frames, room for two and a half", 3, 2 * kFrameSize + kFrameSize / 2},
    };
    constexpr uint8_t kFill = 0x5A;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reopen_camera("fps=100");
        roomy_frame_buffer();
        // The records are shared between cases, and the count checked below must be of this case
        // alone.
        g_callbacks.reset();
        ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        // A whole frame of spare bytes behind the room: whatever reads past it reads these.
        std::vector<uint8_t> bytes(c.room + kFrameSize, kFill);
        yvtof_frame_info_t first{};
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, c.frames, bytes.data(), uint32_t(c.room), &first),
                  c.frames);
        const auto frames = g_callbacks.frames_seen();
        ASSERT_EQ(frames.size(), size_t(c.frames));
        const size_t whole = c.room / kFrameSize;
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_TRUE(frames[k].intact);
            EXPECT_EQ(frames[k].idx, uint16_t(first.frame_idx + k));
            // Frames that fit are seen where the fetch stored them.
            if (k < whole) {
                EXPECT_EQ(frames[k].data, bytes.data() + k * kFrameSize);
            }
        }
        // The part that fits holds the start of the next frame; nothing is written beyond.
        const size_t part = c.room - whole * kFrameSize;
        // With no rest, as in the first case, the frame without room leaves nothing in the buffer
        // to check.
        if (part > 0 && whole < frames.size()) {
            // Starts outside 0 to 15, the range it is compared with, so a check that does not set
            // it fails.
            uint32_t counter = 99;
            EXPECT_EQ(yvtof_vcam_frame_check(&bytes[whole * kFrameSize], part, &counter), 1);
            // The counter found in the frame data matches the low four bits of the index: index 35
            // goes with counter 3.
            EXPECT_EQ(counter, frames[whole].idx & 15u);
        }
        // ASSERT ends the test at the first wrong byte; EXPECT could report up to a whole frame of
        // them.
        for (size_t i = c.room; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], kFill) << "written past the buffer at " << i;
    }
}

// A frame-ready callback slower than the frame rate: the wait still ends at its deadline
// (with at most one callback more), however many frames keep arriving.
TEST_F(CaptureTest, WaitEndsAtItsDeadlineWithASlowCallback) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    // Longer than the 10 ms between frames, so a new frame is normally ready whenever the callback
    // returns and the wait has no idle moment in which to notice its deadline.
    g_callbacks.frame_delay_ms = 15;
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    // A wait that does not end by itself is ended by a stop after 3 s, so a failure is seen.
    std::promise<void> returned;
    auto watchdog = std::async(std::launch::async, [&, done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(3)) == std::future_status::timeout)
            yvtof_cap_stop(&dev_);
    });
    int result = 1;
    const double secs = seconds_of([&] { result = yvtof_cap_wait(&dev_, 500); });
    // Must come before the get below: it releases the watchdog, which would otherwise sleep out
    // its 3 s and then stop the capture.
    returned.set_value();
    watchdog.get();
    // 0 means the wait ended at its own deadline; ended by the watchdog's stop, it would return 1.
    EXPECT_EQ(result, 0);
    EXPECT_GE(secs, 0.49);
    EXPECT_LT(secs, 0.5 + 0.015 + 0.2);  // one callback, and room for a slow build
    // 500 ms leaves time for about 33 callbacks of 15 ms; ten is a low floor that still shows
    // frames were served during the wait.
    EXPECT_GE(g_callbacks.frames_seen().size(), 10u);
    EXPECT_TRUE(log_.has("INF", "[yvtof_cap_wait]  timeout ..."));
}

TEST_F(CaptureTest, StartWhileCapturingIsRefused) {
    open_camera("fps=100");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    EXPECT_EQ(yvtof_cap_start(&dev_), 0);
    EXPECT_TRUE(log_.has("WRN", "[_yvtof_cap_start] capture is already running"));
    // The second start must be refused before it reaches the camera, and the fetch below shows
    // that the running capture goes on undisturbed.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START), 1u);
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
    EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
}

TEST_F(CaptureTest, RestartRightAfterStopWaitsForTheCancelledTransfers) {
    open_camera("fps=0");
    std::vector<uint8_t> buf(kFrameSize);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        // Exactly one set of transfers may be in flight after a start; cancelled ones left from
        // the round before would make the count higher.
        EXPECT_EQ(st()->cap.xfers_in_flight.load(), YVTOF_XFER_NUM);
        yvtof_frame_info_t info{};
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
        EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
        ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
    }
    EXPECT_FALSE(log_.has("ERR", "still in flight"));
    // Polled rather than read once, because cancelled transfers may still be completing when the
    // stop returns.
    EXPECT_TRUE(eventually([&] { return st()->cap.xfers_in_flight.load() == 0; }));
}

}  // namespace
