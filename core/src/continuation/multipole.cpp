#include "continuation/multipole.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"

namespace tavrel::continuation {

namespace {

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

// Least squares min |A x - b| for the column-major real matrix a [rows, cols] by the singular value
// decomposition (DGELSD) of A with unit columns; singular values below eps max(rows, cols) of the largest
// count as zero, so a rank-deficient A gives the solution of least norm. b has max(rows, cols) entries,
// its first cols hold x afterwards. False when a column is not finite or the decomposition fails.
bool least_squares(std::vector<double>& a, std::size_t rows, std::size_t cols, std::vector<double>& b) {
    std::vector<double> scale(cols, 1.0);
    for (std::size_t j = 0; j < cols; ++j) {
        double* col = &a[j * rows];
        double big = 0.0;
        for (std::size_t i = 0; i < rows; ++i) big = std::max(big, std::abs(col[i]));
        if (!std::isfinite(big)) return false;
        if (big == 0.0) continue;
        double sum = 0.0;
        for (std::size_t i = 0; i < rows; ++i) sum += (col[i] / big) * (col[i] / big);
        scale[j] = big * std::sqrt(sum);
        for (std::size_t i = 0; i < rows; ++i) col[i] /= scale[j];
    }
    for (std::size_t i = 0; i < rows; ++i)
        if (!std::isfinite(b[i])) return false;
    std::vector<double> s(std::max<std::size_t>(std::min(rows, cols), 1));
    lapack_int rank = 0;
    const double rcond = std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(rows, cols));
    const blas::Int info = LAPACKE_dgelsd(LAPACK_COL_MAJOR, blas::dim(rows), blas::dim(cols), 1, a.data(),
                                    blas::dim(std::max<std::size_t>(rows, 1)), b.data(),
                                    blas::dim(std::max<std::size_t>({rows, cols, 1})), s.data(), rcond, &rank);
    if (info != 0) return false;
    for (std::size_t j = 0; j < cols; ++j) b[j] /= scale[j];
    return true;
}

// Eigenvalues of the column-major complex matrix a [n, n]; false when ZGEEV fails.
bool eigenvalues(std::vector<cplx> a, std::size_t n, std::vector<cplx>& w) {
    w.assign(n, cplx(0.0, 0.0));
    const blas::Int nn = blas::dim(n);
    pool::BlasSerialGuard serial;
    const blas::Int info = LAPACKE_zgeev(LAPACK_COL_MAJOR, 'N', 'N', nn, reinterpret_cast<lapack_complex_double*>(a.data()),
                                   nn, reinterpret_cast<lapack_complex_double*>(w.data()), nullptr, 1, nullptr, 1);
    return info == 0;
}

// Poles in the order of the relocation: by real part, then imaginary part.
void order_poles(std::vector<cplx>& p) {
    std::sort(p.begin(), p.end(),
              [](cplx x, cplx y) { return x.real() != y.real() ? x.real() < y.real() : x.imag() < y.imag(); });
}

bool finite(cplx c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

double mean_square(const std::vector<cplx>& f) {
    double sum = 0.0;
    for (cplx v : f) sum += v.imag() * v.imag() + v.real() * v.real();
    return f.empty() ? 0.0 : sum / static_cast<double>(f.size());
}

// The largest cost of a model that fits the samples about as well as one of cost `a`: an rms misfit at
// most twice as large, or within 1e-8 of the samples' rms size (`size2` is their mean squared modulus),
// which covers rounding and the residues of spurious poles.
double as_well_as(double a, double size2) { return 4.0 * a + 1e-16 * size2; }

// A free pole outside the model's region (Re p <= 0, Im p <= -0.01) by no more than this lies on its edge
// as closely as the fit places it: samples of a pole on the edge give free poles within rounding of it.
constexpr double kEdgeReach = 1e-6;

// A free pole outside the region matters when its term's rms over the samples exceeds this share of theirs
// (and the fit needs it): a spare pole that wandered there with a residue of 1e-6 is left to the confined
// fit, which reaches the samples without it.
constexpr double kOutsideShare = 1e-6;

// Relocation sweeps at most; each costs one least-squares solve over all samples.
constexpr int kMaxRelocations = 30;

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

void MultipoleModel::start_values(const std::vector<double>& xi, const std::vector<cplx>& f) {
    const std::size_t n = xi.size();
    const std::size_t m = n_poles_;
    if (m == 0) return;

    // Starting poles spread geometrically over the magnitudes of the sample frequencies, left of and
    // below the imaginary axis, never on it.
    double hi = 0.0, lo = std::numeric_limits<double>::infinity();
    for (double x : xi) {
        hi = std::max(hi, std::abs(x));
        if (x != 0.0) lo = std::min(lo, std::abs(x));
    }
    lo = std::max(lo, 1e-3 * hi);
    if (!(hi > 0.0) || !std::isfinite(hi) || !std::isfinite(lo)) lo = hi = 1.0;
    std::vector<cplx> a(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double beta = lo * std::pow(hi / lo, (static_cast<double>(k) + 0.5) / static_cast<double>(m));
        a[k] = cplx(-beta, -0.1 * beta);
    }
    order_poles(a);

    // Relocation: with sigma(z) = 1 + sum_k s_k / (z - a_k), fit sigma f = sum_k c_k / (z - a_k) + d + e z
    // over the samples by linear least squares (real d and e, real and imaginary parts as separate rows);
    // the zeros of sigma, the eigenvalues of diag(a) - 1 s^T, are the new poles. For a function with m
    // poles one sweep finds them exactly; later sweeps refine the poles of an approximation.
    const std::size_t rows = 2 * n, cols = 4 * m + 2;
    std::vector<double> design, rhs;
    std::vector<cplx> sigma(m * m), next;
    for (int sweep = 0; sweep < kMaxRelocations; ++sweep) {
        interrupt::poll();
        design.assign(rows * cols, 0.0);
        rhs.assign(std::max(rows, cols), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const cplx z(0.0, xi[i]);
            const auto put = [&](std::size_t col, cplx v) {
                design[col * rows + 2 * i] = v.real();
                design[col * rows + 2 * i + 1] = v.imag();
            };
            for (std::size_t k = 0; k < m; ++k) {
                const cplx phi = 1.0 / (z - a[k]);
                put(2 * k, phi);
                put(2 * k + 1, cplx(0.0, 1.0) * phi);
                put(2 * m + 2 + 2 * k, -f[i] * phi);
                put(2 * m + 3 + 2 * k, cplx(0.0, -1.0) * f[i] * phi);
            }
            put(2 * m, cplx(1.0, 0.0));
            put(2 * m + 1, z);
            rhs[2 * i] = f[i].real();
            rhs[2 * i + 1] = f[i].imag();
        }
        if (!least_squares(design, rows, cols, rhs)) break;
        for (std::size_t j = 0; j < m; ++j) {
            const cplx s_j(rhs[2 * m + 2 + 2 * j], rhs[2 * m + 3 + 2 * j]);
            for (std::size_t i = 0; i < m; ++i) sigma[j * m + i] = (i == j ? a[i] : cplx(0.0, 0.0)) - s_j;
        }
        if (!eigenvalues(sigma, m, next) || !std::all_of(next.begin(), next.end(), finite)) break;
        order_poles(next);
        double moved = 0.0, size = 1.0;
        for (std::size_t k = 0; k < m; ++k) {
            moved = std::max(moved, std::abs(next[k] - a[k]));
            size = std::max(size, std::abs(next[k]));
        }
        a.swap(next);
        if (moved <= 1e-12 * size) break;
    }
    poles_ = std::move(a);
    if (!solve_residues(xi, f)) residues_.assign(m, cplx(1.0 / static_cast<double>(m), 0.0));
}

bool MultipoleModel::solve_residues(const std::vector<double>& xi, const std::vector<cplx>& f) {
    const std::size_t n = xi.size();
    const std::size_t m = n_poles_;
    if (m == 0) return true;
    const std::size_t rows = 2 * n, cols = 2 * m;
    std::vector<double> design(rows * cols), rhs(std::max(rows, cols), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const cplx z(0.0, xi[i]);
        for (std::size_t k = 0; k < m; ++k) {
            const cplx phi = 1.0 / (z - poles_[k]);
            design[(2 * k) * rows + 2 * i] = phi.real();
            design[(2 * k) * rows + 2 * i + 1] = phi.imag();
            design[(2 * k + 1) * rows + 2 * i] = -phi.imag();
            design[(2 * k + 1) * rows + 2 * i + 1] = phi.real();
        }
        const cplx target = f[i] - polynomial_[0] - polynomial_[1] * z;
        rhs[2 * i] = target.real();
        rhs[2 * i + 1] = target.imag();
    }
    if (!least_squares(design, rows, cols, rhs)) return false;
    residues_.resize(m);
    for (std::size_t k = 0; k < m; ++k) residues_[k] = cplx(rhs[2 * k], rhs[2 * k + 1]);
    return true;
}

void MultipoleModel::refine(const std::vector<double>& xi, const std::vector<cplx>& f, bool confined) {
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
        interrupt::poll();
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
        const blas::Int rows = blas::dim(2 * n), cols = blas::dim(p), lda = blas::dim(p + 1);
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, cols, cols, rows, 1.0, jac.data(), cols, jac.data(),
                    cols, 0.0, aug.data(), lda);
        cblas_dgemv(CblasRowMajor, CblasTrans, rows, cols, 1.0, jac.data(), cols, res.data(), 1, 0.0, aug.data() + p,
                    lda);
        const double damping = config_.regularization + lambda;
        for (std::size_t a = 0; a < p; ++a) aug[a * (p + 1) + a] += damping;
        if (!solve_normal_equations(aug, p, delta)) {
            lambda *= 10.0;
            if (!std::isfinite(lambda)) return;
            continue;
        }
        const std::vector<cplx> saved_poles = poles_;
        const std::vector<cplx> saved_residues = residues_;
        const std::vector<double> saved_polynomial = polynomial_;
        apply_parameter_step(delta);
        // A step below the rounding of every parameter changes nothing, and no later step (with at least
        // this damping) can: the iteration has ended.
        if (poles_ == saved_poles && residues_ == saved_residues && polynomial_ == saved_polynomial) return;
        if (confined) {
            // The nearest point of the region: a pole that would leave it stays on its edge.
            for (cplx& q : poles_) q = cplx(std::min(q.real(), 0.0), std::min(q.imag(), -0.01));
        }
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
            if (!std::isfinite(lambda)) return;
        }
    }
}

