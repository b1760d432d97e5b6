// Device lifecycle (list, open, close, reset) and the register and parameter batches.
//
// Process-wide state: g_dev, the most recently opened device, and default_dev, the record
// used when open is given none.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "yv_log.h"
#include "yv_stream.h"
#include "yvtof.h"
#include "yvtof_calib_bundle.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"
#include "yvtof_ll.h"
#include "yvtof_reply.h"

std::atomic<yvtof_dev_t *> g_dev{nullptr};

namespace {

yvtof_dev_t default_dev;

constexpr int kNameSize = 256;
// After this long close says that a call keeps it waiting (and goes on waiting).
constexpr auto kBusyWarnAfter = std::chrono::seconds(3);
constexpr uint32_t kMaxResetTarget = 8;
constexpr int kValueSize = 18;
constexpr int kInfoTextSize = 32;

// h_dev lives in the public C record and is read by calls on other threads while close
// clears it, so every access goes through an atomic reference.
yvtof_dev_state_t *dev_state(yvtof_dev_t *dev) {
    return std::atomic_ref<yvtof_dev_state_t *>(dev->h_dev).load(std::memory_order_acquire);
}
void set_dev_state(yvtof_dev_t *dev, yvtof_dev_state_t *st) {
    std::atomic_ref<yvtof_dev_state_t *>(dev->h_dev).store(st, std::memory_order_release);
}

// The guard lock: users, closing and close_deferred of every device state, and the wake-up
// of a close that waits for the calls inside.
std::mutex g_guard_lock;
std::condition_variable g_guard_left;
// Device states on which this thread holds guards, once per guard.
thread_local std::vector<const yvtof_dev_state_t *> tl_guards;

int guards_held_here(const yvtof_dev_state_t *st) {
    return int(std::count(tl_guards.begin(), tl_guards.end(), st));
}

void finish_close(yvtof_dev_t *dev, yvtof_dev_state_t *st, bool free_record);

// g_dev is cleared only when it names this record: closing one camera must not leave
// another open camera without it.
void forget_g_dev(yvtof_dev_t *dev) {
    yvtof_dev_t *expected = dev;
    g_dev.compare_exchange_strong(expected, nullptr);
}

char *alloc_name() {
    return static_cast<char *>(std::calloc(1, kNameSize));
}

void free_names(yvtof_dev_t *dev) {
    for (auto &uc : dev->use_case) {
        std::free(uc.dist_images_name);
        std::free(uc.param_name);
        uc.dist_images_name = nullptr;
        uc.param_name = nullptr;
    }
}

void free_transfers(yvtof_dev_state_t *st) {
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        libusb_free_transfer(st->xfers[i]);
        std::free(st->xfer_bufs[i]);
        st->xfers[i] = nullptr;
        st->xfer_bufs[i] = nullptr;
    }
}

bool alloc_transfers(yvtof_dev_state_t *st) {
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        st->xfers[i] = libusb_alloc_transfer(0);
        st->xfer_bufs[i] = static_cast<uint8_t *>(std::malloc(YVTOF_XFER_SIZE));
        if (!st->xfers[i] || !st->xfer_bufs[i]) return false;
    }
    return true;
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

void copy_location(yvtof_dev_t *dev, const yvtof_ll_dev_t &ll) {
    dev->usb_bus_num = ll.usb_bus_num;
    dev->usb_port_num = ll.usb_port_num;
    dev->usb_addr = ll.usb_addr;
    dev->usb_speed = ll.usb_speed;
    dev->usb_loc_valid = ll.usb_loc_valid;
}

}  // namespace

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
    if ((target == DEV_RST_SYS || target == DEV_RST_USB) && st->xfers_in_flight.load() != 0) {
        yv_log(YV_ERR, "[%s] capture transfers still in flight, reset refused\n", fn);
        return 0;
    }
    const int ok = yvtof_ll_dev_reset(&st->ll, target);
    // The camera came back with a new address.
    if (ok && target == DEV_RST_USB && st->dev) copy_location(st->dev, st->ll);
    return ok;
}

