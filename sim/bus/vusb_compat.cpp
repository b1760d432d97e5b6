// The rest of libusb-1.0's calls, so that any program linked against it runs on the virtual
// bus: binary object store and capability descriptors (parsed as libusb does), the event and
// event-waiter locks, the poll interface (the virtual bus has no file descriptors: the list is
// empty, and libusb_get_next_timeout tells when to handle events), device memory (not
// available: NULL / LIBUSB_ERROR_NOT_SUPPORTED) and hot-plug user data.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "vusb_bus.h"
#include "yv_le.h"

using vusb::bus;

namespace {

// The size of the pointers in libusb's lists (one type for all object pointers here).
constexpr size_t kPointerSize = sizeof(void *);

// A capability descriptor of the BOS of the given type and minimum size, copied into a fresh
// record of `size` bytes (the little-endian fields are decoded by the caller).
template <typename Record>
int capability(const libusb_bos_dev_capability_descriptor *cap, uint8_t type, uint8_t size,
               Record **out) {
    if (!cap || !out) return LIBUSB_ERROR_INVALID_PARAM;
    if (cap->bDevCapabilityType != type) return LIBUSB_ERROR_INVALID_PARAM;
    if (cap->bLength < size) return LIBUSB_ERROR_IO;
    auto *r = static_cast<Record *>(calloc(1, sizeof(Record)));
    if (!r) return LIBUSB_ERROR_NO_MEM;
    r->bLength = cap->bLength;
    r->bDescriptorType = cap->bDescriptorType;
    r->bDevCapabilityType = cap->bDevCapabilityType;
    *out = r;
    return LIBUSB_SUCCESS;
}

vusb::TimePoint deadline_of(const timeval *tv) {
    if (!tv) return vusb::kNever;
    return vusb::Clock::now() + std::chrono::seconds(tv->tv_sec) +
           std::chrono::microseconds(tv->tv_usec);
}

}  // namespace

