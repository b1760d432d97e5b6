// Source and destination buffers for the memcpy references of the benchmarks.
//
// Two vectors allocated one after the other often end up with the destination 16 bytes above
// the source modulo 4 KiB; on some AMD cores glibc's memcpy then runs about ten times slower
// (its loads keep aliasing the stores just made), so a reference built that way measures the
// accident of malloc's placement, not the copy. Both buffers here start on a page boundary of
// one allocation, the placement a copy runs at full speed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace bench {

class CopyPair {
  public:
    explicit CopyPair(size_t bytes) : bytes_(bytes), span_((bytes + kPage - 1) / kPage * kPage) {
        void *p = std::aligned_alloc(kPage, 2 * span_);
        if (!p) throw std::bad_alloc();
        mem_.reset(static_cast<uint8_t *>(p));
        std::memset(mem_.get(), 0x5A, 2 * span_);  // pages present before any timing
    }
    uint8_t *src() { return mem_.get(); }
    uint8_t *dst() { return mem_.get() + span_; }
    size_t bytes() const { return bytes_; }

  private:
    static constexpr size_t kPage = 4096;
    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    size_t bytes_;
    size_t span_;
    std::unique_ptr<uint8_t, Free> mem_;
};

}  // namespace bench
