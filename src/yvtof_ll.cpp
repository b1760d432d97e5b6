// USB transport: listing, opening and closing cameras, the per-camera event thread and the
// control-command protocol on endpoint 0. Only libusb's asynchronous interface is used.
//
// Process-wide state: the list of control transfers kept because their completion never
// arrived (freed when their link is closed).
#include "yvtof_ll.h"

#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "yv_le.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_cmd_wait.h"
#include "yvtof_reply.h"

namespace {

constexpr uint16_t kVid = YVTOF_USB_VID;
constexpr uint16_t kPid = YVTOF_USB_PID;

constexpr unsigned kCmdTimeoutMs = 1000;
constexpr int kCmdPollMs = 10;
constexpr int kCmdPolls = 100;
// How long a cancelled command may take to report its completion: generous while the event
// thread runs, short once it is gone (then nobody will ever report it).
constexpr auto kCancelWaitAlive = std::chrono::seconds(5);
constexpr auto kCancelWaitDead = std::chrono::seconds(2);
constexpr int kEventWaitMs = 500;
constexpr int kReopenAttempts = 15;
constexpr int kReopenPauseMs = 200;
constexpr int kRegPiece = 16;
constexpr int kParamGroup = 3;
constexpr int kMaxPayload = 0xFFFF;  // wLength is 16 bits
constexpr int kRegHeader = 7;
constexpr uint8_t kReqTypeOut = 0x22;  // class request, endpoint recipient, host to camera
constexpr uint8_t kReqTypeIn = 0xA2;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool aborting(const yvtof_ll_dev_t *ll) {
    return ll->cmd_abort.load(std::memory_order_acquire) != 0;
}

// The stop flag is a plain int because libusb takes its address as the "completed" argument in
// yvtof_ll_event_loop. Threads of this module reach it through atomic_ref here and in store_flag,
// so a store by one thread is not a data race with a load by another.
int load_flag(int *flag) {
    return std::atomic_ref<int>(*flag).load(std::memory_order_acquire);
}
void store_flag(int *flag, int v) {
    std::atomic_ref<int>(*flag).store(v, std::memory_order_release);
}

void LIBUSB_CALL _yvtof_ll_on_cmd_finish(libusb_transfer *xfer) {
    yv_log(YV_TRC, "[%s] tx actual_len = %d, status  = %d\n", __func__, xfer->actual_length,
           static_cast<int>(xfer->status));
    static_cast<yvtof_cmd_wait *>(xfer->user_data)->finish();
}

// Control transfers whose cancellation was never reported. libusb may still own them, so
// they stay allocated until libusb_close of their handle has made libusb forget them.
struct KeptTransfer {
    const yvtof_ll_dev_t *ll;
    libusb_transfer *xfer;
    yvtof_cmd_wait *wait;
};
std::mutex g_kept_lock;
std::vector<KeptTransfer> g_kept;

void keep_transfer(const yvtof_ll_dev_t *ll, libusb_transfer *xfer, yvtof_cmd_wait *wait) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    try {
        g_kept.push_back({ll, xfer, wait});
    } catch (...) {
        // Out of memory: the transfer is simply never freed.
    }
}

// Called with the event thread stopped and the handle still open: this thread now handles
// the link's events itself for a bounded time, so the cancellations of kept transfers can be
// reported and the transfers freed while libusb still knows them. A transfer whose completion
// never comes stays allocated for good: freeing it after libusb_close or libusb_exit would
// make libusb touch a freed handle or context.
void settle_kept_transfers(yvtof_ll_dev_t *ll) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    const auto mine = [ll](const KeptTransfer &k) { return k.ll == ll; };
    if (std::none_of(g_kept.begin(), g_kept.end(), mine)) return;
    if (ll->ctx) {
        for (int round = 0; round < 10; ++round) {
            const bool pending =
                std::any_of(g_kept.begin(), g_kept.end(),
                            [&](const KeptTransfer &k) { return mine(k) && !k.wait->finished(); });
            if (!pending) break;
            timeval tv{0, 100000};
            libusb_handle_events_timeout(ll->ctx, &tv);
        }
    }
    auto it = std::remove_if(g_kept.begin(), g_kept.end(), [&](const KeptTransfer &k) {
        if (!mine(k)) return false;
        if (k.wait->finished()) {
            libusb_free_transfer(k.xfer);
            delete k.wait;
        }
        return true;
    });
    g_kept.erase(it, g_kept.end());
}

// Cameras this process has open, by bus and port. Two records must never share one camera
// (their captures would split one stream), and the interface-1 fallback would let them.
std::mutex g_open_lock;
std::vector<std::pair<uint16_t, const yvtof_ll_dev_t *>> g_open_places;

