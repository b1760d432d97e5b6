// Lens undistortion: a per-pixel look-up map built once from a pinhole model with radial and
// tangential distortion, then applied to float images by nearest-neighbour sampling.
//
// The map record is the caller's; it owns its two tables from init_map to uninit_map. A built
// map is read-only, so remaps of one map may run on several threads at once; building or
// releasing must not overlap a remap of the same map.
#pragma once

#include <cstdint>

#include "yvtof.h"

struct yv_remap_plans;

struct yv_calib_len_map_t {
    float *map_x;  // width x height: x of each undistorted pixel in the distorted image
    float *map_y;  // width x height: y likewise
    int32_t width;
    int32_t height;
    uint8_t ready;  // both tables are allocated and filled
    // The source pixel of every output pixel, per image size remapped so far: built by the
    // first remap of a size, released with the tables. Only maps built by init_map have it;
    // records filled by hand (or beyond a few sizes) are remapped from the tables directly
    // (at the image's own size by a vector loop where the CPU has AVX2).
    yv_remap_plans *plans;
};

// Lens of the epc cameras (640 x 480).
extern const yvtof_lens_param_t len_param_hx_20250;

// Builds the map of lens into map (a zero-filled or released record; the tables of a map
// that is still ready are released first). Returns width x height, or 0 with ready clear
// when the tables cannot be allocated or the lens is degenerate (size below 2 x 2, a zero
// focal length, non-finite values, an empty undistorted outline).
int yv_calib_len_init_map(yv_calib_len_map_t *map, const yvtof_lens_param_t *lens);

// Releases both tables when ready and clears ready; otherwise does nothing.
void yv_calib_len_uninit_map(yv_calib_len_map_t *map);

// Undistorts src (src_w x src_h floats, row-major) into dst (room for dst_len floats).
// The first remap of an image size builds that size's plan (one allocation, under the map's
// lock); later ones only read it.
// The map size must be a whole multiple of the image size; pixels without a source take
// fill; src and dst must not overlap. Returns 1 on success (also, writing nothing, for a size of 0
// or less) and 0 on a parameter error, which is logged and leaves dst untouched.
int yv_calib_len_undistort(const yv_calib_len_map_t *map, float *dst, int dst_len, const float *src,
                           int src_w, int src_h, float fill);

// Undistorts n points (u, v pairs in pixels of the distorted image) into normalised
// coordinates (x, y pairs) by five fixed-point passes; src and dst may be the same.
void yv_calib_len_undistort_points(const float *src_uv, float *dst_xy, int n,
                                   const yvtof_lens_param_t *lens);
