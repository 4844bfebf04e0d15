// Convergence monitor of the quasiparticle self-consistency: histories of energies and Z factors,
// convergence and oscillation verdicts, and the acceleration step (DIIS, history mixing, fixed or
// adaptive damping).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tavrel::qp {

struct AccelerationMethod {
    enum class Tag { None = 0, Diis = 1, HistoryMixing = 2, LinearDamping = 3, AdaptiveDamping = 4 };
    Tag tag = Tag::None;
    std::size_t max_vectors = 0;  // Diis
    // Diis: the entries [first, second) of the energies that form the error vector (all when absent).
    // Every entry is still extrapolated; only the coefficients come from these.
    std::optional<std::pair<std::size_t, std::size_t>> residual_window;
    double beta = 0.0;            // HistoryMixing
    std::size_t depth = 0;        // HistoryMixing
    double alpha = 0.0;           // LinearDamping
    double alpha_min = 0.0;       // AdaptiveDamping
    double alpha_max = 0.0;       // AdaptiveDamping

    static AccelerationMethod none() { return {}; }
    static AccelerationMethod diis(std::size_t max_vectors) {
        AccelerationMethod m;
        m.tag = Tag::Diis;
        m.max_vectors = max_vectors;
        return m;
    }
    static AccelerationMethod diis(std::size_t max_vectors, std::size_t first, std::size_t last) {
        AccelerationMethod m = diis(max_vectors);
        m.residual_window = std::make_pair(first, last);
        return m;
    }
    static AccelerationMethod history_mixing(double beta, std::size_t depth) {
        AccelerationMethod m;
        m.tag = Tag::HistoryMixing;
        m.beta = beta;
        m.depth = depth;
        return m;
    }
    static AccelerationMethod linear_damping(double alpha) {
        AccelerationMethod m;
        m.tag = Tag::LinearDamping;
        m.alpha = alpha;
        return m;
    }
    static AccelerationMethod adaptive_damping(double alpha_min, double alpha_max) {
        AccelerationMethod m;
        m.tag = Tag::AdaptiveDamping;
        m.alpha_min = alpha_min;
        m.alpha_max = alpha_max;
        return m;
    }
};

struct ConvergenceCriteria {
    double energy_tolerance = 1e-4;
    double z_tolerance = 1e-3;
    std::size_t oscillation_window = 5;
    bool detect_oscillation = true;
};

using Vec = std::vector<double>;
using VecPair = std::pair<Vec, Vec>;

class ConvergenceMonitor {
public:
    ConvergenceMonitor(ConvergenceCriteria criteria, AccelerationMethod method);

    // Tests the new energies and Z factors against the last recorded ones, then appends them.
    void record_iteration(const Vec& energies, const Vec& z);
    // The acceleration step of the monitor's method; the previous iterate is the last recorded pair.
    // DIIS failures are CoreError NumericalError.
    VecPair extrapolate_diis(const Vec& energies, const Vec& z);
    // weight * new + (1 - weight) * last recorded (the new values unchanged while nothing is recorded).
    VecPair mix_linear(const Vec& energies, const Vec& z, double weight) const;

    const std::deque<Vec>& energy_history() const { return energy_history_; }
    const std::deque<Vec>& z_history() const { return z_history_; }
    const std::deque<Vec>& diis_vectors() const { return diis_vectors_; }
    const std::deque<Vec>& diis_residuals() const { return diis_residuals_; }
    std::size_t iteration_count() const { return iteration_count_; }
    bool converged() const { return converged_; }
    bool oscillating() const { return oscillating_; }

private:
    VecPair diis_step(const Vec& energies, const Vec& z);

    ConvergenceCriteria criteria_;
    AccelerationMethod method_;
    std::deque<Vec> energy_history_, z_history_, diis_residuals_, diis_vectors_;
    std::size_t iteration_count_ = 0;
    bool converged_ = false;
    bool oscillating_ = false;
};

// Largest |b_i - a_i| over n entries (0 for none); NaN differences are skipped. The kernel is chosen at
// run time: AVX-512F, AVX2 with FMA, or one entry at a time; all give the same value.
double max_abs_difference(const double* a, const double* b, std::size_t n);
double max_abs_difference(const Vec& a, const Vec& b);

Vec combine_vectors(const Vec& energies, const Vec& z);
// The first n entries and the rest; InvalidInput "Combined array too small" when y is shorter than n.
VecPair split_combined(const Vec& y, std::size_t n);

}  // namespace tavrel::qp
