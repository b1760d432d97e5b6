// Hot-plug notifications. libusb runs its hot-plug callback on the thread that handles the
// context's events, where it must not do I/O; the callback only queues the camera's location
// and the hot-plug thread calls the application after event handling returned, so the
// application may list and open cameras from its callback.
#include "yvtof_hotplug.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_ll.h"

namespace {

constexpr int kEventSliceMs = 100;  // how often the thread looks at its stop request

struct Registration {
    int handle = 0;
    yvtof_cb_hotplug_t cb = nullptr;
    void *user = nullptr;
    bool enumerated = false;  // the cameras present at registration were reported
};

struct Location {
    uint8_t bus = 0, port = 0, addr = 0, speed = 0;
    bool operator==(const Location &o) const {
        return bus == o.bus && port == o.port && addr == o.addr;
    }
};

struct Event {
    int kind = 0;  // YVTOF_HOTPLUG_ARRIVED or YVTOF_HOTPLUG_LEFT
    Location loc;
};

struct Hotplug {
    // Held by every call that may start or stop the thread (never on the thread itself), from
    // its look at the thread's state to its registration or its stop: a registration cannot
    // slip in between the last deregistration and the stop it makes, nor two first
    // registrations both start a thread.
    std::mutex life_mu;
    std::mutex mu;                 // registrations, queue, present, thread bookkeeping
    std::recursive_mutex call_mu;  // held while application callbacks run
    std::vector<Registration> regs;
    std::deque<Event> queue;
    std::vector<Location> present;  // cameras on the bus as the thread last heard
    int next_handle = 1;
    libusb_context *ctx = nullptr;
    libusb_hotplug_callback_handle usb_handle = 0;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
    std::atomic<int> stop{0};
};

Hotplug &hp() {
    static Hotplug h;
    return h;
}

Location location_of(libusb_device *dev) {
    Location l;
    l.bus = libusb_get_bus_number(dev);
    l.port = libusb_get_port_number(dev);
    l.addr = libusb_get_device_address(dev);
    l.speed = static_cast<uint8_t>(libusb_get_device_speed(dev));
    return l;
}

int LIBUSB_CALL on_usb_hotplug(libusb_context *, libusb_device *dev, libusb_hotplug_event event,
                               void *) {
    Hotplug &h = hp();
    Event e;
    e.kind =
        event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? YVTOF_HOTPLUG_ARRIVED : YVTOF_HOTPLUG_LEFT;
    e.loc = location_of(dev);
    std::lock_guard<std::mutex> lk(h.mu);
    h.queue.push_back(e);
    return 0;
}

yvtof_dev_t record_of(const Location &l) {
    yvtof_dev_t d;
    std::memset(&d, 0, sizeof d);
    d.usb_bus_num = l.bus;
    d.usb_port_num = l.port;
    d.usb_addr = l.addr;
    d.usb_speed = l.speed;
    d.usb_loc_valid = 1;
    return d;
}

// Delivers what the thread heard: first the cameras present to registrations that have not
// seen them, then the queued events in order, keeping `present` up to date.
void dispatch(Hotplug &h) {
    std::lock_guard<std::recursive_mutex> calls(h.call_mu);
    for (;;) {
        std::vector<Registration> targets;
        std::vector<Location> snapshot;
        Event e{};
        bool have_event = false;
        {
            std::lock_guard<std::mutex> lk(h.mu);
            auto fresh = std::find_if(h.regs.begin(), h.regs.end(),
                                      [](const Registration &r) { return !r.enumerated; });
            if (fresh != h.regs.end()) {
                fresh->enumerated = true;
                targets.push_back(*fresh);
                snapshot = h.present;
            } else if (!h.queue.empty()) {
                e = h.queue.front();
                h.queue.pop_front();
                have_event = true;
                auto it = std::find(h.present.begin(), h.present.end(), e.loc);
                if (e.kind == YVTOF_HOTPLUG_ARRIVED && it == h.present.end())
                    h.present.push_back(e.loc);
                else if (e.kind == YVTOF_HOTPLUG_LEFT && it != h.present.end())
                    h.present.erase(it);
                for (const Registration &r : h.regs)
                    if (r.enumerated) targets.push_back(r);
            } else {
                return;
            }
        }
        if (!have_event) {
            for (const Location &l : snapshot) {
                const yvtof_dev_t d = record_of(l);
                targets[0].cb(YVTOF_HOTPLUG_ARRIVED, &d, targets[0].user);
            }
            continue;
        }
        const yvtof_dev_t d = record_of(e.loc);
        for (const Registration &r : targets) {
            // A registration dropped by an earlier callback of this event hears nothing more.
            bool still = false;
            {
                std::lock_guard<std::mutex> lk(h.mu);
                for (const Registration &x : h.regs) still = still || x.handle == r.handle;
            }
            if (still) r.cb(e.kind, &d, r.user);
        }
    }
}

// ctx outlives the thread: stop_thread joins before it destroys the context.
void run(Hotplug *h, libusb_context *ctx) {
    while (!h->stop.load()) {
        timeval tv{0, kEventSliceMs * 1000};
        int stop_flag = 0;
        libusb_handle_events_timeout_completed(ctx, &tv, &stop_flag);
        dispatch(*h);
    }
}

// Ends the thread and the context; h.life_mu held, h.mu not. Never called on the hot-plug
// thread.
void stop_thread(Hotplug &h) {
    libusb_context *ctx = nullptr;
    libusb_hotplug_callback_handle usb_handle = 0;
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(h.mu);
        ctx = h.ctx;
        usb_handle = h.usb_handle;
        t = std::move(h.thread);
        h.ctx = nullptr;
    }
    if (t.joinable()) {
        h.stop.store(1);
        if (ctx) libusb_interrupt_event_handler(ctx);
        t.join();
        h.thread_id.store(std::thread::id());
    }
    if (ctx) {
        libusb_hotplug_deregister_callback(ctx, usb_handle);
        libusb_exit(ctx);
    }
    std::lock_guard<std::mutex> lk(h.mu);
    h.queue.clear();
    h.present.clear();
    h.stop.store(0);
}

