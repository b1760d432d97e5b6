// Virtual USB bus: the in-process state behind the libusb-1.0 API of the virtual camera.
//
// One process-wide bus holds the plugged cameras and their enumerations (Attachment), the
// libusb contexts with their devices, handles and transfers. A single mutex guards all of
// it; it is never held while the camera model runs, so the model may call back (wake-ups)
// from inside its own methods. Transfers complete only inside libusb_handle_events* on the
// calling thread; time-outs, the model's next_due and scheduled bus events are waited for
// there (no thread of the bus's own).
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vcam_model.h"
#include "yvtof_vcam.h"

namespace vusb {

using Clock = vcam::Clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

constexpr unsigned char kBulkInEndpoint = 0x81;
constexpr uint8_t kDtDeviceQualifier = 0x06;  // not among libusb's descriptor types
constexpr int kInterfaces = 2;                // interface 0, and 1 for when 0 is taken

// One enumeration of a device on the bus, from its attach to its detach. A camera that
// re-enumerates gets a new Attachment (and with it a new address and new libusb_device
// objects), as on a real bus.
struct Attachment {
    uint64_t id = 0;
    uint8_t bus = 0;
    uint8_t port = 0;
    uint8_t address = 0;
    uint8_t speed = LIBUSB_SPEED_HIGH;
    bool hub = false;  // the bus's root hub: listed, never opened
    bool attached = true;
    bool iface0_busy = false;  // interface 0 held by another program
    bool no_access = false;    // device node not accessible to the user
    int configuration = 1;
    libusb_device_handle *claims[kInterfaces] = {};
    std::shared_ptr<vcam::Camera> camera;  // null for a hub
    std::string vendor, product, serial;   // string descriptors
    // Thread CPU time the camera model spent answering this enumeration's transfers (added
    // by event handlers outside the bus lock).
    std::atomic<uint64_t> model_cpu_ns{0};
};

// Private part of a transfer, allocated in front of the public libusb_transfer.
struct TransferPriv {
    enum class State { Idle, Pending, Polling, Done };
    State state = State::Idle;
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    std::shared_ptr<Attachment> att;
    TimePoint deadline = kNever;
    TimePoint next_due = kNever;  // bulk: when the camera said data may be ready
    uint64_t polled_gen = 0;      // bulk: wake generation at the last poll
    bool fresh = false;           // submitted and not yet shown to the camera
    bool hung = false;            // control: the camera will never answer
    bool cancel_requested = false;
    uint32_t stream_id = 0;
    // Like libusb, a submission attempt makes the transfer hold its device (and so the
    // context) until its completion is delivered; a failed submission keeps holding it.
    libusb_context *held_ctx = nullptr;
    bool orphaned = false;                    // its context was destroyed while it still held it
    std::list<TransferPriv *>::iterator pos;  // in ctx->inflight while Pending/Polling
    std::list<TransferPriv *>::iterator hold_pos;  // in held_ctx->holders while held
    libusb_transfer *pub = nullptr;
};

// Lists whose nodes are recycled through a spare list (splice allocates nothing), so a
// steady stream of submissions and completions allocates no memory.
using TransferList = std::list<TransferPriv *>;
inline TransferList::iterator list_append(TransferList &to, TransferList &spare, TransferPriv *p) {
    if (spare.empty()) {
        to.push_back(p);
    } else {
        to.splice(to.end(), spare, spare.begin());
        to.back() = p;
    }
    return std::prev(to.end());
}
inline void list_remove(TransferList &from, TransferList &spare, TransferList::iterator at) {
    spare.splice(spare.end(), from, at);
}

TransferPriv *priv_of(libusb_transfer *t);

}  // namespace vusb

namespace vusb {
// A hot-plug callback registered on a context; events reach it inside event handling.
struct HotplugCallback {
    libusb_hotplug_callback_handle handle = 0;
    int events = 0;
    int vendor = LIBUSB_HOTPLUG_MATCH_ANY, product = LIBUSB_HOTPLUG_MATCH_ANY;
    int dev_class = LIBUSB_HOTPLUG_MATCH_ANY;
    libusb_hotplug_callback_fn fn = nullptr;
    void *user = nullptr;
    bool gone = false;  // deregistered while an event was being delivered
};
struct HotplugEvent {
    std::shared_ptr<Attachment> att;
    libusb_hotplug_event event;
};
// One transfer handed to the camera model while the bus lock is released.
struct PollItem {
    TransferPriv *p = nullptr;
    std::shared_ptr<vcam::Camera> camera;
    Attachment *att = nullptr;
    bool control = false;
    uint8_t *buffer = nullptr;
    size_t length = 0;   // bulk: buffer length; control: wLength
    bool asked = false;  // the model was called (and asked for a bus event)
    vcam::CtrlResult ctrl;
    vcam::BulkResult bulk;
    vcam::BusEvent event;
};
}  // namespace vusb

