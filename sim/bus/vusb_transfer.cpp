// libusb transfer calls: allocation, submission, cancellation, event handling and the
// synchronous calls built on them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vusb_bus.h"
#include "yv_le.h"

using vusb::bus;
using vusb::TransferPriv;

namespace {

// The private part sits in front of the public transfer, padded so that the public part is
// aligned as malloc would align it.
constexpr size_t kPrivSize =
    (sizeof(TransferPriv) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

// Turns a relative timeout into an absolute point on the bus clock, so the wait is bounded from
// this call on: {1, 500000} gives now plus 1.5 s, and {0, 0} gives a deadline that is already due.
vusb::TimePoint deadline_of(const struct timeval *tv) {
    const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    return vusb::Clock::now() + wait;
}

int events(libusb_context *ctx, vusb::TimePoint deadline, const int *completed) {
    vusb::Bus &b = bus();
    // A unique_lock rather than a lock_guard because handle_events receives it, already locked,
    // and needs a lock that can be released and retaken inside. The context is looked up under the
    // same lock.
    std::unique_lock<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    return b.handle_events(c, lk, deadline, completed);
}

constexpr struct timeval kDefaultWait = {60, 0};  // what libusb_handle_events waits

void LIBUSB_CALL sync_done(struct libusb_transfer *t) {
    // Pairs with the atomic load in run_sync, which may run on another thread. Once the flag is
    // set, that thread can return and free the transfer, so nothing here may touch t after the
    // store.
    __atomic_store_n(static_cast<int *>(t->user_data), 1, __ATOMIC_SEQ_CST);
}

// Runs one transfer to its end on the calling thread (or with the thread that handles
// events for its context).
int run_sync(libusb_transfer *t) {
    // The flag lives on this stack frame and the transfer points at it through user_data, so this
    // function has to outlast the callback.
    int completed = 0;
    t->user_data = &completed;
    t->callback = sync_done;
    // A refused submission brings no callback, so waiting for the flag here would hang.
    if (const int r = libusb_submit_transfer(t)) return r;
    libusb_context *ctx = t->dev_handle->dev->ctx;
    // One return from event handling doesn't mean this transfer is done: the 60 s default wait may
    // have run out, or other work may have been handled. The flag alone ends the loop, and an
    // interrupted wait is simply resumed.
    while (!__atomic_load_n(&completed, __ATOMIC_SEQ_CST)) {
        const int r = libusb_handle_events_completed(ctx, &completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
            // Cancelling merely asks for the end; the transfer still refers to the flag and the
            // caller's buffer. Events are therefore handled further until the callback has run or
            // handling returns an error, and the first error is the one reported.
            libusb_cancel_transfer(t);
            while (!__atomic_load_n(&completed, __ATOMIC_SEQ_CST))
                if (libusb_handle_events_completed(ctx, &completed) < 0) break;
            return r;
        }
    }
    // Success here means that the transfer ended, not that it went well: callers still have to
    // look at t->status.
    return LIBUSB_SUCCESS;
}

// Also leaves in errno what the kernel's failed request leaves there under the real libusb,
// which programs such as lsusb read to tell a stall (EPIPE) from a failure.
int status_to_error(libusb_transfer_status status) {
    static constexpr struct {
        libusb_transfer_status status;
        int error;
    } kErrno[] = {{LIBUSB_TRANSFER_TIMED_OUT, ETIMEDOUT},
                  {LIBUSB_TRANSFER_STALL, EPIPE},
                  {LIBUSB_TRANSFER_NO_DEVICE, ENODEV},
                  {LIBUSB_TRANSFER_OVERFLOW, EOVERFLOW},
                  {LIBUSB_TRANSFER_ERROR, EPROTO}};
    // A status without a row, such as COMPLETED or CANCELLED, leaves errno as it was, so errno is
    // meaningful only after a status listed above.
    for (const auto &e : kErrno)
        if (e.status == status) errno = e.error;
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_IO;
        default:
            return LIBUSB_ERROR_OTHER;
    }
}

// Shared by the bulk and interrupt calls, which differ in the type alone. The transfer works
// directly on the caller's buffer, without a copy.
int sync_stream(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                int *transferred, unsigned timeout, unsigned char type) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!t) return LIBUSB_ERROR_NO_MEM;
    t->dev_handle = h;
    t->endpoint = endpoint;
    t->type = type;
    t->timeout = timeout;
    t->buffer = data;
    t->length = length;
    int r = run_sync(t);
    if (r == LIBUSB_SUCCESS) {
        // Stored before the status is judged, so partial data is reported too: if 100 of 512 bytes
        // arrive before the timeout, *transferred is 100 and the result is LIBUSB_ERROR_TIMEOUT.
        // If run_sync itself fails, *transferred is left untouched.
        if (transferred) *transferred = t->actual_length;
        r = status_to_error(t->status);
    }
    libusb_free_transfer(t);
    return r;
}

}  // namespace

