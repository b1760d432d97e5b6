// Public capture and retrieval calls: each checks its arguments, holds the device guard for
// its whole duration and drives the capture engine (src/yvtof_cap.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"

namespace {

// How long the one-frame snapshot waits for its frame.
constexpr uint32_t kSnapshotTimeoutMs = 2100;

}  // namespace

// The guard is not tested here: should the state be null, the engine's start logs it and returns 0
// itself.
int yvtof_cap_start(yvtof_dev_t *dev) {
    yvtof_dev_guard call(dev);
    return _yvtof_cap_start(call.state());
}

int yvtof_cap_stop(yvtof_dev_t *dev) {
    yv_log(YV_DBG, "[%s] Enter\n", __func__);
    yvtof_dev_guard call(dev, __func__);
    if (!call) return 0;
    // Stopping with no capture running counts as success. The 1 returned below therefore means
    // only that the device was usable, not that the camera acknowledged a stop.
    if (yvtof_cap_running(call.state())) _yvtof_cap_stop(call.state());
    return 1;
}

int yvtof_cap_is_ongoing(yvtof_dev_t *dev) {
    yvtof_dev_guard call(dev, __func__);
    return call ? yvtof_cap_running(call.state()) : 0;
}

int yvtof_cap_set_frame_buffer(yvtof_dev_t *dev, void *buf, uint32_t size) {
    (void)buf;  // the frame buffer lives in the parser
    if (!dev) return 0;
    yvtof_dev_guard call(dev);
    // The size is only a way to ask for slots, and the division drops the remainder: 1000000 bytes
    // give 3 slots, anything under 307200 gives 0. The engine refuses the change while a capture
    // runs or transfers are still out.
    return yvtof_cap_set_slots(call.state(), size / YVTOF_CAP_FRAME_SLOT);
}

int yvtof_cap_get_frame_buffer(yvtof_dev_t *dev, void **buf, uint32_t *size) {
    yvtof_dev_guard call(dev, __func__);
    if (!call || !call.state()->cap.stream) return 0;
    if (buf) *buf = nullptr;
    // Reports whole slots, so it can be less than the size last set: 1000000 reads back as 921600.
    // The 10 slots made at open read as 3072000.
    if (size) *size = yvtof_cap_slots(call.state()) * YVTOF_CAP_FRAME_SLOT;
    return 1;
}

int yvtof_cap_set_callback_on_frame_ready(yvtof_dev_t *dev, yvtof_cb_frame_ready_t cb) {
    yvtof_dev_guard call(dev, __func__);
    if (!call) return 0;
    // The handling pass makes the call, so a stored callback runs only while some thread is inside
    // a retrieval call.
    call.state()->cap.on_frame_ready.store(cb);
    yv_log(YV_DBG, "[%s] set on_cap_frdy to %p\n", __func__, reinterpret_cast<void *>(cb));
    return 1;
}

int yvtof_cap_set_callback_on_error(yvtof_dev_t *dev, yvtof_cb_error_t cb) {
    yvtof_dev_guard call(dev, __func__);
    if (!call) return 0;
    call.state()->cap.on_error.store(cb);
    yv_log(YV_DBG, "[%s] set on_cap_err to %p\n", __func__, reinterpret_cast<void *>(cb));
    return 1;
}

int yvtof_cap_get_frames(yvtof_dev_t *dev, int frame_num, void *buf, uint32_t buf_size,
                         yvtof_frame_info_t *finfo) {
    yvtof_dev_guard call(dev);
    // 100 ms per frame plus 2 s, computed wide so a huge count cannot wrap.
    const int64_t timeout = frame_num > 0 ? int64_t(frame_num) * 1000 / 10 + 2000 : 2000;
    // Ten frames wait up to 3000 ms. Above roughly 42.9 million frames the sum exceeds 32 bits and
    // is held at UINT32_MAX instead of wrapping to a short wait.
    const uint32_t timeout_ms = uint32_t(std::min<int64_t>(timeout, UINT32_MAX));
    return _yvtof_cap_get_frames(call.state(), frame_num, buf, buf_size, finfo, timeout_ms);
}