// h.life_mu held.
bool start_thread(Hotplug &h) {
    libusb_context *ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r != LIBUSB_SUCCESS) {
        yv_log(YV_ERR, "[%s] libusb_init failed: %s\n", "yvtof_hotplug_register",
               libusb_error_name(r));
        return false;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, yvtof_ll_get_debug());
    libusb_hotplug_callback_handle usb_handle = 0;
    // The cameras already present arrive through the same queue (ENUMERATE).
    r = libusb_hotplug_register_callback(
        ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_ENUMERATE, YVTOF_USB_VID, YVTOF_USB_PID, LIBUSB_HOTPLUG_MATCH_ANY,
        on_usb_hotplug, nullptr, &usb_handle);
    if (r != LIBUSB_SUCCESS) {
        yv_log(YV_ERR, "[%s] libusb_hotplug_register_callback failed: %s\n",
               "yvtof_hotplug_register", libusb_error_name(r));
        libusb_exit(ctx);
        return false;
    }
    std::lock_guard<std::mutex> lk(h.mu);
    h.ctx = ctx;
    h.usb_handle = usb_handle;
    h.stop.store(0);
    h.thread = std::thread(run, &h, ctx);
    h.thread_id.store(h.thread.get_id());
    return true;
}

}  // namespace

extern "C" {

YVTOF_API int yvtof_hotplug_register(yvtof_cb_hotplug_t cb, void *user) {
    if (!cb) {
        yv_log(YV_ERR, "[%s] no callback\n", __func__);
        return -1;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        yv_log(YV_ERR, "[%s] hot-plug notifications are not available on this platform\n",
               __func__);
        return -1;
    }
    Hotplug &h = hp();
    // From a callback the thread runs (a thread joining it waits for this callback, so the
    // lifecycle lock is not taken here); its registrations list only grows.
    const bool on_thread = std::this_thread::get_id() == h.thread_id.load();
    std::unique_lock<std::mutex> life(h.life_mu, std::defer_lock);
    if (on_thread) {
        // Starting or joining the thread from itself cannot work; a callback that wants
        // another registration after the last one left makes it from another thread.
        std::lock_guard<std::mutex> lk(h.mu);
        if (h.stop.load()) {
            yv_log(YV_ERR, "[%s] not from a hot-plug callback after the last deregistration\n",
                   __func__);
            return -1;
        }
    } else {
        life.lock();
        bool need_thread = false;
        {
            std::lock_guard<std::mutex> lk(h.mu);
            need_thread = !h.thread.joinable() || h.stop.load();
        }
        if (need_thread) {
            // A thread that ended itself (its last registration left from inside a callback)
            // is joined before a new one starts.
            stop_thread(h);
            if (!start_thread(h)) return -1;
        }
    }
    std::lock_guard<std::mutex> lk(h.mu);
    Registration r;
    r.handle = h.next_handle++;
    r.cb = cb;
    r.user = user;
    h.regs.push_back(r);
    if (h.ctx) libusb_interrupt_event_handler(h.ctx);  // report the present cameras soon
    yv_log(YV_DBG, "[%s] handle %d\n", __func__, r.handle);
    return r.handle;
}

YVTOF_API int yvtof_hotplug_deregister(int handle) {
    Hotplug &h = hp();
    const bool on_thread = std::this_thread::get_id() == h.thread_id.load();
    // Held from the removal to the stop it makes (see Hotplug::life_mu); not on the thread,
    // which another caller may be joining.
    std::unique_lock<std::mutex> life(h.life_mu, std::defer_lock);
    if (!on_thread) life.lock();
    bool last = false;
    {
        // Waits for a callback running on the hot-plug thread, so none runs after this
        // returns; from inside a callback the lock is the caller's own (recursive).
        std::lock_guard<std::recursive_mutex> calls(h.call_mu);
        std::lock_guard<std::mutex> lk(h.mu);
        auto it = std::find_if(h.regs.begin(), h.regs.end(),
                               [handle](const Registration &r) { return r.handle == handle; });
        if (it == h.regs.end()) return 0;
        h.regs.erase(it);
        last = h.regs.empty();
    }
    if (last) {
        if (on_thread)
            h.stop.store(1);  // the thread ends after this callback; the next register joins it
        else
            stop_thread(h);
    }
    return 1;
}

}  // extern "C"

void yvtof_hotplug_shutdown() {
    Hotplug &h = hp();
    if (std::this_thread::get_id() == h.thread_id.load()) return;
    std::lock_guard<std::mutex> life(h.life_mu);
    {
        std::lock_guard<std::recursive_mutex> calls(h.call_mu);
        std::lock_guard<std::mutex> lk(h.mu);
        h.regs.clear();
    }
    stop_thread(h);
}
