#include "continuation/pade.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"
#include "common/thiele.hpp"

namespace tavrel::continuation {

namespace {

constexpr double kTiny = 1e-14;

double modulus(cplx x) { return std::hypot(x.real(), x.imag()); }

// Degrees of the numerator and denominator of a continued fraction with n coefficients: the k-th
// convergent has a numerator of degree ceil(k/2) and a denominator of degree floor(k/2).
std::size_t numerator_degree(std::size_t n) { return n / 2; }
std::size_t denominator_degree(std::size_t n) { return n == 0 ? 0 : (n - 1) / 2; }

// Inverse differences of the first a samples: phi_0(z_j) = f_j, phi_i(z_j) = (z_j - z_{i-1}) /
// (phi_{i-1}(z_j) - phi_{i-1}(z_{i-1})); the coefficients are phi_k(z_k). A difference that vanishes
// against the size of its two entries (the fraction ends there: constant data, or a rational function
// of lower order) gives 0, which the evaluation reads as a level without quotient term.
void thiele_fit(const double* xi, const cplx* f, std::size_t a, std::vector<cplx>& points,
                std::vector<cplx>& coeffs) {
    points.resize(a);
    for (std::size_t k = 0; k < a; ++k) points[k] = cplx(0.0, xi[k]);
    coeffs.assign(f, f + a);
    // Moduli compared squared (no square roots in the O(a^2) table).
    thiele::sweep(coeffs, points.data(), [](cplx pivot, cplx v, cplx dz) {
        const cplx h = v - pivot;
        const double h2 = std::norm(h);
        if (!(h2 > kTiny * kTiny * std::max(std::norm(v), std::norm(pivot)))) return cplx(0.0, 0.0);
        return cplx((dz.real() * h.real() + dz.imag() * h.imag()) / h2,
                    (dz.imag() * h.real() - dz.real() * h.imag()) / h2);
    });
}

// a_0 + (z - z_0) / (a_1 + (z - z_1) / (... + (z - z_{n-2}) / a_{n-1})), innermost level first; a level
// whose tail is 1e-14 or smaller in modulus (or not a number) loses its quotient term.
cplx continued_fraction(const cplx* points, const cplx* coeffs, std::size_t n, cplx z) {
    if (n == 0) return cplx(0.0, 0.0);
    // The hot loop of every evaluation: the modulus test on the squared modulus (one product less than
    // hypot and no square root; a NaN fails it as before) and the quotient written out on the parts.
    constexpr double kTiny2 = kTiny * kTiny;
    double dr = coeffs[n - 1].real(), di = coeffs[n - 1].imag();
    for (std::size_t k = n - 1; k-- > 0;) {
        const double m2 = dr * dr + di * di;
        if (m2 > kTiny2) {
            const double xr = z.real() - points[k].real(), xi = z.imag() - points[k].imag();
            const double qr = (xr * dr + xi * di) / m2, qi = (xi * dr - xr * di) / m2;
            dr = qr + coeffs[k].real();
            di = qi + coeffs[k].imag();
        } else {
            dr = coeffs[k].real();
            di = coeffs[k].imag();
        }
    }
    return cplx(dr, di);
}

// z^k by repeated squaring.
cplx integer_power(cplx z, std::size_t k) {
    cplx result(1.0, 0.0);
    while (k > 0) {
        if (k & 1) result *= z;
        k >>= 1;
        if (k > 0) z *= z;
    }
    return result;
}

cplx horner(const std::vector<cplx>& c, cplx z) {
    cplx v(0.0, 0.0);
    for (std::size_t k = c.size(); k-- > 0;) v = v * z + c[k];
    return v;
}

struct Rational {
    std::vector<cplx> numerator;    // lowest power first
    std::vector<cplx> denominator;  // lowest power first
};

// P / Q of the continued fraction as the evaluation computes it: trailing levels whose coefficient the
// evaluation drops are cut off, then the convergents A_k = a_k A_{k-1} + (z - z_{k-1}) A_{k-2} (B alike,
// A_{-1} = 1, B_{-1} = 0, A_0 = a_0, B_0 = 1) give P = A and Q = B. Scaled so that Q(0) = 1 (or, for a
// pole at 0, Q's leading coefficient is 1).
Rational to_rational(const std::vector<cplx>& points, const std::vector<cplx>& coeffs, std::size_t p_len,
                     std::size_t q_len) {
    std::size_t n = coeffs.size();
    while (n > 1 && !(modulus(coeffs[n - 1]) > kTiny)) --n;
    Rational r{std::vector<cplx>(p_len), std::vector<cplx>(q_len)};
    if (n == 0) return r;
    std::vector<cplx> a_prev{cplx(1.0, 0.0)}, a_cur{coeffs[0]};
    std::vector<cplx> b_prev{cplx(0.0, 0.0)}, b_cur{cplx(1.0, 0.0)};
    // next = a_k * cur + (z - z_{k-1}) * prev
    auto step = [](const std::vector<cplx>& cur, const std::vector<cplx>& prev, cplx ak, cplx zk) {
        std::vector<cplx> next(std::max(cur.size(), prev.size() + 1), cplx(0.0, 0.0));
        for (std::size_t i = 0; i < cur.size(); ++i) next[i] += ak * cur[i];
        for (std::size_t i = 0; i < prev.size(); ++i) {
            next[i + 1] += prev[i];
            next[i] -= zk * prev[i];
        }
        return next;
    };
    for (std::size_t k = 1; k < n; ++k) {
        std::vector<cplx> a_next = step(a_cur, a_prev, coeffs[k], points[k - 1]);
        std::vector<cplx> b_next = step(b_cur, b_prev, coeffs[k], points[k - 1]);
        a_prev = std::move(a_cur);
        a_cur = std::move(a_next);
        b_prev = std::move(b_cur);
        b_cur = std::move(b_next);
    }
    cplx scale = b_cur[0];
    if (scale == cplx(0.0, 0.0)) {
        for (std::size_t k = b_cur.size(); k-- > 0;)
            if (b_cur[k] != cplx(0.0, 0.0)) {
                scale = b_cur[k];
                break;
            }
    }
    if (scale == cplx(0.0, 0.0)) scale = cplx(1.0, 0.0);
    for (std::size_t k = 0; k < a_cur.size() && k < p_len; ++k) r.numerator[k] = a_cur[k] / scale;
    for (std::size_t k = 0; k < b_cur.size() && k < q_len; ++k) r.denominator[k] = b_cur[k] / scale;
    return r;
}

// Roots of Q (its degree is its highest nonzero coefficient) as the eigenvalues of the companion
// matrix, with the residues P(p) / Q'(p); ordered by distance from the real axis, then by real part.
void poles_of(const Rational& r, std::vector<cplx>& poles, std::vector<cplx>& residues) {
    poles.clear();
    residues.clear();
    const std::vector<cplx>& q = r.denominator;
    std::size_t d = q.size();
    while (d > 0 && q[d - 1] == cplx(0.0, 0.0)) --d;
    if (d <= 1) return;
    const std::size_t deg = d - 1;
    // Column-major companion matrix of the monic q / q_deg: ones below the diagonal, last column -q_k.
    std::vector<cplx> c(deg * deg, cplx(0.0, 0.0));
    for (std::size_t i = 1; i < deg; ++i) c[(i - 1) * deg + i] = cplx(1.0, 0.0);
    for (std::size_t i = 0; i < deg; ++i) c[(deg - 1) * deg + i] = -q[i] / q[deg];
    std::vector<cplx> w(deg);
    const blas::Int n = blas::dim(deg);
    blas::Int info;
    {
        pool::BlasSerialGuard serial;
        info = LAPACKE_zgeev(LAPACK_COL_MAJOR, 'N', 'N', n, reinterpret_cast<lapack_complex_double*>(c.data()), n,
                             reinterpret_cast<lapack_complex_double*>(w.data()), nullptr, 1, nullptr, 1);
    }
    blas::check_lapack(info, "ZGEEV", "Padé poles");
    std::sort(w.begin(), w.end(), [](cplx x, cplx y) {
        const double ax = std::fabs(x.imag()), ay = std::fabs(y.imag());
        return ax != ay ? ax < ay : x.real() < y.real();
    });
    std::vector<cplx> dq(deg);
    for (std::size_t k = 1; k <= deg; ++k) dq[k - 1] = static_cast<double>(k) * q[k];
    for (const cplx p : w) {
        poles.push_back(p);
        residues.push_back(horner(r.numerator, p) / horner(dq, p));
    }
}

std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    return gen;
}

std::string debug_complex(cplx x) {
    return "Complex { re: " + numfmt::debug(x.real()) + ", im: " + numfmt::debug(x.imag()) + " }";
}

std::string debug_array(const std::vector<cplx>& v) {
    std::string s = "[";
    for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + debug_complex(v[k]);
    return s + "]";
}

}  // namespace

