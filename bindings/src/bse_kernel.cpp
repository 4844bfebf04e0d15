// tavrel.bse.BSETDAKernel and tavrel.bse.DavidsonConfig.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "bindings/common/arrays.hpp"
#include "bindings/common/instance.hpp"
#include "bindings/src/entries.hpp"
#include "bse/davidson.hpp"
#include "bse/kernel.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"

namespace tavrel::bind {

namespace {

using bse::BSETDAKernel;
using bse::DavidsonConfig;

// ---- DavidsonConfig -------------------------------------------------------------------------------

// A residual tolerance or level shift that is NaN, infinite or negative is refused (ValueError): the
// value is written as Python writes floats ("nan", "-inf", "-0.5").
void check_setting(const char* name, double value) {
    // Only finite values at or above zero return here. NaN fails isfinite, so it needs no separate
    // test, and -0.0 compares equal to 0.0 and is accepted. For example, 1e-5 passes, while -0.5
    // or inf fall through to the error.
    if (std::isfinite(value) && value >= 0.0) return;
    // The value is formatted through Python's repr of a float rather than std::to_string, so the
    // message shows the same text the caller would see in Python.
    raise_value_error(std::string(name) + " must be a finite number >= 0, got " +
                      py::repr(py::float_(value)).cast<std::string>());
}

// Argument converter for parse. It names the C++ type an argument becomes and how a Python object
// turns into it. Subclass instances pass the isinstance test.
struct ConfigArg {
    using type = DavidsonConfig;
    static type convert(py::handle h) {
        if (!py::isinstance<DavidsonConfig>(h))
            throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'PyDavidsonConfig'"};
        const DavidsonConfig* c = initialised_value<DavidsonConfig>(h);
        // A null pointer means the Python object holds no constructed config. It is reported as a
        // conversion TypeError instead of being dereferenced.
        if (c == nullptr) throw ConversionTypeError{"the DavidsonConfig object is not initialised"};
        // The config is returned by value, so the solve works on its own copy of the settings.
        return *c;
    }
};

// All five arguments are optional. Missing values take these defaults: 3 roots, 100 iterations,
// 1e-5 tolerance, a 0.001 shift, and max_space of 20 times n_roots, so n_roots=4 alone gives
// max_space 80. Both floats are checked before the struct is built, so an invalid one raises
// without creating an object.
DavidsonConfig config_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"DavidsonConfig.__init__",
                              {"n_roots", "max_iter", "max_space", "tol_residual", "level_shift"},
                              0};
    auto [n_roots, max_iter, max_space, tol, shift] =
        parse<Maybe<U64>, Maybe<U64>, Opt<U64>, Maybe<F64>, Maybe<F64>>(spec, args, kwargs);
    // n is fixed first because the max_space default depends on it.
    const std::uint64_t n = n_roots.value_or(3);
    const double tol_residual = tol.value_or(1e-5), level_shift = shift.value_or(0.001);
    check_setting("tol_residual", tol_residual);
    check_setting("level_shift", level_shift);
    // Fields follow DavidsonConfig's aggregate order. The fifth value, 1e-12, is fixed here and
    // cannot be set from Python.
    return DavidsonConfig{n,
                          max_iter.value_or(100),
                          max_space ? *max_space : 20 * n,  // wraps like any unsigned product
                          tol_residual,
                          1e-12,
                          level_shift};
}

// Only n_roots, max_iter, max_space and tol_residual appear. The tolerance goes through
// numfmt::exp_shortest, while the integers use std::to_string.
std::string config_repr(const DavidsonConfig& c) {
    return "DavidsonConfig(n_roots=" + std::to_string(c.n_roots) + ", max_iter=" + std::to_string(c.max_iter) +
           ", max_space=" + std::to_string(c.max_space) + ", tol_residual=" + numfmt::exp_shortest(c.tol_residual) +
           ")";
}

