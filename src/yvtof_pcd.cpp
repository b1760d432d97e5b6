// PCD output (PCL's point cloud format, version 0.7) of point clouds: ASCII or binary,
// unorganised. No process-wide state; runs on the calling thread.
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "yvtof.h"

// Output is built in memory and goes to the descriptor in order, first the text header, then the
// points block by block. Binary blocks are the raw bytes of the floats, so the host's byte order
// becomes the file's, which is why other hosts are rejected at compile time.
static_assert(std::endian::native == std::endian::little, "binary PCD bodies are little-endian");

namespace {

// Resumes after a short write where the last one ended and retries when a signal interrupts. On
// failure, the bytes already written stay in the file.
bool write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// PCL's packed colour: 0x00RRGGBB in the bits of a float.
float packed_rgb(float colour_word) {
    // Red sits in the low byte of the incoming value: 255.0f is word 0x0000FF and becomes
    // 0x00FF0000. A float holds integers up to 2^24 exactly, so a 24-bit colour loses nothing
    // here.
    const auto word = static_cast<uint32_t>(colour_word);
    const uint32_t r = word & 0xFF, g = (word >> 8) & 0xFF, b = (word >> 16) & 0xFF;
    return std::bit_cast<float>(r << 16 | g << 8 | b);
}

constexpr size_t kBlockPoints = 4096;  // points formatted per write

}  // namespace

// Returns 1 once everything is written, else 0, possibly with a partial file. Zero points is
// valid, even with a null array, and gives a header alone. The descriptor stays open for the
// caller.
int yvtof_pcd_save(int fd, const float *points, int num_points, int layout, int binary) {
    if (fd < 0 || num_points < 0 || (num_points > 0 && !points)) return 0;
    if (layout != YVTOF_PCD_XYZ && layout != YVTOF_PCD_XYZD && layout != YVTOF_PCD_XYZRGB) return 0;
    const int floats = layout == YVTOF_PCD_XYZ ? 3 : 4;
    const char *fields = layout == YVTOF_PCD_XYZ    ? "x y z"
                         : layout == YVTOF_PCD_XYZD ? "x y z distance"
                                                    : "x y z rgb";
    const char *sizes = floats == 3 ? "4 4 4" : "4 4 4 4";
    const char *types = floats == 3 ? "F F F" : "F F F F";
    const char *counts = floats == 3 ? "1 1 1" : "1 1 1 1";
    char header[512];
    const int len = std::snprintf(header, sizeof header,
                                  "# .PCD v0.7 - Point Cloud Data file format\n"
                                  "VERSION 0.7\nFIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\n"
                                  "WIDTH %d\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\n"
                                  "DATA %s\n",
                                  fields, sizes, types, counts, num_points, num_points,
                                  binary ? "binary" : "ascii");
    if (len <= 0 || !write_all(fd, header, size_t(len))) return 0;

    std::vector<float> block;
    std::string text;
    // With 10000 points the blocks hold 4096, 4096 and 1808, so the buffers stay small whatever
    // the cloud's size.
    for (size_t first = 0; first < size_t(num_points); first += kBlockPoints) {
        const size_t n = std::min(kBlockPoints, size_t(num_points) - first);
        const float *src = points + first * size_t(floats);
        if (binary) {
            // Colours are repacked in this copy because the caller's array is const.
            block.assign(src, src + n * size_t(floats));
            if (layout == YVTOF_PCD_XYZRGB)
                for (size_t i = 0; i < n; ++i) block[i * 4 + 3] = packed_rgb(block[i * 4 + 3]);
            if (!write_all(fd, block.data(), block.size() * sizeof(float))) return 0;
            continue;
        }
        text.clear();
        // Four values of at most 15 characters with their separators fit easily, so k is never a
        // truncated length.
        char line[160];
        for (size_t i = 0; i < n; ++i) {
            const float *p = src + i * size_t(floats);
            int k = 0;
            // Nine significant digits bring back the same float when read, which the colour needs
            // since its bits carry the data.
            if (layout == YVTOF_PCD_XYZ)
                k = std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", p[0], p[1], p[2]);
            else if (layout == YVTOF_PCD_XYZD)
                k = std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g\n", p[0], p[1], p[2],
                                  p[3]);
            else  // PCL reads an ASCII rgb field as the float whose bits hold the colour
                k = std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g\n", p[0], p[1], p[2],
                                  packed_rgb(p[3]));
            text.append(line, size_t(k));
        }
        if (!write_all(fd, text.data(), text.size())) return 0;
    }
    return 1;
}