bool MultipoleModel::clean_up() {
    bool moved = false;
    for (cplx& p : poles_) {
        double re = p.real(), im = p.imag();
        if (re > 0.0) re = -re;
        if (im > 0.0) im = -im;
        if (std::abs(im) < 0.01) im = -0.01;
        moved = moved || re != p.real() || im != p.imag();
        p = cplx(re, im);
    }
    return moved;
}

void MultipoleModel::merge_close_poles() {
    const std::size_t m = n_poles_;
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
}

void MultipoleModel::sort_poles() {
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

void MultipoleModel::clean_up_and_merge() {
    clean_up();
    merge_close_poles();
    sort_poles();
}

MultipoleModel::FreeFit MultipoleModel::fit_at_count(const std::vector<double>& xi, const std::vector<cplx>& f) {
    start_values(xi, f);
    refine(xi, f);
    FreeFit reached{cost(xi, f), std::nullopt};
    if (const auto k = needed_outside_pole(xi, f)) reached.outside = std::make_pair(poles_[*k], residues_[*k]);
    // Poles moved into the lower-left quadrant take new residues, and the iteration goes on with every
    // step's poles kept there too: a spurious pole (one of more poles than the data need) costs nothing
    // then, a pole the data need outside that region still shows in the misfit.
    if (clean_up()) {
        solve_residues(xi, f);
        refine(xi, f, true);
    }
    return reached;
}

MultipoleModel::FreeFit MultipoleModel::fit_multipole_parameters(const std::vector<double>& xi,
                                                                 const std::vector<cplx>& f) {
    const std::size_t n = xi.size();
    const std::size_t m = n_poles_;
    if (n < 2 * m)
        throw CoreError::invalid_input("Need at least " + std::to_string(2 * m) + " points for " + std::to_string(m) +
                                       " poles");
    FreeFit reached = fit_at_count(xi, f);

    // A merge joins nearby poles at their weighted mean without adjusting anything else, so the merged
    // count is fitted again (starting from this polynomial, as a second fit would). That fit replaces
    // this one only when it fits the samples about as well: two poles the data need are kept apart
    // however close they lie. A cluster may hold poles the data need besides a spare one, so when the
    // merged count fits worse, one pole less than now is tried as well. Repeated while a merge lowers
    // the count; at most two fits per pole given up.
    const double size2 = mean_square(f), reference = cost(xi, f);
    while (n_poles_ >= 2 && parameters_finite()) {
        MultipoleModel merged(*this);
        merged.merge_close_poles();
        if (merged.n_poles_ >= n_poles_) break;
        std::vector<std::size_t> counts{merged.n_poles_};
        if (merged.n_poles_ + 1 < n_poles_) counts.push_back(n_poles_ - 1);
        bool fewer = false;
        for (std::size_t count : counts) {
            MultipoleModel again(count, config_);
            again.polynomial_ = polynomial_;
            const FreeFit free = again.fit_at_count(xi, f);
            if (again.parameters_finite() && again.cost(xi, f) <= as_well_as(reference, size2)) {
                reached.outside = free.outside;  // the kept fit's own free poles
                n_poles_ = again.n_poles_;
                poles_ = std::move(again.poles_);
                residues_ = std::move(again.residues_);
                polynomial_ = again.polynomial_;
                fewer = true;
                break;
            }
        }
        if (!fewer) break;
    }
    sort_poles();
    return reached;
}

std::optional<std::size_t> MultipoleModel::needed_outside_pole(const std::vector<double>& xi,
                                                               const std::vector<cplx>& f) const {
    const double size2 = mean_square(f), limit = as_well_as(cost(xi, f), size2);
    for (std::size_t k = 0; k < n_poles_; ++k) {
        if (!(poles_[k].real() > kEdgeReach || poles_[k].imag() > -0.01 + kEdgeReach)) continue;
        // A term below kOutsideShare of the samples' rms size changes the function by no more off the axis.
        double term2 = 0.0;
        for (const double x : xi) term2 += std::norm(residues_[k] / (cplx(0.0, x) - poles_[k]));
        if (!(term2 / static_cast<double>(xi.size()) > kOutsideShare * kOutsideShare * size2)) continue;
        MultipoleModel without(*this);
        without.residues_[k] = cplx(0.0, 0.0);
        if (!(without.cost(xi, f) <= limit)) return k;
    }
    return std::nullopt;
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
    const FreeFit reached = work.fit_multipole_parameters(xi, f);
    // Finite data can still drive the iteration to non-finite parameters (frequencies near the largest
    // double): such a model evaluates to NaN and is not a fit.
    if (!work.parameters_finite())
        throw CoreError::numerical("Multipole fit produced non-finite parameters");
    // The kept model must fit its samples about as well as the free poles of the iteration did; when the
    // data need a pole outside the model's region (right of the imaginary axis, above or within 0.01 of
    // the real axis) it cannot, and the fit says so instead of handing out a model that misses its data.
    const double kept = work.cost(xi, f), size2 = mean_square(f);
    if (kept > as_well_as(reached.cost, size2))  // a NaN cost (no samples) compares nothing
        throw CoreError::convergence_failed(
            "Multipole fit cannot reach its data with poles at Re p <= 0 and Im p <= -0.01: relative misfit " +
            numfmt::exp(std::sqrt(kept / size2), 2) + ", " + numfmt::exp(std::sqrt(reached.cost / size2), 2) +
            " with the poles the iteration found");

    // It fits them about as well, but the free poles did so with a pole outside the region that the fit
    // needs: the model reached the samples only by bending its other terms around the edge (a second pole
    // beside the one held there, with a large residue of the opposite sign, say), and its values off the
    // imaginary axis are not the function's.
    if (reached.outside) {
        const auto [p, r] = *reached.outside;
        const auto text = [](cplx c, int digits) {
            const auto part = [&](double v) { return digits < 0 ? numfmt::display(v) : numfmt::exp(v, digits); };
            return part(c.real()) + (c.imag() < 0 ? "" : "+") + part(c.imag()) + "i";
        };
        throw CoreError::convergence_failed(
            "Multipole fit cannot reach its data with poles at Re p <= 0 and Im p <= -0.01: its samples need a pole "
            "at " + text(p, 4) + " (residue " + text(r, 2) + ")");
    }

    const std::size_t n = xi.size();
    const std::size_t n_test = held_out_count(n, config_.cv_fraction);  // a share above 1 holds out every sample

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
            interrupt::poll();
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