uint16_t place_key(int bus, int port) {
    return static_cast<uint16_t>((bus & 0xFF) << 8 | (port & 0xFF));
}

// Takes the place for ll; false when another link of this process holds it.
bool reserve_place(const yvtof_ll_dev_t *ll, int bus, int port) {
    std::lock_guard<std::mutex> lock(g_open_lock);
    const uint16_t key = place_key(bus, port);
    for (const auto &[k, owner] : g_open_places)
        if (k == key) return owner == ll;
    try {
        g_open_places.emplace_back(key, ll);
    } catch (...) {
        return false;
    }
    return true;
}

void release_places(const yvtof_ll_dev_t *ll) {
    std::lock_guard<std::mutex> lock(g_open_lock);
    std::erase_if(g_open_places, [ll](const auto &e) { return e.second == ll; });
}

// Waits for the completion of a cancelled command without handling events itself.
bool wait_cancelled(const yvtof_ll_dev_t *ll, yvtof_cmd_wait *wait) {
    const auto start = std::chrono::steady_clock::now();
    while (!wait->finished()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        const bool loop_alive = ll->evt_running.load(std::memory_order_acquire) != 0;
        if (waited >= kCancelWaitAlive || (!loop_alive && waited >= kCancelWaitDead)) return false;
        sleep_ms(kCmdPollMs);
    }
    return true;
}

// Folds a finished transfer into one number: the count of data bytes when it completed (0 or more,
// without the 8-byte setup packet), otherwise a negative libusb error. Call it only after the
// completion was reported, since status and actual_length are not final before that.
int map_transfer_status(const libusb_transfer *xfer) {
    switch (xfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return xfer->actual_length;
        case LIBUSB_TRANSFER_ERROR:
            return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
    }
    yv_log(YV_WRN, "[%s] unrecognised status code %d", "yvtof_ll_exe_cmd",
           static_cast<int>(xfer->status));
    return LIBUSB_ERROR_OTHER;
}

// Overwrites ctx and handle without closing them, so it must not be used on an open link. The
// thread object and the command lock are left alone.
void clear_link_info(yvtof_ll_dev_t *ll) {
    ll->ctx = nullptr;
    ll->handle = nullptr;
    ll->vid_pid = 0;
    ll->usb_bus_num = 0;
    ll->usb_port_num = 0;
    ll->usb_addr = 0;
    ll->usb_speed = 0;
    store_flag(&ll->evt_stop, 0);
    ll->evt_running.store(0);
    ll->usb_loc_valid = 0;
    // -1 means that no interface is claimed; 0 cannot serve for that because it is a valid
    // interface number.
    ll->claimed_iface = -1;
}

// Each link and each listing gets a context of its own. The event loop of one camera therefore
// handles only that camera's transfers, and libusb_exit on one link leaves the others running.
libusb_context *create_context(const char *fn) {
    libusb_context *ctx = nullptr;
    const int r = libusb_init(&ctx);
    if (r < 0) {
        yv_log(YV_ERR, "[%s]  create usb context failed: %s\n", fn, libusb_error_name(r));
        return nullptr;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, yvtof_ll_get_debug());
    return ctx;
}

// The usual reason a camera does not open on a desktop: its device node is root's.
void log_no_permission(const char *fn, int bus, int port) {
    yv_log(YV_ERR,
           "[%s] no permission to open the camera at bus %d port %d (LIBUSB_ERROR_ACCESS): "
           "install the SDK's udev rules (sudo cp 60-yvtof.rules /etc/udev/rules.d/ && sudo "
           "udevadm control --reload && sudo udevadm trigger), then re-plug the camera\n",
           fn, bus, port);
}

// Descriptor and location of one listed device; false (logged under fn) when the descriptor
// cannot be read.
struct UsbPlace {
    libusb_device_descriptor desc{};
    int bus = 0, port = 0, addr = 0, speed = 0;
};
// Only the descriptor read can make this fail; the speed is stored as the LIBUSB_SPEED_* value.
// index is used for the log line alone.
bool describe(libusb_device *d, ssize_t index, const char *fn, UsbPlace *out) {
    if (libusb_get_device_descriptor(d, &out->desc) < 0) {
        yv_log(YV_ERR, "[%s]   Failed to get device desc of device %d\n", fn,
               static_cast<int>(index));
        return false;
    }
    out->bus = libusb_get_bus_number(d);
    out->port = libusb_get_port_number(d);
    out->addr = libusb_get_device_address(d);
    out->speed = libusb_get_device_speed(d);
    return true;
}

