/*
 * Computes the screened interaction for each imaginary frequency from a polarizability stack and a
 * square-root factor S of the Coulomb metric. compute_screening_w checks shapes and reserves
 * memory, takes S from the caller or builds the eigen-based symmetric root of the metric
 * (symmetric_sqrt, verified by S S^T), then runs screened_slice per frequency as pool tasks. Each
 * slice forms epsilon = I - S P S^T, inverts it by Cholesky with an LU fallback and maps back to S
 * eps^-1 S^T. The first CoreError of any task is kept under a mutex and rethrown after the loop.
 * screening_intermediates exposes the same root construction for reporting.
 */
#include "common/array.hpp"
#include "dielectric/screening.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/blas.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "common/pool.hpp"
#include "dielectric/inversion.hpp"
#include "linalg/dense.hpp"

namespace tavrel::dielectric {

namespace {

// Eigenvalues below this are raised to it before their square root, so an indefinite or singular
// metric still yields a real, finite factor.
constexpr double kEigenFloor = 1e-14;
// Largest element-wise error allowed between S S^T and the metric before symmetric_sqrt throws.
constexpr double kReconstructionTolerance = 1e-10;
constexpr const char* kDiag = "[VORN W DIAG] ";

std::string dims(std::size_t a, std::size_t b) { return std::to_string(a) + "x" + std::to_string(b); }

// Checks a NUL-terminated string: each lead byte fixes how many continuation bytes (10xxxxxx)
// follow and their payload bits are gathered into cp. A sequence cut short stops at the
// terminator, since NUL fails the continuation test. Example: C3 A9 gives extra = 1 and cp = (0x03
// << 6) | 0x29 = 0xE9, while C0 80 gives cp = 0 and is rejected as overlong.
bool valid_utf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        const unsigned char c = *p;
        int extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        ++p;
        for (int k = 0; k < extra; ++k, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Overlong forms, surrogates and values beyond the Unicode range are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
    }
    return true;
}

// Largest |a_ij - b_ij| over all elements, passing over NaN differences.
double max_abs_diff(std::size_t count, const double* a, const double* b) {
    // The test d > e is false for NaN, so an input whose differences are all NaN reports 0.
    double e = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (d > e) e = d;
    }
    return e;
}

// A NaN eigenvalue also maps to the floor, because the comparison fails.
double floor_eigenvalue(double lambda) { return lambda > kEigenFloor ? lambda : kEigenFloor; }

// Eigenvectors and eigenvalues of the row-major matrix v [n, n]; throws the Part's NumericalError.
void eigen_or_throw(std::size_t n, std::vector<double>& vecs, std::vector<double>& vals) {
    // vecs must already hold the n*n matrix; on success it holds the eigenvectors as columns and
    // vals the eigenvalues ascending.
    vals.assign(n, 0.0);
    if (auto err = try_eigh(n, vecs.data(), vals.data()))
        throw CoreError::numerical("Eigendecomposition failed: " + *err);
}

// S = U diag(sqrt(l')) U^T, checked against v by S S^T. BLAS runs on one thread here so that S, and
// with it every W_k, is the same at every thread count.
std::vector<double> symmetric_sqrt(const ArrayD& v) {
    pool::BlasSerialGuard serial;
    const std::size_t n = v.shape(0);
    std::vector<double> u(v.vec()), lambda;
    eigen_or_throw(n, u, lambda);
    std::vector<double> us(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) us[i * n + k] = u[i * n + k] * std::sqrt(floor_eigenvalue(lambda[k]));
    std::vector<double> s(n * n), r(n * n);
    linalg::gemm(false, true, n, n, n, 1.0, us.data(), n, u.data(), n, 0.0, s.data(), n);
    linalg::gemm(false, true, n, n, n, 1.0, s.data(), n, s.data(), n, 0.0, r.data(), n);
    // The comparison is against v itself, so eigenvalues raised to the floor can push the error
    // past the tolerance.
    const double e = max_abs_diff(n * n, r.data(), v.data());
    if (e > kReconstructionTolerance)
        throw CoreError::numerical("Eigendecomposition sqrt reconstruction error: " + numfmt::exp(e, 3));
    return s;
}

