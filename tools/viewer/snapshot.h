// Snapshots of the viewer's panes: PNG images (libpng) and the point cloud as PLY. Every
// write and the final close are checked, so a full disk is reported, not hidden.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yvview {

// An 8-bit image of width x height pixels with 3 (RGB) or 4 (RGBA) channels, rows top to
// bottom. Returns an empty string on success, else what went wrong.
std::string write_png(const std::string &path, int width, int height, int channels,
                      const uint8_t *pixels);

// Points as binary little-endian PLY: x, y, z (float, metres), the distance (float) and the
// colour (uchar red, green, blue) of each point; rgba_per_point holds 4 bytes per point.
std::string write_ply(const std::string &path, const std::vector<float> &xyzd,
                      const std::vector<uint8_t> &rgba_per_point);

}  // namespace yvview
