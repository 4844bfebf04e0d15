// Building blocks shared by the imaginary-axis self-energy and the frequency cache: input checks,
// evaluation frequencies, the response in the auxiliary basis, the screened-interaction contraction
// W_m(p) and the propagator sums. Internal to the self-energy code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/array.hpp"
#include "selfenergy/correlation_ac.hpp"
#include "selfenergy/symmetric_blocks.hpp"

namespace tavrel::selfenergy::detail {

// Columns per BLAS-3 block of the screened contraction, and the least transition rows per block of the
// response. Fixed widths: the split of the work never depends on the thread count.
inline constexpr std::size_t kContractionColumns = 1024;
inline constexpr std::size_t kMinResponseRows = 1024;

// The grid points' contributions to the self-energy that sigma_on_grid holds at once take at most this
// many bytes (or one contribution per pool thread, when those are larger).
inline constexpr std::uint64_t kHeldContributionBytes = std::uint64_t{64} << 20;
// Grid points whose contributions, of `point_bytes` bytes each, sigma_on_grid holds at once with
// `threads` pool threads: as many whole multiples of the thread count as fit in kHeldContributionBytes,
// at least one point per thread, at most nw. Its rounds of points are no longer.
std::size_t held_points(std::size_t nw, std::uint64_t point_bytes, std::size_t threads);

// Checked sizes and the frequency-independent data of one build.
struct AcSetup {
    std::size_t naux = 0, nmo = 0, nocc = 0, nvir = 0, nw = 0, nw_sigma = 0;
    std::vector<std::size_t> orbs;
    std::vector<double> energies;  // the first nmo energies given
    LegendreGrid grid;
    double fermi = 0.0;
    std::vector<cplx> omega_occ, omega_vir;  // [nw_sigma]
    ArrayZ e_occ, e_vir;                     // shifted energies [nmo, nw_sigma]
};

// Input checks in this order: square orbital dimensions (DimensionMismatch), nocc in [1, nmo), at
// least nmo energies, every orbital index below nmo (InvalidInput). Nothing is computed before them.
void check_inputs(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs, std::size_t nocc);
// The checks after the tensor's own, for a tensor of nmo orbitals.
void check_orbitals(const ViewD& mo_energy, std::size_t nmo, const std::vector<std::size_t>& orbs, std::size_t nocc);

// The sizes of the tensor an evaluation reads, and whether it is read through a row-major copy.
struct TensorShape {
    std::size_t naux = 0, nmo = 0;
    bool copied = false;
};

// Grid, evaluation frequencies, Fermi level and shifted energies (inputs already checked). With `grid`
// given, that grid (built for `config` before) is used instead of a new one. `keeps_w`: the caller
// keeps the W factors of every grid point (the frequency cache), charged with the rest.
AcSetup make_setup(const ViewD& mo_energy, const TensorShape& tensor, const std::vector<std::size_t>& orbs,
                   std::size_t nocc, const ACGridConfig& config, const LegendreGrid* grid = nullptr,
                   bool keeps_w = false);
// The shape of a tensor given as [naux, nmo, nmo] with any strides.
TensorShape shape_of(const ViewD& lpq);

// A zero self-energy of the orbitals of `s`, with the evaluation frequency of each row and column filled
// in (occupied rows below the Fermi level, virtual rows above).
ImagAxisSigma zero_sigma_on_grid(const AcSetup& s);

// Shifted energies E[m, l] = (omega[l].re + fermi - e_m) + i omega[l].im.
ArrayZ shifted_energies(const std::vector<double>& energies, const std::vector<cplx>& omega, double fermi);

// The occupied-virtual block as transition rows: ov[(i nvir + a) naux + P] = Lpq[P, i, nocc + a].
std::vector<double> occupied_virtual_rows(const double* lpq, std::size_t naux, std::size_t nmo, std::size_t nocc);
// The same rows of the tensor held by `blocks`.
std::vector<double> occupied_virtual_rows(const SymmetricBlocks& blocks);

// Pi(i w) [naux, naux] = 4 sum_ia L[P, ia] L[Q, ia] d_ia / (d_ia^2 + w^2), d_ia = e_i - e_a, as weighted
// DSYRK over blocks of transition rows accumulated in place; every element NaN when a weight is not
// finite. `f` and `work` are per-task scratch.
void rho_response(const double* ov, std::size_t nocc, std::size_t nvir, std::size_t naux, const double* energies,
                  double w, double* out, std::vector<double>& f, std::vector<double>& work);

// Propagator weights of one quadrature point, stored transposed: g[l nmo + m] = wt E[m, l] / (E[m, l]^2 + w^2).
struct Propagator {
    std::vector<double> re, im;
};
void propagator_weights(const ArrayZ& e, double w, double wt, Propagator& g);

// sigma[r, l] += (sum_m W[row_of[r], m] g[m, l]) * (-1/pi), the sum over m in ascending order, with g
// the occupied weights for rows whose orbital is below nocc and the virtual ones otherwise.
void add_sigma(const double* w_rows, std::size_t nmo, const std::vector<std::size_t>& row_of,
               const std::vector<std::size_t>& orbs, std::size_t nocc, const Propagator& g_occ,
               const Propagator& g_vir, std::size_t nw_sigma, cplx* sigma);

// W_m(p) = sum_PQ Lpq[P, p, m] Pi_inv[P, Q] Lpq[Q, m, p] for every distinct requested orbital p and
// every m, as BLAS-3 over blocks of (p, m) columns. With a = Lpq[:, p, m], b = Lpq[:, m, p] and their
// symmetric and antisymmetric parts s = (a + b)/2, t = (a - b)/2, a^T M b = s^T M s - t^T M t for the
// symmetric M = Pi_inv, so W is symmetric in (p, m): when every orbital is requested only the pairs
// p <= m are formed. The t term is formed only for columns where it can exceed the rounding error of
// the s term (|t|^2 > 2^-52 |s|^2); for a tensor symmetric in its orbital indices it never is.
class ScreenedContraction {
public:
    ScreenedContraction(const double* lpq, std::size_t naux, std::size_t nmo, const std::vector<std::size_t>& orbs);
    // The same for the symmetric tensor held by `blocks` (no column has an antisymmetric part).
    ScreenedContraction(const SymmetricBlocks& blocks, const std::vector<std::size_t>& orbs);

