// Frame metadata through the public calls: arrival times from the transfers (not the fetch),
// one record per delivered frame in order, the frame-ready callback's own frame, losses
// before a frame, the stream header's temperatures, and the epc engine's integration time
// and frequency at the frame.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

// A frame here is 320 x 240 pixels: 4 bytes each make 307200 for the T0 camera, 8 bytes each make
// 614400 for the E1 camera. Fetch sizes and buffers below are multiples of these.
constexpr uint32_t kT0Frame = 320 * 240 * 4;
constexpr uint32_t kE1Frame = 320 * 240 * 8;

// Reads CLOCK_MONOTONIC so that results can be compared directly with the *_mono_ns fields of a
// record. The seconds are widened before the multiplication, so the product is formed in 64 bits.
int64_t mono_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Call this right after a fetch that delivered a frame, because the records describe the latest
// fetch. It uses EXPECT, as a fatal assertion cannot be used in a function that returns a value;
// after a failure the test goes on with the record as it stands.
yvtof_frame_meta_t one_meta(yvtof_dev_t *dev) {
    yvtof_frame_meta_t m{};
    m.size = sizeof m;
    EXPECT_EQ(yvtof_cap_get_meta(dev, &m, 1), 1);
    return m;
}

class FrameMeta : public VcamTest {
  protected:
    void TearDown() override {
        // A test can stop before the device was opened, hence the check. The device is closed
        // before the base class tears down its part.
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        VcamTest::TearDown();
    }
    // The camera is plugged before the device is opened. A fatal assertion in here leaves only
    // this helper, not the test that called it.
    void open(const std::string &desc) {
        cam_ = plug(desc);
        ASSERT_NE(cam_, nullptr);
        ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
        // Room for 40 T0 frames, or 20 of the twice as large E1 frames, so frames can queue up
        // while a test sleeps.
        ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 40 * kT0Frame), 1);
    }
    yvtof_dev_t dev_{};
    yvtof_vcam_t *cam_ = nullptr;
    std::vector<uint8_t> raw_ = std::vector<uint8_t>(8 * kE1Frame);
};

TEST_F(FrameMeta, EachFetchedFrameCarriesItsArrivalInOrder) {
    open("YV-T0-320,fps=30");
    // Four different values show up any swapped order; -3 needs the sign kept and 250 does not fit
    // in a signed byte.
    const int16_t temps[4] = {41, -3, 250, 7};
    yvtof_vcam_set_temps(cam_, temps);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    yvtof_frame_info_t info{};
    // Warm up, then three frames in one fetch.
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw_.data(), kT0Frame, &info), 1);
    const int16_t first_idx = int16_t(info.frame_idx);
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 3, raw_.data(), 3 * kT0Frame, &info), 3);
    const int64_t after = mono_now_ns();
    yvtof_frame_meta_t m[4]{};
    // Only the first record gets its size on the way in; the loop expects it filled in for all
    // three. Asking for 4 and getting 3 shows that the fetch, not the array, sets the count.
    m[0].size = sizeof m[0];
    ASSERT_EQ(yvtof_cap_get_meta(&dev_, m, 4), 3) << "one record per delivered frame";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].size, sizeof m[i]);
        // The cast makes the index wrap as the 16-bit field does: after 65535, held as -1 in
        // first_idx, the next expected index is 0.
        EXPECT_EQ(m[i].frame_idx, uint16_t(first_idx + 1 + i));
        EXPECT_GT(m[i].first_byte_mono_ns, 0);
        EXPECT_LE(m[i].first_byte_mono_ns, m[i].complete_mono_ns);
        EXPECT_LE(m[i].complete_mono_ns, after);
        EXPECT_GE(m[i].complete_wall_ns, m[i].first_byte_wall_ns);
        EXPECT_EQ(m[i].lost_before, 0u);
        EXPECT_EQ(m[i].temps[0], 41);
        EXPECT_EQ(m[i].temps[1], -3);
        EXPECT_EQ(m[i].temps[2], 250);
        EXPECT_EQ(m[i].temps[3], 7);
        EXPECT_EQ(m[i].intg_time_us, 0u) << "an OPT8241 camera has no engine context";
        if (i > 0) {
            // 30 frames a second: a frame period apart (generous for a loaded machine).
            const int64_t gap = m[i].first_byte_mono_ns - m[i - 1].first_byte_mono_ns;
            EXPECT_GT(gap, 15000000);
            EXPECT_LT(gap, 60000000);
            EXPECT_NE(m[i].header_seq, m[i - 1].header_seq);
        }
    }
    // Monotonic and wall clock tell the same interval.
    const int64_t mono_span = m[2].complete_mono_ns - m[0].complete_mono_ns;
    const int64_t wall_span = m[2].complete_wall_ns - m[0].complete_wall_ns;
    // Wall time can be set while the test runs and has another origin, so only spans are compared,
    // with 5 ms of tolerance.
    EXPECT_LT(std::llabs(mono_span - wall_span), 5000000);
}