namespace {

// Everything of yvtof_dev_close after its log line. The record itself is freed only when
// free_record is set (an open that finds a stale state keeps the caller's record).
void close_device(yvtof_dev_t *dev, bool free_record) {
    const char *fn = "yvtof_dev_close";
    yvtof_dev_state_t *st = dev_state(dev);
    int mine = 0;
    {
        std::lock_guard lock(g_guard_lock);
        if (st->closing) {
            yv_log(YV_WRN, "[%s] device is already closing\n", fn);
            return;
        }
        st->closing = true;
        mine = guards_held_here(st);
    }
    // New calls fail from here on; the calls inside are ended: their commands give up and
    // the capture stops handing out frames and wakes its waiters.
    st->is_open.store(0);
    st->ll.cmd_abort.store(1);
    yvtof_cap_abort(st);

    std::unique_lock lock(g_guard_lock);
    if (mine > 0) {
        // Closed from inside a call on this device (a callback): that call is still running
        // on this very thread, so the last guard to leave finishes the close.
        st->close_deferred = true;
        st->close_frees_record = free_record;
        yv_log(YV_DBG, "[%s] close inside a call: finished when the call returns\n", fn);
        return;
    }
    if (!g_guard_left.wait_for(lock, kBusyWarnAfter, [st] { return st->users == 0; })) {
        yv_log(YV_WRN, "[%s]  api wait timeout\n", fn);
        // The state stays until the last call has left, however long that takes: only an
        // application callback can still be running now.
        g_guard_left.wait(lock, [st] { return st->users == 0; });
    }
    lock.unlock();
    finish_close(dev, st, free_record);
}

// The rest of a close, once no call is inside the device any more.
void finish_close(yvtof_dev_t *dev, yvtof_dev_state_t *st, bool free_record) {
    const char *fn = "yvtof_dev_close";
    // Nobody else issues commands now; the close's own ones go out.
    st->ll.cmd_abort.store(0);
    bool stop_acked = true;
    const bool idle = yvtof_cap_end(st, &stop_acked);
    if (!stop_acked) yv_log(YV_ERR, "[%s] stop capture failed!\n", fn);
    yvtof_rec_close(st);
    // Transfers go back to libusb while their handle and context still exist: freeing one
    // after libusb_exit touches the freed context (a transfer whose resubmission failed
    // still holds a device reference).
    if (idle) free_transfers(st);
    // Ends the event thread and closes the handle and context.
    yvtof_ll_dev_close(&st->ll);
    free_names(dev);
    std::free(dev->cfg_path);
    dev->cfg_path = nullptr;
    set_dev_state(dev, nullptr);
    forget_g_dev(dev);
    if (!idle) {
        // Transfers are still out: the state (and a heap record) stay allocated, and are
        // lost, rather than freed under them.
        yv_log(YV_WRN, "[%s] device state %p still in use, not freed\n", fn,
               static_cast<void *>(st));
        return;
    }
    if (st->driver && st->driver->op && st->driver->op->uninit) st->driver->op->uninit(st->driver);
    if (st->stream) yv_stream_destroy(st->stream);
    st->stream = nullptr;
    delete st;
    if (free_record && dev->heap_alloc) std::free(dev);
}

// Undoes a failed open in reverse order and returns NULL.
yvtof_dev_t *fail_open(yvtof_dev_t *dev, yvtof_dev_state_t *st) {
    if (st) {
        // Transfers first, while libusb still knows their handle and context.
        free_transfers(st);
        if (st->ll.handle) yvtof_ll_dev_close(&st->ll);
        if (st->stream) yv_stream_destroy(st->stream);
        st->stream = nullptr;
    }
    std::free(dev->cfg_path);
    dev->cfg_path = nullptr;
    free_names(dev);
    if (st) st->is_open.store(0);
    set_dev_state(dev, nullptr);
    delete st;
    forget_g_dev(dev);
    if (dev->heap_alloc) std::free(dev);
    return nullptr;
}

}  // namespace

yvtof_dev_guard::yvtof_dev_guard(yvtof_dev_t *dev, const char *fn) : dev_(dev) {
    if (dev_) {
        std::lock_guard lock(g_guard_lock);
        yvtof_dev_state_t *st = dev_state(dev_);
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
    if (finish) finish_close(dev_, st_, free_record);
}

bool yvtof_dev_guard::aborted() const {
    return !st_ || st_->ll.cmd_abort.load(std::memory_order_acquire) || !st_->is_open.load();
}

int yvtof_dev_users(const yvtof_dev_state_t *st) {
    std::lock_guard lock(g_guard_lock);
    return st ? st->users : 0;
}

yvtof_dev_state_t *yvtof_dev_state_of(yvtof_dev_t *dev) {
    yvtof_dev_state_t *st = dev ? dev_state(dev) : nullptr;
    return st && st->is_open.load() ? st : nullptr;
}

bool yvtof_dev_check(yvtof_dev_t *dev, const char *fn) {
    yvtof_dev_state_t *st = dev ? dev_state(dev) : nullptr;
    if (!st || !st->is_open.load()) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return false;
    }
    return true;
}