// Properties and __repr__ reach the wrapped value only through these helpers, which pass the class
// and member name to self_value along with the handle.
const DavidsonConfig& config_of(py::handle self, const char* member) {
    return self_value<DavidsonConfig>(self, "DavidsonConfig", member);
}
const BSETDAKernel& kernel_of(py::handle self, const char* member) {
    return self_value<BSETDAKernel>(self, "BSETDAKernel", member);
}

// disable_function_signatures stops pybind11 from generating its own signature line, so the
// "name(args)\n--\n\n" block at the start of each docstring is what Python reads as the text
// signature. The options object restores the previous setting when it leaves scope.
py::handle make_davidson_config_class(py::module_& scope) {
    py::options options;
    options.disable_function_signatures();
    py::class_<DavidsonConfig> cls(
        scope, "DavidsonConfig",
        "DavidsonConfig(n_roots=3, max_iter=100, max_space=None, tol_residual=1e-5, level_shift=0.001)\n--\n\n"
        "Python wrapper for BSE-TDA kernel configuration");
    // The factory takes raw args and kwargs, so parse, not pybind11, matches the arguments and
    // reports mismatches. config_new runs inside guarded_value.
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
        return guarded_value<DavidsonConfig>([&] { return config_new(args, kwargs); });
    }),
            "__init__(self, n_roots=3, max_iter=100, max_space=None, tol_residual=1e-5, level_shift=0.001)\n--\n\n");
    cls.def_static(
        "with_n_roots",
        [](const py::args& args, const py::kwargs& kwargs) {
            return guarded_value<DavidsonConfig>([&] {
                // The spec is a function-local static, built on the first call. n_roots is the one
                // required argument, and every other setting comes from
                // DavidsonConfig::with_n_roots.
                static const ArgSpec spec{"with_n_roots", {"n_roots"}, 1};
                auto [n] = parse<U64>(spec, args, kwargs);
                return DavidsonConfig::with_n_roots(n);
            });
        },
        "with_n_roots(n_roots)\n--\n\nCreate configuration with default settings for n_roots");
    cls.def_static(
        "tight",
        [](const py::args& args, const py::kwargs& kwargs) {
            // tight takes no arguments. no_args refuses any positional or keyword argument before
            // the preset is built.
            no_args("tight", args, kwargs);
            return DavidsonConfig::tight();
        },
        "tight()\n--\n\nCreate configuration for tight convergence");
    // These are read-only properties. level_shift and the fixed fifth field have no getter.
    cls.def_property_readonly("n_roots", [](py::handle self) { return config_of(self, "n_roots").n_roots; });
    cls.def_property_readonly("max_iter", [](py::handle self) { return config_of(self, "max_iter").max_iter; });
    cls.def_property_readonly("max_space", [](py::handle self) { return config_of(self, "max_space").max_space; });
    cls.def_property_readonly("tol_residual", [](py::handle self) { return config_of(self, "tol_residual").tol_residual; });
    cls.def("__repr__", [](py::handle self) { return config_repr(config_of(self, "__repr__")); });
    return cls;
}

// ---- BSETDAKernel ---------------------------------------------------------------------------------

