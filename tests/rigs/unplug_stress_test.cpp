// Unplug stress: the camera is pulled at random instants in the middle of a capture, an open, a
// close and a register batch; each time it is plugged back at the same place, the same record
// opens it again and whole frames arrive. YVTOF_UNPLUG_ROUNDS sets the number of unplugs
// (scripts/unplug_stress.sh runs hundreds), YVTOF_UNPLUG_SEED repeats a run.
#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <random>
#include <vector>

#include "log_capture.h"
#include "rig_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kCamera = "YV-T0-320,bus=8,port=3,fps=100";

enum Moment { kMidCapture, kMidOpen, kMidClose, kMidRegisterBatch, kMoments };
const char *const kMomentNames[kMoments] = {"capture", "open", "close", "register batch"};
// Latest unplug instant after the operation began, per moment.
constexpr int kLatestUs[kMoments] = {150000, 60000, 30000, 200000};

TEST(UnplugStress, EveryUnplugIsSurvivedAndTheSameRecordOpensAgain) {
    LogCapture log(3, "unplug.log");
    const int rounds = rig::env_int("YVTOF_UNPLUG_ROUNDS", 40);
    const unsigned seed = unsigned(rig::env_int("YVTOF_UNPLUG_SEED", int(std::random_device{}())));
    std::printf("unplug stress: %d unplugs, seed %u (YVTOF_UNPLUG_SEED repeats it)\n", rounds,
                seed);
    std::mt19937 rng(seed);

    yvtof_vcam_t *cam = rig::plug(kCamera);
    ASSERT_NE(cam, nullptr);
    yvtof_dev_t listed[1];
    ASSERT_EQ(yvtof_dev_list(listed, 1), 1);
    yvtof_dev_t rec = listed[0];

    std::array<int, kMoments> done{};
    double worst_close = 0;
    auto timed_close = [&] {
        const double s = rig::seconds_of([&] { yvtof_dev_close(&rec); });
        worst_close = std::max(worst_close, s);
        EXPECT_LT(s, 3.5);
    };

    for (int round = 0; round < rounds; ++round) {
        const Moment moment = Moment(round % kMoments);
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<int>(0, kLatestUs[moment])(rng));
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ", unplug mid-" << kMomentNames[moment] << " after "
                     << delay.count() << " us");
        switch (moment) {
            case kMidCapture: {
                ASSERT_EQ(yvtof_dev_open(&rec), &rec);
                ASSERT_EQ(yvtof_cap_start(&rec), 1);
                std::this_thread::sleep_for(delay);
                yvtof_vcam_unplug(cam);
                const rig::Fetched f = rig::fetch_frames(&rec, 1000, 3.0);
                EXPECT_EQ(f.damaged, 0);
                EXPECT_EQ(f.last, YVTOF_ERR_CAP_ERROR) << f.frames << " frames";
                timed_close();
                break;
            }
            case kMidOpen: {
                auto opener = std::async(std::launch::async, [&] { return yvtof_dev_open(&rec); });
                std::this_thread::sleep_for(delay);
                yvtof_vcam_unplug(cam);
                ASSERT_EQ(opener.wait_for(5s), std::future_status::ready);
                if (opener.get()) timed_close();
                break;
            }
            case kMidClose: {
                ASSERT_EQ(yvtof_dev_open(&rec), &rec);
                ASSERT_EQ(yvtof_cap_start(&rec), 1);
                EXPECT_EQ(rig::fetch_frames(&rec, 2, 3.0).damaged, 0);
                auto closer = std::async(std::launch::async, timed_close);
                std::this_thread::sleep_for(delay);
                yvtof_vcam_unplug(cam);
                ASSERT_EQ(closer.wait_for(5s), std::future_status::ready);
                break;
            }
            case kMidRegisterBatch: {
                ASSERT_EQ(yvtof_dev_open(&rec), &rec);
                std::vector<uint32_t> regs(3200, 0xA5A5A5A5u);
                auto batch = std::async(std::launch::async, [&] {
                    return yvtof_reg_batch_read(&rec, 2, 0, regs.data(), int(regs.size()));
                });
                std::this_thread::sleep_for(delay);
                yvtof_vcam_unplug(cam);
                // Every exchange after the unplug fails at once.
                ASSERT_EQ(batch.wait_for(3s), std::future_status::ready);
                // A batch that was done before the unplug holds the camera's values (never
                // written, so 0); one cut short says so.
                if (batch.get() == 1) {
                    EXPECT_EQ(std::count(regs.begin(), regs.end(), 0u), long(regs.size()));
                }
                timed_close();
                break;
            }
            case kMoments:
                break;
        }
        EXPECT_EQ(rec.h_dev, nullptr);
        ++done[moment];

        // Back at the same place: the same record opens it and frames arrive whole.
        cam = rig::plug(kCamera);
        ASSERT_NE(cam, nullptr);
        ASSERT_EQ(yvtof_dev_open(&rec), &rec);
        ASSERT_EQ(yvtof_cap_start(&rec), 1);
        const rig::Fetched f = rig::fetch_frames(&rec, 3, 3.0);
        EXPECT_EQ(f.frames, 3);
        EXPECT_EQ(f.damaged, 0);
        timed_close();
    }
    yvtof_vcam_unplug(cam);
    std::printf(
        "unplug stress: %d mid-capture, %d mid-open, %d mid-close, %d mid-register-batch;"
        " slowest close %.3f s\n",
        done[kMidCapture], done[kMidOpen], done[kMidClose], done[kMidRegisterBatch], worst_close);
    EXPECT_FALSE(log.has("WRN", "not freed"));
    EXPECT_FALSE(log.has("WRN", "api wait timeout"));
}

}  // namespace
