// Internal state of an open device (behind yvtof_dev_t::h_dev) and the process-wide device
// pointers. The record is shared by the device, capture, retrieval and conversion modules;
// its head is the USB link record.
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
    yvtof_ll_dev_t ll;  // must stay first
    yvtof_driver_t *driver = nullptr;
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
    std::condition_variable cap_cond;
    std::mutex cap_mutex;
    std::atomic<yvtof_fetch_req_t *> fetch_req{nullptr};
    yvtof_cap_ctx cap;  // the capture engine's own (src/yvtof_cap.h)
};

// The most recently opened device (raw conversion calls use it).
extern std::atomic<yvtof_dev_t *> g_dev;

// api_busy lives in the public C record; every access goes through these.
inline void yvtof_set_busy(yvtof_dev_t *dev, uint8_t v) {
    std::atomic_ref<uint8_t>(dev->api_busy).store(v, std::memory_order_release);
}
inline uint8_t yvtof_get_busy(yvtof_dev_t *dev) {
    return std::atomic_ref<uint8_t>(dev->api_busy).load(std::memory_order_acquire);
}

// True when dev is an open device; otherwise logs "Device handler Is NULL!" under fn.
bool yvtof_dev_check(yvtof_dev_t *dev, const char *fn);

// Single-item parameter set used inside the library; leaves api_busy to its caller.
int _yvtof_param_batch_set(yvtof_dev_t *dev, const yvtof_param_item_t *item);
