// Session recording on a device state. The event thread only copies each transfer's bytes into a
// bounded queue (a full queue counts the bytes as lost instead of blocking the stream); the writer
// thread frames them as records and writes the file.
#include "yvtof_record.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "yv_le.h"
#include "yv_log.h"
#include "yv_record_format.h"
#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"

namespace {

using Clock = std::chrono::steady_clock;
// 64u << 20 is 67108864 bytes. The limit is checked against payload bytes only, so a context
// chunk, whose bytes are empty, takes no room in it.
constexpr size_t kMaxQueuedBytes = 64u << 20;  // about two seconds of a fast camera
constexpr uint32_t kImagerTarget = 1;
constexpr uint32_t kImagerRegs = 256;

}  // namespace

// The file has one user at a time and so needs no lock: the thread that begins the recording until
// the writer starts, then the writer alone, then the finishing thread once it has joined the
// writer.
struct yvtof_recorder {
    struct Chunk {
        uint64_t t_us;
        std::vector<uint8_t> bytes;  // empty: a change of the frame context
        uint32_t ctx[2] = {0, 0};
    };

    FILE *file = nullptr;
    std::string path;
    Clock::time_point t0;
    int64_t t0_wall_ns = 0, t0_mono_ns = 0;  // t0 on both clocks, for the clock record
    yvtof_dev_state_t *st = nullptr;         // the frame context is read from its capture
    uint32_t last_ctx[2] = {0, 0};           // event thread only
    // Makes the first push queue a context record even when both values are 0 and so equal the
    // initial last_ctx.
    bool ctx_written = false;                // event thread only
    std::thread writer;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> queue;  // guarded by mu
    // Sum of bytes.size() over the chunks still in the queue. The chunk the writer has taken out
    // no longer counts, so memory in use can exceed the limit by that one chunk.
    size_t queued_bytes = 0;  // guarded by mu
    uint64_t lost_bytes = 0;  // guarded by mu
    bool stopping = false;    // guarded by mu
    uint64_t data_bytes = 0;  // writer thread only (read after join)
    // Stays set after the first short write: later records are skipped, but the writer goes on
    // emptying the queue, and the finish reports the failure.
    bool write_failed = false;

    bool write(const std::vector<uint8_t> &bytes) {
        if (write_failed) return false;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            write_failed = true;
            yv_log(YV_ERR, "[%s] cannot write %s: %s\n", "yvtof_rec", path.c_str(),
                   std::strerror(errno));
        }
        return !write_failed;
    }
    bool write_record(uint32_t type, const std::vector<uint8_t> &payload) {
        return write(yvrec::record(type, payload.data(), payload.size()));
    }

    // The clock record goes out before the first chunk is taken, so it precedes all context and
    // data records. The lock is held only to test and pop the queue and is released around the
    // disk writes, so a slow disk does not hold up push.
    void run() {
        write_record(yvrec::kClock, yvrec::clock_payload(t0_wall_ns, t0_mono_ns));
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            cv.wait(lk, [this] { return stopping || !queue.empty(); });
            // The wait ends with an empty queue only when stopping is set. Chunks queued before
            // the stop are therefore still written before the thread returns.
            if (queue.empty()) return;
            Chunk c = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= c.bytes.size();
            lk.unlock();
            if (c.bytes.empty()) {
                write_record(yvrec::kContext, yvrec::context_payload(c.t_us, c.ctx[0], c.ctx[1]));
            } else {
                // A data payload is the 8-byte little-endian time followed by the stream bytes. A
                // transfer of 100000 bytes gives a payload of 100008 but adds 100000 to
                // data_bytes, and adds nothing if the write fails.
                std::vector<uint8_t> payload;
                payload.reserve(8 + c.bytes.size());
                yv_append_le64(payload, c.t_us);
                payload.insert(payload.end(), c.bytes.begin(), c.bytes.end());
                if (write_record(yvrec::kData, payload)) data_bytes += c.bytes.size();
            }
            lk.lock();
        }
    }

    void push(const uint8_t *data, size_t len) {
        // Taken before the lock, so that waiting for the writer does not shift the time of
        // arrival.
        const auto t_us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        // The context the frames of these bytes are taken in, when it changed.
        const uint32_t ctx[2] = {st->cap.frame_ctx[0].load(std::memory_order_relaxed),
                                 st->cap.frame_ctx[1].load(std::memory_order_relaxed)};
        const bool ctx_changed = !ctx_written || ctx[0] != last_ctx[0] || ctx[1] != last_ctx[1];
        std::lock_guard<std::mutex> lk(mu);
        // Nothing joins the queue once stopping is set, which makes the writer's test for an empty
        // queue final.
        if (stopping) return;
        if (ctx_changed) {
            try {
                // Queued ahead of the bytes and with the same time, so a reader of the file meets
                // the context before the data it applies to. It is queued even if the bytes
                // themselves then find no room.
                queue.push_back({t_us, {}, {ctx[0], ctx[1]}});
                ctx_written = true;
                last_ctx[0] = ctx[0];
                last_ctx[1] = ctx[1];
            } catch (...) {
                // The context record waits for the next bytes.
            }
        }
        // A transfer is queued whole or dropped whole. With 67000000 bytes queued, one of 100000
        // still fits (67100000), and the next would reach 67200000 and is added to lost_bytes
        // instead.
        if (queued_bytes + len > kMaxQueuedBytes) {
            lost_bytes += len;
            return;
        }
        try {
            queue.push_back({t_us, std::vector<uint8_t>(data, data + len)});
        } catch (...) {
            lost_bytes += len;
            return;
        }
        // Raised only after the chunk is in the queue, so that the writer's subtraction on taking
        // it out always has a matching addition.
        queued_bytes += len;
        cv.notify_one();
    }
};

