/*
 * Writes 8-bit gray or RGB images through libpng and reports failures as text. write_png checks
 * the size, owns the file and picks the message, while encode does the libpng work between them. A
 * libpng error travels from on_png_error by longjmp back into encode, which frees the libpng
 * structures and returns false.
 */
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace yvtool {
namespace {

// A plain array that the error handler can fill just before the jump; empty text means that libpng
// reported nothing.
struct PngErrorText {
    char text[256] = "";
};

// libpng requires that its error handler does not return, so the message is copied first, cut to
// 255 characters if longer, and then control jumps to the setjmp in encode.
void on_png_error(png_structp png, png_const_charp msg) {
    auto *err = static_cast<PngErrorText *>(png_get_error_ptr(png));
    std::snprintf(err->text, sizeof err->text, "%s", msg);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing with a destructor lives between the setjmp and
// the calls that may jump, so this part stays plain C.
bool encode(FILE *out, int width, int height, int channels, const uint8_t *pixels,
            PngErrorText *err) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, err, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(err->text, sizeof err->text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(err->text, sizeof err->text, "out of memory");
        return false;
    }
    // Returns 0 when first called and nonzero when a later libpng call fails. png and info were
    // set before it and are not changed until the cleanup, so both are still valid here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = size_t(width) * size_t(channels);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels + size_t(y) * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::string write_png(const std::string &path, int width, int height, int channels,
                      const std::vector<uint8_t> &pixels) {
    // encode reads the rows without bounds checks, so the buffer must hold them all: 320 x 240 in
    // RGB needs 230400 bytes. A larger buffer is accepted.
    if (width <= 0 || height <= 0 || (channels != 1 && channels != 3) ||
        pixels.size() < size_t(width) * size_t(height) * size_t(channels))
        return "bad image size";
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) return std::strerror(errno);
    PngErrorText err;
    const bool encoded = encode(out, width, height, channels, pixels.data(), &err);
    // Saved at once, as the calls that follow may change errno.
    const int saved_errno = errno;
    const bool write_failed = std::ferror(out) != 0;
    // Buffered bytes reach the disk only here: a full disk shows up at the close.
    const bool close_failed = std::fclose(out) != 0;
    if (!encoded || write_failed || close_failed) {
        // A failed close has set errno itself; otherwise the value saved after encoding counts.
        // The libpng text is used only when there is no system error.
        const int why = close_failed ? errno : saved_errno;
        if (why != 0) return std::strerror(why);
        return err.text[0] ? err.text : "write failed";
    }
    return {};
}

}  // namespace yvtool