    std::size_t nmo() const { return nmo_; }
    std::size_t naux() const { return naux_; }
    // Distinct requested orbitals (rows of W) and the row of W that belongs to each requested row.
    const std::vector<std::size_t>& distinct() const { return distinct_; }
    const std::vector<std::size_t>& row_of() const { return row_of_; }
    // Columns formed per evaluation, and how many of them carry an antisymmetric part.
    std::size_t columns() const { return jp_.size(); }
    std::size_t antisymmetric_columns() const { return tjobs_.size(); }

    // Per-task scratch, sized on first use and reused by every block and every later evaluation.
    struct Workspace {
        std::vector<double> s, t, y, acc, tacc;
    };

    // From the Cholesky factor of eps = U^T U (row-major upper triangle in `u`, overwritten by U^-1):
    // s^T (eps^-1 - 1) s = |U^-T s|^2 - |s|^2, and likewise for t. The triangular inverse is formed
    // once and applied with DTRMM over wide column blocks (a solve per block runs at a fraction of the
    // rate of a product).
    void from_cholesky(double* u, double* w_rows, Workspace& ws) const;
    // From an explicit Pi_inv = eps^-1 - 1: s^T Pi_inv s = (Pi_inv^T s) . s, and likewise for t.
    void from_inverse(const double* pi_inv, double* w_rows, Workspace& ws) const;

private:
    // Distinct orbitals, column jobs and their targets; sizes the packed columns and their norms.
    void set_jobs(const std::vector<std::size_t>& orbs);
    void scatter(std::size_t j0, std::size_t n, const double* values, double* w_rows) const;
    template <class Transform>
    void evaluate(double* w_rows, Workspace& ws, bool minus_norms, Transform&& transform) const;

    std::size_t naux_, nmo_;
    std::vector<std::size_t> distinct_, row_of_;
    // Column jobs (p, m); the value goes to w_rows[t1] and, if set, w_rows[t2].
    std::vector<std::uint32_t> jp_, jm_;
    std::vector<std::size_t> t1_, t2_;
    std::vector<double> ss_, tt_;      // s . s and t . t per job
    std::vector<std::size_t> tjobs_;  // jobs whose t term is formed, ascending
    // The s columns packed once, block by block ([naux, n] for the n jobs of a block), and the t
    // columns of each block likewise; t_start_[b] is the first entry of tjobs_ in block b.
    std::vector<double> packed_s_, packed_t_;
    std::vector<std::size_t> t_start_;
};

inline constexpr std::size_t kNoTarget = static_cast<std::size_t>(-1);

// The blocks of the tensor that every evaluation reads and no energy changes: the occupied-virtual
// rows and the packed columns of the contraction, from the row-major tensor [naux, nmo, nmo] or from
// the blocks of a symmetric one.
struct TensorBlocks {
    TensorBlocks(const double* lpq, std::size_t naux, std::size_t nmo, std::size_t nocc,
                 const std::vector<std::size_t>& orbs);
    TensorBlocks(const SymmetricBlocks& blocks, const std::vector<std::size_t>& orbs);
    std::vector<double> ov;
    ScreenedContraction contraction;
};

// Sigma_c(i w) of the orbitals of `s` from the blocks of their tensor: one pool task per quadrature
// point, each with its own contribution, summed in grid order between rounds of held_points points.
ImagAxisSigma sigma_on_grid(const AcSetup& s, const TensorBlocks& blocks);

// eps = 1 - Pi in place (Pi [n, n] becomes eps).
void one_minus(std::size_t n, double* m);

// Cholesky factor of a symmetric matrix in place: on success the upper triangle holds U with
// a = U^T U (row-major). Returns the LAPACK code of DPOTRF (0 on success). Non-finite entries are not
// screened out: they flow into the factor.
std::int64_t cholesky_upper(std::size_t n, double* a);

}  // namespace tavrel::selfenergy::detail
