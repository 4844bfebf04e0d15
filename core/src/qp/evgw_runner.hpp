// The steps of the evGW runner that need no Python: shape checks of the density-fitting blocks, the
// tensor and its occupied rows formed from them, and the quasiparticle-solver names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/array.hpp"
#include "qp/evgw.hpp"
#include "selfenergy/symmetric_blocks.hpp"

namespace tavrel::qp {

// The imaginary-frequency cutoff of the runner's evGW cycles (Hartree).
inline constexpr double kRunnerIwCutoff = 5.0;

// The fewest grid points with which every cycle's continued fraction gets support points, on the
// runner's grid (Gauss-Legendre nodes x mapped by w = 0.5 (1 + x) / (1 - x), frequencies strictly below
// kRunnerIwCutoff). The self-energy rows hold frequency 0 and the grid frequencies below the cutoff,
// nw_sigma columns; the first pair of support points (columns 1 and 5, selfenergy::pade_support_columns)
// needs nw_sigma >= 6: below that the lone column 1 is dropped and the correlation self-energy is zero.
// So five frequencies below 5 Ha (nodes x < 9/11) are needed: six nodes give five (the sixth maps to
// 14.3 Ha), five nodes only four (the fifth maps to 10.2 Ha). The zeros of consecutive Legendre
// polynomials interlace, so the count below a fixed point never falls as the grid grows.
inline constexpr std::uint64_t kMinNfreq = 6;

enum class ShapeError { IncompatibleShape, OutOfBounds, Overflow };

// Whether `count` elements can be read as an array of shape `dims`: Overflow when the product of the
// non-zero dimensions exceeds 2^63 - 1, OutOfBounds when the shape needs more elements than there are,
// IncompatibleShape when it needs fewer.
std::optional<ShapeError> check_shape(std::uint64_t count, const std::vector<std::uint64_t>& dims);
// "ShapeError/IncompatibleShape: incompatible shapes", ...
std::string shape_error_text(ShapeError e);

// "linearized" / "linear" and "newton" / "newton-raphson" / "solved" (already lower-cased).
std::optional<QpSolverKind> parse_qp_solver(const std::string& lowered);

// The full tensor with the auxiliary index first, [n_aux, n_mo, n_mo], formed from the blocks.
ArrayD assemble_full_tensor(const selfenergy::SymmetricBlocks& tensor);

// (m i|P) [n_mo, n_occ, n_aux] of the tensor held by the blocks.
ArrayD occupied_rows(const selfenergy::SymmetricBlocks& tensor);

}  // namespace tavrel::qp
