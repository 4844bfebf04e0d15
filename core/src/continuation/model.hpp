// Analytic continuation of a function sampled on the positive imaginary axis: the settings record, the
// two model kinds and the interface through which the model-selecting fitter handles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/array.hpp"

namespace tavrel::continuation {

enum class ModelSelection : std::uint8_t { Multipole = 0, Pade = 1 };
const char* debug_text(ModelSelection m);  // "Multipole", "Pade"

// The settings of analytic continuation; a plain value that every model and fitter copies.
struct ACConfig {
    ModelSelection model_selection = ModelSelection::Multipole;
    std::uint64_t max_poles = 20;
    std::pair<std::uint64_t, std::uint64_t> max_pade_order{15, 15};
    double cv_fraction = 0.3;
    std::uint64_t cv_iterations = 5;
    double regularization = 1e-10;
    double stability_threshold = 1e-3;
    double convergence_tol = 1e-8;
    std::uint64_t max_iterations = 1000;
    double eta = 0.01;
    bool parallel = true;

    // ACConfig { model_selection: Multipole, max_poles: 20, max_pade_order: (15, 15), cv_fraction: 0.3, ... }
    std::string debug() const;
};

// A fitted or unfitted continuation model. Owned by exactly one holder; copied only through clone_box
// (a deep copy). Every const operation is safe under concurrent use of one model.
class ContinuationModel {
public:
    virtual ~ContinuationModel() = default;

    // The debug text: the type name and its fields.
    virtual std::string fmt() const = 0;
    // Fits the model to f(i xi_k). A length difference fails with InvalidInput "Data size mismatch: "
    // + len(xi) + " vs " + len(f); the kind's own failures are CoreErrors too.
    virtual void fit(const std::vector<double>& xi, const std::vector<cplx>& f) = 0;
    virtual cplx evaluate_point(cplx z) const = 0;
    // evaluate_point of every element, in order; on the pool when config().parallel and m > 100.
    std::vector<cplx> evaluate(const std::vector<cplx>& z) const;
    // The error stored by the last successful fit; +inf before any.
    virtual double cross_validation_error() const = 0;
    virtual bool stability_check() const = 0;
    virtual std::pair<std::vector<cplx>, std::vector<cplx>> get_poles_residues() const = 0;
    virtual std::unique_ptr<ContinuationModel> clone_box() const = 0;

    virtual const ACConfig& config() const = 0;
};

// The common check of fit: "Data size mismatch: <len xi> vs <len f>" (InvalidInput).
void check_fit_sizes(std::size_t n_xi, std::size_t n_f);

// Samples held out by each cross-validation split of n samples: n * fraction truncated toward zero (0 for
// a negative or NaN product), at most n.
std::size_t held_out_count(std::size_t n, double fraction);

}  // namespace tavrel::continuation
