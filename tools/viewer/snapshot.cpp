/*
 * Writes an RGB or RGBA image as PNG and a point cloud as PLY, straight to the named path, and
 * answers with an error text that is empty on success. Both writers hold the stream in a File,
 * which closes it on an early return, and hand it to close_checked at the end, where late write
 * errors surface. A failure after the open leaves the file in place.
 */
#include "snapshot.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace yvview {
namespace {

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Takes the stream out of f first, so it is closed exactly once. ferror is sticky, so a short
// write made earlier still shows here; errno is saved before fclose can change it.
std::string close_checked(File &f) {
    FILE *raw = f.release();
    if (std::fflush(raw) != 0 || std::ferror(raw)) {
        const int err = errno;
        std::fclose(raw);
        return err ? std::strerror(err) : "write failed";
    }
    if (std::fclose(raw) != 0) return std::strerror(errno);
    return {};
}

}  // namespace

std::string write_png(const std::string &path, int width, int height, int channels,
                      const uint8_t *pixels) {
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) || !pixels) return "no image";
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return std::strerror(errno);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    // libpng reports errors by jumping back to this point; the return then closes the file through
    // f. png and info are set before setjmp and not changed between it and the jump, so their
    // values still hold.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "image encoding or write failed";
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = size_t(width) * size_t(channels);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels + size_t(y) * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return close_checked(f);
}

std::string write_ply(const std::string &path, const std::vector<float> &xyzd,
                      const std::vector<uint8_t> &rgba) {
    const size_t n = xyzd.size() / 4;
    if (rgba.size() < n * 4) return "colours missing";
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return std::strerror(errno);
    std::fprintf(f.get(),
                 "ply\nformat binary_little_endian 1.0\ncomment yvtof-viewer point cloud, "
                 "metres\nelement vertex %zu\nproperty float x\nproperty float y\n"
                 "property float z\nproperty float distance\nproperty uchar red\n"
                 "property uchar green\nproperty uchar blue\nend_header\n",
                 n);
    static_assert(sizeof(float) == 4);
    // Four floats of 4 bytes and three colour bytes; the fourth byte of each rgba entry is
    // dropped.
    uint8_t rec[19];
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &xyzd[i * 4 + size_t(k)], 4);
            // Shifting puts the low byte first whatever the host's byte order: 1.0f has the bits
            // 0x3F800000 and is stored as 00 00 80 3F.
            for (int b = 0; b < 4; ++b) rec[k * 4 + b] = uint8_t(bits >> (8 * b));
        }
        std::memcpy(rec + 16, &rgba[i * 4], 3);
        // Leaving the loop is enough: the stream's error flag makes close_checked report the
        // failure.
        if (std::fwrite(rec, sizeof rec, 1, f.get()) != 1) break;
    }
    return close_checked(f);
}

}  // namespace yvview
