// Chunking, pacing and stream faults of the virtual camera's bulk endpoint.
#include "vcam_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vcam_epc.h"

namespace vcam {

// Serves bulk reads by cutting the frames of FrameImages into chunks, each a header plus payload,
// and holding back a frame until its time has come. read() asks make_chunk() for a chunk when none
// is pending, copies out as much as fits, and calls finish_chunk() once the last byte is gone.
// finish_chunk() moves the counters on which the next chunk, the schedule and the end of a limited
// capture depend. Scripted faults act along the same path: on the header, on whole chunks, or on
// the bytes already copied to the caller's buffer.
void Streamer::start(uint32_t count, Clock::time_point now) {
    stop();
    streaming_ = true;
    limited_ = count != 0;
    frames_left_ = count;
    frames_begun_ = 0;
    base_time_ = free_running_ ? next_tick(now) : now;
    base_frame_ = 0;
    rebase_ = false;
}

// A frame finished before the stop has already moved the counter in finish_chunk(), so only
// unfinished ones are counted here. The header index is not reset and runs on into the next
// capture.
void Streamer::stop() {
    // Frames half sent keep their counter, so that what follows cannot pass for them.
    if (have_chunk_ && cur_.frames)
        next_counter_ = static_cast<uint16_t>(next_counter_ + cur_.frames);
    else if (have_chunk_ || frame_pos_ > 0)
        ++next_counter_;
    streaming_ = false;
    have_chunk_ = false;
    frame_pos_ = 0;
}

Clock::time_point Streamer::next_tick(Clock::time_point now) const {
    if (fps_ <= 0) return now;
    using namespace std::chrono;
    const double period_ns = 1e9 / fps_;
    // With 100 fps and a phase of 2 ms, a call at 25 ms is 23 ms past the phase, or 2.3 periods,
    // and rounds up to the tick at 32 ms.
    const double since =
        double(duration_cast<nanoseconds>(now.time_since_epoch()).count()) - phase_ms_ * 1e6;
    const double ticks = std::ceil(since / period_ns);
    const auto at = nanoseconds(int64_t(ticks * period_ns + phase_ms_ * 1e6));
    return Clock::time_point(duration_cast<Clock::duration>(at));
}

void Streamer::set_fps(double fps) {
    fps_ = fps;
    // The new schedule needs the time of the next request, so read() does the rebase.
    rebase_ = true;
}

Clock::time_point Streamer::due(uint64_t frame_in_capture) const {
    if (fps_ <= 0) return base_time_;
    // Counting from the base frame keeps rounding errors from adding up: at 50 fps, frame 15 with
    // base frame 10 is due 100 ms after the base time.
    const double seconds = static_cast<double>(frame_in_capture - base_frame_) / fps_;
    return base_time_ + std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Prepares the next chunk in cur_. Returns false when the capture has ended, or when the frame is
// not due yet, and then sets *next_due. Only the start of a frame is paced; its later chunks
// follow at once.
bool Streamer::make_chunk(Clock::time_point now, Clock::time_point *next_due) {
    const FrameGeometry &g = images_.geometry();
    for (;;) {
        Chunk c;
        if (frame_pos_ == 0) {
            if (limited_ && frames_left_ == 0) {
                streaming_ = false;
                return false;
            }
            // Scene and imager changes apply at frame bounds; they may change the geometry.
            images_.refresh(next_counter_, fps_);
            uint32_t frames = 1;
            // A chunk size of 1000000 with frames of 307200 bytes carries 3 whole frames, 921600
            // bytes, and leaves the rest unused.
            if (chunk_ >= g.frame_size) {
                frames = chunk_ / g.frame_size;
                if (limited_) frames = std::min(frames, frames_left_);
            }
            // A camera sends a frame only once it has been taken: a chunk of several
            // frames waits for its last one.
            const Clock::time_point t = due(frames_begun_ + frames - 1);
            if (now < t) {
                *next_due = t;
                return false;
            }
            c.frames = chunk_ >= g.frame_size ? frames : 0;
            c.payload = chunk_ >= g.frame_size ? frames * g.frame_size : chunk_;
        } else {
            c.frames = 0;
            // The last chunk of a frame is cut short, so no chunk mixes the tail of one frame with
            // the next: 307200 bytes in chunks of 100000 end with 7200.
            c.payload = std::min(chunk_, g.frame_size - frame_pos_);
        }
        c.frame_off = frame_pos_;
        c.counter = next_counter_;

        // Leaves a gap of one in the header indices, as if a chunk had gone missing, while the
        // payload stays complete.
        if (skip_indices_) {
            --skip_indices_;
            ++next_idx_;
        }
        StreamHeader hdr;
        hdr.idx = next_idx_++;
        hdr.len = c.payload;
        hdr.frame_size = g.frame_size;
        hdr.frame_idx = c.counter;
        hdr.frame_fmt = g.format;
        hdr.width = g.width;
        hdr.height = g.height;
        // epc frames carry the temperatures they were rendered at.
        hdr.temps = images_.epc_state() ? images_.epc_state()->temps : temps_;
        hdr.flags = frame_pos_ == 0 ? kStreamFrameStart : 0;
        c.hdr = stream_header_bytes(hdr);
        if (bad_checksums_) {
            --bad_checksums_;
            // Done after the checksum is computed, so the header fields stay right and only the
            // two checksum bytes disagree.
            c.hdr[kStreamChecksumOffset] ^= 0x01;
            c.hdr[kStreamChecksumOffset + 1] ^= 0x01;
        }

        cur_ = c;
        have_chunk_ = true;
        if (drop_chunks_) {
            // Lost on the way: its header index and frames are used up all the same.
            --drop_chunks_;
            finish_chunk();
            // The dropped chunk may have held the last frame of a limited capture.
            if (!streaming_) return false;
            continue;
        }
        return true;
    }
}

void Streamer::finish_chunk() {
    have_chunk_ = false;
    const FrameGeometry &g = images_.geometry();
    uint32_t completed = 0;
    if (cur_.frames) {
        completed = cur_.frames;
    } else {
        // A partial chunk only moves the position; the frame counts when its last byte is reached.
        frame_pos_ += cur_.payload;
        if (frame_pos_ >= g.frame_size) {
            frame_pos_ = 0;
            completed = 1;
        }
    }
    next_counter_ = static_cast<uint16_t>(next_counter_ + completed);
    frames_begun_ += completed;
    frames_sent_ += completed;
    completed_unseen_ += completed;
    if (limited_) {
        frames_left_ -= std::min(frames_left_, completed);
        if (frames_left_ == 0) streaming_ = false;
    }
}

void Streamer::copy_payload(uint8_t *dst, uint64_t from, size_t n) const {
    const uint32_t fs = images_.geometry().frame_size;
    while (n > 0) {
        // With frames of 307200 bytes, payload offset 307300 of a chunk that starts a frame falls
        // on byte 100 of its second frame.
        const uint64_t at = cur_.frame_off + from;  // offset from the first frame's start
        const uint32_t frame = static_cast<uint32_t>(at / fs);
        const uint32_t off = static_cast<uint32_t>(at % fs);
        const size_t take = std::min<size_t>(n, fs - off);
        std::memcpy(dst, images_.image(cur_.counter + frame) + off, take);
        dst += take;
        from += take;
        n -= take;
    }
}

void Streamer::apply_corruption(uint8_t *buf, size_t n) {
    // The first comparison guards the unsigned subtraction. Offsets count garbage and chunk bytes
    // alike, and the caller's buffer is changed, not the shared frame images.
    if (corrupt_at_ >= bytes_out_ && corrupt_at_ - bytes_out_ < n) {
        const size_t at = static_cast<size_t>(corrupt_at_ - bytes_out_);
        const uint8_t b = buf[at];
        buf[at] = corrupt_seen_ && (b == 0x00 || b == 0xFF) ? b ^ 0x01 : b ^ 0xFF;
        corrupt_at_ = UINT64_MAX;
    }
    bytes_out_ += n;
}

// Each byte is the one before plus 37 modulo 256, also across calls, so 0xFB is followed by 0x20.
size_t Streamer::put_garbage(uint8_t *buf, size_t len) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, garbage_left_));
    // A fixed pattern that never holds the sync pair 0xFB 0x98.
    for (size_t i = 0; i < n; ++i)
        buf[i] = static_cast<uint8_t>((garbage_seq_++ * 37u + 11u) & 0xFF);
    garbage_left_ -= n;
    return n;
}

