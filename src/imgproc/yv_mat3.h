// 3 x 3 matrices of doubles in row-major order: m[r * 3 + c]. Plain values, no allocation;
// every function may run on any thread.
#pragma once

struct mat3 {
    double m[9];
};

// All zero.
mat3 mat3_create();
// From nine values in row-major order.
mat3 mat3_create(const double (&values)[9]);
void mat3_identity(mat3 *dst);
// Copies src into dst.
void mat3_set(mat3 *dst, const mat3 *src);
// General inverse through the adjugate. A singular (or non-finite) matrix returns false and
// leaves dst untouched; dst may be src.
bool mat3_inverse(mat3 *dst, const mat3 *src);
// out = a x (x, y, z).
void mat3_mul_vec(const mat3 *a, const double (&in)[3], double (&out)[3]);
