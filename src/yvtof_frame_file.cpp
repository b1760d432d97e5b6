// Distance and gray frame files: one text header line, then frames of width x height
// little-endian values back to back. The application owns the descriptor.
//
// Process-wide state: the header each loader read last (format, width, height; one set per
// file kind), used by loads that do not start at offset 0. Guarded by a lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "yv_frame_convert.h"
#include "yv_log.h"
#include "yvtof.h"

static_assert(std::endian::native == std::endian::little,
              "frame files are little-endian and written straight from memory");

namespace {

constexpr size_t kHeaderMax = 256;
// Larger frames come from a corrupt header, not from a camera.
constexpr int64_t kMaxFramePixels = int64_t{64} * 1024 * 1024;
// The part of a frame past the caller's room is read away in blocks of this size.
constexpr size_t kSkipBlock = 16 * 1024;

enum class Kind { kDistance, kGray };

struct FrameHeader {
    int format = -1;
    int width = 0;
    int height = 0;
};

std::mutex g_header_mutex;
FrameHeader g_dist_header;
FrameHeader g_gray_header;

FrameHeader &remembered(Kind kind) {
    return kind == Kind::kDistance ? g_dist_header : g_gray_header;
}

bool frame_size_ok(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxFramePixels;
}

// Byte counts in messages are ints; clamp instead of wrapping.
int as_int(int64_t v) {
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Where the next write lands: the end of the file for a descriptor opened for appending
// (its offset says 0 until the first write), the current offset otherwise.
int64_t write_position(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if ((flags & O_APPEND) != 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return -1;
        return static_cast<int64_t>(st.st_size);
    }
    return static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
}

// Writes all bytes, resuming after short writes and interrupts; returns the bytes written.
int64_t write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Reads until len bytes, end of file or an error. Returns the bytes read, or the failing
// read's result (-1) when nothing was read.
int64_t read_full(int fd, void *data, size_t len) {
    auto *p = static_cast<uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Conversion buffer of the calling thread, kept from call to call so that no frame allocates;
// it grows to one frame of the largest format saved, up to kConvertMax bytes, and longer
// data goes out in pieces of that size.
constexpr size_t kConvertMax = size_t{32} * 1024;

uint8_t *conversion_buffer(size_t bytes) {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    thread_local size_t capacity = 0;
    if (bytes > capacity) {
        buffer.reset(new (std::nothrow) uint8_t[bytes]);
        capacity = buffer ? bytes : 0;
    }
    return buffer.get();
}

// Converts count values with convert and writes them; returns the bytes written.
template <typename Out>
int64_t write_converted(int fd, const float *src, int64_t count,
                        void (*convert)(const float *, Out *, size_t), bool *alloc_failed) {
    const size_t piece = std::min<size_t>(static_cast<size_t>(count), kConvertMax / sizeof(Out));
    auto *buf = reinterpret_cast<Out *>(conversion_buffer(piece * sizeof(Out)));
    if (buf == nullptr) {
        *alloc_failed = true;
        return 0;
    }
    int64_t written = 0;
    for (int64_t done = 0; done < count;) {
        const size_t n = std::min<size_t>(piece, static_cast<size_t>(count - done));
        convert(src + done, buf, n);
        const int64_t w = write_all(fd, buf, n * sizeof(Out));
        written += w;
        if (w != static_cast<int64_t>(n * sizeof(Out))) break;
        done += static_cast<int64_t>(n);
    }
    return written;
}

bool write_header(int fd, const char *tmpl, int width, int height) {
    char header[kHeaderMax];
    const int len = std::snprintf(header, sizeof header, tmpl, width, height);
    return len > 0 && write_all(fd, header, static_cast<size_t>(len)) == len;
}

// Matches the header line against the patterns of the kind; the widths keep %d from
// overflowing (a longer number fails the match).
bool parse_header(Kind kind, const char *line, FrameHeader *out) {
    struct Pattern {
        const char *scan;
        int format;
    };
    static constexpr Pattern kDistance[] = {{"YV_DIST,F32,%9d,%9d", YVTOF_FRAME_SAVE_F32},
                                            {"YV_DIST,U32,%9d,%9d", YVTOF_FRAME_SAVE_U32},
                                            {"YV_DIST,U16,%9d,%9d", YVTOF_FRAME_SAVE_U16}};
    static constexpr Pattern kGray[] = {{"YV_GRAY,U8,%9d,%9d", YVTOF_FRAME_SAVE_U8},
                                        {"YV_GRAY,U16,%9d,%9d", YVTOF_FRAME_SAVE_U16}};
    const auto try_all = [&](const auto &patterns) {
        for (const Pattern &p : patterns) {
            int w = 0;
            int h = 0;
            if (std::sscanf(line, p.scan, &w, &h) == 2) {
                *out = FrameHeader{p.format, w, h};
                return true;
            }
        }
        return false;
    };
    return kind == Kind::kDistance ? try_all(kDistance) : try_all(kGray);
}

int bytes_per_value(Kind kind, int format) {
    if (kind == Kind::kDistance) {
        switch (format) {
            case YVTOF_FRAME_SAVE_F32:
            case YVTOF_FRAME_SAVE_U32:
                return 4;
            case YVTOF_FRAME_SAVE_U16:
                return 2;
            default:
                return 0;
        }
    }
    switch (format) {
        case YVTOF_FRAME_SAVE_U8:
            return 1;
        case YVTOF_FRAME_SAVE_U16:
            return 2;
        default:
            return 0;
    }
}

// Widens count values of the file format into floats. raw lies inside dst's room, at or behind
// dst, as the loader reads it there; each value is read before its float is stored, which
// never reaches a value not yet read.
void convert_loaded(Kind kind, int format, const uint8_t *raw, float *dst, int64_t count) {
    const auto n = static_cast<size_t>(count);
    const yv_frame_kernels &k = yv_frame_kernels_best();
    if (kind == Kind::kDistance) {
        if (format == YVTOF_FRAME_SAVE_U32) k.u32_to_dist(raw, dst, n);
        if (format == YVTOF_FRAME_SAVE_U16) k.u16_to_dist(raw, dst, n);
        return;  // F32 was read in place
    }
    if (format == YVTOF_FRAME_SAVE_U8)
        k.u8_to_gray(raw, dst, n);
    else
        k.u16_to_gray(raw, dst, n);
}

// Passes over len bytes of fd: a seek in a regular file (whose length was checked), bounded
// reads otherwise. Returns the bytes passed over.
int64_t skip_bytes(int fd, bool regular, int64_t len) {
    if (len == 0) return 0;
    if (regular) return ::lseek(fd, static_cast<off_t>(len), SEEK_CUR) < 0 ? 0 : len;
    uint8_t block[kSkipBlock];
    int64_t done = 0;
    while (done < len) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(len - done, sizeof block));
        const int64_t got = read_full(fd, block, want);
        if (got <= 0) break;
        done += got;
        if (static_cast<size_t>(got) < want) break;
    }
    return done;
}

// Reads the header at offset 0 (then remembers it) or takes the remembered one, reads one
// frame and stores at most dst_len values.
int load_frame(Kind kind, const char *fn, int fd, float *dst, int dst_len, int *width,
               int *height) {
    if (dst == nullptr && dst_len > 0) {
        yv_log(YV_ERR, "[%s] wrong params\n", fn);
        return 0;
    }
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        yv_log(YV_ERR, "[%s] cannot get file position: %s\n", fn, std::strerror(errno));
        return 0;
    }
    FrameHeader hdr;
    if (pos == 0) {
        char line[kHeaderMax + 1] = {};
        const int64_t got = read_full(fd, line, kHeaderMax);
        if (got <= 0) {
            yv_log(YV_ERR, "[%s] faile to load YV file header\n", fn);
            return 0;
        }
        const auto *end =
            static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(got)));
        // A header is one line within its 256 bytes; sizes beyond any camera are corrupt.
        bool good = end != nullptr;
        if (good) {
            line[end - line] = '\0';
            good = parse_header(kind, line, &hdr) && frame_size_ok(hdr.width, hdr.height);
        }
        if (!good) {
            yv_log(YV_ERR, "[%s] faile to load YV file header\n", fn);
            std::lock_guard<std::mutex> lock(g_header_mutex);
            remembered(kind).width = 0;
            remembered(kind).height = 0;
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(g_header_mutex);
            remembered(kind) = hdr;
        }
        if (::lseek(fd, end - line + 1, SEEK_SET) < 0) {
            yv_log(YV_ERR, "[%s] cannot seek past the header: %s\n", fn, std::strerror(errno));
            return 0;
        }
    } else {
        std::lock_guard<std::mutex> lock(g_header_mutex);
        hdr = remembered(kind);
    }

    const int value_bytes = bytes_per_value(kind, hdr.format);
    if (hdr.width == 0 || hdr.height == 0 || value_bytes == 0) return 0;

    const int64_t pixels = int64_t{hdr.width} * hdr.height;
    const int64_t frame_bytes = pixels * value_bytes;
    // A header can claim more than the file holds: check a regular file's length before
    // reading anything, as the read would come up short anyway.
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const int64_t left = at >= 0 && st.st_size > at ? st.st_size - at : 0;
        if (left < frame_bytes) {
            ::lseek(fd, 0, SEEK_END);  // where the short read would have left it
            yv_log(YV_ERR, "[%s] read %d date failed: ret= %d\n", fn, as_int(frame_bytes),
                   as_int(left));
            return 0;
        }
    }

    // The values kept are read into the end of their room in dst and widened in place, so
    // no frame needs a buffer of its own; the rest of the frame is passed over.
    const int64_t stored = dst_len <= 0 ? 0 : (dst_len < pixels ? dst_len : pixels);
    const int64_t kept_bytes = stored * value_bytes;
    auto *raw = reinterpret_cast<uint8_t *>(dst) + (stored * 4 - kept_bytes);
    int64_t got = kept_bytes > 0 ? read_full(fd, raw, static_cast<size_t>(kept_bytes)) : 0;
    if (got == kept_bytes) got += skip_bytes(fd, regular, frame_bytes - kept_bytes);
    if (got != frame_bytes) {
        yv_log(YV_ERR, "[%s] read %d date failed: ret= %d\n", fn, as_int(frame_bytes), as_int(got));
        return 0;
    }

    convert_loaded(kind, hdr.format, raw, dst, stored);
    if (width != nullptr) *width = hdr.width;
    if (height != nullptr) *height = hdr.height;
    return static_cast<int>(stored);
}

