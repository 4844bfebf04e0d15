// tavrel_core.validation: the classes BenchmarkResult and ValidationStats and the statistics functions.
#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/instance.hpp"
#include "bindings/src/entries.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "validation/gw100.hpp"
#include "validation/statistics.hpp"

namespace tavrel::bind {

namespace {

namespace val = tavrel::validation;

// Holds the record behind a BenchmarkResult; every getter and method holds a SharedBorrow on
// borrow while it reads record.
struct PyBenchmarkResult {
    val::BenchmarkRecord record;
    BorrowFlag borrow;
};

// Holds the summary behind a ValidationStats, guarded by borrow in the same way as
// PyBenchmarkResult.
struct PyValidationStats {
    val::ValidationSummary summary;
    BorrowFlag borrow;
};

// These names appear in the errors raised by self_value and become the types' tp_name in
// as_builtin.
constexpr const char* kResultName = "BenchmarkResult";
constexpr const char* kStatsName = "ValidationStats";

// The arrays of this module are read in place and must be contiguous; checked after every argument is
// converted, in parameter order.
val::Series series(const View<double>& v) {
    // The Series points into the NumPy buffer without copying it, so it is only valid while the
    // parsed array is alive, which here means within the calling function.
    if (!v.c_contiguous()) throw py::type_error("The given array is not contiguous");
    return {v.ptr(), v.shape(0)};
}

// Three decimals of the exact value, ties to even; "NaN", "inf", "-inf".
std::string three(double v) { return numfmt::fixed(v, 3); }

py::list float_list(const std::vector<double>& v) {
    py::list out(v.size());
    // PyList_SET_ITEM takes over the released reference and fills the preallocated slot; every
    // slot from 0 to size-1 is filled, so the list holds no NULL entries.
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::float_(v[i]).release().ptr());
    return out;
}

py::list index_list(const std::vector<std::uint64_t>& v) {
    py::list out(v.size());
    // Works the same way as float_list, but each slot gets a Python int.
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::int_(v[i]).release().ptr());
    return out;
}

// The classes belong to no module of their own: their type names are the bare class names under the
// module name "builtins" (as in "<class 'BenchmarkResult'>").
void as_builtin(py::handle cls, const char* name) {
    // Changing __module__ sets the reported module name, and the tp_name assignment that follows
    // drops the qualified prefix.
    cls.attr("__module__") = py::str("builtins");
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;  // a literal: lives as long as the type
    // PyType_Modified is called after the direct write to the type struct, so that cached lookups
    // on the type are invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// ---- the statistics functions -------------------------------------------------------------------------

py::object compute_mad_simd(const py::args& args, const py::kwargs& kwargs) {
    // Both arrays are required and must be one-dimensional float64.
    static const ArgSpec spec{"compute_mad_simd", {"calculated", "reference"}, 2};
    return guarded([&] {
        auto [c, r] = parse<ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        // Contiguity is checked only after both arguments have parsed, so a wrong dtype in either
        // argument is reported before a non-contiguous layout.
        const val::Series cs = series(c), rs = series(r);
        // Errors from val::compute_mad, such as mismatched lengths, carry the prefix "MAD
        // computation failed: ".
        return py::object(
            py::float_(with_prefix("MAD computation failed: ", [&] { return val::compute_mad(cs, rs); })));
    });
}

py::object compute_rmse(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_rmse", {"calculated", "reference"}, 2};
    return guarded([&] {
        auto [c, r] = parse<ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        const val::Series cs = series(c), rs = series(r);
        return py::object(
            py::float_(with_prefix("RMSE computation failed: ", [&] { return val::compute_rmse(cs, rs); })));
    });
}

// Returns the value of val::compute_r_squared for x and y.
py::object compute_correlation(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_correlation", {"x", "y"}, 2};
    return guarded([&] {
        auto [x, y] = parse<ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        const val::Series xs = series(x), ys = series(y);
        return py::object(py::float_(
            with_prefix("Correlation computation failed: ", [&] { return val::compute_r_squared(xs, ys); })));
    });
}

py::object detect_outliers(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"detect_outliers", {"values", "threshold"}, 2};
    return guarded([&] {
        auto [values, threshold] = parse<ArrayF64<1>, F64>(spec, args, kwargs);
        // The returned indices are positions in values, in the order val::find_outlier_indices
        // produces them.
        return py::object(index_list(val::find_outlier_indices(series(values), threshold)));
    });
}

