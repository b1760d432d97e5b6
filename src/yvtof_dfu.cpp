// Public calls of the camera storage. See yvtof_dfu.h.
#include "yvtof_dfu.h"

#include <mutex>

#include "yv_log.h"
#include "yvtof_calib_bundle.h"
#include "yvtof_dev.h"

namespace {

// The call's guard on an open device; logs "Wrong params" under fn when there is none.
bool usable(const yvtof_dev_guard &call, const char *fn) {
    if (!call) yv_log(YV_DBG, "[%s] Wrong params\n", fn);
    return static_cast<bool>(call);
}

void forward_progress(void *ctx, uint64_t done, uint64_t total) {
    auto *dev = static_cast<yvtof_dev_t *>(ctx);
    yvtof_dev_state_t *st = dev->h_dev;
    yvtof_cb_progress_t cb;
    void *user;
    {
        std::lock_guard lock(st->progress_lock);
        cb = st->on_progress;
        user = st->progress_user;
    }
    if (cb) cb(dev, done, total, user);
}

int write_image(yvtof_dev_t *dev, const char *fn, const char *name, uint32_t type,
                uint32_t version) {
    yvtof_dev_guard call(dev);
    if (!usable(call, fn)) return -1;
    const yvtof_bin_progress_t progress = yvtof_dfu_progress(dev);
    return yvtof_bin_data_write(&call.state()->ll, static_cast<uint8_t>(type),
                                static_cast<uint16_t>(version), 0, name, &progress);
}

}  // namespace

yvtof_bin_progress_t yvtof_dfu_progress(yvtof_dev_t *dev) {
    yvtof_bin_progress_t p;
    p.fn = forward_progress;
    p.ctx = dev;
    return p;
}

int yvtof_data_set_progress_callback(yvtof_dev_t *dev, yvtof_cb_progress_t cb, void *user) {
    yvtof_dev_guard call(dev);
    if (!usable(call, __func__)) return 0;
    std::lock_guard lock(call.state()->progress_lock);
    call.state()->on_progress = cb;
    call.state()->progress_user = user;
    return 1;
}

int yvtof_data_get_info(yvtof_dev_t *dev, uint32_t type, yvtof_data_info_t *info) {
    yvtof_dev_guard call(dev);
    if (!usable(call, __func__) || !info) return 0;
    al_data_info_t rec{};
    if (!yvtof_bin_data_info(&call.state()->ll, static_cast<uint8_t>(type), &rec)) return 0;
    info->type = rec.type;
    info->version = rec.version;
    info->size = rec.size;
    info->addr = rec.addr;
    return 1;
}

int yvtof_data_download(yvtof_dev_t *dev, const char *name, uint32_t type, uint32_t version,
                        uint32_t addr) {
    (void)addr;  // the camera places the image itself
    return write_image(dev, __func__, name, type, version);
}

int yvtof_firmware_upgrade(yvtof_dev_t *dev, uint32_t type, uint32_t version, const char *name) {
    return write_image(dev, __func__, name, type, version);
}

int yvtof_data_upload(yvtof_dev_t *dev, uint32_t type, const char *path) {
    yvtof_dev_guard call(dev);
    if (!usable(call, __func__)) return -1;
    const yvtof_bin_progress_t progress = yvtof_dfu_progress(dev);
    return yvtof_bin_data_read(&call.state()->ll, static_cast<uint8_t>(type), path, &progress);
}

int yvtof_ll_firmware_upgrade(yvtof_ll_dev_t *ll, uint32_t type, uint32_t version,
                              const char *name) {
    return yvtof_bin_data_write(ll, static_cast<uint8_t>(type), static_cast<uint16_t>(version), 0,
                                name);
}

int yvtof_calib_fetch(yvtof_dev_t *dev, const char *dir) {
    yvtof_dev_guard call(dev);
    if (!usable(call, __func__)) return -1;
    return yv_calib_fetch(call.state(), dir);
}
