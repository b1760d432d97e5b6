// Session recording and playback: a recorded camera played back through the virtual bus
// delivers the same frames, byte for byte, and damaged recordings are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "yv_record_format.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

// 307200 bytes. Each fetch gets a buffer of this size and capture() keeps the whole buffer, so
// comparing two captured frames compares all of these bytes.
constexpr uint32_t kFrameSize = 320 * 240 * 4;

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class RecordTest : public VcamTest {
  protected:
    // The device is closed before the base fixture tears down, and only while a handle is set: a
    // test can stop before it opens one, and record_session leaves dev_ zeroed.
    void TearDown() override {
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        VcamTest::TearDown();
    }

    // Captures n frames from the open device, each as its own byte vector.
    std::vector<std::vector<uint8_t>> capture(int n) {
        std::vector<std::vector<uint8_t>> frames;
        // Room for 40 frames, 12288000 bytes, well above the 12 frames that the longest capture
        // here asks for.
        EXPECT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 40 * kFrameSize), 1);
        EXPECT_EQ(yvtof_cap_start(&dev_), 1);
        std::vector<uint8_t> buf(kFrameSize);
        while (static_cast<int>(frames.size()) < n) {
            yvtof_frame_info_t info{};
            const int got = yvtof_cap_get_frames(&dev_, 1, buf.data(), kFrameSize, &info);
            // Without the break a failing fetch would keep the loop running for ever. The capture
            // is still stopped below and a shorter vector is returned, which is why callers check
            // the size before they index into it.
            if (got != 1) {
                ADD_FAILURE() << "fetch returned " << got << " after " << frames.size();
                break;
            }
            // Stores a copy, since the next fetch writes into the same buffer.
            frames.push_back(buf);
        }
        EXPECT_EQ(yvtof_cap_stop(&dev_), 1);
        return frames;
    }

    // Records n frames of a fresh T0 camera into path and returns them.
    std::vector<std::vector<uint8_t>> record_session(const std::string &path, int n) {
        // The port and the serial are chosen so that playback can be told from a default camera:
        // the playback test looks for port 4 and the bytes of a1b2c3 again.
        plug("YV-T0-320,bus=1,port=4,fps=100,distance=1.7,tiltx=0.002,serial=a1b2c3");
        EXPECT_EQ(yvtof_dev_open(&dev_), &dev_);
        // Recording has to start before capture() starts the stream; a start during a running
        // capture is refused.
        EXPECT_EQ(yvtof_rec_start(&dev_, path.c_str()), 1);
        auto frames = capture(n);
        EXPECT_EQ(yvtof_rec_stop(&dev_), 1);
        yvtof_dev_close(&dev_);
        // With the live camera gone, the next open in a test can only reach the camera plugged
        // from the recording. Zeroing dev_ gives that open a blank structure and keeps TearDown
        // from closing the old handle again.
        yvtof_vcam_unplug_all();
        dev_ = yvtof_dev_t{};
        return frames;
    }

    // The process id keeps test processes that run side by side in one working directory from
    // overwriting each other's recordings.
    std::string path(const char *name) {
        return std::string(name) + "_" + std::to_string(getpid()) + ".yvr";
    }

    yvtof_dev_t dev_{};
    LogCapture log_{1};
};

TEST_F(RecordTest, PlaybackDeliversTheRecordedFramesByteForByteWithTheRecordedIdentity) {
    const std::string file = path("session");
    const auto recorded = record_session(file, 12);
    ASSERT_EQ(recorded.size(), 12u);

    yvrec::Recording rec;
    std::string why;
    const auto bytes = read_file(file);
    ASSERT_TRUE(yvrec::parse(bytes.data(), bytes.size(), &rec, &why)) << why;
    EXPECT_EQ(std::string(rec.ident.product), "YV-T0-320");
    EXPECT_EQ(rec.ident.port, 4);
    EXPECT_EQ(rec.lost_bytes, 0u);
    // At least 12, not exactly 12: the camera may deliver more frames between the last fetch and
    // the stop, and those are recorded too.
    EXPECT_GE(rec.frames, 12u);
    EXPECT_FALSE(rec.data.empty());

    char err[256] = {};
    yvtof_vcam_t *cam = yvtof_vcam_plug_recording(file.c_str(), "pace=fast", err, sizeof err);
    ASSERT_NE(cam, nullptr) << err;
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    EXPECT_EQ(dev_.usb_port_num, 4);
    EXPECT_STREQ(dev_.product, "YV-T0-320");
    yvtof_param_item_t serial{};
    serial.param_id = PARAM_INFO_SERIAL;
    ASSERT_EQ(yvtof_param_batch_get(&dev_, &serial, 1), 1);
    // The serial text is read as pairs of hex digits, so a1b2c3 comes back as the three bytes a1,
    // b2 and c3.
    ASSERT_EQ(serial.param_vsize, 3);
    EXPECT_EQ(serial.param_val[0], 0xa1);
    EXPECT_EQ(serial.param_val[2], 0xc3);

    const auto played = capture(12);
    ASSERT_EQ(played.size(), 12u);
    for (size_t i = 0; i < played.size(); ++i)
        EXPECT_TRUE(played[i] == recorded[i]) << "frame " << i;
    EXPECT_GT(yvtof_vcam_playback_transfers(cam), 0u);

    // A second capture of the same recorded camera starts the recording over.
    const auto again = capture(3);
    // Checked before again[0] is read, because a failed capture may return no frames.
    ASSERT_EQ(again.size(), 3u);
    EXPECT_TRUE(again[0] == recorded[0]);
    unlink(file.c_str());
}

