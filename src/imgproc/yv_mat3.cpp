/*
 * Creates, copies, inverts and applies small matrices. The inverse and the vector product compute
 * into locals and store the result last, so their output may overlap their input.
 */
#include "yv_mat3.h"

#include <cmath>

mat3 mat3_create() {
    return mat3{};
}

mat3 mat3_create(const double (&values)[9]) {
    mat3 r{};
    for (int i = 0; i < 9; ++i) r.m[i] = values[i];
    return r;
}

void mat3_identity(mat3 *dst) {
    *dst = mat3_create({1, 0, 0, 0, 1, 0, 0, 0, 1});
}

void mat3_set(mat3 *dst, const mat3 *src) {
    *dst = *src;
}

bool mat3_inverse(mat3 *dst, const mat3 *src) {
    const double *a = src->m;
    for (double v : src->m)
        if (!std::isfinite(v)) return false;
    // Cofactors of the first row give the determinant; the adjugate is the transposed
    // cofactor matrix.
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    // Only an exact zero counts as singular; a nearly singular matrix is still inverted unless its
    // reciprocal overflows.
    if (det == 0.0 || !std::isfinite(det)) return false;
    const double inv = 1.0 / det;
    if (!std::isfinite(inv)) return false;  // det so small that its reciprocal overflows

    mat3 r;
    r.m[0] = c00 * inv;
    // The minus sign of this cofactor is folded into the order of its products: a[2] * a[7] comes
    // first instead of a[1] * a[8].
    r.m[1] = (a[2] * a[7] - a[1] * a[8]) * inv;
    r.m[2] = (a[1] * a[5] - a[2] * a[4]) * inv;
    r.m[3] = c01 * inv;
    r.m[4] = (a[0] * a[8] - a[2] * a[6]) * inv;
    r.m[5] = (a[2] * a[3] - a[0] * a[5]) * inv;
    r.m[6] = c02 * inv;
    r.m[7] = (a[1] * a[6] - a[0] * a[7]) * inv;
    r.m[8] = (a[0] * a[4] - a[1] * a[3]) * inv;
    *dst = r;
    return true;
}

void mat3_mul_vec(const mat3 *a, const double (&in)[3], double (&out)[3]) {
    // Writing straight to out would spoil later rows when in and out are the same array.
    double r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = a->m[i * 3] * in[0] + a->m[i * 3 + 1] * in[1] + a->m[i * 3 + 2] * in[2];
    for (int i = 0; i < 3; ++i) out[i] = r[i];
}
