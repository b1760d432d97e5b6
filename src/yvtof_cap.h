// Capture engine: keeps a ring of bulk-in transfers on endpoint 0x81 running while a device
// captures, feeds every completed transfer into the device's stream parser, turns transfer
// failures and discarded frames into a pending capture error, and wakes waiting threads. The
// ready-frame handling pass takes complete frames out of the parser and hands them to the
// fetch request of a waiting retrieval call and to the frame-ready callback. Its state is
// the device state's cap member (src/yvtof_cap_state.h); every call here takes the device
// state, which the caller keeps alive (a guard, or the open or close that owns it).
//
// Threads: on_transfer_event runs on the device's USB event thread only and never calls
// application code. Everything else runs on application threads; the handling pass (and with
// it both callbacks) runs only inside the retrieval calls, on the thread that made them.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>

#include "yvtof.h"
#include "yvtof_cap_state.h"

struct yvtof_dev_state;

constexpr unsigned YVTOF_CAP_FIRST_TIMEOUT_MS = 500;  // transfer i starts with (i + 1) x this
constexpr unsigned YVTOF_CAP_RESUBMIT_TIMEOUT_MS = 500;
constexpr int32_t YVTOF_CAP_MAX_TIMEOUTS = 64;  // the next one stops the capture
constexpr uint32_t YVTOF_CAP_FRAME_SLOT = 307200;
// How long a start (and a close) waits for the transfers of a previous capture to come back.
constexpr std::chrono::milliseconds YVTOF_CAP_DRAIN_WAIT{2000};

// Device open: the parser (YVTOF_DEFAULT_MAX_FRAMES frame slots) and the transfer ring with
// its buffers. False when memory is short (logged under fn); yvtof_cap_release undoes a
// partial open.
bool yvtof_cap_open(yvtof_dev_state *st, const char *fn);
// Frees the ring, the parser and the blocks still lent; only once no transfer is in flight
// (yvtof_cap_end said so) and while the link's libusb context still exists.
void yvtof_cap_release(yvtof_dev_state *st);

// Completion handler of the capture transfers (event thread). user_data is the device state.
void LIBUSB_CALL on_transfer_event(libusb_transfer *xfer);

// Ready-frame handling pass: reports a pending error to the error callback, then takes up to
// max_frames frames out of the parser in their blocks and delivers them, taking none once the
// deadline has passed. A fetch request receives one copy of each frame (the part that fits
// its buffer), a borrow the block itself; the frame-ready callback sees the whole frame: in
// the request's buffer when it fits there, else in its block. Every other block goes back to
// the pool. Returns the number of frames taken.
int _cap_handle_rdy_data(
    yvtof_dev_state *st, int max_frames,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Starts a capture: clears the previous capture's errors and the parser, submits the ring and
// sends the start command. 1 when the camera acknowledged it; 0 (logged) when st is null, a
// capture runs already, transfers of the previous one are still out, or the camera refused.
int _yvtof_cap_start(yvtof_dev_state *st);
// Stops a capture: no more resubmission, transfers cancelled, waiters woken, the stop command
// sent (capturing clears when the camera acknowledges it).
void _yvtof_cap_stop(yvtof_dev_state *st);
// 1 while a capture runs (the camera acknowledged the start and no stop since).
int yvtof_cap_running(const yvtof_dev_state *st);

// Inner fetch: up to frame_num frames back to back into buf, waiting until timeout_ms
// (0: do not wait). Returns frames delivered, -1 wrong arguments (st null) or another fetch
// already registered on the device, -2 not capturing, or the pending negative capture error.
int _yvtof_cap_get_frames(yvtof_dev_state *st, int frame_num, void *buf, uint32_t buf_size,
                          yvtof_frame_info_t *finfo, uint32_t timeout_ms);
// Lends the oldest frame in its block (waiting until timeout_ms, 0: not at all): frame
// receives its information and frame_data points into the block until yvtof_cap_give_back.
// 1 with a frame, 0 when none came, -1 wrong arguments or another fetch waiting, -2 not
// capturing, or the pending negative capture error (as _yvtof_cap_get_frames).
int yvtof_cap_borrow(yvtof_dev_state *st, yvtof_frame_t *frame, uint32_t timeout_ms);
// Gives a lent block back to the pool, found by the frame_data a borrow handed out: 1, or 0
// when no block of st lies there.
int yvtof_cap_give_back(yvtof_dev_state *st, const void *frame_data);
// Bytes of the raw frames the camera streams: the last frame's, else what the driver expects
// of its mode; 0 when unknown.
uint32_t yvtof_cap_raw_frame_size(yvtof_dev_state *st);

// Runs handling passes until the capture stops or timeout_ms (0: no limit) has passed, as
// yvtof_cap_wait: 1 when the capture ended, 0 on a time-out or when st does not capture.
int yvtof_cap_wait_frames(yvtof_dev_state *st, uint32_t timeout_ms);

// Frame slots of the parser (frames the ready list holds). Set only while no capture runs and
// no transfer is out: 0 (logged) otherwise; also forgets a frame count of the last capture.
int yvtof_cap_set_slots(yvtof_dev_state *st, uint32_t frames);
uint32_t yvtof_cap_slots(yvtof_dev_state *st);
// Installs both callbacks at once and returns the pair they replace (to put back later).
yvtof_cap_callbacks_t yvtof_cap_swap_callbacks(yvtof_dev_state *st, yvtof_cap_callbacks_t cbs);

// The recorder's tap: fn(ctx, bytes, len) runs on the event thread for every piece of stream
// that arrives, before the parser sees it, until cleared. Set returns false when a tap is set
// already. Clear returns the ctx it removed (nullptr when none); once it returns, fn runs no
// more. Application threads.
bool yvtof_cap_tap_set(yvtof_dev_state *st, void (*fn)(void *ctx, const uint8_t *data, int len),
                       void *ctx);
void *yvtof_cap_tap_clear(yvtof_dev_state *st);
bool yvtof_cap_tapped(const yvtof_dev_state *st);

// Metadata of the frames the last fetch returned (or, inside a frame-ready callback on this
// thread for st, of the callback's frame), as yvtof_cap_get_meta describes: up to meta_num
// records of stride bytes (filled up to the known fields), oldest first. Returns the count.
int yvtof_cap_meta(yvtof_dev_state *st, void *meta, int meta_num, size_t stride);

// Whether the event thread stamps arrival times on the frames (on unless a benchmark compares
// the capture without them: then the metadata's times are 0). Any thread.
void yvtof_cap_set_arrival_stamps(yvtof_dev_state *st, bool on);

// Deadline of a retrieval call begun at now: now truncated to microseconds, plus timeout_ms,
// with the nanoseconds carried into the seconds.
std::chrono::steady_clock::time_point yvtof_cap_deadline(std::chrono::steady_clock::time_point now,
                                                         uint32_t timeout_ms);

// For yvtof_dev_close, when it begins: no more resubmission, transfers cancelled, every
// thread waiting in a retrieval call woken. Any thread; the calls inside may still run.
void yvtof_cap_abort(yvtof_dev_state *st);
// Ends the capture for good before the USB link goes away (device close once no call is
// inside any more; a reset that makes the camera re-enumerate): sends the capture stop
// command when a capture runs and waits (up to 2 s, while the event thread still runs) for
// every transfer to come back. True when none is in flight any more; *stop_acked tells
// whether the camera acknowledged the stop command.
bool yvtof_cap_end(yvtof_dev_state *st, bool *stop_acked = nullptr);