// Diagnostic lines: element [0,0] needs n >= 1 and element [0,1] n >= 2; lines of absent elements are
// left out.
struct DiagPrinter {
    std::size_t n;
    bool on;
    void line(const std::string& text) const {
        if (on) out::stderr_line(text);
    }
    // m[col] is element [0, col] of a row-major matrix; the line is skipped when the matrix has no
    // such column.
    void element(const char* name, const double* m, std::size_t col, bool real_tag) const {
        if (!on || n <= col) return;
        std::string t = std::string(kDiag) + "  " + name + "[0," + std::to_string(col) + "] = " + numfmt::exp(m[col], 10);
        if (real_tag) t += " (real)";
        out::stderr_line(t);
    }
    void norm(const char* label, const double* m) const {
        if (on) out::stderr_line(std::string(kDiag) + "  " + label + " = " + numfmt::exp(frobenius(n, m), 10));
    }
};

// One frequency: W = S (I - S P S^T)^-1 S^T, written to `w` [n, n].
void screened_slice(std::size_t k, std::size_t n, const double* s, const double* p, double* w, bool diagnostic) {
    // Only frequency indices 0, 1 and 2 print their steps, although the diagnostic flag still
    // steers the inversion route of every slice.
    const DiagPrinter dp{n, diagnostic && k <= 2};
    dp.line(std::string("\n") + kDiag + "Frequency index: " + std::to_string(k));
    dp.line(std::string(kDiag) + "Step 0: v_sqrt");
    dp.element("v_sqrt", s, 0, false);
    dp.element("v_sqrt", s, 1, false);
    dp.norm("v_sqrt norm", s);

    std::vector<double> sp(n * n), eps(n * n);
    linalg::gemm(false, false, n, n, n, 1.0, s, n, p, n, 0.0, sp.data(), n);
    // eps holds chi = S P S^T here and becomes epsilon only after the negation below.
    linalg::gemm(false, true, n, n, n, 1.0, sp.data(), n, s, n, 0.0, eps.data(), n);  // chi
    dp.line(std::string(kDiag) + "Step 1: chi = v_sqrt @ P0 @ v_sqrt.T");
    dp.element("chi", eps.data(), 0, true);
    dp.element("chi", eps.data(), 1, true);
    dp.norm("chi norm", eps.data());

    for (std::size_t i = 0; i < n * n; ++i) eps[i] = -eps[i];
    for (std::size_t i = 0; i < n; ++i) eps[i * n + i] += 1.0;
    dp.line(std::string(kDiag) + "Step 2: epsilon = I - chi");
    dp.element("epsilon", eps.data(), 0, true);
    dp.element("epsilon", eps.data(), 1, true);
    dp.norm("epsilon norm", eps.data());

    // Both triangles are made equal, so the Cholesky route, which reads only the lower one, sees
    // the same matrix LU would.
    symmetrize_mean(n, eps.data());
    dp.line(std::string(kDiag) + "Step 3: epsilon symmetrized");
    dp.norm("epsilon_sym norm", eps.data());

    std::vector<double> inv(eps);
    // With diagnostics on, LU is used directly and its failure is fatal; otherwise Cholesky is
    // tried first, and on failure inv is restored from eps, because the failed call leaves partial
    // results, before LU runs.
    if (diagnostic) {
        if (auto lu = try_inverse_lu(n, inv.data()))
            throw CoreError::numerical("Failed to invert dielectric function: " + *lu);
    } else if (auto chol = try_inverse_cholesky(n, inv.data(), Triangle::Lower)) {
        // Printed once for each frequency whose Cholesky fails, from the task that hit it.
        out::stderr_line("[W] Cholesky inversion failed, falling back to LU: " + *chol);
        inv = eps;
        if (auto lu = try_inverse_lu(n, inv.data()))
            throw CoreError::numerical("Matrix inversion failed: Cholesky error: " + *chol + ", LU error: " + *lu);
    }
    dp.line(std::string(kDiag) + "Step 4: W_tilde = epsilon^{-1}");
    dp.element("W_tilde", inv.data(), 0, true);
    dp.element("W_tilde", inv.data(), 1, true);
    dp.norm("W_tilde norm", inv.data());

    // sp is reused for S eps^-1 before S eps^-1 S^T is written straight into the output slice.
    linalg::gemm(false, false, n, n, n, 1.0, s, n, inv.data(), n, 0.0, sp.data(), n);
    linalg::gemm(false, true, n, n, n, 1.0, sp.data(), n, s, n, 0.0, w, n);
    dp.line(std::string(kDiag) + "Step 5: W = v_sqrt @ W_tilde @ v_sqrt.T");
    dp.element("W", w, 0, true);
    dp.element("W", w, 1, true);
    dp.norm("W norm (before sym)", w);

    symmetrize_mean(n, w);
    dp.line(std::string(kDiag) + "Step 6: W symmetrized");
    dp.norm("W norm (final)", w);

    // Checked after symmetrisation; the thrown error is the one compute_screening_w may keep and
    // rethrow.
    for (std::size_t i = 0; i < n * n; ++i)
        if (!std::isfinite(w[i])) throw CoreError::numerical("W_xi contains NaN or Inf");
}

