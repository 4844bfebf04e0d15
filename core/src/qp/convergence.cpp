/*
 * Tracks a fixed-point iteration over an energy vector and a z vector. record_iteration compares
 * each new pair with the last stored pair to decide convergence and can flag sign-alternating
 * energy changes, then appends the pair to the history. extrapolate_diis turns a new pair into the
 * next guess by the configured method (none, DIIS, history mixing, linear or adaptive damping),
 * reading that history. diis_step also keeps its own bounded lists of combined vectors and
 * residuals, which grow by one on each of its calls. The largest-difference kernel is chosen once
 * among AVX-512, AVX2 and scalar code.
 */
#include "qp/convergence.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/numfmt.hpp"

namespace tavrel::qp {

namespace {

constexpr const char* kTarget = "tavrel_core::qp::convergence";

double max_abs_scalar(const double* a, const double* b, std::size_t n) {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(b[i] - a[i]);
        if (d > m) m = d;  // NaN never compares greater
    }
    return m;
}

// MAXPD returns its second operand when either is NaN: max(d, acc) keeps acc for a NaN difference.
__attribute__((target("avx2,fma"))) double max_abs_avx2(const double* a, const double* b, std::size_t n) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d acc = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Clearing the sign bit with andnot gives |b - a| in four lanes at once.
        const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(b + i), _mm256_loadu_pd(a + i)));
        acc = _mm256_max_pd(d, acc);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    // The reduction starts at zero, and the tail below uses the scalar loop: n = 10 does 8
    // elements in vectors and 2 in scalar code.
    double m = 0.0;
    for (double v : lanes)
        if (v > m) m = v;
    const double tail = max_abs_scalar(a + i, b + i, n - i);
    return tail > m ? tail : m;
}

// GCC reports its own undefined-vector placeholder inside _mm512_max_pd as maybe-uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) double max_abs_avx512(const double* a, const double* b, std::size_t n) {
    __m512d acc = _mm512_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d d = _mm512_abs_pd(_mm512_sub_pd(_mm512_loadu_pd(b + i), _mm512_loadu_pd(a + i)));
        // VMAXPD keeps its second operand on NaN here too, so all three kernels skip NaN
        // differences in the same way.
        acc = _mm512_max_pd(d, acc);
    }
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, acc);
    double m = 0.0;
    for (double v : lanes)
        if (v > m) m = v;
    const double tail = max_abs_scalar(a + i, b + i, n - i);
    return tail > m ? tail : m;
}

#pragma GCC diagnostic pop

using Kernel = double (*)(const double*, const double*, std::size_t);

Kernel pick_kernel() {
    __builtin_cpu_init();
    // AVX-512F is preferred; the AVX2 kernel is compiled for avx2 and fma, so it needs both.
    if (__builtin_cpu_supports("avx512f")) return max_abs_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return max_abs_avx2;
    return max_abs_scalar;
}

Vec copy(const Vec& v) { return v; }

}  // namespace

double max_abs_difference(const double* a, const double* b, std::size_t n) {
    // The function-local static is initialised once and thread-safely, so the CPU is probed on the
    // first call only.
    static const Kernel kernel = pick_kernel();
    return kernel(a, b, n);
}

double max_abs_difference(const Vec& a, const Vec& b) {
    // This overload rejects differing lengths; record_iteration instead compares only the common
    // prefix.
    if (a.size() != b.size())
        throw CoreError::invalid_input("max_abs_difference: lengths differ (" + std::to_string(a.size()) + " and " +
                                       std::to_string(b.size()) + ")");
    return max_abs_difference(a.data(), b.data(), a.size());
}

Vec combine_vectors(const Vec& energies, const Vec& z) {
    Vec out;
    out.reserve(energies.size() + z.size());
    out.insert(out.end(), energies.begin(), energies.end());
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

VecPair split_combined(const Vec& y, std::size_t n) {
    if (y.size() < n) throw CoreError::invalid_input("Combined array too small");
    // With y.size() == n, the z part comes back empty.
    return {Vec(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n)), Vec(y.begin() + static_cast<std::ptrdiff_t>(n), y.end())};
}

