// Counts the heap allocations of the whole process while counting is on: malloc and its
// relatives are replaced here by wrappers around glibc's own entry points (operator new ends
// in malloc). Include it in exactly one translation unit of a benchmark program; not for
// sanitizer builds, whose runtimes replace the same functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace bench {

inline std::atomic<bool> g_counting{false};
inline std::atomic<uint64_t> g_allocations{0};

inline void count_allocation() {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations made while an instance lives.
class AllocationWindow {
  public:
    AllocationWindow() : start_(g_allocations.load()) { g_counting.store(true); }
    ~AllocationWindow() { g_counting.store(false); }
    uint64_t count() const { return g_allocations.load() - start_; }

  private:
    uint64_t start_;
};

}  // namespace bench

// The parameters are named here, not as glibc's headers name them.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {
void *malloc(size_t n) {
    bench::count_allocation();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    bench::count_allocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    bench::count_allocation();
    return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
    bench::count_allocation();
    return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
    bench::count_allocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    bench::count_allocation();
    void *p = __libc_memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
