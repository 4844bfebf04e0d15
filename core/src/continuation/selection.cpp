/*
 * Fits multipole and Padé candidates to samples f(i xi), keeps the stable ones, chooses one and
 * reports on it just above the real axis. select_best_model checks the samples, then passes each
 * candidate to try_candidate, which appends the kept ones to fitter.models. It gathers their
 * errors for best_candidate and stores a deep copy of the winner in fitter.best_model.
 * evaluate_real_axis and validate_causality read only best_model, so they need a successful
 * selection first. kramers_kronig and spectral_function are plain transforms of value arrays.
 */
#include "continuation/selection.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "continuation/multipole.hpp"
#include "continuation/pade.hpp"

namespace tavrel::continuation {

namespace {

constexpr double kPi = 3.141592653589793;

bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

bool all_finite(const std::vector<cplx>& v) {
    return std::all_of(v.begin(), v.end(), [](cplx x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); });
}

// Fits one candidate; keeps it when the fit succeeds and it is stable. A failed fit is not an error of
// the selection, so its error is dropped.
void try_candidate(AnalyticContinuationFitter& fitter, ModelSelection kind, std::unique_ptr<ContinuationModel> model,
                   const std::vector<double>& xi, const std::vector<cplx>& f) {
    try {
        model->fit(xi, f);
    } catch (const CoreError&) {
        return;
    }
    // An unstable model is not kept and is destroyed when `model` goes out of scope here.
    if (model->stability_check()) fitter.models.emplace_back(kind, std::move(model));
}

}  // namespace

double rms_misfit(const ContinuationModel& model, const std::vector<double>& xi, const std::vector<cplx>& f) {
    double sum = 0.0;
    for (std::size_t i = 0; i < xi.size(); ++i) {
        // f needs at least xi.size() entries; only the first xi.size() are compared.
        const cplx d = model.evaluate_point(cplx(0.0, xi[i])) - f[i];
        sum += d.imag() * d.imag() + d.real() * d.real();
    }
    // Two samples with |d| of 3 and 4 give sum 25 and sqrt(25 / 2) ≈ 3.54.
    return xi.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(xi.size()));
}

std::size_t best_candidate(const std::vector<double>& errors, const std::vector<bool>& pade,
                           const std::function<double(std::size_t)>& misfit) {
    std::size_t best = best_candidate(errors);
    bool scored_pade = false, unscored_pade = false;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (!pade[i]) continue;
        (std::isfinite(errors[i]) ? scored_pade : unscored_pade) = true;
    }
    // Errors {0.2, inf} with pade {false, true} leave scored_pade false and unscored_pade true, so
    // the misfit comparison runs. With any finite Padé error, or no Padé candidate, the error
    // choice stands.
    if (scored_pade || !unscored_pade) return best;
    // No Padé candidate could be cross-validated (with few samples no split leaves it enough training
    // samples), yet one was kept: it may continue the data best. The chosen candidate and the Padé
    // candidates then compete on their misfit to all samples; the chosen one stays on equals, a NaN
    // misfit never wins.
    double best_misfit = misfit(best);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // Here every Padé error is non-finite, so this visits every Padé candidate except the
        // current best.
        if (!pade[i] || std::isfinite(errors[i]) || i == best) continue;
        const double m = misfit(i);
        if (!std::isnan(m) && (std::isnan(best_misfit) || m < best_misfit)) {
            best = i;
            best_misfit = m;
        }
    }
    return best;
}

std::size_t best_candidate(const std::vector<double>& errors) {
    // A later error replaces the provisional best only when strictly smaller; any number beats a NaN,
    // which has no place in the order.
    std::size_t best = 0;
    // Errors {NaN, 0.3, 0.3, 0.1}: index 1 replaces the NaN, index 2 only ties and is passed over,
    // and index 3 wins.
    for (std::size_t i = 1; i < errors.size(); ++i) {
        const double a = errors[i], b = errors[best];
        if (!std::isnan(a) && (std::isnan(b) || a < b)) best = i;
    }
    return best;
}

