// Throughput of the virtual USB bus: a camera streaming as fast as the host takes frames
// (fps 0) into a ring of 32 bulk transfers of 128 KiB, completed by libusb event handling on
// the benchmark thread. The reference copies the same number of bytes with memcpy in
// transfer-sized pieces.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <cstring>
#include <vector>

#include "yvtof_vcam.h"

namespace {

constexpr int kRing = 32;
constexpr int kXferLen = 131072;
// 64 MiB is 512 full transfers of 128 KiB, so each of the 32 transfers goes round about 16 times
// per iteration.
constexpr size_t kBytesPerIteration = size_t{64} << 20;

// State shared by the completion callback and the benchmark loop. The callbacks run inside
// libusb_handle_events_timeout on the benchmark thread, so the plain integers need no lock.
struct Ring {
    size_t bytes = 0;
    size_t want = 0;
    int errors = 0;
    int in_flight = 0;

    // Counts what arrived and sends the same transfer out again until the byte goal is met. A
    // transfer leaves in_flight when it is not resubmitted, either because the goal is reached or
    // because the submit failed; the benchmark loop waits for that count to reach zero.
    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<Ring *>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED)
            r->bytes += static_cast<size_t>(t->actual_length);
        else
            ++r->errors;
        if (r->bytes < r->want && libusb_submit_transfer(t) == 0) return;
        --r->in_flight;
    }
};

void BM_VirtualBusStream(benchmark::State &state) {
    yvtof_vcam_config_t cfg;
    yvtof_vcam_config_parse(&cfg, "YV-T0-320,bus=1,port=1,fps=0");
    yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
    libusb_context *ctx = nullptr;
    libusb_init(&ctx);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == YVTOF_USB_VID && d.idProduct == YVTOF_USB_PID) libusb_open(list[i], &h);
    }
    // Passing 1 also drops the list's references to the devices. The handle stays usable because
    // libusb_open took a reference of its own.
    libusb_free_device_list(list, 1);
    if (!h || libusb_claim_interface(h, 0) != 0) {
        state.SkipWithError("no virtual camera");
        return;
    }
    uint32_t zero = 0;
    // The camera sends no stream until it is told to; this is the same start request, continuous
    // with a count of 0, that bench_capture.cpp gives its camera model.
    libusb_control_transfer(h, 0x22, 0xC2, 4, 0, reinterpret_cast<unsigned char *>(&zero), 4, 1000);

    std::vector<std::vector<uint8_t>> bufs(kRing, std::vector<uint8_t>(kXferLen));
    std::vector<libusb_transfer *> xfers;
    Ring ring;
    for (int i = 0; i < kRing; ++i) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, h, 0x81, bufs[i].data(), kXferLen, Ring::done, &ring, 2000);
        xfers.push_back(t);
    }
    size_t total = 0;
    for (auto _ : state) {
        // The counters can be reset here because the previous iteration waited until no transfer
        // was in flight, so no late callback can add to them.
        ring.bytes = 0;
        ring.want = kBytesPerIteration;
        for (libusb_transfer *t : xfers)
            if (libusb_submit_transfer(t) == 0) ++ring.in_flight;
        while (ring.in_flight > 0) {
            // One second merely bounds a single wait; the loop goes on until in_flight is zero.
            timeval tv{1, 0};
            libusb_handle_events_timeout(ctx, &tv);
        }
        // Transfers still out when the goal is met deliver their data too, so the sum can exceed
        // 64 MiB. The bytes that really arrived are counted, not the goal.
        total += ring.bytes;
    }
    if (ring.errors) state.SkipWithError("bulk transfers failed");
    state.SetBytesProcessed(static_cast<int64_t>(total));
    // Nothing is in flight after the loop, as freeing a transfer requires. The interface, the
    // handle and the context then go in the reverse order of their creation.
    for (libusb_transfer *t : xfers) libusb_free_transfer(t);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    yvtof_vcam_unplug(cam);
}
BENCHMARK(BM_VirtualBusStream)->Unit(benchmark::kMillisecond);

void BM_MemcpyReference(benchmark::State &state) {
    // A frame-sized source, copied out in transfer-sized pieces.
    std::vector<uint8_t> src(320 * 240 * 4, 0x5A), dst(kXferLen);
    size_t total = 0;
    for (auto _ : state) {
        size_t off = 0;
        for (size_t done = 0; done < kBytesPerIteration; done += kXferLen) {
            const size_t take = std::min<size_t>(kXferLen, src.size() - off);
            memcpy(dst.data(), src.data() + off, take);
            off = (off + take) % src.size();
            benchmark::DoNotOptimize(dst.data());
        }
        total += kBytesPerIteration;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
