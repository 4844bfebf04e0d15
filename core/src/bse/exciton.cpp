#include "bse/exciton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "bse/optical.hpp"
#include "common/blas.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"
#include "linalg/dense.hpp"

namespace tavrel::bse {

namespace {

bool all_finite(const ArrayD& a) {
    for (double v : a.vec())
        if (!std::isfinite(v)) return false;
    return true;
}

double dot(const double* a, const double* b, std::size_t n) {
    double s = 0.0;
    for (std::size_t t = 0; t < n; ++t) s += a[t] * b[t];
    return s;
}

// Removes from `c` its components along the first `rows` rows of `basis` (orthonormal rows, or rows
// still zero), by classical Gram-Schmidt applied twice.
void project_out(double* c, const ArrayD& basis, std::size_t rows, std::vector<double>& work) {
    if (rows == 0) return;
    const std::size_t len = basis.shape(1);
    work.resize(rows);
    const auto r = blas::dim(rows), l = blas::dim(len);
    for (int pass = 0; pass < 2; ++pass) {
        cblas_dgemv(CblasRowMajor, CblasNoTrans, r, l, 1.0, basis.data(), l, c, 1, 0.0, work.data(), 1);
        cblas_dgemv(CblasRowMajor, CblasTrans, r, l, -1.0, basis.data(), l, work.data(), 1, 1.0, c, 1);
    }
}

double norm(const double* c, std::size_t n) { return std::sqrt(dot(c, c, n)); }

// Sets sigma[i] = |row i of c| for i >= from and orders rows from..k-1 of y and c by descending norm
// (stable: equal norms keep their order).
void sort_by_norm(ArrayD& y, ArrayD& c, std::vector<double>& sigma, std::size_t from) {
    const std::size_t k = y.shape(0), ny = y.shape(1), p = c.shape(1);
    for (std::size_t i = from; i < k; ++i) sigma[i] = norm(&c(i, 0), p);
    std::vector<std::size_t> order(k - from);
    std::iota(order.begin(), order.end(), from);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return sigma[l] > sigma[r]; });
    const ArrayD y0 = y, c0 = c;
    const std::vector<double> s0 = sigma;
    for (std::size_t i = from; i < k; ++i) {
        const std::size_t src = order[i - from];
        sigma[i] = s0[src];
        std::copy(&y0(src, 0), &y0(src, 0) + ny, &y(i, 0));
        std::copy(&c0(src, 0), &c0(src, 0) + p, &c(i, 0));
    }
}

}  // namespace