BSETDAKernel kernel_new(const py::args& args, const py::kwargs& kwargs) {
    // There are nine parameters, and the first eight are required; only spin may be left out, and
    // it defaults to "singlet".
    static const ArgSpec spec{"BSETDAKernel.__init__",
                              {"nocc", "nvirt", "naux", "delta_qp", "df_ia", "df_ij", "df_ab", "w0", "spin"},
                              8};
    auto [nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab, w0, spin] =
        parse<U64, U64, U64, ArrayF64<1>, ArrayF64<2>, ArrayF64<2>, ArrayF64<2>, ArrayF64<2>, Maybe<Str>>(spec, args,
                                                                                                          kwargs);
    const std::string spin_text = spin.value_or("singlet");
    // Case folding goes through Python's str.lower, so Unicode rules apply: "Triplet" becomes
    // "triplet" and matches. The error text still quotes the caller's original spelling.
    const std::string lower = py::str(spin_text).attr("lower")().cast<std::string>();
    // An empty result means the lower-cased text names no known spin. It becomes a ValueError
    // before any memory check or array copy.
    const auto spin_type = bse::spin_from_lowercase(lower);
    if (!spin_type) raise_value_error("Unknown spin type: " + spin_text + ". Use 'singlet' or 'triplet'");
    // The kernel keeps its own copies of the arrays (and df_ij·w0): refused before copying when they
    // cannot fit, naming the argument; shape errors follow from the core.
    memory::Footprint need;
    // Bytes are counted per dimension under the argument's name, so require() refuses an oversized
    // request before to_owned copies anything. df_ij is charged at twice the element size, once
    // for its copy and once for df_ij·w0. For example, df_ia of shape (1000, 50) adds 50,000
    // doubles.
    need.add(sizeof(double), {{"delta_qp", delta_qp.shape(0)}})
        .add(sizeof(double), {{"df_ia", df_ia.shape(0)}, {"df_ia", df_ia.shape(1)}})
        .add(2 * sizeof(double), {{"df_ij", df_ij.shape(0)}, {"df_ij", df_ij.shape(1)}})
        .add(sizeof(double), {{"df_ab", df_ab.shape(0)}, {"df_ab", df_ab.shape(1)}})
        .add(sizeof(double), {{"w0", w0.shape(0)}, {"w0", w0.shape(1)}})
        .require();
    // Errors from create carry this prefix. Shape mismatches between the arrays are detected
    // there, after the footprint check has passed.
    return with_prefix("Failed to create BSE-TDA kernel: ", [&] {
        return BSETDAKernel::create(nocc, nvirt, naux, delta_qp.to_vector(), df_ia.to_owned(), df_ij.to_owned(),
                                    df_ab.to_owned(), w0.to_owned(), *spin_type);
    });
}

std::string kernel_repr(const BSETDAKernel& k) {
    return "BSETDAKernel(nocc=" + std::to_string(k.nocc()) + ", nvirt=" + std::to_string(k.nvirt()) +
           ", naux=" + std::to_string(k.naux()) + ", dimension=" + std::to_string(k.dimension()) + ")";
}

// The trial vector is copied into a std::vector before the core call. Parse failures and core
// errors both surface as Python exceptions through guarded.
py::object apply_hamiltonian(const BSETDAKernel& k, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"apply_hamiltonian", {"x"}, 1};
        auto [x] = parse<ArrayF64<1>>(spec, args, kwargs);
        std::vector<double> xv = x.to_vector();
        auto y = with_prefix("Failed to apply Hamiltonian: ", [&] { return bse::apply_hamiltonian_vector(k, xv); });
        return py::object(to_numpy(std::move(y)));
    });
}

// Unlike the single-vector path, the two-dimensional view goes straight to apply_hamiltonian_block
// without first being copied into a vector.
py::object apply_hamiltonian_batch(const BSETDAKernel& k, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"apply_hamiltonian_batch", {"x_batch"}, 1};
        auto [x] = parse<ArrayF64<2>>(spec, args, kwargs);
        auto y = with_prefix("Failed to apply Hamiltonian batch: ", [&] { return bse::apply_hamiltonian_block(k, x); });
        return py::object(to_numpy(std::move(y)));
    });
}

// The summary is computed from converged and residual_norms before anything is moved. Only
// eigenvalues and eigenvectors are moved out, into NumPy arrays, while converged and
// residual_norms become plain Python lists.
py::dict result_to_dict(bse::DavidsonResult&& r) {
    const bse::DavidsonSummary summary = bse::summarize(r.converged, r.residual_norms);
    py::dict d;
    d["eigenvalues"] = to_numpy(std::move(r.eigenvalues));
    d["eigenvectors"] = to_numpy(std::move(r.eigenvectors));
    py::list converged;
    for (bool c : r.converged) converged.append(py::bool_(c));
    d["converged"] = converged;
    d["iterations"] = py::int_(r.iterations);
    py::list residuals;
    for (double v : r.residual_norms) residuals.append(py::float_(v));
    d["residual_norms"] = residuals;
    d["all_converged"] = py::bool_(summary.all_converged);
    d["n_converged"] = py::int_(summary.n_converged);
    d["max_residual"] = py::float_(summary.max_residual);
    return d;
}