int yvtof_cap_get_frames_timed(yvtof_dev_t *dev, int frame_num, void *buf, uint32_t buf_size,
                               yvtof_frame_info_t *finfo, uint32_t timeout_ms) {
    yvtof_dev_guard call(dev);
    return _yvtof_cap_get_frames(call.state(), frame_num, buf, buf_size, finfo, timeout_ms);
}

int yvtof_cap_get_frame(yvtof_dev_t *dev, void *buf, uint32_t buf_size, yvtof_frame_info_t *finfo) {
    yvtof_dev_guard call(dev);
    return _yvtof_cap_get_frames(call.state(), 1, buf, buf_size, finfo, 0);
}

// Only a delivered frame is a success: an error result or a not-capturing result gives 0.
int yvtof_cap_snapshot(yvtof_dev_t *dev, void *buf, uint32_t buf_size, yvtof_frame_info_t *finfo) {
    yvtof_dev_guard call(dev);
    if (!call) {
        yv_log(YV_ERR, "[%s] wrong parameters\n", __func__);
        return 0;
    }
    yvtof_dev_state_t *st = call.state();
    // A capture that already runs is used as it is and left running; only one started below is
    // stopped again.
    if (yvtof_cap_running(st))
        return _yvtof_cap_get_frames(st, 1, buf, buf_size, finfo, kSnapshotTimeoutMs) == 1;

    // The result needs no test: after a refused start with nothing capturing, the fetch returns
    // -2, which ends as 0.
    _yvtof_cap_start(st);
    const int got = _yvtof_cap_get_frames(st, 1, buf, buf_size, finfo, kSnapshotTimeoutMs);
    if (yvtof_cap_running(st)) _yvtof_cap_stop(st);
    return got == 1;
}

int yvtof_cap_wait(yvtof_dev_t *dev, uint32_t timeout_ms) {
    yvtof_dev_guard call(dev);
    // Handling passes run on this thread during the wait, so both callbacks can fire from here. A
    // 0 does not tell a time-out from a device that was not capturing.
    return yvtof_cap_wait_frames(call.state(), timeout_ms);
}

int yvtof_cap_get_meta(yvtof_dev_t *dev, yvtof_frame_meta_t *meta, int meta_num) {
    if (!meta || meta_num <= 0) return -1;
    // Records of a later, larger version are filled as far as this version knows them.
    const uint32_t asked = meta[0].size;
    // The first record's size sets the spacing of the whole array, so the caller must fill it in
    // before the call; 0 selects this version's record size.
    const size_t stride = asked == 0 ? sizeof(yvtof_frame_meta_t) : asked;
    // The lower bound keeps room for every field before reserved. The upper one turns away
    // implausible sizes, such as an uninitialised value; 1024 itself passes.
    if (stride < offsetof(yvtof_frame_meta_t, reserved) || stride > 1024) return -1;
    yvtof_dev_guard call(dev, __func__);
    if (!call) return -1;
    return yvtof_cap_meta(call.state(), meta, meta_num, stride);
}

int yvtof_cap_borrow_frame(yvtof_dev_t *dev, yvtof_frame_t *frame, uint32_t timeout_ms) {
    yvtof_dev_guard call(dev);
    // The loan outlives this guard: frame_data stays usable until yvtof_cap_release_frame or the
    // device's close, which frees blocks still lent.
    return yvtof_cap_borrow(call.state(), frame, timeout_ms);
}

int yvtof_cap_release_frame(yvtof_dev_t *dev, const yvtof_frame_t *frame) {
    yvtof_dev_guard call(dev, __func__);
    if (!call || !frame) return 0;
    // Only frame_data identifies the block, so a copy of the frame struct releases it just as
    // well.
    if (yvtof_cap_give_back(call.state(), frame->frame_data)) return 1;
    yv_log(YV_ERR, "[%s] frame %p was not lent by this device\n", __func__, frame->frame_data);
    return 0;
}

uint32_t yvtof_cap_frame_size(yvtof_dev_t *dev) {
    yvtof_dev_guard call(dev, __func__);
    return call ? yvtof_cap_raw_frame_size(call.state()) : 0;
}
