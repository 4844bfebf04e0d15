// Square root and inverse square root of a symmetric positive semi-definite matrix (the two-centre Coulomb
// metric v = (P|Q)) on the eigenspace of its eigenvalues above a threshold:
//
//   v^(±1/2) = V diag(λ^(±1/2)) Vᵀ,  V = the eigenvectors of the retained eigenvalues.
//
// Neither n × n root is ever formed to apply it: apply_sqrt / apply_inv_sqrt cost two DGEMMs through the
// [n, n_kept] eigenvectors. Components along discarded eigenvalues are removed, so applying v^(-1/2) and
// then v^(1/2) projects onto the retained eigenspace. Poor metrics (negative eigenvalues, most of the
// spectrum discarded, ill-conditioning, a large reconstruction error) are WARN records of target
// "tavrel_core::linalg::metric_sqrt", never errors.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/array.hpp"

namespace tavrel::linalg {

// The error of the metric square root. Its text form is what callers show.
class MetricSqrtError {
public:
    enum class Variant : std::uint8_t {
        NotSymmetric,              // value: the asymmetry
        NegativeEigenvalues,       // count, value: the threshold
        NumericalSingular,         // value: the threshold
        EigenDecompositionFailed,  // message
        DimensionMismatch,         // expected, got
        IllConditioned,            // value: the condition number
    };

    static MetricSqrtError not_symmetric(double asymmetry) { return {Variant::NotSymmetric, asymmetry}; }
    static MetricSqrtError negative_eigenvalues(std::uint64_t count, double threshold) {
        MetricSqrtError e{Variant::NegativeEigenvalues, threshold};
        e.count_ = count;
        return e;
    }
    static MetricSqrtError numerical_singular(double threshold) { return {Variant::NumericalSingular, threshold}; }
    static MetricSqrtError eigen_decomposition_failed(std::string message) {
        MetricSqrtError e{Variant::EigenDecompositionFailed, 0.0};
        e.message_ = std::move(message);
        return e;
    }
    static MetricSqrtError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
        MetricSqrtError e{Variant::DimensionMismatch, 0.0};
        e.count_ = expected;
        e.got_ = got;
        return e;
    }
    static MetricSqrtError ill_conditioned(double condition_number) {
        return {Variant::IllConditioned, condition_number};
    }

    Variant variant() const { return variant_; }
    // "Matrix is not symmetric: ||A - A^T|| = 1.00e-1", "Dimension mismatch: expected 3, got 4", ...
    std::string text() const;
    // The variant's name with its payload in parentheses: "NumericalSingular(1e-10)".
    std::string debug() const;

private:
    MetricSqrtError(Variant v, double value) : variant_(v), value_(value) {}
    Variant variant_;
    double value_ = 0.0;
    std::uint64_t count_ = 0;  // NegativeEigenvalues: the count; DimensionMismatch: expected
    std::uint64_t got_ = 0;
    std::string message_;
};

// What a failing operation throws: a MetricSqrtError, or a plain message (an empty or non-finite metric).
class MetricSqrtFailure : public std::exception {
public:
    explicit MetricSqrtFailure(MetricSqrtError error) : error_(std::move(error)), text_(error_->text()) {}
    explicit MetricSqrtFailure(std::string message) : text_(std::move(message)) {}
    const std::optional<MetricSqrtError>& error() const { return error_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::optional<MetricSqrtError> error_;
    std::string text_;
};

inline constexpr const char* kMatrixDimensionText = "Matrix dimension must be positive";
inline constexpr const char* kNonFiniteMetricText = "Matrix contains non-finite values";
inline constexpr double kDefaultMetricThreshold = 1e-10;

// "Invalid value for LAPACK subroutine K-th argument" (info = -K) or
// "Computational failure in LAPACK subroutine: return_code = INFO" (info > 0).
std::string lapack_error_text(std::int64_t info);

// The retained eigen-expansion of a metric, with the quality figures of the decomposition.
struct MetricSqrt {
    std::vector<double> eigenvals;           // [n], all eigenvalues ascending
    ArrayD eigenvecs_kept;                   // [n, n_kept], retained eigenvectors as columns, ascending
    std::vector<double> sqrt_eigenvals;      // [n_kept]
    std::vector<double> inv_sqrt_eigenvals;  // [n_kept]
    double condition_number = 0.0;           // largest eigenvalue / smallest retained one
    std::uint64_t n_total = 0;
    std::uint64_t n_kept = 0;
    std::uint64_t n_negative = 0;            // eigenvalues below -t
    std::uint64_t n_zero = 0;                // eigenvalues with |λ| <= t
    double threshold_used = 0.0;             // t
    double reconstruction_error = 0.0;       // ||A - V diag(λ_kept) Vᵀ||_F / max(||A||_F, 1e-15)

    // v^(1/2) x and v^(-1/2) x, [n_total, cols], for x [n_total, cols] of any layout (read in place when
    // BLAS can take its strides). Throws MetricSqrtFailure (DimensionMismatch) for another row count.
    ArrayD apply_sqrt(const ViewD& x) const;
    ArrayD apply_inv_sqrt(const ViewD& x) const;

private:
    ArrayD apply_scaled(const ViewD& x, const std::vector<double>& scale) const;
};

// Eigen-decomposition of `metric` (any layout, read only) with the effective threshold
// t = max(threshold, max(ε λmax, 1e-15)) (absent: 1e-10; NaN, zero or negative: the floor). Throws
// MetricSqrtFailure on a non-square, empty, asymmetric or non-finite metric, a failed eigensolver and when
// no eigenvalue exceeds t. Its buffers are checked against the machine's memory first (memory::TooLarge
// naming 'metric').
MetricSqrt decompose_metric(const ViewD& metric, std::optional<double> threshold);

// max |v^(-1/2) v v^(-1/2) - V Vᵀ| over all entries (NaN differences skipped): zero up to rounding, also
// when eigenvalues were dropped, since the comparison is with the projector onto the retained eigenspace.
// `metric` is the matrix `ms` was computed from; another shape is DimensionMismatch.
double measure_identity_error(const MetricSqrt& ms, const ViewD& metric);

}  // namespace tavrel::linalg
