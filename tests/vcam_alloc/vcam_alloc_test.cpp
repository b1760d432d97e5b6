// The virtual camera streams without touching the heap: a T0 and an E1 camera (the E1's
// scene also changed between rounds, so its frames are rendered anew) stream into a ring of bulk
// transfers through the virtual bus's libusb calls, and after a warm-up not one allocation
// is made per frame. malloc and its relatives are counted by replacing them in this program,
// so the sanitizer builds (whose runtimes replace them too) skip the count.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vcam_fixture.h"
#include "yvtof_vcam.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VCAM_ALLOC_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VCAM_ALLOC_SANITIZED 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#if !defined(VCAM_ALLOC_SANITIZED)
namespace {
void count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}
}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    count();
    void *p = __libc_memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace {

struct Ring {
    uint64_t bytes = 0, want = 0;
    int errors = 0, in_flight = 0;
    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<Ring *>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED)
            r->bytes += uint64_t(t->actual_length);
        else
            ++r->errors;
        if (r->bytes < r->want && libusb_submit_transfer(t) == 0) return;
        --r->in_flight;
    }
};

// One camera's stream on a context of its own.
class Stream {
  public:
    Stream() {
        libusb_init(&ctx_);
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && !h_; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == YVTOF_USB_VID && d.idProduct == YVTOF_USB_PID)
                libusb_open(list[i], &h_);
        }
        libusb_free_device_list(list, 1);
        if (!h_ || libusb_claim_interface(h_, 0) != 0) return;
        uint32_t zero = 0;  // capture start, until stopped
        if (libusb_control_transfer(h_, 0x22, 0xC2, 4, 0, reinterpret_cast<unsigned char *>(&zero),
                                    4, 1000) != 4)
            return;
        bufs_.assign(kRing, std::vector<uint8_t>(kXfer));
        for (int i = 0; i < kRing; ++i) {
            libusb_transfer *t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h_, 0x81, bufs_[i].data(), kXfer, Ring::done, &ring_,
                                      2000);
            xfers_.push_back(t);
        }
        ok_ = true;
    }
    ~Stream() {
        for (libusb_transfer *t : xfers_) libusb_free_transfer(t);
        if (h_) libusb_close(h_);
        libusb_exit(ctx_);
    }
    bool ok() const { return ok_; }
    // Streams `bytes` bytes; false when a transfer failed.
    bool run(uint64_t bytes) {
        ring_.bytes = 0;
        ring_.want = bytes;
        for (libusb_transfer *t : xfers_)
            if (libusb_submit_transfer(t) == 0) ++ring_.in_flight;
        while (ring_.in_flight > 0) {
            timeval tv{1, 0};
            libusb_handle_events_timeout(ctx_, &tv);
        }
        return ring_.errors == 0 && ring_.bytes >= bytes;
    }

  private:
    static constexpr int kRing = 32, kXfer = 131072;
    libusb_context *ctx_ = nullptr;
    libusb_device_handle *h_ = nullptr;
    std::vector<std::vector<uint8_t>> bufs_;
    std::vector<libusb_transfer *> xfers_;
    Ring ring_;
    bool ok_ = false;
};

class VcamAllocations : public VcamTest {};

TEST_F(VcamAllocations, StreamingAllocatesNothingPerFrame) {
#if defined(VCAM_ALLOC_SANITIZED)
    GTEST_SKIP() << "the sanitizer runtime owns malloc here";
#endif
    const struct {
        const char *desc;
        uint64_t frame_bytes;
        bool new_scene_each_round;
    } cases[] = {
        {"YV-T0-320,bus=1,port=1,fps=0", 320 * 240 * 4, false},
        {"YV-E1-660,bus=1,port=2,fps=0", 320 * 240 * 8, false},
        {"YV-E1-660,bus=1,port=3,fps=0", 320 * 240 * 8, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        yvtof_vcam_t *cam = plug(c.desc);
        ASSERT_NE(cam, nullptr);
        Stream s;
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.run(c.frame_bytes * 30));  // warm-up: rings, lists and images grow
        for (int round = 0; round < 3; ++round) {
            if (c.new_scene_each_round)  // a new scene state takes effect at a frame bound
                yvtof_vcam_set_scene(cam, 1.0 + 0.25 * round, 0.5, 0, 0);
            const uint64_t before = g_allocations.load();
            g_counting.store(true);
            const bool ok = s.run(c.frame_bytes * 20);
            g_counting.store(false);
            ASSERT_TRUE(ok);
            EXPECT_EQ(g_allocations.load() - before, 0u) << "round " << round;
        }
        EXPECT_GT(yvtof_vcam_model_cpu_seconds(cam), 0.0) << "the bus times the model";
        yvtof_vcam_unplug(cam);
    }
    EXPECT_EQ(yvtof_vcam_model_cpu_seconds(nullptr), 0.0);
}

}  // namespace
