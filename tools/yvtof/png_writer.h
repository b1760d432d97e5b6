// PNG output of the yvtof tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yvtool {

// Writes an 8-bit image of width x height pixels with channels 1 (gray) or 3 (RGB), rows top
// to bottom. Returns an empty string on success, else what went wrong (a full disk included:
// every write and the final close are checked).
std::string write_png(const std::string &path, int width, int height, int channels,
                      const std::vector<uint8_t> &pixels);

}  // namespace yvtool
