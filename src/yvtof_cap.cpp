// Capture engine and frame retrieval on a device state. See yvtof_cap.h for the threads.
//
// Locks, in the only order they are taken: a handling pass holds the device's pass_mutex and
// inside it the parser's lock, finfo_mutex or cap_mutex; nothing is taken while cap_mutex
// (the wake-up generation and the condition variable) is held.
#include "yvtof_cap.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "yv_copy.h"
#include "yv_error_name.h"
#include "yv_log.h"
#include "yv_stream.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"
#include "yvtof_ll.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int YVTOF_CAP_ALL_FRAMES = 0x7FFFFFFF;

int xfer_index(const yvtof_dev_state_t *st, const libusb_transfer *xfer) {
    for (int i = 0; i < YVTOF_XFER_NUM; ++i)
        if (st->cap.xfers[i] == xfer) return i;
    return -1;
}

// Event thread: hands stream bytes to a running recording.
void tap_bytes(yvtof_cap_tap_t &tap, const uint8_t *data, int len) {
    if (len <= 0 || !tap.on.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(tap.mu);
    if (tap.fn) tap.fn(tap.ctx, data, len);
}

// Wakes every thread waiting on wake_cond; the generation tells a waiter that something
// happened even when it was not yet asleep at the moment of the signal. The lock and the
// signal are only for threads asleep: one that counted itself in sleepers before reading
// the generation sees the new one, or is asleep and signalled (both sequentially consistent).
void wake_waiters(yvtof_dev_state_t *st) {
    st->cap.wake_gen.fetch_add(1);
    if (st->cap.sleepers.load() == 0) return;
    { std::lock_guard lock(st->cap.wake_mutex); }  // a waiter between its test and its sleep
    st->cap.wake_cond.notify_all();
}

// Waits on cap_cond (cap_mutex held in lock) until the generation moves from seen or
// until_pred holds, as condition_variable::wait_until; seen becomes the generation now.
template <class Pred>
bool wait_for_wake(yvtof_dev_state_t *st, std::unique_lock<std::mutex> &lock,
                   Clock::time_point deadline, uint64_t &seen, Pred until_pred) {
    st->cap.sleepers.fetch_add(1);
    auto woken = [&] { return st->cap.wake_gen.load() != seen || until_pred(); };
    const bool woke = deadline == Clock::time_point::max()
                          ? (st->cap.wake_cond.wait(lock, woken), true)
                          : st->cap.wake_cond.wait_until(lock, deadline, woken);
    st->cap.sleepers.fetch_sub(1);
    seen = st->cap.wake_gen.load();
    return woke;
}

// Frames the parser holds now (counted, not taken).
bool frames_ready(yvtof_dev_state_t *st) {
    return st->cap.stream && yv_stream_fetch_frames(st->cap.stream, nullptr, 0, 1, nullptr, 1) > 0;
}

uint64_t wake_gen(yvtof_dev_state_t *st) {
    return st->cap.wake_gen.load();
}

// Records of the event thread are written only when some target takes their level: the
// arguments of the per-transfer ones are not even gathered otherwise.
inline bool evt_log_on(unsigned level, const char *) {
    return yv_log_enabled(level);
}
#define YV_EVT_LOG(level, ...)                             \
    do {                                                   \
        if (evt_log_on(level)) yv_log(level, __VA_ARGS__); \
    } while (0)

// True for the one completion that stops a running capture. The other transfers still in
// flight then fail the same way (every one on a halted endpoint, say); they are the same
// failure and raise no further report.
bool stops_capture(yvtof_dev_state_t *st) {
    return st->cap.stop.exchange(1) == 0;
}

// A negative error stops the capture and replaces whatever is pending.
void raise_stop_error(yvtof_dev_state_t *st, int32_t code) {
    st->cap.err_arg.store(0);
    st->cap.err.store(code);
    st->cap.fatal.store(code);
}

// The discard warning never hides a pending negative error: that one tells the application
// that the capture has stopped.
void raise_discard(yvtof_dev_state_t *st, int32_t total) {
    int32_t cur = st->cap.err.load();
    while (cur >= 0) {
        st->cap.err_arg.store(total);
        if (st->cap.err.compare_exchange_weak(cur, YVTOF_ERR_CAP_FRAME_DISCARD)) return;
    }
}

void cancel_all(yvtof_dev_state_t *st, const char *fn, bool log) {
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        if (!st->cap.xfers[i]) continue;
        libusb_cancel_transfer(st->cap.xfers[i]);  // NOT_FOUND for one that is not in flight
        if (log)
            yv_log(YV_TRC, "[%s] trans[%d] cancel: status=%d\n", fn, i,
                   st->cap.xfer_status[i].load(std::memory_order_relaxed));
    }
}