// What compute_screening_w holds once the shapes agree: `factor_matrices` [n, n] matrices for the
// square-root factor (charged to `factor_argument`), the result, a copy of a strided p0 and three
// [n, n] matrices per frequency task.
memory::Footprint screening_footprint(const ViewD& p0, std::size_t n, const char* factor_argument,
                                      std::uint64_t factor_matrices) {
    const std::uint64_t nfreq = p0.shape(0);
    memory::Footprint f;
    f.add(sizeof(double) * factor_matrices, {{factor_argument, n}, {factor_argument, n}});
    // p0 is counted once for the result and a second time when it is strided, since Contiguous
    // then holds a dense copy.
    f.add(sizeof(double) * (p0.c_contiguous() ? 1 : 2), {{"p0", nfreq}, {"p0", n}, {"p0", n}});
    // Three [n, n] buffers per concurrent task: sp, eps and inv of screened_slice.
    f.add(3 * sizeof(double), {{"p0", pool::concurrent_tasks(nfreq)}, {"p0", n}, {"p0", n}});
    return f;
}

}  // namespace

bool w_diagnostics_enabled() {
    const char* value = std::getenv("TAVREL_W_DIAGNOSTICS");
    return value != nullptr && valid_utf8(value);
}

ArrayD compute_screening_w(const ViewD& p0, const ViewD& coulomb_matrix, const std::optional<ViewD>& v_sqrt) {
    // p0 must be [nfreq, n, n]; with nfreq = 0 the square root is still built and an empty result
    // is returned.
    const std::size_t nfreq = p0.shape(0), d1 = p0.shape(1), d2 = p0.shape(2);
    std::vector<double> s;
    std::size_t n = 0;
    bool diagnostic = false;
    // A given factor is used as is, with no reconstruction check and no diagnostics; the products
    // use S^T, so it need not be symmetric.
    if (v_sqrt) {
        const std::size_t rows = v_sqrt->shape(0), cols = v_sqrt->shape(1);
        if (rows != cols) throw CoreError::dimension_mismatch("v_sqrt must be square: got " + dims(rows, cols));
        if (rows != d1)
            throw CoreError::dimension_mismatch("v_sqrt dimension mismatch: expected " + std::to_string(d1) + ", got " +
                                                std::to_string(rows));
        // The products need square P0 slices of the factor's size.
        if (d2 != rows)
            throw CoreError::dimension_mismatch("P0 dimension mismatch: expected [freq, " + std::to_string(rows) + ", " +
                                                std::to_string(rows) + "], got [freq, " + std::to_string(d1) + ", " +
                                                std::to_string(d2) + "]");
        n = rows;
        screening_footprint(p0, n, "v_sqrt", 1).require();
        s = v_sqrt->to_vector();
    } else {
        const std::size_t rows = coulomb_matrix.shape(0), cols = coulomb_matrix.shape(1);
        if (rows != cols)
            throw CoreError::dimension_mismatch("v_aux must be square: expected " + dims(rows, rows) + ", got " +
                                                dims(rows, cols));
        if (d1 != rows || d2 != rows)
            throw CoreError::dimension_mismatch("P0 dimension mismatch: expected [freq, " + std::to_string(rows) + ", " +
                                                std::to_string(rows) + "], got [freq, " + std::to_string(d1) + ", " +
                                                std::to_string(d2) + "]");
        n = rows;
        // The copy of v, its eigenvectors, the scaled ones, the root and its check S S^T.
        screening_footprint(p0, n, "coulomb_matrix", 5).require();
        // to_owned copies the metric; symmetric_sqrt throws when its reconstruction exceeds the
        // tolerance.
        s = symmetric_sqrt(coulomb_matrix.to_owned());
        diagnostic = w_diagnostics_enabled();
    }

    // A dense buffer, so slice k starts at k*n*n.
    const Contiguous<double> p(p0);
    ArrayD result({nfreq, n, n});
    std::mutex mutex;
    std::optional<CoreError> first_error;
    // After an error, tasks not yet started return at once while running ones finish; when several
    // slices fail, which error is kept depends on scheduling.
    std::atomic<bool> failed{false};
    pool::parallel_for(nfreq, [&](std::size_t k) {
        if (failed.load()) return;
        try {
            screened_slice(k, n, s.data(), p.data() + k * n * n, result.data() + k * n * n, diagnostic);
        } catch (const CoreError& e) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!first_error) first_error = e;
            failed.store(true);
        }
    });
    // Slices of skipped tasks stay unwritten, but the result is then not returned.
    if (first_error) throw *first_error;
    return result;
}

