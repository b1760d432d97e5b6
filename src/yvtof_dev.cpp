// The bottom of the device: the state record's guard, the steps of a close that the
// lifecycle (src/yvtof_device.cpp) takes, and the register, parameter and reset batches on a
// state. Nothing here calls a public entry point or a module above it; a close deferred from
// inside a call is finished through the state's finish_close hook.
//
// Process-wide state: g_dev, the most recently opened device; the guard lock and, per thread,
// the list of guards that thread holds.
#include "yvtof_dev.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "yv_log.h"
#include "yvtof_ll.h"
#include "yvtof_reply.h"

std::atomic<yvtof_dev_t *> g_dev{nullptr};

namespace {

// After this long a close says that a call keeps it waiting (and goes on waiting).
constexpr auto kBusyWarnAfter = std::chrono::seconds(3);
constexpr uint32_t kMaxResetTarget = 8;
constexpr int kValueSize = 18;

// The guard lock: users, closing and close_deferred of every device state, and the wake-up
// of a close that waits for the calls inside.
std::mutex g_guard_lock;
std::condition_variable g_guard_left;
// Device states on which this thread holds guards, once per guard.
thread_local std::vector<const yvtof_dev_state_t *> tl_guards;

int guards_held_here(const yvtof_dev_state_t *st) {
    return int(std::count(tl_guards.begin(), tl_guards.end(), st));
}

void encode_param(uint8_t *rec, const yvtof_param_item_t &item) {
    rec[0] = static_cast<uint8_t>(item.param_id & 0xFF);
    rec[1] = item.param_vsize;
    std::memcpy(rec + 2, item.param_val, kValueSize);
}

// A count outside 0..65535 is a caller's bug: taken as 16 bits it would move a different
// number of registers than the caller's buffer is made for.
bool register_count_ok(int reg_cnt, const char *fn) {
    if (reg_cnt >= 0 && reg_cnt <= 0xFFFF) return true;
    yv_log(YV_ERR, "[%s] wrong register count: %d\n", fn, reg_cnt);
    return false;
}

}  // namespace

yvtof_dev_state_t *yvtof_dev_stored_state(yvtof_dev_t *dev) {
    return std::atomic_ref<yvtof_dev_state_t *>(dev->h_dev).load(std::memory_order_acquire);
}

void yvtof_dev_store_state(yvtof_dev_t *dev, yvtof_dev_state_t *st) {
    std::atomic_ref<yvtof_dev_state_t *>(dev->h_dev).store(st, std::memory_order_release);
}

void yvtof_dev_forget(yvtof_dev_t *dev) {
    yvtof_dev_t *expected = dev;
    g_dev.compare_exchange_strong(expected, nullptr);
}

void yvtof_dev_copy_location(yvtof_dev_t *dev, const yvtof_ll_dev_t &ll) {
    dev->usb_bus_num = ll.usb_bus_num;
    dev->usb_port_num = ll.usb_port_num;
    dev->usb_addr = ll.usb_addr;
    dev->usb_speed = ll.usb_speed;
    dev->usb_loc_valid = ll.usb_loc_valid;
}

yvtof_dev_guard::yvtof_dev_guard(yvtof_dev_t *dev, const char *fn) : dev_(dev) {
    if (dev_) {
        std::lock_guard lock(g_guard_lock);
        yvtof_dev_state_t *st = yvtof_dev_stored_state(dev_);
        if (st && !st->closing && st->is_open.load()) {
            ++st->users;
            tl_guards.push_back(st);
            yvtof_set_busy(dev_, 1);
            st_ = st;
        }
    }
    if (!st_ && fn) yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
}

yvtof_dev_guard::~yvtof_dev_guard() {
    if (!st_) return;
    bool finish = false;
    bool free_record = false;
    {
        std::lock_guard lock(g_guard_lock);
        tl_guards.erase(std::find(tl_guards.begin(), tl_guards.end(), st_));
        if (--st_->users == 0) {
            yvtof_set_busy(dev_, 0);
            finish = st_->close_deferred;
            free_record = st_->close_frees_record;
            if (st_->closing) g_guard_left.notify_all();
        }
    }
    // The close that was asked for inside this call; nothing touches the state afterwards.
    if (finish && st_->finish_close) st_->finish_close(dev_, st_, free_record);
}

