#include "continuation/multipole.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/numfmt.hpp"

namespace tavrel::continuation {

namespace {

constexpr double kPi = 3.141592653589793;

// The generator of the cross-validation splits: one per thread, seeded from the operating system.
std::mt19937_64& split_generator() {
    thread_local std::mt19937_64 g{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return g;
}

std::string debug_complex(cplx v) {
    return "Complex { re: " + numfmt::debug(v.real()) + ", im: " + numfmt::debug(v.imag()) + " }";
}

template <class T, class F>
std::string debug_list(const std::vector<T>& v, F&& item) {
    std::string out = "[";
    for (std::size_t k = 0; k < v.size(); ++k) out += (k > 0 ? ", " : "") + item(v[k]);
    return out + "]";
}

// Singular values of the row-major complex matrix h [rows, cols], descending; false when ZGESVD fails.
bool singular_values(std::vector<cplx> h, std::size_t rows, std::size_t cols, std::vector<double>& s) {
    s.assign(std::min(rows, cols), 0.0);
    std::vector<double> superb(s.size() > 1 ? s.size() - 1 : 1);
    const int info = LAPACKE_zgesvd(LAPACK_ROW_MAJOR, 'N', 'N', blas::dim(rows), blas::dim(cols),
                                    reinterpret_cast<lapack_complex_double*>(h.data()), blas::dim(cols), s.data(),
                                    nullptr, 1, nullptr, 1, superb.data());
    return info == 0;
}

// Solves the row-major complex system a [n, n] x = b in place of b by LU with partial pivoting.
bool solve_complex(std::vector<cplx> a, std::vector<cplx>& b, std::size_t n) {
    std::vector<lapack_int> ipiv(n);
    const int nn = blas::dim(n);
    int info = LAPACKE_zgetrf(LAPACK_ROW_MAJOR, nn, nn, reinterpret_cast<lapack_complex_double*>(a.data()), nn,
                              ipiv.data());
    if (info != 0) return false;
    info = LAPACKE_zgetrs(LAPACK_ROW_MAJOR, 'N', nn, 1, reinterpret_cast<const lapack_complex_double*>(a.data()), nn,
                          ipiv.data(), reinterpret_cast<lapack_complex_double*>(b.data()), 1);
    return info == 0;
}

// Gaussian elimination with partial pivoting on the augmented matrix [n | g] (p rows, p + 1 columns,
// row-major). False when a pivot falls below 1e-14 in modulus; the solution is left in `delta`.
bool solve_normal_equations(std::vector<double>& aug, std::size_t p, std::vector<double>& delta) {
    const std::size_t w = p + 1;
    for (std::size_t k = 0; k < p; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < p; ++i)
            if (std::abs(aug[i * w + k]) > std::abs(aug[piv * w + k])) piv = i;
        if (piv != k)
            for (std::size_t j = 0; j < w; ++j) std::swap(aug[k * w + j], aug[piv * w + j]);
        const double pivot = aug[k * w + k];
        if (std::abs(pivot) < 1e-14) return false;
        for (std::size_t i = k + 1; i < p; ++i) {
            const double factor = aug[i * w + k] / pivot;
            for (std::size_t j = k; j < w; ++j) aug[i * w + j] -= factor * aug[k * w + j];
        }
    }
    delta.assign(p, 0.0);
    for (std::size_t i = p; i-- > 0;) {
        double sum = 0.0;
        for (std::size_t j = i + 1; j < p; ++j) sum += aug[i * w + j] * delta[j];
        delta[i] = (aug[i * w + p] - sum) / aug[i * w + i];
    }
    return true;
}

bool all_finite(const std::vector<double>& xi, const std::vector<cplx>& f) {
    for (double x : xi)
        if (!std::isfinite(x)) return false;
    for (cplx v : f)
        if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) return false;
    return true;
}

}  // namespace

MultipoleModel::MultipoleModel(std::size_t n_poles, const ACConfig& config)
    : n_poles_(n_poles), poles_(n_poles), residues_(n_poles), config_(config) {}

std::string MultipoleModel::fmt() const {
    return "MultipoleModel { n_poles: " + std::to_string(n_poles_) + ", poles: " + debug_list(poles_, debug_complex) +
           ", residues: " + debug_list(residues_, debug_complex) +
           ", polynomial: " + debug_list(polynomial_, [](double c) { return numfmt::debug(c); }) +
           ", cv_error: " + numfmt::debug(cv_error_) + ", config: " + config_.debug() + " }";
}

