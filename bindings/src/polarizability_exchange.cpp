// tavrel's polarizability and exchange entries: the inverse dielectric matrix, and the legacy RI
// interface whose core routines were never implemented (the working ones live in tavrel_core).
#include <cstdint>
#include <limits>
#include <string>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "common/numfmt.hpp"
#include "dielectric/epsilon_inverse.hpp"
#include "dielectric/polarizability.hpp"
#include "logging/logging.hpp"
#include "selfenergy/exchange.hpp"

namespace tavrel::bind {

namespace {

// The NotImplementedError is set as the pending Python error, then error_already_set carries it up
// unchanged. [[noreturn]] lets a lambda declared to return py::object end on this call without a
// return statement.
[[noreturn]] void raise_not_implemented(const std::string& text) {
    PyErr_SetString(PyExc_NotImplementedError, text.c_str());
    throw py::error_already_set();
}

py::object epsilon_inverse(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_epsilon_inverse", {"epsilon"}, 1};
    // Every entry in this file runs inside guarded and parses its arguments through an ArgSpec
    // before doing any work.
    return guarded([&] {
        auto [epsilon] = parse<ArrayF64<2>>(spec, args, kwargs);
        (void)logging::init_logging();
        auto inv = with_prefix("Failed to compute epsilon inverse: ",
                               [&] { return dielectric::compute_epsilon_inverse(epsilon); });
        return py::object(to_numpy(std::move(inv)));
    });
}

// Of the six names, eta is parsed as Opt<F64>, so it may be left out. The three frequency
// arguments are parsed and then discarded.
py::object legacy_polarizability_p0(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{
        "compute_polarizability_p0", {"df_ia", "e_occ", "e_virt", "omega_real", "omega_imag", "eta"}, 5};
    return guarded([&]() -> py::object {
        auto [df_ia, e_occ, e_virt, omega_real, omega_imag, eta] =
            parse<ArrayF64<2>, ArrayF64<1>, ArrayF64<1>, F64, F64, Opt<F64>>(spec, args, kwargs);
        (void)omega_real, (void)omega_imag, (void)eta;
        (void)logging::init_logging();
        const std::size_t n_trans = df_ia.shape(0);
        // Formed without wrap-around: two long (for example broadcast) energy arrays must not pass for
        // a match of a short df_ia.
        const unsigned __int128 n_pairs = static_cast<unsigned __int128>(e_occ.shape(0)) * e_virt.shape(0);
        if (n_pairs != n_trans)
            raise_value_error("Dimension mismatch: n_trans=" + std::to_string(n_trans) +
                              " != nocc*nvirt=" + numfmt::decimal(n_pairs));
        // The shape check runs first, so a mismatch surfaces as ValueError before the core routine
        // is reached.
        dielectric::legacy_polarizability_ri();
    });
}

// Only omega_list's length and df_ia's column count are used. An empty omega_list skips the core
// call entirely.
py::object legacy_polarizability_batch(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{
        "compute_polarizability_batch", {"df_ia", "e_occ", "e_virt", "omega_list", "broadening"}, 5};
    return guarded([&] {
        auto [df_ia, e_occ, e_virt, omega_list, broadening] =
            parse<ArrayF64<2>, ArrayF64<1>, ArrayF64<1>, ArrayF64<1>, F64>(spec, args, kwargs);
        (void)e_occ, (void)e_virt, (void)broadening;
        (void)logging::init_logging();
        const std::size_t n_aux = df_ia.shape(1), n_freq = omega_list.shape(0);
        if (n_freq > 0) dielectric::legacy_polarizability_ri();
        // The cap is the largest signed 64-bit count, taken as unsigned for the comparison.
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Comparing n_aux with kMax / n_aux tests n_aux² > kMax without forming the product, which
        // could wrap. The n_aux > 0 guard avoids dividing by zero. Example: n_aux = 2^32 gives
        // kMax / n_aux = 2^31 − 1, which is smaller than n_aux, so it panics.
        if (n_aux > 0 && n_aux > kMax / n_aux)
            throw Panic("array shape (0, " + std::to_string(n_aux) + ", " + std::to_string(n_aux) +
                        ") overflows the addressable element count");
        // With an empty omega_list and n_aux = 3, the result is a complex array of shape (0, 3,
        // 3).
        return py::object(to_numpy(Array<cplx>({0, n_aux, n_aux})));
    });
}

py::object legacy_exchange_matrix(const py::args& args, const py::kwargs& kwargs, const char* name) {
    // The spec is built per call rather than static, because it carries the caller's name. A
    // static one would keep the first caller's name for both entries.
    const ArgSpec spec{name, {"df_3c_mo", "df_metric_inv", "nocc"}, 3};
    return guarded([&]() -> py::object {
        auto [df_3c_mo, df_metric_inv, nocc] = parse<ArrayF64<3>, ArrayF64<2>, U64>(spec, args, kwargs);
        (void)df_3c_mo, (void)df_metric_inv, (void)nocc;
        (void)logging::init_logging();
        selfenergy::legacy_exchange_ri();
    });
}

py::object legacy_exchange_matrix_ri(const py::args& args, const py::kwargs& kwargs) {
    // Each wrapper passes its own Python-visible name, so parse errors name the function that was
    // called.
    return legacy_exchange_matrix(args, kwargs, "compute_exchange_matrix_ri");
}

py::object legacy_exchange_diagonal_ri(const py::args& args, const py::kwargs& kwargs) {
    return legacy_exchange_matrix(args, kwargs, "compute_exchange_diagonal_ri");
}

py::object legacy_exchange_symmetric(const py::args& args, const py::kwargs& kwargs) {
    // The second argument's keyword name is `_nocc`, matching the signature line in its docstring.
    static const ArgSpec spec{"compute_exchange_symmetric", {"df_3c_mo_sym", "_nocc"}, 2};
    return guarded([&]() -> py::object {
        auto [df_3c_mo_sym, nocc] = parse<ArrayF64<3>, U64>(spec, args, kwargs);
        (void)df_3c_mo_sym, (void)nocc;
        (void)logging::init_logging();
        // The arguments are parsed before raising, so wrong argument types are still reported as
        // parse errors rather than NotImplementedError.
        raise_not_implemented(
            "Exchange self-energy computation is under re-implementation (Story S3-4). Please use PySCF directly for "
            "now.");
    });
}

}  // namespace

const FunctionDef kEpsilonInverseDef{"compute_epsilon_inverse",
                                     "compute_epsilon_inverse(epsilon)\n--\n\n"
                                     "Compute inverse dielectric matrix ε^(-1) for screening\n\n"
                                     "Args:\n"
                                     "    epsilon: Dielectric matrix of shape (n_aux, n_aux)\n\n"
                                     "Returns:\n"
                                     "    Inverse dielectric matrix ε^(-1)",
                                     epsilon_inverse};

// The signature line shows eta=None, matching its Opt<F64> parse.
const FunctionDef kLegacyPolarizabilityP0Def{
    "compute_polarizability_p0",
    "compute_polarizability_p0(df_ia, e_occ, e_virt, omega_real, omega_imag, eta=None)\n--\n\n"
    "Compute independent-particle polarizability P0(ω) using DF tensors\n\n"
    "Args:\n"
    "    df_ia: DF tensor (ia|P) of shape (n_trans, n_aux) where n_trans = nocc * nvirt\n"
    "    e_occ: Occupied orbital energies\n"
    "    e_virt: Virtual orbital energies  \n"
    "    omega_real: Real part of frequency\n"
    "    omega_imag: Imaginary part of frequency (broadening)\n"
    "    eta: Additional broadening parameter (default: 1e-4)\n\n"
    "Returns:\n"
    "    P0 matrix of shape (n_aux, n_aux) as complex array",
    legacy_polarizability_p0};

// The signature line is what introspection reports for the batch entry.
const FunctionDef kLegacyPolarizabilityBatchDef{
    "compute_polarizability_batch",
    "compute_polarizability_batch(df_ia, e_occ, e_virt, omega_list, broadening)\n--\n\n"
    "Compute multiple polarizabilities P0(ω) at different frequencies\n\n"
    "Args:\n"
    "    df_ia: DF tensor (ia|P) of shape (n_trans, n_aux)\n"
    "    e_occ: Occupied orbital energies\n"
    "    e_virt: Virtual orbital energies\n"
    "    omega_list: List of frequencies (real parts)\n"
    "    broadening: Imaginary broadening parameter\n\n"
    "Returns:\n"
    "    3D array of shape (n_freq, n_aux, n_aux) with P0 matrices",
    legacy_polarizability_batch};

// kLegacyExchangeMatrixRiDef and kLegacyExchangeDiagonalRiDef both route to legacy_exchange_matrix
// with their own names.
const FunctionDef kLegacyExchangeMatrixRiDef{
    "compute_exchange_matrix_ri",
    "compute_exchange_matrix_ri(df_3c_mo, df_metric_inv, nocc)\n--\n\n"
    "Compute exchange self-energy matrix using RI/DF\n\n"
    "Args:\n"
    "    df_3c_mo: Three-center DF integrals in MO basis, shape (n_mo, n_mo, n_aux)\n"
    "    df_metric_inv: Inverse of the DF metric matrix, shape (n_aux, n_aux)\n"
    "    nocc: Number of occupied orbitals\n\n"
    "Returns:\n"
    "    Exchange self-energy matrix Σˣ, shape (n_mo, n_mo)",
    legacy_exchange_matrix_ri};

const FunctionDef kLegacyExchangeDiagonalRiDef{
    "compute_exchange_diagonal_ri",
    "compute_exchange_diagonal_ri(df_3c_mo, df_metric_inv, nocc)\n--\n\n"
    "Compute diagonal elements of exchange self-energy using RI/DF\n\n"
    "Args:\n"
    "    df_3c_mo: Three-center DF integrals in MO basis, shape (n_mo, n_mo, n_aux)\n"
    "    df_metric_inv: Inverse of the DF metric matrix, shape (n_aux, n_aux)\n"
    "    nocc: Number of occupied orbitals\n\n"
    "Returns:\n"
    "    Diagonal elements of Σˣ, shape (n_mo,)",
    legacy_exchange_diagonal_ri};

const FunctionDef kLegacyExchangeSymmetricDef{
    "compute_exchange_symmetric",
    "compute_exchange_symmetric(df_3c_mo_sym, _nocc)\n--\n\n"
    "Compute exchange self-energy using symmetrized DF tensors\n\n"
    "Args:\n"
    "    df_3c_mo_sym: Symmetrized three-center DF integrals in MO basis, shape (n_mo, n_mo, n_aux)\n"
    "    nocc: Number of occupied orbitals\n\n"
    "Returns:\n"
    "    Exchange self-energy matrix Σˣ, shape (n_mo, n_mo)",
    legacy_exchange_symmetric};

}  // namespace tavrel::bind