py::object solve_with(const BSETDAKernel& k, const DavidsonConfig& config) {
    // A basis too small for the solver to work in is refused before it runs, naming what it needs.
    const std::uint64_t need = bse::minimum_max_space(config.n_roots, k.dimension());
    // A max_space larger than the kernel dimension counts only as the dimension. Example:
    // dimension 10, max_space 60 and a need of 12 compare 10 < 12 and raise.
    if (std::min<std::uint64_t>(config.max_space, k.dimension()) < need)
        raise_value_error(bse::max_space_error(config.max_space, config.n_roots, need));
    // run_davidson is reached only after the size check, and its errors get this prefix.
    auto result = with_prefix("Davidson solver failed: ", [&] { return bse::run_davidson(k, config); });
    return result_to_dict(std::move(result));
}

// solve requires n_roots. It takes every other setting from DavidsonConfig::with_n_roots, not from
// the literals used by solve_davidson.
py::object solve(const BSETDAKernel& k, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"solve", {"n_roots"}, 1};
        auto [n_roots] = parse<U64>(spec, args, kwargs);
        return solve_with(k, DavidsonConfig::with_n_roots(n_roots));
    });
}

// All three arguments are optional. max_space is always 20 times n_roots and the level shift is
// the constant 0.001, so only tol_residual needs checking.
py::object solve_davidson(const BSETDAKernel& k, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"solve_davidson", {"n_roots", "max_iter", "tol_residual"}, 0};
        auto [n_roots, max_iter, tol] = parse<Maybe<U64>, Maybe<U64>, Maybe<F64>>(spec, args, kwargs);
        const std::uint64_t n = n_roots.value_or(3);
        const double tol_residual = tol.value_or(1e-5);
        check_setting("tol_residual", tol_residual);
        // With n_roots=6 this config gets max_space 120, which solve_with then compares against
        // the kernel dimension.
        return solve_with(k, DavidsonConfig{n, max_iter.value_or(100), 20 * n, tol_residual, 1e-12, 0.001});
    });
}

py::object solve_davidson_with_config(const BSETDAKernel& k, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"solve_davidson_with_config", {"config"}, 1};
        // ConfigArg copies the caller's DavidsonConfig before solve_with reads it.
        auto [config] = parse<ConfigArg>(spec, args, kwargs);
        return solve_with(k, config);
    });
}