ThinSvd thin_svd(const ViewD& xv) {
    const std::size_t m = xv.shape(0), n = xv.shape(1), k = std::min(m, n);
    ThinSvd out{ArrayD({m, k}), std::vector<double>(k, 0.0), ArrayD({k, n})};
    if (k == 0) return out;

    ArrayD x = xv.to_owned();
    if (!all_finite(x)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(out.u.vec().begin(), out.u.vec().end(), nan);
        std::fill(out.s.begin(), out.s.end(), nan);
        std::fill(out.vt.vec().begin(), out.vt.vec().end(), nan);
        return out;
    }

    // Work on X / 2^e with max |X / 2^e| in [0.5, 1): the Gram matrices of very small or very large
    // amplitudes would underflow or overflow. Scaling by a power of two is exact; s is scaled back.
    double amax = 0.0;
    for (double v : x.vec()) amax = std::max(amax, std::abs(v));
    int exponent = 0;
    if (amax > 0.0) {
        (void)std::frexp(amax, &exponent);
        for (double& v : x.vec()) v = std::ldexp(v, -exponent);
    }

    // The eigensolver's and products' rounding can depend on the BLAS thread count; one thread keeps
    // the decomposition the same at every thread count (the matrices here are small).
    pool::BlasSerialGuard serial;

    // A [p, k] is X (m > n) or X^T (m <= n), so that its Gram matrix A^T A [k, k] is the smaller one.
    const bool wide = m <= n;
    const std::size_t p = wide ? n : m;
    ArrayD a({p, k});
    if (wide) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) a(j, i) = x(i, j);
    } else {
        a = std::move(x);
    }

    ArrayD gram({k, k});
    linalg::syrk_full(true, k, p, 1.0, a.data(), k, 0.0, gram.data(), k);
    (void)linalg::eigh(k, gram.data());  // gram now holds the eigenvectors as columns

    // Row i of y is eigenvector i of the Gram matrix; row i of c is A y_i, whose norm is the singular
    // value (more accurate for small values than the square root of the Gram eigenvalue).
    ArrayD y({k, k}), c({k, p});
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t r = 0; r < k; ++r) y(i, r) = gram(r, i);
    linalg::gemm(false, true, k, p, k, 1.0, y.data(), k, a.data(), k, 0.0, c.data(), p);
    std::vector<double> sigma(k);
    sort_by_norm(y, c, sigma, 0);

    // The Gram matrix resolves singular values only down to about sqrt(eps) * s_max. Vectors far below
    // the leading one are refined on their own Gram matrix (C_S C_S^T of their rows of c), which is
    // formed at their own scale; repeated while the trailing block keeps shrinking.
    std::size_t block = 0;
    while (true) {
        std::size_t next = block + 1;
        while (next < k && !(sigma[next] < 1e-4 * sigma[block])) ++next;
        if (next + 1 >= k) break;  // fewer than two vectors left: nothing to rotate
        const std::size_t ns = k - next;
        ArrayD gs({ns, ns});
        linalg::syrk_full(false, ns, p, 1.0, &c(next, 0), p, 0.0, gs.data(), ns);
        (void)linalg::eigh(ns, gs.data());
        ArrayD cs({ns, p}), ys({ns, k});
        linalg::gemm(true, false, ns, p, ns, 1.0, gs.data(), ns, &c(next, 0), p, 0.0, cs.data(), p);
        linalg::gemm(true, false, ns, k, ns, 1.0, gs.data(), ns, &y(next, 0), k, 0.0, ys.data(), k);
        std::copy(cs.vec().begin(), cs.vec().end(), &c(next, 0));
        std::copy(ys.vec().begin(), ys.vec().end(), &y(next, 0));
        sort_by_norm(y, c, sigma, next);
        block = next;
    }

    ArrayD z({k, p});
    const double smax = sigma[0];
    const double threshold = std::max(1e-14, 4.0 * std::numeric_limits<double>::epsilon() * smax);
    std::vector<char> accepted(k, 0);
    std::vector<double> cand(p), work;
    for (std::size_t i = 0; i < k; ++i) {
        const double s = sigma[i];
        out.s[i] = std::ldexp(s, exponent);
        if (!(s > threshold)) continue;
        for (std::size_t r = 0; r < p; ++r) cand[r] = c(i, r) / s;
        project_out(cand.data(), z, i, work);
        const double nn = norm(cand.data(), p);
        if (nn < 0.5) continue;  // numerically inside the span found so far
        for (std::size_t r = 0; r < p; ++r) z(i, r) = cand[r] / nn;
        accepted[i] = 1;
    }
    // Completion: the unit vector e_t with the largest residual 1 - sum_j z_j[t]^2 against the accepted
    // vectors (first among equals), orthogonalised and normalised.
    std::vector<double> residual(p, 1.0);
    for (std::size_t j = 0; j < k; ++j)
        if (accepted[j])
            for (std::size_t t = 0; t < p; ++t) residual[t] -= z(j, t) * z(j, t);
    for (std::size_t i = 0; i < k; ++i) {
        if (accepted[i]) continue;
        std::size_t best_t = 0;
        for (std::size_t t = 1; t < p; ++t)
            if (residual[t] > residual[best_t]) best_t = t;
        std::fill(cand.begin(), cand.end(), 0.0);
        cand[best_t] = 1.0;
        project_out(cand.data(), z, k, work);
        const double nn = norm(cand.data(), p);
        if (!(nn > 0.0)) throw Panic("thin_svd: no unit vector left to complete the orthonormal set");
        for (std::size_t r = 0; r < p; ++r) z(i, r) = cand[r] / nn;
        accepted[i] = 1;
        for (std::size_t t = 0; t < p; ++t) residual[t] -= z(i, t) * z(i, t);
    }

    // Assemble U and Vt, then fix the sign of each pair on its particle (Vt) vector.
    for (std::size_t i = 0; i < k; ++i) {
        const double* uvec = wide ? &y(i, 0) : &z(i, 0);
        const double* vvec = wide ? &z(i, 0) : &y(i, 0);
        double sum = 0.0, amax = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += vvec[j];
            amax = std::max(amax, std::abs(vvec[j]));
        }
        bool flip = false;
        if (std::abs(sum) > 1e-10) {
            flip = sum < 0.0;
        } else {
            for (std::size_t j = 0; j < n; ++j)
                if (std::abs(vvec[j]) >= 0.5 * amax) {
                    flip = vvec[j] < 0.0;
                    break;
                }
        }
        const double sg = flip ? -1.0 : 1.0;
        for (std::size_t r = 0; r < m; ++r) out.u(r, i) = sg * uvec[r] + 0.0;
        for (std::size_t j = 0; j < n; ++j) out.vt(i, j) = sg * vvec[j] + 0.0;
    }
    return out;
}

