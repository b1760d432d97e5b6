// The capture engine's part of a device state, data only: the ring of bulk transfers, the
// stream parser it feeds, the capture's stop and error words, the wake-up of waiting
// retrieval calls, the fetch request a waiting call lends, the callbacks and the recorder's
// tap. The device state (src/yvtof_dev.h) holds one; only the capture engine
// (src/yvtof_cap.cpp) works on it, everything else goes through the engine's calls.
//
// Threads: the fields marked "both" are written by the USB event thread and by application
// threads; the rest is used by application threads, or by the event thread only where said.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "yv_log.h"
#include "yv_stream.h"
#include "yvtof.h"

constexpr int YVTOF_XFER_NUM = 32;                 // bulk transfers in the ring
constexpr int YVTOF_XFER_SIZE = 131072;            // bytes of each
constexpr uint32_t YVTOF_DEFAULT_MAX_FRAMES = 10;  // frame slots of the parser at open

// A wake-up generation; a copy is a snapshot of its value.
struct yvtof_wake_counter : std::atomic<uint64_t> {
    yvtof_wake_counter() : std::atomic<uint64_t>(0) {}
    yvtof_wake_counter(const yvtof_wake_counter &other) : std::atomic<uint64_t>(other.load()) {}
    yvtof_wake_counter &operator=(const yvtof_wake_counter &) = delete;
};

// Fetch request lent by a waiting retrieval call to the ready-frame handling pass. A borrow
// asks for the frame's block itself instead of a copy into buf_pos.
struct yvtof_fetch_req_t {
    int32_t frame_num = 0;
    int32_t frame_rem = 0;
    uint8_t *buf_pos = nullptr;
    uint32_t buf_left = 0;
    yvtof_frame_info_t *first_finfo = nullptr;
    std::vector<yvtof_frame_meta_t> *meta = nullptr;  // one record per frame delivered
    bool borrow = false;
    yv_fr_node_t *lent = nullptr;  // the block a borrow received
};

// The pair of application callbacks of a capture.
struct yvtof_cap_callbacks_t {
    yvtof_cb_frame_ready_t on_frame_ready = nullptr;
    yvtof_cb_error_t on_error = nullptr;
};

// Where a running session recording takes the stream bytes (set by the recorder). The event
// thread tests `on` without the lock; fn runs under mu, which a stop takes before it frees
// ctx.
struct yvtof_cap_tap_t {
    std::atomic<bool> on{false};
    std::mutex mu;
    void (*fn)(void *ctx, const uint8_t *data, int len) = nullptr;  // under mu
    void *ctx = nullptr;                                            // under mu
};

struct yvtof_cap_ctx {
    // The ring, allocated at open and freed at close once no transfer is in flight.
    libusb_transfer *xfers[YVTOF_XFER_NUM] = {};
    uint8_t *xfer_bufs[YVTOF_XFER_NUM] = {};
    std::atomic<int32_t> xfer_status[YVTOF_XFER_NUM];  // last completion status, for logs
    // Bulk transfers submitted and not yet completed (both); a start waits for 0.
    std::atomic<int32_t> xfers_in_flight{0};

    yv_stream_t *stream = nullptr;     // the parser, created at open
    yv_stream_state_t stream_state{};  // event thread only: counts seen at the last transfer
    uint32_t frame_count = 0;          // frames a capture asks for; 0: until stopped
    int32_t frames_left = 0;
    uint32_t bytes_issued = 0;

    std::atomic<uint8_t> capturing{0};  // the camera acknowledged a start, no stop yet
    // Held by the start that runs now: a second start meanwhile (another thread) is refused.
    std::atomic<bool> starting{false};
    // Both: stop request, time-outs since data last came, frames discarded, the pending
    // error and its argument, a stop asked by the error callback.
    std::atomic<int32_t> stop{1};
    std::atomic<int32_t> to_cnt{0};
    std::atomic<int32_t> discard_cnt{0};
    std::atomic<int32_t> err{0};
    std::atomic<int32_t> err_arg{0};
    std::atomic<uint8_t> force_stop{0};
    // The negative error that stopped this capture, kept after its report until the next
    // start: retrieval calls go on returning it, so a polling loop sees the capture is dead.
    std::atomic<int32_t> fatal{0};

    std::atomic<yvtof_cb_frame_ready_t> on_frame_ready{nullptr};
    std::atomic<yvtof_cb_error_t> on_error{nullptr};

    // Only wake waiters: advanced by every wake-up. Waiters count themselves in sleepers
    // (under wake_mutex) before they test it, so a wake-up with nobody asleep costs no lock
    // and no system call.
    std::mutex wake_mutex;
    std::condition_variable wake_cond;
    yvtof_wake_counter wake_gen;
    std::atomic<int32_t> sleepers{0};
    std::atomic<yvtof_fetch_req_t *> fetch_req{nullptr};

    // One handling pass at a time per device: a pass fills the fetch request of whichever
    // thread registered it, so two passes must never advance one request at once. Recursive
    // because a callback may itself make a retrieval call.
    std::recursive_mutex pass_mutex;
    std::atomic<uint32_t> last_frame_size{0};  // bytes of the last frame taken
    bool cut_reported = false;  // under pass_mutex: a cut frame was logged this capture
    // Frame bytes the passes copied into the callers' buffers (read by benchmarks).
    std::atomic<uint64_t> handoff_bytes{0};
    // Frame blocks lent to the application (yvtof_cap_borrow_frame) and not given back yet;
    // close takes back what is left.
    std::mutex lent_mutex;
    std::vector<yv_fr_node_t *> lent;  // under lent_mutex
    std::mutex finfo_mutex;            // guards cur_finfo
    yvtof_frame_info_t cur_finfo{};    // the last frame handed out
    // Metadata of the frames of the last fetch that returned (under meta_mutex); it keeps its
    // capacity, so frames allocate nothing once warm.
    std::mutex meta_mutex;
    std::vector<yvtof_frame_meta_t> last_meta;
    // The context frames are taken in (integration time in microseconds, modulation
    // frequency in kHz; 0 where the camera has none): written by the driver when it changes
    // them (yvtof_dev_note_frame_context), stamped by the event thread on arriving frames.
    std::atomic<uint32_t> frame_ctx[2] = {0, 0};
    // Arrival times are stamped on the frames (benchmarks turn it off to show its cost).
    std::atomic<bool> stamp_arrivals{true};

    // Event thread only: rate limit of the record of frames discarded (it can come with
    // every frame of a damaged stream).
    yv_log_limit discard_log;

    yvtof_cap_tap_t tap;
};