// Cancels the transfers still in flight and waits, bounded, until every one has completed.
// A transfer in flight must never be filled or submitted again.
bool drain_transfers(yvtof_dev_state_t *st, const char *fn) {
    if (st->cap.xfers_in_flight.load() == 0) return true;
    st->cap.stop.store(1);
    cancel_all(st, fn, false);
    const auto until = Clock::now() + YVTOF_CAP_DRAIN_WAIT;
    while (st->cap.xfers_in_flight.load() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return st->cap.xfers_in_flight.load() == 0;
}

// Removes a fetch request from the device when the call that lent it returns. Taking the
// pass lock makes sure no other thread's handling pass is still writing into it.
class FetchRegistration {
  public:
    FetchRegistration(yvtof_dev_state_t *st, yvtof_fetch_req_t *req) : st_(st), req_(req) {}
    // Once unregistered no pass touches the request: its frames' metadata becomes what
    // yvtof_cap_meta answers, whatever the fetch returns.
    ~FetchRegistration() {
        std::lock_guard lock(st_->cap.pass_mutex);
        yvtof_fetch_req_t *expected = req_;
        st_->cap.fetch_req.compare_exchange_strong(expected, nullptr);
        std::lock_guard meta_lock(st_->cap.meta_mutex);
        st_->cap.last_meta.swap(*req_->meta);
    }
    FetchRegistration(const FetchRegistration &) = delete;
    FetchRegistration &operator=(const FetchRegistration &) = delete;

    int32_t remaining() const {
        std::lock_guard lock(st_->cap.pass_mutex);
        return req_->frame_rem;
    }
    int32_t delivered() const { return req_->frame_num - remaining(); }

  private:
    yvtof_dev_state_t *st_;
    yvtof_fetch_req_t *req_;
};

void report_pending_error(yvtof_dev_state_t *st) {
    const yvtof_cb_error_t on_err = st->cap.on_error.load();
    int32_t err = st->cap.err.load();
    if (!on_err || err == 0) return;
    const int32_t arg = st->cap.err_arg.load();
    yv_log(YV_TRC, "[%s] error cb invoke: %s\n", "_cap_handle_rdy_data", yv_error_name(err));
    if (!on_err(st->dev, err, arg)) {
        yv_log(YV_DBG, "[%s] error cb return false to stop capture\n", "_cap_handle_rdy_data");
        st->cap.stop.store(1);
        st->cap.force_stop.store(1);
    }
    // A newer error raised while the callback ran stays pending for the next pass.
    st->cap.err.compare_exchange_strong(err, 0);
}

// A frame block taken from the parser, given back to the pool unless released to a borrower.
struct GiveBack {
    void operator()(yv_fr_node_t *block) const { yv_stream_give_back(block); }
};
using BlockOwner = std::unique_ptr<yv_fr_node_t, GiveBack>;

// A frame cut to the fetch buffer: said once per capture, with both sizes (under pass_mutex).
void note_cut(yvtof_dev_state_t *st, uint32_t frame_size, uint32_t buf_size) {
    if (st->cap.cut_reported) return;
    st->cap.cut_reported = true;
    yv_log(YV_WRN,
           "[%s] frame of %u bytes cut to the %u bytes left in the buffer (yvtof_cap_frame_size "
           "tells the size)\n",
           "_yvtof_cap_get_frames", unsigned(frame_size), unsigned(buf_size));
}

int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Event thread: the arrival of the bytes about to be fed, and the context they were taken in.
void stamp_arrival(yvtof_dev_state_t *st) {
    yv_stream_arrival_t a;
    a.mono_ns = clock_ns(CLOCK_MONOTONIC);
    a.wall_ns = clock_ns(CLOCK_REALTIME);
    a.ctx[0] = st->cap.frame_ctx[0].load(std::memory_order_relaxed);
    a.ctx[1] = st->cap.frame_ctx[1].load(std::memory_order_relaxed);
    yv_stream_set_arrival(st->cap.stream, &a);
}

yvtof_frame_meta_t public_meta(const yv_stream_meta_t &m, const yv_stream_finfo_t &sinfo,
                               const yvtof_frame_info_t &info) {
    yvtof_frame_meta_t out{};
    out.size = sizeof out;
    out.frame_idx = info.frame_idx;
    out.header_seq = m.hdr_idx;
    out.lost_before = m.lost_before;
    out.first_byte_mono_ns = m.first_mono_ns;
    out.complete_mono_ns = m.done_mono_ns;
    out.first_byte_wall_ns = m.first_wall_ns;
    out.complete_wall_ns = m.done_wall_ns;
    std::memcpy(out.temps, sinfo.temps, sizeof out.temps);
    out.intg_time_us = m.ctx[0];
    out.mod_freq_khz = m.ctx[1];
    return out;
}

// What yvtof_cap_meta answers inside a frame-ready callback on this thread.
thread_local const yvtof_frame_meta_t *t_callback_meta = nullptr;
thread_local const yvtof_dev_state_t *t_callback_state = nullptr;

void describe_frame(yvtof_dev_state_t *st, const yv_stream_finfo_t &sinfo,
                    yvtof_frame_info_t *info) {
    yvtof_driver_t *drv = std::atomic_ref<yvtof_driver_t *>(st->driver).load();
    const bool ok =
        drv && drv->op && drv->op->frame_get_info && drv->op->frame_get_info(drv, info, &sinfo);
    if (!ok) {
        yv_log(YV_ERR, "[%s]  driver frame_get_info failed!\n", "_cap_handle_rdy_data");
        *info = yvtof_frame_info_t{};
    }
    std::lock_guard lock(st->cap.finfo_mutex);
    st->cap.cur_finfo = *info;
}

}  // namespace

