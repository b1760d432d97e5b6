// Several cameras in step: four virtual cameras at 30 frames a second whose frame clocks
// differ by a few milliseconds give complete sets within the tolerance, no frame twice, and
// an unplug of one camera ends only that camera's part.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

// One frame of 320 x 240 pixels with 4 bytes each, 307200 bytes.
constexpr uint32_t kFrame = 320 * 240 * 4;
constexpr int kCameras = 4;

// Holds the virtual cameras, the opened devices and the group made from them. Index i means the
// camera at port i + 1 in cams_, devs_ and ptrs_, and so also in the buffers and statuses of a
// set.
class MultiCapture : public VcamTest {
  protected:
    // The group goes first because it works on the devices, then the devices are closed, and the
    // base class cleans up last. This also runs after a failed assertion, so both steps test
    // whether there is anything to release.
    void TearDown() override {
        if (multi_) yvtof_multi_destroy(multi_);
        for (yvtof_dev_t &d : devs_)
            if (d.h_dev) yvtof_dev_close(&d);
        VcamTest::TearDown();
    }
    // Cameras at ports 1..n, camera i's frames phase_ms[i] after the whole frame periods.
    void open_cameras(const std::vector<double> &phase_ms) {
        for (size_t i = 0; i < phase_ms.size(); ++i) {
            cams_.push_back(plug("YV-T0-320,fps=30,port=" + std::to_string(i + 1) +
                                 ",phase=" + std::to_string(phase_ms[i])));
            ASSERT_NE(cams_.back(), nullptr);
        }
        yvtof_dev_t list[8];
        ASSERT_EQ(yvtof_dev_list(list, 8), int(phase_ms.size()));
        devs_.resize(phase_ms.size());
        for (const yvtof_dev_t &d : list) {
            if (d.usb_port_num < 1 || d.usb_port_num > phase_ms.size()) continue;
            // The port picks the slot, so the order in which yvtof_dev_list reports the cameras
            // does not matter.
            yvtof_dev_t &slot = devs_[d.usb_port_num - 1u];
            slot = d;
            slot.usb_loc_valid = 1;
            ASSERT_EQ(yvtof_dev_open(&slot), &slot);
            // Room for 20 frames, about two thirds of a second at 30 frames a second.
            ASSERT_EQ(yvtof_cap_set_frame_buffer(&slot, nullptr, 20 * kFrame), 1);
        }
        // These pointers lead into devs_, which must not be resized from here on.
        for (yvtof_dev_t &d : devs_) ptrs_.push_back(&d);
    }

    std::vector<yvtof_vcam_t *> cams_;
    std::vector<yvtof_dev_t> devs_;
    std::vector<yvtof_dev_t *> ptrs_;
    yvtof_multi_t *multi_ = nullptr;
};

// Parallel arrays for one yvtof_multi_get_set call, with entry i belonging to camera i. bufs
// points into data, so data must keep its size, and a copy of the struct would still point into
// the original.
struct SetBuffers {
    explicit SetBuffers(int n)
        : data(size_t(n), std::vector<uint8_t>(kFrame)),
          infos(size_t(n)),
          metas(size_t(n)),
          status(size_t(n)) {
        for (auto &d : data) bufs.push_back(d.data());
    }
    std::vector<std::vector<uint8_t>> data;
    std::vector<void *> bufs;
    std::vector<yvtof_frame_info_t> infos;
    std::vector<yvtof_frame_meta_t> metas;
    std::vector<int> status;
};

// Time between the earliest and the latest first byte in a set, leaving out cameras without a
// frame. Stamps at 100, 103, 106 and 109 ms give 9 ms. At least one status has to be 1.
int64_t spread_of(const SetBuffers &b, int n) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int i = 0; i < n; ++i) {
        if (b.status[size_t(i)] != 1) continue;
        lo = std::min(lo, b.metas[size_t(i)].first_byte_mono_ns);
        hi = std::max(hi, b.metas[size_t(i)].first_byte_mono_ns);
    }
    return hi - lo;
}

