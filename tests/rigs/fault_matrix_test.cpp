// Fault matrix: every fault of the virtual camera in every phase of a device's life (an idle
// command, a running capture, a thread waiting for frames, the close). No cell may crash,
// hang past the library's own waits or leak (the sanitizer builds run it too), and every frame
// delivered must be one the camera sent.
#include <future>
#include <string>
#include <vector>

#include "log_capture.h"
#include "rig_support.h"

namespace {

using namespace std::chrono_literals;

struct Fault {
    const char *name;
    yvtof_vcam_fault_t kind;
    int arg;
    const char *text;
    // A flipped payload byte: the stream protocol has no payload check, so the one frame it
    // lands in may be delivered damaged.
    int damage_allowed;
};

const Fault kFaults[] = {
    {"status_busy", YVTOF_VCAM_FAULT_STATUS_BUSY, 3, nullptr, 0},
    {"cmd_fail", YVTOF_VCAM_FAULT_CMD_FAIL, 0, "refused by the matrix", 0},
    {"status_other_cmd", YVTOF_VCAM_FAULT_STATUS_OTHER_CMD, 0, nullptr, 0},
    {"short_read", YVTOF_VCAM_FAULT_SHORT_READ, 4, nullptr, 0},
    {"ctrl_hang", YVTOF_VCAM_FAULT_CTRL_HANG, 0, nullptr, 0},
    {"bulk_stall", YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr, 0},
    {"bulk_error", YVTOF_VCAM_FAULT_BULK_ERROR, 0, nullptr, 0},
    {"corrupt_byte", YVTOF_VCAM_FAULT_CORRUPT_BYTE, 1000, nullptr, 1},
    {"drop_chunk", YVTOF_VCAM_FAULT_DROP_CHUNK, 0, nullptr, 0},
    {"bad_checksum", YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, nullptr, 0},
    {"skip_header_index", YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, nullptr, 0},
    {"garbage", YVTOF_VCAM_FAULT_GARBAGE, 100, nullptr, 0},
    {"unplug_after_frames", YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, 2, nullptr, 0},
    {"invert_byte", YVTOF_VCAM_FAULT_INVERT_BYTE, 1000, nullptr, 1},
    // Storage faults: they change what the camera's storage answers (flash transfers, the
    // calibration bundle); commands and the stream around them must not notice.
    {"calib_invalid", YVTOF_VCAM_FAULT_CALIB_INVALID, 0, nullptr, 0},
    {"calib_wrong_type", YVTOF_VCAM_FAULT_CALIB_WRONG_TYPE, 0, nullptr, 0},
    {"calib_truncated", YVTOF_VCAM_FAULT_CALIB_TRUNCATED, 0, nullptr, 0},
    {"calib_length_beyond", YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND, 0, nullptr, 0},
    {"calib_hostile", YVTOF_VCAM_FAULT_CALIB_HOSTILE, 0, nullptr, 0},
    {"calib_bomb", YVTOF_VCAM_FAULT_CALIB_BOMB, 1, nullptr, 0},
    {"calib_no_frame", YVTOF_VCAM_FAULT_CALIB_NO_FRAME, 0, nullptr, 0},
    {"flash_wrong_ack_index", YVTOF_VCAM_FAULT_FLASH_WRONG_ACK_INDEX, 0, nullptr, 0},
    {"flash_erase_forever", YVTOF_VCAM_FAULT_FLASH_ERASE_FOREVER, 0, nullptr, 0},
    {"flash_corrupt_chunk", YVTOF_VCAM_FAULT_FLASH_CORRUPT_CHUNK, 0, nullptr, 0},
    {"flash_corrupt_payload", YVTOF_VCAM_FAULT_FLASH_CORRUPT_PAYLOAD, 0, nullptr, 0},
    {"flash_unplug_after_chunks", YVTOF_VCAM_FAULT_FLASH_UNPLUG_AFTER_CHUNKS, 1, nullptr, 0},
};

enum class Phase { IdleCommand, Capture, FetchWait, Close };
const char *phase_name(Phase p) {
    switch (p) {
        case Phase::IdleCommand:
            return "idle_command";
        case Phase::Capture:
            return "capture";
        case Phase::FetchWait:
            return "fetch_wait";
        case Phase::Close:
            return "close";
    }
    return "?";
}

// The longest a close may take: a stop command that hangs (1 s and its cancel), the
// transfers' return, and room for a sanitizer build.
constexpr double kCloseLimit = 3.5;

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Fault, Phase>> {
  protected:
    void SetUp() override {
        cam_ = rig::plug("YV-T0-320,bus=7,port=1,fps=100");
        ASSERT_NE(cam_, nullptr);
        ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
        // Room for every frame of a cell: a slow (sanitizer) build must not drop any.
        ASSERT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 40 * rig::kFrameSize), 1);
    }
    void TearDown() override {
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        yvtof_vcam_unplug_all();
    }
    void inject(const Fault &f) {
        // Refused only by a camera that already left the bus (an earlier unplug fault).
        yvtof_vcam_inject(cam_, f.kind, f.arg, f.text);
    }

    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t dev_{};
    LogCapture log_{1, "matrix.log"};
};