Clock::time_point yvtof_cap_deadline(Clock::time_point now, uint32_t timeout_ms) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    int64_t sec = duration_cast<seconds>(since).count();
    const int64_t usec = duration_cast<microseconds>(since - seconds(sec)).count();
    sec += timeout_ms / 1000;
    int64_t nsec = usec * 1000 + int64_t(timeout_ms % 1000) * 1000000;
    if (nsec > 999999999) {
        nsec -= 1000000000;
        sec += 1;
    }
    return Clock::time_point(duration_cast<Clock::duration>(seconds(sec) + nanoseconds(nsec)));
}

// ---- event thread ----

void LIBUSB_CALL on_transfer_event(libusb_transfer *xfer) {
    // The state, not the application's record: the record may be gone, the state lives
    // until every transfer is back.
    auto *st = static_cast<yvtof_dev_state_t *>(xfer->user_data);
    if (!st) return;
    const int n = xfer_index(st, xfer);
    const int got = xfer->actual_length;
    // Read as a plain word: a status this library does not know must not be undefined.
    int status = 0;
    static_assert(sizeof status == sizeof xfer->status);
    std::memcpy(&status, &xfer->status, sizeof status);
    if (n >= 0) st->cap.xfer_status[n].store(status, std::memory_order_relaxed);
    YV_EVT_LOG(YV_TRC, "[%s] trans[%d]: txlen=%d, status = %d\n", __func__, n, got, status);

    bool check_stream = true;
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            tap_bytes(st->cap.tap, xfer->buffer, got);
            if (st->cap.stream && got > 0) {
                if (st->cap.stamp_arrivals.load(std::memory_order_relaxed)) stamp_arrival(st);
                yv_stream_feed_input(st->cap.stream, xfer->buffer, got);
            }
            // The count is of time-outs since data last came: a camera slower than the ring
            // turns (a frame every second or so) must not be taken for a silent one.
            if (got > 0) st->cap.to_cnt.store(0);
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            YV_EVT_LOG(YV_TRC, "[%s] trans[%d] cancelled (last_tx=%d), %d\n", __func__, n, got,
                       st->cap.stop.load());
            st->cap.stop.store(1);
            break;
        case LIBUSB_TRANSFER_TIMED_OUT: {
            // Bytes that did arrive before the time-out are stream bytes in order; dropping
            // them would only tear the frame they belong to.
            tap_bytes(st->cap.tap, xfer->buffer, got);
            if (got > 0 && st->cap.stream) {
                if (st->cap.stamp_arrivals.load(std::memory_order_relaxed)) stamp_arrival(st);
                yv_stream_feed_input(st->cap.stream, xfer->buffer, got);
            }
            const int32_t to = st->cap.to_cnt.fetch_add(1) + 1;
            YV_EVT_LOG(YV_DBG, "[%s] trans[%d] timeout (last_tx=%d, to_cnt=%d), %d\n", __func__, n,
                       got, to, st->cap.stop.load());
            if (to > YVTOF_CAP_MAX_TIMEOUTS && stops_capture(st)) {
                yv_log(YV_WRN, "[%s] trans[%d] timeout -> stop\n", __func__, n);
                raise_stop_error(st, YVTOF_ERR_CAP_TIMEOUT);
            }
            break;
        }
        case LIBUSB_TRANSFER_STALL:
            yv_log(YV_WRN, "[%s] trans[%d] stall (last_tx=%d)\n", __func__, n, got);
            if (stops_capture(st)) raise_stop_error(st, YVTOF_ERR_CAP_STALL);
            break;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_NO_DEVICE:
        case LIBUSB_TRANSFER_OVERFLOW:
            yv_log(YV_WRN, "[%s] trans[%d] error (%d) (last_tx=%d)\n", __func__, n, status, got);
            if (stops_capture(st)) raise_stop_error(st, YVTOF_ERR_CAP_ERROR);
            break;
        default:
            yv_log(YV_WRN, "[%s] trans[%d] unknown code: %d (last_tx=%d)\n", __func__, n, status,
                   got);
            if (stops_capture(st)) raise_stop_error(st, YVTOF_ERR_CAP_UNKNOWN);
            check_stream = false;
            break;
    }

    // Counts the parser keeps for its feeding thread: no lock per transfer.
    bool frame_ready = false, raised = false;
    if (check_stream && st->cap.stream) {
        yv_stream_state_t &last = st->cap.stream_state;
        uint32_t listed = 0, discarded = 0;
        yv_stream_feed_counts(st->cap.stream, &listed, &discarded);
        frame_ready = listed != last.frames_listed;
        if (discarded > last.frames_discarded) {
            if (st->cap.discard_log.admit(YV_DBG, __func__))
                yv_log(YV_DBG, "[%s] trans[%d] discard %d frames\n", __func__, n,
                       int(discarded - last.frames_discarded));
            st->cap.discard_cnt.store(int32_t(discarded));
            raise_discard(st, int32_t(discarded));
            raised = true;
        }
        last.frames_listed = listed;
        last.frames_discarded = discarded;
    }
    // Waiters wake for a new frame and for every error, the unknown one included (a waiter
    // without a time-out would otherwise sleep through the end of the capture); bytes that
    // complete no frame and raise nothing give them nothing to do, even while an earlier
    // error waits for its report (its own wake-up went out when it was raised).
    const bool data_only = status == LIBUSB_TRANSFER_COMPLETED && !raised;
    if (frame_ready || (st->cap.err.load() != 0 && !data_only)) wake_waiters(st);

    if (n < 0) return;  // not one of the ring's transfers
    if (check_stream && xfer->length > 0 && !st->cap.stop.load()) {
        YV_EVT_LOG(YV_TRC, "[%s] trans[%d] issue: size=%d \n", __func__, n, xfer->length);
        xfer->timeout = YVTOF_CAP_RESUBMIT_TIMEOUT_MS;
        const int rc = libusb_submit_transfer(xfer);
        if (rc == 0) return;  // still in flight
        yv_log(YV_ERR, "[%s] Unable to submit URB. libusb error code: %d\n", __func__, rc);
        // The ring may go on with fewer transfers, but not without the device or with none:
        // then nothing would ever arrive, and nothing would say why.
        const bool ring_lost = rc == LIBUSB_ERROR_NO_DEVICE || st->cap.xfers_in_flight.load() == 1;
        if (ring_lost && stops_capture(st)) {
            yv_log(YV_WRN, "[%s] trans[%d] cannot go on -> stop\n", __func__, n);
            raise_stop_error(st, YVTOF_ERR_CAP_ERROR);
            wake_waiters(st);
        }
    }
    st->cap.xfers_in_flight.fetch_sub(1);  // the transfer is back; nothing here touches it again
}

