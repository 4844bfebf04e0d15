// compute_metric_sqrt, apply_metric_sqrt, apply_metric_inv_sqrt, verify_metric_identity: the square root
// and inverse square root of the Coulomb metric on its retained eigenspace. Every call decomposes the
// metric afresh; the arrays are read in place. A failure of the computation is a ValueError.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "linalg/metric_sqrt.hpp"

namespace tavrel::bind {

namespace {

// Runs a step of the metric square root; its failure becomes ValueError(prefix + its text).
template <class F>
auto value_error_on_failure(const char* prefix, F&& f) -> decltype(f()) {
    // Only linalg::MetricSqrtFailure is turned into a ValueError here; any other exception passes
    // through unchanged to the surrounding guarded call.
    try {
        return f();
    } catch (const linalg::MetricSqrtFailure& e) {
        raise_value_error(prefix + e.text());
    }
}

// A missing threshold is passed on as nullopt, leaving the choice of cutoff to
// linalg::decompose_metric.
linalg::MetricSqrt decompose(const ViewD& metric, std::optional<double> threshold) {
    return value_error_on_failure("Failed to compute metric sqrt: ",
                                  [&] { return linalg::decompose_metric(metric, threshold); });
}

// Measures how far the decomposition in ms is from satisfying the identity for the same metric
// that produced it.
double identity_error(const linalg::MetricSqrt& ms, const ViewD& metric) {
    return value_error_on_failure("Failed to verify identity: ",
                                  [&] { return linalg::measure_identity_error(ms, metric); });
}

// Decomposes the metric, measures the identity error, then returns every part of the decomposition
// in a dict.
py::object compute_metric_sqrt(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_metric_sqrt", {"metric", "threshold"}, 1};
    return guarded([&] {
        auto [metric, threshold] = parse<ArrayF64<2>, Opt<F64>>(spec, args, kwargs);
        linalg::MetricSqrt ms = decompose(metric, threshold);
        // This must run before the arrays below are moved out of ms, because the measurement reads
        // the decomposition while it is still intact.
        const double identity = identity_error(ms, metric);
        py::dict d;
        // Each array is moved into NumPy; the scalar fields read afterwards are unaffected by
        // those moves.
        d["sqrt_eigenvals"] = to_numpy(std::move(ms.sqrt_eigenvals));
        d["inv_sqrt_eigenvals"] = to_numpy(std::move(ms.inv_sqrt_eigenvals));
        d["eigenvecs_kept"] = to_numpy(std::move(ms.eigenvecs_kept));
        d["eigenvals"] = to_numpy(std::move(ms.eigenvals));
        d["condition_number"] = py::float_(ms.condition_number);
        d["n_kept"] = py::int_(ms.n_kept);
        d["n_total"] = py::int_(ms.n_total);
        d["n_negative"] = py::int_(ms.n_negative);
        d["n_zero"] = py::int_(ms.n_zero);
        d["threshold_used"] = py::float_(ms.threshold_used);
        d["reconstruction_error"] = py::float_(ms.reconstruction_error);
        d["identity_error"] = py::float_(identity);
        return py::object(std::move(d));
    });
}

// Inverse selects both the Python name and the operation at compile time; the static spec is
// separate for each instantiation, so each function reports its own name.
template <bool Inverse>
py::object apply_metric_root(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{Inverse ? "apply_metric_inv_sqrt" : "apply_metric_sqrt", {"metric", "x", "threshold"}, 2};
    return guarded([&] {
        auto [metric, x, threshold] = parse<ArrayF64<2>, ArrayF64<2>, Opt<F64>>(spec, args, kwargs);
        // The metric is decomposed again on every call; nothing is cached between calls.
        const linalg::MetricSqrt ms = decompose(metric, threshold);
        // Whichever root is applied, its failure becomes a ValueError whose prefix names that
        // root.
        ArrayD y = value_error_on_failure(Inverse ? "Failed to apply inv_sqrt: " : "Failed to apply sqrt: ",
                                          [&] { return Inverse ? ms.apply_inv_sqrt(x) : ms.apply_sqrt(x); });
        return py::object(to_numpy(std::move(y)));
    });
}

// Returns only the identity error as a float, discarding the rest of the decomposition.
py::object verify_metric_identity(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"verify_metric_identity", {"metric", "threshold"}, 1};
    return guarded([&] {
        auto [metric, threshold] = parse<ArrayF64<2>, Opt<F64>>(spec, args, kwargs);
        const linalg::MetricSqrt ms = decompose(metric, threshold);
        return py::object(py::float_(identity_error(ms, metric)));
    });
}

// These docstring fragments are shared by the four docstrings below and are undefined at the end
// of the file.
#define METRIC_PARAMETER                                      \
    "metric : numpy.ndarray\n"                                \
    "    Symmetric positive semi-definite matrix [n_aux, n_aux]\n"
#define X_PARAMETER          \
    "x : numpy.ndarray\n"    \
    "    Vector [n_aux] or matrix [n_aux, n_cols] to transform\n"
#define THRESHOLD_PARAMETER                 \
    "threshold : float, optional\n"         \
    "    Eigenvalue cutoff (default 1e-10)\n"

}  // namespace