py::object bootstrap_confidence_interval(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"bootstrap_confidence_interval",
                              {"calculated", "reference", "n_bootstrap", "confidence_level"}, 4};
    return guarded([&] {
        auto [c, r, n_bootstrap, level] = parse<ArrayF64<1>, ArrayF64<1>, U64, F64>(spec, args, kwargs);
        const val::Series cs = series(c), rs = series(r);
        with_prefix("Bootstrap CI failed: ", [&] {
            // The length check runs first and carries the prefix "Bootstrap CI failed: "; two
            // empty arrays pass it and are then refused by the emptiness check below.
            if (cs.size() != rs.size()) throw CoreError::invalid_input(val::kLengthsMustMatch);
        });
        // An interval needs data, at least one replicate and a level that leaves something on each side.
        if (cs.empty()) raise_value_error("calculated and reference must not be empty");
        if (n_bootstrap == 0) raise_value_error("n_bootstrap must be at least 1");
        // The condition is written as a negation so that a NaN level also fails and is refused.
        if (!(level > 0.0 && level < 1.0))
            raise_value_error("confidence_level must lie strictly between 0 and 1, got " + numfmt::display(level));
        memory::Footprint need;  // the replicates and the deviations
        // Room is required for n_bootstrap doubles plus one double per sample; for example, 1000
        // replicates over 100 samples need 8000 + 800 bytes.
        need.add(sizeof(double), {{"n_bootstrap", n_bootstrap}}).add(sizeof(double), {{"calculated", cs.size()}});
        need.require();
        const std::vector<double> deviations = val::absolute_deviations(cs, rs);
        // A NaN deviation is refused with its index before resampling, because any replicate that
        // drew it would have no value.
        if (const auto i = val::first_nan(deviations))
            raise_value_error("|calculated - reference| is NaN at index " + std::to_string(*i) +
                              ": a replicate drawing it has no value");
        // The seed comes from val::os_seed() on each call, so two calls on the same data can
        // return different intervals.
        const val::ConfidenceInterval ci = val::bootstrap_interval(deviations, n_bootstrap, level, val::os_seed());
        // Returns the tuple (lower, upper).
        return py::object(py::make_tuple(py::float_(ci.lower), py::float_(ci.upper)));
    });
}

