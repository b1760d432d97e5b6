// Frame hand-off: frames borrowed in the library's blocks without a copy, the raw frame size a
// camera streams known before its first frame, the warning of a frame cut to a small buffer,
// the copies a fetch makes, and two starts on one device at once.
#include <atomic>
#include <barrier>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"

namespace {

uint64_t handoff_bytes(yvtof_dev_state_t *st) {
    return st->cap.handoff_bytes.load();
}

// Records of the tag that hold the needle.
int count_records(const LogCapture &log, const std::string &tag, const std::string &needle) {
    std::istringstream lines(log.text());
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        n += line.find("[" + tag + "] ") != std::string::npos &&
             line.find(needle) != std::string::npos;
    return n;
}

// A borrowed frame is the frame the parser assembled: the callback sees it at the very address
// the borrower gets, no byte of it is copied, and it stays intact while later frames come and
// go, until it is released.
TEST_F(CaptureTest, BorrowedFramesStayTheCallersUntilReleased) {
    open_camera("fps=100");
    roomy_frame_buffer();
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, record_frame), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    const uint64_t copied_before = handoff_bytes(st());
    std::vector<yvtof_frame_t> held(3);
    for (auto &f : held) {
        ASSERT_EQ(yvtof_cap_borrow_frame(&dev_, &f, 2000), 1);
        ASSERT_NE(f.frame_data, nullptr);
        EXPECT_EQ(f.frame_info.frame_size, kFrameSize);
        EXPECT_TRUE(frame_intact(f.frame_data, f.frame_info.frame_idx));
    }
    EXPECT_EQ(handoff_bytes(st()), copied_before);
    const auto seen = g_callbacks.frames_seen();
    ASSERT_EQ(seen.size(), held.size());
    for (size_t k = 0; k < held.size(); ++k) {
        EXPECT_EQ(seen[k].data, held[k].frame_data);
        EXPECT_EQ(seen[k].idx, held[k].frame_info.frame_idx);
    }

    // More frames pass through fetches (and their blocks back to the pool) meanwhile.
    std::vector<uint8_t> buf(kFrameSize);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, nullptr), 1);
    for (const auto &f : held) {
        EXPECT_TRUE(frame_intact(f.frame_data, f.frame_info.frame_idx));
        EXPECT_EQ(yvtof_cap_release_frame(&dev_, &f), 1);
    }
    log_.clear();
    EXPECT_EQ(yvtof_cap_release_frame(&dev_, &held[0]), 0);  // given back already
    EXPECT_TRUE(log_.has("ERR", "was not lent by this device"));
}

// A borrow answers as a fetch does; nothing is lent when it fails.
TEST_F(CaptureTest, BorrowResultsAreTheFetchResults) {
    open_camera("fps=100");
    yvtof_frame_t frame{};
    yvtof_dev_t never_opened{};
    EXPECT_EQ(yvtof_cap_borrow_frame(&dev_, &frame, 100), -2);  // not capturing
    EXPECT_EQ(frame.frame_data, nullptr);
    EXPECT_EQ(yvtof_cap_borrow_frame(&dev_, nullptr, 100), -1);
    EXPECT_EQ(yvtof_cap_borrow_frame(&never_opened, &frame, 100), -1);
    EXPECT_EQ(yvtof_cap_borrow_frame(nullptr, &frame, 100), -1);

    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr), 1);
    int result = 1;
    for (int i = 0; i < 200 && result >= 0; ++i) {
        result = yvtof_cap_borrow_frame(&dev_, &frame, 50);
        if (result == 1) {
            ASSERT_EQ(yvtof_cap_release_frame(&dev_, &frame), 1);
        }
    }
    EXPECT_EQ(result, YVTOF_ERR_CAP_STALL);
    EXPECT_EQ(frame.frame_data, nullptr);
    EXPECT_TRUE(st()->cap.lent.empty());
}

TEST_F(CaptureTest, ReleaseRefusesWhatWasNotLent) {
    open_camera("fps=100");
    std::vector<uint8_t> own(kFrameSize);
    yvtof_frame_t foreign{{}, own.data()};
    EXPECT_EQ(yvtof_cap_release_frame(&dev_, &foreign), 0);
    EXPECT_EQ(yvtof_cap_release_frame(&dev_, nullptr), 0);
    yvtof_dev_t never_opened{};
    EXPECT_EQ(yvtof_cap_release_frame(&never_opened, &foreign), 0);
}