// Releases what an open link holds; the event thread must already be stopped.
void release_link(yvtof_ll_dev_t *ll) {
    settle_kept_transfers(ll);
    release_places(ll);
    if (ll->handle) {
        // Only the interface we claimed: releasing the other one could only fail.
        if (ll->claimed_iface >= 0) libusb_release_interface(ll->handle, ll->claimed_iface);
        libusb_close(ll->handle);
    }
    if (ll->ctx) libusb_exit(ll->ctx);
    ll->handle = nullptr;
    ll->ctx = nullptr;
    ll->claimed_iface = -1;
}

// Configuration 1 and the interface claim of a freshly opened handle. On failure the handle
// is closed again and the libusb error returned.
int _yvtof_ll_configure(yvtof_ll_dev_t *ll, libusb_device_handle *h) {
    const char *fn = "yvtof_ll_dev_open";
    // Re-selecting the active configuration is refused (busy) while another program holds one
    // of the interfaces, so configuration 1 is selected only when it is not active already.
    int active = 0;
    int r = libusb_get_configuration(h, &active);
    if (r != 0 || active != 1) {
        r = libusb_set_configuration(h, 1);
        if (r < 0) {
            yv_log(YV_ERR, "[%s] libusb_set_configuration failed: %s\n", fn, libusb_error_name(r));
            libusb_close(h);
            return r;
        }
    }
    // Must precede the claim, because libusb detaches the kernel driver during
    // libusb_claim_interface. The result is ignored: not every platform supports this, and a real
    // obstacle shows up as a failed claim.
    libusb_set_auto_detach_kernel_driver(h, 1);
    int iface = 0;
    r = libusb_claim_interface(h, 0);
    // Interface 1 is tried only when interface 0 cannot be claimed. If both fail, the error
    // reported is that of interface 1.
    if (r < 0) {
        iface = 1;
        r = libusb_claim_interface(h, 1);
    }
    if (r < 0) {
        yv_log(YV_ERR, "[%s] libusb_claim_interface failed: %s\n", fn, libusb_error_name(r));
        libusb_close(h);
        return r;
    }
    ll->claimed_iface = iface;
    return 0;
}

// Finds the camera (remembered bus and port, or the first one that opens and can be claimed)
// and leaves its configured handle in ll.
bool _yvtof_ll_dev_open(yvtof_ll_dev_t *ll) {
    if (!ll->ctx) {
        yv_log(YV_DBG, "[%s]  create usb context\n", __func__);
        ll->ctx = create_context(__func__);
        if (!ll->ctx) return false;
    }
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ll->ctx, &devs);
    if (n < 0) {
        yv_log(YV_ERR, "[%s]   enum libusb device failed: %d \n", __func__, static_cast<int>(n));
        return false;
    }
    yv_log(YV_TRC, "[%s]   %d usb device found \n", __func__, static_cast<int>(n));

    bool opened = false;
    for (ssize_t i = 0; i < n && !opened; ++i) {
        libusb_device *d = devs[i];
        UsbPlace place;
        if (!describe(d, i, __func__, &place)) continue;
        const libusb_device_descriptor &desc = place.desc;
        const int bus = place.bus, port = place.port, addr = place.addr, speed = place.speed;
        const bool ours = desc.idVendor == kVid && desc.idProduct == kPid;
        libusb_device_handle *h = nullptr;
        if (ll->usb_loc_valid) {
            yv_log(YV_TRC, "[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", __func__,
                   static_cast<int>(i), desc.idVendor, desc.idProduct, speed, port, bus, addr);
            // The address is not compared: it changes when the camera re-enumerates.
            if (!ours || bus != ll->usb_bus_num || port != ll->usb_port_num) continue;
            yv_log(YV_DBG, "[%s] open yvtof device @ %03d:%03d:%03d\n", __func__, ll->usb_port_num,
                   ll->usb_bus_num, ll->usb_addr);
            if (!reserve_place(ll, bus, port)) {
                yv_log(YV_ERR,
                       "[%s] yvtof device @ %03d:%03d:%03d is already open in this process\n",
                       __func__, port, bus, addr);
                continue;
            }
            int r = libusb_open(d, &h);
            if (r == LIBUSB_ERROR_ACCESS) log_no_permission(__func__, bus, port);
            if (r == 0) r = _yvtof_ll_configure(ll, h);
            if (r < 0) {
                release_places(ll);
                yv_log(YV_WRN, "[%s] failed to open this device: %s\n", __func__,
                       libusb_error_name(r));
                continue;
            }
        } else {
            if (!ours) continue;
            yv_log(YV_TRC, "[%s] found yvtof device (speed=%d) @ %03d:%03d:%03d\n", __func__, speed,
                   port, bus, addr);
            if (speed <= LIBUSB_SPEED_FULL) {
                yv_log(YV_WRN,
                       "[%s] found yvtof device not in HS mode (speed=%d) @ %03d:%03d:%03d\n",
                       __func__, speed, port, bus, addr);
            }
            // A camera this process has open already is not taken a second time.
            if (!reserve_place(ll, bus, port)) {
                yv_log(YV_DBG,
                       "[%s] yvtof device @ %03d:%03d:%03d already open here, try next ...\n",
                       __func__, port, bus, addr);
                continue;
            }
            // A camera that cannot be opened or claimed (held by another program) is skipped.
            int r = libusb_open(d, &h);
            if (r == LIBUSB_ERROR_ACCESS) log_no_permission(__func__, bus, port);
            if (r == 0) r = _yvtof_ll_configure(ll, h);
            if (r < 0) {
                release_places(ll);
                yv_log(YV_WRN, "[%s]   failed to open this device: %s, try next ...\n", __func__,
                       libusb_error_name(r));
                continue;
            }
            ll->usb_loc_valid = 1;
            ll->usb_bus_num = static_cast<uint8_t>(bus);
            ll->usb_port_num = static_cast<uint8_t>(port);
        }
        ll->vid_pid = uint32_t{desc.idVendor} | uint32_t{desc.idProduct} << 16;
        ll->usb_addr = static_cast<uint8_t>(addr);
        ll->usb_speed = static_cast<uint8_t>(speed);
        ll->handle = h;
        opened = true;
    }
    libusb_free_device_list(devs, 1);
    return opened;
}

