// Shared pieces of the fuzz targets: reading an input as a sequence of choices, and a check
// that stops the run (libFuzzer and the replay driver both report an abort as a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

// The input read front to back; past its end every choice is 0.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - pos_; }
    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t{u16()} | uint32_t{u16()} << 16; }
    // Up to n bytes of the input itself; *got tells how many.
    const uint8_t *bytes(size_t n, size_t *got) {
        const size_t k = n < left() ? n : left();
        const uint8_t *p = data_ + pos_;
        pos_ += k;
        *got = k;
        return p;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