py::object compute_validation_stats(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_validation_stats", {"results"}, 1};
    return guarded([&] {
        auto [results] = parse<Object>(spec, args, kwargs);
        PyObject* seq = results.ptr();
        // A str passes PySequence_Check, so it is refused explicitly before that check.
        if (PyUnicode_Check(seq)) detail::raise_argument_type_error("results", "Can't extract `str` to `Vec`");
        if (!PySequence_Check(seq))
            detail::raise_argument_type_error("results", "'" + type_name(results) + "' object cannot be converted to 'Sequence'");
        // The reported length only sizes the first reservation; the items are read by iteration.
        Py_ssize_t hint = PySequence_Size(seq);
        // A sequence whose length cannot be reported is still accepted: the error is cleared and
        // iteration alone decides the items.
        if (hint < 0) {
            PyErr_Clear();
            hint = 0;
        }
        std::vector<val::BenchmarkRecord> records;
        // The reservation is capped at 1024 records, so a huge reported length cannot force a huge
        // allocation up front.
        records.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1024)));
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(seq));
        if (!it) throw py::error_already_set();
        // PyIter_Next returns a new reference, or NULL both at the end and on error; the
        // PyErr_Occurred check after the loop tells the two apart.
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(raw);
            // A NULL result covers both objects of another type and BenchmarkResult instances that
            // were never initialised; the isinstance test picks which of the two errors to raise.
            PyBenchmarkResult* v = initialised_value<PyBenchmarkResult>(item);
            if (v == nullptr) {
                if (py::isinstance<PyBenchmarkResult>(item))
                    detail::raise_argument_type_error("results", "the BenchmarkResult object is not initialised");
                detail::raise_argument_type_error(
                    "results", "'" + type_name(item) + "' object cannot be converted to 'BenchmarkResult'");
            }
            // The borrow is held only while the record is copied, so the statistics work on copies
            // that later changes to the objects cannot reach.
            SharedBorrow hold(v->borrow);
            records.push_back(v->record);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        val::ValidationSummary s = with_prefix("Statistics computation failed: ", [&] {
            return val::compute_validation_stats(records, val::os_seed());
        });
        // The summary is moved into a newly allocated ValidationStats with a fresh borrow flag.
        return py::cast(PyValidationStats{std::move(s), {}}, py::return_value_policy::move);
    });
}

// ---- BenchmarkResult ----------------------------------------------------------------------------------

PyBenchmarkResult result_new(const py::args& args, const py::kwargs& kwargs) {
    // All nine parameters are required, whether given by position or by keyword.
    static const ArgSpec spec{"BenchmarkResult.__new__",
                              {"molecule", "basis_set", "aux_basis", "qp_energies", "z_factors", "reference_energies",
                               "homo_idx", "lumo_idx", "wall_time"},
                              9};
    auto [molecule, basis_set, aux_basis, qp, z, ref, homo, lumo, wall_time] =
        parse<Str, Str, Str, Seq<F64>, Seq<F64>, Seq<F64>, U64, U64, F64>(spec, args, kwargs);
    // The record's derived fields come from val::make_benchmark_record, and a new BenchmarkResult
    // starts with an unborrowed flag.
    return PyBenchmarkResult{val::make_benchmark_record(std::move(molecule), std::move(basis_set), std::move(aux_basis),
                                                        std::move(qp), std::move(z), std::move(ref), homo, lumo,
                                                        wall_time),
                             {}};
}

std::string result_repr(const val::BenchmarkRecord& r) {
    // For example, molecule 'a', basis 'b', ip_error 0.1234, ea_error -0.05 and converged gives
    // BenchmarkResult(molecule='a', basis='b', IP_error=0.123 eV, EA_error=-0.050 eV,
    // converged=true).
    return "BenchmarkResult(molecule='" + r.molecule + "', basis='" + r.basis_set + "', IP_error=" + three(r.ip_error) +
           " eV, EA_error=" + three(r.ea_error) + " eV, converged=" + (r.converged ? "true" : "false") + ")";
}

// A getter or method of BenchmarkResult: `self` checked, the object shared while `f` reads it.
template <class F>
auto on_result(const char* member, F f) {
    return [member, f](py::handle self) {
        // self_value checks self before anything is read and names member in its error; a getter
        // runs f outside guarded.
        PyBenchmarkResult& v = self_value<PyBenchmarkResult>(self, kResultName, member);
        SharedBorrow hold(v.borrow);
        return f(v.record);
    };
}

template <class F>
auto result_method(const char* name, F f) {
    return [name, f](py::handle self, const py::args& args, const py::kwargs& kwargs) {
        // self is checked before guarded; argument parsing and f both run inside guarded, while
        // the shared borrow is held.
        PyBenchmarkResult& v = self_value<PyBenchmarkResult>(self, kResultName, name);
        return guarded([&] {
            SharedBorrow hold(v.borrow);
            return py::object(f(v.record, name, args, kwargs));
        });
    };
}

