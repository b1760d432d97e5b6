// Internal state of an open device (behind yvtof_dev_t::h_dev), the guard that keeps it alive
// during a call, and the process-wide device pointers. The record is shared by the device,
// capture, retrieval and conversion modules; its head is the USB link record.
//
// Every public call that uses an open device holds a yvtof_dev_guard for its whole duration:
//
//     int yvtof_something(yvtof_dev_t *dev, ...) {
//         yvtof_dev_guard call(dev, __func__);   // logs "Device handler Is NULL!" if not open
//         if (!call) return 0;
//         yvtof_dev_state_t *st = call.state();  // valid until `call` goes out of scope
//         ...
//     }
//
// The guard counts the calls inside the device and keeps api_busy set while there is one.
// yvtof_dev_close refuses new guards, ends the calls inside (their control commands are
// cancelled, their status loops and re-opens give up, their capture waits wake up) and frees
// the state only after the last guard is gone. A close made on a thread that itself holds a
// guard of the device (from a frame-ready or error callback) is finished when that thread's
// outermost call returns. A call that loops or waits on its own (a data transfer, say) asks
// call.aborted() on every round and gives up when it turns true. Guards nest freely; no lock
// is held between the constructor and the destructor.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_cap.h"
#include "yvtof_driver.h"
#include "yvtof_ll.h"
#include "yvtof_record.h"

constexpr int YVTOF_XFER_NUM = 32;
constexpr int YVTOF_XFER_SIZE = 131072;
constexpr uint32_t YVTOF_DEFAULT_MAX_FRAMES = 10;

// Fetch request lent by a waiting retrieval call to the ready-frame handling pass.
struct yvtof_fetch_req_t {
    int32_t frame_num = 0;
    int32_t frame_rem = 0;
    uint8_t *buf_pos = nullptr;
    uint32_t buf_left = 0;
    yvtof_frame_info_t *first_finfo = nullptr;
};

struct yvtof_dev_state {
    yvtof_ll_dev_t ll;                 // must stay first
    yvtof_dev_t *dev = nullptr;        // the public record this state belongs to
    yvtof_driver_t *driver = nullptr;  // &driver_entry once bound
    yvtof_driver_t driver_entry{};     // this device's copy of its registry entry
    std::atomic<uint8_t> is_open{0};
    std::atomic<uint8_t> capturing{0};
    yv_stream_t *stream = nullptr;
    yv_stream_state_t stream_state{};  // event thread only
    yvtof_frame_info_t cur_finfo{};
    uint32_t cap_frame_num = 0;
    int32_t frames_left = 0;
    uint32_t bytes_issued = 0;
    libusb_transfer *xfers[YVTOF_XFER_NUM] = {};
    uint8_t *xfer_bufs[YVTOF_XFER_NUM] = {};
    // Written by the event thread and by application threads.
    std::atomic<int32_t> cap_stop{1};
    std::atomic<int32_t> to_cnt{0};
    std::atomic<int32_t> discard_cnt{0};
    std::atomic<int32_t> cap_err{0};
    std::atomic<uint8_t> cap_force_stop{0};
    std::atomic<int32_t> cap_err_arg{0};
    // Bulk transfers submitted and not yet completed; a start waits for 0.
    std::atomic<int32_t> xfers_in_flight{0};
    std::atomic<yvtof_cb_frame_ready_t> on_cap_frdy{nullptr};
    std::atomic<yvtof_cb_error_t> on_cap_err{nullptr};
    // Progress callback of flash transfers and its argument (written together under
    // progress_lock, read by the transferring thread).
    std::mutex progress_lock;
    yvtof_cb_progress_t on_progress = nullptr;
    void *progress_user = nullptr;
    std::condition_variable cap_cond;
    std::mutex cap_mutex;
    std::atomic<yvtof_fetch_req_t *> fetch_req{nullptr};
    yvtof_cap_ctx cap;  // the capture engine's own (src/yvtof_cap.h)
    // Calls inside the device and its close; under the guard lock of yvtof_dev.cpp.
    int users = 0;
    bool closing = false;         // close has begun: no new guard
    bool close_deferred = false;  // the last guard to leave finishes the close
    bool close_frees_record = false;
    yvtof_rec_hook rec;  // a running session recording (src/yvtof_record.h)
};