TEST_F(FrameMeta, TimesAreArrivalsNotFetches) {
    open("YV-T0-320,fps=30");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw_.data(), kT0Frame, &info), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t before_fetch = mono_now_ns();
    ASSERT_EQ(yvtof_cap_get_frame(&dev_, raw_.data(), kT0Frame, &info), 1);
    const yvtof_frame_meta_t m = one_meta(&dev_);
    // At 30 frames a second the oldest queued frame comes about 33 ms into the 300 ms sleep, so
    // some 267 ms before the fetch; 150 ms leaves slack.
    EXPECT_LT(m.complete_mono_ns, before_fetch - 150000000)
        << "the oldest buffered frame arrived long before it was fetched";
    // A fetch that finds nothing reports no frame.
    while (yvtof_cap_get_frame(&dev_, raw_.data(), kT0Frame, &info) == 1) {
    }
    yvtof_frame_meta_t none{};
    none.size = sizeof none;
    EXPECT_EQ(yvtof_cap_get_meta(&dev_, &none, 1), 0);
}

TEST_F(FrameMeta, WrongArgumentsAreRefused) {
    open("YV-T0-320");
    yvtof_frame_meta_t m{};
    EXPECT_EQ(yvtof_cap_get_meta(&dev_, nullptr, 1), -1);
    EXPECT_EQ(yvtof_cap_get_meta(&dev_, &m, 0), -1);
    m.size = 8;  // smaller than any version
    EXPECT_EQ(yvtof_cap_get_meta(&dev_, &m, 1), -1);
    yvtof_dev_t closed{};
    // Restores a valid size, so the closed device is the only thing wrong in the last call.
    m.size = sizeof m;
    EXPECT_EQ(yvtof_cap_get_meta(&closed, &m, 1), -1);
}

struct CallbackSeen {
    int calls = 0;
    int matched = 0;
};
// The callback takes just the device and the frame, so its counts go through this global, which
// the test resets before capture starts.
CallbackSeen g_seen;

int check_meta_in_callback(yvtof_dev_t *dev, yvtof_frame_t *frame) {
    yvtof_frame_meta_t m{};
    m.size = sizeof m;
    // Counted before the lookup, so a missing or wrong record leaves matched behind calls.
    ++g_seen.calls;
    if (yvtof_cap_get_meta(dev, &m, 1) == 1 && m.frame_idx == frame->frame_info.frame_idx &&
        m.first_byte_mono_ns > 0)
        ++g_seen.matched;
    return 1;
}

TEST_F(FrameMeta, TheCallbackSeesItsOwnFrame) {
    open("YV-T0-320,fps=60");
    g_seen = {};
    ASSERT_EQ(yvtof_cap_set_callback_on_frame_ready(&dev_, check_meta_in_callback), 1);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    EXPECT_EQ(yvtof_cap_wait(&dev_, 300), 0);
    // Without this floor the equality below would also hold for a callback that never ran, as 0 ==
    // 0.
    EXPECT_GT(g_seen.calls, 5);
    EXPECT_EQ(g_seen.matched, g_seen.calls);
}