extern "C" {

// ---- binary object store ----

int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle *dev_handle,
                                          struct libusb_bos_descriptor **bos) {
    if (!dev_handle || !bos) return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char head[LIBUSB_DT_BOS_SIZE];
    int r = libusb_get_descriptor(dev_handle, LIBUSB_DT_BOS, 0, head, sizeof head);
    if (r < 0) return r;
    if (r < LIBUSB_DT_BOS_SIZE || head[1] != LIBUSB_DT_BOS) return LIBUSB_ERROR_IO;
    const uint16_t total = yv_get_le16(head + 2);
    if (total < LIBUSB_DT_BOS_SIZE) return LIBUSB_ERROR_IO;
    auto *bytes = static_cast<unsigned char *>(malloc(total));
    if (!bytes) return LIBUSB_ERROR_NO_MEM;
    r = libusb_get_descriptor(dev_handle, LIBUSB_DT_BOS, 0, bytes, total);
    if (r < LIBUSB_DT_BOS_SIZE) {
        free(bytes);
        return r < 0 ? r : LIBUSB_ERROR_IO;
    }
    const uint8_t caps = bytes[4];
    auto *b = static_cast<libusb_bos_descriptor *>(
        calloc(1, sizeof(libusb_bos_descriptor) + caps * kPointerSize));
    if (!b) {
        free(bytes);
        return LIBUSB_ERROR_NO_MEM;
    }
    b->bLength = bytes[0];
    b->bDescriptorType = bytes[1];
    b->wTotalLength = total;
    // As libusb: the capabilities that are there, up to the count the header gives.
    int at = bytes[0], got = 0;
    while (got < caps && at + LIBUSB_DT_DEVICE_CAPABILITY_SIZE <= r) {
        const uint8_t len = bytes[at];
        if (len < LIBUSB_DT_DEVICE_CAPABILITY_SIZE || at + len > r) break;
        if (bytes[at + 1] != LIBUSB_DT_DEVICE_CAPABILITY) {
            at += len;
            continue;
        }
        auto *cap = static_cast<libusb_bos_dev_capability_descriptor *>(malloc(len));
        if (!cap) break;
        memcpy(cap, bytes + at, len);
        b->dev_capability[got++] = cap;
        at += len;
    }
    b->bNumDeviceCaps = static_cast<uint8_t>(got);
    free(bytes);
    *bos = b;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_bos_descriptor(struct libusb_bos_descriptor *bos) {
    if (!bos) return;
    for (int i = 0; i < bos->bNumDeviceCaps; ++i) free(bos->dev_capability[i]);
    free(bos);
}

int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(
    libusb_context *, struct libusb_bos_dev_capability_descriptor *dev_cap,
    struct libusb_usb_2_0_extension_descriptor **usb_2_0_extension) {
    const int r = capability(dev_cap, LIBUSB_BT_USB_2_0_EXTENSION, LIBUSB_BT_USB_2_0_EXTENSION_SIZE,
                             usb_2_0_extension);
    if (r == LIBUSB_SUCCESS)
        (*usb_2_0_extension)->bmAttributes = yv_get_le32(dev_cap->dev_capability_data);
    return r;
}

void LIBUSB_CALL libusb_free_usb_2_0_extension_descriptor(
    struct libusb_usb_2_0_extension_descriptor *usb_2_0_extension) {
    free(usb_2_0_extension);
}

int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(
    libusb_context *, struct libusb_bos_dev_capability_descriptor *dev_cap,
    struct libusb_ss_usb_device_capability_descriptor **ss_usb_device_cap) {
    const int r = capability(dev_cap, LIBUSB_BT_SS_USB_DEVICE_CAPABILITY,
                             LIBUSB_BT_SS_USB_DEVICE_CAPABILITY_SIZE, ss_usb_device_cap);
    if (r == LIBUSB_SUCCESS) {
        const uint8_t *d = dev_cap->dev_capability_data;
        libusb_ss_usb_device_capability_descriptor *c = *ss_usb_device_cap;
        c->bmAttributes = d[0];
        c->wSpeedSupported = yv_get_le16(d + 1);
        c->bFunctionalitySupport = d[3];
        c->bU1DevExitLat = d[4];
        c->bU2DevExitLat = yv_get_le16(d + 5);
    }
    return r;
}

void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(
    struct libusb_ss_usb_device_capability_descriptor *ss_usb_device_cap) {
    free(ss_usb_device_cap);
}

int LIBUSB_CALL libusb_get_container_id_descriptor(
    libusb_context *, struct libusb_bos_dev_capability_descriptor *dev_cap,
    struct libusb_container_id_descriptor **container_id) {
    const int r =
        capability(dev_cap, LIBUSB_BT_CONTAINER_ID, LIBUSB_BT_CONTAINER_ID_SIZE, container_id);
    if (r == LIBUSB_SUCCESS) {
        (*container_id)->bReserved = dev_cap->dev_capability_data[0];
        memcpy((*container_id)->ContainerID, dev_cap->dev_capability_data + 1, 16);
    }
    return r;
}

void LIBUSB_CALL
libusb_free_container_id_descriptor(struct libusb_container_id_descriptor *container_id) {
    free(container_id);
}

// The camera's endpoints are high-speed ones: none has a SuperSpeed companion, but the
// extra bytes are searched as libusb does.
int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(
    libusb_context *, const struct libusb_endpoint_descriptor *endpoint,
    struct libusb_ss_endpoint_companion_descriptor **ep_comp) {
    if (!endpoint || !ep_comp) return LIBUSB_ERROR_INVALID_PARAM;
    const unsigned char *extra = endpoint->extra;
    for (int at = 0; extra && at + 2 <= endpoint->extra_length;) {
        const uint8_t len = extra[at];
        if (len < 2 || at + len > endpoint->extra_length) return LIBUSB_ERROR_IO;
        if (extra[at + 1] == LIBUSB_DT_SS_ENDPOINT_COMPANION) {
            if (len < LIBUSB_DT_SS_ENDPOINT_COMPANION_SIZE) return LIBUSB_ERROR_IO;
            auto *c = static_cast<libusb_ss_endpoint_companion_descriptor *>(
                calloc(1, sizeof(libusb_ss_endpoint_companion_descriptor)));
            if (!c) return LIBUSB_ERROR_NO_MEM;
            c->bLength = len;
            c->bDescriptorType = extra[at + 1];
            c->bMaxBurst = extra[at + 2];
            c->bmAttributes = extra[at + 3];
            c->wBytesPerInterval = yv_get_le16(extra + at + 4);
            *ep_comp = c;
            return LIBUSB_SUCCESS;
        }
        at += len;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

void LIBUSB_CALL libusb_free_ss_endpoint_companion_descriptor(
    struct libusb_ss_endpoint_companion_descriptor *ep_comp) {
    free(ep_comp);
}

// ---- device memory: not on a virtual bus ----

unsigned char *LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle *, size_t) {
    return nullptr;
}

int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle *, unsigned char *, size_t) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// ---- the event lock and the event-waiter lock ----

int LIBUSB_CALL libusb_try_lock_events(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c || c->events_locked) return 1;
    c->events_locked = true;
    return 0;
}