class yvtof_dev_guard {
  public:
    // fn names the call in the "Device handler Is NULL!" line logged when dev is not an open
    // device; nullptr fails without a message.
    explicit yvtof_dev_guard(yvtof_dev_t *dev, const char *fn = nullptr);
    ~yvtof_dev_guard();
    yvtof_dev_guard(const yvtof_dev_guard &) = delete;
    yvtof_dev_guard &operator=(const yvtof_dev_guard &) = delete;

    // True when the device is open and the call may go on.
    explicit operator bool() const { return st_ != nullptr; }
    yvtof_dev_state_t *state() const { return st_; }
    // True once a close has begun: whatever the call still waits for, it gives up.
    bool aborted() const;

  private:
    yvtof_dev_t *dev_ = nullptr;
    yvtof_dev_state_t *st_ = nullptr;
};

// Calls inside the device now (tests and diagnostics).
int yvtof_dev_users(const yvtof_dev_state_t *st);

// The most recently opened device (raw conversion calls use it).
extern std::atomic<yvtof_dev_t *> g_dev;

// api_busy lives in the public C record; every access goes through these.
inline void yvtof_set_busy(yvtof_dev_t *dev, uint8_t v) {
    std::atomic_ref<uint8_t>(dev->api_busy).store(v, std::memory_order_release);
}
inline uint8_t yvtof_get_busy(yvtof_dev_t *dev) {
    return std::atomic_ref<uint8_t>(dev->api_busy).load(std::memory_order_acquire);
}

// True when dev is an open device; otherwise logs "Device handler Is NULL!" under fn. Keeps
// nothing alive: a call takes a yvtof_dev_guard instead.
bool yvtof_dev_check(yvtof_dev_t *dev, const char *fn);

// Single-item parameter set used inside the library; the caller holds the guard.
int _yvtof_param_batch_set(yvtof_dev_t *dev, const yvtof_param_item_t *item);

// The state of dev, or nullptr when dev is null or not open. Keeps nothing alive.
yvtof_dev_state_t *yvtof_dev_state_of(yvtof_dev_t *dev);

// Register and parameter batches on a device state, for the modules inside the library (the
// public batch calls are wrappers over them). The caller keeps st alive: it holds a guard of
// the device, or it is the open or close that owns the state. A null st is a device that is
// not open: "Device handler Is NULL!" is logged under fn. Each call blocks on one control
// command (bounded by the link's command time-out, given up when a close begins), holds no
// lock of this module, and returns 1 on success, 0 on failure. fn names the call in the log
// lines; nullptr names the internal call.
int yvtof_dev_reg_read(yvtof_dev_state_t *st, uint8_t target, uint32_t reg_base, uint32_t *val_buf,
                       int reg_cnt, const char *fn = nullptr);
int yvtof_dev_reg_write(yvtof_dev_state_t *st, uint8_t target, uint32_t reg_base,
                        const uint32_t *val_buf, int reg_cnt, const char *fn = nullptr);
int yvtof_dev_param_get(yvtof_dev_state_t *st, yvtof_param_item_t *items, int cnt);
int yvtof_dev_param_set(yvtof_dev_state_t *st, const yvtof_param_item_t *items, int cnt);
// Resets target (DEV_RST_*) through the link; after DEV_RST_USB the device record's USB
// location is the camera's new one. A target that re-enumerates the camera (DEV_RST_SYS,
// DEV_RST_USB) is refused while capture transfers are in flight: the caller ends the capture
// first. Blocks for the reset (and, for DEV_RST_USB, the re-open). Returns 1 or 0.
int yvtof_dev_reset_target(yvtof_dev_state_t *st, uint32_t target, const char *fn = nullptr);