int yvtof_dev_list(yvtof_dev_t *dev_list, int dev_list_num) {
    if (!dev_list || dev_list_num <= 0) {
        yv_log(YV_ERR, "[%s]   wrong params: dev_list=%p, dev_list_num=%d \n", __func__,
               static_cast<void *>(dev_list), dev_list_num);
        return 0;
    }
    std::memset(dev_list, 0, sizeof(yvtof_dev_t) * static_cast<size_t>(dev_list_num));
    std::unique_ptr<yvtof_ll_dev_t[]> links;
    try {
        links.reset(new yvtof_ll_dev_t[static_cast<size_t>(dev_list_num)]);
    } catch (...) {
        return 0;
    }
    const int found = yvtof_ll_dev_list(links.get(), dev_list_num);
    for (int i = 0; i < found; ++i) {
        copy_location(&dev_list[i], links[i]);
        dev_list[i].usb_loc_valid = 1;
    }
    return found;
}

yvtof_dev_t *yvtof_dev_open(yvtof_dev_t *dev) {
    if (!dev) {
        if (dev_state(&default_dev)) {
            yv_log(YV_ERR, "[%s] default device may not close properly!", __func__);
            return nullptr;
        }
        std::memset(&default_dev, 0, sizeof default_dev);
        dev = &default_dev;
    }
    yv_log(YV_DBG, "[%s] open yvtof device @ %p\n", __func__, static_cast<void *>(dev));

    // A state left behind is released first; the open then starts afresh, so nothing that
    // close released is used again. The caller's record stays valid.
    if (yvtof_dev_state_t *old = dev_state(dev)) {
        bool closing = false;
        {
            std::lock_guard lock(g_guard_lock);
            closing = old->closing;
        }
        if (closing) {
            // Closed from inside a call that has not returned yet: the record is not free.
            yv_log(YV_ERR, "[%s] device is still closing\n", __func__);
            return nullptr;
        }
        if (old->is_open.load())
            yv_log(YV_WRN, "[%s] device not close correctly. close it..\n", __func__);
        close_device(dev, false);
    } else {
        // A closed record holds no buffers: whatever the pointers say is not ours.
        dev->cfg_path = nullptr;
        for (auto &uc : dev->use_case) uc.dist_images_name = uc.param_name = nullptr;
    }

    auto *st = new (std::nothrow) yvtof_dev_state_t;
    if (!st) return fail_open(dev, nullptr);
    st->ll.usb_loc_valid = dev->usb_loc_valid;
    st->ll.usb_bus_num = dev->usb_bus_num;
    st->ll.usb_port_num = dev->usb_port_num;
    st->ll.usb_addr = dev->usb_addr;
    st->ll.usb_speed = dev->usb_speed;
    st->dev = dev;
    set_dev_state(dev, st);

    dev->use_case[0].dist_images_name = alloc_name();
    dev->use_case[1].dist_images_name = alloc_name();
    dev->use_case[0].param_name = alloc_name();
    dev->use_case[1].param_name = alloc_name();
    for (const auto &uc : dev->use_case) {
        if (!uc.dist_images_name || !uc.param_name) {
            yv_log(YV_ERR, "[%s] name buffer malloc failed\n", __func__);
            return fail_open(dev, st);
        }
    }

    if (!yvtof_ll_dev_open(&st->ll)) {
        yv_log(YV_ERR, "[%s] open device failed!\n", __func__);
        return fail_open(dev, st);
    }
    copy_location(dev, st->ll);

    dev->cfg_path = static_cast<char *>(std::calloc(1, kNameSize));
    if (dev->cfg_path)
        std::memcpy(dev->cfg_path, "./", 2);  // the current directory with its separator
    else
        yv_log(YV_ERR, "[%s] Path malloc failed\n", __func__);

    st->is_open.store(1);

    yvtof_param_item_t info[3] = {};
    info[0].param_id = PARAM_INFO_VENDOR;
    info[1].param_id = PARAM_INFO_PRODUCT;
    info[2].param_id = PARAM_INFO_SERIAL;
    if (!yvtof_dev_param_get(st, info, 3)) {
        yv_log(YV_WRN, "[%s]  cannot get info of device\n", __func__);
        return fail_open(dev, st);
    }
    yvtof_reply_info_text(dev->vendor, info[0]);
    yvtof_reply_info_text(dev->product, info[1]);
    std::memcpy(dev->serial, info[2].param_val, std::min<size_t>(info[2].param_vsize, kValueSize));

    char product[kInfoTextSize + 1] = {};
    std::memcpy(product, dev->product, kInfoTextSize);
    // The device's own copy of the entry: two cameras of one family keep their own driver data.
    st->driver = yvtof_drv_bind(dev, &st->driver_entry);
    if (!st->driver) {
        yv_log(YV_ERR, "[%s] cannot find driver for device: product=%s\n", __func__, product);
        return fail_open(dev, st);
    }

    const yv_stream_cfg_t stream_cfg{YVTOF_DEFAULT_MAX_FRAMES};
    st->stream = yv_stream_create(&stream_cfg);
    if (!st->stream) {
        yv_log(YV_ERR, "[%s] yv_stream_create failed\n", __func__);
        return fail_open(dev, st);
    }

    if (!alloc_transfers(st)) {
        yv_log(YV_ERR, "[%s] malloc failed!\n", __func__);
        return fail_open(dev, st);
    }

    yvtof_set_busy(dev, 0);
    g_dev.store(dev);
    st->capturing.store(0);
    st->cap_stop.store(1);

    yvtof_driver_t *drv = st->driver;
    if (drv->op->init) drv->op->init(drv, dev);
    if (drv->op->use_case_get_info) {
        drv->op->use_case_get_info(drv, &dev->use_case[0], 0);
        drv->op->use_case_get_info(drv, &dev->use_case[1], 1);
    }
    // A negative answer (the epc driver's, when use case 1's distance-images file is missing
    // from the current directory) asks for the calibration bundle stored in the camera; the
    // open succeeds whatever the download does.
    const int calib_present = drv->op->calib_save ? drv->op->calib_save(drv, nullptr, 0, 2) : 0;
    if (calib_present < 0) _load_calib_data(dev);
    return dev;
}

