// The Padé kind of continuation model: a Thiele continued fraction through M+N+1 support points on the
// imaginary axis, with the same function written as P/Q (numerator and denominator polynomials) for its
// poles and residues. The fraction through M+N+1 points has a numerator of degree ceil((M+N)/2) and a
// denominator of degree floor((M+N)/2): M+1 and N+1 coefficients for M = N or M = N+1.
#pragma once

#include "continuation/model.hpp"

namespace tavrel::continuation {

class PadeModel final : public ContinuationModel {
public:
    PadeModel(std::uint64_t numerator_order, std::uint64_t denominator_order, const ACConfig& config);

    std::string fmt() const override;
    // Fails with InvalidInput on a length mismatch, "Need at least <M+N+1> points for [M/N] Padé, got <n>"
    // and "Data contains non-finite values"; a failed fit leaves the model unchanged.
    void fit(const std::vector<double>& xi, const std::vector<cplx>& f) override;
    cplx evaluate_point(cplx z) const override;
    double cross_validation_error() const override { return cv_error_; }
    bool stability_check() const override;
    // The roots of Q with the residues P(p)/Q'(p), nearest to the real axis first, at most max_poles of them
    // (N for a fitted [N/N] or [N+1/N] model with max_poles >= N; none for an unfitted one).
    std::pair<std::vector<cplx>, std::vector<cplx>> get_poles_residues() const override;
    std::unique_ptr<ContinuationModel> clone_box() const override { return std::make_unique<PadeModel>(*this); }
    const ACConfig& config() const override { return config_; }

    // P(z) / Q(z), the continued fraction as a ratio of polynomials; 0 where |Q| < 1e-14.
    cplx evaluate_rational(cplx z) const;

    std::uint64_t numerator_order() const { return numerator_order_; }
    std::uint64_t denominator_order() const { return denominator_order_; }
    const std::vector<cplx>& numerator_coeffs() const { return numerator_coeffs_; }
    const std::vector<cplx>& denominator_coeffs() const { return denominator_coeffs_; }
    const std::vector<cplx>& thiele_coeffs() const { return thiele_coeffs_; }
    const std::vector<cplx>& support_points() const { return support_points_; }

private:
    std::uint64_t numerator_order_;
    std::uint64_t denominator_order_;
    std::vector<cplx> numerator_coeffs_;    // [ceil((M+N)/2) + 1], lowest power first
    std::vector<cplx> denominator_coeffs_;  // [floor((M+N)/2) + 1], lowest power first, Q(0) = 1
    std::vector<cplx> thiele_coeffs_;       // [M+N+1]
    std::vector<cplx> support_points_;      // [M+N+1]
    double cv_error_ = std::numeric_limits<double>::infinity();
    ACConfig config_;
    // The roots of Q and the residues P(p)/Q'(p) there, nearest to the real axis first (set by fit).
    std::vector<cplx> poles_;
    std::vector<cplx> residues_;
};

}  // namespace tavrel::continuation