void _yvtof_ll_evt_thread(yvtof_ll_dev_t *ll) {
    yv_log(YV_DBG, "[%s] enter\n", __func__);
    yvtof_ll_event_loop(ll, kEventWaitMs, &ll->evt_stop);
    yv_log(YV_DBG, "[%s] exit\n", __func__);
}

// Returns once the event loop has ended, except when called on the event thread itself, which
// cannot wait for its own end. Must run while ll->ctx is still valid, since the wake-up call needs
// it.
void stop_event_thread(yvtof_ll_dev_t *ll) {
    if (load_flag(&ll->evt_stop) == 0) {
        yv_log(YV_TRC, "[%s] stop evt thread...\n", "yvtof_ll_dev_close");
        // Set before the interrupt: woken the other way round, the loop could still read 0 and go
        // back to waiting.
        store_flag(&ll->evt_stop, 1);
        // Wakes the event wait at once instead of after up to 500 ms.
        libusb_interrupt_event_handler(ll->ctx);
    }
    if (!ll->evt_thread.joinable()) return;
    if (ll->evt_thread.get_id() == std::this_thread::get_id()) {
        ll->evt_thread.detach();  // never join oneself
        return;
    }
    try {
        ll->evt_thread.join();
    } catch (const std::system_error &) {
        // The thread object must not stay joinable, because assigning a new thread to it at the
        // next open would terminate the process.
        ll->evt_thread.detach();
    }
}

}  // namespace

// Fills list with the location of up to max cameras and returns how many were found. All max
// records are reset first, so those past the returned count hold no location. The context is
// temporary and gone on return: the records carry no handle, and opening one searches for the
// camera again by bus and port.
int yvtof_ll_dev_list(yvtof_ll_dev_t *list, int max) {
    if (!list || max <= 0) return 0;
    for (int i = 0; i < max; ++i) clear_link_info(&list[i]);
    libusb_context *ctx = create_context(__func__);
    if (!ctx) return 0;
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    if (n < 0) {
        yv_log(YV_ERR, "[%s]   enum usb device failed: %d \n", __func__, static_cast<int>(n));
        libusb_exit(ctx);
        return 0;
    }
    yv_log(YV_TRC, "[%s] try to find yvtof device (max=%d) in %d usb device\n", __func__, max,
           static_cast<int>(n));
    int found = 0;
    for (ssize_t i = 0; i < n && found < max; ++i) {
        libusb_device *d = devs[i];
        UsbPlace place;
        if (!describe(d, i, __func__, &place)) continue;
        const libusb_device_descriptor &desc = place.desc;
        const int bus = place.bus, port = place.port, addr = place.addr, speed = place.speed;
        yv_log(YV_TRC, "[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", __func__, static_cast<int>(i),
               desc.idVendor, desc.idProduct, port, bus, addr);
        if (desc.idVendor != kVid || desc.idProduct != kPid) continue;
        yvtof_ll_dev_t *rec = &list[found++];
        clear_link_info(rec);
        rec->usb_loc_valid = 1;
        rec->vid_pid = uint32_t{desc.idVendor} | uint32_t{desc.idProduct} << 16;
        rec->usb_port_num = static_cast<uint8_t>(port);
        rec->usb_bus_num = static_cast<uint8_t>(bus);
        rec->usb_addr = static_cast<uint8_t>(addr);
        rec->usb_speed = static_cast<uint8_t>(speed);
        yv_log(YV_DBG, "[%s]   YVTOF device (speed=%d) found @ %03d:%03d:%03d, %p\n", __func__,
               speed, port, bus, addr, static_cast<void *>(rec));
    }
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return found;
}