cplx MultipoleModel::evaluate_point(cplx z) const {
    cplx v(polynomial_[0], 0.0);
    cplx power(1.0, 0.0);
    for (std::size_t j = 1; j < polynomial_.size(); ++j) {
        power *= z;
        v += polynomial_[j] * power;
    }
    for (std::size_t k = 0; k < n_poles_; ++k) {
        const double dr = z.real() - poles_[k].real();
        const double di = z.imag() - poles_[k].imag();
        const double rr = residues_[k].real();
        const double ri = residues_[k].imag();
        const double den = dr * dr + di * di;
        v += cplx((rr * dr + ri * di) / den, (ri * dr - rr * di) / den);
    }
    return v;
}

bool MultipoleModel::stability_check() const {
    for (cplx p : poles_)
        if (!(p.real() <= 0.0)) return false;
    double min_im = std::numeric_limits<double>::infinity();
    for (cplx p : poles_) {
        const double a = std::abs(p.imag());
        if (a < min_im) min_im = a;  // NaN never compares less: skipped
    }
    double max_r = 0.0;
    for (cplx r : residues_) {
        const double a = std::hypot(r.real(), r.imag());
        if (a > max_r) max_r = a;  // NaN skipped
    }
    return min_im > config_.stability_threshold && max_r < 1e10;
}

double MultipoleModel::cost(const std::vector<double>& xi, const std::vector<cplx>& f) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < xi.size(); ++i) {
        const cplx d = evaluate_point(cplx(0.0, xi[i])) - f[i];
        sum += d.imag() * d.imag() + d.real() * d.real();
    }
    return sum / static_cast<double>(xi.size());
}

void MultipoleModel::apply_parameter_step(const std::vector<double>& delta) {
    const std::size_t m = n_poles_;
    for (std::size_t k = 0; k < m; ++k) {
        poles_[k] += cplx(delta[4 * k], delta[4 * k + 1]);
        residues_[k] += cplx(delta[4 * k + 2], delta[4 * k + 3]);
    }
    polynomial_[0] += delta[4 * m];
    polynomial_[1] += delta[4 * m + 1];
}

void MultipoleModel::initial_guess(const std::vector<double>& xi, const std::vector<cplx>& f) {
    const std::size_t n = xi.size();
    const std::size_t m = n_poles_;
    const double md = static_cast<double>(m);
    if (m == 0) return;

    std::vector<cplx> hankel((n - m) * m);
    for (std::size_t i = 0; i < n - m; ++i)
        for (std::size_t j = 0; j < m; ++j) hankel[i * m + j] = f[i + j];
    std::vector<double> s;
    if (!singular_values(std::move(hankel), n - m, m, s)) {
        for (std::size_t k = 0; k < m; ++k) {
            const double rho = 2.0 * static_cast<double>(k) / md + 0.5;
            const double phi = (0.5 * static_cast<double>(k) / md + 1.0) * kPi;
            poles_[k] = cplx(rho * std::cos(phi), rho * std::sin(phi));
            residues_[k] = cplx(1.0 / md, 0.0);
        }
        return;
    }

    const double dxi = n >= 2 ? xi[1] - xi[0] : 1.0;
    std::vector<cplx> guess;
    guess.reserve(m);
    for (std::size_t k = 1; k <= m; ++k) {
        const double sk = s[k - 1];
        if (!(sk > 1e-10 && sk < 1e10)) continue;
        const double gamma = -std::log(sk) / (static_cast<double>(k) * dxi);
        if (gamma == 0.0 || std::isnan(gamma)) continue;
        guess.emplace_back(-std::abs(gamma), -std::abs(gamma) / 2.0);
    }
    for (std::size_t j = guess.size(); j < m; ++j) {
        const double theta = (0.4 * static_cast<double>(j) / md + 0.5) * kPi;
        const double rho = 2.0 * static_cast<double>(j) / md + 0.5;
        guess.emplace_back(rho * std::cos(theta), rho * std::sin(theta));
    }
    poles_ = std::move(guess);

    // Residues: regularised normal equations of the linear least-squares problem, plain transpose.
    std::vector<cplx> a(n * m);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < m; ++k) a[i * m + k] = 1.0 / (cplx(0.0, xi[i]) - poles_[k]);
    std::vector<cplx> ata(m * m), atf(m);
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t l = 0; l < m; ++l) {
            cplx sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += a[i * m + k] * a[i * m + l];
            ata[k * m + l] = sum;
        }
        cplx sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += a[i * m + k] * f[i];
        atf[k] = sum;
        ata[k * m + k] += 1e-10;
    }
    if (solve_complex(std::move(ata), atf, m))
        residues_ = std::move(atf);
    else
        residues_.assign(m, cplx(1.0 / md, 0.0));
}

