// The GW building blocks of tavrel_core: polarizability, screening, exchange, Green's function,
// correlation self-energies, the one-shot quasiparticle equation and spectroscopic properties.
#include <string>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "dielectric/polarizability.hpp"
#include "dielectric/screening.hpp"
#include "qp/qp_equation.hpp"
#include "qp/spectroscopic.hpp"
#include "selfenergy/column_extraction.hpp"
#include "selfenergy/contour_deformation.hpp"
#include "selfenergy/correlation_fixed.hpp"
#include "selfenergy/exchange.hpp"
#include "selfenergy/green.hpp"

namespace tavrel::bind {

namespace {

// None of the four arguments is optional. They are a three-index float64 DF tensor and three
// vectors, handed unchanged to compute_polarizability_p0, whose result becomes one float64 array
// shaped [nfreq, n_aux, n_aux] per the docstring.
py::object polarizability_p0(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_polarizability_p0", {"ia_p", "mo_energy", "mo_occ", "freqs"}, 4};
    return guarded([&] {
        auto [ia_p, mo_energy, mo_occ, freqs] =
            parse<ArrayF64<3>, ArrayF64<1>, ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        // The prefix string names this kernel in failure messages.
        auto p0 = with_prefix("P₀ computation error: ",
                              [&] { return dielectric::compute_polarizability_p0(ia_p, mo_energy, mo_occ, freqs); });
        // p0 is handed over with std::move and is not read again here.
        return py::object(to_numpy(std::move(p0)));
    });
}

// p0, coulomb and freqs are needed, while v_sqrt may be left out. It is forwarded as an optional,
// so leaving it out lets compute_screening_w form the symmetric square root of v, as the docstring
// says.
py::object screening_w(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_screening_w", {"p0", "coulomb_matrix", "freqs", "v_sqrt"}, 3};
    return guarded([&] {
        auto [p0, coulomb, freqs, v_sqrt] =
            parse<ArrayF64<3>, ArrayF64<2>, ArrayF64<1>, Opt<ArrayF64<2>>>(spec, args, kwargs);
        auto w = with_prefix("W(iω) computation error: ",
                             [&] { return dielectric::compute_screening_w(p0, coulomb, v_sqrt); });
        return py::object(to_numpy(std::move(w)));
    });
}

// n_mo is parsed as a size and sets the length of the returned diagonal, whose virtual entries the
// docstring gives as zero.
py::object exchange_selfenergy(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_exchange_selfenergy", {"ia_p", "coulomb_matrix_inv", "n_mo"}, 3};
    return guarded([&] {
        auto [ia_p, v_inv, n_mo] = parse<ArrayF64<3>, ArrayF64<2>, USize>(spec, args, kwargs);
        auto sigma = with_prefix("Exchange self-energy computation error: ",
                                 [&] { return selfenergy::compute_exchange_selfenergy(ia_p, v_inv, n_mo); });
        return py::object(to_numpy(std::move(sigma)));
    });
}

// omega is complex128 and the chemical potential is a plain float. The kernel returns one flat
// buffer, and the shape is rebuilt afterwards from the input lengths.
py::object green_function(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_green_function", {"omega", "mo_energy", "chemical_potential"}, 3};
    return guarded([&] {
        auto [omega, mo_energy, mu] = parse<ArrayC128<1>, ArrayF64<1>, F64>(spec, args, kwargs);
        auto g = with_prefix("Green's function error: ",
                             [&] { return selfenergy::compute_green_function(omega, mo_energy, mu); });
        // With nmo = 2 and nfreq = 3, element [1, 2] of the returned [2, 3] array is buffer entry
        // 2 × 2 + 1 = 5.
        const std::size_t nfreq = omega.shape(0), nmo = mo_energy.shape(0);
        // Frequency-major values read column-major: element [n, w] at w * nmo + n.
        return py::object(to_numpy_fortran(std::move(g), {nmo, nfreq}));
    });
}

// Two Python entry points share this body. The template arguments give each its own name and
// message prefix, and each instantiation gets its own static ArgSpec, built on its first call.
template <const char* Name, const char* Prefix>
py::object sigma_c_fixed(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{Name, {"green_function", "p0_iw", "lpq", "freqs", "weights", "nocc"}, 6};
    return guarded([&] {
        auto [g, p0, lpq, freqs, weights, nocc] =
            parse<ArrayC128<2>, ArrayF64<3>, ArrayF64<3>, ArrayF64<1>, ArrayF64<1>, USize>(spec, args, kwargs);
        (void)nocc;
        // Prefix is one of the two constexpr arrays below, chosen by which Python name was called.
        auto sigma = with_prefix(Prefix, [&] {
            // Only the lengths of freqs and weights are passed, not their values. Per the
            // docstring, the quadrature weights are already folded into green_function.
            return selfenergy::compute_correlation_fixed(g, p0, lpq, freqs.shape(0), weights.shape(0));
        });
        return py::object(to_numpy(std::move(sigma)));
    });
}

// These are namespace-scope constexpr arrays so they can serve as template arguments of
// sigma_c_fixed, which string literals cannot do.
constexpr char kSigmaDiagonalName[] = "compute_sigma_c_diagonal";
constexpr char kSigmaDiagonalPrefix[] = "Correlation self-energy error: ";
constexpr char kSigmaFixedName[] = "compute_sigma_c_diagonal_fixed";
constexpr char kSigmaFixedPrefix[] = "Correlation self-energy (FIXED AC) error: ";

// Unlike sigma_c_fixed, this passes eta and the values of freqs and weights, since the docstring
// formula uses ε_m, η, ω_w and w_w directly.
py::object sigma_c_pyscf_cd(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_sigma_c_pyscf_cd", {"mo_energy", "eta", "p0_iw", "lpq", "freqs", "weights"}, 6};
    return guarded([&] {
        auto [mo_energy, eta, p0, lpq, freqs, weights] =
            parse<ArrayF64<1>, F64, ArrayF64<3>, ArrayF64<3>, ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        auto sigma = with_prefix("Correlation self-energy (PySCF CD) error: ", [&] {
            return selfenergy::compute_correlation_pyscf_cd(mo_energy, eta, p0, lpq, freqs, weights);
        });
        return py::object(to_numpy(std::move(sigma)));
    });
}

// sigma_c_iw is complex128 [n_mo, nfreq]. As in sigma_c_fixed, only the lengths of freqs and
// weights reach integrate_sigma_c.
py::object integrate_sigma_c(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"integrate_sigma_c", {"sigma_c_iw", "freqs", "weights"}, 3};
    return guarded([&] {
        auto [sigma_iw, freqs, weights] = parse<ArrayC128<2>, ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        // The prefix contains Σᶜ, so the Python message carries non-ASCII text, as the P₀ and
        // W(iω) prefixes also do.
        auto column = with_prefix("Σᶜ extraction error: ", [&] {
            return selfenergy::integrate_sigma_c(sigma_iw, freqs.shape(0), weights.shape(0));
        });
        return py::object(to_numpy(std::move(column)));
    });
}

// Four 1-D arrays go to qp::solve_qp_equation, and its qp_energies and z_factors are moved into
// the dict.
py::object solve_qp_equation(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"solve_qp_equation", {"mo_energy", "sigma_x", "sigma_c", "vxc"}, 4};
    return guarded([&] {
        auto [mo_energy, sigma_x, sigma_c, vxc] =
            parse<ArrayF64<1>, ArrayF64<1>, ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        auto r = with_prefix("QP solver error: ",
                             [&] { return qp::solve_qp_equation(mo_energy, sigma_x, sigma_c, vxc); });
        py::dict d;
        d["qp_energies"] = to_numpy(std::move(r.qp_energies));
        d["z_factors"] = to_numpy(std::move(r.z_factors));
        // A constant: nothing from the solver result is read for it, which matches the docstring's
        // 'always True' for the linearized equation.
        d["converged"] = py::bool_(true);
        return py::object(d);
    });
}