py::handle make_result_class(py::module_& scope) {
    py::options options;
    // Each docstring carries its own signature line ending in "\n--\n\n", so the automatic
    // signatures are turned off.
    options.disable_function_signatures();
    py::class_<PyBenchmarkResult> cls(
        scope, kResultName,
        "BenchmarkResult(molecule, basis_set, aux_basis, qp_energies, z_factors, reference_energies, homo_idx, "
        "lumo_idx, wall_time)\n--\n\nPython-exposed benchmark result");
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                // The constructor takes any arguments and hands them to result_new's parser, with
                // errors passed through guarded_value.
                return guarded_value<PyBenchmarkResult>([&] { return result_new(args, kwargs); });
            }),
            "__init__(self, molecule, basis_set, aux_basis, qp_energies, z_factors, reference_energies, homo_idx, "
            "lumo_idx, wall_time)\n--\n\n");
    cls.def_property_readonly("molecule", on_result("molecule", [](const val::BenchmarkRecord& r) { return py::str(r.molecule); }));
    cls.def_property_readonly("basis_set", on_result("basis_set", [](const val::BenchmarkRecord& r) { return py::str(r.basis_set); }));
    cls.def_property_readonly("aux_basis", on_result("aux_basis", [](const val::BenchmarkRecord& r) { return py::str(r.aux_basis); }));
    cls.def_property_readonly("qp_energies", on_result("qp_energies", [](const val::BenchmarkRecord& r) { return float_list(r.qp_energies); }));
    cls.def_property_readonly("z_factors", on_result("z_factors", [](const val::BenchmarkRecord& r) { return float_list(r.z_factors); }));
    cls.def_property_readonly("reference_energies",
                              on_result("reference_energies", [](const val::BenchmarkRecord& r) { return float_list(r.reference_energies); }));
    cls.def_property_readonly("deviations", on_result("deviations", [](const val::BenchmarkRecord& r) { return float_list(r.deviations); }));
    cls.def_property_readonly("ip_error", on_result("ip_error", [](const val::BenchmarkRecord& r) { return py::float_(r.ip_error); }));
    cls.def_property_readonly("ea_error", on_result("ea_error", [](const val::BenchmarkRecord& r) { return py::float_(r.ea_error); }));
    cls.def_property_readonly("wall_time", on_result("wall_time", [](const val::BenchmarkRecord& r) { return py::float_(r.wall_time); }));
    cls.def_property_readonly("converged", on_result("converged", [](const val::BenchmarkRecord& r) { return py::bool_(r.converged); }));
    cls.def("mad",
            result_method("mad",
                          [](const val::BenchmarkRecord& r, const char* name, const py::args& a, const py::kwargs& k) {
                              // mad refuses any positional or keyword argument.
                              no_args(name, a, k);
                              return py::float_(val::record_mad(r));
                          }),
            "mad($self)\n--\n\nGet mean absolute deviation");
    cls.def("passes_threshold",
            result_method("passes_threshold",
                          [](const val::BenchmarkRecord& r, const char* name, const py::args& a, const py::kwargs& k) {
                              static const ArgSpec spec{name, {"threshold_ev"}, 1};
                              auto [t] = parse<F64>(spec, a, k);
                              // Both errors must be at most t, so ip 0.2 and ea 0.3 with t = 0.25
                              // gives False; a NaN error or a NaN threshold always gives False.
                              return py::bool_(r.ip_error <= t && r.ea_error <= t);
                          }),
            "passes_threshold($self, threshold_ev)\n--\n\nCheck if result passes threshold");
    cls.def("__repr__", on_result("__repr__", [](const val::BenchmarkRecord& r) { return py::str(result_repr(r)); }));
    // This is applied after every definition, on the finished class.
    as_builtin(cls, kResultName);
    return cls;
}

// ---- ValidationStats ----------------------------------------------------------------------------------