PadeModel::PadeModel(std::uint64_t numerator_order, std::uint64_t denominator_order, const ACConfig& config)
    : numerator_order_(numerator_order),
      denominator_order_(denominator_order),
      numerator_coeffs_(numerator_degree(numerator_order + denominator_order + 1) + 1),
      denominator_coeffs_(denominator_degree(numerator_order + denominator_order + 1) + 1),
      thiele_coeffs_(numerator_order + denominator_order + 1),
      support_points_(numerator_order + denominator_order + 1),
      config_(config) {}

std::string PadeModel::fmt() const {
    return "PadeModel { numerator_order: " + std::to_string(numerator_order_) +
           ", denominator_order: " + std::to_string(denominator_order_) +
           ", numerator_coeffs: " + debug_array(numerator_coeffs_) +
           ", denominator_coeffs: " + debug_array(denominator_coeffs_) +
           ", thiele_coeffs: " + debug_array(thiele_coeffs_) + ", support_points: " + debug_array(support_points_) +
           ", cv_error: " + numfmt::debug(cv_error_) + ", config: " + config_.debug() + " }";
}

cplx PadeModel::evaluate_point(cplx z) const {
    return continued_fraction(support_points_.data(), thiele_coeffs_.data(), thiele_coeffs_.size(), z);
}

