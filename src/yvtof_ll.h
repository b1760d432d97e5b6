// USB transport: discovery by the vendor/product pair, one libusb context and one event
// thread per opened camera, and the control-command protocol on endpoint 0.
//
// Threads: every call runs on an application thread; transfer completions run on the
// camera's event thread. A command and its status query form one unit per camera, held
// under cmd_lock, so two application threads never pair a command with the other's status.
// Every wait of a command ends early once cmd_abort is set.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

// USB link record: head of the device state, also used alone by the listing.
struct yvtof_ll_dev_t {
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    uint32_t vid_pid = 0;  // vendor ID in the low half, product ID in the high half
    uint8_t usb_bus_num = 0;
    uint8_t usb_port_num = 0;
    uint8_t usb_addr = 0;
    uint8_t usb_speed = 0;
    std::thread evt_thread;
    // Stop request of the event thread; doubles as libusb's completion flag. Accessed
    // atomically (std::atomic_ref) because libusb takes it as a plain int*.
    int evt_stop = 0;
    std::atomic<uint8_t> evt_running{0};
    uint8_t usb_loc_valid = 0;
    int claimed_iface = -1;
    std::mutex cmd_lock;
    // Set by device close: commands in progress are cancelled, status loops and re-open
    // attempts give up, new commands fail at once.
    std::atomic<uint8_t> cmd_abort{0};
    // Set while a binary data transfer runs on this link (one at a time).
    std::atomic<uint8_t> bin_busy{0};
};

// Command groups (bRequest) and sub-commands (wValue).
enum : uint8_t {
    YVTOF_REQ_DEV = 0xC0,     // reset 0, parameter set 3, parameter get 4
    YVTOF_REQ_CAP = 0xC2,     // register write 0, register read 1, capture start 4, stop 5
    YVTOF_REQ_BIN = 0xCC,     // binary data transfer
    YVTOF_REQ_STATUS = 0xB0,  // 63-byte status reply
};
enum : uint16_t {
    YVTOF_CMD_RESET = 0,
    YVTOF_CMD_PARAM_SET = 3,
    YVTOF_CMD_PARAM_GET = 4,
    YVTOF_CMD_REG_WRITE = 0,
    YVTOF_CMD_REG_READ = 1,
    YVTOF_CMD_CAP_START = 4,
    YVTOF_CMD_CAP_STOP = 5,
};
constexpr int YVTOF_PARAM_RECORD_SIZE = 20;
constexpr int YVTOF_STATUS_SIZE = 63;
constexpr uint8_t YVTOF_STATUS_BUSY = 0xFE;
constexpr uint8_t YVTOF_STATUS_FAILED = 0xFF;
constexpr unsigned char YVTOF_EP_BULK_IN = 0x81;

int yvtof_ll_init();
void yvtof_ll_uninit();
// libusb debug level for contexts created later; returns it.
int yvtof_ll_set_debug(int level);
int yvtof_ll_get_debug();

// Fills up to max records with the cameras found; returns how many. Opens nothing.
int yvtof_ll_dev_list(yvtof_ll_dev_t *list, int max);
// Opens the camera at the remembered (usb_loc_valid) or the first location, claims its
// interface and starts the event thread. Returns ll or nullptr.
yvtof_ll_dev_t *yvtof_ll_dev_open(yvtof_ll_dev_t *ll);
// Stops the event thread, releases and closes the camera, destroys the context.
void yvtof_ll_dev_close(yvtof_ll_dev_t *ll);
// Sends the reset command; target 3 also closes and re-opens the camera at the same place.
int yvtof_ll_dev_reset(yvtof_ll_dev_t *ll, uint32_t target);
// Closes the link and opens the camera again at the same bus and port (after the camera
// restarted and re-enumerated); the caller holds no cmd_lock. 1 when it is back.
int yvtof_ll_dev_reopen(yvtof_ll_dev_t *ll);
// Runs libusb event handling; with stop, until *stop becomes non-zero.
int yvtof_ll_event_loop(yvtof_ll_dev_t *ll, int timeout_ms, int *stop);

// One control command: dir 1 sends len bytes of buf, dir 0 reads up to len bytes into buf.
// 1 when exactly len payload bytes moved, else 0.
int yvtof_ll_exe_cmd(yvtof_ll_dev_t *ll, int dir, uint8_t request, uint16_t value, void *buf,
                     int len, unsigned timeout_ms);
int yvtof_ll_send_cmd(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value, const void *buf,
                      int len);
int yvtof_ll_recv_cmd(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value, void *buf, int len);
// Queries the status until the camera is done with request/value; 1 when it succeeded.
int yvtof_ll_check_last_cmd(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value);

int yvtof_ll_reg_write(yvtof_ll_dev_t *ll, uint8_t target, uint32_t reg_base,
                       const uint32_t *values, uint16_t reg_cnt);
int yvtof_ll_reg_read(yvtof_ll_dev_t *ll, uint8_t target, uint32_t reg_base, uint32_t *values,
                      uint16_t reg_cnt);
// records: count wire records of 20 bytes.
int yvtof_ll_param_set(yvtof_ll_dev_t *ll, const uint8_t *records, int count);
int yvtof_ll_param_get(yvtof_ll_dev_t *ll, uint8_t *records, int count);
int yvtof_ll_cap_start(yvtof_ll_dev_t *ll, uint32_t frame_count);
int yvtof_ll_cap_stop(yvtof_ll_dev_t *ll);