ConvergenceMonitor::ConvergenceMonitor(ConvergenceCriteria criteria, AccelerationMethod method)
    : criteria_(criteria), method_(method) {}

void ConvergenceMonitor::record_iteration(const Vec& energies, const Vec& z) {
    // The first record only stores the pair: converged_ and oscillating_ keep their values, and
    // iteration_count_ is not increased, so it counts the records after the first.
    if (energy_history_.empty()) {
        energy_history_.push_back(energies);
        z_history_.push_back(z);
        return;
    }
    const Vec& e_last = energy_history_.back();
    const Vec& z_last = z_history_.back();
    // Vectors of different lengths are compared over their common prefix only.
    const double de = max_abs_difference(e_last.data(), energies.data(), std::min(e_last.size(), energies.size()));
    const double dz = max_abs_difference(z_last.data(), z.data(), std::min(z_last.size(), z.size()));
    // Both maxima must be strictly below their tolerances.
    converged_ = de < criteria_.energy_tolerance && dz < criteria_.z_tolerance;

    if (criteria_.detect_oscillation) {
        const std::size_t w = criteria_.oscillation_window;
        // A window of w uses the last w - 1 stored vectors plus the new one. Detection needs w >=
        // 3, because w = 1 or 2 yields at most two vectors and the m <= 2 branch.
        if (w == 0 || energy_history_.size() < w - 1) {
            oscillating_ = false;
        } else {
            std::vector<const Vec*> v;
            for (std::size_t k = energy_history_.size() - (w - 1); k < energy_history_.size(); ++k)
                v.push_back(&energy_history_[k]);
            v.push_back(&energies);
            const std::size_t m = v.size(), n = energies.size();
            if (m <= 2) {
                oscillating_ = false;
            } else {
                std::size_t count = 0;
                // For each component and each consecutive triple, counts a sign change between
                // successive differences whose newer step exceeds 1e-10. Components missing from a
                // vector are skipped but still count in the bound below.
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 2; k < m; ++k) {
                        if (v[k]->size() <= i || v[k - 1]->size() <= i || v[k - 2]->size() <= i) continue;
                        const double d1 = (*v[k - 1])[i] - (*v[k - 2])[i];
                        const double d2 = (*v[k])[i] - (*v[k - 1])[i];
                        if (d1 * d2 < 0.0 && std::fabs(d2) > 1e-10) ++count;
                    }
                // Set only when every component flips at every triple: with w = 4 and n = 3
                // energies, m = 4, so 2 triples per component and count must reach 6.
                oscillating_ = count >= n * (m - 2);
            }
        }
    }

    energy_history_.push_back(energies);
    z_history_.push_back(z);
    // Only DIIS trims the history to max_vectors, dropping the oldest pairs; the other methods
    // keep all of it.
    if (method_.tag == AccelerationMethod::Tag::Diis)
        while (energy_history_.size() > method_.max_vectors) {
            energy_history_.pop_front();
            z_history_.pop_front();
        }
    ++iteration_count_;
}

VecPair ConvergenceMonitor::mix_linear(const Vec& energies, const Vec& z, double a) const {
    // Without history, the inputs are returned as they are.
    if (energy_history_.empty()) return {copy(energies), copy(z)};
    const Vec& e_last = energy_history_.back();
    const Vec& z_last = z_history_.back();
    if (e_last.size() != energies.size() || z_last.size() != z.size())
        throw CoreError::invalid_input("mix_linear: vector lengths differ from the recorded ones");
    Vec e(energies.size()), zz(z.size());
    // a = 1 keeps the new values and a = 0 the last recorded ones; with a = 0.3, a new 2 and a
    // last 1 give 1.3.
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = a * energies[i] + (1.0 - a) * e_last[i];
    for (std::size_t i = 0; i < zz.size(); ++i) zz[i] = a * z[i] + (1.0 - a) * z_last[i];
    return {std::move(e), std::move(zz)};
}

