// The steps of the evGW runner that need no Python: shape checks of the density-fitting blocks, the
// full symmetrised tensor assembled from them, and the quasiparticle-solver names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/array.hpp"
#include "qp/evgw.hpp"

namespace tavrel::qp {

enum class ShapeError { IncompatibleShape, OutOfBounds, Overflow };

// Whether `count` elements can be read as an array of shape `dims`: Overflow when the product of the
// non-zero dimensions exceeds 2^63 - 1, OutOfBounds when the shape needs more elements than there are,
// IncompatibleShape when it needs fewer.
std::optional<ShapeError> check_shape(std::uint64_t count, const std::vector<std::uint64_t>& dims);
// "ShapeError/IncompatibleShape: incompatible shapes", ...
std::string shape_error_text(ShapeError e);

// "linearized" / "linear" and "newton" / "newton-raphson" / "solved" (already lower-cased).
std::optional<QpSolverKind> parse_qp_solver(const std::string& lowered);

// The full tensor with the auxiliary index first, [n_aux, n_mo, n_mo], from the row-major blocks
// ia [n_occ, n_vir, n_aux], mi [n_mo, n_occ, n_aux] (every orbital with every occupied one) and
// ab [n_vir, n_vir, n_aux]; then (pq|P) and (qp|P) both become their mean.
ArrayD assemble_full_tensor(const double* ia, const double* mi, const double* ab, std::size_t n_occ,
                            std::size_t n_vir, std::size_t n_aux);

// Square root of the sum of squares of all elements.
double frobenius_norm(const ArrayD& a);

// (m i|P) [n_mo, n_occ, n_aux] from the aux-first tensor.
ArrayD occupied_block(const ArrayD& lpq_aux, std::size_t n_occ);

}  // namespace tavrel::qp
