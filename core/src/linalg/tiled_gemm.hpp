// Matrix products run on the process-wide pool. The result is cut into fixed tiles
// (the cut depends only on the matrix sizes) and each tile is one single-threaded BLAS call, so every
// element is summed by one call in one order: the values do not depend on the number of threads.
#pragma once

#include <cstddef>

namespace tavrel::linalg {

// C[m,n] = alpha * op(A) * op(B) (+ beta * C), row-major with leading dimensions lda/ldb/ldc.
void tiled_gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
                const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
                std::size_t ldc);

// The same product with the tiles in rounds of the pool and an interrupt check before each round
// (pool::parallel_for_in_rounds): the same values, for products on the calling thread that may run for
// seconds.
void tiled_gemm_checked(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
                        const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
                        std::size_t ldc);

}  // namespace tavrel::linalg