void LIBUSB_CALL libusb_lock_events(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return;
    c->cv.wait(lk, [c] { return !c->events_locked; });
    c->events_locked = true;
}

void LIBUSB_CALL libusb_unlock_events(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return;
    c->events_locked = false;
    ++c->rounds;  // as libusb, releasing the event lock wakes the event waiters
    c->cv.notify_all();
}

int LIBUSB_CALL libusb_event_handling_ok(libusb_context *) {
    return 1;  // no device close ever waits for the event lock here
}

int LIBUSB_CALL libusb_event_handler_active(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    return c && (c->events_locked || c->handler_active) ? 1 : 0;
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return;
    c->cv.wait(lk, [c] { return !c->waiters_locked; });
    c->waiters_locked = true;
}

void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return;
    c->waiters_locked = false;
    c->cv.notify_all();
}

// Called with the event-waiter lock held, which it gives up while it waits (as a condition
// wait does) for an event handler to finish a round. 0 after a round, 1 on time-out.
int LIBUSB_CALL libusb_wait_for_event(libusb_context *ctx, struct timeval *tv) {
    vusb::Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    const vusb::TimePoint deadline = deadline_of(tv);
    const uint64_t round = c->rounds;
    c->waiters_locked = false;
    c->cv.notify_all();
    while (c->rounds == round && vusb::Clock::now() < deadline) {
        if (deadline == vusb::kNever)
            c->cv.wait(lk);
        else
            c->cv.wait_until(lk, deadline);
    }
    const bool timed_out = c->rounds == round;
    c->cv.wait(lk, [c] { return !c->waiters_locked; });
    c->waiters_locked = true;
    return timed_out ? 1 : 0;
}

// The caller holds the event lock; handling is the same as without it.
int LIBUSB_CALL libusb_handle_events_locked(libusb_context *ctx, struct timeval *tv) {
    if (!tv) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    std::unique_lock<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    return b.handle_events(c, lk, deadline_of(tv), nullptr);
}

// ---- the poll interface: no file descriptors ----

const struct libusb_pollfd **LIBUSB_CALL libusb_get_pollfds(libusb_context *) {
    // An empty list (the terminating NULL only): there is nothing to poll.
    return static_cast<const libusb_pollfd **>(calloc(1, kPointerSize));
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd **pollfds) {
    free(const_cast<libusb_pollfd **>(pollfds));
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context *, libusb_pollfd_added_cb,
                                             libusb_pollfd_removed_cb, void *) {
    // No descriptor is ever added or removed.
}

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context *) {
    return 0;  // time-outs are the caller's to watch (libusb_get_next_timeout)
}

// The time until the next transfer time-out or camera or bus event; zero when transfers wait
// to be shown to their camera. 0 when nothing is pending.
int LIBUSB_CALL libusb_get_next_timeout(libusb_context *ctx, struct timeval *tv) {
    if (!tv) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::TimePoint next = b.next_bus_event();
    for (const vusb::TransferPriv *p : c->inflight) {
        if (p->state != vusb::TransferPriv::State::Pending) continue;
        next = std::min({next, p->deadline, p->next_due});
        if (p->fresh || (p->pub->type != LIBUSB_TRANSFER_TYPE_CONTROL && p->polled_gen != b.gen))
            next = std::min(next, vusb::Clock::now());
    }
    if (!c->done.empty() || !c->hotplug_events.empty()) next = vusb::Clock::now();
    if (next == vusb::kNever) return 0;
    const auto wait = std::max(next - vusb::Clock::now(), vusb::Clock::duration::zero());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 1;
}

// ---- hot-plug ----

void *LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context *ctx,
                                               libusb_hotplug_callback_handle callback_handle) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return nullptr;
    for (const vusb::HotplugCallback &cb : c->hotplug)
        if (cb.handle == callback_handle && !cb.gone) return cb.user;
    return nullptr;
}

}  // extern "C"
