// The multipole kind of continuation model: f(z) = c0 + c1 z + sum_k r_k / (z - p_k).
#pragma once

#include <array>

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

    // The parameters of all samples, without cross-validation: start values, damped Gauss-Newton
    // iteration, clean-up into the lower-left quadrant, merge of close poles and sort. Leaves cv_error_.
    void fit_multipole_parameters(const std::vector<double>& xi, const std::vector<cplx>& f);
    void initial_guess(const std::vector<double>& xi, const std::vector<cplx>& f);
    void refine(const std::vector<double>& xi, const std::vector<cplx>& f);
    void clean_up_and_merge();
    bool parameters_finite() const;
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
