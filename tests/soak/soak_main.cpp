// Soak: captures from a virtual camera at 30 frames per second for MINUTES, with a random
// fault every few seconds, and checks that memory stays flat and that the frame books close:
// in every capture that ends normally, frames sent = delivered + dropped + discarded.
//
// Usage: yvtof_soak MINUTES [SEED]. Exit 0 when every check held.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vcam_plug.h"
#include "yv_log.h"
#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFrameSize = 320 * 240 * 4;
constexpr const char *kCamera = "YV-T0-320,bus=9,port=1,fps=30";
constexpr uint32_t kSessionFrames = 150;  // five seconds at 30 frames per second
// Memory may grow this much over the run (allocator slack), no more.
constexpr long kRssSlackKb = 16 * 1024;

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

yvtof_vcam_t *plug() {
    return plug_described_camera(kCamera);
}

struct Fault {
    const char *name;
    yvtof_vcam_fault_t kind;
    int arg;
    bool stops;  // ends the capture with an error
};
const Fault kFaults[] = {
    {"drop_chunk", YVTOF_VCAM_FAULT_DROP_CHUNK, 0, false},
    {"bad_checksum", YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, false},
    {"skip_header_index", YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, false},
    {"garbage", YVTOF_VCAM_FAULT_GARBAGE, 77, false},
    {"corrupt_byte", YVTOF_VCAM_FAULT_CORRUPT_BYTE, 4000, false},
    {"invert_byte", YVTOF_VCAM_FAULT_INVERT_BYTE, 5000, false},
    {"status_busy", YVTOF_VCAM_FAULT_STATUS_BUSY, 5, false},
    {"cmd_fail", YVTOF_VCAM_FAULT_CMD_FAIL, 0, false},
    {"bulk_stall", YVTOF_VCAM_FAULT_BULK_STALL, 0, true},
    {"bulk_error", YVTOF_VCAM_FAULT_BULK_ERROR, 0, true},
    {"unplug_after_frames", YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, 20, true},
};

struct Totals {
    int sessions = 0, booked = 0, stopped = 0, unbalanced = 0;
    uint64_t sent = 0, delivered = 0, booked_delivered = 0, dropped = 0, discarded = 0, damaged = 0;
    int corruptions = 0, faults = 0, unplugs = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    const unsigned seed = argc > 2 ? unsigned(std::atol(argv[2])) : std::random_device{}();
    std::printf("soak: %.1f minutes at 30 fps, seed %u\n", minutes, seed);
    std::mt19937 rng(seed);
    yv_log_enable(YV_LOG_CONSOLE, 5, nullptr);  // the library's warnings are expected here

    yvtof_vcam_t *cam = plug();
    yvtof_dev_t dev{};
    if (!cam || yvtof_dev_open(&dev) != &dev) {
        std::printf("soak: FAIL: camera does not open\n");
        return 1;
    }
    Totals t;
    std::vector<uint8_t> buf(kFrameSize);
    long rss_first = -1, rss_max = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(minutes * 60.0);