// ---- ready-frame handling pass ----

int _cap_handle_rdy_data(yvtof_dev_state_t *st, int max_frames, Clock::time_point deadline) {
    yvtof_dev_t *const dev = st->dev;
    std::lock_guard pass_lock(st->cap.pass_mutex);

    report_pending_error(st);
    if (st->cap.force_stop.load()) {
        yv_log(YV_TRC, "[%s] error callback force cap to stop\n", __func__);
        return 0;
    }
    if (max_frames <= 0 || !st->cap.stream) return 0;

    const bool timed = deadline != Clock::time_point::max();
    int taken = 0;
    bool filled_request = false;
    while (taken < max_frames) {
        // A closing device hands out nothing more: close waits for this pass.
        if (!st->is_open.load()) break;
        // A slow callback must not keep the caller past its deadline by more than one call.
        if (timed && Clock::now() >= deadline) break;
        // The frame leaves the parser in its block: the request gets one copy of it (or the
        // block itself, lent), the callback sees it where it lies.
        BlockOwner block(yv_stream_take_frame(st->cap.stream));
        if (!block) break;
        const yv_stream_finfo_t sinfo = block->finfo;
        const uint32_t size = block->d_len;
        st->cap.last_frame_size = sinfo.frame_size;

        yvtof_fetch_req_t *req = st->cap.fetch_req.load();
        const bool req_wants = req && req->frame_rem > 0;
        const yvtof_cb_frame_ready_t on_frdy = st->cap.on_frame_ready.load();
        uint8_t *frame_bytes = block->data();
        if (req_wants && !req->borrow && req->buf_pos && req->buf_left > 0) {
            const uint32_t n = std::min(req->buf_left, size);
            yv_copy_frame_bytes(req->buf_pos, block->data(), n);
            st->cap.handoff_bytes.fetch_add(n, std::memory_order_relaxed);
            if (n == size)
                frame_bytes = req->buf_pos;
            else
                note_cut(st, size, req->buf_left);
        }

        yvtof_frame_info_t info{};
        describe_frame(st, sinfo, &info);
        const yvtof_frame_meta_t meta = public_meta(block->meta, sinfo, info);

        if (req_wants) {
            if (req->frame_rem == req->frame_num && req->first_finfo) *req->first_finfo = info;
            if (!req->borrow && req->buf_pos && req->buf_left >= sinfo.frame_size) {
                req->buf_pos += sinfo.frame_size;
                req->buf_left -= sinfo.frame_size;
            }
            --req->frame_rem;
            if (req->meta) req->meta->push_back(meta);
            filled_request = true;
        }

        if (on_frdy) {
            yvtof_frame_t frame{info, frame_bytes};
            yv_log(YV_TRC, "[%s] frdy cb invoke: %u,%u\n", __func__, unsigned(info.frame_idx),
                   unsigned(info.frame_idx));
            const auto t0 = Clock::now();
            const yvtof_frame_meta_t *outer_meta = t_callback_meta;
            const yvtof_dev_state_t *outer_state = t_callback_state;
            t_callback_meta = &meta;
            t_callback_state = st;
            on_frdy(dev, &frame);
            t_callback_meta = outer_meta;
            t_callback_state = outer_state;
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            yv_log(YV_DBG, "[%s] frdy cb (%u,%u) spends: %d.%03u ms\n", __func__,
                   unsigned(info.frame_idx), unsigned(info.frame_idx), int(us / 1000),
                   unsigned(us % 1000));
        }
        // A lent block now belongs to the borrowing call.
        if (req_wants && req->borrow) req->lent = block.release();
        ++taken;
    }
    yvtof_fetch_req_t *req = st->cap.fetch_req.load();
    yv_log(YV_TRC, "[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", __func__, unsigned(taken),
           max_frames, req ? int(req->frame_rem) : max_frames);
    // The request may belong to a thread that waits for its frames on another thread's pass.
    if (filled_request) wake_waiters(st);
    return taken;
}