TEST_F(RecordTest, LoopingPlaybackGoesOnPastTheEndOfTheRecording) {
    const std::string file = path("loop");
    const auto recorded = record_session(file, 4);
    ASSERT_EQ(recorded.size(), 4u);
    char err[256] = {};
    ASSERT_NE(yvtof_vcam_plug_recording(file.c_str(), "loop=1,pace=fast", err, sizeof err), nullptr)
        << err;
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    // More frames than were recorded: the camera starts over instead of falling silent.
    const auto played = capture(10);
    // Only the count is checked here. If playback fell silent, a fetch would fail and capture()
    // would return fewer than ten frames.
    EXPECT_EQ(played.size(), 10u);
    unlink(file.c_str());
}

TEST_F(RecordTest, DamagedRecordingsAreRefusedWithTheReason) {
    const std::string file = path("damaged");
    record_session(file, 3);
    const auto good = read_file(file);
    // Keeps the offsets below in range: with more than 200 bytes, a third is still past the
    // 16-byte header and cutting 32 from the end leaves most of the file.
    ASSERT_GT(good.size(), 200u);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    auto flipped = good;
    // XOR with 1 changes exactly one bit, so the lengths stay intact and only the checksum can
    // show the damage.
    flipped[good.size() / 2] ^= 0x01;  // inside a data record
    auto version = good;
    // The version is a little-endian 32-bit number at offset 8. Setting its low byte turns the
    // recorder's 2 into 3, the first number the reader does not know.
    version[8] = 3;
    auto magic = good;
    magic[0] = 'X';
    const std::vector<uint8_t> no_end(good.begin(), good.end() - 32);  // cut inside the end
    const std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 3);
    const std::vector<uint8_t> header_only(good.begin(), good.begin() + 16);
    const Case cases[] = {
        {"flipped bit", flipped, "bad checksum"},
        {"newer version", version, "version 3 is not supported"},
        {"not a recording", magic, "not a yvtof recording"},
        {"end record cut", no_end, "truncated"},
        {"cut in the middle", cut, "truncated"},
        {"header only", header_only, "no identity record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, so the header-only bytes of the last one are still
        // in it after the loop.
        write_file(file, c.bytes);
        char err[256] = {};
        EXPECT_EQ(yvtof_vcam_plug_recording(file.c_str(), nullptr, err, sizeof err), nullptr);
        EXPECT_NE(std::strstr(err, c.reason), nullptr) << err;
    }
    char err[256] = {};
    EXPECT_EQ(yvtof_vcam_plug_recording("/nonexistent/x.yvr", nullptr, err, sizeof err), nullptr);
    EXPECT_NE(std::strstr(err, "cannot open"), nullptr) << err;
    // The file holds only a header by now, yet the expected reason is the option: options have to
    // be judged before the contents are.
    EXPECT_EQ(yvtof_vcam_plug_recording(file.c_str(), "speed=9", err, sizeof err), nullptr);
    EXPECT_NE(std::strstr(err, "unknown option"), nullptr) << err;
    unlink(file.c_str());
}

TEST_F(RecordTest, RecordingIsRefusedWhereItCannotBeWhole) {
    plug("YV-T0-320,fps=100");
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    EXPECT_EQ(yvtof_rec_stop(&dev_), 0);
    EXPECT_TRUE(log_.has("ERR", "no recording is running"));
    EXPECT_EQ(yvtof_rec_start(&dev_, "/nonexistent/dir/x.yvr"), 0);
    EXPECT_TRUE(log_.has("ERR", "cannot create /nonexistent/dir/x.yvr"));
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    EXPECT_EQ(yvtof_rec_start(&dev_, path("busy").c_str()), 0);
    EXPECT_TRUE(log_.has("ERR", "start the recording before the capture"));
    // Ends the capture but leaves the device open, so the recording below can start on the same
    // handle.
    EXPECT_EQ(yvtof_cap_stop(&dev_), 1);

    // Close ends a running recording and leaves a whole file behind.
    const std::string file = path("closed");
    ASSERT_EQ(yvtof_rec_start(&dev_, file.c_str()), 1);
    // The second start names the file already being written. It must fail without harming the
    // running recording, which the parse at the end confirms.
    EXPECT_EQ(yvtof_rec_start(&dev_, file.c_str()), 0);
    ASSERT_EQ(yvtof_cap_start(&dev_), 1);
    std::vector<uint8_t> buf(kFrameSize);
    yvtof_frame_info_t info{};
    EXPECT_EQ(yvtof_cap_get_frames(&dev_, 2, buf.data(), kFrameSize, &info), 2);
    // Closes with both the capture and the recording still running; no stop call comes first, so
    // close itself has to finish the file.
    yvtof_dev_close(&dev_);
    yvrec::Recording rec;
    std::string why;
    const auto bytes = read_file(file);
    EXPECT_TRUE(yvrec::parse(bytes.data(), bytes.size(), &rec, &why)) << why;
    // More than 614400 bytes, two full frames, so the file is shown to hold the fetched data and
    // not merely a valid but empty session.
    EXPECT_GT(rec.bytes.size(), 2u * kFrameSize);
    unlink(file.c_str());
}

}  // namespace