py::object spectroscopic_properties(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_spectroscopic_properties", {"qp_energies", "n_occ"}, 2};
    return guarded([&] {
        // n_occ is parsed as U64 rather than USize. The five result fields are copied out as
        // Python floats and ints.
        auto [qp_energies, n_occ] = parse<ArrayF64<1>, U64>(spec, args, kwargs);
        auto p = with_prefix("Spectroscopic properties error: ",
                             [&] { return qp::compute_spectroscopic_properties(qp_energies, n_occ); });
        py::dict d;
        d["ip"] = py::float_(p.ip);
        d["ea"] = py::float_(p.ea);
        d["gap"] = py::float_(p.gap);
        d["homo_index"] = py::int_(p.homo_index);
        d["lumo_index"] = py::int_(p.lumo_index);
        return py::object(d);
    });
}

// Takes only the Coulomb metric. Each field of the result goes back under a key of the same name,
// with arrays moved and scalars wrapped.
py::object screening_intermediates(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"debug_compute_screening_intermediates", {"coulomb_matrix"}, 1};
    return guarded([&] {
        auto [coulomb] = parse<ArrayF64<2>>(spec, args, kwargs);
        auto r = with_prefix("Debug screening failed: ", [&] { return dielectric::screening_intermediates(coulomb); });
        py::dict d;
        d["cholesky_success"] = py::bool_(r.cholesky_success);
        d["eigvals"] = to_numpy(std::move(r.eigvals));
        d["eigvecs"] = to_numpy(std::move(r.eigvecs));
        d["eigvals_thresholded"] = to_numpy(std::move(r.eigvals_thresholded));
        d["chol_v"] = to_numpy(std::move(r.chol_v));
        d["chol_reconstruction"] = to_numpy(std::move(r.chol_reconstruction));
        d["max_reconstruction_error"] = py::float_(r.max_reconstruction_error);
        return py::object(d);
    });
}

}  // namespace