// The checks both savers make before writing: the position of fd, or -1 (logged under fn).
int64_t save_position(const char *fn, int fd, const float *values, int len, int width, int height) {
    if (!frame_size_ok(width, height)) {
        yv_log(YV_ERR, "[%s] wrong frame size: %d x %d\n", fn, width, height);
        return -1;
    }
    if (len < 0 || (values == nullptr && len > 0)) {
        yv_log(YV_ERR, "[%s] wrong params\n", fn);
        return -1;
    }
    const int64_t pos = write_position(fd);
    if (pos < 0) yv_log(YV_ERR, "[%s] cannot get file position: %s\n", fn, std::strerror(errno));
    return pos;
}

}  // namespace

extern "C" {

YVTOF_API int yvtof_frame_save_distance(int fd, int format, const float *dist, int dist_len,
                                        int width, int height) {
    static constexpr const char *kHeaders[] = {"YV_DIST,F32,%d,%d\n", "YV_DIST,U32,%d,%d\n",
                                               "YV_DIST,U16,%d,%d\n"};
    if (format < YVTOF_FRAME_SAVE_F32 || format > YVTOF_FRAME_SAVE_U16) {
        yv_log(YV_ERR, "[%s] wrong distance save format: %d\n", __func__, format);
        return 0;
    }
    const int64_t pos = save_position(__func__, fd, dist, dist_len, width, height);
    if (pos < 0) return 0;
    if (pos == 0 && !write_header(fd, kHeaders[format], width, height)) {
        yv_log(YV_ERR, "[%s] faile to save YV_DIST header\n", __func__);
        return 0;
    }

    // Whole frames only; several may go in one call.
    const int64_t pixels = int64_t{width} * height;
    const int64_t count = dist_len / pixels * pixels;
    if (count == 0) return 1;

    bool alloc_failed = false;
    int64_t expected = count * 4;
    int64_t written = 0;
    const char *fail_msg = "[%s] faile to save YV_DIST F32 data: %d bytes\n";
    switch (format) {
        case YVTOF_FRAME_SAVE_F32:
            written = write_all(fd, dist, static_cast<size_t>(expected));
            break;
        case YVTOF_FRAME_SAVE_U32:
            fail_msg = "[%s] faile to save YV_DIST U32 data: %d bytes\n";
            written = write_converted<uint32_t>(fd, dist, count,
                                                yv_frame_kernels_best().dist_to_u32, &alloc_failed);
            break;
        default:
            expected = count * 2;
            fail_msg = "[%s] faile to save YV_DIST U16 data: %d bytes\n";
            written = write_converted<uint16_t>(fd, dist, count,
                                                yv_frame_kernels_best().dist_to_u16, &alloc_failed);
            break;
    }
    if (alloc_failed) {
        yv_log(YV_ERR, "[%s] malloc failed!\n", __func__);
        return 0;
    }
    if (written != expected) {
        yv_log(YV_ERR, fail_msg, __func__, as_int(expected));
        return 0;
    }
    return 1;
}

YVTOF_API int yvtof_frame_save_gray(int fd, int format, const float *src, int src_len, int width,
                                    int height) {
    if (format != YVTOF_FRAME_SAVE_U8 && format != YVTOF_FRAME_SAVE_U16) {
        yv_log(YV_ERR, "[%s] wrong gray save format: %d\n", __func__, format);
        return 0;
    }
    const int64_t pos = save_position(__func__, fd, src, src_len, width, height);
    if (pos < 0) return 0;
    const bool u8 = format == YVTOF_FRAME_SAVE_U8;
    if (pos == 0 &&
        !write_header(fd, u8 ? "YV_GRAY,U8,%d,%d\n" : "YV_GRAY,U16,%d,%d\n", width, height)) {
        yv_log(YV_ERR, "[%s] faile to save YV_GRAY header\n", __func__);
        return 0;
    }

    // At most one frame; fewer values write a shorter one.
    const int64_t pixels = int64_t{width} * height;
    const int64_t count = src_len < pixels ? src_len : pixels;
    if (count == 0) return 1;

    bool alloc_failed = false;
    const int64_t expected = count * (u8 ? 1 : 2);
    const int64_t written =
        u8 ? write_converted<uint8_t>(fd, src, count, yv_frame_kernels_best().gray_to_u8,
                                      &alloc_failed)
           : write_converted<uint16_t>(fd, src, count, yv_frame_kernels_best().gray_to_u16,
                                       &alloc_failed);
    if (alloc_failed) {
        yv_log(YV_ERR, "[%s] malloc failed!\n", __func__);
        return 0;
    }
    if (written != expected) {
        yv_log(YV_ERR,
               u8 ? "[%s] faile to save YV_GRAY U8 data: %d bytes\n"
                  : "[%s] faile to save YV_GRAY U16 data: %d bytes\n",
               __func__, as_int(expected));
        return 0;
    }
    return 1;
}

YVTOF_API int yvtof_frame_load_distance(int fd, float *dst, int dst_len, int *width, int *height) {
    return load_frame(Kind::kDistance, __func__, fd, dst, dst_len, width, height);
}

YVTOF_API int yvtof_frame_load_gray(int fd, float *dst, int dst_len, int *width, int *height) {
    return load_frame(Kind::kGray, __func__, fd, dst, dst_len, width, height);
}

}  // extern "C"