void MultipoleModel::refine(const std::vector<double>& xi, const std::vector<cplx>& f) {
    const std::size_t n = xi.size();
    const std::size_t m = n_poles_;
    const std::size_t p = 4 * m + 2;
    double cost_now = cost(xi, f);
    // No step can be judged against a NaN cost. (An infinite one may still be improved on; the cost
    // only ever changes to the finite cost of an accepted step.)
    if (config_.max_iterations == 0 || std::isnan(cost_now)) return;
    double lambda = 0.001;
    std::vector<double> jac(2 * n * p), res(2 * n), aug(p * (p + 1)), delta;
    for (std::uint64_t t = 0; t < config_.max_iterations; ++t) {
        for (std::size_t i = 0; i < n; ++i) {
            const cplx z(0.0, xi[i]);
            double* re = &jac[(2 * i) * p];
            double* im = &jac[(2 * i + 1) * p];
            for (std::size_t k = 0; k < m; ++k) {
                const cplx d = z - poles_[k];
                const cplx inv = 1.0 / d;
                const cplx dp = residues_[k] * inv * inv;
                const cplx cols[4] = {dp, cplx(0.0, 1.0) * dp, inv, cplx(0.0, 1.0) * inv};
                for (std::size_t c = 0; c < 4; ++c) {
                    re[4 * k + c] = cols[c].real();
                    im[4 * k + c] = cols[c].imag();
                }
            }
            re[4 * m] = 1.0;
            im[4 * m] = 0.0;
            re[4 * m + 1] = 0.0;
            im[4 * m + 1] = xi[i];
            const cplx r = f[i] - evaluate_point(z);
            res[2 * i] = r.real();
            res[2 * i + 1] = r.imag();
        }
        // [J^T J + (regularization + lambda) I | J^T res] in the augmented matrix.
        const int rows = blas::dim(2 * n), cols = blas::dim(p), lda = blas::dim(p + 1);
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, cols, cols, rows, 1.0, jac.data(), cols, jac.data(),
                    cols, 0.0, aug.data(), lda);
        cblas_dgemv(CblasRowMajor, CblasTrans, rows, cols, 1.0, jac.data(), cols, res.data(), 1, 0.0, aug.data() + p,
                    lda);
        const double damping = config_.regularization + lambda;
        for (std::size_t a = 0; a < p; ++a) aug[a * (p + 1) + a] += damping;
        if (!solve_normal_equations(aug, p, delta)) {
            lambda *= 10.0;
            continue;
        }
        const std::vector<cplx> saved_poles = poles_;
        const std::vector<cplx> saved_residues = residues_;
        const std::vector<double> saved_polynomial = polynomial_;
        apply_parameter_step(delta);
        const double cost_new = cost(xi, f);
        if (cost_new < cost_now) {
            lambda *= 0.1;
            const bool converged = cost_now - cost_new < config_.convergence_tol;
            cost_now = cost_new;
            if (converged) return;
        } else {
            poles_ = saved_poles;
            residues_ = saved_residues;
            polynomial_ = saved_polynomial;
            // A step into non-finite values ends the iteration with the parameters before it.
            if (!std::isfinite(cost_new)) return;
            lambda *= 10.0;
        }
    }
}

void MultipoleModel::clean_up_and_merge() {
    const std::size_t m = n_poles_;
    for (cplx& p : poles_) {
        double re = p.real(), im = p.imag();
        if (re > 0.0) re = -re;
        if (im > 0.0) im = -im;
        if (std::abs(im) < 0.01) im = -0.01;
        p = cplx(re, im);
    }

    double tau = 0.1;
    if (m >= 2) {
        double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
        for (cplx p : poles_) {
            if (std::isnan(p.real())) continue;
            lo = std::min(lo, p.real());
            hi = std::max(hi, p.real());
        }
        const double q = 0.4 * std::abs(hi - lo) / static_cast<double>(m - 1);
        tau = std::isnan(q) ? 0.1 : std::max(q, 0.1);
    }

    std::vector<bool> taken(m, false);
    std::vector<cplx> merged_poles, merged_residues;
    for (std::size_t i = 0; i < m; ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        std::vector<std::size_t> cluster{i};
        for (std::size_t j = i + 1; j < m; ++j) {
            if (taken[j]) continue;
            if (std::hypot(poles_[i].real() - poles_[j].real(), poles_[i].imag() - poles_[j].imag()) < tau) {
                taken[j] = true;
                cluster.push_back(j);
            }
        }
        if (cluster.size() == 1) {
            merged_poles.push_back(poles_[i]);
            merged_residues.push_back(residues_[i]);
            continue;
        }
        double total = 0.0;
        cplx weighted = 0.0, residue = 0.0;
        for (std::size_t j : cluster) {
            const double w = std::hypot(residues_[j].real(), residues_[j].imag());
            total += w;
            weighted += w * poles_[j];
            residue += residues_[j];
        }
        if (total > 1e-10) {
            merged_poles.push_back(weighted / total);
            merged_residues.push_back(residue);
        }
    }
    if (merged_poles.size() < m) {
        n_poles_ = merged_poles.size();
        poles_ = std::move(merged_poles);
        residues_ = std::move(merged_residues);
    }

    // Ascending real part, stable; a NaN real part goes to the end.
    std::vector<std::size_t> order(n_poles_);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double ra = poles_[a].real(), rb = poles_[b].real();
        if (std::isnan(ra) || std::isnan(rb)) return !std::isnan(ra) && std::isnan(rb);
        return ra < rb;
    });
    std::vector<cplx> sorted_poles(n_poles_), sorted_residues(n_poles_);
    for (std::size_t k = 0; k < n_poles_; ++k) {
        sorted_poles[k] = poles_[order[k]];
        sorted_residues[k] = residues_[order[k]];
    }
    poles_ = std::move(sorted_poles);
    residues_ = std::move(sorted_residues);
}

