/*
 * Checks whether a flat element count can be read as a requested shape, maps shape errors and
 * solver names to the runner's values, and forms two dense arrays from the symmetric
 * density-fitting blocks. Both array builders split the work over orbitals with pool::parallel_for
 * and read every entry through copy_pair, using only the blocks' nmo, nocc and naux.
 */
#include "qp/evgw_runner.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/pool.hpp"

namespace tavrel::qp {

// Zero dimensions are left out of the product, so a shape such as {0, huge, huge} is not reported
// as Overflow; any zero makes the needed total 0. Example: count 12 with dims {3, 4} gives 12 and
// no error, {3, 5} gives 15 > 12 and OutOfBounds, and {2, 5} gives 10 and IncompatibleShape.
std::optional<ShapeError> check_shape(std::uint64_t count, const std::vector<std::uint64_t>& dims) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t nonzero = 1;
    bool any_zero = false;
    for (std::uint64_t d : dims) {
        if (d == 0) {
            any_zero = true;
            continue;
        }
        // Comparing with kMax / d before multiplying keeps the running product at or below 2^63 -
        // 1 without wrapping.
        if (nonzero > kMax / d) return ShapeError::Overflow;
        nonzero *= d;
    }
    const std::uint64_t total = any_zero ? 0 : nonzero;
    if (total > count) return ShapeError::OutOfBounds;
    if (total != count) return ShapeError::IncompatibleShape;
    return std::nullopt;
}

std::string shape_error_text(ShapeError e) {
    switch (e) {
        case ShapeError::IncompatibleShape:
            return "ShapeError/IncompatibleShape: incompatible shapes";
        case ShapeError::OutOfBounds:
            return "ShapeError/OutOfBounds: out of bounds indexing";
        case ShapeError::Overflow:
            return "ShapeError/Overflow: arithmetic overflow";
    }
    return "ShapeError";
}

// The match is exact and case-sensitive, so other spellings give nullopt.
std::optional<QpSolverKind> parse_qp_solver(const std::string& s) {
    if (s == "linearized" || s == "linear") return kQpLinearized;
    if (s == "newton" || s == "newton-raphson" || s == "solved") return kQpNewton;
    return std::nullopt;
}

// Entry (P, p, q) sits at P * n_mo * n_mo + p * n_mo + q. copy_pair writes the n_aux values of a
// pair contiguously into the tile, and the inner loop transposes them so each P row receives w
// adjacent q entries. Example: n_mo 40 gives tiles at q0 = 0, 16 and 32 with widths 16, 16 and 8.
ArrayD assemble_full_tensor(const selfenergy::SymmetricBlocks& tensor) {
    const std::size_t n_mo = tensor.nmo(), n_aux = tensor.naux, nn = n_mo * n_mo;
    ArrayD out({n_aux, n_mo, n_mo});
    // One task per row p, each writing only the entries (P, p, q), in tiles of q so that each
    // auxiliary row is written in short contiguous runs.
    constexpr std::size_t kTile = 16;
    double* dst = out.data();
    pool::parallel_for(n_mo, [&](std::size_t p) {
        // Each task allocates its own tile, so tasks share only the output, where their rows p
        // never overlap.
        std::vector<double> tile(kTile * n_aux);
        for (std::size_t q0 = 0; q0 < n_mo; q0 += kTile) {
            const std::size_t w = std::min(kTile, n_mo - q0);
            for (std::size_t j = 0; j < w; ++j) tensor.copy_pair(p, q0 + j, tile.data() + j * n_aux);
            for (std::size_t P = 0; P < n_aux; ++P) {
                double* row = dst + P * nn + p * n_mo + q0;
                for (std::size_t j = 0; j < w; ++j) row[j] = tile[j * n_aux + P];
            }
        }
    });
    return out;
}

ArrayD occupied_rows(const selfenergy::SymmetricBlocks& tensor) {
    const std::size_t n_mo = tensor.nmo(), n_occ = tensor.nocc, n_aux = tensor.naux;
    ArrayD mi({n_mo, n_occ, n_aux});
    // One task per orbital m, each filling its own rows.
    pool::parallel_for(n_mo, [&](std::size_t m) {
        // Entry (m, i, P) lies at (m * n_occ + i) * n_aux + P, so copy_pair writes each pair's
        // n_aux values straight into place with no transpose.
        for (std::size_t i = 0; i < n_occ; ++i) tensor.copy_pair(m, i, mi.data() + (m * n_occ + i) * n_aux);
    });
    return mi;
}

}  // namespace tavrel::qp