// Each FunctionDef pairs the Python name with its docstring and with the handler above.
const FunctionDef kCorePolarizabilityP0Def{
    "compute_polarizability_p0",
    "compute_polarizability_p0(ia_p, mo_energy, mo_occ, freqs)\n--\n\n"
    "Compute RPA polarizability P₀(iω) on imaginary frequency axis (CD method)\n\n"
    "**Formula**: P⁰_PQ(iξ) = 4 Σᵢₐ (ia|P)(ia|Q) * εᵢₐ / (ω² + εᵢₐ²)\n\n"
    "# Arguments\n"
    "* `ia_P` - DF tensor (ia|P) [n_occ, n_virt, n_aux]\n"
    "* `mo_energy` - MO energies [n_mo] (Hartree)\n"
    "* `mo_occ` - MO occupations [n_mo] (occupied > 0.5, virtual < 0.5)\n"
    "* `freqs` - Imaginary frequencies [nfreq] (Hartree)\n\n"
    "# Returns\n"
    "P₀(iω) - [nfreq, n_aux, n_aux] (REAL-valued)\n\n"
    "# Validation\n"
    "* Element-wise match with PySCF contour-deformation response < 1e-10\n"
    "* Symmetry: |P₀ - P₀.T| < 1e-12\n\n"
    "# PySCF Reference\n"
    "`pyscf/gw/gw_cd.py::get_rho_response()`",
    polarizability_p0};

const FunctionDef kCoreScreeningWDef{
    "compute_screening_w",
    "compute_screening_w(p0, coulomb_matrix, freqs, v_sqrt=None)\n--\n\n"
    "Compute screened interaction W(iω) via RPA (CD method)\n\n"
    "**Formula**: W(iξ) = v^{1/2} [I - v^{1/2} P₀ v^{1/2}]^{-1} v^{1/2}\n\n"
    "# Arguments\n"
    "* `p0` - Polarizability P₀(iω) [nfreq, n_aux, n_aux]\n"
    "* `coulomb_matrix` - Coulomb metric v [n_aux, n_aux]\n"
    "* `freqs` - Imaginary frequencies [nfreq] (Hartree)\n"
    "* `v_sqrt` - Optional square-root factor of v [n_aux, n_aux] (default: symmetric square root of v)\n\n"
    "# Returns\n"
    "W(iω) - [nfreq, n_aux, n_aux] (REAL-valued!)",
    screening_w};

