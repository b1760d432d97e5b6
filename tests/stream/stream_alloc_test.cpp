// A frame buffer that cannot be allocated: the payload is dropped, the frame counts as
// discarded and the stream goes on at the next frame start. Large allocations are made to
// fail for real: by an address-space limit in the plain build, by the allocator's size limit
// in the sanitizer builds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "stream_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#define STREAM_TEST_SANITIZED 1
#elif defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#define STREAM_TEST_SANITIZED 1
#endif

using namespace stream_test;

namespace {

constexpr uint32_t kHugeFrame = 0x7FFFFFF;  // the largest frame a header may announce

// Lowers the address-space limit to `headroom` bytes above what the process uses now, so a
// larger request cannot be met; restores the old limit on destruction.
class AddressSpaceLimit {
  public:
    explicit AddressSpaceLimit(rlim_t headroom = 48u << 20) {
#ifndef STREAM_TEST_SANITIZED
        if (getrlimit(RLIMIT_AS, &old_) != 0) return;
        unsigned long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) return;
        rlimit lowered = old_;
        lowered.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
        if (old_.rlim_cur != RLIM_INFINITY && lowered.rlim_cur > old_.rlim_cur) return;
        active_ = setrlimit(RLIMIT_AS, &lowered) == 0;
#else
        (void)headroom;
#endif
    }
    bool active() const {
        return active_;
    }
    ~AddressSpaceLimit() {
        if (active_) setrlimit(RLIMIT_AS, &old_);
    }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

  private:
    rlimit old_{};
    bool active_ = false;
};

bool huge_allocation_fails() {
    void *p = std::malloc(kHugeFrame + 256);
    std::free(p);
    return p == nullptr;
}

}  // namespace

TEST(StreamAlloc, FrameBufferNotAllocatedDropsThePayload) {
    constexpr uint32_t fs = 64;
    StreamBuilder b(fs);
    b.frame(1);
    Header huge;
    huge.frame_size = kHugeFrame;
    huge.frame_idx = 2;
    huge.len = 1000;
    huge.flags = YV_STREAM_FLAG_FRAME_START;
    const std::vector<uint8_t> payload(1000, 0x33);
    b.chunk(huge, payload.data(), 1000);
    huge.len = 500;  // the rest of that frame is ignored too
    huge.flags = 0;
    b.chunk(huge, payload.data(), 500);
    b.frame(3);

    for (size_t piece : {size_t(0), size_t(100), size_t(1)}) {
        SCOPED_TRACE(piece);
        LogCapture log(0);
        auto s = make_stream();
        std::vector<Fetched> frames;
        {
            AddressSpaceLimit limit;
            if (!huge_allocation_fails()) GTEST_SKIP() << "large allocations do not fail here";
            feed(s.get(), b.bytes(), piece);
            frames = fetch_all(s.get(), fs);
        }
        EXPECT_EQ(checked_indices(frames, fs), (std::vector<uint16_t>{1, 3}));
        const auto st = state_of(s.get());
        EXPECT_EQ(st.frames_discarded, 1u);
        EXPECT_EQ(st.frames_done, 2u);
        EXPECT_EQ(st.bytes_discarded, 1500u);
        EXPECT_TRUE(log.has("DBG", "discard frame: idx = 2"));

        const std::string text = log.text();
        const std::string mark = "malloc failed: ";
        const size_t at = text.find(mark);
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(log.has("ERR", mark));
        // The frame size plus 36 bytes of bookkeeping, as this message has always said.
        EXPECT_EQ(std::stoul(text.substr(at + mark.size())), kHugeFrame + 36ul);
    }
}

// The frames after the one that found no buffer, in the same payload, are lost too: as many
// as the payload's length spans. Frames of a few hundred kilobytes are made to fail by a
// tight address-space limit (with a fixed mmap threshold, so each is a mapping of its own).
TEST(StreamAlloc, FramesAfterTheFailedOneInItsPayloadAreLostToo) {
#ifdef STREAM_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators fail only requests of tens of megabytes";
#else
    constexpr uint32_t fs = 300001;    // a size no other test's frame blocks have (block cache)
    constexpr uint32_t len = 0xFFFFF;  // frames 2, 3, 4 whole and the start of frame 5
    const std::vector<uint8_t> payload(len, 0x33);
    StreamBuilder before(fs), lost(fs, 101), after(fs, 102);
    before.frame(1);
    Header h;
    h.len = len;
    h.frame_size = fs;
    h.frame_idx = 2;
    h.flags = YV_STREAM_FLAG_FRAME_START;
    lost.chunk(h, payload.data(), len);
    h.len = 4 * fs - len;  // the rest of frame 5
    h.frame_idx = 5;
    h.flags = 0;
    after.chunk(h, payload.data(), h.len).frame(6);

    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 64 * 1024), 1);
    LogCapture log(0);
    auto s = make_stream();
    feed(s.get(), before.bytes());
    {
        AddressSpaceLimit limit(128u << 10);
        void *p = limit.active() ? std::malloc(fs + 256) : nullptr;
        const bool fails = limit.active() && p == nullptr;
        std::free(p);
        if (!fails) GTEST_SKIP() << "allocations of a few hundred kilobytes do not fail here";
        feed(s.get(), lost.bytes());
    }
    feed(s.get(), after.bytes());
    EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{1, 6}));
    EXPECT_TRUE(log.has("ERR", "malloc failed: "));
    const auto st = state_of(s.get());
    EXPECT_EQ(st.frames_done, 2u);
    EXPECT_EQ(st.frames_discarded, 4u);  // 2, 3, 4 and 5
#endif
}
