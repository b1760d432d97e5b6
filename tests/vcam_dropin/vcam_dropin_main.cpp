// Runs against whatever libusb-1.0.so.0 the loader finds; ctest puts the virtual camera's
// drop-in first. For each camera named on the command line (bus:port:product) it finds the
// camera with libusb_get_device_list, reads its product text with a parameter get and takes
// a stream whose headers it verifies. It fails unless every named camera was found, so a run
// against the real libusb (no such cameras) cannot pass.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "yv_stream.h"

namespace {

constexpr uint8_t kOut = 0x22, kIn = 0xA2;
constexpr uint8_t kReqDev = 0xC0, kReqCap = 0xC2, kReqStatus = 0xB0;
constexpr unsigned char kBulkEp = 0x81;
constexpr int kXferLen = 131072;
constexpr int kRing = 4;

// Decides the exit code. A failed check is recorded here and the run goes on, so one run reports
// as many problems as it can.
int failures = 0;

void fail(const char *what, const std::string &detail = "") {
    fprintf(stderr, "FAIL: %s %s\n", what, detail.c_str());
    ++failures;
}

struct Wanted {
    uint8_t bus = 0, port = 0;
    std::string product;
};

// Asks for the 63-byte status up to 100 times while the camera says busy (0xFE). True needs the
// request and value echoed and a state other than 0xFF.
bool status_done(libusb_device_handle *h, uint8_t req, uint8_t value) {
    for (int i = 0; i < 100; ++i) {
        unsigned char s[63];
        if (libusb_control_transfer(h, kIn, kReqStatus, 0, 0, s, 63, 1000) != 63) return false;
        if (s[1] != req || s[2] != value) return false;
        if (s[0] == 0xFE) continue;
        return s[0] != 0xFF;
    }
    return false;
}

// The payload is taken by value because libusb wants a pointer to writable memory even for data
// going out. A short write fails without asking for the status.
bool command(libusb_device_handle *h, uint8_t req, uint16_t value, std::vector<uint8_t> payload) {
    const int n = libusb_control_transfer(h, kOut, req, value, 0, payload.data(),
                                          static_cast<uint16_t>(payload.size()), 1000);
    return n == static_cast<int>(payload.size()) &&
           status_done(h, req, static_cast<uint8_t>(value));
}

std::string product_text(libusb_device_handle *h) {
    // The same 20-byte record is used both ways: identifier in byte 0, length in byte 1 and text
    // from byte 2.
    std::vector<uint8_t> rec(20, 0);
    rec[0] = 3;  // product text
    // The error texts contain spaces, and a product read from the command line cannot, so a failed
    // query never matches the wanted product.
    if (!command(h, kReqDev, 4, rec)) return "<write phase failed>";
    unsigned char reply[20];
    if (libusb_control_transfer(h, kIn, kReqDev, 4, 0, reply, 20, 1000) != 20)
        return "<read phase failed>";
    if (!status_done(h, kReqDev, 4)) return "<read phase status failed>";
    // 18 is what remains of the 20 bytes after the two leading ones, so a larger length byte does
    // not lead past the reply.
    return std::string(reinterpret_cast<char *>(reply + 2),
                       strnlen(reinterpret_cast<char *>(reply + 2), std::min<int>(reply[1], 18)));
}

// Shared state of the bulk transfers of one camera. It must outlive all of them, since each
// callback reaches it through the user data.
struct Ring {
    std::vector<uint8_t> bytes;  // written by the event thread only, read after it ended
    std::atomic<int> in_flight{0};
    std::atomic<bool> stop{false};
    // Number of bytes after which the callbacks stop resubmitting.
    size_t want = 0;
    int errors = 0;

    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<Ring *>(t->user_data);
        // Cancelled transfers are the normal end of a run. Any other incomplete one, a timeout
        // included, counts as an error.
        if (t->status == LIBUSB_TRANSFER_COMPLETED)
            r->bytes.insert(r->bytes.end(), t->buffer, t->buffer + t->actual_length);
        else if (t->status != LIBUSB_TRANSFER_CANCELLED)
            ++r->errors;
        if (r->bytes.size() >= r->want) r->stop = true;
        // Once stop is set, the submission is not tried. The decrement has to be the last access,
        // because the waiting side goes on when the count reaches 0.
        if (r->stop || libusb_submit_transfer(t) != 0) --r->in_flight;
    }
};

