// The kernels with AVX2 doubles (four per register). This unit alone is compiled for AVX2; it
// runs only where kernelBestLevel says the CPU has it.
#include <immintrin.h>

#include "calculation_kernels_impl.h"

namespace {

struct Avx2 {
    using V = __m256d;
    static V fromInt(__m128i v) { return _mm256_cvtepi32_pd(v); }
    static __m128i toInt(V v) { return _mm256_cvttpd_epi32(v); }
    static V set1(double d) { return _mm256_set1_pd(d); }
    static V load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
};

}  // namespace

namespace epc {

void fourSampleAvx2(const FourSampleRun &run, bool phases, const FourSampleOut &out) {
    fourSample<Avx2>(run, phases, out);
}
void drnuStartsAvx2(const DrnuStartRow &row, int32_t *start) {
    drnuStarts<Avx2>(row, start);
}
void drnuInterpolateAvx2(const DrnuInterpolateRow &row, double *x) {
    drnuInterpolate<Avx2>(row, x);
}

}  // namespace epc
