// Public device lifecycle (list, open, close, reset) and the register and parameter batches.
// The top of the library: it orchestrates the link (src/yvtof_ll.h), the driver binding
// (src/driver/yvtof_driver.h), the capture engine (src/yvtof_cap.h), the calibration bundle
// (src/yvtof_calib_bundle.h) and the recorder (src/yvtof_record.h) over the device state and
// its guard (src/yvtof_dev.h). Nothing below calls back up here; a close deferred from inside
// a call reaches finish_close through the state's hook, set at open.
//
// Process-wide state: default_dev, the record used when open is given none (g_dev lives in
// src/yvtof_dev.cpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_calib_bundle.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"
#include "yvtof_ll.h"
#include "yvtof_record.h"
#include "yvtof_reply.h"

namespace {

yvtof_dev_t default_dev;

constexpr int kNameSize = 256;
constexpr int kValueSize = 18;
constexpr int kInfoTextSize = 32;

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

// The rest of a close, once no call is inside the device any more (also the state's
// finish_close hook). The record itself is freed only when free_record is set.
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
    if (idle) yvtof_cap_release(st);
    // Ends the event thread and closes the handle and context.
    yvtof_ll_dev_close(&st->ll);
    free_names(dev);
    std::free(dev->cfg_path);
    dev->cfg_path = nullptr;
    yvtof_dev_store_state(dev, nullptr);
    yvtof_dev_forget(dev);
    if (!idle) {
        // Transfers are still out: the state (and a heap record) stay allocated, and are
        // lost, rather than freed under them.
        yv_log(YV_WRN, "[%s] device state %p still in use, not freed\n", fn,
               static_cast<void *>(st));
        return;
    }
    if (st->driver && st->driver->op && st->driver->op->uninit) st->driver->op->uninit(st->driver);
    delete st;
    if (free_record && dev->heap_alloc) std::free(dev);
}

// Everything of yvtof_dev_close after its log line. The record itself is freed only when
// free_record is set (an open that finds a stale state keeps the caller's record).
void close_device(yvtof_dev_t *dev, bool free_record) {
    const char *fn = "yvtof_dev_close";
    yvtof_dev_state_t *st = yvtof_dev_stored_state(dev);
    int mine = 0;
    if (!yvtof_dev_begin_close(st, &mine)) {
        yv_log(YV_WRN, "[%s] device is already closing\n", fn);
        return;
    }
    // New calls fail from here on; the calls inside are ended: their commands give up and
    // the capture stops handing out frames and wakes its waiters.
    st->is_open.store(0);
    st->ll.cmd_abort.store(1);
    yvtof_cap_abort(st);
    if (mine > 0) {
        // Closed from inside a call on this device (a callback): that call is still running
        // on this very thread, so the last guard to leave finishes the close.
        yvtof_dev_defer_close(st, free_record);
        yv_log(YV_DBG, "[%s] close inside a call: finished when the call returns\n", fn);
        return;
    }
    // The state stays until the last call has left, however long that takes.
    yvtof_dev_wait_calls_out(st, fn);
    finish_close(dev, st, free_record);
}

// Undoes a failed open in reverse order and returns NULL.
yvtof_dev_t *fail_open(yvtof_dev_t *dev, yvtof_dev_state_t *st) {
    if (st) {
        // Transfers first, while libusb still knows their handle and context.
        yvtof_cap_release(st);
        if (st->ll.handle) yvtof_ll_dev_close(&st->ll);
    }
    std::free(dev->cfg_path);
    dev->cfg_path = nullptr;
    free_names(dev);
    if (st) st->is_open.store(0);
    yvtof_dev_store_state(dev, nullptr);
    delete st;
    yvtof_dev_forget(dev);
    if (dev->heap_alloc) std::free(dev);
    return nullptr;
}

}  // namespace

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
        yvtof_dev_copy_location(&dev_list[i], links[i]);
        dev_list[i].usb_loc_valid = 1;
    }
    return found;
}

yvtof_dev_t *yvtof_dev_open(yvtof_dev_t *dev) {
    if (!dev) {
        if (yvtof_dev_stored_state(&default_dev)) {
            yv_log(YV_ERR, "[%s] default device may not close properly!", __func__);
            return nullptr;
        }
        std::memset(&default_dev, 0, sizeof default_dev);
        dev = &default_dev;
    }
    yv_log(YV_DBG, "[%s] open yvtof device @ %p\n", __func__, static_cast<void *>(dev));

    // A state left behind is released first; the open then starts afresh, so nothing that
    // close released is used again. The caller's record stays valid.
    if (yvtof_dev_state_t *old = yvtof_dev_stored_state(dev)) {
        if (yvtof_dev_closing(old)) {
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
    st->finish_close = finish_close;
    yvtof_dev_store_state(dev, st);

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
    yvtof_dev_copy_location(dev, st->ll);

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
    st->driver = yvtof_dev_bind_driver(st);
    if (!st->driver) {
        yv_log(YV_ERR, "[%s] cannot find driver for device: product=%s\n", __func__, product);
        return fail_open(dev, st);
    }

    if (!yvtof_cap_open(st, __func__)) return fail_open(dev, st);

    yvtof_set_busy(dev, 0);
    g_dev.store(dev);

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
    if (calib_present < 0) {
        yvtof_dev_guard call(dev, "_load_calib_data");
        if (call) _load_calib_data(call.state());
    }
    return dev;
}

yvtof_dev_t *yvtof_dev_open_by_fd(int fd) {
    (void)fd;
    yv_log(YV_ERR, "[%s] yvtof_dev_open_by_fd currently only support in android!\n", __func__);
    return nullptr;
}

void yvtof_dev_close(yvtof_dev_t *dev) {
    yv_log(YV_DBG, "[%s] close yvtof device @ %p\n", __func__, static_cast<void *>(dev));
    if (!dev || !yvtof_dev_stored_state(dev)) return;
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

int yvtof_param_batch_get(yvtof_dev_t *dev, yvtof_param_item_t *param_items, int item_cnt) {
    if (!dev) return 0;
    yvtof_dev_guard call(dev);
    return yvtof_dev_param_get(call.state(), param_items, item_cnt);
}