yvtof_dev_t *yvtof_dev_open_by_fd(int fd) {
    (void)fd;
    yv_log(YV_ERR, "[%s] yvtof_dev_open_by_fd currently only support in android!\n", __func__);
    return nullptr;
}

void yvtof_dev_close(yvtof_dev_t *dev) {
    yv_log(YV_DBG, "[%s] close yvtof device @ %p\n", __func__, static_cast<void *>(dev));
    if (!dev || !dev_state(dev)) return;
    close_device(dev, true);
}

int yvtof_dev_reset(yvtof_dev_t *dev, uint32_t target) {
    yv_log(YV_DBG, "[%s] rest device (target=%d)\n", __func__, static_cast<int>(target));
    yvtof_dev_guard call(dev, __func__);
    if (!call) return 0;
    // A camera that re-enumerates takes its endpoint with it: the capture is stopped and its
    // transfers are back before the link goes down.
    if ((target == DEV_RST_SYS || target == DEV_RST_USB) && !yvtof_cap_end(call.state())) {
        yv_log(YV_ERR, "[%s] capture transfers still in flight, reset refused\n", __func__);
        return 0;
    }
    return yvtof_dev_reset_target(call.state(), target, __func__);
}

int yvtof_reg_batch_write(yvtof_dev_t *dev, uint8_t target, uint32_t reg_base,
                          const uint32_t *val_buf, int reg_cnt) {
    yvtof_dev_guard call(dev);
    return yvtof_dev_reg_write(call.state(), target, reg_base, val_buf, reg_cnt, __func__);
}

int yvtof_reg_batch_read(yvtof_dev_t *dev, uint8_t target, uint32_t reg_base, uint32_t *val_buf,
                         int reg_cnt) {
    yvtof_dev_guard call(dev);
    return yvtof_dev_reg_read(call.state(), target, reg_base, val_buf, reg_cnt, __func__);
}

int yvtof_param_batch_set(yvtof_dev_t *dev, const yvtof_param_item_t *param_items, int item_cnt) {
    if (!dev) return 0;
    yvtof_dev_guard call(dev);
    return yvtof_dev_param_set(call.state(), param_items, item_cnt);
}

int _yvtof_param_batch_set(yvtof_dev_t *dev, const yvtof_param_item_t *item) {
    if (!dev || !item) return 0;
    yvtof_dev_guard call(dev);
    return yvtof_dev_param_set(call.state(), item, 1);
}

int yvtof_param_batch_get(yvtof_dev_t *dev, yvtof_param_item_t *param_items, int item_cnt) {
    if (!dev) return 0;
    yvtof_dev_guard call(dev);
    return yvtof_dev_param_get(call.state(), param_items, item_cnt);
}