// Blocks the application did not give back go with the device at close (the sanitizer build
// reports them as leaked otherwise).
TEST_F(CaptureTest, CloseTakesBackFramesStillLent) {
    open_camera("fps=100");
    roomy_frame_buffer();
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    yvtof_frame_t a{}, b{};
    ASSERT_EQ(yvtof_cap_borrow_frame(&dev_, &a, 2000), 1);
    ASSERT_EQ(yvtof_cap_borrow_frame(&dev_, &b, 2000), 1);
    EXPECT_EQ(st()->cap.lent.size(), 2u);
    yvtof_dev_close(&dev_);
    EXPECT_EQ(dev_.h_dev, nullptr);
    EXPECT_EQ(yvtof_cap_release_frame(&dev_, &a), 0);
}

// A fetch copies each frame once, into the caller's buffer; a frame cut to a buffer too small
// for it is said once per capture, with both sizes.
TEST_F(CaptureTest, FetchCopiesOnceAndSaysOncePerCaptureWhenItCuts) {
    open_camera("fps=100");
    roomy_frame_buffer();
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(2 * kFrameSize);
    uint64_t before = handoff_bytes(st());
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), uint32_t(buf.size()), nullptr), 2);
    EXPECT_EQ(handoff_bytes(st()) - before, 2u * kFrameSize);
    EXPECT_FALSE(log_.contains("cut to the"));

    const std::string cut = "[_yvtof_cap_get_frames] frame of 307200 bytes cut to the 1000 bytes";
    for (int capture = 0; capture < 2; ++capture) {
        SCOPED_TRACE(capture);
        log_.clear();
        if (capture > 0) {
            ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
            ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        }
        before = handoff_bytes(st());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), 1000, nullptr), 1);
        EXPECT_EQ(handoff_bytes(st()) - before, 3u * 1000);
        EXPECT_EQ(count_records(log_, "WRN", cut), 1) << log_.text();
    }
}

// The size to make a fetch buffer is known at open, for either family, before any frame.
TEST_F(CaptureTest, RawFrameSizeIsKnownBeforeTheFirstFrame) {
    struct Case {
        const char *camera;
        uint32_t size;
    } cases[] = {
        {"YV-T0-320,fps=30", 307200},
        {"YV-E1-660,fps=30,calib=none", 614400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.camera);
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        yvtof_vcam_unplug_all();
        dev_ = yvtof_dev_t{};
        ASSERT_NE(plug(c.camera), nullptr);
        ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
        EXPECT_EQ(yvtof_cap_frame_size(&dev_), c.size);
        // The frames that then come have that size.
        std::vector<uint8_t> buf(c.size);
        yvtof_frame_info_t info{};
        ASSERT_EQ(yvtof_cap_start(&dev_), 1);
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), c.size, &info), 1);
        EXPECT_EQ(info.frame_size, c.size);
        EXPECT_EQ(yvtof_cap_frame_size(&dev_), c.size);
    }
    yvtof_dev_t never_opened{};
    EXPECT_EQ(yvtof_cap_frame_size(&never_opened), 0u);
    EXPECT_EQ(yvtof_cap_frame_size(nullptr), 0u);
}

// Two threads start one device at the same moment: one capture runs, the other start is
// refused, and the ring is submitted once.
TEST_F(CaptureTest, TwoStartsAtOnceRunOneCapture) {
    open_camera("fps=0");
    std::vector<uint8_t> buf(kFrameSize);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint32_t starts_sent = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START);
        std::barrier both(2);
        std::atomic<int> ran{0};
        auto start = [&] {
            both.arrive_and_wait();
            ran += yvtof_cap_start(&dev_);
        };
        std::thread other(start);
        start();
        other.join();
        EXPECT_EQ(ran.load(), 1);
        EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_CAP_START), starts_sent + 1);
        EXPECT_EQ(st()->cap.xfers_in_flight.load(), YVTOF_XFER_NUM);
        yvtof_frame_info_t info{};
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info), 1);
        EXPECT_TRUE(frame_intact(buf.data(), info.frame_idx));
        ASSERT_EQ(yvtof_cap_stop(&dev_), 1);
    }
}

}  // namespace
