// A small USB host for the virtual camera's tests: it finds a camera through the libusb API,
// opens and claims it, runs an event thread like the library's, and speaks the camera's
// control protocol (commands, status queries, two-phase reads) with asynchronous transfers.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vcam_fixture.h"
#include "yvtof_vcam.h"

namespace vcamtest {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint8_t kOut = 0x22;  // class request to the camera, endpoint recipient
// The same request type as kOut with the direction bit 0x80 set.
constexpr uint8_t kIn = 0xA2;   // from the camera
constexpr uint8_t kReqDev = 0xC0, kReqCap = 0xC2, kReqBin = 0xCC, kReqStatus = 0xB0;
constexpr unsigned char kBulkEp = 0x81;
// Three leading bytes (state, echoed request, low byte of the echoed value) and 60 bytes of error
// text.
constexpr int kStatusLen = 63;

// Unplugs every camera when a test ends, whatever it left behind.
class BusTest : public VcamTest {};

// Completion record of one asynchronous transfer, filled by its callback.
struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = -1;
    std::thread::id thread;
    int calls = 0;

    static void LIBUSB_CALL callback(libusb_transfer *t) {
        auto *d = static_cast<Done *>(t->user_data);
        std::lock_guard<std::mutex> lk(d->mu);
        d->status = t->status;
        d->actual = t->actual_length;
        d->thread = std::this_thread::get_id();
        ++d->calls;
        d->done = true;
        // Notifying with the lock held keeps the waiter from returning, and destroying this
        // record, before notify_all has been called.
        d->cv.notify_all();
    }
    // The predicate covers a callback that ran before the wait began. False means the limit passed
    // and the transfer may still be in flight.
    bool wait(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, [this] { return done; });
    }
    bool is_done() {
        std::lock_guard<std::mutex> lk(mu);
        return done;
    }
    // Prepares the record for another submission, so no transfer may be using it. status and
    // thread keep their old values until the next callback.
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        done = false;
        calls = 0;
        actual = -1;
    }
};

// The first camera (by the project's vendor/product pair) at bus/port in a listing of ctx.
inline libusb_device *find_camera(libusb_context *ctx, uint8_t bus, uint8_t port,
                                  libusb_device ***list_out) {
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    *list_out = list;
    // A failed listing gives a negative n, so the loop is skipped and the result is null.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor == YVTOF_USB_VID && d.idProduct == YVTOF_USB_PID &&
            libusb_get_bus_number(list[i]) == bus && libusb_get_port_number(list[i]) == port)
            return list[i];
    }
    return nullptr;
}