namespace {

// What the camera answers now: identity from the record, the sensor parameters, and for
// epc cameras the whole imager register file, so that a playback answers the same.
bool write_snapshot(yvtof_dev_state_t *st, yvtof_recorder &r) {
    // Runs before the writer thread exists, so it may write to the file directly. Each failed
    // write ends it with false, and the caller then removes the file.
    const yvtof_dev_t *dev = st->dev;
    yvrec::Ident id;
    std::memcpy(id.product, dev->product, sizeof id.product);
    std::memcpy(id.vendor, dev->vendor, sizeof id.vendor);
    std::memcpy(id.serial, dev->serial, sizeof id.serial);
    yvtof_param_item_t serial{};
    serial.param_id = PARAM_INFO_SERIAL;
    // The size is used only when the camera answered and it fits the 18 value bytes. Otherwise the
    // full 18 are taken.
    id.serial_len = yvtof_dev_param_get(st, &serial, 1) == 1 && serial.param_vsize <= 18
                        ? serial.param_vsize
                        : 18;
    id.bus = dev->usb_bus_num;
    id.port = dev->usb_port_num;
    id.speed = dev->usb_speed;
    if (!r.write(yvrec::file_header()) || !r.write_record(yvrec::kIdent, yvrec::ident_payload(id)))
        return false;

    for (uint32_t pid : {PARAM_INFO_SENSOR, PARAM_INTG_TIME, PARAM_TEMP, PARAM_INFO_CALIB}) {
        yvtof_param_item_t item{};
        item.param_id = pid;
        // A parameter the camera does not answer, or one larger than 18 bytes, is left out of the
        // file. Only a failed write stops the recording from starting.
        if (yvtof_dev_param_get(st, &item, 1) != 1 || item.param_vsize > 18) continue;
        if (!r.write_record(yvrec::kParam, yvrec::param_payload(static_cast<uint8_t>(pid),
                                                                item.param_val, item.param_vsize)))
            return false;
    }
    const char *tag = std::strchr(dev->product, '-');
    // Looks at the letter after the first dash only: "YV-T0-320" has a T there and gets no
    // register record. A product without a dash gets none either.
    if (tag && tag[1] == 'E') {
        std::vector<uint32_t> regs(kImagerRegs);
        if (yvtof_dev_reg_read(st, kImagerTarget, 0, regs.data(), kImagerRegs) == 1 &&
            !r.write_record(yvrec::kRegs,
                            yvrec::regs_payload(kImagerTarget, 0, regs.data(), kImagerRegs)))
            return false;
    }
    // Pushes the buffered records out now, so a disk that cannot take them is reported at the
    // start and not at the end.
    return std::fflush(r.file) == 0;
}

// Event thread: the capture's tap.
void tap_into(void *ctx, const uint8_t *data, int len) {
    // An empty chunk means a context change to the writer, so empty transfers must not be queued.
    // A negative length would become a huge size_t.
    if (len > 0) static_cast<yvtof_recorder *>(ctx)->push(data, static_cast<size_t>(len));
}

}  // namespace