// Returns ll itself when the link is up, also when it was open already, and null on failure with
// handle and context released. The event thread starts last, when context and handle are in place,
// because commands depend on it to get their completions reported.
yvtof_ll_dev_t *yvtof_ll_dev_open(yvtof_ll_dev_t *ll) {
    if (!ll) return nullptr;
    if (ll->handle) {
        yv_log(YV_WRN, "[%s] device already open\n", __func__);
        return ll;
    }
    if (!_yvtof_ll_dev_open(ll)) {
        // A context without a camera is of no use; the next open creates a new one.
        release_link(ll);
        return nullptr;
    }
    ll->evt_running.store(0);
    // stop_event_thread leaves the flag at 1. Without this reset the new loop would exit on its
    // first check and no command would complete.
    store_flag(&ll->evt_stop, 0);
    try {
        ll->evt_thread = std::thread(_yvtof_ll_evt_thread, ll);
    } catch (...) {
        yv_log(YV_ERR, "[%s]  create evt thread failed\n", __func__);
        release_link(ll);
        return nullptr;
    }
    return ll;
}

// The event thread goes first because it is still using the context that release_link destroys.
// Closing twice is harmless: the first call clears handle and ctx, so the second one only logs.
void yvtof_ll_dev_close(yvtof_ll_dev_t *ll) {
    if (!ll || !ll->ctx || !ll->handle) {
        yv_log(YV_WRN, "[%s] device no need to closed!\n", __func__);
        return;
    }
    stop_event_thread(ll);
    release_link(ll);
}

// Handles the context's events until *stop becomes nonzero or libusb reports an error it does not
// continue after. With a null stop it makes a single pass, because each continue jumps to the
// while (stop) test. Returns the last libusb result, or 0 when the stop was already set on entry.
int yvtof_ll_event_loop(yvtof_ll_dev_t *ll, int timeout_ms, int *stop) {
    if (!ll || !ll->ctx) return LIBUSB_ERROR_INVALID_PARAM;
    // wait_cancelled reads this to choose between its long and its short limit, so it must be
    // cleared on every way out of the loop.
    ll->evt_running.store(1, std::memory_order_release);
    yv_log(YV_TRC, "[%s] Enter ll event loop...\n", __func__);
    timeout_ms = std::max(timeout_ms, 0);
    timeval tv{};
    // Seconds and microseconds are split: 500 ms gives 0 s and 500000 us, 1500 ms gives 1 s and
    // 500000 us. A negative timeout was raised to 0 above, which polls without waiting.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int r = 0;
    do {
        if (stop && load_flag(stop)) break;
        r = libusb_handle_events_timeout_completed(ll->ctx, &tv, stop);
        if (r >= 0) continue;
        // Woken by our own stop request: not an error.
        if (stop && load_flag(stop)) break;
        yv_log(YV_ERR, "[%s] libusb reports error: %s\n", __func__, libusb_error_name(r));
        if (r == LIBUSB_ERROR_INTERRUPTED) {
            yv_log(YV_WRN, "[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n", __func__);
            break;
        }
        if (r == LIBUSB_ERROR_TIMEOUT) {
            yv_log(YV_WRN, "[%s] libusb_handle_events timeout \n", __func__);
            break;
        }
        // These two leave the loop usable, so it goes on. Any other error ends it, and commands
        // sent afterwards will run into their timeout.
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW) continue;
        break;
    } while (stop);
    ll->evt_running.store(0, std::memory_order_release);
    yv_log(YV_TRC, "[%s] Exit ll event loop...\n", __func__);
    return r;
}