// ---- capture control ----

int _yvtof_cap_start(yvtof_dev_state_t *st) {
    if (!st || !st->is_open.load() || !st->ll.handle) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", __func__);
        return 0;
    }
    // One start at a time: a second one (another thread's) would refill transfers that the
    // first has just submitted.
    bool idle = false;
    if (!st->cap.starting.compare_exchange_strong(idle, true)) {
        yv_log(YV_WRN, "[%s] capture is already running\n", __func__);
        return 0;
    }
    struct EndOfStart {
        std::atomic<bool> &starting;
        ~EndOfStart() { starting.store(false); }
    } end_of_start{st->cap.starting};
    // A running capture keeps its transfers in flight; they are never refilled.
    if (st->cap.capturing.load() && !st->cap.stop.load()) {
        yv_log(YV_WRN, "[%s] capture is already running\n", __func__);
        return 0;
    }
    if (!drain_transfers(st, __func__)) {
        yv_log(YV_ERR, "[%s] %d transfers of the previous capture are still in flight\n", __func__,
               int(st->cap.xfers_in_flight.load()));
        return 0;
    }
    if (libusb_clear_halt(st->ll.handle, YVTOF_EP_BULK_IN) < 0)
        yv_log(YV_ERR, "[%s]  Clear halt failed on EP: %0x!\r\n", __func__,
               unsigned(YVTOF_EP_BULK_IN));

    yv_stream_cfg_t cfg{};
    if (!st->cap.stream || yv_stream_get_cfg(st->cap.stream, &cfg)->max_frames <= 1) {
        yv_log(YV_ERR, "[%s]  capture buffer not set or size is not correct \n", __func__);
        return 0;
    }
    yv_log(YV_TRC, "[%s] Enter ... \n", __func__);

    // Nothing is in flight now, so the event thread does not touch any of this.
    st->cap.to_cnt.store(0);
    st->cap.force_stop.store(0);
    st->cap.err.store(0);
    st->cap.err_arg.store(0);
    st->cap.fatal.store(0);
    st->cap.discard_cnt.store(0);
    st->cap.stream_state = yv_stream_state_t{};
    st->cap.stop.store(0);
    st->cap.discard_log.flush(YV_DBG);
    yv_stream_reset(st->cap.stream);
    {
        std::lock_guard pass_lock(st->cap.pass_mutex);
        st->cap.cut_reported = false;
    }

    st->cap.frames_left = st->cap.frame_count ? int32_t(st->cap.frame_count) : -1;
    st->cap.bytes_issued = 0;
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        libusb_transfer *xfer = st->cap.xfers[i];
        const uint32_t before = st->cap.bytes_issued;
        st->cap.bytes_issued += YVTOF_XFER_SIZE;
        if (!xfer || !st->cap.xfer_bufs[i]) {
            yv_log(YV_ERR, "[%s] trans[%d] issue failed\n", __func__, i);
            continue;
        }
        libusb_fill_bulk_transfer(xfer, st->ll.handle, YVTOF_EP_BULK_IN, st->cap.xfer_bufs[i],
                                  YVTOF_XFER_SIZE, on_transfer_event, st,
                                  unsigned(i + 1) * YVTOF_CAP_FIRST_TIMEOUT_MS);
        st->cap.xfer_status[i].store(0, std::memory_order_relaxed);
        st->cap.xfers_in_flight.fetch_add(1);
        if (libusb_submit_transfer(xfer) < 0) {
            st->cap.xfers_in_flight.fetch_sub(1);
            yv_log(YV_ERR, "[%s] trans[%d] issue failed\n", __func__, i);
        } else {
            yv_log(YV_TRC, "[%s] trans[%d] issue: txlen=%d (rem=%u frame)\n", __func__, i,
                   YVTOF_XFER_SIZE, 0xFFFFFFFFu - before);
        }
    }

    yv_log(YV_DBG, "[%s] issue start cmd\n", __func__);
    const int ack = yvtof_ll_cap_start(&st->ll, st->cap.frame_count);
    if (ack) {
        st->cap.capturing.store(1);
    } else {
        yv_log(YV_WRN, "[%s] yvtof_ll_cap_start failed\n", __func__);
        st->cap.stop.store(1);  // before the cancel, so no completion resubmits meanwhile
        cancel_all(st, __func__, true);
    }
    return ack ? 1 : 0;
}

