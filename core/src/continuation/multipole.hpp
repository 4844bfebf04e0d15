// The multipole kind of continuation model: f(z) = c0 + c1 z + sum_k r_k / (z - p_k).
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "continuation/model.hpp"

namespace tavrel::continuation {

class MultipoleModel final : public ContinuationModel {
public:
    MultipoleModel(std::size_t n_poles, const ACConfig& config);

    std::string fmt() const override;
    void fit(const std::vector<double>& xi, const std::vector<cplx>& f) override;
    cplx evaluate_point(cplx z) const override;
    double cross_validation_error() const override { return cv_error_; }
    bool stability_check() const override;
    std::pair<std::vector<cplx>, std::vector<cplx>> get_poles_residues() const override {
        return {poles_, residues_};
    }
    std::unique_ptr<ContinuationModel> clone_box() const override { return std::make_unique<MultipoleModel>(*this); }
    const ACConfig& config() const override { return config_; }

    std::size_t n_poles() const { return n_poles_; }
    const std::vector<cplx>& poles() const { return poles_; }
    const std::vector<cplx>& residues() const { return residues_; }
    const std::vector<double>& polynomial() const { return polynomial_; }

private:
    friend struct MultipoleModelProbe;  // the unit tests set parameters directly

    // What the iteration with free poles reached before any pole was moved into the model's region: its
    // cost (the best fit of n_poles free poles it found), and the first pole (with its residue) that lay
    // outside the region by more than rounding and that the fit needed.
    struct FreeFit {
        double cost;
        std::optional<std::pair<cplx, cplx>> outside;
    };
    // The parameters of all samples, without cross-validation: fit_at_count, then fewer poles while a
    // merge of close poles proposes fewer and a fit with fewer fits about as well, then the sort. Leaves
    // cv_error_. Returns the free fit of the first count (its cost) and of the count kept (its pole
    // outside the region).
    FreeFit fit_multipole_parameters(const std::vector<double>& xi, const std::vector<cplx>& f);
    // One fit at the current pole count: start values, iteration, and the poles moved into the lower-left
    // quadrant with the iteration continued there when any lay outside. Returns the free fit before the move.
    FreeFit fit_at_count(const std::vector<double>& xi, const std::vector<cplx>& f);
    // Poles by pole relocation on the samples as they lie (the zeros of a rational weight sigma with
    // sigma f fitted as a sum over the current poles, repeated until the poles settle), then the residues.
    void start_values(const std::vector<double>& xi, const std::vector<cplx>& f);
    // Residues of the current poles by linear least squares on f - c0 - c1 z; false when the solve fails.
    bool solve_residues(const std::vector<double>& xi, const std::vector<cplx>& f);
    // Damped Gauss-Newton iteration over all parameters; `confined` puts the poles of every trial step
    // that leave the lower-left quadrant, or come within 0.01 of the real axis, on the edge of that region
    // before its cost is judged.
    void refine(const std::vector<double>& xi, const std::vector<cplx>& f, bool confined = false);
    // Moves every pole into the closed lower-left quadrant, at least 0.01 below the real axis; true when a
    // pole moved.
    bool clean_up();
    // Joins poles closer than the merge tolerance into their residue-weighted mean with the summed residue
    // (a cluster without weight is dropped); lowers n_poles_ when any cluster formed.
    void merge_close_poles();
    // Ascending real part, stable; a NaN real part goes to the end.
    void sort_poles();
    void clean_up_and_merge();  // clean_up, merge_close_poles and sort_poles
    bool parameters_finite() const;
    // The first pole outside the region (Re p > 0 or Im p > -0.01, by more than rounding) whose term the
    // fit needs: a term above 1e-6 of the samples' rms size without which the model fits the samples worse
    // than `as_well_as` its own cost allows. A spare pole that wandered outside with a negligible residue
    // is not needed.
    std::optional<std::size_t> needed_outside_pole(const std::vector<double>& xi, const std::vector<cplx>& f) const;
    // Adds delta (Re p_k, Im p_k, Re r_k, Im r_k per pole, then c0, c1) onto the parameters.
    void apply_parameter_step(const std::vector<double>& delta);
    // Mean squared modulus of model(i xi_k) - f_k.
    double cost(const std::vector<double>& xi, const std::vector<cplx>& f) const;

    std::size_t n_poles_;
    std::vector<cplx> poles_;
    std::vector<cplx> residues_;
    std::vector<double> polynomial_{0.0, 0.0};  // c0, c1
    double cv_error_ = std::numeric_limits<double>::infinity();
    ACConfig config_;
};

}  // namespace tavrel::continuation
