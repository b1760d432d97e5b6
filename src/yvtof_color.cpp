// False-colour conversion of float distance images (metres) through the library colour map.
#include <cstdint>

#include "yv_cmap.h"
#include "yv_cmap_paint.h"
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
    const yv_cmap_layout layout = format == YVTOF_CMAP_RGB    ? yv_cmap_layout::rgb
                                  : format == YVTOF_CMAP_RGBX ? yv_cmap_layout::rgbx
                                                              : yv_cmap_layout::bgr;
    yv_cmap_paint(map, layout, in, n, out);
    return n;
}