void _yvtof_cap_stop(yvtof_dev_state_t *st) {
    yv_log(YV_TRC, "[%s] Enter\n", __func__);
    st->cap.stop.store(1);
    cancel_all(st, __func__, true);
    wake_waiters(st);
    if (yvtof_ll_cap_stop(&st->ll)) st->cap.capturing.store(0);
    yv_log(YV_TRC, "[%s] Exit\n", __func__);
}

int yvtof_cap_running(const yvtof_dev_state_t *st) {
    return st->cap.capturing.load() ? 1 : 0;
}

int yvtof_cap_set_slots(yvtof_dev_state_t *st, uint32_t frames) {
    const char *fn = "yvtof_cap_set_frame_buffer";
    if (!st || st->cap.capturing.load() || !st->cap.stream || !drain_transfers(st, fn)) {
        yv_log(YV_ERR,
               "[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
               fn);
        return 0;
    }
    const yv_stream_cfg_t cfg{frames};
    yv_stream_set_cfg(st->cap.stream, &cfg);
    yv_log(YV_DBG, "[%s] frame buffer: %d frames\n", fn, int(cfg.max_frames));
    st->cap.frame_count = 0;
    return 1;
}

uint32_t yvtof_cap_slots(yvtof_dev_state_t *st) {
    yv_stream_cfg_t cfg{};
    return st->cap.stream ? yv_stream_get_cfg(st->cap.stream, &cfg)->max_frames : 0;
}

yvtof_cap_callbacks_t yvtof_cap_swap_callbacks(yvtof_dev_state_t *st, yvtof_cap_callbacks_t cbs) {
    yvtof_cap_callbacks_t old;
    old.on_frame_ready = st->cap.on_frame_ready.exchange(cbs.on_frame_ready);
    old.on_error = st->cap.on_error.exchange(cbs.on_error);
    return old;
}

// ---- frame retrieval ----

namespace {

// The fetch itself, for a request filled in by the caller (frames into a buffer, or a borrow):
// registers it, waits for its frames until timeout_ms has passed and runs the passes that fill
// it. Results as _yvtof_cap_get_frames.
int run_fetch(yvtof_dev_state_t *st, yvtof_fetch_req_t &req, uint32_t timeout_ms) {
    const char *fn = "_yvtof_cap_get_frames";
    const auto deadline = yvtof_cap_deadline(Clock::now(), timeout_ms);
    // The metadata of this fetch's frames, filled by whichever thread's pass serves it; kept
    // per thread so that it allocates nothing once warm.
    thread_local std::vector<yvtof_frame_meta_t> t_fetch_meta;
    t_fetch_meta.clear();
    req.meta = &t_fetch_meta;
    yvtof_fetch_req_t *none = nullptr;
    if (!st->cap.fetch_req.compare_exchange_strong(none, &req)) {
        yv_log(YV_ERR, "[%s] another fetch is already waiting on this device\n", fn);
        return -1;
    }
    FetchRegistration reg(st, &req);
    uint64_t seen = wake_gen(st);

    const int32_t err = st->cap.err.load();
    if (err < 0) {
        _cap_handle_rdy_data(st, req.frame_num);
        return err;
    }
    // Reported already (to the error callback), and the capture is still dead: say so again
    // rather than 0 for ever.
    const int32_t fatal = st->cap.fatal.load();
    if (fatal < 0 && st->cap.capturing.load()) {
        _cap_handle_rdy_data(st, req.frame_num);
        return fatal;
    }

    if (timeout_ms != 0) {
        bool took = true;  // a pass that took nothing leaves the next turn to the wait
        while (!st->cap.stop.load()) {
            // Frames already waiting in the parser are taken without waiting for a signal.
            if (!(took && frames_ready(st))) {
                bool woke;
                {
                    std::unique_lock lock(st->cap.wake_mutex);
                    woke = wait_for_wake(st, lock, deadline, seen, [&] {
                        return st->cap.stop.load() || !st->is_open.load();
                    });
                }
                if (!woke) {
                    yv_log(YV_INF, "[%s]  timeout ... (%s)\n", fn, std::strerror(ETIMEDOUT));
                    break;
                }
                // Closed while waiting: return what was delivered, run nothing more.
                if (!st->is_open.load()) return reg.delivered();
            } else if (Clock::now() >= deadline) {
                break;
            }
            took = _cap_handle_rdy_data(st, reg.remaining()) > 0;
            if (reg.remaining() == 0) break;
        }
    } else if (!st->cap.stop.load()) {
        std::lock_guard lock(st->cap.wake_mutex);  // no waiting
    }
    if (!st->is_open.load()) return reg.delivered();

    if (st->cap.capturing.load()) {
        _cap_handle_rdy_data(st, reg.remaining());
        return reg.delivered();
    }
    yv_log(YV_TRC, "[%s] device is not capturing\n", fn);
    _cap_handle_rdy_data(st, reg.remaining());
    return -2;
}

}  // namespace