VecPair ConvergenceMonitor::extrapolate_diis(const Vec& energies, const Vec& z) {
    using Tag = AccelerationMethod::Tag;
    switch (method_.tag) {
        case Tag::None:
            return {copy(energies), copy(z)};
        case Tag::Diis:
            return diis_step(energies, z);
        case Tag::HistoryMixing: {
            if (energy_history_.size() < 2) return {copy(energies), copy(z)};
            const Vec x = combine_vectors(energies, z);
            const Vec x_last = combine_vectors(energy_history_.back(), z_history_.back());
            if (x.size() != x_last.size())
                throw CoreError::invalid_input("history mixing: vector lengths differ from the recorded ones");
            Vec y(x.size());
            // The step is beta times the change from the last record: beta = 1 keeps the new
            // vector, and beta = 0.5 lands halfway.
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = x_last[i] + method_.beta * (x[i] - x_last[i]);
            return split_combined(y, energies.size());
        }
        case Tag::LinearDamping:
            return mix_linear(energies, z, method_.alpha);
        case Tag::AdaptiveDamping: {
            if (energy_history_.size() < 2) return {copy(energies), copy(z)};
            const Vec& e_last = energy_history_[energy_history_.size() - 1];
            const Vec& e_prev = energy_history_[energy_history_.size() - 2];
            if (e_last.size() != energies.size() || e_prev.size() != energies.size())
                throw CoreError::invalid_input("adaptive damping: vector lengths differ from the recorded ones");
            // c1 is the L1 size of the newest energy change and c0 that of the change before it.
            double c1 = 0.0, c0 = 0.0;
            for (std::size_t i = 0; i < energies.size(); ++i) {
                c1 += std::fabs(energies[i] - e_last[i]);
                c0 += std::fabs(e_last[i] - e_prev[i]);
            }
            double weight;
            // A shrinking change gets the large weight (at most 1), and a change that more than
            // doubles gets the small one (at least 0.1). Anything between gets the midpoint: c0 =
            // 1 and c1 = 2.5 give max(alpha_min, 0.1).
            if (c1 < c0)
                weight = std::min(method_.alpha_max, 1.0);
            else if (c1 > 2.0 * c0)
                weight = std::max(method_.alpha_min, 0.1);
            else
                weight = (method_.alpha_min + method_.alpha_max) / 2.0;
            TAVREL_DEBUG(kTarget, "Adaptive damping: alpha = " + numfmt::fixed(weight, 3));
            return mix_linear(energies, z, weight);
        }
    }
    return {copy(energies), copy(z)};
}