namespace vusb {

// Steps back over the padded private part, so it holds only for pointers that came from
// libusb_alloc_transfer. With 16-byte alignment, a private part of 100 bytes would take 112.
TransferPriv *priv_of(libusb_transfer *t) {
    return reinterpret_cast<TransferPriv *>(reinterpret_cast<char *>(t) - kPrivSize);
}

}  // namespace vusb

extern "C" {

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    // One block holds the private part, the public transfer and the packet descriptors, which form
    // the transfer's trailing array. Zero packets is the normal case for control, bulk and
    // interrupt transfers.
    const size_t size = kPrivSize + sizeof(libusb_transfer) +
                        sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets);
    void *block = calloc(1, size);
    if (!block) return nullptr;
    // calloc leaves the public fields zeroed; the private part is a C++ object and needs its
    // constructor run, matched by the explicit destructor call in libusb_free_transfer.
    auto *p = new (block) TransferPriv;
    p->pub = reinterpret_cast<libusb_transfer *>(static_cast<char *>(block) + kPrivSize);
    p->pub->num_iso_packets = iso_packets;
    return p->pub;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer) {
    // Accepting null lets the out-of-memory path of libusb_control_transfer pass on whatever it
    // got.
    if (!transfer) return;
    TransferPriv *p = vusb::priv_of(transfer);
    {
        std::lock_guard<std::mutex> lk(bus().mu);
        if (p->orphaned) {
            // The real libusb drops the transfer's device reference here and reads the
            // context that libusb_exit already freed: make that fault loud and certain.
            std::fprintf(stderr,
                         "libusb_free_transfer: transfer %p freed after libusb_exit of the "
                         "context it still held (submitted, never completed)\n",
                         static_cast<void *>(transfer));
            std::abort();
        }
        // The bus must let go of the private part while the lock is held and before the memory
        // goes, or it would be left with a dangling pointer.
        bus().forget(p);
        bus().release_hold(p);
    }
    // The flag and the buffer pointer lie in the same block as p, so they have to be read before
    // that block is freed.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer) free(transfer->buffer);
    p->~TransferPriv();
    // The block begins at the private part, so p, not transfer, is the pointer calloc returned.
    free(p);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer) {
    if (!transfer) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    // Brings the bus up to the present under the same lock before the new transfer joins it.
    b.advance(vusb::Clock::now());
    return b.submit(vusb::priv_of(transfer));
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer) {
    if (!transfer) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lk(bus().mu);
    return bus().cancel(vusb::priv_of(transfer));
}

