// BLAS and LAPACK as the core uses them: OpenBLAS's CBLAS and LAPACKE (64-bit integers, under their
// usual names: common/blas_names.hpp), and checks that turn a LAPACK return code into a CoreError.
#pragma once

#include "common/blas_names.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrel::blas {

// The integer BLAS and LAPACK take for dimensions, counts and return codes (blasint, lapack_int).
using Int = lapack_int;
static_assert(std::is_same_v<Int, std::int64_t> && sizeof(blasint) == sizeof(Int), "BLAS integers are 64-bit");

// LAPACK info < 0: argument -info was invalid; info > 0: the computation failed (singular pivot,
// no convergence, not positive definite ...). Throws CoreError NumericalError with `context` first.
void check_lapack(Int info, std::string_view routine, std::string_view context = {});

// Text describing a LAPACK failure, e.g. "DPOTRF failed: leading minor 3 is not positive definite (info=3)".
std::string lapack_failure_text(Int info, std::string_view routine);

// A dimension, leading dimension or count as BLAS and LAPACK take it (a 64-bit integer). A matrix with
// this extent holds at least n elements, so n beyond what the machine's memory holds in doubles cannot
// be a real extent: memory::TooLarge "matrix dimension N needs B bytes, more than the memory of this
// machine (M bytes)". Everything below converts exactly.
Int dim(std::uint64_t n);

// OpenBLAS's own thread count (the number of threads one BLAS call may use).
int num_threads();
void set_num_threads(int n);

}  // namespace tavrel::blas