// Per the formula, each occupied Σˣ_i is minus a sum over a of quadratic forms in v⁻¹. A positive
// semi-definite v⁻¹ makes every form non-negative, which gives Σˣ_i ≤ 0.
const FunctionDef kCoreExchangeSelfenergyDef{
    "compute_exchange_selfenergy",
    "compute_exchange_selfenergy(ia_p, coulomb_matrix_inv, n_mo)\n--\n\n"
    "Compute exchange self-energy Σˣ diagonal\n\n"
    "# Formula\n"
    "Σˣ_i = -Σ_a Σ_PQ (ia|P) v⁻¹_PQ (ia|Q) for occupied orbitals i\n\n"
    "# Arguments\n"
    "* `ia_p` - DF tensor (ia|P) [n_occ, n_virt, n_aux]\n"
    "* `coulomb_matrix_inv` - Inverse Coulomb metric v⁻¹ [n_aux, n_aux]\n"
    "* `n_mo` - Total number of molecular orbitals\n\n"
    "# Returns\n"
    "Σˣ diagonal - [n_mo] (occupied orbitals have values, virtual orbitals are zero)\n\n"
    "# Validation\n"
    "* Occupied elements are ≤ 0 for a positive semi-definite metric inverse\n\n"
    "# PySCF Reference\n"
    "`pyscf/gw/gw_ac.py::kernel()` (exchange self-energy `vk`)",
    exchange_selfenergy};

// By the docstring formula, ω = 0.5i, μ = 0 and ε_n = -0.5 give G_n = 1 / (0.5 + 0.5i) = 1 - i.
const FunctionDef kCoreGreenFunctionDef{
    "compute_green_function",
    "compute_green_function(omega, mo_energy, chemical_potential)\n--\n\n"
    "Compute Green's function G(ω) at complex frequencies\n\n"
    "**Formula**: G_n(ω) = 1 / (ω + μ - ε_n)\n\n"
    "# Arguments\n"
    "* `omega` - Complex frequencies [nfreq] (complex128, Hartree)\n"
    "* `mo_energy` - MO energies [n_mo] (Hartree)\n"
    "* `chemical_potential` - Chemical potential μ (Hartree)\n\n"
    "# Returns\n"
    "G(ω) - [n_mo, nfreq] (complex128, column-major)\n\n"
    "# Validation\n"
    "* Inputs must be finite (no NaN/Inf)\n"
    "* Every element of the result is finite\n\n"
    "# Convention\n"
    "Callers pass -iω for occupied and +iω for virtual orbitals.",
    green_function};

// Builds a docstring by adjacent string-literal concatenation, so NAME and SUMMARY must be
// literals. The macro is undefined right after its two uses.
#define TAVREL_SIGMA_FIXED_DOC(NAME, SUMMARY)                                                              \
    NAME "(green_function, p0_iw, lpq, freqs, weights, nocc)\n--\n\n" SUMMARY "\n\n"                       \
         "**Formula**: Σᶜ_n = -(1/π) Σ_w Σ_m (n|W(iω_w)|m) G_m(iω_w), W = (I - P₀)⁻¹ - I\n\n"            \
         "# Arguments\n"                                                                                  \
         "* `green_function` - G(iω) [nfreq, n_mo] (complex128, quadrature weights folded in)\n"         \
         "* `p0_iw` - Polarizability P₀(iω) [nfreq, n_aux, n_aux]\n"                                      \
         "* `lpq` - DF tensor (P|pq) [n_aux, n_mo, n_mo]\n"                                               \
         "* `freqs` - Imaginary frequencies [nfreq]\n"                                                    \
         "* `weights` - Quadrature weights [nfreq]\n"                                                     \
         "* `nocc` - Number of occupied orbitals\n\n"                                                     \
         "# Returns\n"                                                                                    \
         "Σᶜ diagonal - [n_mo] (complex128, Hartree)"

