// compute_cholesky_metric: the factor L of the two-centre metric, metric ~ L L^T, with its condition
// number. The metric is read in place; the factor is handed to NumPy without a copy.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "df/metric.hpp"
#include "logging/logging.hpp"

namespace tavrel::bind {

namespace {

py::object compute_cholesky_metric(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_cholesky_metric", {"metric"}, 1};
    return guarded([&] {
        auto [metric] = parse<ArrayF64<2>>(spec, args, kwargs);
        (void)logging::init_logging();
        auto result = with_prefix("Failed to compute Cholesky factorization: ",
                                  [&] { return df::compute_cholesky_v_with_tolerance(metric, std::nullopt, 0.01); });
        const double kappa = result.condition_number;
        const std::size_t naux = result.naux;
        py::dict out;
        // Rows in the metric's own order, so that L @ L.T approximates the metric whatever the method.
        out["L"] = to_numpy(df::factor_in_metric_order(std::move(result)));
        out["condition_number"] = py::float_(kappa);
        out["naux"] = py::int_(naux);
        return py::object(std::move(out));
    });
}

}  // namespace

const FunctionDef kComputeCholeskyMetricDef{
    "compute_cholesky_metric",
    "compute_cholesky_metric(metric)\n--\n\n"
    "Compute Cholesky factorization of metric matrix\n\n"
    "Args:\n"
    "    metric: 2-center metric matrix of shape (n_aux, n_aux)\n\n"
    "Returns:\n"
    "    Dictionary with 'L' (Cholesky factor), 'condition_number', and 'naux'",
    compute_cholesky_metric};

}  // namespace tavrel::bind