bool yvtof_dev_guard::aborted() const {
    return !st_ || st_->ll.cmd_abort.load(std::memory_order_acquire) || !st_->is_open.load();
}

int yvtof_dev_users(const yvtof_dev_state_t *st) {
    std::lock_guard lock(g_guard_lock);
    return st ? st->users : 0;
}

yvtof_dev_state_t *yvtof_dev_state_of(yvtof_dev_t *dev) {
    yvtof_dev_state_t *st = dev ? yvtof_dev_stored_state(dev) : nullptr;
    return st && st->is_open.load() ? st : nullptr;
}

bool yvtof_dev_check(yvtof_dev_t *dev, const char *fn) {
    if (!yvtof_dev_state_of(dev)) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return false;
    }
    return true;
}

bool yvtof_dev_begin_close(yvtof_dev_state_t *st, int *calls_here) {
    std::lock_guard lock(g_guard_lock);
    if (st->closing) return false;
    st->closing = true;
    if (calls_here) *calls_here = guards_held_here(st);
    return true;
}

void yvtof_dev_defer_close(yvtof_dev_state_t *st, bool free_record) {
    std::lock_guard lock(g_guard_lock);
    st->close_deferred = true;
    st->close_frees_record = free_record;
}

void yvtof_dev_wait_calls_out(yvtof_dev_state_t *st, const char *fn) {
    std::unique_lock lock(g_guard_lock);
    if (!g_guard_left.wait_for(lock, kBusyWarnAfter, [st] { return st->users == 0; })) {
        yv_log(YV_WRN, "[%s]  api wait timeout\n", fn);
        g_guard_left.wait(lock, [st] { return st->users == 0; });
    }
}

bool yvtof_dev_closing(const yvtof_dev_state_t *st) {
    std::lock_guard lock(g_guard_lock);
    return st->closing;
}

int yvtof_dev_param_get(yvtof_dev_state_t *st, yvtof_param_item_t *items, int cnt) {
    const char *fn = "_yvtof_param_batch_get";
    if (cnt < 0) {
        yv_log(YV_ERR, "[%s] wrong parameter count: %d\n", fn, cnt);
        return 0;
    }
    if (cnt > 0 && !items) return 0;
    std::unique_ptr<uint8_t[]> recs(
        new (std::nothrow) uint8_t[static_cast<size_t>(cnt) * YVTOF_PARAM_RECORD_SIZE + 1]());
    if (!recs) return 0;
    if (!st) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return 0;
    }
    for (int i = 0; i < cnt; ++i) {
        uint8_t *rec = &recs[static_cast<size_t>(i) * YVTOF_PARAM_RECORD_SIZE];
        rec[0] = static_cast<uint8_t>(items[i].param_id & 0xFF);
        rec[1] = items[i].param_vsize;
    }
    yv_log(YV_DBG, "[%s] get %d param\n", fn, cnt);
    if (!yvtof_ll_param_get(&st->ll, recs.get(), cnt)) return 0;
    for (int i = 0; i < cnt; ++i)
        yvtof_reply_param(&recs[static_cast<size_t>(i) * YVTOF_PARAM_RECORD_SIZE], &items[i]);
    return 1;
}

int yvtof_dev_param_set(yvtof_dev_state_t *st, const yvtof_param_item_t *items, int cnt) {
    const char *fn = "_yvtof_param_batch_set";
    if (cnt < 0) {
        yv_log(YV_ERR, "[%s] wrong parameter count: %d\n", fn, cnt);
        return 0;
    }
    if (cnt > 0 && !items) return 0;
    std::unique_ptr<uint8_t[]> recs(
        new (std::nothrow) uint8_t[static_cast<size_t>(cnt) * YVTOF_PARAM_RECORD_SIZE + 1]());
    if (!recs) return 0;
    for (int i = 0; i < cnt; ++i)
        encode_param(&recs[static_cast<size_t>(i) * YVTOF_PARAM_RECORD_SIZE], items[i]);
    yv_log(YV_DBG, "[%s] set %d param\n", fn, cnt);
    if (!st) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return 0;
    }
    return yvtof_ll_param_set(&st->ll, recs.get(), cnt);
}

