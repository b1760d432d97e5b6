// False-colour conversion of float distance images (metres) through the library colour map.
#include <cstdint>

#include "yv_cmap.h"
#include "yvtof.h"

namespace {

// Metres to whole millimetres, truncated toward zero. A float times 1000 is exact in a double,
// so this equals the extended-precision product. NaN and values beyond 32 bits saturate
// (NaN to the lowest value), which lands outside any sensible range and colours black.
inline int32_t to_millimetres(float metres) {
    const double mm = static_cast<double>(metres) * 1000.0;
    if (!(mm > -2147483649.0)) return INT32_MIN;
    if (mm >= 2147483648.0) return INT32_MAX;
    return static_cast<int32_t>(mm);
}

enum class Layout { kRgb, kRgbx, kBgr };

template <Layout L>
void colour_pixels(const yv_cmap_t &map, uint8_t *out, const float *in, int n) {
    constexpr int kBytes = L == Layout::kRgbx ? 4 : 3;
    for (int i = 0; i < n; ++i, out += kBytes) {
        const uint32_t c = yv_cmap_get_color(&map, to_millimetres(in[i]));
        const auto red = static_cast<uint8_t>(c);
        const auto green = static_cast<uint8_t>(c >> 8);
        const auto blue = static_cast<uint8_t>(c >> 16);
        if constexpr (L == Layout::kBgr) {
            out[0] = blue;
            out[1] = green;
            out[2] = red;
        } else {
            out[0] = red;
            out[1] = green;
            out[2] = blue;
            if constexpr (L == Layout::kRgbx) out[3] = static_cast<uint8_t>(c >> 24);
        }
    }
}

}  // namespace

extern "C" YVTOF_API int yvtof_cmap_float(uint8_t *out, int out_size, const float *in, int in_num,
                                          int format, float lower, float upper) {
    // The range is set first: point clouds read the range the last colouring set.
    const yv_cmap_t map = yv_cmap_lib_set_range(to_millimetres(lower), to_millimetres(upper));
    int bytes_per_pixel;
    switch (format) {
        case YVTOF_CMAP_RGB:
        case YVTOF_CMAP_BGR:
            bytes_per_pixel = 3;
            break;
        case YVTOF_CMAP_RGBX:
            bytes_per_pixel = 4;
            break;
        default:
            return 0;
    }
    // Without the table (before yvtof_init) nothing can be coloured.
    if (map.rgb_map == nullptr || out == nullptr || in == nullptr) return 0;
    if (out_size <= 0 || in_num <= 0) return 0;
    const int room = out_size / bytes_per_pixel;
    const int n = in_num < room ? in_num : room;
    switch (format) {
        case YVTOF_CMAP_RGB:
            colour_pixels<Layout::kRgb>(map, out, in, n);
            break;
        case YVTOF_CMAP_RGBX:
            colour_pixels<Layout::kRgbx>(map, out, in, n);
            break;
        default:
            colour_pixels<Layout::kBgr>(map, out, in, n);
            break;
    }
    return n;
}
