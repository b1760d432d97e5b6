// Frame conversion and pixel-filter calls: the checks around the chip driver's frame_decode
// and filter operations. They may run while a capture continues; of the capture state they
// only read cur_finfo (under the engine's finfo_mutex).
#include <algorithm>
#include <atomic>
#include <climits>

#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"

namespace {

// A table entry without operations (an engine that is not built in) is no driver at all.
yvtof_driver_t *usable(yvtof_driver_t *drv) {
    return drv && drv->op ? drv : nullptr;
}

yvtof_driver_t *bound_driver(yvtof_dev_state_t *st) {
    return usable(std::atomic_ref<yvtof_driver_t *>(st->driver).load());
}

// The driver reports the bytes it wrote; the caller is told how many values it really got,
// never more than its output holds nor than the frame (when its size is given) has pixels.
int values_written(int bytes, int out_len, const yvtof_frame_info_t &info) {
    int values = std::min(bytes / 4, std::max(out_len, 0));
    if (info.pixel_bytes > 0 && info.frame_size > 0)
        values = int(std::min<uint32_t>(uint32_t(values), info.frame_size / info.pixel_bytes));
    return values;
}

// Decodes into out; returns the number of values written, or -1 on failure.
int _yvtof_frame_get_float32(yvtof_dev_t *dev, float *out, int out_len, const void *raw,
                             int raw_len, const yvtof_frame_info_t *finfo, int kind) {
    yvtof_dev_guard call(dev);
    yvtof_dev_state_t *st = call.state();
    if (!call || !raw || raw_len < 0 || (!out && out_len > 0)) {
        yv_log(YV_DBG, "[%s] Wrong params\n", __func__);
        return -1;
    }
    yvtof_frame_info_t info{};
    if (finfo) {
        info = *finfo;
    } else {
        std::lock_guard lock(st->cap.finfo_mutex);
        info = st->cap.cur_finfo;
    }
    if (int64_t(info.frame_size) > int64_t(raw_len)) {
        yv_log(YV_ERR, "[%s] raw frame length too small: datalen=%d, frlen=%d\n", __func__, raw_len,
               int(info.frame_size));
        return -1;
    }
    yvtof_driver_t *drv = bound_driver(st);
    if (!drv || !drv->op->frame_decode) {
        yv_log(YV_ERR, "[%s] device has no driver to decode frames\n", __func__);
        return -1;
    }
    const int out_bytes = std::max(0, std::min(out_len, INT_MAX / 4)) * 4;
    const int ret = drv->op->frame_decode(drv, out, out_bytes, kind, raw, raw_len, &info);
    if (ret < 0) {
        yv_log(YV_ERR, "[%s] raw frame decode to %d failed: %d\n", __func__, kind, ret);
        return -1;
    }
    return values_written(ret, out_len, info);
}

yvtof_dev_t *last_device() {
    return g_dev.load();
}

}  // namespace

int yvtof_frame_get_distance(yvtof_dev_t *dev, float *out, int out_len, const void *raw,
                             int raw_len, const yvtof_frame_info_t *finfo) {
    return std::max(
        0, _yvtof_frame_get_float32(dev, out, out_len, raw, raw_len, finfo, YVTOF_DECODE_DISTANCE));
}

int yvtof_frame_get_gray(yvtof_dev_t *dev, float *out, int out_len, const void *raw, int raw_len,
                         const yvtof_frame_info_t *finfo) {
    return std::max(
        0, _yvtof_frame_get_float32(dev, out, out_len, raw, raw_len, finfo, YVTOF_DECODE_GRAY));
}

void yvtof_raw2dist(float *out, int out_len, const void *raw, int raw_len) {
    yvtof_dev_t *dev = last_device();
    if (!dev) return;
    _yvtof_frame_get_float32(dev, out, out_len, raw, raw_len, nullptr, YVTOF_DECODE_DISTANCE);
}

void yvtof_raw2gray(float *out, int out_len, const void *raw, int raw_len) {
    yvtof_dev_t *dev = last_device();
    if (!dev) return;
    _yvtof_frame_get_float32(dev, out, out_len, raw, raw_len, nullptr, YVTOF_DECODE_GRAY);
}

namespace {

// The device's driver, bound now from its product text when open left none.
yvtof_driver_t *filter_driver(yvtof_dev_t *dev, yvtof_dev_state_t *st, const char *fn) {
    if (yvtof_driver_t *drv = bound_driver(st)) return drv;
    yvtof_driver_t *found = usable(yvtof_dev_bind_driver(st));
    if (!found) {
        yv_log(YV_ERR, "[%s] cannot find driver for device: product=%.32s\n", fn, dev->product);
        return nullptr;
    }
    std::atomic_ref<yvtof_driver_t *>(st->driver).store(found);
    return found;
}

}  // namespace

int yvtof_filter_enable(yvtof_dev_t *dev, int filter_id, void *arg, int arg_size) {
    yvtof_dev_guard call(dev);
    yvtof_dev_state_t *st = call.state();
    if (!st) return -1;
    yvtof_driver_t *drv = filter_driver(dev, st, __func__);
    if (!drv) return -1;
    if (!drv->op->filter_enable) {
        yv_log(YV_INF, "[%s] %s has no filter %d\n", __func__, drv->name, filter_id);
        return 0;
    }
    return drv->op->filter_enable(drv, filter_id, arg, arg_size) ? 1 : 0;
}

int yvtof_filter_disable(yvtof_dev_t *dev, int filter_id) {
    yvtof_dev_guard call(dev);
    yvtof_dev_state_t *st = call.state();
    if (!st) return -1;
    yvtof_driver_t *drv = filter_driver(dev, st, __func__);
    if (!drv) return -1;
    if (!drv->op->filter_disable) {
        yv_log(YV_INF, "[%s] %s has no filter %d\n", __func__, drv->name, filter_id);
        return 0;
    }
    return drv->op->filter_disable(drv, filter_id) ? 1 : 0;
}
