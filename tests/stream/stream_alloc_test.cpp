// A frame buffer that cannot be allocated: the payload is dropped, the frame counts as
// discarded and the stream goes on at the next frame start. Large allocations are made to
// fail for real: by an address-space limit in the plain build, by the allocator's size limit
// in the sanitizer builds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

// Lowers the address-space limit to a little above what the process uses now, so a request
// of kHugeFrame bytes cannot be met; restores the old limit on destruction.
class AddressSpaceLimit {
  public:
    AddressSpaceLimit() {
#ifndef STREAM_TEST_SANITIZED
        if (getrlimit(RLIMIT_AS, &old_) != 0) return;
        unsigned long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) return;
        rlimit lowered = old_;
        lowered.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
        if (old_.rlim_cur != RLIM_INFINITY && lowered.rlim_cur > old_.rlim_cur) return;
        active_ = setrlimit(RLIMIT_AS, &lowered) == 0;
#endif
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
