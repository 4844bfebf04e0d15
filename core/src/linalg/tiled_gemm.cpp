/*
 * Computes the row-major product C = alpha op(A) op(B) + beta C by cutting C into a fixed grid of
 * 128-by-256 tiles and giving each tile to one linalg::gemm call on the pool. The unchecked form
 * uses a plain parallel_for. The checked form runs the same tiles in rounds with an interrupt poll
 * between them, so both give the same values.
 */
#include "linalg/tiled_gemm.hpp"

#include <algorithm>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "linalg/dense.hpp"

namespace tavrel::linalg {

namespace {
constexpr std::size_t kTileRows = 128;
constexpr std::size_t kTileCols = 256;

void tiled(bool checked, bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
           const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
           std::size_t ldc) {
    // With an empty result there are no tiles; k = 0 is still passed on to the tile calls.
    if (m == 0 || n == 0) return;
    // Both counts round up, so edge tiles are partial: m = 300 gives three row tiles of 128, 128
    // and 44 rows.
    const std::size_t tiles_m = (m + kTileRows - 1) / kTileRows;
    const std::size_t tiles_n = (n + kTileCols - 1) / kTileCols;
    auto tile = [&](std::size_t t) {
        // t numbers the tiles row by row across the grid: with tiles_n = 2, t = 5 is row tile 2
        // and column tile 1, so i0 = 256 and j0 = 256.
        const std::size_t i0 = (t / tiles_n) * kTileRows, j0 = (t % tiles_n) * kTileCols;
        const std::size_t mi = std::min(kTileRows, m - i0), nj = std::min(kTileCols, n - j0);
        // Row i of op(A) starts at a + i*lda (no transpose) or at column i (transpose); likewise for B.
        const double* a_tile = trans_a ? a + i0 : a + i0 * lda;
        const double* b_tile = trans_b ? b + j0 * ldb : b + j0;
        // Each tile takes the full k dimension, so each element of C is summed by a single call,
        // and beta touches only this tile's block.
        linalg::gemm(trans_a, trans_b, mi, nj, k, alpha, a_tile, lda, b_tile, ldb, beta, c + i0 * ldc + j0, ldc);
    };
    if (checked)
        pool::parallel_for_in_rounds(tiles_m * tiles_n, tile, [] { interrupt::poll(); });
    else
        pool::parallel_for(tiles_m * tiles_n, tile);
}
}  // namespace

void tiled_gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
                const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
                std::size_t ldc) {
    tiled(false, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void tiled_gemm_checked(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
                        const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
                        std::size_t ldc) {
    tiled(true, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace tavrel::linalg