class Host {
  public:
    Host() { EXPECT_EQ(libusb_init(&ctx), 0); }
    // Callbacks need the context and the handle, so the thread ends first; libusb wants handles
    // closed before the context is released.
    ~Host() {
        stop_events();
        close();
        if (ctx) libusb_exit(ctx);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Opens the camera at bus/port, selects configuration 1 and claims interface 0 or 1.
    bool open(uint8_t bus = 1, uint8_t port = 1) {
        libusb_device **list = nullptr;
        libusb_device *dev = find_camera(ctx, bus, port, &list);
        int r = dev ? libusb_open(dev, &handle) : LIBUSB_ERROR_NOT_FOUND;
        // The list can be released now, since an opened handle holds its own reference to the
        // device.
        libusb_free_device_list(list, 1);
        if (r != 0) return false;
        // The configuration is selected before claiming, as libusb expects. On a failure from here
        // on the handle stays open with iface at -1, and close() deals with that state.
        if (libusb_set_configuration(handle, 1) != 0) return false;
        libusb_set_auto_detach_kernel_driver(handle, 1);
        // Interface 0 is tried first and 1 is the fallback; iface remembers which one close() has
        // to release.
        for (int i = 0; i < 2; ++i) {
            if (libusb_claim_interface(handle, i) == 0) {
                iface = i;
                return true;
            }
        }
        return false;
    }
    void close() {
        if (!handle) return;
        if (iface >= 0) libusb_release_interface(handle, iface);
        libusb_close(handle);
        handle = nullptr;
        iface = -1;
    }

    // The event thread. With the completion flag it works as the library's does; without it
    // it waits two seconds per call, so only the bus's own wake-ups end a wait early.
    void start_events(bool with_flag = true) {
        // Cleared before the thread exists, or a restart after stop_events() would see the old 1
        // and leave its loop at once.
        __atomic_store_n(&stop, 0, __ATOMIC_SEQ_CST);
        events = std::thread([this, with_flag] {
            while (!__atomic_load_n(&stop, __ATOMIC_SEQ_CST)) {
                if (with_flag) {
                    timeval tv{0, 500000};
                    // Takes a plain int pointer for its completion flag, which is why stop is an
                    // int handled with atomic builtins and not a std::atomic. An idle call returns
                    // after half a second.
                    libusb_handle_events_timeout_completed(ctx, &tv, &stop);
                } else {
                    timeval tv{2, 0};
                    libusb_handle_events_timeout(ctx, &tv);
                }
            }
        });
    }
    // Does nothing when no thread runs, so TearDown and the destructor can both call it. Transfers
    // should be finished beforehand, because their callbacks have no thread to run on afterwards.
    void stop_events() {
        if (!events.joinable()) return;
        // The flag is set before the wake-up; the other way round the thread could wake, still
        // read 0 and go back to waiting.
        __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
        libusb_interrupt_event_handler(ctx);
        events.join();
    }

    // The defaults describe a transfer that did not complete, so a failed submission reads as an
    // error with actual at -1 and no data.
    struct Reply {
        libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
        int actual = -1;
        std::vector<uint8_t> data;  // data stage (IN: what arrived)
        bool finished = false;
        int submit = 0;  // result of the submission
    };

    // One control transfer through the event thread; waits for its callback.
    Reply control(uint8_t type, uint8_t req, uint16_t value, const void *payload, uint16_t len,
                  unsigned timeout_ms = 1000) {
        Reply out;
        auto *buf = static_cast<unsigned char *>(calloc(1, LIBUSB_CONTROL_SETUP_SIZE + len));
        // The setup packet has to be in the buffer before the transfer is filled, because libusb
        // takes the transfer length from its length field.
        libusb_fill_control_setup(buf, type, req, value, 0, len);
        if (payload && len) memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, payload, len);
        libusb_transfer *t = libusb_alloc_transfer(0);
        Done d;
        libusb_fill_control_transfer(t, handle, buf, Done::callback, &d, timeout_ms);
        // The buffer now belongs to the transfer and is released with it, also on the failed
        // submission path, so the reply is copied out before libusb_free_transfer below.
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        out.submit = libusb_submit_transfer(t);
        if (out.submit != 0) {
            libusb_free_transfer(t);
            return out;
        }
        // Waits 3 s longer than the transfer's own timeout, 4 s for the default, so that libusb
        // reports the timeout itself and the cancel is a last resort.
        out.finished = d.wait(std::chrono::milliseconds(timeout_ms) + 3000ms);
        if (!out.finished) {  // leave nothing in flight behind
            libusb_cancel_transfer(t);
            d.wait();
        }
        out.status = d.status;
        out.actual = d.actual;
        // actual counts the data stage without the setup packet, hence the offset. For an OUT
        // request this copies back the payload that was sent.
        if (out.actual > 0)
            out.data.assign(buf + LIBUSB_CONTROL_SETUP_SIZE,
                            buf + LIBUSB_CONTROL_SETUP_SIZE + out.actual);
        libusb_free_transfer(t);
        return out;
    }
    Reply send(uint8_t req, uint16_t value, const std::vector<uint8_t> &payload) {
        return control(kOut, req, value, payload.data(), static_cast<uint16_t>(payload.size()));
    }
    Reply recv(uint8_t req, uint16_t value, uint16_t len) {
        return control(kIn, req, value, nullptr, len);
    }
    std::vector<uint8_t> status() {
        Reply r = recv(kReqStatus, 0, kStatusLen);
        return r.status == LIBUSB_TRANSFER_COMPLETED ? r.data : std::vector<uint8_t>{};
    }
    // Status evaluation as the library does it: ask until not busy; true for "done" with
    // the expected request/value echoed.
    bool check(uint8_t req, uint16_t value, std::string *error = nullptr, int *queries = nullptr) {
        for (int n = 1; n <= 100; ++n) {
            std::vector<uint8_t> s = status();
            if (queries) *queries = n;
            if (s.size() != kStatusLen) return false;
            // Tested before the state, so a busy answer about another command fails at once. The
            // echo holds the low byte of value.
            if (s[1] != req || s[2] != static_cast<uint8_t>(value)) return false;
            if (s[0] == 0xFE) continue;
            if (s[0] == 0xFF) {
                // The text may fill its field without a terminator, so its length is capped at 63
                // - 3 = 60.
                if (error)
                    error->assign(reinterpret_cast<const char *>(s.data() + 3),
                                  strnlen(reinterpret_cast<const char *>(s.data() + 3), 60));
                return false;
            }
            return true;
        }
        return false;
    }
    // A command followed by its status evaluation.
    bool command(uint8_t req, uint16_t value, const std::vector<uint8_t> &payload,
                 std::string *error = nullptr) {
        Reply r = send(req, value, payload);
        // A short or failed send ends here, without asking for a status. An empty payload passes
        // with actual at 0.
        if (r.status != LIBUSB_TRANSFER_COMPLETED || r.actual != static_cast<int>(payload.size()))
            return false;
        return check(req, value, error);
    }

