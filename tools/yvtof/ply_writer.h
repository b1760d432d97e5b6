// Point-cloud output of the yvtof tool (PLY, PCD): points with a colour per point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yvtool {

struct ColouredPoint {
    float x, y, z;
    uint8_t red, green, blue;
};

// Writes a binary little-endian PLY file: one vertex element with float x, y, z and uchar
// red, green, blue. Returns an empty string on success, else what went wrong (every write
// and the final close are checked).
std::string write_ply(const std::string &path, const std::vector<ColouredPoint> &points);

// Writes a PCD file (PCL's format, fields x y z rgb) through the library, binary or ASCII.
// Returns an empty string on success, else what went wrong.
std::string write_pcd(const std::string &path, const std::vector<ColouredPoint> &points,
                      bool binary);

}  // namespace yvtool