int _yvtof_cap_get_frames(yvtof_dev_state_t *st, int frame_num, void *buf, uint32_t buf_size,
                          yvtof_frame_info_t *finfo, uint32_t timeout_ms) {
    if (!st || frame_num <= 0) {
        yv_log(YV_DBG, "[%s] Wrong params\n", __func__);
        return -1;
    }
    yv_log(YV_TRC, "[%s] frame_num = %d, timeout_msec=%d\n", __func__, frame_num, int(timeout_ms));

    yvtof_fetch_req_t req;
    req.frame_num = frame_num;
    req.frame_rem = frame_num;
    req.buf_pos = static_cast<uint8_t *>(buf);
    req.buf_left = buf ? buf_size : 0;
    req.first_finfo = finfo;
    return run_fetch(st, req, timeout_ms);
}

int yvtof_cap_borrow(yvtof_dev_state_t *st, yvtof_frame_t *frame, uint32_t timeout_ms) {
    const char *fn = "yvtof_cap_borrow_frame";
    if (!st || !frame) {
        yv_log(YV_DBG, "[%s] Wrong params\n", fn);
        return -1;
    }
    frame->frame_info = yvtof_frame_info_t{};
    frame->frame_data = nullptr;
    // Room in the list of lent blocks first: once a block is taken nothing may fail.
    try {
        std::lock_guard lock(st->cap.lent_mutex);
        st->cap.lent.reserve(st->cap.lent.size() + 1);
    } catch (...) {
        yv_log(YV_ERR, "[%s] malloc failed\n", fn);
        return -1;
    }
    yvtof_fetch_req_t req;
    req.frame_num = 1;
    req.frame_rem = 1;
    req.borrow = true;
    req.first_finfo = &frame->frame_info;
    const int got = run_fetch(st, req, timeout_ms);
    if (got != 1 || !req.lent) {
        // An error reported after the pass took the frame: it is lost, as a fetched one is.
        yv_stream_give_back(req.lent);
        frame->frame_info = yvtof_frame_info_t{};
        return got == 1 ? 0 : got;
    }
    {
        std::lock_guard lock(st->cap.lent_mutex);
        st->cap.lent.push_back(req.lent);
    }
    frame->frame_data = req.lent->data();
    return 1;
}

int yvtof_cap_give_back(yvtof_dev_state_t *st, const void *frame_data) {
    if (!st || !frame_data) return 0;
    yv_fr_node_t *block = nullptr;
    {
        std::lock_guard lock(st->cap.lent_mutex);
        auto &lent = st->cap.lent;
        const auto it = std::find_if(lent.begin(), lent.end(), [&](const yv_fr_node_t *b) {
            return b->data() == static_cast<const uint8_t *>(frame_data);
        });
        if (it == lent.end()) return 0;
        block = *it;
        lent.erase(it);
    }
    yv_stream_give_back(block);
    return 1;
}

uint32_t yvtof_cap_raw_frame_size(yvtof_dev_state_t *st) {
    if (!st) return 0;
    // The frames that came tell best (a camera may have changed its mode).
    if (const uint32_t seen = st->cap.last_frame_size.load()) return seen;
    yvtof_driver_t *drv = std::atomic_ref<yvtof_driver_t *>(st->driver).load();
    return drv && drv->op && drv->op->raw_frame_size ? drv->op->raw_frame_size(drv) : 0;
}

int yvtof_cap_wait_frames(yvtof_dev_state_t *st, uint32_t timeout_ms) {
    const char *fn = "yvtof_cap_wait";
    yv_log(YV_DBG, "[%s] timeout_msec=%d\n", fn, int(timeout_ms));
    if (!st) {
        yv_log(YV_DBG, "[%s] Wrong params\n", fn);
        return 0;
    }
    if (!st->cap.capturing.load()) {
        yv_log(YV_DBG, "[%s] device is not capturing\n", fn);
        return 0;
    }
    const auto deadline = yvtof_cap_deadline(Clock::now(), timeout_ms);
    // Every pass stops at the deadline too: a callback slower than the frame rate would
    // otherwise keep one pass going for ever.
    const auto pass_deadline = timeout_ms ? deadline : Clock::time_point::max();
    uint64_t seen = wake_gen(st);
    int result = 1;

    if (!(st->cap.err.load() < 0 || st->cap.stop.load())) {
        bool took = true;  // a pass that took nothing leaves the next turn to the wait
        while (!st->cap.stop.load()) {
            if (took && frames_ready(st)) {  // served before sleeping
                took = _cap_handle_rdy_data(st, YVTOF_CAP_ALL_FRAMES, pass_deadline) > 0;
                if (timeout_ms != 0 && Clock::now() >= deadline) {
                    yv_log(YV_INF, "[%s]  timeout ...\n", fn);
                    result = 0;
                    break;
                }
                continue;
            }
            bool woke = true;
            {
                std::unique_lock lock(st->cap.wake_mutex);
                woke =
                    wait_for_wake(st, lock, timeout_ms ? deadline : Clock::time_point::max(), seen,
                                  [&] { return st->cap.stop.load() || !st->is_open.load(); });
            }
            if (!woke) {
                yv_log(YV_INF, "[%s]  timeout ...\n", fn);
                result = 0;
                break;
            }
            if (!st->is_open.load()) return 1;  // closed: the capture is over
            took = _cap_handle_rdy_data(st, YVTOF_CAP_ALL_FRAMES, pass_deadline) > 0;
            if (timeout_ms != 0 && Clock::now() >= deadline && !st->cap.stop.load()) {
                yv_log(YV_INF, "[%s]  timeout ...\n", fn);
                result = 0;
                break;
            }
        }
    }
    if (st->is_open.load()) _cap_handle_rdy_data(st, YVTOF_CAP_ALL_FRAMES, pass_deadline);
    return result;
}

