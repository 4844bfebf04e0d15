// Diagonal GW correlation self-energy on the imaginary frequency axis, the input of the analytic
// continuation: Sigma_c(i w) of selected orbitals at frequency 0 and at every quadrature frequency
// below a cutoff, integrated over a Gauss-Legendre grid mapped onto [0, inf).
//
//   Sigma_c[r, l] = -(1/pi) sum_k wts[k] sum_m W_m(p, w_k) E[m, l] / (E[m, l]^2 + w_k^2)
//   W_m(p, w)     = sum_PQ Lpq[P, p, m] (eps^-1(i w) - 1)[P, Q] Lpq[Q, m, p],  eps = 1 - Pi(i w)
//   E[m, l]       = omega[l] + eF - e_m
//
// with Pi the independent-particle response in the auxiliary basis and eF the midpoint of the
// HOMO and LUMO energies. Quadrature points run as tasks on the pool, in rounds with an interrupt check
// between them and of bounded memory; their contributions are summed between the rounds in grid order, so
// the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/array.hpp"
#include "grids/frequency_grids.hpp"
#include "selfenergy/symmetric_blocks.hpp"

namespace tavrel::selfenergy {

// -1/pi as the self-energy sums apply it.
inline constexpr double kMinusInvPi = -0.3183098861837907;

// Imaginary-axis settings of the self-energy.
struct ACGridConfig {
    std::size_t nw = 100;    // Gauss-Legendre points; 0 allowed
    double iw_cutoff = 5.0;  // grid frequencies strictly below it are evaluation points (Hartree)
    double x0 = 0.5;         // scale of the map of [-1, 1] onto [0, inf): node 0 maps to x0
};

// Sigma_c of orbital orbs[r] in row r at the evaluation frequency omega[r, l]. Column 0 is the
// frequency 0; column l >= 1 is -i w (occupied rows) or +i w (virtual rows) for the (l-1)-th grid
// frequency below the cutoff.
struct ImagAxisSigma {
    ArrayZ sigma;  // [norbs, nw_sigma]
    ArrayZ omega;  // [norbs, nw_sigma]
};

struct LegendreGrid {
    std::vector<double> freqs;  // ascending, positive for positive x0
    std::vector<double> wts;    // weights of the integral over [0, inf)
};

// The grid size refusal of every frequency grid (grids/frequency_grids.hpp).
using grids::grid_size_error;
using grids::kGridSizeLimit;

// The nw-point Gauss-Legendre rule on [-1, 1] (grids::gauss_legendre), mapped by w = x0 (1 + x) / (1 - x)
// with weights 2 x0 w_x / (1 - x)^2. InvalidInput for nw at or above kGridSizeLimit.
LegendreGrid compute_scaled_legendre_grid(std::size_t nw, double x0);
// The grid points at which the self-energy is evaluated: those below the cutoff, in grid order. With
// frequency 0 in front they are the nw_sigma columns of the self-energy.
std::vector<std::size_t> evaluation_frequencies(const LegendreGrid& grid, double iw_cutoff);

// Sigma_c(i w) of the orbitals `orbs` (repeats allowed). `lpq` is [naux, nmo, nmo], auxiliary index
// first, any strides; `mo_energy` holds at least nmo energies. Errors (CoreError): DimensionMismatch
// when the two orbital dimensions differ; InvalidInput for nocc outside [1, nmo), too few energies or an
// orbital index not below nmo. A quadrature point whose dielectric matrix cannot be inverted writes a
// warning line to standard error and contributes nothing.
ImagAxisSigma get_sigma_diag(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs,
                             std::size_t nocc, const ACGridConfig& config);

// get_sigma_diag for repeated evaluations on one tensor with changing energies (the cycles of evGW):
// the checks, the grid and the blocks of the tensor that no energy changes (occupied-virtual rows,
// packed orbital-pair columns) are made once, by the constructor, with the errors of get_sigma_diag;
// evaluate(e) then returns what get_sigma_diag(e, lpq, orbs, nocc, config) returns, value for value.
// The plan keeps only those blocks: the tensor need not outlive it.
class SigmaDiagPlan {
public:
    SigmaDiagPlan(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs, std::size_t nocc,
                  const ACGridConfig& config);
    // The same for the symmetric tensor held by `tensor` (nocc is the blocks' own), without forming it:
    // evaluate(e) returns, value for value, what the plan of the assembled tensor returns.
    SigmaDiagPlan(const ViewD& mo_energy, const SymmetricBlocks& tensor, const std::vector<std::size_t>& orbs,
                  const ACGridConfig& config);
    ~SigmaDiagPlan();
    SigmaDiagPlan(const SigmaDiagPlan&) = delete;
    SigmaDiagPlan& operator=(const SigmaDiagPlan&) = delete;

    ImagAxisSigma evaluate(const ViewD& mo_energy) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::selfenergy
