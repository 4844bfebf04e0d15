// Eigenvalue-self-consistent GW (evGW): exchange self-energy once, then per cycle the imaginary-axis
// correlation self-energy at the current energies, its continued fraction, the quasiparticle update of
// every orbital, mixing (damping or DIIS) and a convergence test on a window around the frontier
// orbitals. The progress report goes to standard output. The run checks for an interrupt between cycles
// and between the orbitals of the quasiparticle update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/array.hpp"
#include "common/memory.hpp"
#include "selfenergy/symmetric_blocks.hpp"

namespace tavrel::qp {

// 0: linearised update; any other value: Newton with bisection fallback.
using QpSolverKind = std::uint32_t;
inline constexpr QpSolverKind kQpLinearized = 0;
inline constexpr QpSolverKind kQpNewton = 1;

inline constexpr double kHartreeToEv = 27.2114;

// From cycle 2 on, an orbital whose mean-field energy lies more than kFarFromFermi (Hartree) from the
// mean-field Fermi level, or whose first-cycle energy lies that far from the Fermi level of the first-cycle
// energies, is continued through kFarSupportPoints of the support points, spread evenly over them
// (selfenergy::spread_support_columns), instead of all of them. Far from the support points on the
// imaginary axis the full fraction is ill-conditioned: a change of 1e-15 Ha in its data moves its real-axis
// values there by up to 1e-4 Ha, and through the screening of the next cycle the energies of those
// orbitals would jump by up to eV from cycle to cycle and the frontier energies by meV with them. The
// first cycle (G0W0) keeps the full fraction for every orbital.
inline constexpr double kFarFromFermi = 1.0;
inline constexpr std::size_t kFarSupportPoints = 12;

struct EvGWConfig {
    std::size_t n_mo = 0;
    std::size_t n_occ = 0;
    std::size_t n_aux = 0;
    std::size_t max_cycle = 12;
    double conv_tol = 1e-4;
    double conv_tol_z = 1e-3;
    double damping = 0.5;
    double z_min = 0.1;
    double z_max = 0.999;
    bool diis = false;
    std::size_t diis_space = 6;
    std::size_t nfreq = 48;
    double iw_cutoff = 5.0;
    QpSolverKind qp_solver = kQpLinearized;
    double newton_energy_tolerance = 1e-8;
    std::size_t newton_max_iterations = 50;
    bool frontier_convergence = true;
    double frontier_window = 1.0;
    double energy_window = 2.0;
    std::optional<std::size_t> n_occ_active;
    std::optional<std::size_t> n_vir_active;
    bool use_frequency_caching = false;
    std::uint32_t verbose = 1;
};

struct EvGWIterationRecord {
    std::vector<double> qp_energies;  // after mixing
    std::vector<double> z_factors;    // after mixing
    std::size_t iteration = 0;        // cycle number - 1
    double max_energy_change = 0.0;
    double rms_change = 0.0;
    // Weight of the new values in the mixing of this cycle: 1 when they were taken unchanged (cycle 1,
    // or an accepted DIIS extrapolation), `damping` when the cycle damped.
    double damping_used = 1.0;
};

struct EvGWResult {
    std::vector<std::vector<double>> qp_energy_history;
    std::vector<double> max_energy_changes;
    std::vector<double> rms_changes;
    std::vector<EvGWIterationRecord> iteration_records;
    std::vector<double> qp_energies;
    std::vector<double> z_factors;
    ArrayD sigma_x;              // [n_mo, n_mo]
    std::vector<cplx> sigma_c;   // [n_mo], from the last cycle's update
    std::size_t n_iterations = 0;
    std::size_t n_cycles = 0;
    bool converged = false;
};

// What solve_evgw holds at its peak besides its arguments: the exchange matrix, the energies of a
// cycle and one imaginary-axis self-energy evaluation on all orbitals. The grid is charged to 'nfreq',
// the rest to `tensor_argument` (auxiliary functions, occupied orbitals) and `orbitals_argument`.
void add_evgw_footprint(memory::Footprint& f, const EvGWConfig& config, const char* tensor_argument,
                        const char* orbitals_argument);

// mo_energy [n_mo], miP [n_mo, n_occ, n_aux] = (m i|P), vxc [n_mo], Lpq [n_mo, n_mo, n_aux] = (pq|P); any
// strides. Errors: InvalidInput for sizes that do not match the configuration or nfreq from 2**31 on
// (checked before any work), memory::TooLarge when what the run holds exceeds the machine (checked
// next), the errors of the imaginary-axis self-energy, and NumericalError when a quasiparticle energy
// turns non-finite.
EvGWResult solve_evgw(const EvGWConfig& config, const ViewD& mo_energy, const ViewD& miP, const ViewD& vxc,
                      const ViewD& lpq);

// The same run on the symmetric tensor held by `tensor` (its sizes must be the configuration's), without
// forming the tensor: (m i|P) is taken from the blocks for Sigma_x and dropped, and the cycles read the
// blocks' own copies of the pair columns and occupied-virtual rows. Returns, value for value, what the
// run on the assembled tensor returns.
EvGWResult solve_evgw(const EvGWConfig& config, const ViewD& mo_energy, const selfenergy::SymmetricBlocks& tensor,
                      const ViewD& vxc);

}  // namespace tavrel::qp
