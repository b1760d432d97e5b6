/*
 * Checks the 3x3 matrix routines against results worked out by hand and against the rule that a
 * matrix times its inverse is the identity. Entries lie row by row, (i, j) at m[i * 3 + j], so the
 * diagonal is the indices divisible by 4. Failing inversions must return false and leave the
 * output alone.
 */
#include <gtest/gtest.h>

#include <limits>

#include "yv_mat3.h"

namespace {

mat3 product(const mat3 &a, const mat3 &b) {
    // The loops below add into r, so it has to start as all zeros.
    mat3 r = mat3_create();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i * 3 + j] += a.m[i * 3 + k] * b.m[k * 3 + j];
    return r;
}

TEST(Mat3, InverseOfKnownMatrix) {
    // det = 1, so the inverse is the adjugate: whole numbers.
    const mat3 a = mat3_create({1, 2, 3, 0, 1, 4, 5, 6, 0});
    // Entry 1 is -(2*0 - 3*6) = 18; a forgotten transpose would put 20 there.
    const double expected[9] = {-24, 18, 5, 20, -15, -4, -5, 4, 1};
    mat3 inv = mat3_create();
    ASSERT_TRUE(mat3_inverse(&inv, &a));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(inv.m[i], expected[i], 1e-12) << "entry " << i;
}

TEST(Mat3, InverseTimesMatrixIsIdentity) {
    // The third case has a determinant of about -2.6e-8, which is small but must not count as
    // singular.
    const mat3 cases[] = {
        mat3_create({638.66337, 0, 324.00744, 0, 638.51692, 220.10985, 0, 0, 1}),
        mat3_create({0, 2, 0, 3, 0, 0, 0, 0, 4}),  // needs the off-diagonal cofactors
        mat3_create({1e-3, 2e-3, 0, -4e-3, 1e-3, 5e-3, 0, 7e-3, 1e-3}),
        mat3_create({-1, 0.5, 2, 4, -3, 1, 0.25, 6, -2}),
    };
    for (const mat3 &a : cases) {
        mat3 inv;
        ASSERT_TRUE(mat3_inverse(&inv, &a));
        const mat3 p = product(a, inv);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(p.m[i], (i % 4 == 0) ? 1.0 : 0.0, 1e-9);
    }
}

TEST(Mat3, InverseInPlace) {
    // Input and output are one object, so an entry written before the last read would spoil later
    // cofactors.
    mat3 a = mat3_create({0, 2, 0, 3, 0, 0, 0, 0, 4});
    ASSERT_TRUE(mat3_inverse(&a, &a));
    const double expected[9] = {0, 1.0 / 3, 0, 0.5, 0, 0, 0, 0, 0.25};
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(a.m[i], expected[i]);
}

TEST(Mat3, SingularOrNonFiniteFailsAndLeavesOutput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const mat3 cases[] = {
        mat3_create(),                             // all zero
        mat3_create({1, 2, 3, 2, 4, 6, 0, 1, 1}),  // two rows dependent
        mat3_create({1, 2, 3, 4, 5, 6, 7, 8, 9}),  // rank 2
        mat3_create({5, 0, 1, 0, 0, 2, 0, 0, 1}),  // zero column
        mat3_create({1, 0, 0, 0, nan, 0, 0, 0, 1}),
        mat3_create({1e-200, 0, 0, 0, 1e-200, 0, 0, 0, 1e-200}),  // det underflows to 0
    };
    for (const mat3 &a : cases) {
        mat3 out;
        // A known identity makes even a partial write visible.
        mat3_identity(&out);
        EXPECT_FALSE(mat3_inverse(&out, &a));
        for (int i = 0; i < 9; ++i) EXPECT_EQ(out.m[i], (i % 4 == 0) ? 1.0 : 0.0);
    }
}

TEST(Mat3, IdentitySetAndMulVec) {
    mat3 id = mat3_create({9, 9, 9, 9, 9, 9, 9, 9, 9});
    mat3_identity(&id);
    const mat3 a = mat3_create({1, 2, 3, 4, 5, 6, 7, 8, 10});
    mat3 copy = mat3_create();
    mat3_set(&copy, &a);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(id.m[i], (i % 4 == 0) ? 1.0 : 0.0);
        EXPECT_EQ(copy.m[i], a.m[i]);
    }
    double out[3];
    // Row 0 gives 1 - 2 + 6 = 5; multiplying by columns would give 11.
    mat3_mul_vec(&a, {1, -1, 2}, out);
    EXPECT_DOUBLE_EQ(out[0], 5);
    EXPECT_DOUBLE_EQ(out[1], 11);
    EXPECT_DOUBLE_EQ(out[2], 19);
}

}  // namespace
