/*
 * Exercises the frame save and load calls on real files and checks their return values, the bytes
 * on disk, the logged errors and the file position. A typical test saves through a scratch file's
 * descriptor, inspects the bytes through a separate stream, rewinds and loads the frames back.
 * Loading depends on call order: the header is read at the start of a file and remembered for the
 * frames that follow, so a test must rewind before it reads a file from the top. The global
 * allocation operators are replaced so that some tests can also bound the largest single buffer a
 * load requests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "yvtof.h"

// The largest single allocation of the program while watched: a loader must not size a
// buffer by what a header claims.
std::atomic<bool> g_watch_allocations{false};
// Both atomics are constant-initialised, so allocations made while other globals are being
// constructed already find the watch off.
std::atomic<size_t> g_largest_allocation{0};

// Shared by the four operator new forms below. Returns null on failure and leaves it to the caller
// to throw or pass the null on. It must not allocate through operator new itself, or it would
// recurse.
void *counted_allocation(size_t n) {
    if (g_watch_allocations.load(std::memory_order_relaxed)) {
        // A failed exchange reloads seen, so the loop ends once n is stored or another thread has
        // recorded something at least as large. With seen 100 and n 500, a rival store of 800 ends
        // it with 800 kept.
        size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
        while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
        }
    }
    // malloc(0) may return null, which the throwing operators would take for lack of memory; one
    // byte gives a distinct pointer.
    return std::malloc(n == 0 ? 1 : n);
}

// The replacements pair malloc with free; GCC cannot see that through the inlined operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(size_t n) {
    if (void *p = counted_allocation(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) {
    if (void *p = counted_allocation(n)) return p;
    throw std::bad_alloc();
}
// The nothrow forms report failure as null, as their callers expect.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return counted_allocation(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return counted_allocation(n);
}
// All the delete forms must end in free, because the memory came from malloc. free accepts null,
// so no test is needed.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
// The size goes unused: free finds the block from the pointer alone.
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}

namespace {

// Watches the allocations made during its lifetime.
class AllocationWatch {
  public:
    // The maximum is reset before the flag goes up; the other way round, a size recorded in
    // between would be lost. The state is global, so use one watch at a time: an inner one would
    // clear the outer one's maximum and stop its counting.
    AllocationWatch() {
        g_largest_allocation = 0;
        g_watch_allocations = true;
    }
    ~AllocationWatch() { g_watch_allocations = false; }
    AllocationWatch(const AllocationWatch &) = delete;
    AllocationWatch &operator=(const AllocationWatch &) = delete;
    // The largest request in bytes, not a total, from any thread of the program. Many small
    // buffers therefore do not add up.
    size_t largest() const { return g_largest_allocation; }
};

// A frame is 76800 pixels: 153600 bytes in U16 and 307200 bytes in F32 or U32, the numbers that
// appear in the expectations below.
constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kPixels = kW * kH;

// A scratch file in the current directory, opened read-write and truncated.
class ScratchFile {
  public:
    // A failed open is not reported here: fd_ stays negative and the first call that uses it fails
    // the test.
    explicit ScratchFile(const std::string &name, int extra_flags = 0) : path_(name + ".yvf") {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | extra_flags, 0644);
    }
    // Removing the file lets a loop create the same name afresh for each case.
    ~ScratchFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    // The object owns its descriptor, so a copy would close it twice and unlink the file early.
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Saving and loading share one file position, so a load after a save must come through here
    // first. A failed assertion returns from this method alone, not from the calling test.
    void rewind() const { ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0); }
    // Opens the path separately, so the position of fd_ does not move and a test can look at the
    // file between two saves.
    std::string bytes() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Places handmade content and goes back to the start, ready for a load. It is meant for a
    // fresh file, since it writes at the current position.
    void write_raw(const std::string &data) const {
        ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        rewind();
    }
    // Re-opens the file (for reading from the start).
    void reopen(int flags) {
        ::close(fd_);
        // The contents stay unless flags asks for truncation, and the new descriptor starts at
        // position 0. If the open fails, fd_ is negative and the destructor skips the close.
        fd_ = ::open(path_.c_str(), flags);
        ASSERT_GE(fd_, 0);
    }

  private:
    std::string path_;
    int fd_;
};

// Gives each test its own file name. Valid only while a test runs, because gtest has no current
// test info outside one.
std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Copies the bytes because a value behind a text header may sit at an unaligned address. The
// caller makes sure that offset plus the size of T lies inside bytes.
template <typename T>
T value_at(const std::string &bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Computes each value from its index, so rounding errors do not build up along the ramp; ramp(8,
// 1, 1) is exactly 1 to 8.
std::vector<float> ramp(int n, float start, float step) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + step * static_cast<float>(i);
    return v;
}

TEST(FrameFileSave, DistanceU16HeaderThenAppendedFrames) {
    ScratchFile f(test_name());
    // Runs from 0.5 m to about 8.18 m, well inside the 65.535 m that U16 can hold, so nothing
    // wraps.
    const auto frame = ramp(kPixels, 0.5f, 0.0001f);
    ASSERT_EQ(
        yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_U16, frame.data(), kPixels, kW, kH), 1);
    const std::string header = "YV_DIST,U16,320,240\n";
    std::string data = f.bytes();
    ASSERT_EQ(data.size(), header.size() + 153600);
    EXPECT_EQ(data.substr(0, header.size()), header);
    EXPECT_EQ(value_at<uint16_t>(data, header.size()), 500);

    ASSERT_EQ(
        yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_U16, frame.data(), kPixels, kW, kH), 1);
    data = f.bytes();
    ASSERT_EQ(data.size(), header.size() + 2 * 153600);
    // The search starts at 1 to step over the header at 0; a hit would mean that the second save
    // wrote another one.
    EXPECT_EQ(data.find("YV_DIST", 1), std::string::npos);
    EXPECT_EQ(data.substr(header.size(), 153600), data.substr(header.size() + 153600));
}

TEST(FrameFileSave, HeaderForEachFormat) {
    // value_bytes is the size of one stored pixel, from which the expected file length follows.
    struct Case {
        bool gray;
        int format;
        const char *header;
        size_t value_bytes;
    };
    const Case cases[] = {
        {false, YVTOF_FRAME_SAVE_F32, "YV_DIST,F32,4,2\n", 4},
        {false, YVTOF_FRAME_SAVE_U32, "YV_DIST,U32,4,2\n", 4},
        {false, YVTOF_FRAME_SAVE_U16, "YV_DIST,U16,4,2\n", 2},
        {true, YVTOF_FRAME_SAVE_U8, "YV_GRAY,U8,4,2\n", 1},
        {true, YVTOF_FRAME_SAVE_U16, "YV_GRAY,U16,4,2\n", 2},
    };
    const auto values = ramp(8, 1.0f, 1.0f);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.header);
        ScratchFile f(test_name());
        const int ok = tc.gray
                           ? yvtof_frame_save_gray(f.fd(), tc.format, values.data(), 8, 4, 2)
                           : yvtof_frame_save_distance(f.fd(), tc.format, values.data(), 8, 4, 2);
        ASSERT_EQ(ok, 1);
        const std::string data = f.bytes();
        EXPECT_EQ(data.substr(0, std::strlen(tc.header)), tc.header);
        // For U16 distance this is 16 header bytes plus 8 pixels of 2 bytes, 32 in all.
        EXPECT_EQ(data.size(), std::strlen(tc.header) + 8 * tc.value_bytes);
    }
}

TEST(FrameFileSave, DistanceWritesWholeFramesOnly) {
    const auto values = ramp(2 * 8, 0.001f, 0.001f);
    struct Case {
        int dist_len;
        size_t frames;
    };
    // A frame is 8 values. A length of 15 stores one frame and drops 7 values; 7 or 0 stores the
    // header alone and still counts as success.
    const Case cases[] = {{16, 2}, {15, 1}, {8, 1}, {7, 0}, {0, 0}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.dist_len);
        ScratchFile f(test_name());
        ASSERT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, values.data(),
                                            tc.dist_len, 4, 2),
                  1);
        const std::string data = f.bytes();
        const size_t header = std::strlen("YV_DIST,F32,4,2\n");
        ASSERT_EQ(data.size(), header + tc.frames * 8 * 4);
        // F32 data goes to disk bit for bit, so raw memory can be compared. With no frames the
        // compare covers zero bytes and passes.
        EXPECT_EQ(std::memcmp(data.data() + header, values.data(), tc.frames * 8 * 4), 0);
    }
}

TEST(FrameFileSave, GrayWritesAtMostOneFrame) {
    const auto values = ramp(12, 10.0f, 1.0f);
    struct Case {
        int src_len;
        size_t written;
    };
    // Unlike distance, a short gray source is written as it is: 3 values give 3 bytes. A longer
    // one is cut at the 8 pixels of a frame, so 12 gives 8.
    for (const Case &tc : {Case{3, 3}, Case{8, 8}, Case{12, 8}, Case{0, 0}}) {
        SCOPED_TRACE(tc.src_len);
        ScratchFile f(test_name());
        ASSERT_EQ(
            yvtof_frame_save_gray(f.fd(), YVTOF_FRAME_SAVE_U8, values.data(), tc.src_len, 4, 2), 1);
        const std::string data = f.bytes();
        const size_t header = std::strlen("YV_GRAY,U8,4,2\n");
        ASSERT_EQ(data.size(), header + tc.written);
        for (size_t i = 0; i < tc.written; ++i)
            EXPECT_EQ(static_cast<uint8_t>(data[header + i]), 10 + i);
    }
}

// What a value becomes in each integer format.
TEST(FrameFileSave, DistanceConversions) {
    struct Case {
        float metres;
        uint16_t u16;
        uint32_t u32;
    };
    // The U16 result is not always the low half of the U32 one. 5000000 m is 5000000000 mm, which
    // leaves 705032704 in 32 bits; the low half of that is 61952, yet U16 expects 0 because the
    // value does not fit the 32-bit integer it passes through.
    const Case cases[] = {
        {1.2345f, 1234, 1234},
        {70.0f, 4464, 70000},        // U16 keeps the low 16 bits of 70000
        {-0.0005f, 0, 0},            // -0.5 mm truncates to 0
        {-1.5f, 64036, 4294965796},  // -1500 in two's complement
        {65.4f, 65400, 65400},
        {0.9f, 899, 899},  // 0.8999999762 m: the exact product is truncated
        {5000000.0f, 0, 5000000000u - 4294967296u},  // beyond 32 bits: U16 gets 0
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {1e30f, 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.metres);
        for (int format : {YVTOF_FRAME_SAVE_U16, YVTOF_FRAME_SAVE_U32}) {
            ScratchFile f(test_name());
            ASSERT_EQ(yvtof_frame_save_distance(f.fd(), format, &tc.metres, 1, 1, 1), 1);
            const std::string data = f.bytes();
            // U16 and U32 names are equally long, so this one length serves both formats.
            const size_t header = std::strlen("YV_DIST,U16,1,1\n");
            if (format == YVTOF_FRAME_SAVE_U16) {
                ASSERT_EQ(data.size(), header + 2);
                EXPECT_EQ(value_at<uint16_t>(data, header), tc.u16);
            } else {
                ASSERT_EQ(data.size(), header + 4);
                EXPECT_EQ(value_at<uint32_t>(data, header), tc.u32);
            }
        }
    }
}

TEST(FrameFileSave, GrayConversions) {
    struct Case {
        float gray;
        uint8_t u8;
        uint16_t u16;
    };
    // The fraction is dropped, then the low bits are kept: 300.7 becomes 300, which is 44 in 8
    // bits. 65537 is 2^16 + 1 and leaves 1 in both formats.
    const Case cases[] = {
        {300.7f, 44, 300}, {255.9f, 255, 255}, {-1.0f, 255, 65535},
        {65537.0f, 1, 1},  {0.99f, 0, 0},      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.gray);
        // Both files are open at once, so the suffix keeps them from sharing a path.
        ScratchFile f8(test_name() + "8"), f16(test_name() + "16");
        ASSERT_EQ(yvtof_frame_save_gray(f8.fd(), YVTOF_FRAME_SAVE_U8, &tc.gray, 1, 1, 1), 1);
        ASSERT_EQ(yvtof_frame_save_gray(f16.fd(), YVTOF_FRAME_SAVE_U16, &tc.gray, 1, 1, 1), 1);
        const std::string d8 = f8.bytes(), d16 = f16.bytes();
        // The single pixel is the last thing in each file, so it is read from the end without
        // knowing the header's length.
        EXPECT_EQ(static_cast<uint8_t>(d8.back()), tc.u8);
        EXPECT_EQ(value_at<uint16_t>(d16, d16.size() - 2), tc.u16);
    }
}

TEST(FrameFileSave, WrongFormatsAreRefusedAtAnyPosition) {
    LogCapture log(0);
    const float v[8] = {};
    ScratchFile f(test_name());
    EXPECT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_U8, v, 8, 4, 2), 0);
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_save_distance] wrong distance save format: 3"));
    EXPECT_EQ(yvtof_frame_save_distance(f.fd(), -1, v, 8, 4, 2), 0);
    EXPECT_TRUE(log.has("ERR", "wrong distance save format: -1"));
    EXPECT_EQ(yvtof_frame_save_gray(f.fd(), YVTOF_FRAME_SAVE_U32, v, 8, 4, 2), 0);
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_save_gray] wrong gray save format: 1"));
    EXPECT_EQ(yvtof_frame_save_gray(f.fd(), YVTOF_FRAME_SAVE_F32, v, 8, 4, 2), 0);
    // The format is checked before the header is written; otherwise a refused call would leave a
    // header in the empty file.
    EXPECT_EQ(f.bytes().size(), 0u);

    // Behind a first frame the format is checked just the same.
    ASSERT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, v, 8, 4, 2), 1);
    // Remembers the length so that a refused save can be shown to add nothing to a file that
    // already has data.
    const size_t size = f.bytes().size();
    log.clear();
    EXPECT_EQ(yvtof_frame_save_distance(f.fd(), 7, v, 8, 4, 2), 0);
    EXPECT_TRUE(log.has("ERR", "wrong distance save format: 7"));
    EXPECT_EQ(yvtof_frame_save_gray(f.fd(), 0, v, 8, 4, 2), 0);
    EXPECT_TRUE(log.has("ERR", "wrong gray save format: 0"));
    EXPECT_EQ(f.bytes().size(), size);
}

TEST(FrameFileSave, BadSizesAndArgumentsWriteNothing) {
    LogCapture log(0);
    const float v[8] = {};
    struct Case {
        const float *src;
        int len;
        int width;
        int height;
    };
    // Each row breaks one argument of an otherwise valid call. 65536 x 65536 is 2^32, which wraps
    // to 0 in 32 bits, so a check on the wrapped product would see an empty frame.
    const Case cases[] = {
        {v, 8, 0, 2},  {v, 8, 4, 0},         {v, 8, -4, 2},
        {v, 8, 4, -2}, {v, 8, 65536, 65536},  // beyond any camera, and w*h overflows 32 bits
        {v, -1, 4, 2}, {nullptr, 8, 4, 2},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.len << " " << tc.width << "x" << tc.height);
        ScratchFile f(test_name());
        log.clear();
        EXPECT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, tc.src, tc.len, tc.width,
                                            tc.height),
                  0);
        EXPECT_EQ(
            yvtof_frame_save_gray(f.fd(), YVTOF_FRAME_SAVE_U8, tc.src, tc.len, tc.width, tc.height),
            0);
        // Both calls must log under their own name, so one message cannot stand in for the other.
        EXPECT_TRUE(log.has("ERR", "[yvtof_frame_save_distance]"));
        EXPECT_TRUE(log.has("ERR", "[yvtof_frame_save_gray]"));
        EXPECT_EQ(f.bytes().size(), 0u);
    }
}

TEST(FrameFileSave, WriteFailuresAreReported) {
    LogCapture log(0);
    const auto v = ramp(8, 1.0f, 1.0f);
    // This Linux device opens normally and then fails each write with "no space left", so the very
    // first write, the header, is the one that fails.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(yvtof_frame_save_distance(full, YVTOF_FRAME_SAVE_F32, v.data(), 8, 4, 2), 0);
    // Messages are matched letter for letter, so a change to the logged wording has to be made
    // here too.
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_save_distance] faile to save YV_DIST header"));
    EXPECT_EQ(yvtof_frame_save_gray(full, YVTOF_FRAME_SAVE_U8, v.data(), 8, 4, 2), 0);
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_save_gray] faile to save YV_GRAY header"));
    ::close(full);

    // A descriptor of -1 is refused by the system calls themselves and must also come back as 0.
    EXPECT_EQ(yvtof_frame_save_distance(-1, YVTOF_FRAME_SAVE_F32, v.data(), 8, 4, 2), 0);
    EXPECT_EQ(yvtof_frame_save_gray(-1, YVTOF_FRAME_SAVE_U8, v.data(), 8, 4, 2), 0);
}

// A file size limit cuts the data short after the header: the call must say so. The limit
// stays far above what the test's own log file reaches.
TEST(FrameFileSave, ShortDataWriteFails) {
    LogCapture log(0);
    // Writing past the size limit raises SIGXFSZ, which kills the process by default. Once it is
    // ignored, write returns a short count or an error that the save can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    constexpr rlim_t kLimit = 4096;
    // The limit holds for the whole process, so it is lowered just around the save and restored at
    // once. Changing only the soft limit makes the restore possible without privileges. The checks
    // are EXPECT because ASSERT cannot be used in a lambda that returns a value.
    const auto with_limit = [&](auto save) {
        rlimit limit = old_limit;
        limit.rlim_cur = kLimit;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const int ok = save();
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        return ok;
    };
    struct Case {
        bool gray;
        int format;
        const char *message;
    };
    // The byte counts are 6400 pixels times 4, 2 or 1. Even the smallest, 6400, is above the 4096
    // limit, so each case is cut inside its data and not in its header.
    const Case cases[] = {
        {false, YVTOF_FRAME_SAVE_F32,
         "[yvtof_frame_save_distance] faile to save YV_DIST F32 data: 25600 bytes"},
        {false, YVTOF_FRAME_SAVE_U32,
         "[yvtof_frame_save_distance] faile to save YV_DIST U32 data: 25600 bytes"},
        {false, YVTOF_FRAME_SAVE_U16,
         "[yvtof_frame_save_distance] faile to save YV_DIST U16 data: 12800 bytes"},
        {true, YVTOF_FRAME_SAVE_U16,
         "[yvtof_frame_save_gray] faile to save YV_GRAY U16 data: 12800 bytes"},
        {true, YVTOF_FRAME_SAVE_U8,
         "[yvtof_frame_save_gray] faile to save YV_GRAY U8 data: 6400 bytes"},
    };
    const auto v = ramp(6400, 1.0f, 0.01f);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.message);
        ScratchFile f(test_name());
        const int ok = with_limit([&] {
            return tc.gray ? yvtof_frame_save_gray(f.fd(), tc.format, v.data(), 6400, 320, 20)
                           : yvtof_frame_save_distance(f.fd(), tc.format, v.data(), 6400, 320, 20);
        });
        EXPECT_EQ(ok, 0);
        EXPECT_TRUE(log.has("ERR", tc.message)) << log.text();
        // The header and the part of the data that fitted fill the file exactly up to the limit;
        // the failed save does not remove them.
        EXPECT_EQ(f.bytes().size(), kLimit);
    }
    std::signal(SIGXFSZ, old_handler);
}

// A recording continued through a descriptor opened for appending gets no second header.
TEST(FrameFileSave, AppendingDescriptorContinuesTheFile) {
    ScratchFile f(test_name());
    const auto first = ramp(8, 1.0f, 0.5f);
    const auto second = ramp(8, 2.0f, 0.25f);
    ASSERT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, first.data(), 8, 4, 2), 1);
    // A new descriptor starts at position 0 although the file has content, so the position alone
    // does not show whether a header is needed.
    f.reopen(O_WRONLY | O_APPEND);
    ASSERT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, second.data(), 8, 4, 2), 1);
    // An empty gray frame succeeds and writes nothing: as the file is not empty, it gets no gray
    // header either.
    ASSERT_EQ(yvtof_frame_save_gray(f.fd(), YVTOF_FRAME_SAVE_U8, second.data(), 0, 4, 2), 1);

    const std::string data = f.bytes();
    EXPECT_EQ(data.find("YV_", 1), std::string::npos);
    EXPECT_EQ(data.find("YV_GRAY"), std::string::npos);
    // The appending descriptor is write-only, so reading back needs another one.
    f.reopen(O_RDONLY);
    std::vector<float> got(8);
    ASSERT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), 8, nullptr, nullptr), 8);
    EXPECT_EQ(got, first);
    // The second load carries on from the current position with the remembered header and finds
    // the next frame straight behind the first.
    ASSERT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), 8, nullptr, nullptr), 8);
    EXPECT_EQ(got, second);
}

// ---- loading ----

TEST(FrameFileLoad, RoundTripInEveryFormat) {
    const std::vector<float> dist = {0.0f, 1.2345f, 4.999f, 12.5f, 65.3f, 65.5f, 0.001f, 3.0f};
    const std::vector<float> gray = {0.0f, 1.0f, 254.6f, 255.0f, 300.7f, 4095.0f, 7.5f, 65535.0f};
    struct Case {
        bool gray;
        int format;
        std::vector<float> expected;
    };
    // Expected values show the loss of each format: 1.2345 m is stored as 1234 and comes back as
    // 1.234. In U8, 300.7 becomes 44, and 4095 becomes 255 because 4095 = 15 x 256 + 255.
    const Case cases[] = {
        {false, YVTOF_FRAME_SAVE_F32, dist},
        {false, YVTOF_FRAME_SAVE_U32, {0.0f, 1.234f, 4.999f, 12.5f, 65.3f, 65.5f, 0.001f, 3.0f}},
        {false, YVTOF_FRAME_SAVE_U16, {0.0f, 1.234f, 4.999f, 12.5f, 65.3f, 65.5f, 0.001f, 3.0f}},
        {true, YVTOF_FRAME_SAVE_U8, {0.0f, 1.0f, 254.0f, 255.0f, 44.0f, 255.0f, 7.0f, 255.0f}},
        {true, YVTOF_FRAME_SAVE_U16, {0.0f, 1.0f, 254.0f, 255.0f, 300.0f, 4095.0f, 7.0f, 65535.0f}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << (tc.gray ? "gray " : "distance ") << tc.format);
        ScratchFile f(test_name());
        const auto &src = tc.gray ? gray : dist;
        ASSERT_EQ(tc.gray ? yvtof_frame_save_gray(f.fd(), tc.format, src.data(), 8, 4, 2)
                          : yvtof_frame_save_distance(f.fd(), tc.format, src.data(), 8, 4, 2),
                  1);
        f.rewind();
        // The start value occurs in no expected frame, so a pixel the loader leaves out is
        // noticed.
        std::vector<float> got(8, -7.0f);
        int w = 0, h = 0;
        ASSERT_EQ(tc.gray ? yvtof_frame_load_gray(f.fd(), got.data(), 8, &w, &h)
                          : yvtof_frame_load_distance(f.fd(), got.data(), 8, &w, &h),
                  8);
        EXPECT_EQ(w, 4);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(got, tc.expected);
    }
}

TEST(FrameFileLoad, FrameByFrameUntilTheEnd) {
    LogCapture log(0);
    ScratchFile f(test_name());
    const auto frames = ramp(3 * kPixels, 0.0f, 0.00001f);
    ASSERT_EQ(
        yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, frames.data(), 3 * kPixels, kW, kH),
        1);
    f.rewind();
    std::vector<float> got(kPixels);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), kPixels, nullptr, nullptr),
                  kPixels);
        // Frame i begins i x 76800 values into the source, which proves both the order and that no
        // frame is read twice.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), frames.begin() + i * kPixels))
            << "frame " << i;
    }
    EXPECT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), kPixels, nullptr, nullptr), 0);
    // 307200 is the F32 frame size in bytes, and a count of 0 is the end of the file, reached
    // exactly after the third frame.
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_load_distance] read 307200 date failed: ret= 0"));
}

TEST(FrameFileLoad, SmallDestinationTakesTheStartAndSkipsTheRest) {
    ScratchFile f(test_name());
    // Whole metres from 1 to 153600 tell by value which pixel was read. The largest is 153600000
    // mm, which fits U32.
    const auto frames = ramp(2 * kPixels, 1.0f, 1.0f);
    ASSERT_EQ(
        yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_U32, frames.data(), 2 * kPixels, kW, kH),
        1);
    f.rewind();
    std::vector<float> got(101, -1.0f);
    int w = 0, h = 0;
    // The return value is the number of pixels stored, while w and h still report the full frame
    // size of the file.
    ASSERT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), 100, &w, &h), 100);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[99], 100.0f);
    EXPECT_EQ(got[100], -1.0f);  // never past dst_len

    std::vector<float> next(kPixels);
    // This works only if the short load moved past the 76700 pixels it did not store; the second
    // frame starts with 76801.
    ASSERT_EQ(yvtof_frame_load_distance(f.fd(), next.data(), kPixels, nullptr, nullptr), kPixels);
    EXPECT_EQ(next[0], static_cast<float>(kPixels + 1));
    EXPECT_EQ(next[kPixels - 1], static_cast<float>(2 * kPixels));

    // dst_len 0 (no destination) reads a frame and stores nothing.
    f.rewind();
    // The 0 here is the count of stored pixels, not a failure, as the size has been read and the
    // next load returns the second frame.
    EXPECT_EQ(yvtof_frame_load_distance(f.fd(), nullptr, 0, &w, &h), 0);
    ASSERT_EQ(yvtof_frame_load_distance(f.fd(), next.data(), kPixels, nullptr, nullptr), kPixels);
    EXPECT_EQ(next[0], static_cast<float>(kPixels + 1));
}

TEST(FrameFileLoad, GrayFileIsNotADistanceFile) {
    LogCapture log(0);
    ScratchFile dist_file(test_name() + "_d"), gray_file(test_name() + "_g");
    // Distance gets two frames, so the refused load further down has data waiting and fails for
    // want of a header, not at the end of the file.
    const auto v = ramp(16, 1.0f, 1.0f);
    ASSERT_EQ(yvtof_frame_save_distance(dist_file.fd(), YVTOF_FRAME_SAVE_F32, v.data(), 16, 4, 2),
              1);
    ASSERT_EQ(yvtof_frame_save_gray(gray_file.fd(), YVTOF_FRAME_SAVE_U8, v.data(), 8, 4, 2), 1);
    dist_file.rewind();
    gray_file.rewind();

    std::vector<float> got(8);
    ASSERT_EQ(yvtof_frame_load_distance(dist_file.fd(), got.data(), 8, nullptr, nullptr), 8);
    EXPECT_EQ(yvtof_frame_load_distance(gray_file.fd(), got.data(), 8, nullptr, nullptr), 0);
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_load_distance] faile to load YV file header"));
    // The bad header cleared the remembered distance header: the next frame of the good file
    // cannot be read until it is opened from the start again.
    EXPECT_EQ(yvtof_frame_load_distance(dist_file.fd(), got.data(), 8, nullptr, nullptr), 0);
    dist_file.rewind();
    EXPECT_EQ(yvtof_frame_load_distance(dist_file.fd(), got.data(), 8, nullptr, nullptr), 8);

    // The gray loader reads it, and the distance loader refuses distance files by kind too.
    gray_file.rewind();
    EXPECT_EQ(yvtof_frame_load_gray(gray_file.fd(), got.data(), 8, nullptr, nullptr), 8);
    dist_file.rewind();
    log.clear();
    EXPECT_EQ(yvtof_frame_load_gray(dist_file.fd(), got.data(), 8, nullptr, nullptr), 0);
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_load_gray] faile to load YV file header"));
}

TEST(FrameFileLoad, BadHeadersAreRejected) {
    LogCapture log(0);
    // 32 bytes are a complete 4 x 2 frame of F32, so where it follows, the header is the only
    // reason for the load to fail.
    const std::string frame(32, '\0');
    const std::string cases[] = {
        "",                                                        // empty file
        "YV_DIST,F32,4,2" + std::string(300, 'x'),                 // no line feed at all
        "YV_DIST,F32,4,2" + std::string(300, ' ') + "\n" + frame,  // line longer than 256
        "YV_DIST,F64,4,2\n" + frame,
        "YV_DIST,F32,4\n" + frame,
        "YV_DIST,F32,0,2\n" + frame,
        "YV_DIST,F32,4,-2\n" + frame,
        "YV_DIST,F32,100000,100000\n" + frame,  // 10^10 pixels
        "YV_DIST,F32,99999999999,1\n" + frame,  // does not fit an int
        "yv_dist,f32,4,2\n" + frame,
    };
    for (const std::string &content : cases) {
        SCOPED_TRACE(content.substr(0, 40));
        ScratchFile f(test_name());
        f.write_raw(content);
        log.clear();
        std::vector<float> got(8, -1.0f);
        // Starts at a value no header gives, to show that a rejected header leaves the outputs
        // alone. The height pointer is null, as a caller may leave it out.
        int w = -1;
        EXPECT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), 8, &w, nullptr), 0);
        EXPECT_TRUE(log.has("ERR", "faile to load YV file header"));
        EXPECT_EQ(w, -1);
        EXPECT_EQ(got, std::vector<float>(8, -1.0f));
    }
}

TEST(FrameFileLoad, HeaderOfExactly256BytesIsRead) {
    // The line feed is the 256th byte: the longest header that fits.
    std::string header = "YV_DIST,F32,4,2";
    // The text is 15 characters long, so 240 spaces and the line feed bring it to 256.
    header += std::string(255 - header.size(), ' ') + "\n";
    ASSERT_EQ(header.size(), 256u);
    const auto v = ramp(8, 0.5f, 0.5f);
    // The length is given explicitly because float data contains zero bytes, which would end a C
    // string early.
    std::string content = header + std::string(reinterpret_cast<const char *>(v.data()), 32);
    ScratchFile f(test_name());
    f.write_raw(content);
    std::vector<float> got(8);
    EXPECT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), 8, nullptr, nullptr), 8);
    EXPECT_EQ(got, v);
}

TEST(FrameFileLoad, TruncatedFrameFails) {
    LogCapture log(0);
    ScratchFile f(test_name());
    // A 4 x 2 frame in U16 needs 16 bytes and the file has 12.
    f.write_raw("YV_GRAY,U16,4,2\n" + std::string(12, '\x01'));
    std::vector<float> got(8, -1.0f);
    EXPECT_EQ(yvtof_frame_load_gray(f.fd(), got.data(), 8, nullptr, nullptr), 0);
    EXPECT_TRUE(log.has("ERR", "[yvtof_frame_load_gray] read 16 date failed: ret= 12"));
    // Not even the 6 codes that did arrive reach the destination: a failed load leaves it
    // unchanged.
    EXPECT_EQ(got, std::vector<float>(8, -1.0f));
}

// A header claiming a frame far beyond the file's length: the load fails as a short read
// without reserving memory for the claimed frame, and the file is left at its end.
TEST(FrameFileLoad, HeaderClaimingMoreThanTheFileHolds) {
    LogCapture log(0);
    struct Case {
        bool gray;
        std::string header;
        const char *message;
    };
    // The sizes are width x height x bytes per pixel, such as 8192 x 8192 x 4 = 268435456, while
    // the file holds just 4 bytes behind the header.
    const Case cases[] = {
        {false, "YV_DIST,F32,8192,8192\n",
         "[yvtof_frame_load_distance] read 268435456 date failed: ret= 4"},
        {false, "YV_DIST,U16,4096,4096\n",
         "[yvtof_frame_load_distance] read 33554432 date failed: ret= 4"},
        {true, "YV_GRAY,U16,8192,8192\n",
         "[yvtof_frame_load_gray] read 134217728 date failed: ret= 4"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.header);
        ScratchFile f(test_name());
        f.write_raw(tc.header + std::string(4, '\x01'));
        std::vector<float> got(8, -1.0f);
        const auto load = [&] {
            return tc.gray ? yvtof_frame_load_gray(f.fd(), got.data(), 8, nullptr, nullptr)
                           : yvtof_frame_load_distance(f.fd(), got.data(), 8, nullptr, nullptr);
        };
        log.clear();
        {
            // The inner scope ends the watch before the checks below build strings and vectors of
            // their own.
            AllocationWatch watch;
            EXPECT_EQ(load(), 0);
            // 1 MiB is far below the smallest claim, 33554432 bytes, so a buffer sized from the
            // header would fail here.
            EXPECT_LT(watch.largest(), size_t{1} << 20);
        }
        EXPECT_TRUE(log.has("ERR", tc.message)) << log.text();
        EXPECT_EQ(got, std::vector<float>(8, -1.0f));
        EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), static_cast<off_t>(tc.header.size() + 4));
        // The header stays remembered; the next frame meets the end of the file.
        EXPECT_EQ(load(), 0);
        EXPECT_TRUE(log.has("ERR", "date failed: ret= 0"));
    }
}

// A whole frame is read and converted without a buffer the size of the frame.
TEST(FrameFileLoad, FramesLoadWithoutAFrameSizedBuffer) {
    const auto v = ramp(kPixels, 0.25f, 0.0001f);
    for (int format : {YVTOF_FRAME_SAVE_F32, YVTOF_FRAME_SAVE_U32, YVTOF_FRAME_SAVE_U16}) {
        SCOPED_TRACE(format);
        ScratchFile f(test_name());
        ASSERT_EQ(yvtof_frame_save_distance(f.fd(), format, v.data(), kPixels, kW, kH), 1);
        f.rewind();
        std::vector<float> got(kPixels);
        // Declared after got, whose own 307200 bytes would otherwise count as the largest
        // allocation.
        AllocationWatch watch;
        ASSERT_EQ(yvtof_frame_load_distance(f.fd(), got.data(), kPixels, nullptr, nullptr),
                  kPixels);
        // The bound is 76800 bytes, half of a U16 frame and a quarter of an F32 or U32 one, so it
        // rules out a frame-sized buffer in each format.
        EXPECT_LT(watch.largest(), static_cast<size_t>(kPixels));
    }
}

TEST(FrameFileLoad, BadDescriptorOrDestination) {
    LogCapture log(0);
    float got[8];
    EXPECT_EQ(yvtof_frame_load_distance(-1, got, 8, nullptr, nullptr), 0);
    EXPECT_EQ(yvtof_frame_load_gray(-1, got, 8, nullptr, nullptr), 0);

    ScratchFile f(test_name());
    const auto v = ramp(8, 1.0f, 1.0f);
    ASSERT_EQ(yvtof_frame_save_distance(f.fd(), YVTOF_FRAME_SAVE_F32, v.data(), 8, 4, 2), 1);
    f.rewind();
    // A null destination is refused when its length is 8, whereas length 0 with null is a valid
    // way to skip a frame.
    EXPECT_EQ(yvtof_frame_load_distance(f.fd(), nullptr, 8, nullptr, nullptr), 0);
    EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), 0);  // refused before touching the file
    // No rewind is needed: the refused call left the position at 0, so the header is still ahead.
    EXPECT_EQ(yvtof_frame_load_distance(f.fd(), got, 8, nullptr, nullptr), 8);
}

}  // namespace
