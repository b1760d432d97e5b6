// Saving and loading one 320 x 240 frame of each frame-file format, each beside a write(2) or
// read(2) of the same bytes at the same place of the same file, measured in the same run,
// and for the converted formats also beside that system call plus one copy of the frame's
// floats.
//
// Every iteration rewinds to the first frame, so the file stays one frame long and the
// page cache, not the disk, is what both sides meet.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "copy_pair.h"
#include "yvtof.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kPixels = kWidth * kHeight;

enum Case { kDistF32, kDistU32, kDistU16, kGrayU16, kGrayU8 };

struct CaseInfo {
    const char *name;
    bool distance;
    int format;
    int value_bytes;
};

constexpr CaseInfo kCases[] = {
    {"distance F32", true, YVTOF_FRAME_SAVE_F32, 4},
    {"distance U32", true, YVTOF_FRAME_SAVE_U32, 4},
    {"distance U16", true, YVTOF_FRAME_SAVE_U16, 2},
    {"gray U16", false, YVTOF_FRAME_SAVE_U16, 2},
    {"gray U8", false, YVTOF_FRAME_SAVE_U8, 1},
};

// Distances of 0.3..8 m and gray values of 0..4000, as a camera gives them.
std::vector<float> frame_values(bool distance) {
    std::vector<float> v(kPixels);
    for (int i = 0; i < kPixels; ++i)
        v[i] = distance ? 0.3f + static_cast<float>(i % 7700) * 0.001f
                        : static_cast<float>((i * 37) % 4001);
    return v;
}

// A scratch frame file holding the header and one frame of the case.
class FrameFile {
  public:
    explicit FrameFile(const CaseInfo &c) {
        char path[] = "/tmp/bench_frame_file_XXXXXX";
        fd_ = ::mkstemp(path);
        if (fd_ < 0) return;
        ::unlink(path);
        const std::vector<float> v = frame_values(c.distance);
        const int ok =
            c.distance
                ? yvtof_frame_save_distance(fd_, c.format, v.data(), kPixels, kWidth, kHeight)
                : yvtof_frame_save_gray(fd_, c.format, v.data(), kPixels, kWidth, kHeight);
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        header_ = end - static_cast<off_t>(kPixels) * c.value_bytes;
        if (ok != 1 || header_ <= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FrameFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    FrameFile(const FrameFile &) = delete;
    FrameFile &operator=(const FrameFile &) = delete;

    int fd() const { return fd_; }
    off_t first_frame() const { return header_; }

  private:
    int fd_ = -1;
    off_t header_ = 0;
};

bool prepare(benchmark::State &state, const FrameFile &file, const CaseInfo &c) {
    state.SetLabel(c.name);
    if (file.fd() < 0) {
        state.SkipWithError("cannot create the scratch frame file");
        return false;
    }
    return true;
}

void finish(benchmark::State &state, const CaseInfo &c) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPixels) * c.value_bytes);
}

void BM_FrameSave(benchmark::State &state) {
    const CaseInfo &c = kCases[state.range(0)];
    const FrameFile file(c);
    if (!prepare(state, file, c)) return;
    const std::vector<float> v = frame_values(c.distance);
    for (auto _ : state) {
        ::lseek(file.fd(), file.first_frame(), SEEK_SET);
        const int ok =
            c.distance
                ? yvtof_frame_save_distance(file.fd(), c.format, v.data(), kPixels, kWidth, kHeight)
                : yvtof_frame_save_gray(file.fd(), c.format, v.data(), kPixels, kWidth, kHeight);
        if (ok != 1) {
            state.SkipWithError("save failed");
            return;
        }
    }
    finish(state, c);
}

// Reference: write(2) of the bytes the save puts into the file.
void BM_WriteRef(benchmark::State &state) {
    const CaseInfo &c = kCases[state.range(0)];
    const FrameFile file(c);
    if (!prepare(state, file, c)) return;
    const size_t bytes = static_cast<size_t>(kPixels) * c.value_bytes;
    std::vector<uint8_t> data(bytes);
    if (::pread(file.fd(), data.data(), bytes, file.first_frame()) != static_cast<ssize_t>(bytes)) {
        state.SkipWithError("cannot read the frame back");
        return;
    }
    for (auto _ : state) {
        ::lseek(file.fd(), file.first_frame(), SEEK_SET);
        if (::write(file.fd(), data.data(), bytes) != static_cast<ssize_t>(bytes)) {
            state.SkipWithError("write failed");
            return;
        }
    }
    finish(state, c);
}