cplx PadeModel::evaluate_rational(cplx z) const {
    cplx p(0.0, 0.0), q(0.0, 0.0);
    for (std::size_t k = 0; k < numerator_coeffs_.size(); ++k)
        p += numerator_coeffs_[k] * integer_power(z, k);
    for (std::size_t k = 0; k < denominator_coeffs_.size(); ++k)
        q += denominator_coeffs_[k] * integer_power(z, k);
    if (modulus(q) < kTiny) return cplx(0.0, 0.0);
    return p / q;
}

std::pair<std::vector<cplx>, std::vector<cplx>> PadeModel::get_poles_residues() const {
    const std::size_t n_p = static_cast<std::size_t>(std::min<std::uint64_t>(poles_.size(), config_.max_poles));
    return {std::vector<cplx>(poles_.begin(), poles_.begin() + n_p),
            std::vector<cplx>(residues_.begin(), residues_.begin() + n_p)};
}

bool PadeModel::stability_check() const {
    const auto [poles, residues] = get_poles_residues();
    double min_im = std::numeric_limits<double>::infinity();
    double max_res = 0.0;
    for (const cplx p : poles) {
        const double v = std::fabs(p.imag());
        if (!std::isnan(v) && v < min_im) min_im = v;
    }
    for (const cplx r : residues) {
        const double v = modulus(r);
        if (!std::isnan(v) && v > max_res) max_res = v;
    }
    return config_.stability_threshold < min_im && max_res < 1e10;
}

void PadeModel::fit(const std::vector<double>& xi, const std::vector<cplx>& f) {
    check_fit_sizes(xi.size(), f.size());
    const std::size_t n = xi.size();
    const std::uint64_t a = numerator_order_ + denominator_order_ + 1;
    if (n < a)
        throw CoreError::invalid_input("Need at least " + std::to_string(a) + " points for [" +
                                       std::to_string(numerator_order_) + "/" + std::to_string(denominator_order_) +
                                       "] Padé, got " + std::to_string(n));
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(xi[k]) || !std::isfinite(f[k].real()) || !std::isfinite(f[k].imag()))
            throw CoreError::invalid_input("Data contains non-finite values");

    // Everything is built aside and committed at the end: a failure leaves the model as it was.
    std::vector<cplx> points, coeffs;
    thiele_fit(xi.data(), f.data(), a, points, coeffs);
    Rational rational = to_rational(points, coeffs, numerator_coeffs_.size(), denominator_coeffs_.size());
    std::vector<cplx> poles, residues;
    poles_of(rational, poles, residues);

    double cv_error = 0.0;
    const std::uint64_t n_test = held_out_count(n, config_.cv_fraction);
    if (n_test >= 2) {
        // Each split refits the first a training samples (in permutation order) and scores the fraction
        // on the held-out ones; a split with fewer than a training samples contributes nothing.
        const std::size_t n_train = n - n_test;
        // The split errors summed left to right as they come (the mean of the list of them).
        double sum = 0.0;
        std::uint64_t count = 0;
        if (n_train >= a) {
            std::vector<std::size_t> perm(n);
            std::vector<double> xi_train(n_train);
            std::vector<cplx> f_train(n_train), cv_points, cv_coeffs;
            for (std::uint64_t it = 0; it < config_.cv_iterations; ++it) {
                interrupt::poll();
                for (std::size_t k = 0; k < n; ++k) perm[k] = k;
                std::shuffle(perm.begin(), perm.end(), thread_generator());
                for (std::size_t k = 0; k < n_train; ++k) {
                    xi_train[k] = xi[perm[n_test + k]];
                    f_train[k] = f[perm[n_test + k]];
                }
                thiele_fit(xi_train.data(), f_train.data(), a, cv_points, cv_coeffs);
                double s = 0.0;
                for (std::size_t k = 0; k < n_test; ++k) {
                    const cplx y = f[perm[k]];
                    const cplx v = continued_fraction(cv_points.data(), cv_coeffs.data(), a, cplx(0.0, xi[perm[k]]));
                    s += (v.imag() - y.imag()) * (v.imag() - y.imag()) +
                         (v.real() - y.real()) * (v.real() - y.real());
                }
                sum += std::sqrt(s / static_cast<double>(n_test));
                ++count;
            }
        }
        cv_error = count == 0 ? std::numeric_limits<double>::infinity() : sum / static_cast<double>(count);
    }

    support_points_ = std::move(points);
    thiele_coeffs_ = std::move(coeffs);
    numerator_coeffs_ = std::move(rational.numerator);
    denominator_coeffs_ = std::move(rational.denominator);
    poles_ = std::move(poles);
    residues_ = std::move(residues);
    cv_error_ = cv_error;
}

}  // namespace tavrel::continuation
