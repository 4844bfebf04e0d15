// The error texts of the metric square root that no Python call reaches: the two variants no operation
// returns, the debug forms, and the eigensolver's failure texts.
#include <gtest/gtest.h>

#include <cmath>

#include "linalg/metric_sqrt.hpp"

using tavrel::linalg::lapack_error_text;
using tavrel::linalg::MetricSqrtError;
using tavrel::linalg::MetricSqrtFailure;

// Each case pairs a constructor with its user-facing text and its debug text, and the exception
// wrapper must pass the same text through what(). User texts put numbers in exponent form with two
// decimals (0.1 → "1.00e-1", 2.5e13 → "2.50e13"). Debug forms print the raw value instead, so
// 2.5e13 appears as the full decimal "25000000000000.0" while 1e-10 stays "1e-10".
TEST(MetricSqrtError, TextAndDebugForms) {
    struct Case {
        MetricSqrtError error;
        const char* text;
        const char* debug;
    };
    // The eigendecomposition case shows that quotes inside the message are escaped only in the
    // debug form. The last case shows that infinity prints as "inf" in both forms.
    const Case cases[] = {
        {MetricSqrtError::not_symmetric(0.1), "Matrix is not symmetric: ||A - A^T|| = 1.00e-1", "NotSymmetric(0.1)"},
        {MetricSqrtError::negative_eigenvalues(3, 1e-10), "Matrix has negative eigenvalues: 3 eigenvalues < -1.00e-10",
         "NegativeEigenvalues(3, 1e-10)"},
        {MetricSqrtError::numerical_singular(2.5), "Matrix is numerically singular: all eigenvalues < 2.50e0",
         "NumericalSingular(2.5)"},
        {MetricSqrtError::eigen_decomposition_failed("LAPACK eigendecomposition failed: \"x\""),
         "Eigendecomposition failed: LAPACK eigendecomposition failed: \"x\"",
         "EigenDecompositionFailed(\"LAPACK eigendecomposition failed: \\\"x\\\"\")"},
        {MetricSqrtError::dimension_mismatch(3, 4), "Dimension mismatch: expected 3, got 4", "DimensionMismatch(3, 4)"},
        {MetricSqrtError::ill_conditioned(2.5e13),
         "Excessive regularization needed: condition number 2.50e13 > 1e12", "IllConditioned(25000000000000.0)"},
        {MetricSqrtError::numerical_singular(INFINITY), "Matrix is numerically singular: all eigenvalues < inf",
         "NumericalSingular(inf)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        // what() returns a C string, so it is compared by content with EXPECT_STREQ rather than by
        // pointer.
        EXPECT_STREQ(MetricSqrtFailure(c.error).what(), c.text);
    }
}

TEST(MetricSqrtError, LapackFailureTexts) {
    EXPECT_EQ(lapack_error_text(-5), "Invalid value for LAPACK subroutine 5-th argument");
    EXPECT_EQ(lapack_error_text(2), "Computational failure in LAPACK subroutine: return_code = 2");
    EXPECT_EQ(MetricSqrtError::eigen_decomposition_failed("LAPACK eigendecomposition failed: " + lapack_error_text(2))
                  .text(),
              "Eigendecomposition failed: LAPACK eigendecomposition failed: Computational failure in LAPACK "
              "subroutine: return_code = 2");
}