int yvtof_ll_exe_cmd(yvtof_ll_dev_t *ll, int dir, uint8_t request, uint16_t value, void *buf,
                     int len, unsigned timeout_ms) {
    if (!ll || !ll->handle) {
        yv_log(YV_ERR, "[%s]  USB handler Is NULL!\r\n", __func__);
        return 0;
    }
    if (len < 0 || len > kMaxPayload || (len > 0 && !buf)) {
        yv_log(YV_ERR, "[%s] bad payload: len=%d, buf=%p\n", __func__, len, buf);
        return 0;
    }
    if (aborting(ll)) {
        yv_log(YV_DBG, "[%s] device closing, command not sent\n", __func__);
        return 0;
    }
    auto *wait = new (std::nothrow) yvtof_cmd_wait;
    libusb_transfer *xfer = libusb_alloc_transfer(0);
    // malloc'ed: libusb frees it together with the transfer (LIBUSB_TRANSFER_FREE_BUFFER).
    auto *data = static_cast<uint8_t *>(
        std::calloc(1, LIBUSB_CONTROL_SETUP_SIZE + static_cast<size_t>(len)));
    if (!wait || !xfer || !data) {
        yv_log(YV_ERR, "[%s] no memory\n", __func__);
        delete wait;
        libusb_free_transfer(xfer);
        std::free(data);
        return 0;
    }
    libusb_fill_control_setup(data, dir ? kReqTypeOut : kReqTypeIn, request, value, 0,
                              static_cast<uint16_t>(len));
    if (dir && len > 0)
        std::memcpy(data + LIBUSB_CONTROL_SETUP_SIZE, buf, static_cast<size_t>(len));
    libusb_fill_control_transfer(xfer, ll->handle, data, _yvtof_ll_on_cmd_finish, wait, timeout_ms);
    xfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;

    if (libusb_submit_transfer(xfer) < 0) {
        yv_log(YV_ERR, "[%s] libusb_submit_transfer failed\n", __func__);
        libusb_free_transfer(xfer);
        delete wait;
        return 0;
    }

    // Woken by the completion at once; the slices only let a close that aborts be noticed.
    for (int polls = 0; polls < kCmdPolls && !aborting(ll); ++polls)
        if (wait->wait_done(std::chrono::milliseconds(kCmdPollMs))) break;

    int result;
    if (!wait->finished()) {
        const bool abandoned = aborting(ll);
        if (abandoned)
            yv_log(YV_DBG, "[%s] device closing, cancel the command\n", __func__);
        else
            yv_log(YV_WRN, "[%s] contrl trans timeout , cancel it\n", __func__);
        libusb_cancel_transfer(xfer);
        if (!wait_cancelled(ll, wait)) {
            // libusb still owns the transfer: freeing it now could corrupt libusb's state.
            yv_log(YV_ERR, "[%s] cancelled transfer %p never completed, kept until close\n",
                   __func__, static_cast<void *>(xfer));
            yv_log(YV_ERR, "[%s] control transfer timeout !\n", __func__);
            keep_transfer(ll, xfer, wait);
            yv_log(YV_ERR, "[%s] exe usb cmd failed: %s\n", __func__,
                   libusb_error_name(LIBUSB_ERROR_TIMEOUT));
            return 0;
        }
        if (xfer->status == LIBUSB_TRANSFER_COMPLETED) {
            result = map_transfer_status(xfer);
        } else if (abandoned) {
            result = LIBUSB_ERROR_INTERRUPTED;
        } else {
            yv_log(YV_ERR, "[%s] control transfer timeout !\n", __func__);
            result = LIBUSB_ERROR_TIMEOUT;
        }
    } else {
        result = map_transfer_status(xfer);
    }
    if (!dir && result > 0) {
        const int n = std::min(result, len);
        std::memcpy(buf, data + LIBUSB_CONTROL_SETUP_SIZE, static_cast<size_t>(n));
    }
    libusb_free_transfer(xfer);  // and data with it
    delete wait;

    if (result == len) return 1;
    // A command given up for a close is no failure worth an error line.
    if (result == LIBUSB_ERROR_INTERRUPTED && aborting(ll))
        yv_log(YV_DBG, "[%s] exe usb cmd failed: %s\n", __func__, libusb_error_name(result));
    else
        yv_log(YV_ERR, "[%s] exe usb cmd failed: %s\n", __func__, libusb_error_name(result));
    return 0;
}

int yvtof_ll_send_cmd(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value, const void *buf,
                      int len) {
    // Dropping const is sound because with dir 1 the buffer is only copied from.
    return yvtof_ll_exe_cmd(ll, 1, request, value, const_cast<void *>(buf), len, kCmdTimeoutMs);
}

int yvtof_ll_recv_cmd(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value, void *buf, int len) {
    return yvtof_ll_exe_cmd(ll, 0, request, value, buf, len, kCmdTimeoutMs);
}

int yvtof_ll_check_last_cmd(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value) {
    const unsigned want_t = request;
    const unsigned want_v = value & 0xFFu;
    for (;;) {
        if (aborting(ll)) {
            yv_log(YV_DBG, "[%s] device closing, status not awaited\n", __func__);
            return 0;
        }
        uint8_t st[YVTOF_STATUS_SIZE] = {};
        if (!yvtof_ll_recv_cmd(ll, YVTOF_REQ_STATUS, 0, st, YVTOF_STATUS_SIZE)) return 0;
        const yvtof_status_reply_t reply = yvtof_reply_status(st, request, value);
        switch (reply.kind) {
            case yvtof_status_kind::other_cmd:
                yv_log(YV_WRN, "[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n",
                       __func__, unsigned{reply.request}, unsigned{reply.value}, want_t, want_v);
                return 0;
            case yvtof_status_kind::failed:
                yv_log(YV_ERR, "[%s] %s\n", __func__, reply.text);
                return 0;
            case yvtof_status_kind::done:
                return 1;
            case yvtof_status_kind::busy:
                break;
        }
    }
}