BulkResult Streamer::read(uint8_t *buf, size_t len, Clock::time_point now) {
    BulkResult r;
    if (!streaming_ && !have_chunk_) return r;
    if (len == 0) {
        r.outcome = BulkOutcome::Data;
        return r;
    }
    if (rebase_) {
        base_time_ = free_running_ ? next_tick(now) : now;
        base_frame_ = frames_begun_;
        rebase_ = false;
    }
    // Garbage goes out only between chunks, so it does not split a header from its payload.
    if (!have_chunk_ && garbage_left_ > 0) {
        r.actual = put_garbage(buf, len);
        apply_corruption(buf, r.actual);
        r.outcome = BulkOutcome::Data;
        return r;
    }
    if (!have_chunk_ && !make_chunk(now, &r.next_due)) return r;

    // One read does not reach past the current chunk: a 16384-byte read at its start gets 36
    // header bytes and at most 16348 of payload.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, cur_.size() - cur_.sent));
    size_t done = 0;
    if (cur_.sent < kStreamHeaderSize) {
        done = std::min<size_t>(n, kStreamHeaderSize - cur_.sent);
        std::memcpy(buf, cur_.hdr.data() + cur_.sent, done);
    }
    // cur_.sent still holds the old position here: at 20 the header gives 16 bytes and the payload
    // starts at 0; at 100 the payload goes on from 64.
    if (done < n) copy_payload(buf + done, cur_.sent + done - kStreamHeaderSize, n - done);
    apply_corruption(buf, n);
    cur_.sent += n;
    if (cur_.sent == cur_.size()) finish_chunk();
    r.outcome = BulkOutcome::Data;
    r.actual = n;
    return r;
}

}  // namespace vcam