struct libusb_context {
    std::condition_variable cv;
    std::list<vusb::HotplugCallback> hotplug;       // registration order
    std::deque<vusb::HotplugEvent> hotplug_events;  // not yet delivered
    vusb::TransferList inflight;                    // submission order
    std::vector<vusb::TransferPriv *> done;         // completed, callback not yet run
    std::map<uint64_t, libusb_device *> devices;    // by attachment id
    std::set<libusb_device_handle *> handles;
    vusb::TransferList holders;  // transfers holding a device of this context
    vusb::TransferList spare;    // list nodes for reuse by inflight and holders
    // Scratch of the event handler (one at a time per context), kept for its capacity.
    std::vector<vusb::TransferPriv *> delivering;
    std::vector<vusb::PollItem> poll_batch;
    std::vector<std::pair<const vcam::Camera *, vcam::BulkResult>> poll_dry;
    bool handler_active = false;
    bool interrupt = false;
    bool events_locked = false;   // libusb_lock_events
    bool waiters_locked = false;  // libusb_lock_event_waiters
    uint64_t rounds = 0;          // finished event-handling rounds
    int log_level = LIBUSB_LOG_LEVEL_NONE;
    libusb_log_cb log_cb = nullptr;
    bool is_default = false;
};

struct libusb_device {
    libusb_context *ctx = nullptr;
    int refs = 0;
    std::shared_ptr<vusb::Attachment> att;
};

struct libusb_device_handle {
    libusb_device *dev = nullptr;
    unsigned claimed = 0;  // bit per interface
    bool auto_detach = false;
};

struct yvtof_vcam {
    std::shared_ptr<vcam::Camera> camera;
    yvtof_vcam_config_t cfg{};
    uint8_t bus = 0, port = 0;
    std::shared_ptr<vusb::Attachment> att;  // null while off the bus
    vusb::TimePoint detach_at = vusb::kNever;
    vusb::TimePoint attach_at = vusb::kNever;
    vusb::Clock::duration absent_for{};
    bool leaves_for_good = false;
    uint64_t model_cpu_ns_before = 0;  // of the enumerations already ended
};

namespace vusb {

class Bus {
  public:
    std::mutex mu;
    std::set<libusb_context *> contexts;
    std::set<libusb_device_handle *> handles;  // every open handle of every context
    std::list<yvtof_vcam *> cams;
    std::map<uint8_t, std::shared_ptr<Attachment>> hubs;  // root hub per bus in use
    std::map<uint8_t, uint8_t> next_address;
    uint64_t next_attachment_id = 1;
    uint64_t gen = 1;  // bumped by every wake-up of a camera
    libusb_context *default_ctx = nullptr;
    int default_ctx_refs = 0;
    int default_log_level = -1;  // set before the default context exists

    // Everything below expects `mu` held unless it says otherwise.
    void notify_all();
    // Applies the detaches and re-attaches that are due.
    void advance(TimePoint now);
    TimePoint next_bus_event() const;
    bool attach(yvtof_vcam *cam);
    void detach(yvtof_vcam *cam);
    bool port_taken(uint8_t bus, uint8_t port, const yvtof_vcam *except) const;
    // Devices in listing order (by bus, then port; a bus's root hub first).
    std::vector<std::shared_ptr<Attachment>> listing() const;

    void complete(TransferPriv *p, libusb_transfer_status status, int actual);
    int submit(TransferPriv *p);
    int cancel(TransferPriv *p);
    // Drops a transfer the caller frees (or whose context goes away) from the bus.
    void forget(TransferPriv *p);
    void hold(TransferPriv *p, libusb_context *ctx);
    void release_hold(TransferPriv *p);
    void close_handle(libusb_device_handle *h);
    void destroy_context(libusb_context *ctx);
    // Queues an arrival or departure for every context that listens for hot-plug events.
    void queue_hotplug(const std::shared_ptr<Attachment> &att, libusb_hotplug_event event);
    // This context's device object of an attachment, with one more reference.
    libusb_device *device_of(libusb_context *ctx, const std::shared_ptr<Attachment> &att);
    void unref_device(libusb_device *dev);
    bool hotplug_matches(const HotplugCallback &cb, const Attachment &att) const;
    libusb_hotplug_callback_handle next_hotplug_handle = 1;

    // Takes `lk` (on mu) as held; may release it while the model or callbacks run.
    int handle_events(libusb_context *ctx, std::unique_lock<std::mutex> &lk, TimePoint deadline,
                      const int *completed);

    // Called without mu: a camera's state changed (model wake-up, C API call).
    void wake();

  private:
    void poll(libusb_context *ctx, std::unique_lock<std::mutex> &lk);
    void expire(libusb_context *ctx, TimePoint now);
    void deliver(libusb_context *ctx, std::unique_lock<std::mutex> &lk);
    void deliver_hotplug(libusb_context *ctx, std::unique_lock<std::mutex> &lk);
    TimePoint next_wake(libusb_context *ctx, bool &repoll) const;
};

Bus &bus();
libusb_context *resolve(libusb_context *ctx);  // NULL -> default context (mu held)
// libusb-style diagnostics on stderr, gated by the context's log level.
void log(libusb_context *ctx, int level, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Plugs a camera made from c onto the bus; prepare runs on the new camera before it appears.
yvtof_vcam_t *plug_camera(const yvtof_vcam_config_t &c,
                          const std::function<void(vcam::Camera &)> &prepare);

// Plugs the cameras of YVTOF_VCAM once per process (drop-in library only).
void plug_from_environment();

}  // namespace vusb