namespace {

// A command and its status query as one unit; the caller holds cmd_lock.
int send_and_check(yvtof_ll_dev_t *ll, uint8_t request, uint16_t value, const void *buf, int len) {
    if (!yvtof_ll_send_cmd(ll, request, value, buf, len)) return 0;
    return yvtof_ll_check_last_cmd(ll, request, value);
}

}  // namespace

int yvtof_ll_reg_write(yvtof_ll_dev_t *ll, uint8_t target, uint32_t reg_base,
                       const uint32_t *values, uint16_t reg_cnt) {
    if (!ll) return 0;
    if (reg_cnt == 0) return 1;
    if (!values) return 0;
    const int len = kRegHeader + 4 * int{reg_cnt};
    if (len > kMaxPayload) {
        yv_log(YV_ERR, "[%s] %u registers do not fit one command\n", __func__, unsigned{reg_cnt});
        return 0;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
    if (!block) {
        yv_log(YV_ERR, "[%s] malloc failed\n", __func__);
        return 0;
    }
    block[0] = target;
    yv_put_le32(&block[1], reg_base);
    yv_put_le16(&block[5], static_cast<uint16_t>(4 * reg_cnt));
    for (int i = 0; i < reg_cnt; ++i) yv_put_le32(&block[kRegHeader + 4 * i], values[i]);
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    return send_and_check(ll, YVTOF_REQ_CAP, YVTOF_CMD_REG_WRITE, block.get(), len);
}

int yvtof_ll_reg_read(yvtof_ll_dev_t *ll, uint8_t target, uint32_t reg_base, uint32_t *values,
                      uint16_t reg_cnt) {
    if (!ll) return 0;
    if (reg_cnt == 0) return 1;
    if (!values) return 0;
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    uint32_t addr = reg_base;
    uint32_t *dst = values;
    int left = reg_cnt;
    while (left > 0) {
        const int k = std::min(left, kRegPiece);
        uint8_t req[kRegHeader];
        req[0] = target;
        yv_put_le32(&req[1], addr);
        yv_put_le16(&req[5], static_cast<uint16_t>(4 * k));
        if (!send_and_check(ll, YVTOF_REQ_CAP, YVTOF_CMD_REG_READ, req, kRegHeader)) {
            yv_log(YV_ERR, "[%s] write phase failed\n", __func__);
            return 0;
        }
        if (!yvtof_ll_recv_cmd(ll, YVTOF_REQ_CAP, YVTOF_CMD_REG_READ, dst, 4 * k) ||
            !yvtof_ll_check_last_cmd(ll, YVTOF_REQ_CAP, YVTOF_CMD_REG_READ)) {
            yv_log(YV_ERR, "[%s] read phase failed\n", __func__);
            return 0;
        }
        // Little-endian on the wire: converted in place (a no-op on a little-endian host).
        yvtof_reply_registers(reinterpret_cast<const uint8_t *>(dst), k, dst);
        addr += static_cast<uint32_t>(k);
        dst += k;
        left -= k;
    }
    return 1;
}

// Sends the caller's records unchanged in a single command, so one status covers the whole set. A
// count of 0 succeeds without a transfer; a set too large for the 16-bit length is refused, not
// split.
int yvtof_ll_param_set(yvtof_ll_dev_t *ll, const uint8_t *records, int count) {
    if (!ll || count < 0 || (count > 0 && !records)) return 0;
    if (count == 0) return 1;
    if (count > kMaxPayload / YVTOF_PARAM_RECORD_SIZE) {
        yv_log(YV_ERR, "[%s] %d parameters do not fit one command\n", __func__, count);
        return 0;
    }
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    return send_and_check(ll, YVTOF_REQ_DEV, YVTOF_CMD_PARAM_SET, records,
                          YVTOF_PARAM_RECORD_SIZE * count);
}

// Sends the records to the camera in groups of 3 and reads each answer back over the same group: 7
// records go as 3, 3 and 1. Byte 0 of a record comes from the caller, byte 1 receives the value
// size and the value follows.
int yvtof_ll_param_get(yvtof_ll_dev_t *ll, uint8_t *records, int count) {
    if (!ll || count < 0 || (count > 0 && !records)) return 0;
    // Clears everything but byte 0 in all records before the first transfer. If the call fails
    // part way, groups not yet reached therefore show a value size of 0 instead of leftovers.
    for (int i = 0; i < count; ++i)
        std::memset(records + YVTOF_PARAM_RECORD_SIZE * i + 1, 0, YVTOF_PARAM_RECORD_SIZE - 1);
    if (count == 0) return 1;
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    for (int first = 0; first < count; first += kParamGroup) {
        const int k = std::min(kParamGroup, count - first);
        uint8_t *group = records + YVTOF_PARAM_RECORD_SIZE * first;
        const int len = YVTOF_PARAM_RECORD_SIZE * k;
        if (!yvtof_ll_send_cmd(ll, YVTOF_REQ_DEV, YVTOF_CMD_PARAM_GET, group, len)) {
            yv_log(YV_ERR, "[%s] write phase failed\n", __func__);
            return 0;
        }
        if (!yvtof_ll_check_last_cmd(ll, YVTOF_REQ_DEV, YVTOF_CMD_PARAM_GET)) return 0;
        if (!yvtof_ll_recv_cmd(ll, YVTOF_REQ_DEV, YVTOF_CMD_PARAM_GET, group, len)) {
            yv_log(YV_ERR, "[%s] read phase failed\n", __func__);
            return 0;
        }
        if (!yvtof_ll_check_last_cmd(ll, YVTOF_REQ_DEV, YVTOF_CMD_PARAM_GET)) {
            yv_log(YV_ERR, "[%s] read phase failed\n", __func__);
            return 0;
        }
        // A record holds at most 18 value bytes, whatever size the camera claims.
        for (int i = 0; i < k; ++i) {
            uint8_t &vsize = group[YVTOF_PARAM_RECORD_SIZE * i + 1];
            // Limits the size to the space behind the two leading bytes, so a claimed 200 becomes
            // 18 and code that trusts the size does not read into the next record.
            vsize = std::min<uint8_t>(vsize, YVTOF_PARAM_RECORD_SIZE - 2);
        }
    }
    return 1;
}

int yvtof_ll_cap_start(yvtof_ll_dev_t *ll, uint32_t frame_count) {
    if (!ll) return 0;
    uint8_t payload[4];
    yv_put_le32(payload, frame_count);
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    return send_and_check(ll, YVTOF_REQ_CAP, YVTOF_CMD_CAP_START, payload, sizeof payload);
}

int yvtof_ll_cap_stop(yvtof_ll_dev_t *ll) {
    if (!ll) return 0;
    const uint8_t payload = YVTOF_REQ_CAP;
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    return send_and_check(ll, YVTOF_REQ_CAP, YVTOF_CMD_CAP_STOP, &payload, 1);
}

namespace {

// Closes the link and opens the camera at its bus and port again, with a few attempts while
// it is still re-enumerating. The caller holds cmd_lock.
bool reopen_link(yvtof_ll_dev_t *ll) {
    yvtof_ll_dev_close(ll);
    bool reopened = false;
    for (int i = 0; i < kReopenAttempts && !reopened && !aborting(ll); ++i) {
        sleep_ms(kReopenPauseMs);
        reopened = yvtof_ll_dev_open(ll) != nullptr;
    }
    return reopened;
}

}  // namespace

int yvtof_ll_dev_reset(yvtof_ll_dev_t *ll, uint32_t target) {
    if (!ll) return 0;
    yv_log(YV_TRC, "[%s] rest device (target=%d)\n", __func__, static_cast<int>(target));
    uint8_t payload[4];
    yv_put_le32(payload, target);
    // Held across the re-open too: no command may slip in while the link is down.
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    if (target != DEV_RST_USB)
        return send_and_check(ll, YVTOF_REQ_DEV, YVTOF_CMD_RESET, payload, sizeof payload);

    yv_log(YV_TRC, "[%s] Reset usb if (timeout = %d ms) ...\n", __func__,
           kReopenAttempts * kReopenPauseMs);
    // The camera drops off the bus: its status cannot be asked for.
    yvtof_ll_send_cmd(ll, YVTOF_REQ_DEV, YVTOF_CMD_RESET, payload, sizeof payload);
    const bool reopened = reopen_link(ll);
    if (!reopened) yv_log(YV_WRN, "[%s] reopen device failed!\n", __func__);
    yv_log(YV_TRC, "[%s] Reset usb if end. \n", __func__);
    return reopened ? 1 : 0;
}

int yvtof_ll_dev_reopen(yvtof_ll_dev_t *ll) {
    if (!ll) return 0;
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    const bool reopened = reopen_link(ll);
    if (!reopened) yv_log(YV_WRN, "[%s] reopen device failed!\n", __func__);
    return reopened ? 1 : 0;
}
