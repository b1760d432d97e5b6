// The bus core: topology (attach, detach, addresses), the transfer engine and event handling.
#include "vusb_bus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "yv_le.h"

namespace vusb {

namespace {

// How often a waiting event handler looks at a completion flag that another thread may
// set without waking it.
constexpr auto kFlagSlice = std::chrono::milliseconds(10);

// Counts CPU time of the calling thread, not elapsed time, so waiting is not charged to the model.
// Only differences between two readings on the same thread mean anything.
uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The length byte covers the 2-byte header plus 2 bytes per character, so 126 characters give 254
// and still fit. "ABC" becomes 08 03 41 00 42 00 43 00. The cast to unsigned keeps bytes above 127
// from being sign-extended.
std::vector<uint8_t> string_descriptor(const std::string &s) {
    std::vector<uint8_t> d{0, LIBUSB_DT_STRING};
    for (char c : s.substr(0, 126)) yv_append_le16(d, static_cast<uint8_t>(c));
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

}  // namespace

std::vector<uint8_t> device_descriptor_bytes(const Attachment &a);
std::vector<uint8_t> device_qualifier_bytes(const Attachment &a);
std::vector<uint8_t> bos_descriptor_bytes();
std::vector<uint8_t> config_descriptor_bytes(const Attachment &a);

Bus &bus() {
    // Never destroyed: threads of the host may still use the bus while statics go away.
    static Bus *instance = new Bus;
    return *instance;
}

// Null selects the default context, which may itself be absent. An unknown pointer gives null and
// is never dereferenced. The caller holds the bus mutex, since the set of contexts is shared.
libusb_context *resolve(libusb_context *ctx) {
    Bus &b = bus();
    if (!ctx) return b.default_ctx;
    return b.contexts.count(ctx) ? ctx : nullptr;
}

// Without a context the threshold is warnings and the text goes to stderr. A log callback must not
// call back into the bus, because forget() and destroy_context() log with the mutex held.
void log(libusb_context *ctx, int level, const char *func, const char *fmt, ...) {
    const int threshold = ctx ? ctx->log_level : LIBUSB_LOG_LEVEL_WARNING;
    if (level > threshold) return;
    static const char *const names[] = {"", "error", "warning", "info", "debug"};
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char line[640];
    snprintf(line, sizeof line, "libusb: %s [%s] %s\n", names[std::clamp(level, 1, 4)], func, msg);
    if (ctx && ctx->log_cb)
        ctx->log_cb(ctx, static_cast<libusb_log_level>(level), line);
    else
        fputs(line, stderr);
}

// The caller holds the bus mutex while the contexts are walked.
void Bus::notify_all() {
    for (libusb_context *c : contexts) c->cv.notify_all();
}

// Raising gen makes poll() ask again for bulk transfers that were told to wait. As it happens
// under the mutex, a handler either sees the new value before it sleeps or is already waiting and
// gets the notification. Call it without the mutex.
void Bus::wake() {
    std::lock_guard<std::mutex> lk(mu);
    ++gen;
    notify_all();
}

// Cameras that are listed but detached count too. The except argument lets a camera be tested
// against the others without finding itself.
bool Bus::port_taken(uint8_t bus_num, uint8_t port, const yvtof_vcam *except) const {
    for (const yvtof_vcam *c : cams)
        if (c != except && c->bus == bus_num && c->port == port) return true;
    return false;
}

// Puts a listed camera on the bus as a new Attachment, so that a device that comes back is a
// different device to the host. Returns false, leaving the camera detached, when the port is taken
// or addresses 2 to 127 are all in use.
bool Bus::attach(yvtof_vcam *cam) {
    if (port_taken(cam->bus, cam->port, cam)) return false;
    // Addresses are per bus and count up as on a real bus (1 is the root hub); the next
    // free one is taken, wrapping after 127.
    std::set<uint8_t> used{1};
    // A detached camera has no Attachment, so its former address is free for others.
    for (const yvtof_vcam *c : cams)
        if (c->att && c->bus == cam->bus) used.insert(c->att->address);
    uint8_t &next = next_address.try_emplace(cam->bus, uint8_t{2}).first->second;
    uint8_t addr = next;
    // Starting at 127 with 127 in use, the next candidate is 2. The 127 tries are enough to visit
    // all 126 addresses, so one still in use afterwards means the bus is full.
    for (int tries = 0; tries < 127 && used.count(addr); ++tries)
        addr = static_cast<uint8_t>(addr >= 127 ? 2 : addr + 1);
    if (used.count(addr)) return false;
    // Moves past the address just given, so a camera that had 5 and is plugged again normally gets
    // 6, not 5.
    next = static_cast<uint8_t>(addr >= 127 ? 2 : addr + 1);

    auto att = std::make_shared<Attachment>();
    // Contexts look up their device objects by this id; a fresh one keeps a returning camera from
    // being matched with the device that left.
    att->id = next_attachment_id++;
    att->bus = cam->bus;
    att->port = cam->port;
    att->address = addr;
    att->speed = cam->cfg.speed == YVTOF_VCAM_SPEED_FULL ? LIBUSB_SPEED_FULL : LIBUSB_SPEED_HIGH;
    att->iface0_busy = cam->cfg.iface0busy != 0;
    att->no_access = cam->cfg.noaccess != 0;
    att->camera = cam->camera;
    // The configuration fields are fixed arrays that a name may fill without a terminator, so the
    // length is bounded by the array.
    att->vendor.assign(cam->cfg.vendor, strnlen(cam->cfg.vendor, sizeof cam->cfg.vendor));
    att->product.assign(cam->cfg.product, strnlen(cam->cfg.product, sizeof cam->cfg.product));
    static const char hex[] = "0123456789ABCDEF";
    // Two hex digits per byte, high half first: 0x3F becomes "3F". A serial_len larger than the
    // array is cut to the array.
    for (unsigned i = 0; i < cam->cfg.serial_len && i < sizeof cam->cfg.serial; ++i) {
        att->serial.push_back(hex[cam->cfg.serial[i] >> 4]);
        att->serial.push_back(hex[cam->cfg.serial[i] & 15]);
    }
    // A bus gets its hub with its first camera and keeps it from then on; address 1 was reserved
    // for it above.
    if (!hubs.count(cam->bus)) {
        auto hub = std::make_shared<Attachment>();
        hub->id = next_attachment_id++;
        hub->bus = cam->bus;
        hub->address = 1;
        hub->hub = true;
        hub->vendor = "Linux Foundation";
        hub->product = "virtual root hub";
        hubs[cam->bus] = hub;
    }
    cam->att = std::move(att);
    // Only queued here, since the mutex is held; the callbacks run later in deliver_hotplug() on
    // the thread that handles events.
    queue_hotplug(cam->att, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    notify_all();
    return true;
}

// Time a host takes to enumerate a device that came back (the Linux hub driver takes about
// 0.3 to 0.7 s).
constexpr std::chrono::milliseconds kEnumerationTime{400};

// Takes the camera off the bus but leaves it in the list, so it can come back. Detaching a camera
// that is already off does nothing. The local reference keeps the Attachment alive until its
// transfers and events have been dealt with.
void Bus::detach(yvtof_vcam *cam) {
    std::shared_ptr<Attachment> att = std::move(cam->att);
    cam->att.reset();
    if (!att) return;
    // Cleared for the transfers that a camera is serving at this moment: poll() looks at the flag
    // when it has the lock back and ends them with NO_DEVICE.
    att->attached = false;
    cam->model_cpu_ns_before += att->model_cpu_ns.load();
    for (auto &claim : att->claims) claim = nullptr;
    for (libusb_context *c : contexts) {
        // As on a real host controller, the queued transfers come back newest first.
        std::vector<TransferPriv *> gone;
        // Collected first and completed afterwards, because complete() unlinks a transfer from the
        // very list being walked.
        for (TransferPriv *p : c->inflight) {
            // A transfer the model holds right now completes when it comes back.
            if (p->att == att && p->state == TransferPriv::State::Pending) gone.push_back(p);
        }
        for (auto it = gone.rbegin(); it != gone.rend(); ++it)
            complete(*it, LIBUSB_TRANSFER_NO_DEVICE, 0);
    }
    queue_hotplug(att, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    notify_all();
}

// Contexts without a registered callback get no event. The event shares ownership of the
// Attachment, so a departure can still be matched and reported after the camera has dropped it.
void Bus::queue_hotplug(const std::shared_ptr<Attachment> &att, libusb_hotplug_event event) {
    if (att->hub) return;
    for (libusb_context *c : contexts)
        if (!c->hotplug.empty()) c->hotplug_events.push_back({att, event});
}

// Compares against the bytes of the device descriptor, so a filter sees the values a host would
// read: class at offset 4, vendor at 8 and product at 10, both little-endian.
bool Bus::hotplug_matches(const HotplugCallback &cb, const Attachment &att) const {
    const std::vector<uint8_t> d = device_descriptor_bytes(att);
    const int dev_class = d[4];
    const int vendor = yv_get_le16(d.data() + 8);
    const int product = yv_get_le16(d.data() + 10);
    return (cb.vendor == LIBUSB_HOTPLUG_MATCH_ANY || cb.vendor == vendor) &&
           (cb.product == LIBUSB_HOTPLUG_MATCH_ANY || cb.product == product) &&
           (cb.dev_class == LIBUSB_HOTPLUG_MATCH_ANY || cb.dev_class == dev_class);
}

// Gives one device object per Attachment and context, so repeated calls return the same pointer.
// The count starts at 0 and is raised for the caller, who owes one unref_device() for it.
libusb_device *Bus::device_of(libusb_context *ctx, const std::shared_ptr<Attachment> &att) {
    libusb_device *&dev = ctx->devices[att->id];
    if (!dev) dev = new libusb_device{ctx, 0, att};
    ++dev->refs;
    return dev;
}

void Bus::unref_device(libusb_device *dev) {
    if (--dev->refs > 0) return;
    auto it = dev->ctx->devices.find(dev->att->id);
    // The map entry is removed only if it still names this object.
    if (it != dev->ctx->devices.end() && it->second == dev) dev->ctx->devices.erase(it);
    delete dev;
}

// Runs the callbacks of queued hot-plug events without the bus lock, as libusb runs them
// on the thread that handles events; a callback returning 1 is deregistered.
void Bus::deliver_hotplug(libusb_context *ctx, std::unique_lock<std::mutex> &lk) {
    // Checked afresh after each event, so events queued while a callback ran are delivered in the
    // same call.
    while (!ctx->hotplug_events.empty()) {
        HotplugEvent ev = std::move(ctx->hotplug_events.front());
        ctx->hotplug_events.pop_front();
        for (auto it = ctx->hotplug.begin(); it != ctx->hotplug.end();) {
            HotplugCallback &cb = *it;
            if (cb.gone || !(cb.events & ev.event) || !hotplug_matches(cb, *ev.att)) {
                ++it;
                continue;
            }
            // This reference keeps the device alive during the callback; one that wants to keep it
            // longer must take its own.
            libusb_device *dev = device_of(ctx, ev.att);
            // Copied while the lock is held, so the call below does not read the list entry
            // without it.
            const libusb_hotplug_callback_fn fn = cb.fn;
            void *user = cb.user;
            lk.unlock();
            const int drop = fn(ctx, dev, ev.event, user);
            lk.lock();
            unref_device(dev);
            // The list may have changed while unlocked; std::list keeps `it` valid unless
            // this very entry was erased, which deregistration defers through `gone`.
            if (drop) it->gone = true;
            ++it;
        }
        // Entries marked as gone are removed only after the walk, so that the iterator above stays
        // valid.
        ctx->hotplug.remove_if([](const HotplugCallback &cb) { return cb.gone; });
    }
}

// Carries out planned departures and returns that are due; the caller holds the mutex. Both tests
// are made for each camera in one pass, so an absence that has fully elapsed becomes a detach
// followed by an attach.
void Bus::advance(TimePoint now) {
    for (yvtof_vcam *cam : cams) {
        if (cam->detach_at <= now) {
            // The return is reckoned from the planned departure, not from the time of this call.
            // Leaving at 1000 ms for 200 ms means back at 1600 ms, with 400 ms for enumeration,
            // even if the call comes at 1300 ms.
            const TimePoint left = cam->detach_at;
            cam->detach_at = kNever;
            detach(cam);
            // Back on the wire after absent_for; the host needs a while more to enumerate it
            // before it appears in device lists.
            if (!cam->leaves_for_good) cam->attach_at = left + cam->absent_for + kEnumerationTime;
        }
        if (cam->attach_at <= now) {
            cam->attach_at = kNever;
            attach(cam);
        }
    }
}

// Gives the earliest planned change, so that a sleeping handler wakes for it; kNever when nothing
// is planned.
TimePoint Bus::next_bus_event() const {
    TimePoint t = kNever;
    for (const yvtof_vcam *cam : cams) t = std::min({t, cam->detach_at, cam->attach_at});
    return t;
}

// A bus shows its hub as long as a camera is listed on it, even one that is detached at present.
// Cameras themselves appear only while attached.
std::vector<std::shared_ptr<Attachment>> Bus::listing() const {
    std::vector<std::shared_ptr<Attachment>> out;
    std::set<uint8_t> buses;
    for (const yvtof_vcam *c : cams) {
        buses.insert(c->bus);
        if (c->att) out.push_back(c->att);
    }
    for (uint8_t b : buses)
        if (auto it = hubs.find(b); it != hubs.end()) out.push_back(it->second);
    std::sort(out.begin(), out.end(), [](const auto &x, const auto &y) {
        return x->bus != y->bus ? x->bus < y->bus : x->port < y->port;
    });
    return out;
}

// Moves the transfer to the done list; its callback runs later, in deliver(), without the lock.
// Code that walks the inflight list must step its iterator before calling this, because the entry
// is unlinked here.
void Bus::complete(TransferPriv *p, libusb_transfer_status status, int actual) {
    if (p->state == TransferPriv::State::Pending || p->state == TransferPriv::State::Polling)
        list_remove(p->ctx->inflight, p->ctx->spare, p->pos);
    p->pub->status = status;
    p->pub->actual_length = actual;
    p->state = TransferPriv::State::Done;
    p->ctx->done.push_back(p);
    p->ctx->cv.notify_all();
}

// Checks a transfer and queues it; the camera is first asked when a thread handles events. The
// caller holds the mutex. A transfer that is done but not yet delivered still counts as busy.
int Bus::submit(TransferPriv *p) {
    libusb_transfer *t = p->pub;
    libusb_device_handle *h = t->dev_handle;
    // The handle is looked up by value before it is used, so a closed one is refused without being
    // read.
    if (!h || !handles.count(h)) return LIBUSB_ERROR_INVALID_PARAM;
    if (p->state != TransferPriv::State::Idle) return LIBUSB_ERROR_BUSY;
    libusb_context *ctx = h->dev->ctx;
    hold(p, ctx);
    const std::shared_ptr<Attachment> &att = h->dev->att;
    if (!att->attached) return LIBUSB_ERROR_NO_DEVICE;
    if (t->length < 0 || (t->length > 0 && !t->buffer)) return LIBUSB_ERROR_INVALID_PARAM;
    switch (t->type) {
        case LIBUSB_TRANSFER_TYPE_CONTROL:
            // The first test makes sure the setup packet is there before its length field at
            // offset 6 is read. A request for 64 bytes needs a buffer of at least 72, since the
            // data follows the 8 setup bytes.
            if (t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE) ||
                t->length <
                    static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE) + yv_get_le16(t->buffer + 6))
                return LIBUSB_ERROR_INVALID_PARAM;
            break;
        case LIBUSB_TRANSFER_TYPE_BULK:
            if (t->endpoint != kBulkInEndpoint) return LIBUSB_ERROR_NOT_FOUND;
            // The endpoint is reached only through a claimed interface.
            if (!h->claimed) {
                log(ctx, LIBUSB_LOG_LEVEL_ERROR, "libusb_submit_transfer",
                    "endpoint 0x%02x used without a claimed interface", t->endpoint);
                return LIBUSB_ERROR_NOT_FOUND;
            }
            break;
        case LIBUSB_TRANSFER_TYPE_BULK_STREAM:
            return LIBUSB_ERROR_NOT_SUPPORTED;  // streams need super speed
        default:
            return LIBUSB_ERROR_NOT_FOUND;  // the camera has no interrupt or iso endpoints
    }
    p->ctx = ctx;
    p->handle = h;
    p->att = att;
    // A timeout of 0 means none, so the transfer waits until it completes, is cancelled or the
    // device leaves.
    p->deadline = t->timeout ? Clock::now() + std::chrono::milliseconds(t->timeout) : kNever;
    p->next_due = kNever;
    // Makes the next round ask the camera at once, without regard to gen or next_due.
    p->fresh = true;
    p->hung = false;
    p->cancel_requested = false;
    p->state = TransferPriv::State::Pending;
    // The position is kept so that complete() and forget() can unlink the transfer without
    // searching for it.
    p->pos = list_append(ctx->inflight, ctx->spare, p);
    ctx->cv.notify_all();
    return LIBUSB_SUCCESS;
}

// A waiting transfer completes as cancelled right away, though its callback still has to be
// delivered. One that a camera is serving is only marked, since its buffer is in use; if data
// arrives after all, it completes with that data. A second request finds nothing to cancel.
int Bus::cancel(TransferPriv *p) {
    switch (p->state) {
        case TransferPriv::State::Pending:
            complete(p, LIBUSB_TRANSFER_CANCELLED, 0);
            return LIBUSB_SUCCESS;
        case TransferPriv::State::Polling:
            if (p->cancel_requested) return LIBUSB_ERROR_NOT_FOUND;
            p->cancel_requested = true;
            return LIBUSB_SUCCESS;
        default:
            return LIBUSB_ERROR_NOT_FOUND;
    }
}

// Takes a transfer out of the bus before it is freed, without running its callback. The caller
// holds the mutex.
void Bus::forget(TransferPriv *p) {
    if (p->state == TransferPriv::State::Idle || !p->ctx) return;
    log(p->ctx, LIBUSB_LOG_LEVEL_WARNING, "libusb_free_transfer",
        "transfer %p freed while still in flight", static_cast<void *>(p->pub));
    if (p->state == TransferPriv::State::Polling) {
        // The camera writes into its buffer right now: wait until it is done.
        std::unique_lock<std::mutex> lk(mu, std::adopt_lock);
        p->ctx->cv.wait(lk, [p] { return p->state != TransferPriv::State::Polling; });
        lk.release();
    }
    // Tested again here, because after the wait the transfer may be back in the queue or already
    // done.
    if (p->state == TransferPriv::State::Pending) {
        list_remove(p->ctx->inflight, p->ctx->spare, p->pos);
    } else if (p->state == TransferPriv::State::Done) {
        auto &d = p->ctx->done;
        d.erase(std::remove(d.begin(), d.end(), p), d.end());
    }
    p->state = TransferPriv::State::Idle;
    p->att.reset();
}

// Cancels the handle's transfers, gives up its claims and then frees it. Transfers a camera is
// serving finish afterwards; that works because poll() goes by their Attachment and not by the
// handle.
void Bus::close_handle(libusb_device_handle *h) {
    libusb_context *ctx = h->dev->ctx;
    int cancelled = 0;
    for (auto it = ctx->inflight.begin(); it != ctx->inflight.end();) {
        // The iterator moves on first, as cancelling may unlink this entry.
        TransferPriv *p = *it++;
        if (p->handle != h) continue;
        ++cancelled;
        cancel(p);
    }
    if (cancelled)
        log(ctx, LIBUSB_LOG_LEVEL_WARNING, "libusb_close",
            "handle closed with %d transfer(s) in flight; they complete as cancelled", cancelled);
    Attachment &att = *h->dev->att;
    for (auto &claim : att.claims)
        if (claim == h) claim = nullptr;
    // Removed from the bus-wide set so that a later submit with this pointer is refused.
    handles.erase(h);
    ctx->handles.erase(h);
    libusb_device *dev = h->dev;
    delete h;
    // Drops the reference the handle had on its device, which is freed here if this was the last
    // one.
    if (--dev->refs == 0) {
        ctx->devices.erase(dev->att->id);
        delete dev;
    }
}

// Links a transfer to one context at a time, moving it if it was linked to another. This list is
// how destroy_context() finds the transfers to mark as orphaned.
void Bus::hold(TransferPriv *p, libusb_context *ctx) {
    if (p->held_ctx == ctx) return;
    release_hold(p);
    p->held_ctx = ctx;
    p->hold_pos = list_append(ctx->holders, ctx->spare, p);
}

void Bus::release_hold(TransferPriv *p) {
    if (!p->held_ctx) return;
    list_remove(p->held_ctx->holders, p->held_ctx->spare, p->hold_pos);
    p->held_ctx = nullptr;
}

void Bus::destroy_context(libusb_context *ctx) {
    // Freeing these later is a use of the freed context with the real libusb.
    for (TransferPriv *p : ctx->holders) {
        p->held_ctx = nullptr;
        p->orphaned = true;
    }
    ctx->holders.clear();
    // Transfers still submitted are dropped without a callback; they stay the caller's.
    for (TransferPriv *p : ctx->inflight) {
        if (p->state == TransferPriv::State::Polling) {
            std::unique_lock<std::mutex> lk(mu, std::adopt_lock);
            ctx->cv.wait(lk, [p] { return p->state != TransferPriv::State::Polling; });
            lk.release();
        }
    }
    for (TransferPriv *p : ctx->inflight) {
        p->state = TransferPriv::State::Idle;
        p->ctx = nullptr;
        p->att.reset();
    }
    for (TransferPriv *p : ctx->done) {
        p->state = TransferPriv::State::Idle;
        p->ctx = nullptr;
        p->att.reset();
    }
    ctx->inflight.clear();
    ctx->done.clear();
    if (!ctx->handles.empty())
        log(ctx, LIBUSB_LOG_LEVEL_WARNING, "libusb_exit", "application left %zu device(s) open",
            ctx->handles.size());
    for (libusb_device_handle *h :
         std::vector<libusb_device_handle *>(ctx->handles.begin(), ctx->handles.end())) {
        // Frees the interfaces, so that a handle in another context can claim them.
        for (auto &claim : h->dev->att->claims)
            if (claim == h) claim = nullptr;
        handles.erase(h);
        delete h;
    }
    ctx->handles.clear();
    for (auto &[id, dev] : ctx->devices) delete dev;
    ctx->devices.clear();
    contexts.erase(ctx);
    // From here on resolve() gives null for a null context.
    if (default_ctx == ctx) default_ctx = nullptr;
    delete ctx;
}

// Standard requests on endpoint 0 are the bus's (descriptors, status); class and vendor
// requests go to the camera.
static void standard_request(Bus &b, TransferPriv *p) {
    libusb_transfer *t = p->pub;
    const uint8_t *setup = t->buffer;
    // Fields of the setup packet are little-endian: the value is at offset 2, the length at 6. For
    // descriptors the high byte of the value is the type and the low byte the index.
    const uint16_t value = yv_get_le16(setup + 2), wlength = yv_get_le16(setup + 6);
    const Attachment &a = *p->att;
    std::vector<uint8_t> reply;
    // Standard requests that send data to the device are not handled and end in a stall, as do
    // unknown ones.
    bool ok = (setup[0] & LIBUSB_ENDPOINT_IN) != 0;
    if (ok) {
        switch (setup[1]) {
            case LIBUSB_REQUEST_GET_STATUS:
                reply = {0, 0};
                break;
            case LIBUSB_REQUEST_GET_CONFIGURATION:
                reply = {static_cast<uint8_t>(a.configuration)};
                break;
            case LIBUSB_REQUEST_GET_DESCRIPTOR:
                switch (value >> 8) {
                    case LIBUSB_DT_DEVICE:
                        reply = device_descriptor_bytes(a);
                        break;
                    case LIBUSB_DT_CONFIG:
                        // There is a single configuration, so an index other than 0 is refused.
                        if ((value & 0xFF) == 0)
                            reply = config_descriptor_bytes(a);
                        else
                            ok = false;
                        break;
                    case kDtDeviceQualifier:
                        // A high-speed device tells how it would look at the other speed.
                        if ((value & 0xFF) == 0)
                            reply = device_qualifier_bytes(a);
                        else
                            ok = false;
                        break;
                    case LIBUSB_DT_BOS:
                        if ((value & 0xFF) == 0)
                            reply = bos_descriptor_bytes();
                        else
                            ok = false;
                        break;
                    case LIBUSB_DT_STRING:
                        switch (value & 0xFF) {
                            case 0:
                                // Index 0 lists the languages rather than a text: one entry,
                                // 0x0409, which is US English.
                                reply = {4, LIBUSB_DT_STRING, 0x09, 0x04};
                                break;
                            case 1:
                                reply = string_descriptor(a.vendor);
                                break;
                            case 2:
                                reply = string_descriptor(a.product);
                                break;
                            case 3:
                                reply = string_descriptor(a.serial);
                                break;
                            default:
                                ok = false;
                        }
                        break;
                    default:
                        ok = false;
                }
                break;
            default:
                ok = false;
        }
    }
    if (!ok) {
        b.complete(p, LIBUSB_TRANSFER_STALL, 0);
        return;
    }
    // The host gets no more than it asked for: a request for 9 bytes of a longer descriptor
    // returns the first 9. submit() has checked that the buffer holds the setup packet plus the
    // requested length.
    const size_t n = std::min<size_t>(reply.size(), wlength);
    memcpy(t->buffer + LIBUSB_CONTROL_SETUP_SIZE, reply.data(), n);
    b.complete(p, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(n));
}

// Works in three steps: pick the transfers to ask for under the lock, call the cameras without it,
// then apply the answers with the lock held again. In between anything on the bus may change, so
// the last step checks each attachment anew. The batch belongs to the context, so only its one
// active handler may call this.
void Bus::poll(libusb_context *ctx, std::unique_lock<std::mutex> &lk) {
    const TimePoint now = Clock::now();
    std::vector<PollItem> &batch = ctx->poll_batch;
    batch.clear();
    for (auto it = ctx->inflight.begin(); it != ctx->inflight.end();) {
        TransferPriv *p = *it++;  // completing erases p from the list
        if (p->state != TransferPriv::State::Pending) continue;
        if (!p->att->attached) {
            complete(p, LIBUSB_TRANSFER_NO_DEVICE, 0);
            continue;
        }
        libusb_transfer *t = p->pub;
        PollItem item;
        item.p = p;
        // A shared reference, so the model outlives an unplug that happens while it is being
        // called.
        item.camera = p->att->camera;
        item.att = p->att.get();  // kept alive by p->att while the transfer is polled
        item.buffer = t->buffer;
        if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
            // A control request reaches the camera once. If the camera left it hanging, it just
            // waits for its timeout, a cancel or the device's departure.
            if (p->hung || !p->fresh) continue;
            if ((t->buffer[0] & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD) {
                standard_request(*this, p);
                continue;
            }
            item.control = true;
            item.length = yv_get_le16(t->buffer + 6);
        } else {
            // A bulk transfer is passed over only if it was asked before, nothing has called
            // wake() since and its due time is still ahead.
            if (!p->fresh && p->polled_gen == gen && now < p->next_due) continue;
            item.length = static_cast<size_t>(t->length);
        }
        p->fresh = false;
        // Stored before the lock is dropped, so a wake() during the camera call leaves the two
        // values different and the transfer is asked again.
        p->polled_gen = gen;
        // Marks the buffer as in use: cancel(), detach() and expire() do not complete a transfer
        // in this state, and forget() waits for it to end.
        p->state = TransferPriv::State::Polling;
        batch.push_back(std::move(item));  // within the capacity of earlier rounds
    }
    if (batch.empty()) return;

    // The camera may take its time and may call its wakeup hook, which locks this same mutex.
    lk.unlock();
    // Once the camera had nothing for one bulk transfer it has nothing for the ones queued
    // behind it in this pass either.
    auto &dry = ctx->poll_dry;
    dry.clear();
    for (PollItem &item : batch) {
        const uint64_t cpu_before = thread_cpu_ns();
        const TimePoint at = Clock::now();
        if (item.control) {
            item.ctrl = item.camera->control(item.buffer, item.buffer + LIBUSB_CONTROL_SETUP_SIZE,
                                             item.length, at);
            item.asked = true;
        } else if (item.length == 0) {
            // A zero-length read completes at once with no data and does not involve the camera.
            item.bulk.outcome = vcam::BulkOutcome::Data;
            item.bulk.actual = 0;
        } else {
            auto d = std::find_if(dry.begin(), dry.end(),
                                  [&](const auto &e) { return e.first == item.camera.get(); });
            if (d != dry.end()) {
                // The copied answer includes the due time, so the queued transfers wait for the
                // same moment.
                item.bulk = d->second;
            } else {
                item.bulk = item.camera->bulk_in(item.buffer, item.length, at);
                item.asked = true;
                if (item.bulk.outcome == vcam::BulkOutcome::NoData)
                    dry.emplace_back(item.camera.get(), item.bulk);
            }
        }
        if (item.asked) {
            // Collects a departure the model has planned; it is applied below, once the lock is
            // held.
            item.event = item.camera->take_bus_event();
            item.att->model_cpu_ns.fetch_add(thread_cpu_ns() - cpu_before,
                                             std::memory_order_relaxed);
        }
    }
    lk.lock();

    const TimePoint done_at = Clock::now();
    for (PollItem &item : batch) {
        TransferPriv *p = item.p;
        if (item.event.kind != vcam::BusEvent::Kind::None) {
            for (yvtof_vcam *cam : cams) {
                // Both must match: if the camera was moved or plugged again during the call, the
                // plan belonged to its old attachment and is dropped.
                if (cam->camera != item.camera || cam->att != p->att) continue;
                const TimePoint when = done_at + item.event.detach_after;
                // The earlier departure wins when several answers in a batch, or an older plan,
                // name one.
                cam->detach_at = std::min(cam->detach_at, when);
                if (item.event.kind == vcam::BusEvent::Kind::Unplug) {
                    cam->leaves_for_good = true;
                } else {
                    cam->leaves_for_good = false;
                    cam->absent_for = item.event.absent_for;
                }
            }
        }
        // The device left while its camera was being called, so even data that did arrive is
        // reported as NO_DEVICE.
        if (!p->att->attached) {
            complete(p, LIBUSB_TRANSFER_NO_DEVICE, 0);
            continue;
        }
        const int len = static_cast<int>(item.length);
        if (item.control) {
            switch (item.ctrl.outcome) {
                case vcam::CtrlOutcome::Ok:
                    // A longer reply is cut to the requested length, so a control transfer never
                    // reports more than its buffer was checked for.
                    complete(p, LIBUSB_TRANSFER_COMPLETED,
                             static_cast<int>(std::min(item.ctrl.actual, item.length)));
                    break;
                case vcam::CtrlOutcome::Stall:
                    complete(p, LIBUSB_TRANSFER_STALL, 0);
                    break;
                case vcam::CtrlOutcome::Hang:
                    // The transfer goes back to waiting and is not asked again. A cancel that came
                    // in during the call is honoured now, as cancel() could only leave a mark.
                    p->hung = true;
                    if (p->cancel_requested)
                        complete(p, LIBUSB_TRANSFER_CANCELLED, 0);
                    else
                        p->state = TransferPriv::State::Pending;
                    break;
            }
            continue;
        }
        switch (item.bulk.outcome) {
            case vcam::BulkOutcome::Data:
                // If 512 bytes were asked for and the camera has 600, the result is an overflow
                // with a length of 512. With the short-not-ok flag, 300 bytes end as an error that
                // still reports the 300.
                if (item.bulk.actual > item.length)
                    complete(p, LIBUSB_TRANSFER_OVERFLOW, len);
                else if ((p->pub->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) &&
                         item.bulk.actual < item.length)
                    complete(p, LIBUSB_TRANSFER_ERROR, static_cast<int>(item.bulk.actual));
                else
                    complete(p, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(item.bulk.actual));
                break;
            case vcam::BulkOutcome::NoData:
                // Tells the later rounds how long to leave this transfer alone unless wake()
                // intervenes.
                p->next_due = item.bulk.next_due;
                if (p->cancel_requested)
                    complete(p, LIBUSB_TRANSFER_CANCELLED, 0);
                else
                    p->state = TransferPriv::State::Pending;
                break;
            case vcam::BulkOutcome::Stall:
                complete(p, LIBUSB_TRANSFER_STALL, 0);
                break;
            case vcam::BulkOutcome::Error:
                complete(p, LIBUSB_TRANSFER_ERROR, 0);
                break;
        }
    }
    // Wakes a thread freeing one of these transfers, waiting for the camera to let go.
    ctx->cv.notify_all();
    lk.unlock();
    batch.clear();  // the last reference to an unplugged camera goes outside the lock
    lk.lock();
}

// Runs after poll() in each pass, so data that is ready when the deadline passes still counts.
// Transfers being served by a camera are left alone.
void Bus::expire(libusb_context *ctx, TimePoint now) {
    for (auto it = ctx->inflight.begin(); it != ctx->inflight.end();) {
        TransferPriv *p = *it++;
        // A single step moves all of a transfer's data, so a timed-out one received none.
        if (p->state == TransferPriv::State::Pending && p->deadline <= now)
            complete(p, LIBUSB_TRANSFER_TIMED_OUT, 0);
    }
}

// Hands finished transfers to their callbacks. Those completed while the callbacks run collect in
// the done list and wait for a later round.
void Bus::deliver(libusb_context *ctx, std::unique_lock<std::mutex> &lk) {
    std::vector<TransferPriv *> &ready = ctx->delivering;
    ready.clear();
    ready.swap(ctx->done);  // both keep their capacity from round to round
    for (TransferPriv *p : ready) {
        // Set before any callback runs, because submit() accepts only idle transfers and a
        // callback commonly submits its own again.
        p->state = TransferPriv::State::Idle;
        p->att.reset();
        release_hold(p);
    }
    // Callbacks may submit, cancel or free transfers, which needs the mutex.
    lk.unlock();
    for (TransferPriv *p : ready) {
        libusb_transfer *t = p->pub;
        const uint8_t flags = t->flags;  // the callback may free or refill the transfer
        if (t->callback) t->callback(t);
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
    }
    lk.lock();
}

// Finds how long the handler may sleep: until the next plug event, deadline or due time, whichever
// is first. It sets repoll when a transfer should be asked now, as after a submit or a wake() that
// came while the lock was open.
TimePoint Bus::next_wake(libusb_context *ctx, bool &repoll) const {
    TimePoint t = next_bus_event();
    for (const TransferPriv *p : ctx->inflight) {
        if (p->state != TransferPriv::State::Pending) continue;
        t = std::min(t, p->deadline);
        if (p->pub->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
            // A hanging control request counts with its deadline alone; otherwise the handler
            // would spin on it.
            if (p->fresh && !p->hung) repoll = true;
        } else if (p->fresh || p->polled_gen != gen) {
            repoll = true;
        } else {
            t = std::min(t, p->next_due);
        }
    }
    return t;
}

// Handles one round of events for a context. The first thread in does the work and the others wait
// for it. The round ends on delivered events or transfers, an interrupt, a set flag or the
// deadline, and the result is success in each case. The mutex is held on entry and on return, but
// is open during callbacks, camera calls and waits.
int Bus::handle_events(libusb_context *ctx, std::unique_lock<std::mutex> &lk, TimePoint deadline,
                       const int *completed) {
    auto flag_set = [completed] {
        // Read atomically because another thread's callback may be setting it.
        return completed && __atomic_load_n(completed, __ATOMIC_SEQ_CST) != 0;
    };
    if (ctx->handler_active) {
        // Another thread handles events: wait for it to finish a round, as libusb's event
        // waiters do.
        const uint64_t round = ctx->rounds;
        // The round number is compared as well, because the handler may finish and a new one start
        // before this thread gets to run.
        while (ctx->handler_active && ctx->rounds == round) {
            if (flag_set()) return LIBUSB_SUCCESS;
            const TimePoint now = Clock::now();
            if (now >= deadline) return LIBUSB_SUCCESS;
            ctx->cv.wait_until(lk, std::min(deadline, now + kFlagSlice));
        }
        return LIBUSB_SUCCESS;
    }
    if (flag_set()) return LIBUSB_SUCCESS;
    ctx->handler_active = true;
    for (;;) {
        // Done at the start of each pass, so a camera that is due to leave is gone before it is
        // asked for data.
        advance(Clock::now());
        if (!ctx->hotplug_events.empty()) {
            deliver_hotplug(ctx, lk);
            break;
        }
        // One interrupt ends one round, so the request is cleared as it is taken.
        if (ctx->interrupt) {
            ctx->interrupt = false;
            break;
        }
        poll(ctx, lk);
        const TimePoint now = Clock::now();
        expire(ctx, now);
        if (!ctx->done.empty()) {
            deliver(ctx, lk);
            break;
        }
        // The deadline is tested only after a poll, so a call with no waiting time still asks the
        // cameras once and delivers what is ready.
        if (flag_set() || now >= deadline) break;
        bool repoll = false;
        TimePoint wake_at = std::min(deadline, next_wake(ctx, repoll));
        // Something arrived while the lock was open, so the handler goes round again instead of
        // sleeping past it.
        if (repoll) continue;
        if (completed) wake_at = std::min(wake_at, now + kFlagSlice);
        if (wake_at > now) ctx->cv.wait_until(lk, wake_at);
    }
    // Cleared and counted before the notification, so that waiting threads find the round finished
    // when they wake.
    ctx->handler_active = false;
    ++ctx->rounds;
    ctx->cv.notify_all();
    return LIBUSB_SUCCESS;
}

}  // namespace vusb