// This entry and the next differ only in Python name, summary line and error prefix. Both run
// sigma_c_fixed with the same argument list.
const FunctionDef kCoreSigmaCDiagonalDef{
    "compute_sigma_c_diagonal",
    TAVREL_SIGMA_FIXED_DOC("compute_sigma_c_diagonal", "Compute correlation self-energy Σᶜ diagonal (FIXED VERSION)"),
    sigma_c_fixed<kSigmaDiagonalName, kSigmaDiagonalPrefix>};

const FunctionDef kCoreSigmaCDiagonalFixedDef{
    "compute_sigma_c_diagonal_fixed",
    TAVREL_SIGMA_FIXED_DOC("compute_sigma_c_diagonal_fixed",
                           "Compute correlation self-energy Σᶜ diagonal (FIXED version matching PySCF AC)"),
    sigma_c_fixed<kSigmaFixedName, kSigmaFixedPrefix>};

#undef TAVREL_SIGMA_FIXED_DOC

// With the docstring's emo, ε_n = -0.5 and ε_m = 0.2 give sign(-0.7) = -1, so emo = -0.2 + iη.
const FunctionDef kCoreSigmaCPyscfCdDef{
    "compute_sigma_c_pyscf_cd",
    "compute_sigma_c_pyscf_cd(mo_energy, eta, p0_iw, lpq, freqs, weights)\n--\n\n"
    "Compute correlation self-energy Σᶜ using PySCF CD formula\n\n"
    "**Formula**: Σᶜ_n = -(1/π) Σ_w Σ_m (n|W(iω_w)|m) w_w emo / (emo² + ω_w²), emo = -ε_m - iη·sign(ε_n - ε_m)\n\n"
    "# Arguments\n"
    "* `mo_energy` - MO energies [n_mo] (Hartree)\n"
    "* `eta` - Broadening η (Hartree)\n"
    "* `p0_iw` - Polarizability P₀(iω) [nfreq, n_aux, n_aux]\n"
    "* `lpq` - DF tensor (P|pq) [n_aux, n_mo, n_mo]\n"
    "* `freqs` - Imaginary frequencies [nfreq] (Hartree)\n"
    "* `weights` - Quadrature weights [nfreq]\n\n"
    "# Returns\n"
    "Σᶜ diagonal - [n_mo] (complex128, Hartree)",
    sigma_c_pyscf_cd};

// The docstring expects sigma_c_iw already scaled by -1/π, whereas the correlation kernels above
// apply -(1/π) themselves.
const FunctionDef kCoreIntegrateSigmaCDef{
    "integrate_sigma_c",
    "integrate_sigma_c(sigma_c_iw, freqs, weights)\n--\n\n"
    "Extract correlation self-energy at ω=0 from imaginary frequency data\n\n"
    "# Arguments\n"
    "* `sigma_c_iw` - Σᶜ(iω) [n_mo, nfreq] (complex128, normalised by -1/π)\n"
    "* `freqs` - Imaginary frequencies [nfreq]\n"
    "* `weights` - Quadrature weights [nfreq]\n\n"
    "# Returns\n"
    "Σᶜ(ω=0) - [n_mo] (complex128)",
    integrate_sigma_c};