void add_thin_svd_footprint(memory::Footprint& f, std::size_t m, std::size_t n, const char* rows_argument,
                            const char* cols_argument) {
    const std::size_t k = std::min(m, n);
    const memory::Footprint::Extent rows{rows_argument, m}, cols{cols_argument, n},
        small{m <= n ? rows_argument : cols_argument, k};
    // U, Vt and s; the copy, its transpose (wide matrices), A y, its refined block and the sorting copy
    // (each [k, max(m, n)]); the Gram matrix, its eigenvectors, and the refinement's and sorting's
    // [k, k] blocks.
    f.add(sizeof(double), {rows, small}).add(sizeof(double), {small, cols}).add(sizeof(double), {small});
    f.add(sizeof(double) * (m <= n ? 5 : 4), {rows, cols}).add(5 * sizeof(double), {small, small});
}

std::vector<double> nto_occupations(const std::vector<double>& sigma) {
    std::vector<double> occ(sigma.size());
    double total = 0.0;
    for (std::size_t i = 0; i < sigma.size(); ++i) {
        occ[i] = sigma[i] * sigma[i];
        total += occ[i];
    }
    if (total > 1e-14)
        for (double& v : occ) v /= total;
    return occ;
}

double participation_ratio_from_occupations(const std::vector<double>& occ) {
    double q = 0.0;
    for (double v : occ) q += v * v;
    return q > 1e-14 ? 1.0 / q : 1.0;
}

double participation_ratio_from_occupations(const ViewD& occ) {
    // A zero-stride view may stand for more values than memory holds: interrupt checks every 2^20 values.
    double q = 0.0;
    for (std::size_t i = 0; i < occ.shape(0); ++i) {
        if ((i & ((std::size_t{1} << 20) - 1)) == 0) interrupt::poll();
        q += occ(i) * occ(i);
    }
    return q > 1e-14 ? 1.0 / q : 1.0;
}

std::string product_text(std::size_t a, std::size_t b) {
    return numfmt::decimal(static_cast<unsigned __int128>(a) * b);
}

ArrayD amplitude_heatmap(const ViewD& v, std::size_t nocc, std::size_t nvirt) {
    const std::size_t len = v.shape(0);
    std::size_t total = 0;
    if (__builtin_mul_overflow(nocc, nvirt, &total) || len != total)
        throw CoreError::dimension_mismatch("Eigenvector length " + std::to_string(len) +
                                            " != nocc*nvirt = " + product_text(nocc, nvirt));
    memory::Footprint().add(sizeof(double), {{"nocc", nocc}, {"nvirt", nvirt}}).require();
    ArrayD w({nocc, nvirt});
    for (std::size_t t = 0; t < len; ++t) {
        const double x = v(t);
        w[t] = x * x;
    }
    return w;
}

ArrayD hole_density_matrix(const ArrayD& x) {
    const std::size_t nocc = x.shape(0), nvirt = x.shape(1);
    ArrayD rho({nocc, nocc});
    linalg::syrk_full(false, nocc, nvirt, 1.0, x.data(), nvirt, 0.0, rho.data(), nocc);
    return rho;
}

ArrayD electron_density_matrix(const ArrayD& x) {
    const std::size_t nocc = x.shape(0), nvirt = x.shape(1);
    ArrayD rho({nvirt, nvirt});
    linalg::syrk_full(true, nvirt, nocc, 1.0, x.data(), nvirt, 0.0, rho.data(), nvirt);
    return rho;
}