bool yvtof_rec_finish(yvtof_dev_state_t *st, const char *fn) {
    // The tap's context is the recorder itself, and from here this function owns it. No push may
    // run on it any more, because it is deleted below.
    auto *r = static_cast<yvtof_recorder *>(yvtof_cap_tap_clear(st));
    if (!r) {
        yv_log(YV_ERR, "[%s] no recording is running\n", fn);
        return false;
    }
    {
        // Set under mu so that the change cannot fall between the writer's test of its condition
        // and its going to sleep, where the notify would be missed.
        std::lock_guard<std::mutex> lk(r->mu);
        r->stopping = true;
    }
    r->cv.notify_one();
    // After the join the queue is empty and the writer's fields can be read without the lock. The
    // end record also has to wait for this, to come last in the file.
    r->writer.join();
    uint32_t frames = 0;
    if (st->cap.stream) {
        yv_stream_state_t s{};
        yv_stream_get_state(st->cap.stream, &s);
        frames = s.frames_done;
    }
    r->write_record(yvrec::kEnd, yvrec::end_payload(r->data_bytes, r->lost_bytes, frames));
    // fclose writes out what stdio still buffers, so its result counts as much as that of the
    // earlier writes.
    const bool closed = std::fclose(r->file) == 0;
    const bool ok = closed && !r->write_failed && r->lost_bytes == 0;
    if (r->lost_bytes)
        yv_log(YV_WRN, "[%s] %s: %llu stream bytes lost (the disk did not keep up)\n", fn,
               r->path.c_str(), static_cast<unsigned long long>(r->lost_bytes));
    yv_log(YV_INF, "[%s] %s: %llu stream bytes, %u frames\n", fn, r->path.c_str(),
           static_cast<unsigned long long>(r->data_bytes), frames);
    delete r;
    return ok;
}

void yvtof_rec_close(yvtof_dev_state *st) {
    // Tests for a tap first, so closing a device that is not recording logs no error.
    if (st && yvtof_cap_tapped(st)) yvtof_rec_finish(st, "yvtof_dev_close");
}

int yvtof_rec_begin(yvtof_dev_state_t *st, const char *path, const char *fn) {
    if (!path || !path[0]) {
        yv_log(YV_ERR, "[%s] no file name\n", fn);
        return 0;
    }
    if (yvtof_cap_running(st)) {
        yv_log(YV_ERR, "[%s] the device is capturing: start the recording before the capture\n",
               fn);
        return 0;
    }
    if (yvtof_cap_tapped(st)) {
        yv_log(YV_ERR, "[%s] a recording is already running\n", fn);
        return 0;
    }
    auto *r = new (std::nothrow) yvtof_recorder;
    if (!r) return 0;
    r->path = path;
    r->file = std::fopen(path, "wb");
    if (!r->file) {
        yv_log(YV_ERR, "[%s] cannot create %s: %s\n", fn, path, std::strerror(errno));
        delete r;
        return 0;
    }
    if (!write_snapshot(st, *r)) {
        yv_log(YV_ERR, "[%s] cannot write %s\n", fn, path);
        std::fclose(r->file);
        std::remove(path);
        delete r;
        return 0;
    }
    r->st = st;
    // The camera has been asked by now, so the time that took is not part of the timestamps. st
    // and t0 must be set before the tap is, because push reads both.
    r->t0 = Clock::now();
    {
        // Read right after t0, so the three values stand for nearly the same instant. 5 s and 7 ns
        // become 5000000007.
        timespec wall{}, mono{};
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        r->t0_wall_ns = int64_t(wall.tv_sec) * 1000000000 + wall.tv_nsec;
        r->t0_mono_ns = int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec;
    }
    try {
        r->writer = std::thread([r] { r->run(); });
    } catch (...) {
        std::fclose(r->file);
        delete r;
        return 0;
    }
    // This call decides between two threads that both passed the check above. On refusal the event
    // thread never got this recorder, so its writer can be stopped and its file removed at once.
    if (!yvtof_cap_tap_set(st, tap_into, r)) {
        // Another thread's recording got in first.
        yv_log(YV_ERR, "[%s] a recording is already running\n", fn);
        {
            std::lock_guard<std::mutex> lk(r->mu);
            r->stopping = true;
        }
        r->cv.notify_one();
        r->writer.join();
        std::fclose(r->file);
        std::remove(path);
        delete r;
        return 0;
    }
    yv_log(YV_INF, "[%s] recording into %s\n", fn, path);
    return 1;
}

int yvtof_rec_count_frames(const char *path, const char *fn) {
    if (!path) return -1;
    yvrec::Recording rec;
    std::string why;
    try {
        if (!yvrec::load(path, &rec, &why)) {
            yv_log(YV_ERR, "[%s] %s: %s\n", fn, path, why.c_str());
            return -1;
        }
    } catch (...) {
        yv_log(YV_ERR, "[%s] %s: out of memory\n", fn, path);
        return -1;
    }
    // Larger counts are returned as 2147483647, since a plain cast could turn them negative and
    // make them look like the error value -1.
    return static_cast<int>(rec.frames > 0x7FFFFFFF ? 0x7FFFFFFF : rec.frames);
}
