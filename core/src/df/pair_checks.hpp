// Consistency of density-fitting blocks that hold one element twice: a block over an orbital pair of one
// kind, (p q|P) with rows p*n + q, holds (p q|P) and (q p|P), which are equal; the occupied-virtual block
// (i a|P) [n_occ*n_vir, naux] and the virtual rows of (m i|P) [n_mo*n_occ, naux] hold the same (a i|P).
// A caller that built a block in another row order (virtual index first, say) passes arrays of the right
// shape whose copies disagree; these checks find the first such element.
//
// Two copies agree when they differ by at most kPairAgreement times the largest finite |element| of the
// data compared. A block in another row order pairs unrelated elements, whose differences are of the size of
// the data: 0.18 to 1.3 of the largest element in every layout error of benchmarks/df_pair_agreement.py.
// Rounding sets the copies of a valid tensor apart too: the MO transformation multiplies the AO tensor's
// rounding by the size of the MO coefficients, large in a nearly linearly dependent basis (2e-11 and less
// for water and HF with diffuse functions, 1e-9 for ethylene in def2-TZVPD, 3e-8 for benzene in aug-cc-pVDZ
// and 1e-7 in def2-TZVPD, growing as the inverse of the overlap matrix's smallest eigenvalue). The bound
// leaves three decades to each side. Copies that agree are used as their mean (evGW's SymmetricBlocks, the
// BSE kernel's symmetrize_pairs). Non-finite elements are left to the computations that read
// them (a NaN copy never counts as a disagreement). The blocks are row-major and contiguous; the scans
// run on the process-wide pool, one task per first orbital index, and report the first disagreement in
// the order of (p, q, P) whatever the thread count.
#pragma once

#include <cstddef>
#include <optional>

namespace tavrel::df {

inline constexpr double kPairAgreement = 1e-4;

struct PairMismatch {
    std::size_t p = 0, q = 0, aux = 0;  // the element (p q|P) in the caller's naming
    std::size_t row_a = 0, row_b = 0;   // the rows of its two copies
    double a = 0.0, b = 0.0;            // their values
};

// block [n*n, naux]: the first (p, q, P) with p < q whose rows p*n + q and q*n + p disagree (row_a =
// p*n + q).
std::optional<PairMismatch> first_asymmetry(const double* block, std::size_t n, std::size_t naux);

// ia [nocc*nvir, naux] and mi [(nocc + nvir)*nocc, naux]: the first (i, a, P) whose copies ia[i*nvir + a]
// and mi[(nocc + a)*nocc + i] disagree (p = i, q = a, row_a in ia, row_b in mi).
std::optional<PairMismatch> first_ia_mismatch(const double* ia, const double* mi, std::size_t nocc, std::size_t nvir,
                                              std::size_t naux);

// block [n*n, naux]: rows p*n + q and q*n + p both become their mean, (x + y) / 2, for every p < q
// (elements equal in both copies keep their bits; NaN copies become NaN).
void symmetrize_pairs(double* block, std::size_t n, std::size_t naux);

}  // namespace tavrel::df