    // Parameter get of up to three identifiers; returns the 20-byte reply records.
    std::vector<uint8_t> param_get(const std::vector<uint8_t> &ids) {
        // One zeroed 20-byte record per identifier, with the identifier in its first byte: three
        // of them make 60 bytes with identifiers at 0, 20 and 40. The reply is read back at the
        // same length.
        std::vector<uint8_t> req(20 * ids.size(), 0);
        for (size_t i = 0; i < ids.size(); ++i) req[20 * i] = ids[i];
        if (!command(kReqDev, 4, req)) return {};
        Reply r = recv(kReqDev, 4, static_cast<uint16_t>(req.size()));
        if (r.status != LIBUSB_TRANSFER_COMPLETED || !check(kReqDev, 4)) return {};
        return r.data;
    }
    std::string param_text(uint8_t id) {
        std::vector<uint8_t> rec = param_get({id});
        // Anything but one whole record, including the empty result of a failed get, gives a fixed
        // text that a test's comparison can show.
        if (rec.size() != 20) return "<no reply>";
        return std::string(reinterpret_cast<const char *>(rec.data() + 2),
                           strnlen(reinterpret_cast<const char *>(rec.data() + 2), rec[1]));
    }
    // Builds target, address, byte count and values, low bytes first: address 0x01020304 goes out
    // as 04 03 02 01, and 16 registers as 64 0. count is separate from values because a read names
    // a length but carries no values.
    static std::vector<uint8_t> reg_block(uint8_t target, uint32_t addr,
                                          const std::vector<uint32_t> &values, uint16_t count) {
        std::vector<uint8_t> b{target,
                               static_cast<uint8_t>(addr),
                               static_cast<uint8_t>(addr >> 8),
                               static_cast<uint8_t>(addr >> 16),
                               static_cast<uint8_t>(addr >> 24),
                               static_cast<uint8_t>(4 * count),
                               static_cast<uint8_t>((4 * count) >> 8)};
        for (uint32_t v : values)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    }
    bool reg_write(uint8_t target, uint32_t addr, const std::vector<uint32_t> &values) {
        return command(kReqCap, 0,
                       reg_block(target, addr, values, static_cast<uint16_t>(values.size())));
    }
    // Two-phase read of up to 16 registers.
    bool reg_read(uint8_t target, uint32_t addr, uint16_t count, std::vector<uint32_t> *values) {
        if (!command(kReqCap, 1, reg_block(target, addr, {}, count))) return false;
        Reply r = recv(kReqCap, 1, static_cast<uint16_t>(4 * count));
        if (r.status != LIBUSB_TRANSFER_COMPLETED || r.actual != 4 * count) return false;
        values->clear();
        for (int i = 0; i < count; ++i) {
            uint32_t v;
            memcpy(&v, r.data.data() + 4 * i, 4);
            values->push_back(v);
        }
        return check(kReqCap, 1);
    }
    static std::vector<uint8_t> u32(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    }
    // A count of 0 sets no number of frames, and the stream then runs until cap_stop(); with 3 the
    // camera stops by itself after three.
    bool cap_start(uint32_t frames = 0) { return command(kReqCap, 4, u32(frames)); }
    bool cap_stop() { return command(kReqCap, 5, {0xC2}); }

    // One bulk-in transfer on 0x81 through the event thread.
    Reply bulk(int len, unsigned timeout_ms = 1000, uint8_t flags = 0) {
        Reply out;
        std::vector<uint8_t> buf(static_cast<size_t>(len));
        libusb_transfer *t = libusb_alloc_transfer(0);
        Done d;
        libusb_fill_bulk_transfer(t, handle, kBulkEp, buf.data(), len, Done::callback, &d,
                                  timeout_ms);
        t->flags = flags;
        out.submit = libusb_submit_transfer(t);
        if (out.submit != 0) {
            libusb_free_transfer(t);
            return out;
        }
        out.finished = d.wait(std::chrono::milliseconds(timeout_ms) + 3000ms);
        if (!out.finished) {
            libusb_cancel_transfer(t);
            d.wait();
        }
        out.status = d.status;
        out.actual = d.actual;
        if (out.actual > 0) out.data.assign(buf.begin(), buf.begin() + out.actual);
        libusb_free_transfer(t);
        return out;
    }

    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    // -1 while no interface is claimed.
    int iface = -1;
    std::thread events;
    int stop = 0;
};

// Milliseconds since t0.
inline long long ms_since(SteadyClock::time_point t0) {
    // The cast drops the fraction, so 190.9 ms counts as 190.
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

}  // namespace vcamtest
