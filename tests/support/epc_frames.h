// Raw epc frames for tests, built from the imager's read-out order (not from the engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Samples of one pixel: DCS 0..3.
struct Dcs {
    uint16_t d[4];
};

// A raw frame of `frames` DCS frames for a w x h image in read-out order: read-out line y
// holds the upper-half row h/2-1-y (columns 0..w-1), then the lower-half row h/2+y.
inline std::vector<uint16_t> raw_frame(int w, int h, int frames,
                                       const std::function<Dcs(int row, int col)> &pixel) {
    const size_t c = size_t(w) * h;
    std::vector<uint16_t> raw(c * frames);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const int line = row < h / 2 ? h / 2 - 1 - row : row - h / 2;
            const int x = row < h / 2 ? col : w + col;
            const size_t r = size_t(line) * 2 * w + x;
            const Dcs s = pixel(row, col);
            for (int k = 0; k < frames; ++k) raw[k * c + r] = s.d[k];
        }
    }
    return raw;
}