std::string stats_repr(const val::ValidationSummary& s) {
    // For example, mad 0.1234, rmse 0.2, correlation 0.95, max_error 0.5, 10 samples and 2
    // outliers give "MAD: 0.123 eV, RMSE: 0.200 eV, R²: 0.950, Max: 0.500 eV, N: 10, Outliers: 2".
    return "MAD: " + three(s.mad) + " eV, RMSE: " + three(s.rmse) + " eV, R\u00b2: " + three(s.correlation) +
           ", Max: " + three(s.max_error) + " eV, N: " + std::to_string(s.n_samples) +
           ", Outliers: " + std::to_string(s.outlier_indices.size());
}

py::dict per_molecule_dict(const val::ValidationSummary& s) {
    py::dict d;
    // Keys are inserted in the iteration order of per_molecule_mad.
    for (const auto& [name, mad] : s.per_molecule_mad) d[py::str(name)] = py::float_(mad);
    return d;
}

template <class F>
auto on_stats(const char* member, F f) {
    // Works the same way as on_result, but for ValidationStats: self is checked, then the summary
    // is read under a shared borrow.
    return [member, f](py::handle self) {
        PyValidationStats& v = self_value<PyValidationStats>(self, kStatsName, member);
        SharedBorrow hold(v.borrow);
        return f(v.summary);
    };
}

template <class F>
auto stats_method(const char* name, F f) {
    // Works the same way as result_method: self is checked before guarded, and the parse and f run
    // inside it while the borrow is held.
    return [name, f](py::handle self, const py::args& args, const py::kwargs& kwargs) {
        PyValidationStats& v = self_value<PyValidationStats>(self, kStatsName, name);
        return guarded([&] {
            SharedBorrow hold(v.borrow);
            return py::object(f(v.summary, name, args, kwargs));
        });
    };
}

py::handle make_stats_class(py::module_& scope) {
    py::options options;
    options.disable_function_signatures();
    // No __init__ is defined for this class; instances come only from compute_validation_stats.
    py::class_<PyValidationStats> cls(scope, kStatsName, "Python-exposed validation statistics");
    using S = val::ValidationSummary;
    cls.def_property_readonly("mad", on_stats("mad", [](const S& s) { return py::float_(s.mad); }));
    cls.def_property_readonly("rmse", on_stats("rmse", [](const S& s) { return py::float_(s.rmse); }));
    cls.def_property_readonly("max_error", on_stats("max_error", [](const S& s) { return py::float_(s.max_error); }));
    cls.def_property_readonly("correlation", on_stats("correlation", [](const S& s) { return py::float_(s.correlation); }));
    cls.def_property_readonly("n_samples", on_stats("n_samples", [](const S& s) { return py::int_(s.n_samples); }));
    cls.def_property_readonly("mad_ci_lower", on_stats("mad_ci_lower", [](const S& s) { return py::float_(s.mad_ci_lower); }));
    cls.def_property_readonly("mad_ci_upper", on_stats("mad_ci_upper", [](const S& s) { return py::float_(s.mad_ci_upper); }));
    // n_outliers is the length of outlier_indices, not a separately stored count.
    cls.def_property_readonly("n_outliers", on_stats("n_outliers", [](const S& s) { return py::int_(s.outlier_indices.size()); }));
    cls.def_property_readonly("outlier_indices", on_stats("outlier_indices", [](const S& s) { return index_list(s.outlier_indices); }));
    cls.def_property_readonly("per_molecule_mad", on_stats("per_molecule_mad", [](const S& s) { return per_molecule_dict(s); }));
    cls.def("passes_validation",
            stats_method("passes_validation", [](const S& s, const char* name, const py::args& a, const py::kwargs& k) {
                static const ArgSpec spec{name, {"mad_threshold", "correlation_threshold"}, 2};
                auto [mad_threshold, correlation_threshold] = parse<F64, F64>(spec, a, k);
                // The MAD must not exceed its threshold and the correlation must reach its
                // threshold; a NaN on either side makes the result False.
                return py::bool_(s.mad <= mad_threshold && s.correlation >= correlation_threshold);
            }),
            "passes_validation($self, mad_threshold, correlation_threshold)\n--\n\nCheck if validation passes thresholds");
    cls.def("summary",
            stats_method("summary", [](const S& s, const char* name, const py::args& a, const py::kwargs& k) {
                no_args(name, a, k);
                return py::str(stats_repr(s));
            }),
            "summary($self)\n--\n\nGet summary string");
    cls.def("to_dict",
            stats_method("to_dict", [](const S& s, const char* name, const py::args& a, const py::kwargs& k) {
                no_args(name, a, k);
                // The keys match the read-only properties one for one, with n_outliers again
                // derived from outlier_indices.
                py::dict d;
                d["mad"] = py::float_(s.mad);
                d["rmse"] = py::float_(s.rmse);
                d["max_error"] = py::float_(s.max_error);
                d["correlation"] = py::float_(s.correlation);
                d["n_samples"] = py::int_(s.n_samples);
                d["mad_ci_lower"] = py::float_(s.mad_ci_lower);
                d["mad_ci_upper"] = py::float_(s.mad_ci_upper);
                d["n_outliers"] = py::int_(s.outlier_indices.size());
                d["outlier_indices"] = index_list(s.outlier_indices);
                d["per_molecule_mad"] = per_molecule_dict(s);
                return d;
            }),
            "to_dict($self)\n--\n\nConvert to dictionary");
    cls.def("__repr__", on_stats("__repr__", [](const S& s) { return py::str(stats_repr(s)); }));
    as_builtin(cls, kStatsName);
    // Made only by compute_validation_stats: calling the class is the interpreter's refusal of a type
    // without a constructor (instances are still allocated from C++).
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // With tp_new cleared, calling ValidationStats from Python raises the interpreter's TypeError
    // for a type that cannot be instantiated.
    type->tp_new = nullptr;
    PyType_Modified(type);
    return cls;
}

}  // namespace