// Verifies headers, sequence and frame-start flags; returns the number of frames begun.
int verify_stream(const std::vector<uint8_t> &s, const std::string &name) {
    size_t pos = 0;
    int headers = 0, frames = 0;
    uint16_t last_idx = 0;
    uint64_t frame_left = 0;
    // The capture ends at an arbitrary byte, so a tail shorter than a header is not an error.
    while (pos + YV_STREAM_HDR_SIZE <= s.size()) {
        yv_stream_hdr_t h;
        memcpy(&h, s.data() + pos, sizeof h);
        // The first lost sync ends the check: without a valid length the next header cannot be
        // located.
        if (h.sync != YV_STREAM_SYNC) {
            fail("stream header sync", name + " at byte " + std::to_string(pos));
            return frames;
        }
        if (yv_stream_cksum(s.data() + pos, 34) != h.cksum)
            fail("stream header checksum", name + " header " + std::to_string(headers));
        // The first header has no predecessor. The cast lets index 65535 be followed by 0.
        if (headers && static_cast<uint16_t>(last_idx + 1) != h.idx)
            fail("stream header index sequence", name);
        // Checked before the arithmetic below, which divides by the frame size.
        if (h.finfo.frame_size == 0 || h.len > 0xFFFFF) {
            fail("stream header frame size or length", name);
            return frames;
        }
        const bool starts = (h.flags & YV_STREAM_FLAG_FRAME_START) != 0;
        if (starts != (frame_left == 0)) fail("frame-start flag", name);
        uint64_t rest = h.len;
        // Bytes of the chunk that complete the frame already begun; only the remainder starts new
        // ones.
        const uint64_t take = std::min<uint64_t>(rest, frame_left);
        frame_left -= take;
        rest -= take;
        if (rest) {
            // Rounded up, so a frame counts as soon as it begins. With 307200-byte frames, 614400
            // bytes begin 2, and 1000 bytes begin 1 with 306200 still owed.
            frames += static_cast<int>((rest + h.finfo.frame_size - 1) / h.finfo.frame_size);
            const uint64_t part = rest % h.finfo.frame_size;
            frame_left = part ? h.finfo.frame_size - part : 0;
        }
        last_idx = h.idx;
        ++headers;
        pos += YV_STREAM_HDR_SIZE + h.len;
    }
    return frames;
}

