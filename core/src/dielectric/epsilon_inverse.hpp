// Inverse of a dielectric matrix by complex Gauss-Jordan elimination with partial pivoting, with an
// accuracy test through eps * eps^-1 that is logged (target tavrel_core::dielectric).
#pragma once

#include "common/array.hpp"

namespace tavrel::dielectric {

// Real part of the inverse of the square matrix `epsilon` [n, n]. Throws CoreError InvalidInput (not
// square) or NumericalError (pivot modulus below 1e-14). An inaccurate inverse is logged, not refused.
ArrayD compute_epsilon_inverse(const ViewD& epsilon);

}  // namespace tavrel::dielectric