DominantTransition locate_dominant_transition(const ArrayD& w) {
    DominantTransition best;
    if (w.ndim() != 2) return best;
    const std::size_t rows = w.shape(0), cols = w.shape(1);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t a = 0; a < cols; ++a)
            if (w(i, a) > best.weight) best = {i, a, w(i, a)};
    return best;
}

ExcitonAnalysis analyze_amplitudes(ArrayD x, double energy) {
    ExcitonAnalysis r;
    r.energy = energy;
    const std::size_t nocc = x.shape(0), nvirt = x.shape(1);
    const ViewD flat(x.data(), {nocc * nvirt}, {static_cast<std::ptrdiff_t>(sizeof(double))});
    r.amplitude_squared = amplitude_heatmap(flat, nocc, nvirt);
    r.nto = thin_svd(ViewD(x));
    r.occupations = nto_occupations(r.nto.s);
    r.participation_ratio = participation_ratio_from_occupations(r.occupations);
    r.hole_density = hole_density_matrix(x);
    r.electron_density = electron_density_matrix(x);
    r.dominant = locate_dominant_transition(r.amplitude_squared);
    return r;
}

void add_analysis_footprint(memory::Footprint& f, std::size_t m, std::size_t n, const char* rows_argument,
                            const char* cols_argument) {
    const memory::Footprint::Extent rows{rows_argument, m}, cols{cols_argument, n};
    f.add(sizeof(double), {rows, cols}).add(sizeof(double), {rows, rows}).add(sizeof(double), {cols, cols});
    add_thin_svd_footprint(f, m, n, rows_argument, cols_argument);
}

ExcitonAnalysis analyze_exciton(const ViewD& eigenvalues, const ViewD& eigenvectors, std::size_t nocc,
                                std::size_t nvirt, std::size_t state_index) {
    const std::size_t n_roots = eigenvalues.shape(0);
    const std::size_t rows = eigenvectors.shape(0), cols = eigenvectors.shape(1);
    if (cols != n_roots)
        throw CoreError::dimension_mismatch("Eigenvalues length " + std::to_string(n_roots) +
                                            " != eigenvectors columns " + std::to_string(cols));
    std::size_t n_trans = 0;
    if (__builtin_mul_overflow(nocc, nvirt, &n_trans) || rows != n_trans)
        throw CoreError::dimension_mismatch("n_trans " + std::to_string(rows) +
                                            " != nocc*nvirt = " + product_text(nocc, nvirt));
    if (state_index >= n_roots)
        throw CoreError::numerical("state_index " + std::to_string(state_index) + " >= n_roots " +
                                   std::to_string(n_roots));
    memory::Footprint need;
    need.add(sizeof(double), {{"nocc", nocc}, {"nvirt", nvirt}});
    add_analysis_footprint(need, nocc, nvirt, "nocc", "nvirt");
    need.require();
    ArrayD x({nocc, nvirt});
    for (std::size_t t = 0; t < n_trans; ++t) x[t] = eigenvectors(t, state_index);
    return analyze_amplitudes(std::move(x), eigenvalues(state_index));
}

bool svd_roundtrip_within(const ViewD& u, const ViewD& s, const ViewD& vt, const ViewD& original, double tolerance) {
    const std::size_t m = u.shape(0), k = u.shape(1), k2 = vt.shape(0), n = vt.shape(1);
    const std::size_t len = s.shape(0);
    if (m != original.shape(0) || k != len || k2 != len || n != original.shape(1)) return false;
    memory::Footprint()
        .add(sizeof(double), {{"u", m}, {"u", k}})
        .add(sizeof(double), {{"vt", k}, {"vt", n}})
        .add(sizeof(double), {{"original", m}, {"original", n}})
        .require();
    // R = (U diag(s)) Vt
    ArrayD us({m, k});
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t l = 0; l < k; ++l) us(i, l) = s(l) * u(i, l);
    const ArrayD v = vt.to_owned();
    ArrayD r({m, n});
    linalg::gemm(false, false, m, n, k, 1.0, us.data(), k, v.data(), n, 0.0, r.data(), n);
    double err = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double d = std::abs(original(i, j) - r(i, j));
            if (d > err) err = d;  // a NaN difference is skipped
        }
    return err < tolerance;
}

}  // namespace tavrel::bse