void stream_from(libusb_context *ctx, libusb_device_handle *h, const std::string &name) {
    Ring ring;
    // 2367488 bytes, more than three frames of 614400 bytes, so a full capture passes the limit of
    // three frames begun at the end.
    ring.want = 3 * 614400 + 4 * kXferLen;  // a few frames of the largest format
    std::vector<std::vector<uint8_t>> bufs(kRing, std::vector<uint8_t>(kXferLen));
    std::vector<libusb_transfer *> xfers;
    // A plain int, as libusb expects for its completion flag. It is shared with the event thread
    // by reference, so the thread is joined before this function returns.
    int evt_stop = 0;
    std::thread events([&] {
        timeval tv{0, 500000};
        while (!__atomic_load_n(&evt_stop, __ATOMIC_SEQ_CST))
            libusb_handle_events_timeout_completed(ctx, &tv, &evt_stop);
    });
    for (int i = 0; i < kRing; ++i) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, h, kBulkEp, bufs[i].data(), kXferLen, Ring::done, &ring, 2000);
        libusb_transfer_set_stream_id(t, static_cast<uint32_t>(i));
        xfers.push_back(t);
        // Only accepted transfers are counted; otherwise the wait below would expect callbacks
        // that never come.
        if (libusb_submit_transfer(t) == 0) ++ring.in_flight;
    }
    // Sent after the ring is queued, so the first bytes find a buffer. Four zero bytes are the
    // frame count.
    if (!command(h, kReqCap, 4, {0, 0, 0, 0})) fail("capture start", name);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ring.stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After the 10-second limit the ring has not set this itself. Without it, a callback could
    // resubmit its transfer and undo the cancels below.
    ring.stop = true;
    if (!command(h, kReqCap, 5, {0xC2})) fail("capture stop", name);
    for (libusb_transfer *t : xfers) libusb_cancel_transfer(t);
    // Up to 5 seconds beyond the capture's own limit. The event thread must still be running here,
    // as it delivers the cancelled callbacks.
    while (ring.in_flight > 0 && std::chrono::steady_clock::now() < end + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    __atomic_store_n(&evt_stop, 1, __ATOMIC_SEQ_CST);
    // After the join no callback can run, so the transfers can be freed and the plain members
    // bytes and errors read without a lock.
    events.join();
    for (libusb_transfer *t : xfers) libusb_free_transfer(t);
    if (ring.errors) fail("bulk transfers failed", name);
    const int frames = verify_stream(ring.bytes, name);
    printf("%s: %zu stream bytes, %d frames begun, headers verified\n", name.c_str(),
           ring.bytes.size(), frames);
    if (frames < 3) fail("too few frames", name);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Wanted> wanted;
    for (int i = 1; i < argc; ++i) {
        Wanted w;
        unsigned bus = 0, port = 0;
        char product[64] = {};
        // "1:2:name" gives bus 1, port 2 and product "name". The 63 leaves room for the
        // terminator, and the text ends at the first space.
        if (sscanf(argv[i], "%u:%u:%63s", &bus, &port, product) != 3) {
            fprintf(stderr, "usage: %s bus:port:product ...\n", argv[0]);
            return 2;
        }
        w.bus = static_cast<uint8_t>(bus);
        w.port = static_cast<uint8_t>(port);
        w.product = product;
        wanted.push_back(w);
    }
    // Without a name there would be nothing to fail and the run would pass. Exit code 2 marks a
    // usage error, 1 a failed check.
    if (wanted.empty()) {
        fprintf(stderr, "no cameras named\n");
        return 2;
    }
    // Printed so that the log shows which libusb the loader picked.
    const libusb_version *v = libusb_get_version();
    printf("libusb %u.%u.%u (%s)\n", v->major, v->minor, v->micro, v->describe);

    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        fail("libusb_init");
        return 1;
    }
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    // The run goes on: with a negative n the search loops do not run, and every wanted camera is
    // reported as not found.
    if (n < 0) fail("libusb_get_device_list");
    for (const Wanted &w : wanted) {
        const std::string name = std::to_string(w.bus) + ":" + std::to_string(w.port);
        libusb_device *dev = nullptr;
        for (ssize_t i = 0; i < n && !dev; ++i) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == YVTOF_USB_VID &&
                d.idProduct == YVTOF_USB_PID && libusb_get_bus_number(list[i]) == w.bus &&
                libusb_get_port_number(list[i]) == w.port)
                dev = list[i];
        }
        if (!dev) {
            fail("camera not found at", name);
            continue;
        }
        libusb_device_handle *h = nullptr;
        if (libusb_open(dev, &h) != 0) {
            fail("libusb_open", name);
            continue;
        }
        libusb_set_auto_detach_kernel_driver(h, 1);
        int iface = -1;
        if (libusb_set_configuration(h, 1) == 0) {
            // Takes interface 0 if it can be claimed, otherwise 1; the loop ends with the first
            // success.
            for (int i = 0; i < 2 && iface < 0; ++i)
                if (libusb_claim_interface(h, i) == 0) iface = i;
        }
        if (iface < 0) {
            fail("configuration or claim", name);
            libusb_close(h);
            continue;
        }
        const std::string product = product_text(h);
        printf("%s: address %u, product \"%s\"\n", name.c_str(), libusb_get_device_address(dev),
               product.c_str());
        // A wrong text is recorded, but the stream is still checked.
        if (product != w.product) fail("product text", name + ": " + product);
        stream_from(ctx, h, name);
        libusb_release_interface(h, iface);
        libusb_close(h);
    }
    // Kept until here because dev points into the list throughout the loop above.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    if (failures) {
        fprintf(stderr, "%d failure(s)\n", failures);
        return 1;
    }
    printf("all %zu cameras found and verified\n", wanted.size());
    return 0;
}
