// Stream parser: turns the camera's bulk byte stream (36-byte headers, each followed by `len`
// payload bytes) into complete frames kept in a bounded first-in first-out ready list.
//
// Threads: yv_stream_feed_input runs on the USB event thread only and is the only writer of
// the header state and the frame being filled. yv_stream_fetch_frames and yv_stream_get_state
// may run on application threads at the same time; the ready list and the statistics are
// guarded by the parser's read-write lock. set_cfg and reset are called while no transfer runs.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Frame information carried in every stream header (20 bytes, little-endian).
struct yv_stream_finfo_t {
    uint32_t frame_size;  // bytes of one frame; valid only if <= 0x7FFFFFF
    uint16_t frame_idx;   // index of the first frame of this payload
    uint16_t frame_fmt;   // valid only if <= 1023
    uint16_t width;       // 0 = driver default
    uint16_t height;      // 0 = driver default
    int16_t temps[4];
};

// Stream header on the wire (36 bytes, little-endian).
struct yv_stream_hdr_t {
    uint16_t sync;  // 0x98FB
    uint16_t idx;   // header sequence number, +1 per header
    uint32_t len;   // payload bytes that follow; valid only if <= 0xFFFFF
    yv_stream_finfo_t finfo;
    uint32_t reserved0;
    uint8_t flags;  // bit 0: this payload begins a new frame
    uint8_t reserved1;
    uint16_t cksum;  // Fletcher-16 of bytes 0..33
};
#pragma pack(pop)
static_assert(sizeof(yv_stream_finfo_t) == 20);
static_assert(sizeof(yv_stream_hdr_t) == 36);

constexpr uint16_t YV_STREAM_SYNC = 0x98FB;
constexpr uint8_t YV_STREAM_FLAG_FRAME_START = 0x01;
constexpr size_t YV_STREAM_HDR_SIZE = 36;

// Fletcher-16 (mod 255) of the first 34 header bytes: byte 34 holds sum1, byte 35 sum2.
inline uint16_t yv_stream_cksum(const uint8_t *bytes, size_t n) {
    unsigned sum1 = 0, sum2 = 0;
    for (size_t i = 0; i < n; ++i) {
        sum1 = (sum1 + bytes[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    return static_cast<uint16_t>(sum2 << 8 | sum1);
}

struct yv_stream_cfg_t {
    uint32_t max_frames;  // capacity of the ready list
};

// Statistics, ten 32-bit words in this order.
struct yv_stream_state_t {
    uint32_t frames_done;       // frames completely assembled since the last reset
    uint32_t frames_listed;     // frames moved into the ready list
    uint32_t frames_discarded;  // incomplete frames thrown away
    uint32_t frames_dropped;    // complete frames dropped because the ready list was full
    uint32_t frames_buffered;   // frames now in the ready list
    uint32_t reserved0;
    uint32_t bytes_discarded;
    uint32_t reserved1;
    uint32_t start_sec;  // time of the last create or reset
    uint32_t start_usec;
};
static_assert(sizeof(yv_stream_state_t) == 40);

// When the bytes of the next feeds arrived (taken by the feeding thread from the transfer
// completion) and two words of context in force then (the capture's integration time and
// modulation frequency); stamped on the frames those feeds begin and complete.
struct yv_stream_arrival_t {
    int64_t mono_ns;  // CLOCK_MONOTONIC
    int64_t wall_ns;  // CLOCK_REALTIME
    uint32_t ctx[2];
};

// What the parser knows of one frame besides its bytes.
struct yv_stream_meta_t {
    int64_t first_mono_ns;  // arrival of the feed that began the frame
    int64_t first_wall_ns;
    int64_t done_mono_ns;  // arrival of the feed that completed it
    int64_t done_wall_ns;
    uint32_t lost_before;  // frames discarded or dropped since the previous frame taken
    uint16_t hdr_idx;      // sequence number of the header that began it
    uint16_t reserved;
    uint32_t ctx[2];  // the context words in force when it began
};

struct yv_stream_t;

// One frame in one heap block (a frame block): this record, then d_capacity data bytes. The
// parser fills it on the feeding thread and keeps it in its lists; a block taken out with
// yv_stream_take_frame belongs to its taker until yv_stream_give_back returns it to the pool
// of blocks. Facts that travel with a frame belong in this record.
struct alignas(std::max_align_t) yv_fr_node_t {
    yv_fr_node_t *next;
    yv_fr_node_t *prev;  // for the head of a list: the tail
    yv_stream_finfo_t finfo;
    uint32_t d_len;
    uint32_t d_capacity;
    yv_stream_meta_t meta;        // lost_before set when the frame is taken
    uint32_t discarded_at_start;  // frames_discarded when the frame began

    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(this + 1); }
    bool complete() const { return d_len >= d_capacity; }

    static yv_fr_node_t *alloc(uint32_t capacity);
    static void release(yv_fr_node_t *node);
};

// New parser with the given configuration, or nullptr when memory is short.
yv_stream_t *yv_stream_create(const yv_stream_cfg_t *cfg);
// Frees every frame and the parser.
void yv_stream_destroy(yv_stream_t *s);
void yv_stream_set_cfg(yv_stream_t *s, const yv_stream_cfg_t *cfg);
yv_stream_cfg_t *yv_stream_get_cfg(yv_stream_t *s, yv_stream_cfg_t *cfg);
// Capture start: zeroes the statistics and the header state and frees the frame being filled
// and the frames still in the ready list, so no frame of an earlier capture is delivered.
void yv_stream_reset(yv_stream_t *s);
// Consumes all len bytes (len <= 0 does nothing); always 1.
int yv_stream_feed_input(yv_stream_t *s, const uint8_t *data, int32_t len);
// Takes up to max_frames frames, oldest first, back to back into dst (dst_size bytes; a
// frame that does not fit is cut, frames past the space are still taken). The first frame's
// information goes to finfo. With peek the frames stay and are only counted.
// Returns the number of frames taken (or counted).
int yv_stream_fetch_frames(yv_stream_t *s, void *dst, int32_t dst_size, int max_frames,
                           yv_stream_finfo_t *finfo, int peek);
// Feeding thread only: the arrival stamped on the frames that the following feeds begin or
// complete (until the next call). Without a call, frames carry zero times.
void yv_stream_set_arrival(yv_stream_t *s, const yv_stream_arrival_t *arrival);
// yv_stream_fetch_frames that also writes one record per frame taken (or counted, with peek)
// to meta, when meta is not null (room for max_frames records).
int yv_stream_fetch_frames_meta(yv_stream_t *s, void *dst, int32_t dst_size, int max_frames,
                                yv_stream_finfo_t *finfo, int peek, yv_stream_meta_t *meta);
yv_stream_state_t *yv_stream_get_state(yv_stream_t *s, yv_stream_state_t *state);
// Takes the oldest ready frame out of the parser without a copy, as a fetch of one frame
// does (its meta.lost_before counted as yv_stream_fetch_frames_meta counts it); nullptr when
// none is ready. Any thread.
yv_fr_node_t *yv_stream_take_frame(yv_stream_t *s);
// Returns a taken block to the pool of blocks; any thread, also after the parser is gone.
void yv_stream_give_back(yv_fr_node_t *node);
// Payload bytes copied into frame blocks since the parser was created; any thread.
uint64_t yv_stream_bytes_assembled(const yv_stream_t *s);
// Feeding thread only: frames_listed and frames_discarded of the statistics, read without the
// lock (that thread is their only writer), so it can tell after each piece what it brought.
void yv_stream_feed_counts(const yv_stream_t *s, uint32_t *listed, uint32_t *discarded);