void MultipoleModel::fit_multipole_parameters(const std::vector<double>& xi, const std::vector<cplx>& f) {
    const std::size_t n = xi.size();
    const std::size_t m = n_poles_;
    if (n < 2 * m)
        throw CoreError::invalid_input("Need at least " + std::to_string(2 * m) + " points for " + std::to_string(m) +
                                       " poles");
    initial_guess(xi, f);
    refine(xi, f);
    clean_up_and_merge();
}

bool MultipoleModel::parameters_finite() const {
    const auto finite = [](cplx c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); };
    return std::all_of(poles_.begin(), poles_.end(), finite) && std::all_of(residues_.begin(), residues_.end(), finite) &&
           std::all_of(polynomial_.begin(), polynomial_.end(), [](double v) { return std::isfinite(v); });
}

void MultipoleModel::fit(const std::vector<double>& xi, const std::vector<cplx>& f) {
    check_fit_sizes(xi.size(), f.size());
    if (!all_finite(xi, f)) throw CoreError::invalid_input("Data contains non-finite values");

    // All work happens on a copy, so that a failure anywhere leaves this model as it was.
    MultipoleModel work(*this);
    work.fit_multipole_parameters(xi, f);
    // A merge joins nearby poles into one at their weighted mean without adjusting anything else, so
    // the merged function no longer fits the data while the splits below (fitted with the merged count)
    // would score a fit that does. Fit again from the merged count until no merge lowers it, as a second
    // call of `fit` would.
    for (std::size_t before = n_poles_; work.n_poles_ < before && work.n_poles_ > 0 && work.parameters_finite();) {
        before = work.n_poles_;
        work.fit_multipole_parameters(xi, f);
    }
    // Finite data can still drive the start values or the iteration to non-finite parameters (two equal
    // frequencies make the sampling step zero): such a model evaluates to NaN and is not a fit.
    if (!work.parameters_finite())
        throw CoreError::numerical("Multipole fit produced non-finite parameters");

    const std::size_t n = xi.size();
    const double product = static_cast<double>(n) * config_.cv_fraction;
    std::size_t n_test = 0;
    if (product >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        n_test = std::numeric_limits<std::size_t>::max();
    else if (product > 0.0)
        n_test = static_cast<std::size_t>(product);
    n_test = std::min(n_test, n);  // a share above 1 holds out every sample

    if (n_test < 2) {
        work.cv_error_ = 0.0;
    } else if (config_.cv_iterations == 0) {
        work.cv_error_ = std::numeric_limits<double>::infinity();
    } else {
        std::vector<std::size_t> perm(n);
        std::vector<double> train_xi(n - n_test), test_xi(n_test);
        std::vector<cplx> train_f(n - n_test), test_f(n_test);
        double sum = 0.0;
        for (std::uint64_t s = 0; s < config_.cv_iterations; ++s) {
            std::iota(perm.begin(), perm.end(), 0);
            std::shuffle(perm.begin(), perm.end(), split_generator());
            for (std::size_t t = 0; t < n_test; ++t) {
                test_xi[t] = xi[perm[t]];
                test_f[t] = f[perm[t]];
            }
            for (std::size_t t = n_test; t < n; ++t) {
                train_xi[t - n_test] = xi[perm[t]];
                train_f[t - n_test] = f[perm[t]];
            }
            MultipoleModel split(work.n_poles_, config_);
            split.fit_multipole_parameters(train_xi, train_f);
            double sq = 0.0;
            for (std::size_t t = 0; t < n_test; ++t) {
                const cplx d = split.evaluate_point(cplx(0.0, test_xi[t])) - test_f[t];
                sq += d.imag() * d.imag() + d.real() * d.real();
            }
            sum += std::sqrt(sq / static_cast<double>(n_test));
            if (!std::isfinite(sum)) break;  // no later split can bring the mean back
        }
        const double mean = sum / static_cast<double>(config_.cv_iterations);
        work.cv_error_ = std::isfinite(mean) ? mean : std::numeric_limits<double>::infinity();
    }
    *this = std::move(work);
}

}  // namespace tavrel::continuation