TEST_P(FaultMatrix, NoCrashNoHangNoLeakOnlyIntactFrames) {
    const auto &[fault, phase] = GetParam();
    switch (phase) {
        case Phase::IdleCommand: {
            inject(fault);
            const uint32_t values[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                         11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
            uint32_t back[20] = {};
            yvtof_param_item_t items[3] = {};
            items[0].param_id = PARAM_INTG_TIME;
            items[1].param_id = PARAM_INFO_PRODUCT;
            items[2].param_id = PARAM_INFO_VENDOR;
            int wrote = 0, read = 0;
            const double took = rig::seconds_of([&] {
                wrote = yvtof_reg_batch_write(&dev_, 2, 0x40, values, 20);
                read = yvtof_reg_batch_read(&dev_, 2, 0x40, back, 20);
                yvtof_param_batch_get(&dev_, items, 3);
                yvtof_dev_reset(&dev_, DEV_RST_TFC);
            });
            // Each command waits at most about a second, whatever the fault.
            EXPECT_LT(took, 6.0);
            if (wrote == 1 && read == 1) {
                for (int i = 0; i < 20; ++i) EXPECT_EQ(back[i], values[i]) << i;
            }
            // The device still captures (the fault may yet hit the stream).
            if (yvtof_cap_start(&dev_) == 1) {
                const rig::Fetched f = rig::fetch_frames(&dev_, 5, 3.0);
                EXPECT_LE(f.damaged, fault.damage_allowed);
            }
            break;
        }
        case Phase::Capture: {
            ASSERT_EQ(yvtof_cap_start(&dev_), 1);
            ASSERT_EQ(rig::fetch_frames(&dev_, 2, 3.0).frames, 2);
            inject(fault);
            const rig::Fetched f = rig::fetch_frames(&dev_, 10, 3.0);
            EXPECT_LE(f.damaged, fault.damage_allowed);
            EXPECT_TRUE(f.frames == 10 || f.last < 0 || fault.kind == YVTOF_VCAM_FAULT_CTRL_HANG)
                << f.frames << " frames, last result " << f.last;
            break;
        }
        case Phase::FetchWait: {
            ASSERT_EQ(yvtof_cap_start(&dev_), 1);
            constexpr int kWant = 8;
            std::vector<uint8_t> buf(kWant * rig::kFrameSize);
            auto waiter = std::async(std::launch::async, [&] {
                return yvtof_cap_get_frames(&dev_, kWant, buf.data(), uint32_t(buf.size()),
                                            nullptr);
            });
            std::this_thread::sleep_for(30ms);
            inject(fault);
            // 100 ms per frame plus 2 s, and a margin.
            ASSERT_EQ(waiter.wait_for(4s), std::future_status::ready);
            const int got = waiter.get();
            int damaged = 0;
            for (int k = 0; k < got; ++k) {
                uint32_t counter = 0;
                if (yvtof_vcam_frame_check(&buf[size_t(k) * rig::kFrameSize], rig::kFrameSize,
                                           &counter) != 1)
                    ++damaged;
            }
            EXPECT_LE(damaged, fault.damage_allowed);
            break;
        }
        case Phase::Close: {
            ASSERT_EQ(yvtof_cap_start(&dev_), 1);
            ASSERT_EQ(rig::fetch_frames(&dev_, 2, 3.0).frames, 2);
            inject(fault);
            break;
        }
    }
    EXPECT_LT(rig::seconds_of([&] { yvtof_dev_close(&dev_); }), kCloseLimit);
    EXPECT_EQ(dev_.h_dev, nullptr);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam_), -1);
    EXPECT_FALSE(log_.has("WRN", "not freed"));
    EXPECT_FALSE(log_.has("WRN", "api wait timeout"));
    EXPECT_FALSE(log_.has("WRN", "did not come back"));
}

INSTANTIATE_TEST_SUITE_P(EveryFaultEveryPhase, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Phase::IdleCommand, Phase::Capture,
                                                              Phase::FetchWait, Phase::Close)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    phase_name(std::get<1>(info.param));
                         });

// A fault the camera learns later must get its row above.
TEST(FaultMatrixTable, EveryFaultTheCameraKnowsIsInTheMatrix) {
    yvtof_vcam_t *probe = rig::plug("YV-T0-320,bus=7,port=2");
    ASSERT_NE(probe, nullptr);
    for (int kind = 1; kind < 64; ++kind) {
        bool listed = false;
        for (const Fault &f : kFaults) listed = listed || f.kind == kind;
        if (listed) continue;
        EXPECT_EQ(yvtof_vcam_inject(probe, yvtof_vcam_fault_t(kind), 1, "probe"), 0)
            << "fault " << kind << " is not in the matrix";
    }
    yvtof_vcam_unplug(probe);
}

}  // namespace