void BM_FrameLoad(benchmark::State &state) {
    const CaseInfo &c = kCases[state.range(0)];
    const FrameFile file(c);
    if (!prepare(state, file, c)) return;
    // The remembered header of this kind must be this file's: read it once from the start.
    std::vector<float> out(kPixels);
    ::lseek(file.fd(), 0, SEEK_SET);
    const int first =
        c.distance ? yvtof_frame_load_distance(file.fd(), out.data(), kPixels, nullptr, nullptr)
                   : yvtof_frame_load_gray(file.fd(), out.data(), kPixels, nullptr, nullptr);
    if (first != kPixels) {
        state.SkipWithError("first load failed");
        return;
    }
    for (auto _ : state) {
        ::lseek(file.fd(), file.first_frame(), SEEK_SET);
        const int n =
            c.distance ? yvtof_frame_load_distance(file.fd(), out.data(), kPixels, nullptr, nullptr)
                       : yvtof_frame_load_gray(file.fd(), out.data(), kPixels, nullptr, nullptr);
        if (n != kPixels) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    finish(state, c);
}

// Reference: read(2) of the frame's bytes from the same place.
void BM_ReadRef(benchmark::State &state) {
    const CaseInfo &c = kCases[state.range(0)];
    const FrameFile file(c);
    if (!prepare(state, file, c)) return;
    const size_t bytes = static_cast<size_t>(kPixels) * c.value_bytes;
    std::vector<uint8_t> data(bytes);
    for (auto _ : state) {
        ::lseek(file.fd(), file.first_frame(), SEEK_SET);
        if (::read(file.fd(), data.data(), bytes) != static_cast<ssize_t>(bytes)) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    finish(state, c);
}

// Second references, the least a conversion can cost beyond the system call: reading (or
// writing) the floats of the frame once, taken as a memcpy of them, plus the read(2) (or
// write(2)) of the file's bytes.
void BM_CopyWriteRef(benchmark::State &state) {
    const CaseInfo &c = kCases[state.range(0)];
    const FrameFile file(c);
    if (!prepare(state, file, c)) return;
    const size_t bytes = static_cast<size_t>(kPixels) * c.value_bytes;
    const std::vector<float> v = frame_values(c.distance);
    bench::CopyPair floats(kPixels * sizeof(float));
    std::memcpy(floats.src(), v.data(), floats.bytes());
    std::vector<uint8_t> data(bytes);
    for (auto _ : state) {
        std::memcpy(floats.dst(), floats.src(), floats.bytes());
        benchmark::ClobberMemory();
        ::lseek(file.fd(), file.first_frame(), SEEK_SET);
        if (::write(file.fd(), data.data(), bytes) != static_cast<ssize_t>(bytes)) {
            state.SkipWithError("write failed");
            return;
        }
    }
    finish(state, c);
}

void BM_ReadCopyRef(benchmark::State &state) {
    const CaseInfo &c = kCases[state.range(0)];
    const FrameFile file(c);
    if (!prepare(state, file, c)) return;
    const size_t bytes = static_cast<size_t>(kPixels) * c.value_bytes;
    std::vector<uint8_t> data(bytes);
    const std::vector<float> v = frame_values(c.distance);
    bench::CopyPair floats(kPixels * sizeof(float));
    std::memcpy(floats.src(), v.data(), floats.bytes());
    for (auto _ : state) {
        ::lseek(file.fd(), file.first_frame(), SEEK_SET);
        if (::read(file.fd(), data.data(), bytes) != static_cast<ssize_t>(bytes)) {
            state.SkipWithError("read failed");
            return;
        }
        std::memcpy(floats.dst(), floats.src(), floats.bytes());
        benchmark::DoNotOptimize(floats.dst());
        benchmark::ClobberMemory();
    }
    finish(state, c);
}

// Each library call beside its references, case by case.
const bool registered = [] {
    for (int c = kDistF32; c <= kGrayU8; ++c) {
        benchmark::RegisterBenchmark("BM_FrameSave", BM_FrameSave)->Arg(c);
        benchmark::RegisterBenchmark("BM_WriteRef", BM_WriteRef)->Arg(c);
        if (c != kDistF32) benchmark::RegisterBenchmark("BM_CopyWriteRef", BM_CopyWriteRef)->Arg(c);
    }
    for (int c = kDistF32; c <= kGrayU8; ++c) {
        benchmark::RegisterBenchmark("BM_FrameLoad", BM_FrameLoad)->Arg(c);
        benchmark::RegisterBenchmark("BM_ReadRef", BM_ReadRef)->Arg(c);
        if (c != kDistF32) benchmark::RegisterBenchmark("BM_ReadCopyRef", BM_ReadCopyRef)->Arg(c);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