// The Python name maps to compute_metric_sqrt; the two apply entries further down share the
// apply_metric_root template, differing only in its flag.
const FunctionDef kComputeMetricSqrtDef{
    "compute_metric_sqrt",
    "compute_metric_sqrt(metric, threshold=None)\n--\n\n"
    "Compute the square root decomposition of a metric tensor\n\n"
    "Parameters\n"
    "----------\n" METRIC_PARAMETER THRESHOLD_PARAMETER
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Dictionary containing:\n"
    "    - 'sqrt_eigenvals': Square root of kept eigenvalues\n"
    "    - 'inv_sqrt_eigenvals': Inverse square root of kept eigenvalues\n"
    "    - 'eigenvecs_kept': Kept eigenvectors [n_aux, n_kept]\n"
    "    - 'condition_number': Condition number of the matrix\n"
    "    - 'n_kept': Number of kept eigenvalues\n"
    "    - 'n_total': Total dimension\n"
    "    - 'identity_error': Maximum error in v^{-1/2} v v^{-1/2} = I test",
    compute_metric_sqrt};

const FunctionDef kApplyMetricSqrtDef{
    "apply_metric_sqrt",
    "apply_metric_sqrt(metric, x, threshold=None)\n--\n\n"
    "Apply v^{1/2} to a vector or matrix\n\n"
    "Parameters\n"
    "----------\n" METRIC_PARAMETER X_PARAMETER THRESHOLD_PARAMETER
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Transformed vector/matrix v^{1/2} @ x",
    apply_metric_root<false>};

const FunctionDef kApplyMetricInvSqrtDef{
    "apply_metric_inv_sqrt",
    "apply_metric_inv_sqrt(metric, x, threshold=None)\n--\n\n"
    "Apply v^{-1/2} to a vector or matrix\n\n"
    "Parameters\n"
    "----------\n" METRIC_PARAMETER X_PARAMETER THRESHOLD_PARAMETER
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Transformed vector/matrix v^{-1/2} @ x",
    apply_metric_root<true>};

const FunctionDef kVerifyMetricIdentityDef{
    "verify_metric_identity",
    "verify_metric_identity(metric, threshold=None)\n--\n\n"
    "Verify the identity v^{-1/2} v v^{-1/2} = I\n\n"
    "Parameters\n"
    "----------\n" METRIC_PARAMETER THRESHOLD_PARAMETER
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    Maximum absolute error in the identity test",
    verify_metric_identity};

#undef METRIC_PARAMETER
#undef X_PARAMETER
#undef THRESHOLD_PARAMETER

}  // namespace tavrel::bind
