// The matrix-free BSE-TDA Hamiltonian of one molecule.
//
// With transitions ia = i*nvirt + a (virtual index fastest) the Hamiltonian is
//   H[ia, jb] = delta_qp[ia] d(ia, jb) + f K[ia, jb] - W[ia, jb]
//   K[ia, jb] = sum_P df_ia[ia, P] df_ia[jb, P]                     (exchange; f = 2 singlet, 0 triplet)
//   W[ia, jb] = sum_Q (df_ij w0)[i*nocc + j, Q] df_ab[a*nvirt + b, Q]  (screened direct term)
// It is applied to blocks of trial vectors through the auxiliary index; no four-index quantity is
// ever formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/array.hpp"

namespace tavrel::bse {

enum class SpinType { Singlet, Triplet };

// "singlet" / "triplet" after lower-casing by the caller; anything else: nullopt.
std::optional<SpinType> spin_from_lowercase(std::string_view text);
// 2.0 for the singlet, 0.0 for the triplet (the exchange term is left out).
double exchange_factor(SpinType spin);

class BSETDAKernel {
public:
    // Validates every input (sizes, shapes, symmetry of w0, finiteness, agreement of the two copies of
    // each element of df_ij and df_ab, in that order; the first failing check throws its CoreError), keeps
    // the mean of those two copies in both rows, then sets OPENBLAS_NUM_THREADS and MKL_NUM_THREADS to "1"
    // and computes df_ij * w0 once.
    static BSETDAKernel create(std::uint64_t nocc, std::uint64_t nvirt, std::uint64_t naux, std::vector<double> delta_qp,
                               ArrayD df_ia, ArrayD df_ij, ArrayD df_ab, ArrayD w0, SpinType spin);

    std::size_t nocc() const { return nocc_; }
    std::size_t nvirt() const { return nvirt_; }
    std::size_t naux() const { return naux_; }
    std::size_t dimension() const { return nocc_ * nvirt_; }
    SpinType spin() const { return spin_; }
    const std::vector<double>& delta_qp() const { return *delta_qp_; }
    const ArrayD& df_ia() const { return *df_ia_; }
    const ArrayD& df_ij() const { return *df_ij_; }
    const ArrayD& df_ab() const { return *df_ab_; }
    const ArrayD& w0() const { return *w0_; }
    const ArrayD& df_ij_w0() const { return *df_ij_w0_; }

private:
    BSETDAKernel() = default;

    std::size_t nocc_ = 0, nvirt_ = 0, naux_ = 0;
    SpinType spin_ = SpinType::Singlet;
    // Never written after construction; copies of a kernel share them.
    std::shared_ptr<const std::vector<double>> delta_qp_;
    std::shared_ptr<const ArrayD> df_ia_, df_ij_, df_ab_, w0_, df_ij_w0_;
};

// Y = H X for trial vectors stored as rows: xt [k, n_trans] -> yt [k, n_trans] (both row-major,
// contiguous). This is the solver's hot path; the values do not depend on the number of threads. A long
// product (a direct term of more than about 10^10 multiply-adds, a third of a second or more on one CPU)
// checks for interrupts between rounds of its tasks, so call it on the calling thread; a short one runs
// in one region.
void apply_rows(const BSETDAKernel& kernel, const double* xt, std::size_t k, double* yt);

// Y = H X for a block X [n_trans, k] whose column c is one trial vector (any layout), the same values as
// apply_rows, with its interrupt checks.
// DimensionMismatch "Input matrix rows R != BSE dimension N" when X has the wrong row count.
ArrayD apply_hamiltonian_block(const BSETDAKernel& kernel, const ViewD& x);

// The diagonal of H: H[ia, ia] = delta_qp[ia] + f sum_P df_ia[ia, P]^2 - sum_Q (df_ij w0)[i*nocc + i, Q]
// df_ab[a*nvirt + a, Q], each element summed in index order (the same values at every thread count).
std::vector<double> hamiltonian_diagonal(const BSETDAKernel& kernel);

// -W x for one vector. DimensionMismatch "Input vector length L != BSE dimension N".
std::vector<double> apply_direct_term(const BSETDAKernel& kernel, const std::vector<double>& x);

// H x for one vector through matrix-vector products; NumericalError when the result is not finite.
std::vector<double> apply_hamiltonian_vector(const BSETDAKernel& kernel, const std::vector<double>& x);

}  // namespace tavrel::bse
