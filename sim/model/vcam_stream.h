// The bulk stream of the virtual camera: frames cut into chunks (36-byte header + payload),
// paced at the frame rate, with the stream faults a test can script. Not thread-safe: the
// camera's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vcam_model.h"
#include "vcam_scene.h"
#include "vcam_stream_header.h"

namespace vcam {

class Streamer {
  public:
    Streamer(const FrameGeometry &geometry, uint32_t chunk, double fps)
        : images_(geometry), chunk_(chunk ? chunk : 1), fps_(fps) {}

    void set_scene(const Scene &scene) { images_.set_scene(scene); }
    void set_epc(std::shared_ptr<const EpcImager> imager, const EpcState &state) {
        images_.set_epc(std::move(imager), state);
    }
    void set_epc_state(const EpcState &state) { images_.set_epc_state(state); }
    const FrameImages &images() const { return images_; }
    FrameImages &images() { return images_; }
    const Scene &scene() const { return images_.scene(); }
    const FrameGeometry &geometry() const { return images_.geometry(); }
    void set_temperatures(const std::array<int16_t, 4> &temps) { temps_ = temps; }
    const std::array<int16_t, 4> &temperatures() const { return temps_; }

    // count 0: until stop. A running capture is restarted.
    void start(uint32_t count, Clock::time_point now);
    // Ends the stream at once; a chunk half sent is abandoned.
    void stop();
    bool streaming() const { return streaming_; }
    // Frame times are counted anew from the next bulk request.
    void set_fps(double fps);
    double fps() const { return fps_; }
    // Frames of later captures are taken on a free-running clock phase_ms after whole frame
    // periods of the monotonic clock, instead of from the capture start.
    void set_phase(double phase_ms) {
        phase_ms_ = phase_ms;
        free_running_ = true;
    }

    // Fills buf with at most the rest of the current chunk (or of pending garbage).
    BulkResult read(uint8_t *buf, size_t len, Clock::time_point now);

    // Stream faults, each for the next occurrence.
    // The byte at the offset is inverted; seen_by_checksum: a 0x00 or 0xFF byte (whose inverse
    // has the same value modulo 255) gets its lowest bit flipped instead.
    void corrupt_at(uint64_t offset_from_now, bool seen_by_checksum) {
        corrupt_at_ = bytes_out_ + offset_from_now;
        corrupt_seen_ = seen_by_checksum;
    }
    void drop_next_chunk() { ++drop_chunks_; }
    void bad_next_checksum() { ++bad_checksums_; }
    void skip_next_index() { ++skip_indices_; }
    void add_garbage(uint64_t bytes) { garbage_left_ += bytes; }

    uint32_t frames_sent() const { return frames_sent_; }
    // Frames completed since the last call (the camera counts down its unplug fault).
    uint32_t take_completed() {
        const uint32_t n = completed_unseen_;
        completed_unseen_ = 0;
        return n;
    }

  private:
    struct Chunk {
        std::array<uint8_t, kStreamHeaderSize> hdr{};
        uint32_t payload = 0;    // payload bytes
        uint32_t frame_off = 0;  // offset in the first frame where the payload starts
        uint32_t frames = 0;     // whole frames carried (0: part of one frame)
        uint16_t counter = 0;    // frame counter of the first frame
        uint64_t sent = 0;       // bytes of header + payload gone out
        uint64_t size() const { return kStreamHeaderSize + payload; }
    };

    bool make_chunk(Clock::time_point now, Clock::time_point *next_due);
    void finish_chunk();
    Clock::time_point due(uint64_t frame_in_capture) const;
    Clock::time_point next_tick(Clock::time_point now) const;
    void copy_payload(uint8_t *dst, uint64_t from, size_t n) const;
    void apply_corruption(uint8_t *buf, size_t n);
    size_t put_garbage(uint8_t *buf, size_t len);

    FrameImages images_;
    uint32_t chunk_;
    double fps_;
    double phase_ms_ = 0;
    bool free_running_ = false;
    std::array<int16_t, 4> temps_{30, 31, 32, 33};

    bool streaming_ = false;
    bool limited_ = false;
    uint32_t frames_left_ = 0;       // frames of a limited capture not yet completed
    uint64_t frames_begun_ = 0;      // frames of this capture completed (schedule position)
    Clock::time_point base_time_{};  // frame `base_frame_` is due at base_time_
    uint64_t base_frame_ = 0;
    bool rebase_ = false;

    bool have_chunk_ = false;
    Chunk cur_;
    uint32_t frame_pos_ = 0;  // bytes of the frame in progress already chunked
    uint16_t next_counter_ = 0;
    uint16_t next_idx_ = 0;

    uint64_t bytes_out_ = 0;
    uint64_t corrupt_at_ = UINT64_MAX;
    bool corrupt_seen_ = true;
    uint32_t drop_chunks_ = 0;
    uint32_t bad_checksums_ = 0;
    uint32_t skip_indices_ = 0;
    uint64_t garbage_left_ = 0;
    uint64_t garbage_seq_ = 0;

    uint32_t frames_sent_ = 0;
    uint32_t completed_unseen_ = 0;
};

}  // namespace vcam