TEST_F(FrameMeta, LostFramesAreCountedOnTheNextFrame) {
    open("YV-T0-320,fps=30");
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    yvtof_frame_info_t info{};
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw_.data(), kT0Frame, &info), 1);
    const uint16_t before = info.frame_idx;
    // A frame-start header with a wrong checksum: that frame is lost in damaged data.
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, nullptr), 1);
    uint32_t lost = 0;
    int frames = 0;
    // Frames queued before the fault may still come first with no loss, so up to 6 delivered
    // frames are looked at. Empty fetches don't count towards the 6.
    while (frames < 6 && lost == 0) {
        const int got = yvtof_cap_get_frames(&dev_, 1, raw_.data(), kT0Frame, &info);
        ASSERT_GE(got, 0);
        if (got == 0) continue;
        ++frames;
        const yvtof_frame_meta_t m = one_meta(&dev_);
        if (m.lost_before > 0) {
            lost = m.lost_before;
            // With before = 10 and frame 11 lost, frame 12 reports the loss and the difference is
            // 2. The cast keeps this right across the wrap: from 65535 to 1 is also 2.
            EXPECT_GT(uint16_t(m.frame_idx - before), 1) << "the lost frame lies before it";
        }
    }
    EXPECT_EQ(lost, 1u);
}

TEST_F(FrameMeta, EpcFramesCarryTheEngineStateTheyWereTakenIn) {
    // A scene too bright for the integration time at open: automatic exposure lowers it.
    open("YV-E1-660,fps=0,distance=1.3,tiltx=0.003,amplitude=0.9");
    ASSERT_EQ(yvtof_vcam_intg_time(cam_), 700);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<float> dist(320 * 240);
    yvtof_frame_info_t info{};
    uint32_t first_intg = 0, last_intg = 0;
    // Ends once a frame reports another time than the first one did, or after 60 frames, in which
    // case the check for a step below fails.
    for (int i = 0; i < 60 && (i < 2 || last_intg == first_intg); ++i) {
        ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw_.data(), kE1Frame, &info), 1);
        // Read before the distance call, so the first record is taken before any distance has been
        // computed.
        const yvtof_frame_meta_t m = one_meta(&dev_);
        EXPECT_EQ(m.mod_freq_khz, 12000u);
        if (i == 0) first_intg = m.intg_time_us;
        last_intg = m.intg_time_us;
        ASSERT_GT(yvtof_frame_get_distance(&dev_, dist.data(), int(dist.size()), raw_.data(),
                                           int(info.frame_size), &info),
                  0);
    }
    EXPECT_EQ(first_intg, 700u) << "frames before any exposure step carry the time at open";
    EXPECT_NE(last_intg, first_intg) << "the exposure stepped and later frames say so";
    // With the exposure off nothing is sent any more: once the frames taken before the last
    // step are gone, every frame carries the time the camera has now.
    uint16_t off = 0;
    ASSERT_EQ(yvtof_filter_enable(&dev_, YVTOF_FILTER_SATURATION_RATIO, &off, 2), 1);
    ASSERT_GT(yvtof_frame_get_distance(&dev_, dist.data(), int(dist.size()), raw_.data(),
                                       int(info.frame_size), &info),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (yvtof_cap_get_frame(&dev_, raw_.data(), kE1Frame, &info) == 1) {
    }
    ASSERT_EQ(yvtof_cap_get_frames(&dev_, 1, raw_.data(), kE1Frame, &info), 1);
    // Compared with the camera's own value, not a fixed number, so it doesn't matter where the
    // exposure ended up.
    EXPECT_EQ(one_meta(&dev_).intg_time_us, uint32_t(yvtof_vcam_intg_time(cam_)));
}

}  // namespace
