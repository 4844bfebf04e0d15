/*
 * Holds the parts shared by every continuation model: the settings record's debug text, batch
 * evaluation, and two helpers the fitters use. evaluate sends every point through the virtual
 * evaluate_point, either in 64-point blocks on the pool with an interrupt poll before each round,
 * or serially with a poll every 2^16 points. Each output slot is written by exactly one block, so
 * the results match in both paths.
 */
#include "continuation/model.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"

namespace tavrel::continuation {

const char* debug_text(ModelSelection m) { return m == ModelSelection::Pade ? "Pade" : "Multipole"; }

std::string ACConfig::debug() const {
    return std::string("ACConfig { model_selection: ") + debug_text(model_selection) +
           ", max_poles: " + std::to_string(max_poles) + ", max_pade_order: (" +
           std::to_string(max_pade_order.first) + ", " + std::to_string(max_pade_order.second) +
           "), cv_fraction: " + numfmt::debug(cv_fraction) + ", cv_iterations: " + std::to_string(cv_iterations) +
           ", regularization: " + numfmt::debug(regularization) +
           ", stability_threshold: " + numfmt::debug(stability_threshold) +
           ", convergence_tol: " + numfmt::debug(convergence_tol) +
           ", max_iterations: " + std::to_string(max_iterations) + ", eta: " + numfmt::debug(eta) +
           ", parallel: " + (parallel ? "true" : "false") + " }";
}

std::vector<cplx> ContinuationModel::evaluate(const std::vector<cplx>& z) const {
    // Every point on its own, in blocks of 64 (pool rounds, or 2^16 points in a row) with interrupt checks
    // between them: a long list of points answers Ctrl-C.
    constexpr std::size_t kBlock = 64, kSerialBlock = std::size_t{1} << 16;
    const std::size_t n = z.size();
    std::vector<cplx> out(n);
    if (config().parallel && n > 100) {
        // Rounds count blocks, not points: 1000 points give 16 blocks, the last one clipped to
        // points 960 to 999.
        pool::parallel_for_in_rounds(
            (n + kBlock - 1) / kBlock,
            [&](std::size_t b) {
                for (std::size_t k = b * kBlock; k < std::min(n, (b + 1) * kBlock); ++k) out[k] = evaluate_point(z[k]);
            },
            [] { interrupt::poll(); });
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            // Polls at k = 65535, 131071, and so on, so a list of fewer than 65536 points never
            // polls.
            if (k % kSerialBlock == kSerialBlock - 1) interrupt::poll();
            out[k] = evaluate_point(z[k]);
        }
    }
    return out;
}

void check_fit_sizes(std::size_t n_xi, std::size_t n_f) {
    if (n_xi != n_f)
        throw CoreError::invalid_input("Data size mismatch: " + std::to_string(n_xi) + " vs " + std::to_string(n_f));
}

std::size_t held_out_count(std::size_t n, double fraction) {
    const double v = static_cast<double>(n) * fraction;
    // The negated comparison is what sends NaN here; a plain v <= 0 test would let NaN reach the
    // cast.
    if (!(v > 0.0)) return 0;
    // Capping before the cast keeps oversized products in range: n = 10 with fraction 1.5 gives
    // 15, returned as 10.
    if (v >= static_cast<double>(n)) return n;
    // Truncation: n = 7 with fraction 0.3 gives 2.1, so 2.
    return static_cast<std::size_t>(v);
}

}  // namespace tavrel::continuation