void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer *transfer,
                                               uint32_t stream_id) {
    // Kept in the private part because the public libusb_transfer has no field for it.
    vusb::priv_of(transfer)->stream_id = stream_id;
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer *transfer) {
    return vusb::priv_of(transfer)->stream_id;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed) {
    // A zero timeout is valid and amounts to a poll; negative parts are refused before the
    // deadline is computed.
    if (!tv || tv->tv_sec < 0 || tv->tv_usec < 0) return LIBUSB_ERROR_INVALID_PARAM;
    return events(ctx, deadline_of(tv), completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) {
    return events(ctx, deadline_of(&kDefaultWait), nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
    return events(ctx, deadline_of(&kDefaultWait), completed);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
    std::lock_guard<std::mutex> lk(bus().mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return;
    // Set under the mutex before the notify, so a thread about to wait can't miss it. A
    // synchronous call woken with LIBUSB_ERROR_INTERRUPTED carries on waiting for its transfer.
    c->interrupt = true;
    c->cv.notify_all();
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength,
                                        unsigned int timeout) {
    if (!dev_handle || (wLength && !data)) return LIBUSB_ERROR_INVALID_PARAM;
    // Setup packet and data stage share one buffer, as libusb lays out control transfers: 8 setup
    // bytes, then up to 65535 bytes of data.
    auto *buffer = static_cast<unsigned char *>(malloc(LIBUSB_CONTROL_SETUP_SIZE + wLength));
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!buffer || !t) {
        // Either allocation may have succeeded alone. The transfer doesn't own the buffer yet, so
        // both are released separately.
        free(buffer);
        libusb_free_transfer(t);
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_control_setup(buffer, request_type, bRequest, wValue, wIndex, wLength);
    const bool in = request_type & LIBUSB_ENDPOINT_IN;
    if (!in && wLength) memcpy(buffer + LIBUSB_CONTROL_SETUP_SIZE, data, wLength);
    // Callback and user data stay null because run_sync fills in its own.
    libusb_fill_control_transfer(t, dev_handle, buffer, nullptr, nullptr, timeout);
    // From here libusb_free_transfer also frees the buffer, so the reply must be copied out before
    // that call and the buffer not freed again.
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int r = run_sync(t);
    if (r == LIBUSB_SUCCESS) {
        // actual_length excludes the setup packet. Reading an 18-byte device descriptor uses a
        // 26-byte buffer, copies 18 bytes from offset 8 and returns 18.
        if (in && t->actual_length > 0)
            memcpy(data, buffer + LIBUSB_CONTROL_SETUP_SIZE, static_cast<size_t>(t->actual_length));
        r = t->status == LIBUSB_TRANSFER_COMPLETED ? t->actual_length : status_to_error(t->status);
    }
    libusb_free_transfer(t);
    return r;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *actual_length,
                                     unsigned int timeout) {
    return sync_stream(dev_handle, endpoint, data, length, actual_length, timeout,
                       LIBUSB_TRANSFER_TYPE_BULK);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                          unsigned char *data, int length, int *actual_length,
                                          unsigned int timeout) {
    return sync_stream(dev_handle, endpoint, data, length, actual_length, timeout,
                       LIBUSB_TRANSFER_TYPE_INTERRUPT);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle,
                                                   uint8_t desc_index, unsigned char *data,
                                                   int length) {
    if (!data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Index 0 holds the language table rather than text; it is read below to find a language to
    // ask in.
    if (desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buf[255];
    int r = libusb_get_string_descriptor(dev_handle, 0, 0, buf, sizeof buf);
    if (r < 0) return r;
    // Two header bytes and one language ID are the least that is usable; the first language listed
    // is taken.
    if (r < 4) return LIBUSB_ERROR_IO;
    const uint16_t langid = yv_get_le16(buf + 2);
    r = libusb_get_string_descriptor(dev_handle, desc_index, langid, buf, sizeof buf);
    if (r < 0) return r;
    // buf[0] is the length the descriptor claims for itself. It may not exceed the bytes received,
    // since the loop below trusts it as its bound.
    if (r < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > r) return LIBUSB_ERROR_IO;
    int n = 0;
    // Takes UTF-16LE units two bytes at a time and keeps room for the terminator. 06 03 41 00 42
    // 00 gives "AB" and returns 2, or "A" and 1 when length is 2. Units above 0x7F, such as E9 00,
    // become '?'.
    for (int i = 2; i + 1 < buf[0] && n < length - 1; i += 2)
        data[n++] = (buf[i + 1] || buf[i] & 0x80) ? '?' : buf[i];
    data[n] = 0;
    return n;
}

}  // extern "C"