// ---- recorder tap ----

bool yvtof_cap_tap_set(yvtof_dev_state_t *st, void (*fn)(void *, const uint8_t *, int), void *ctx) {
    std::lock_guard lock(st->cap.tap.mu);
    if (st->cap.tap.fn) return false;
    st->cap.tap.fn = fn;
    st->cap.tap.ctx = ctx;
    st->cap.tap.on.store(true);
    return true;
}

void *yvtof_cap_tap_clear(yvtof_dev_state_t *st) {
    std::lock_guard lock(st->cap.tap.mu);
    void *ctx = st->cap.tap.ctx;
    st->cap.tap.fn = nullptr;
    st->cap.tap.ctx = nullptr;
    st->cap.tap.on.store(false);
    return ctx;
}

bool yvtof_cap_tapped(const yvtof_dev_state_t *st) {
    return st->cap.tap.on.load();
}

// ---- device open and close ----

bool yvtof_cap_open(yvtof_dev_state_t *st, const char *fn) {
    const yv_stream_cfg_t stream_cfg{YVTOF_DEFAULT_MAX_FRAMES};
    st->cap.stream = yv_stream_create(&stream_cfg);
    if (!st->cap.stream) {
        yv_log(YV_ERR, "[%s] yv_stream_create failed\n", fn);
        return false;
    }
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        st->cap.xfers[i] = libusb_alloc_transfer(0);
        st->cap.xfer_bufs[i] = static_cast<uint8_t *>(std::malloc(YVTOF_XFER_SIZE));
        if (!st->cap.xfers[i] || !st->cap.xfer_bufs[i]) {
            yv_log(YV_ERR, "[%s] malloc failed!\n", fn);
            return false;
        }
    }
    return true;
}

void yvtof_cap_release(yvtof_dev_state_t *st) {
    {
        // Blocks still lent to the application go with the device.
        std::lock_guard lock(st->cap.lent_mutex);
        for (yv_fr_node_t *block : st->cap.lent) yv_stream_give_back(block);
        st->cap.lent.clear();
    }
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        libusb_free_transfer(st->cap.xfers[i]);
        std::free(st->cap.xfer_bufs[i]);
        st->cap.xfers[i] = nullptr;
        st->cap.xfer_bufs[i] = nullptr;
    }
    if (st->cap.stream) yv_stream_destroy(st->cap.stream);
    st->cap.stream = nullptr;
}

void yvtof_cap_abort(yvtof_dev_state_t *st) {
    st->cap.stop.store(1);
    cancel_all(st, __func__, false);
    wake_waiters(st);
}

bool yvtof_cap_end(yvtof_dev_state_t *st, bool *stop_acked) {
    if (stop_acked) *stop_acked = true;
    if (st->cap.capturing.load()) {
        _yvtof_cap_stop(st);
        if (stop_acked) *stop_acked = !st->cap.capturing.load();
    }
    // Not acknowledged (a camera on its way off the bus): it is over all the same.
    st->cap.capturing.store(0);
    if (drain_transfers(st, __func__)) {
        st->cap.discard_log.flush(YV_DBG);  // the event thread is done with it
        return true;
    }
    yv_log(YV_WRN, "[%s] %d capture transfers did not come back\n", __func__,
           int(st->cap.xfers_in_flight.load()));
    return false;
}

int yvtof_cap_meta(yvtof_dev_state_t *st, void *meta, int meta_num, size_t stride) {
    if (!st || !meta || meta_num <= 0) return 0;
    const size_t fill = std::min(stride, sizeof(yvtof_frame_meta_t));
    auto put = [&](int i, const yvtof_frame_meta_t &m) {
        auto *slot = static_cast<uint8_t *>(meta) + size_t(i) * stride;
        std::memcpy(slot, &m, fill);
        const auto filled = uint32_t(fill);
        std::memcpy(slot, &filled, sizeof filled);
    };
    if (t_callback_meta && t_callback_state == st) {
        put(0, *t_callback_meta);
        return 1;
    }
    std::lock_guard lock(st->cap.meta_mutex);
    const int n = int(std::min<size_t>(size_t(meta_num), st->cap.last_meta.size()));
    for (int i = 0; i < n; ++i) put(i, st->cap.last_meta[size_t(i)]);
    return n;
}

void yvtof_cap_set_arrival_stamps(yvtof_dev_state_t *st, bool on) {
    if (st) st->cap.stamp_arrivals.store(on, std::memory_order_relaxed);
}
