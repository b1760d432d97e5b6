// Capture engine: keeps a ring of bulk-in transfers on endpoint 0x81 running while a device
// captures, feeds every completed transfer into the device's stream parser, turns transfer
// failures and discarded frames into a pending capture error, and wakes waiting threads. The
// ready-frame handling pass takes complete frames out of the parser and hands them to the
// fetch request of a waiting retrieval call and to the frame-ready callback.
//
// Threads: on_transfer_event runs on the device's USB event thread only and never calls
// application code. Everything else runs on application threads; the handling pass (and with
// it both callbacks) runs only inside the retrieval calls, on the thread that made them.
#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "yv_log.h"
#include "yvtof.h"

constexpr int YVTOF_CAP_XFER_NUM = 32;
constexpr unsigned YVTOF_CAP_FIRST_TIMEOUT_MS = 500;  // transfer i starts with (i + 1) x this
constexpr unsigned YVTOF_CAP_RESUBMIT_TIMEOUT_MS = 500;
constexpr int32_t YVTOF_CAP_MAX_TIMEOUTS = 64;  // the next one stops the capture
constexpr uint32_t YVTOF_CAP_FRAME_SLOT = 307200;
constexpr uint32_t YVTOF_CAP_SCRATCH_SIZE = 6220800;
// How long a start (and a close) waits for the transfers of a previous capture to come back.
constexpr std::chrono::milliseconds YVTOF_CAP_DRAIN_WAIT{2000};

// A wake-up generation; a copy is a snapshot of its value.
struct yvtof_wake_counter : std::atomic<uint64_t> {
    yvtof_wake_counter() : std::atomic<uint64_t>(0) {}
    yvtof_wake_counter(const yvtof_wake_counter &other) : std::atomic<uint64_t>(other.load()) {}
    yvtof_wake_counter &operator=(const yvtof_wake_counter &) = delete;
};

// The capture engine's own part of the device state (a member of yvtof_dev_state).
struct yvtof_cap_ctx {
    // One handling pass at a time per device: a pass fills the fetch request of whichever
    // thread registered it, so two passes must never advance one request at once. Recursive
    // because a callback may itself make a retrieval call.
    std::recursive_mutex pass_mutex;
    int pass_depth = 0;  // under pass_mutex
    // Whole copies of frames for the frame-ready callback when the application's buffer has
    // no room; under pass_mutex, grown to the largest frame seen, kept until close.
    std::unique_ptr<uint8_t[]> frdy_scratch;
    size_t frdy_scratch_size = 0;
    uint32_t last_frame_size = 0;  // under pass_mutex
    std::mutex finfo_mutex;        // guards the state's cur_finfo
    // Advanced by every wake-up. Waiters count themselves in sleepers (under cap_mutex)
    // before they test it, so a wake-up with nobody asleep costs no lock and no system call.
    yvtof_wake_counter wake_gen;
    std::atomic<int32_t> sleepers{0};
    // Event thread only: rate limit of the record of frames discarded (it can come with
    // every frame of a damaged stream).
    yv_log_limit discard_log;
    std::atomic<int32_t> xfer_status[YVTOF_CAP_XFER_NUM];  // last completion status, for logs
    // The negative error that stopped this capture, kept after its report until the next
    // start: retrieval calls go on returning it, so a polling loop sees the capture is dead.
    std::atomic<int32_t> fatal{0};
};

// Completion handler of the capture transfers (event thread). user_data is the device state.
void LIBUSB_CALL on_transfer_event(libusb_transfer *xfer);

// Ready-frame handling pass: reports a pending error to the error callback, then takes up to
// max_frames frames and delivers them, taking none once the deadline has passed. The
// frame-ready callback always sees a whole copy of its frame: in the fetch request's buffer
// when the frame fits there, else in the device's scratch buffer (the request then receives
// the part that fits). Returns the number of frames taken.
int _cap_handle_rdy_data(
    yvtof_dev_t *dev, int max_frames,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Inner fetch: up to frame_num frames back to back into buf, waiting until timeout_ms
// (0: do not wait). Returns frames delivered, -1 wrong arguments or another fetch already
// registered on the device, -2 not capturing, or the pending negative capture error.
// Holds its own guard of the device.
int _yvtof_cap_get_frames(yvtof_dev_t *dev, int frame_num, void *buf, uint32_t buf_size,
                          yvtof_frame_info_t *finfo, uint32_t timeout_ms);

// Deadline of a retrieval call begun at now: now truncated to microseconds, plus timeout_ms,
// with the nanoseconds carried into the seconds.
std::chrono::steady_clock::time_point yvtof_cap_deadline(std::chrono::steady_clock::time_point now,
                                                         uint32_t timeout_ms);

// For yvtof_dev_close, when it begins: no more resubmission, transfers cancelled, every
// thread waiting in a retrieval call woken. Any thread; the calls inside may still run.
void yvtof_cap_abort(yvtof_dev_state_t *st);
// Ends the capture for good before the USB link goes away (device close once no call is
// inside any more; a reset that makes the camera re-enumerate): sends the capture stop
// command when a capture runs and waits (up to 2 s, while the event thread still runs) for
// every transfer to come back. True when none is in flight any more; *stop_acked tells
// whether the camera acknowledged the stop command.
bool yvtof_cap_end(yvtof_dev_state_t *st, bool *stop_acked = nullptr);
