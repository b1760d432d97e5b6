// Frame metadata in recordings: a recording keeps when it began on both clocks and the frame
// context of an epc camera as it changed; played back at its recorded pace it gives the
// frames the same times relative to the first one; recordings of the first version still
// play.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "yv_le.h"
#include "yv_record_format.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The same recording as the first version wrote it: version 1, no clock or context records.
std::vector<uint8_t> as_version_1(const std::vector<uint8_t> &v2) {
    std::vector<uint8_t> out(v2.begin(), v2.begin() + yvrec::kFileHeaderSize);
    yv_put_le32(out.data() + 8, 1);
    size_t pos = yvrec::kFileHeaderSize;
    while (pos + yvrec::kRecordHeaderSize <= v2.size()) {
        const uint32_t type = yv_get_le32(v2.data() + pos);
        const size_t n = yvrec::kRecordHeaderSize + yv_get_le32(v2.data() + pos + 4);
        if (type != yvrec::kClock && type != yvrec::kContext)
            out.insert(out.end(), v2.begin() + long(pos), v2.begin() + long(pos + n));
        pos += n;
    }
    return out;
}

class RecordMeta : public VcamTest {
  protected:
    void TearDown() override {
        if (dev_.h_dev) yvtof_dev_close(&dev_);
        VcamTest::TearDown();
    }
    // Frames of the open device with their metadata, by frame index; decode: convert each
    // (an epc camera's exposure then acts).
    std::map<uint16_t, yvtof_frame_meta_t> capture(int n, bool decode) {
        std::map<uint16_t, yvtof_frame_meta_t> out;
        EXPECT_EQ(yvtof_cap_set_frame_buffer(&dev_, nullptr, 40 * 614400), 1);
        EXPECT_EQ(yvtof_cap_start(&dev_), 1);
        std::vector<uint8_t> raw(614400);
        std::vector<float> dist(320 * 240);
        while (int(out.size()) < n) {
            yvtof_frame_info_t info{};
            const int got = yvtof_cap_get_frames(&dev_, 1, raw.data(), uint32_t(raw.size()), &info);
            if (got != 1) {
                ADD_FAILURE() << "fetch returned " << got;
                break;
            }
            yvtof_frame_meta_t m{};
            m.size = sizeof m;
            EXPECT_EQ(yvtof_cap_get_meta(&dev_, &m, 1), 1);
            out[info.frame_idx] = m;
            if (decode)
                yvtof_frame_get_distance(&dev_, dist.data(), int(dist.size()), raw.data(),
                                         int(info.frame_size), &info);
        }
        EXPECT_EQ(yvtof_cap_stop(&dev_), 1);
        return out;
    }
    std::string file(const char *name) {
        return std::string(name) + "_" + std::to_string(getpid()) + ".yvr";
    }
    yvtof_dev_t dev_{};
    LogCapture log_{1};
};

// Times of each frame relative to the first frame both sessions have.
std::vector<std::pair<double, double>> relative_times(
    const std::map<uint16_t, yvtof_frame_meta_t> &a,
    const std::map<uint16_t, yvtof_frame_meta_t> &b) {
    std::vector<std::pair<double, double>> out;
    int64_t a0 = 0, b0 = 0;
    for (const auto &[idx, ma] : a) {
        const auto it = b.find(idx);
        if (it == b.end()) continue;
        if (out.empty()) {
            a0 = ma.first_byte_mono_ns;
            b0 = it->second.first_byte_mono_ns;
        }
        out.push_back({double(ma.first_byte_mono_ns - a0) * 1e-6,
                       double(it->second.first_byte_mono_ns - b0) * 1e-6});
    }
    return out;
}

TEST_F(RecordMeta, RecordedPacePlaybackGivesTheFramesTheirRecordedTimes) {
    const std::string path = file("paced");
    plug("YV-T0-320,bus=1,port=5,fps=30,distance=1.4");
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    ASSERT_EQ(yvtof_rec_start(&dev_, path.c_str()), 1);
    const auto recorded = capture(20, false);
    ASSERT_EQ(yvtof_rec_stop(&dev_), 1);
    yvtof_dev_close(&dev_);
    yvtof_vcam_unplug_all();
    dev_ = yvtof_dev_t{};

    yvrec::Recording rec;
    std::string why;
    const auto bytes = read_file(path);
    ASSERT_TRUE(yvrec::parse(bytes.data(), bytes.size(), &rec, &why)) << why;
    EXPECT_EQ(rec.version, 2u);
    ASSERT_TRUE(rec.has_clock);
    // The recording began just before the first frame arrived, on both clocks.
    const yvtof_frame_meta_t &first = recorded.begin()->second;
    EXPECT_LE(rec.start_mono_ns, first.first_byte_mono_ns);
    EXPECT_LT(first.first_byte_mono_ns - rec.start_mono_ns, 2000000000);
    EXPECT_LT(std::llabs((first.first_byte_wall_ns - rec.start_wall_ns) -
                         (first.first_byte_mono_ns - rec.start_mono_ns)),
              5000000);

    char err[256] = {};
    ASSERT_NE(yvtof_vcam_plug_recording(path.c_str(), "pace=recorded", err, sizeof err), nullptr)
        << err;
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    const auto played = capture(18, false);
    const auto pairs = relative_times(recorded, played);
    ASSERT_GE(pairs.size(), 15u);
    std::vector<double> errors;
    for (const auto &[was, now] : pairs) errors.push_back(std::fabs(now - was));
    std::sort(errors.begin(), errors.end());
    // Within the scheduling of two event threads: a few milliseconds, more on a machine loaded
    // several times over (CI measured medians of 3.4 ms, 90th percentiles of 15 ms). A playback
    // that lost the pace would be off by a frame period (33 ms) and more from the second frame.
    EXPECT_LT(errors[errors.size() / 2], 10.0) << "median, ms";
    EXPECT_LT(errors[errors.size() * 9 / 10], 25.0) << "90th percentile, ms";
    EXPECT_GT(pairs.back().first, 400.0) << "the session spans its 30 fps frames";
    unlink(path.c_str());
}