// Each FunctionDef pairs a Python name with a docstring that opens with its text signature, plus
// the handler that parses the arguments.
const FunctionDef kComputeMadSimdDef{
    "compute_mad_simd", "compute_mad_simd(calculated, reference)\n--\n\nCompute MAD using SIMD acceleration",
    &compute_mad_simd};
const FunctionDef kComputeRmseDef{"compute_rmse", "compute_rmse(calculated, reference)\n--\n\nCompute RMSE",
                                  &compute_rmse};
const FunctionDef kComputeCorrelationDef{"compute_correlation",
                                         "compute_correlation(x, y)\n--\n\nCompute correlation coefficient R\u00b2",
                                         &compute_correlation};
const FunctionDef kDetectOutliersDef{"detect_outliers",
                                     "detect_outliers(values, threshold)\n--\n\nDetect outliers in data",
                                     &detect_outliers};
const FunctionDef kComputeValidationStatsDef{
    "compute_validation_stats",
    "compute_validation_stats(results)\n--\n\nCompute validation statistics from benchmark results",
    &compute_validation_stats};
const FunctionDef kBootstrapConfidenceIntervalDef{
    "bootstrap_confidence_interval",
    "bootstrap_confidence_interval(calculated, reference, n_bootstrap, confidence_level)\n--\n\n"
    "Bootstrap confidence interval calculation",
    &bootstrap_confidence_interval};

py::handle benchmark_result_class(py::module_& scope) {
    // The class is built once per process on the first call; later calls return the cached handle
    // from class_once.
    static py::handle cache;
    return class_once(kResultName, cache, [&] { return make_result_class(scope); });
}

py::handle validation_stats_class(py::module_& scope) {
    // Cached in the same way as benchmark_result_class.
    static py::handle cache;
    return class_once(kStatsName, cache, [&] { return make_stats_class(scope); });
}

}  // namespace tavrel::bind