    while (Clock::now() < end) {
        ++t.sessions;
        dev.h_dev->cap.frame_count = kSessionFrames;  // a capture of exactly this many frames
        const uint32_t sent_before = yvtof_vcam_frames_sent(cam);
        if (yvtof_cap_start(&dev) != 1) {
            std::printf("soak: FAIL: capture start refused in session %d\n", t.sessions);
            return 1;
        }
        const Fault &fault =
            kFaults[std::uniform_int_distribution<size_t>(0, std::size(kFaults) - 1)(rng)];
        // Somewhere in the first three seconds; the last frames stay clean, so no torn frame
        // is left at the end without a header that tells of it.
        const auto fault_at =
            Clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 3000)(rng));
        bool injected = false, error = false;
        int last_result = 0;
        uint32_t delivered = 0;
        const auto session_limit = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < session_limit) {
            if (!injected && Clock::now() >= fault_at) {
                injected = yvtof_vcam_inject(cam, fault.kind, fault.arg, "soak") == 1;
                ++t.faults;
                if (fault.kind == YVTOF_VCAM_FAULT_CORRUPT_BYTE ||
                    fault.kind == YVTOF_VCAM_FAULT_INVERT_BYTE)
                    ++t.corruptions;
                // Control faults need a command to hit.
                yvtof_param_item_t p{};
                p.param_id = PARAM_INTG_TIME;
                yvtof_param_batch_get(&dev, &p, 1);
            }
            yvtof_frame_info_t info{};
            const int r = yvtof_cap_get_frame(&dev, buf.data(), kFrameSize, &info);
            if (r < 0) {
                error = true;
                last_result = r;
                break;
            }
            if (r == 1) {
                ++delivered;
                uint32_t counter = 0;
                if (yvtof_vcam_frame_check(buf.data(), kFrameSize, &counter) != 1 ||
                    counter != (info.frame_idx & 15u))
                    ++t.damaged;
                continue;
            }
            // Done when the camera has sent them all and nothing more is on the way.
            yv_stream_state_t s{};
            yv_stream_get_state(dev.h_dev->cap.stream, &s);
            if (yvtof_vcam_frames_sent(cam) - sent_before >= kSessionFrames &&
                !yvtof_vcam_is_streaming(cam) && s.frames_buffered == 0 &&
                delivered + s.frames_dropped + s.frames_discarded >= kSessionFrames)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        yv_stream_state_t s{};
        yv_stream_get_state(dev.h_dev->cap.stream, &s);
        const uint32_t sent = yvtof_vcam_frames_sent(cam) - sent_before;
        t.delivered += delivered;
        if (error) {
            ++t.stopped;
            std::printf("soak: session %d: %s stopped the capture (%s)\n", t.sessions, fault.name,
                        yvtof_error_name(last_result));
        } else {
            ++t.booked;
            t.sent += sent;
            t.booked_delivered += delivered;
            t.dropped += s.frames_dropped;
            t.discarded += s.frames_discarded;
            if (sent != delivered + s.frames_dropped + s.frames_discarded) {
                ++t.unbalanced;
                std::printf(
                    "soak: session %d (%s): sent %u != delivered %u + dropped %u + "
                    "discarded %u\n",
                    t.sessions, fault.name, sent, delivered, s.frames_dropped, s.frames_discarded);
            }
        }
        yvtof_cap_stop(&dev);
        if (yvtof_vcam_address(cam) == 0 ||
            (error && fault.kind == YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES)) {
            // The camera left: back at the same place, the same record opens it again.
            yvtof_dev_close(&dev);
            yvtof_vcam_unplug(cam);
            cam = plug();
            ++t.unplugs;
            if (!cam || yvtof_dev_open(&dev) != &dev) {
                std::printf("soak: FAIL: camera does not open again after an unplug\n");
                return 1;
            }
        }
        const long rss = rss_kb();
        // After the first capture that ran to its end: every buffer is in place by then.
        if (rss_first < 0 && !error) rss_first = rss;
        rss_max = std::max(rss_max, rss);
    }
    yvtof_dev_close(&dev);
    yvtof_vcam_unplug(cam);

    const long growth = rss_max - rss_first;
    std::printf(
        "soak: %d captures (%d booked, %d stopped by their fault), %d faults, "
        "%d unplugs\n",
        t.sessions, t.booked, t.stopped, t.faults, t.unplugs);
    std::printf(
        "soak: booked frames: sent %llu = delivered %llu + dropped %llu + discarded "
        "%llu in every capture: %s\n",
        (unsigned long long)t.sent, (unsigned long long)t.booked_delivered,
        (unsigned long long)t.dropped, (unsigned long long)t.discarded,
        t.unbalanced ? "NO" : "yes");
    std::printf(
        "soak: frames delivered in all %llu, damaged %llu (payload corruptions injected "
        "%d)\n",
        (unsigned long long)t.delivered, (unsigned long long)t.damaged, t.corruptions);
    std::printf("soak: RSS %ld kB after the first whole capture, at most %ld kB (growth %ld kB)\n",
                rss_first, rss_max, growth);
    const bool ok = t.unbalanced == 0 && t.booked > 0 && t.damaged <= uint64_t(t.corruptions) &&
                    growth <= kRssSlackKb;
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