py::handle make_kernel_class(py::module_& scope) {
    py::options options;
    options.disable_function_signatures();
    py::class_<BSETDAKernel> cls(
        scope, "BSETDAKernel",
        "BSETDAKernel(nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab, w0, spin=\"singlet\")\n--\n\n"
        "Python wrapper for BSE-TDA kernel\n\n"
        "Matrix-free BSE-TDA kernel for computing optical excitations.");
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
        // kernel_new runs inside guarded_value, so spin, memory and core construction failures all
        // raise from __init__.
        return guarded_value<BSETDAKernel>([&] { return kernel_new(args, kwargs); });
    }),
            "__init__(self, nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab, w0, spin=\"singlet\")\n--\n\n");
    // Each accessor is cast to std::uint64_t, so Python receives a non-negative int.
    cls.def_property_readonly(
        "dimension", [](py::handle self) { return static_cast<std::uint64_t>(kernel_of(self, "dimension").dimension()); },
        "Get the BSE Hamiltonian dimension (nocc * nvirt)");
    cls.def_property_readonly(
        "nocc", [](py::handle self) { return static_cast<std::uint64_t>(kernel_of(self, "nocc").nocc()); },
        "Get number of occupied orbitals");
    cls.def_property_readonly(
        "nvirt", [](py::handle self) { return static_cast<std::uint64_t>(kernel_of(self, "nvirt").nvirt()); },
        "Get number of virtual orbitals");
    cls.def_property_readonly(
        "naux", [](py::handle self) { return static_cast<std::uint64_t>(kernel_of(self, "naux").naux()); },
        "Get number of auxiliary functions");
    cls.def("__repr__", [](py::handle self) { return kernel_repr(kernel_of(self, "__repr__")); });
    // checked_method receives the class and member name with each free function; the functions
    // themselves take the kernel as a const reference.
    cls.def("apply_hamiltonian", checked_method(&apply_hamiltonian, "BSETDAKernel", "apply_hamiltonian"),
            "apply_hamiltonian(self, x)\n--\n\n"
            "Apply BSE-TDA Hamiltonian to a trial vector\n\n"
            "Args:\n    x: Trial vector [nocc * nvirt]\n\n"
            "Returns:\n    y = H @ x [nocc * nvirt]");
    cls.def("apply_hamiltonian_batch", checked_method(&apply_hamiltonian_batch, "BSETDAKernel", "apply_hamiltonian_batch"),
            "apply_hamiltonian_batch(self, x_batch)\n--\n\n"
            "Apply BSE-TDA Hamiltonian to multiple trial vectors\n\n"
            "Args:\n    x_batch: Trial vectors [nocc * nvirt, n_vectors]\n\n"
            "Returns:\n    Y = H @ X [nocc * nvirt, n_vectors]");
    cls.def("solve_davidson", checked_method(&solve_davidson, "BSETDAKernel", "solve_davidson"),
            "solve_davidson(self, n_roots=3, max_iter=100, tol_residual=1e-5)\n--\n\n"
            "Solve BSE-TDA eigenvalue problem using Davidson iteration\n\n"
            "Args:\n"
            "    n_roots: Number of lowest eigenvalues to compute (default: 3)\n"
            "    max_iter: Maximum iterations (default: 100)\n"
            "    tol_residual: Convergence tolerance (default: 1e-5)\n\n"
            "Returns:\n"
            "    Dictionary with keys:\n"
            "    - eigenvalues: Excitation energies [n_roots]\n"
            "    - eigenvectors: Exciton wavefunctions [n_trans, n_roots]\n"
            "    - converged: List of convergence flags\n"
            "    - iterations: Number of iterations performed\n"
            "    - residual_norms: Final residual norms\n"
            "    - all_converged: True if all roots converged");
    cls.def("solve_davidson_with_config", checked_method(&solve_davidson_with_config, "BSETDAKernel", "solve_davidson_with_config"),
            "solve_davidson_with_config(self, config)\n--\n\nSolve with PyDavidsonConfig");
    cls.def("solve", checked_method(&solve, "BSETDAKernel", "solve"),
            "solve(self, n_roots)\n--\n\n"
            "Convenience method: solve with default configuration\n\n"
            "Args:\n    n_roots: Number of eigenvalues to compute\n\n"
            "Returns:\n    Dictionary with eigenvalues, eigenvectors, and convergence info");
    return cls;
}

}  // namespace

py::handle bse_kernel_class(py::module_& scope) {
    // cache is a function-local static, so the same handle object is passed to class_once on every
    // call, and make_kernel_class is only invoked through it.
    static py::handle cache;
    return class_once("BSETDAKernel", cache, [&] { return make_kernel_class(scope); });
}

py::handle davidson_config_class(py::module_& scope) {
    // Same arrangement as for BSETDAKernel, with its own static cache.
    static py::handle cache;
    return class_once("DavidsonConfig", cache, [&] { return make_davidson_config_class(scope); });
}

}  // namespace tavrel::bind
