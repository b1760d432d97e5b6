// Fuzz target: session recordings (".yvr"). The input is a recording file: the reader must
// stay inside its bytes and agree with the library's check of the same file; a recording it
// takes is then played back by a virtual camera into an opened device, whose capture must
// deliver no more than the recorded stream holds and close cleanly.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "yv_log.h"
#include "yv_record_format.h"
#include "yvtof.h"
#include "yvtof_vcam.h"

namespace {

constexpr size_t kMaxPlayedBytes = 4u << 20;  // playback beyond this only costs time
constexpr int kMaxFrames = 8;
constexpr int kPolls = 30;

// A file of the input's bytes in the temporary folder, removed at the end.
class TempFile {
  public:
    TempFile(const uint8_t *data, size_t size) {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-yvr-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        FUZZ_CHECK(fd >= 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

void play_back(const char *path, const yvrec::Recording &rec) {
    char err[256] = {};
    yvtof_vcam_t *cam = yvtof_vcam_plug_recording(path, "pace=fast", err, sizeof err);
    // The reader took the file: so does the camera that plays it (its options are valid).
    FUZZ_CHECK(cam != nullptr);
    yvtof_dev_t dev{};
    if (yvtof_dev_open(&dev) == &dev) {
        yvtof_frame_info_t info{};
        constexpr int kFrameRoom = 1 << 20;
        std::vector<uint8_t> frame(kFrameRoom);
        if (yvtof_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameRoom) == 1 &&
            yvtof_cap_start(&dev) == 1) {
            // The recording streams at once (pace=fast); a short look takes what it holds.
            uint64_t delivered = 0;
            int frames = 0;
            for (int polls = 0; polls < kPolls && frames < kMaxFrames; ++polls) {
                const int got = yvtof_cap_get_frame(&dev, frame.data(), kFrameRoom, &info);
                if (got < 0) break;
                if (got == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                FUZZ_CHECK(got == 1);
                ++frames;
                delivered += info.frame_size;
            }
            // Every frame delivered came out of the recorded stream.
            FUZZ_CHECK(delivered <= rec.bytes.size());
            yvtof_cap_stop(&dev);
        }
        yvtof_dev_close(&dev);
    }
    yvtof_vcam_unplug(cam);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        yv_log_disable();
        return true;
    }();
    (void)quiet;

    yvrec::Recording rec;
    std::string why;
    const bool taken = yvrec::parse(data, size, &rec, &why);
    FUZZ_CHECK(taken == why.empty());
    if (taken) {
        // The data records lie back to back inside the bytes kept, in time order.
        size_t offset = 0;
        uint64_t t_us = 0;
        for (const yvrec::Data &d : rec.data) {
            FUZZ_CHECK(d.offset == offset);
            FUZZ_CHECK(d.len <= yvrec::kMaxDataBytes);
            FUZZ_CHECK(d.t_us >= t_us);
            offset += d.len;
            t_us = d.t_us;
        }
        FUZZ_CHECK(offset == rec.bytes.size());
        for (const yvrec::Param &p : rec.params) FUZZ_CHECK(p.value.size() <= 18);
        for (const yvrec::Regs &r : rec.regs) FUZZ_CHECK(r.values.size() <= yvrec::kMaxRegs);
    }

    const TempFile file(data, size);
    const int frames = yvtof_rec_frames(file.path());
    FUZZ_CHECK(taken ? frames == static_cast<int>(rec.frames > 0x7FFFFFFF ? 0x7FFFFFFF : rec.frames)
                     : frames == -1);
    if (taken && rec.bytes.size() <= kMaxPlayedBytes) play_back(file.path(), rec);
    return 0;
}
