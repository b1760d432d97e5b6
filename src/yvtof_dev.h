// Internal state of an open device (behind yvtof_dev_t::h_dev), the guard that keeps it alive
// during a call, and the register and parameter batches that the modules inside the library
// use. The record is shared by the device, capture, retrieval and conversion modules; its
// head is the USB link record, the capture engine keeps its own part (src/yvtof_cap_state.h).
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
// yvtof_dev_close refuses new guards (yvtof_dev_begin_close), ends the calls inside (their
// control commands are cancelled, their status loops and re-opens give up, their capture
// waits wake up) and frees the state only after the last guard is gone. A close made on a
// thread that itself holds a guard of the device (from a frame-ready or error callback) is
// finished when that thread's outermost call returns: the guard then runs the state's
// finish_close hook, which the open set. A call that loops or waits on its own (a data
// transfer, say) asks call.aborted() on every round and gives up when it turns true. Guards
// nest freely; no lock is held between the constructor and the destructor.
//
// Process-wide state: g_dev (the most recently opened device) and the guard lock of
// src/yvtof_dev.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "yvtof.h"
#include "yvtof_cap_state.h"
#include "yvtof_driver.h"
#include "yvtof_ll.h"

struct yvtof_dev_state {
    yvtof_ll_dev_t ll;                 // must stay first
    yvtof_dev_t *dev = nullptr;        // the public record this state belongs to
    yvtof_driver_t *driver = nullptr;  // &driver_entry once bound
    yvtof_driver_t driver_entry{};     // this device's copy of its registry entry
    std::atomic<uint8_t> is_open{0};
    // Progress callback of flash transfers and its argument (written together under
    // progress_lock, read by the transferring thread).
    std::mutex progress_lock;
    yvtof_cb_progress_t on_progress = nullptr;
    void *progress_user = nullptr;
    yvtof_cap_ctx cap;  // the capture engine's own (src/yvtof_cap_state.h)
    // Finishes a close once no call is inside any more (set by the open; the guard runs it
    // for a close deferred from inside a call). free_record: the public record goes too.
    void (*finish_close)(yvtof_dev_t *dev, yvtof_dev_state *st, bool free_record) = nullptr;
    // Calls inside the device and its close; under the guard lock of yvtof_dev.cpp.
    int users = 0;
    bool closing = false;         // close has begun: no new guard
    bool close_deferred = false;  // the last guard to leave finishes the close
    bool close_frees_record = false;
};

// The driver's word on the context of the frames that arrive from now on: word 0 the
// integration time in microseconds, word 1 the modulation frequency in kHz (see the capture
// state's frame_ctx). Any thread.
inline void yvtof_dev_note_frame_context(yvtof_dev_state *st, int word, uint32_t value) {
    if (st && (word == 0 || word == 1))
        st->cap.frame_ctx[word].store(value, std::memory_order_relaxed);
}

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
// Clears g_dev when it names dev: closing one camera must not leave another open camera
// without it.
void yvtof_dev_forget(yvtof_dev_t *dev);

// api_busy lives in the public C record; every access goes through these.
inline void yvtof_set_busy(yvtof_dev_t *dev, uint8_t v) {
    std::atomic_ref<uint8_t>(dev->api_busy).store(v, std::memory_order_release);
}
inline uint8_t yvtof_get_busy(yvtof_dev_t *dev) {
    return std::atomic_ref<uint8_t>(dev->api_busy).load(std::memory_order_acquire);
}

// h_dev lives in the public C record and is read by calls on other threads while close
// clears it, so every access goes through these. The state stored, open or not; keeps
// nothing alive.
yvtof_dev_state_t *yvtof_dev_stored_state(yvtof_dev_t *dev);
void yvtof_dev_store_state(yvtof_dev_t *dev, yvtof_dev_state_t *st);

// The state of dev, or nullptr when dev is null or not open. Keeps nothing alive.
yvtof_dev_state_t *yvtof_dev_state_of(yvtof_dev_t *dev);

// True when dev is an open device; otherwise logs "Device handler Is NULL!" under fn. Keeps
// nothing alive: a call takes a yvtof_dev_guard instead.
bool yvtof_dev_check(yvtof_dev_t *dev, const char *fn);

// The first step of a close, under the guard lock: refuses new guards. Returns false (and
// changes nothing) when a close has begun already; *calls_here tells how many guards of st
// this very thread holds (a close from inside a callback).
bool yvtof_dev_begin_close(yvtof_dev_state_t *st, int *calls_here);
// The close goes on from inside a call: the last guard to leave runs st->finish_close.
void yvtof_dev_defer_close(yvtof_dev_state_t *st, bool free_record);
// Waits until no call is inside st any more; logs "api wait timeout" under fn (once) when
// that takes longer than a few seconds, and goes on waiting: only an application callback
// can still be running then.
void yvtof_dev_wait_calls_out(yvtof_dev_state_t *st, const char *fn);
// True while a close of st has begun (it may still wait for calls inside).
bool yvtof_dev_closing(const yvtof_dev_state_t *st);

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
// Binds st's own driver entry to the table entry of its product (st->dev's product text) and
// gives the driver the port of this camera (the batches below on st). The bound entry, or
// nullptr when no driver takes the product.
yvtof_driver_t *yvtof_dev_bind_driver(yvtof_dev_state_t *st);

// The record's USB location from the link's.
void yvtof_dev_copy_location(yvtof_dev_t *dev, const yvtof_ll_dev_t &ll);