TEST_F(RecordMeta, AnEpcRecordingKeepsItsFrameContextAsItChanged) {
    const std::string path = file("context");
    // Bright enough that automatic exposure shortens the integration time.
    plug("YV-E1-660,bus=1,port=6,fps=60,distance=1.3,tiltx=0.003,amplitude=0.9");
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    ASSERT_EQ(yvtof_rec_start(&dev_, path.c_str()), 1);
    const auto recorded = capture(30, true);
    ASSERT_EQ(yvtof_rec_stop(&dev_), 1);

    yvrec::Recording rec;
    std::string why;
    const auto bytes = read_file(path);
    ASSERT_TRUE(yvrec::parse(bytes.data(), bytes.size(), &rec, &why)) << why;
    ASSERT_GE(rec.contexts.size(), 2u) << "the exposure changed the context";
    EXPECT_EQ(rec.contexts.front().intg_time_us, 700u);
    EXPECT_EQ(rec.contexts.front().mod_freq_khz, 12000u);
    // A record is written when the context changes, in time order (the exposure's direction
    // depends on how many frames a slow machine drops).
    for (size_t i = 1; i < rec.contexts.size(); ++i) {
        const yvrec::Context &a = rec.contexts[i - 1], &b = rec.contexts[i];
        EXPECT_LE(a.t_us, b.t_us);
        EXPECT_TRUE(a.intg_time_us != b.intg_time_us || a.mod_freq_khz != b.mod_freq_khz) << i;
    }
    // Every integration time a frame carried is one the recording holds.
    for (const auto &[idx, m] : recorded) {
        const bool held = std::any_of(rec.contexts.begin(), rec.contexts.end(), [&](const auto &c) {
            return c.intg_time_us == m.intg_time_us;
        });
        EXPECT_TRUE(held) << "frame " << idx << " at " << m.intg_time_us;
    }
    unlink(path.c_str());
}

TEST_F(RecordMeta, FirstVersionRecordingsStillPlay) {
    const std::string path = file("old");
    plug("YV-T0-320,bus=1,port=7,fps=100,distance=1.1");
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    ASSERT_EQ(yvtof_rec_start(&dev_, path.c_str()), 1);
    capture(5, false);
    ASSERT_EQ(yvtof_rec_stop(&dev_), 1);
    yvtof_dev_close(&dev_);
    yvtof_vcam_unplug_all();
    dev_ = yvtof_dev_t{};

    const auto old = as_version_1(read_file(path));
    write_file(path, old);
    yvrec::Recording rec;
    std::string why;
    ASSERT_TRUE(yvrec::parse(old.data(), old.size(), &rec, &why)) << why;
    EXPECT_EQ(rec.version, 1u);
    EXPECT_FALSE(rec.has_clock);
    EXPECT_TRUE(rec.contexts.empty());
    char err[256] = {};
    ASSERT_NE(yvtof_vcam_plug_recording(path.c_str(), "pace=fast", err, sizeof err), nullptr)
        << err;
    ASSERT_EQ(yvtof_dev_open(&dev_), &dev_);
    EXPECT_EQ(capture(5, false).size(), 5u);
    // A clock record in a version-1 file is a damaged file.
    auto bad = old;
    const auto clock = yvrec::record(yvrec::kClock, yvrec::clock_payload(1, 2).data(), 16);
    bad.insert(bad.begin() + long(yvrec::kFileHeaderSize) + 12 + long(yvrec::kIdentSize),
               clock.begin(), clock.end());
    EXPECT_FALSE(yvrec::parse(bad.data(), bad.size(), &rec, &why));
    EXPECT_NE(why.find("bad clock record"), std::string::npos) << why;
    unlink(path.c_str());
}

}  // namespace