std::vector<std::uint64_t> multipole_candidate_counts(std::size_t n, std::uint64_t max_poles) {
    static constexpr std::uint64_t kLadder[] = {1, 2, 5, 10, 15, 20};
    // n = 9 with max_poles = 12 gives k = 4 and the rungs {1, 2}, and 12 is then appended: {1, 2,
    // 12}. The appended count is not limited by n / 2. max_poles = 0 gives {0}.
    const std::uint64_t k = std::min<std::uint64_t>(n / 2, max_poles);
    std::vector<std::uint64_t> counts;
    for (std::uint64_t rung : kLadder)
        if (rung <= k) counts.push_back(rung);
    if (max_poles <= 20 && std::find(counts.begin(), counts.end(), max_poles) == counts.end())
        counts.push_back(max_poles);
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

std::vector<std::uint64_t> pade_candidate_orders(const ACConfig& config) {
    std::vector<std::uint64_t> orders;
    for (std::uint64_t k : {5u, 10u, 15u}) {
        // break, not continue: orders ascend, so the first one too large ends the list.
        // max_pade_order (12, 20) with max_poles 30 gives {5, 10}.
        if (k > config.max_pade_order.first || k > config.max_pade_order.second || k > config.max_poles) break;
        orders.push_back(k);
    }
    return orders;
}

void select_best_model(AnalyticContinuationFitter& fitter, const std::vector<double>& xi, const std::vector<cplx>& f) {
    // Clearing first means a refusal or a failure below leaves models empty while best_model keeps
    // its earlier value.
    fitter.models.clear();
    if (!all_finite(xi)) throw CoreError::invalid_input("xi contains NaN or Inf values");
    if (!all_finite(f)) throw CoreError::invalid_input("f contains NaN or Inf values");

    // Multipole candidates are appended before Padé ones, so on equal errors best_candidate, which
    // takes the first, prefers a multipole model.
    for (std::uint64_t m : multipole_candidate_counts(xi.size(), fitter.config.max_poles)) {
        if (m == 0) continue;
        interrupt::poll();
        try_candidate(fitter, ModelSelection::Multipole, std::make_unique<MultipoleModel>(m, fitter.config), xi, f);
    }
    for (std::uint64_t k : pade_candidate_orders(fitter.config)) {
        interrupt::poll();
        try_candidate(fitter, ModelSelection::Pade, std::make_unique<PadeModel>(k, k, fitter.config), xi, f);
    }
    if (fitter.models.empty()) throw CoreError::convergence_failed("No stable models found");

    // With fewer than two samples held out no split is made and every error is 0: no Padé candidate
    // was cross-validated then, and it competes on its misfit (below) instead of on that 0.
    const bool splits = held_out_count(xi.size(), fitter.config.cv_fraction) >= 2;
    std::vector<double> errors;
    std::vector<bool> pade;
    errors.reserve(fitter.models.size());
    for (const auto& [kind, model] : fitter.models) {
        pade.push_back(kind == ModelSelection::Pade);
        // The infinity marks these Padé candidates as unscored, which sends best_candidate to its
        // misfit comparison.
        errors.push_back(pade.back() && !splits ? std::numeric_limits<double>::infinity()
                                                : model->cross_validation_error());
    }
    const std::size_t best = best_candidate(errors, pade, [&](std::size_t i) {
        return rms_misfit(*fitter.models[i].second, xi, f);
    });
    // The copy from clone_box keeps best_model valid when models is cleared by a later selection.
    fitter.best_model.emplace(fitter.models[best].first, fitter.models[best].second->clone_box());
}

std::vector<cplx> evaluate_real_axis(const AnalyticContinuationFitter& fitter, const std::vector<double>& omega,
                                     std::optional<double> eta) {
    if (!fitter.best_model) throw CoreError::invalid_input("No model fitted");
    const double e = eta.value_or(fitter.config.eta);
    std::vector<cplx> z(omega.size());
    for (std::size_t i = 0; i < omega.size(); ++i) z[i] = cplx(omega[i], e);
    // Each point lies a distance e above the real axis. A smaller eta gives points closer to the
    // poles near that axis.
    return fitter.best_model->second->evaluate(z);
}

std::vector<double> spectral_function(const std::vector<cplx>& values) {
    std::vector<double> a(values.size());
    // A value with imaginary part -pi gives A = 1.
    for (std::size_t i = 0; i < values.size(); ++i) a[i] = values[i].imag() / -kPi;
    return a;
}

std::vector<double> kramers_kronig(const std::vector<double>& omega, const std::vector<double>& im) {
    const std::size_t n = omega.size();
    std::vector<double> kk(n, 0.0);
    // With fewer than two points there is no segment, so every entry stays 0.
    if (n < 2) return kk;
    for (std::size_t m = 0; m < n; ++m) {
        // Polls once every 256 output points, not on every point.
        if (m % 256 == 0) interrupt::poll();
        const double wm = omega[m];
        double s = 0.0;
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const double d0 = omega[k] - wm, d1 = omega[k + 1] - wm;
            // A NaN difference fails both comparisons and skips the segment.
            if (!(std::abs(d0) > 1e-6) || !(std::abs(d1) > 1e-6)) continue;
            // Trapezoid of im / (w' - w) over one segment. Its width is taken in the given order,
            // so a descending omega flips the sign of each segment's contribution.
            s += 0.5 * (omega[k + 1] - omega[k]) * (im[k] / d0 + im[k + 1] / d1);
        }
        kk[m] = s / kPi;
    }
    return kk;
}

CausalityReport validate_causality(const AnalyticContinuationFitter& fitter, const std::vector<double>& omega) {
    // eta is fixed at 1e-6 here, whatever config.eta holds. This throws "No model fitted" before a
    // selection.
    const std::vector<cplx> f = evaluate_real_axis(fitter, omega, 1e-6);
    const std::size_t n = omega.size();
    std::uint64_t violations = 0, n_positive = 0;
    std::vector<double> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = f[i].real();
        im[i] = f[i].imag();
        if (omega[i] > 0.0) {
            ++n_positive;
            // For these checks a causal function has Im f <= 0 for omega > 0, so each positive
            // value counts.
            if (im[i] > 0.0) ++violations;
        }
    }
    const std::vector<double> kk = kramers_kronig(omega, im);
    double kk_error = std::numeric_limits<double>::infinity();
    double scale = 1e-10 + 1.0;  // 1.0000000001 for no points
    if (n > 0) {
        double err = 0.0, mag = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            err += std::abs(re[i] - kk[i]);
            mag += std::abs(re[i]);
        }
        kk_error = err / static_cast<double>(n);
        // The 1e-10 keeps the division finite when every Re f is 0. kk_error then equals the mean
        // of |kk|.
        scale = mag / static_cast<double>(n) + 1e-10;
    }
    return CausalityReport{violations, static_cast<double>(violations) / static_cast<double>(n_positive), kk_error,
                           kk_error / scale};
}

}  // namespace tavrel::continuation