VecPair ConvergenceMonitor::diis_step(const Vec& energies, const Vec& z) {
    if (energy_history_.empty()) return {copy(energies), copy(z)};
    const Vec& e_last = energy_history_.back();
    if (e_last.size() != energies.size())
        throw CoreError::invalid_input("DIIS: energy vector length differs from the recorded ones");
    // The error vector: the change of every energy, or of those in the residual window.
    std::size_t first = 0, last = energies.size();
    if (method_.residual_window) {
        // The window is clamped into the vector, with last at least first: (3, 99) on 5 energies
        // uses entries 3 and 4, while (7, 9) gives an empty residual.
        first = std::min(method_.residual_window->first, energies.size());
        last = std::clamp(method_.residual_window->second, first, energies.size());
    }
    Vec r(last - first);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = energies[first + i] - e_last[first + i];
    // The stored vector is the energies followed by z, so split_combined with energies.size()
    // separates the extrapolated result again.
    diis_vectors_.push_back(combine_vectors(energies, z));
    diis_residuals_.push_back(std::move(r));
    // The oldest entries go first, so the lists keep the newest max_vectors.
    while (diis_vectors_.size() > method_.max_vectors) {
        diis_vectors_.pop_front();
        diis_residuals_.pop_front();
    }
    const std::size_t n = diis_vectors_.size();
    // A single stored vector leaves nothing to combine.
    if (n <= 1) return {copy(energies), copy(z)};
    for (const Vec& x : diis_vectors_)
        if (x.size() != diis_vectors_.back().size() || x.size() < energies.size())
            throw CoreError::invalid_input("DIIS: stored vectors differ in length");

    // Augmented system [B | b] of order n + 1.
    const std::size_t cols = n + 2;
    // Rows 0..n-1 hold B_ij = r_i . r_j with -1 in column n and a zero right-hand side; row n
    // holds -1s and right-hand side -1. The solution is therefore sum_j B_ij c_j = c_n with sum
    // c_i = 1, so the weights sum to one and c_n is the Lagrange multiplier.
    std::vector<double> a((n + 1) * cols, 0.0);
    auto A = [&](std::size_t i, std::size_t j) -> double& { return a[i * cols + j]; };
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            const Vec& ri = diis_residuals_[i];
            const Vec& rj = diis_residuals_[j];
            // Residuals of different lengths, as after a window change, are multiplied over their
            // common prefix.
            for (std::size_t k = 0; k < std::min(ri.size(), rj.size()); ++k) s += ri[k] * rj[k];
            A(i, j) = s;
            if (std::fabs(s) > largest) largest = std::fabs(s);
        }
        A(i, n) = -1.0;
        A(n, i) = -1.0;
    }
    A(n, n) = 0.0;
    A(n, n + 1) = -1.0;
    // The pivot threshold scales with the largest entry of B and is never below 1e-12.
    const double tol = 1e-12 * std::max(1.0, largest);

    // Gaussian elimination with partial pivoting over columns 0..n-1; the last pivot, in column n,
    // is checked after the loop.
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(A(k, k));
        for (std::size_t i = k + 1; i <= n; ++i)
            if (std::fabs(A(i, k)) > best) {
                best = std::fabs(A(i, k));
                p = i;
            }
        if (best < tol)
            throw CoreError::numerical("DIIS matrix is singular or ill-conditioned (pivot " + std::to_string(k) + " = " +
                                       numfmt::exp(best, 2) + " < tol " + numfmt::exp(tol, 2) + ")");
        if (p != k)
            for (std::size_t j = 0; j < cols; ++j) std::swap(A(p, j), A(k, j));
        for (std::size_t i = k + 1; i <= n; ++i) {
            // Rows whose entry is already negligible next to the pivot are left alone; the negated
            // comparison also skips a NaN entry.
            if (!(std::fabs(A(i, k)) > 1e-10 * std::fabs(A(k, k)))) continue;
            const double f = A(i, k) / A(k, k);
            // Columns before k are already zero in these rows, so the update starts at k.
            for (std::size_t j = k; j < cols; ++j) A(i, j) -= f * A(k, j);
        }
    }
    if (std::fabs(A(n, n)) < tol)
        throw CoreError::numerical("DIIS matrix is singular (last pivot = " + numfmt::exp(std::fabs(A(n, n)), 2) +
                                   " < tol " + numfmt::exp(tol, 2) + ")");
    std::vector<double> c(n + 1, 0.0);
    // Back-substitution runs from row n upward; c[n] is the multiplier and is not used in the
    // combination.
    for (std::size_t i = n + 1; i-- > 0;) {
        double s = A(i, n + 1);
        for (std::size_t j = i + 1; j <= n; ++j) s -= A(i, j) * c[j];
        if (std::fabs(A(i, i)) < tol)
            throw CoreError::numerical("DIIS back-substitution failed: diagonal " + std::to_string(i) + " = " +
                                       numfmt::exp(std::fabs(A(i, i)), 2));
        c[i] = s / A(i, i);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += c[i];
    // Exact arithmetic gives a sum of 1, so a sum off by more than 0.5 is reported as
    // ill-conditioning.
    if (std::fabs(sum - 1.0) > 0.5)
        throw CoreError::numerical("DIIS coefficients sum to " + numfmt::fixed(sum, 4) +
                                   " (expected ~1.0), matrix may be ill-conditioned");
    for (double v : c)
        if (!std::isfinite(v)) throw CoreError::numerical("DIIS solution contains NaN or Inf values");

    // The guess is sum c_i x_i over the stored combined vectors, all of which share the newest
    // vector's length.
    Vec y(diis_vectors_.back().size(), 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < y.size(); ++k) y[k] += c[i] * diis_vectors_[i][k];
    return split_combined(y, energies.size());
}

}  // namespace tavrel::qp