ScreeningIntermediates screening_intermediates(const ViewD& coulomb_matrix) {
    // BLAS runs on one thread so the reported values do not depend on the thread count.
    pool::BlasSerialGuard serial;
    const std::size_t rows = coulomb_matrix.shape(0), cols = coulomb_matrix.shape(1);
    ScreeningIntermediates r;
    // The copy; for a square matrix also the factorisation's copy, the eigenvectors, the root factor and
    // its reconstruction.
    memory::Footprint need;
    need.add(sizeof(double), {{"coulomb_matrix", rows}, {"coulomb_matrix", cols}});
    if (rows == cols) need.add(4 * sizeof(double), {{"coulomb_matrix", rows}, {"coulomb_matrix", rows}});
    need.require();
    const ArrayD v = coulomb_matrix.to_owned();
    if (rows == cols) {
        std::vector<double> copy(v.vec());
        const auto ln = blas::dim(rows);
        // Column-major upper triangle = row-major lower triangle; the factor itself is dropped.
        r.cholesky_success = rows == 0 || LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'U', ln, copy.data(), ln) == 0;
    } else {
        // A non-square matrix surfaces as a failed eigendecomposition, after the memory check and
        // the copy of v.
        throw CoreError::numerical("Eigendecomposition failed: the matrix is not square (" + dims(rows, cols) + ")");
    }
    const std::size_t n = rows;
    std::vector<double> u(v.vec());
    eigen_or_throw(n, u, r.eigvals);
    r.eigvals_thresholded.resize(n);
    for (std::size_t k = 0; k < n; ++k) r.eigvals_thresholded[k] = floor_eigenvalue(r.eigvals[k]);
    r.chol_v = ArrayD({n, n});
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) r.chol_v(i, k) = u[i * n + k] * std::sqrt(r.eigvals_thresholded[k]);
    r.chol_reconstruction = ArrayD({n, n});
    linalg::gemm(false, true, n, n, n, 1.0, r.chol_v.data(), n, r.chol_v.data(), n, 0.0, r.chol_reconstruction.data(), n);
    // Measured against the original metric; no tolerance is applied here.
    r.max_reconstruction_error = max_abs_diff(n * n, r.chol_reconstruction.data(), v.data());
    r.eigvecs = ArrayD({n, n}, std::move(u));
    return r;
}

}  // namespace tavrel::dielectric