int yvtof_dev_reg_read(yvtof_dev_state_t *st, uint8_t target, uint32_t reg_base, uint32_t *val_buf,
                       int reg_cnt, const char *fn) {
    if (!fn) fn = __func__;
    const auto cnt = static_cast<uint16_t>(reg_cnt);
    yv_log(YV_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", fn, target,
           static_cast<int>(reg_base), cnt, static_cast<void *>(val_buf));
    if (!st) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return 0;
    }
    if (!register_count_ok(reg_cnt, fn)) return 0;
    return yvtof_ll_reg_read(&st->ll, target, reg_base, val_buf, cnt);
}

int yvtof_dev_reg_write(yvtof_dev_state_t *st, uint8_t target, uint32_t reg_base,
                        const uint32_t *val_buf, int reg_cnt, const char *fn) {
    if (!fn) fn = __func__;
    const auto cnt = static_cast<uint16_t>(reg_cnt);
    yv_log(YV_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", fn, target,
           static_cast<int>(reg_base), cnt, static_cast<const void *>(val_buf));
    if (!st) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return 0;
    }
    if (!register_count_ok(reg_cnt, fn)) return 0;
    return yvtof_ll_reg_write(&st->ll, target, reg_base, val_buf, cnt);
}

int yvtof_dev_reset_target(yvtof_dev_state_t *st, uint32_t target, const char *fn) {
    if (!fn) fn = __func__;
    if (!st) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return 0;
    }
    if (target > kMaxResetTarget) {
        yv_log(YV_ERR, "[%s] wrong reset target: %d\n", fn, static_cast<int>(target));
        return 0;
    }
    // A camera that re-enumerates takes its endpoint with it: no transfer may still point at
    // it when the link goes down (and, for DEV_RST_USB, is opened anew).
    if ((target == DEV_RST_SYS || target == DEV_RST_USB) && st->cap.xfers_in_flight.load() != 0) {
        yv_log(YV_ERR, "[%s] capture transfers still in flight, reset refused\n", fn);
        return 0;
    }
    const int ok = yvtof_ll_dev_reset(&st->ll, target);
    // The camera came back with a new address.
    if (ok && target == DEV_RST_USB && st->dev) yvtof_dev_copy_location(st->dev, st->ll);
    return ok;
}

namespace {

// The driver's port slots: the batches above on the camera's state.
yvtof_dev_state_t *port_state(void *camera) {
    return static_cast<yvtof_dev_state_t *>(camera);
}
int port_read_registers(void *camera, uint8_t target, uint32_t first, uint32_t *values, int count) {
    return yvtof_dev_reg_read(port_state(camera), target, first, values, count);
}
int port_write_registers(void *camera, uint8_t target, uint32_t first, const uint32_t *values,
                         int count) {
    return yvtof_dev_reg_write(port_state(camera), target, first, values, count);
}
int port_get_parameters(void *camera, yvtof_param_item_t *items, int count) {
    return yvtof_dev_param_get(port_state(camera), items, count);
}
int port_set_parameters(void *camera, const yvtof_param_item_t *items, int count) {
    return yvtof_dev_param_set(port_state(camera), items, count);
}
int port_reset(void *camera, uint32_t target) {
    return yvtof_dev_reset_target(port_state(camera), target);
}
int port_commands_held(void *camera) {
    return port_state(camera)->ll.bin_busy.load() ? 1 : 0;
}
void port_note_frame_context(void *camera, int word, uint32_t value) {
    yvtof_dev_note_frame_context(port_state(camera), word, value);
}

}  // namespace

yvtof_driver_t *yvtof_dev_bind_driver(yvtof_dev_state_t *st) {
    yvtof_driver_t *drv = yvtof_drv_bind(st->dev, &st->driver_entry);
    if (!drv) return nullptr;
    drv->port.camera = st;
    drv->port.read_registers = port_read_registers;
    drv->port.write_registers = port_write_registers;
    drv->port.get_parameters = port_get_parameters;
    drv->port.set_parameters = port_set_parameters;
    drv->port.reset = port_reset;
    drv->port.commands_held = port_commands_held;
    drv->port.note_frame_context = port_note_frame_context;
    return drv;
}
