// The two-centre metric (P|Q) of an auxiliary basis. The elements come from a fixed formula of the two
// function indices (diagonal 1 + 0.1 i, off-diagonal 0.01 / (|i - j| + 1)), not from integrals over the
// shells: the shells are only checked for consistency. The matrix is filled blocked or element-wise on
// the process-wide pool, or sequentially; every strategy evaluates each element with the same operations,
// so all three give the same bits. It is then symmetrised, validated (symmetry, finiteness, positive
// diagonal, Gershgorin rows) and its statistics, Gershgorin condition estimate and phase timings logged.
#pragma once

#include <cstddef>
#include <optional>

#include "common/array.hpp"
#include "integrals/molecules.hpp"

namespace tavrel::integrals {

struct TwoCenterConfig {
    // Without cache_blocking: element-wise on the pool (true) or a sequential loop (false). Also needed
    // for num_threads to take effect.
    bool parallel = true;
    // With parallel, build the process-wide pool with this many workers first (0 counts as absent; a
    // pool that exists already is left as it is).
    std::optional<std::size_t> num_threads;
    // Square blocks of block_size on the pool; takes precedence over parallel.
    bool cache_blocking = true;
    std::size_t block_size = 64;  // at least 1
    // Largest |V[i][j] - V[j][i]| accepted without a warning (symmetrisation) or an error (validation).
    double symmetry_tolerance = 1e-15;
    // The smallest diagonal element must exceed it; also the margin of the Gershgorin row test.
    double diagonal_tolerance = 1e-12;
};

// The n x n metric (n = basis.n_functions), row-major. Throws the CoreError (NumericalError) converted
// from a TwoCenterError.
ArrayD compute_2center_integrals_with_config(const BasisSet& basis, const TwoCenterConfig& config);

// The same with the default configuration, inside its own span.
ArrayD compute_2center_integrals(const BasisSet& basis);

}  // namespace tavrel::integrals
