// The model-selecting fitter of analytic continuation: fits multipole and Padé candidates to the same
// imaginary-axis samples, keeps the stable ones, takes the one with the lowest cross-validation error
// and evaluates it just above the real axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "continuation/model.hpp"

namespace tavrel::continuation {

using TaggedModel = std::pair<ModelSelection, std::unique_ptr<ContinuationModel>>;

struct AnalyticContinuationFitter {
    AnalyticContinuationFitter() = default;
    explicit AnalyticContinuationFitter(const ACConfig& c) : config(c) {}

    // The candidates kept by the last selection: fitted without error and stable.
    std::vector<TaggedModel> models;
    ACConfig config;
    // A deep copy of the chosen candidate; absent until a selection succeeds, then always present.
    std::optional<TaggedModel> best_model;

    bool fitted() const { return best_model.has_value(); }
};

// Multipole pole counts tried for n samples: the rungs 1, 2, 5, 10, 15, 20 up to min(n / 2, max_poles),
// plus max_poles itself when it is at most 20; ascending, without repeats (0 is skipped by the caller).
std::vector<std::uint64_t> multipole_candidate_counts(std::size_t n, std::uint64_t max_poles);
// Padé orders k of the [k/k] candidates: 5, 10, 15 while k fits max_pade_order (both orders) and max_poles.
std::vector<std::uint64_t> pade_candidate_orders(const ACConfig& config);

// The index of the lowest error (the first of equals); a NaN error is never preferred to a number, so a
// candidate with a NaN error is chosen only when every error is NaN. 0 for an empty list.
std::size_t best_candidate(const std::vector<double>& errors);
// The same choice among candidates of both kinds (`pade` marks the Padé ones), except when Padé
// candidates were kept but none has a finite error (it could not be cross-validated): then the candidate
// of the lowest error and every Padé candidate compete on `misfit(i)`, the lower wins (the candidate of
// the lowest error on equals; a NaN misfit never wins). `misfit` is called only then.
std::size_t best_candidate(const std::vector<double>& errors, const std::vector<bool>& pade,
                           const std::function<double(std::size_t)>& misfit);
// Root mean square of model(i xi_k) - f_k over the samples (0 for none).
double rms_misfit(const ContinuationModel& model, const std::vector<double>& xi, const std::vector<cplx>& f);

// Fits every candidate the settings allow to f(i xi) and keeps the best stable one: the lowest
// cross-validation error wins, unless no kept Padé candidate could be cross-validated, when the winner
// and the Padé candidates compete on their rms misfit to all samples (best_candidate above). Candidates
// whose fit fails or that are unstable are skipped silently. A candidate whose cross-validation error is
// NaN is never preferred to one with a number (it is chosen only when every kept candidate has a NaN error).
// Samples that are NaN or infinite are refused (InvalidInput) before any candidate is fitted. When no
// candidate remains: ConvergenceFailed "No stable models found"; `models` is then empty and `best_model`
// as it was.
void select_best_model(AnalyticContinuationFitter& fitter, const std::vector<double>& xi, const std::vector<cplx>& f);

// The best model at omega[i] + i eta (eta: config.eta when absent). InvalidInput "No model fitted"
// before a successful selection.
std::vector<cplx> evaluate_real_axis(const AnalyticContinuationFitter& fitter, const std::vector<double>& omega,
                                     std::optional<double> eta);

// A(omega) = -Im f / pi of the values f.
std::vector<double> spectral_function(const std::vector<cplx>& values);

// Causality of the best model just above the real axis (eta = 1e-6) and the Kramers-Kronig consistency
// of its real part with the principal-value transform of its imaginary part (trapezoids in the given
// order of omega, segments that touch a point within 1e-6 of omega[m] left out).
struct CausalityReport {
    std::uint64_t violations;   // omega > 0 with Im f > 0
    double violation_fraction;  // violations / count of omega > 0 (NaN when there is none)
    double kk_error;            // mean |Re f - KK[Im f]|; +inf for no points
    double kk_relative_error;   // kk_error / (mean |Re f| + 1e-10)
};
CausalityReport validate_causality(const AnalyticContinuationFitter& fitter, const std::vector<double>& omega);

// The principal-value transform (1/pi) P int Im f(w') / (w' - w) dw' on the given points.
std::vector<double> kramers_kronig(const std::vector<double>& omega, const std::vector<double>& im);

}  // namespace tavrel::continuation