// For example, ε_HF = -0.6, Σˣ = -0.3, Σᶜ = 0.05 and V_xc = -0.35 give E_QP = -0.6 - 0.3 + 0.05 +
// 0.35 = -0.5 Hartree.
const FunctionDef kCoreSolveQpEquationDef{
    "solve_qp_equation",
    "solve_qp_equation(mo_energy, sigma_x, sigma_c, vxc)\n--\n\n"
    "Solve quasiparticle equation (linearized G₀W₀)\n\n"
    "**Formula**: E_QP = ε_HF + Σˣ + Σᶜ - V_xc\n\n"
    "# Arguments\n"
    "* `mo_energy` - HF eigenvalues [n_mo] (Hartree)\n"
    "* `sigma_x` - Exchange self-energy diagonal [n_mo] (Hartree)\n"
    "* `sigma_c` - Correlation self-energy diagonal [n_mo] (Hartree, real part)\n"
    "* `vxc` - Exchange-correlation potential diagonal [n_mo] (Hartree)\n\n"
    "# Returns\n"
    "Dictionary with keys:\n"
    "* qp_energies - np.ndarray[float64] [n_mo] (Hartree)\n"
    "* z_factors - np.ndarray[float64] [n_mo] (all 1.0 for G₀W₀)\n"
    "* converged - bool (always True for linearized G₀W₀)\n\n"
    "# Validation\n"
    "* Element-wise match PySCF < 1e-8 Ha (< 0.01 eV)\n"
    "* All energies finite\n"
    "* HOMO < LUMO (positive gap)\n\n"
    "# PySCF Reference\n"
    "`pyscf/gw/gw_ac.py::kernel()` lines 112-125 (linearized branch)",
    solve_qp_equation};

// Following the docstring's relations, E_HOMO = -0.5 and E_LUMO = 0.1 give IP = 0.5, EA = -0.1 and
// gap = 0.5 - (-0.1) = 0.6.
const FunctionDef kCoreSpectroscopicPropertiesDef{
    "compute_spectroscopic_properties",
    "compute_spectroscopic_properties(qp_energies, n_occ)\n--\n\n"
    "Compute spectroscopic properties from QP energies\n\n"
    "# Arguments\n"
    "* `qp_energies` - Quasiparticle energies [n_mo] (Hartree)\n"
    "* `n_occ` - Number of occupied orbitals\n\n"
    "# Returns\n"
    "Dictionary with keys:\n"
    "* ip - Ionization potential (eV)\n"
    "* ea - Electron affinity (eV)\n"
    "* gap - Fundamental gap (eV)\n"
    "* homo_index - HOMO orbital index (int)\n"
    "* lumo_index - LUMO orbital index (int)\n\n"
    "# PySCF Compatibility\n"
    "Results match PySCF definition:\n"
    "* IP = -E_HOMO (positive value)\n"
    "* EA = -E_LUMO (negative value for stable molecules)\n"
    "* gap = IP - EA = E_LUMO - E_HOMO (positive)",
    spectroscopic_properties};

// An eigenvalue of -3e-16 is raised to 1e-14 by the threshold. Its column of chol_v is then scaled
// by √1e-14 = 1e-7 rather than becoming NaN.
const FunctionDef kCoreDebugScreeningIntermediatesDef{
    "debug_compute_screening_intermediates",
    "debug_compute_screening_intermediates(coulomb_matrix)\n--\n\n"
    "Export intermediate values for debugging W(iω) calculation\n\n"
    "# Arguments\n"
    "* `coulomb_matrix` - DF Coulomb metric v [n_aux, n_aux]\n\n"
    "# Returns\n"
    "Dictionary with keys:\n"
    "* cholesky_success - bool, whether v admits a Cholesky factorisation\n"
    "* eigvals - eigenvalues of v [n_aux] (ascending)\n"
    "* eigvecs - eigenvectors of v [n_aux, n_aux] (column k for eigvals[k])\n"
    "* eigvals_thresholded - max(eigvals, 1e-14) [n_aux]\n"
    "* chol_v - square-root factor eigvecs · diag(√eigvals_thresholded) [n_aux, n_aux]\n"
    "* chol_reconstruction - chol_v · chol_v.T [n_aux, n_aux]\n"
    "* max_reconstruction_error - max |chol_reconstruction - v|",
    screening_intermediates};

}  // namespace tavrel::bind