TEST_F(MultiCapture, SetsCompleteWithinHalfAFramePeriod) {
    // The clocks are at most 9 ms apart, well inside half a period of about 16.7 ms, so every set
    // can be complete.
    open_cameras({0, 3, 6, 9});
    multi_ = yvtof_multi_create(ptrs_.data(), kCameras, kFrame, 0);
    ASSERT_NE(multi_, nullptr);
    ASSERT_EQ(yvtof_multi_start(multi_), 1);
    SetBuffers b(kCameras);
    // The frame numbers already delivered, per camera; a failed insert means that a frame came
    // twice.
    std::vector<std::set<uint16_t>> seen(kCameras);
    int sets = 0;
    // Frames of the cameras started first, from before the last one's first frame, have no
    // partner: those are given up while the first set forms, and (nearly) none after it.
    uint32_t left_after_first = 0;
    for (int k = 0; k < 30; ++k) {
        const int got = yvtof_multi_get_set(multi_, b.bufs.data(), b.infos.data(), b.metas.data(),
                                            b.status.data(), 5000);
        ASSERT_EQ(got, kCameras) << "set " << k;
        ++sets;
        yvtof_multi_stats_t st{};
        ASSERT_EQ(yvtof_multi_get_stats(multi_, &st), 1);
        // Taken as the base for the last check, which then allows 30 * 4 / 4 = 30 further
        // leftovers among the 120 delivered frames.
        if (k == 0) left_after_first = st.frames_left_over;
        ASSERT_GT(st.tolerance_ns, 0);
        EXPECT_LE(spread_of(b, kCameras), st.tolerance_ns) << "set " << k;
        for (int i = 0; i < kCameras; ++i) {
            EXPECT_EQ(b.status[size_t(i)], 1);
            EXPECT_TRUE(seen[size_t(i)].insert(b.infos[size_t(i)].frame_idx).second)
                << "camera " << i << " frame " << b.infos[size_t(i)].frame_idx << " twice";
            // The info and the metadata must describe the same frame, and the check below confirms
            // that the pixels arrived intact.
            EXPECT_EQ(b.metas[size_t(i)].frame_idx, b.infos[size_t(i)].frame_idx);
            uint32_t counter = 0;
            EXPECT_EQ(yvtof_vcam_frame_check(b.bufs[size_t(i)], kFrame, &counter), 1);
        }
    }
    yvtof_multi_stats_t st{};
    ASSERT_EQ(yvtof_multi_get_stats(multi_, &st), 1);
    EXPECT_EQ(st.sets, uint32_t(sets));
    // Measured over the last frames: half of a 33 ms period.
    EXPECT_GT(st.tolerance_ns, 13000000);
    // Half of 33.3 ms is about 16.7 ms; the bounds of 13 and 25 ms leave room for jitter in the
    // measured period.
    EXPECT_LT(st.tolerance_ns, 25000000);
    EXPECT_EQ(st.cameras_live, uint32_t(kCameras));
    // A frame delayed past the tolerance on a loaded machine misses its set now and then; on
    // a quiet one none does. Most frames must make it into sets whatever the load.
    EXPECT_LE(st.frames_left_over - left_after_first, uint32_t(sets * kCameras / 4))
        << "sets incomplete: " << st.sets_incomplete;
}

TEST_F(MultiCapture, AnUnpluggedCameraEndsItsPartWhileTheOthersGoOn) {
    open_cameras({0, 2, 4, 6});
    multi_ = yvtof_multi_create(ptrs_.data(), kCameras, kFrame, 0);
    ASSERT_NE(multi_, nullptr);
    ASSERT_EQ(yvtof_multi_start(multi_), 1);
    SetBuffers b(kCameras);
    // Five complete sets first, so that all four cameras are known to be running before one is
    // unplugged.
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(yvtof_multi_get_set(multi_, b.bufs.data(), b.infos.data(), b.metas.data(),
                                      b.status.data(), 5000),
                  kCameras);
    yvtof_vcam_unplug(cams_[2]);
    int error_seen = 0, sets_of_three = 0;
    // Sets of four may still come from frames received before the unplug, so the loop waits for
    // ten sets of three but gives up after 60 calls.
    for (int k = 0; k < 60 && sets_of_three < 10; ++k) {
        const int got = yvtof_multi_get_set(multi_, b.bufs.data(), b.infos.data(), b.metas.data(),
                                            b.status.data(), 5000);
        ASSERT_GE(got, 0);
        // A negative status is an error, 0 means no frame in this set and 1 a delivered frame.
        // After its one error the unplugged camera must report 0.
        if (b.status[2] < 0) ++error_seen;
        if (got == 3) {
            ++sets_of_three;
            EXPECT_EQ(b.status[0], 1);
            EXPECT_EQ(b.status[1], 1);
            EXPECT_LE(b.status[2], 0);
            EXPECT_EQ(b.status[3], 1);
        }
    }
    EXPECT_EQ(error_seen, 1) << "the unplugged camera's error is reported once";
    EXPECT_EQ(sets_of_three, 10);
    yvtof_multi_stats_t st{};
    ASSERT_EQ(yvtof_multi_get_stats(multi_, &st), 1);
    EXPECT_EQ(st.cameras_live, 3u);
}

TEST_F(MultiCapture, WrongArgumentsAreRefused) {
    open_cameras({0, 0});
    // A device that was never opened; a group with it must be refused even though its first camera
    // is fine.
    yvtof_dev_t closed{};
    yvtof_dev_t *with_closed[] = {ptrs_[0], &closed};
    yvtof_dev_t *twice[] = {ptrs_[0], ptrs_[0]};
    EXPECT_EQ(yvtof_multi_create(nullptr, 2, kFrame, 0), nullptr);
    EXPECT_EQ(yvtof_multi_create(ptrs_.data(), 0, kFrame, 0), nullptr);
    EXPECT_EQ(yvtof_multi_create(ptrs_.data(), 2, 0, 0), nullptr);
    EXPECT_EQ(yvtof_multi_create(with_closed, 2, kFrame, 0), nullptr);
    EXPECT_EQ(yvtof_multi_create(twice, 2, kFrame, 0), nullptr);
    // The same cameras are accepted once the arguments are right, so each refusal above was due to
    // its one wrong argument.
    multi_ = yvtof_multi_create(ptrs_.data(), 2, kFrame, 0);
    ASSERT_NE(multi_, nullptr);
    SetBuffers b(2);
    EXPECT_EQ(yvtof_multi_get_set(multi_, nullptr, b.infos.data(), nullptr, b.status.data(), 10),
              -1);
    // The metadata pointer is null here too, yet the result is -2 and not -1: metadata is
    // optional, and the call gets as far as noticing that nothing was started.
    EXPECT_EQ(
        yvtof_multi_get_set(multi_, b.bufs.data(), b.infos.data(), nullptr, b.status.data(), 10),
        -2)
        << "not started: no camera captures";
}

}  // namespace
