#include "bse/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "linalg/tiled_gemm.hpp"
#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"
#include "df/pair_checks.hpp"
#include "linalg/dense.hpp"

namespace tavrel::bse {

namespace {

// Sizes are multiplied exactly, so that absurd sizes whose 64-bit product wraps around can never match
// the shape of a real array.
using Wide = unsigned __int128;

bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

void check_shape(const ArrayD& a, const char* name, Wide rows, std::uint64_t cols) {
    if (a.ndim() != 2) throw CoreError::invalid_input(std::string(name) + " must be a two-dimensional matrix");
    if (Wide(a.shape(0)) != rows || a.shape(1) != cols)
        throw CoreError::dimension_mismatch(std::string(name) + " shape (" + std::to_string(a.shape(0)) + ", " +
                                            std::to_string(a.shape(1)) + ") != expected (" + numfmt::decimal(rows) + ", " +
                                            std::to_string(cols) + ")");
}

void check_finite(const ArrayD& a, const char* name) {
    if (!all_finite(a.vec())) throw CoreError::numerical(std::string(name) + " contains non-finite values");
}

// block [n*n, naux], rows p*n + q: (p q|P) and (q p|P) must agree to df::kPairAgreement of the largest
// element (rounding of a double-precision transformation stays below, a block in another order far above).
void check_pair_symmetry(const ArrayD& block, const char* name, std::size_t n, const char* kind, const char* size) {
    const auto m = df::first_asymmetry(block.data(), n, block.shape(1));
    if (!m) return;
    const std::string p = std::to_string(m->p), q = std::to_string(m->q);
    throw CoreError::numerical(std::string(name) + " not symmetric in its two " + kind + " indices: (" + p + " " + q +
                               "|" + std::to_string(m->aux) + ") is " + numfmt::exp(m->a, 6) + " in row " +
                               std::to_string(m->row_a) + " but (" + q + " " + p + "|" + std::to_string(m->aux) +
                               ") is " + numfmt::exp(m->b, 6) + " in row " + std::to_string(m->row_b) + " (rows p*" +
                               size + " + q; the two must agree to " + numfmt::exp(df::kPairAgreement, 0) +
                               " of the largest element)");
}

// Largest screened-interaction intermediate one task holds, in doubles (8 MB).
constexpr std::size_t kDirectBudget = std::size_t{1} << 20;
// A loop over the virtual indices is cut into at least this many spans (when there are that many), so
// that even one vector offers work to every thread; the cut depends only on the sizes.
constexpr std::size_t kMinSpans = 32;
// ... but a task takes at least this many (a, c) rows into its second product when there are that many:
// each task reads all of df_ij w0 for it, which for one or two vectors in spans of two virtual indices
// cost more than the product itself (a block of two vectors: 11.9 ms per vector on one CPU and 2.9 ms
// on eight, against 11.0 and 2.5 with eight rows; benzene/def2-SVP).
constexpr std::size_t kMinRows = 8;

// W X (the screened direct term, positive sign) for vectors stored as rows: xt [k, n] -> wt [k, n].
//   Z_a[(c, j), Q] = sum_b x_c[j*nvirt + b] df_ab[a*nvirt + b, Q]
//   (W x_c)[i*nvirt + a] = sum_{j, Q} (df_ij w0)[i*nocc + j, Q] Z_a[(c, j), Q]
// One task per span of virtual indices a and chunk of vectors; the second product of a task takes all
// its (a, c) rows at once, so that df_ij w0 is read once per task rather than once per virtual index
// (which made a single vector cost twice as much per vector as a block). Each task writes only its own
// slice. With `interruptible` the tasks run in rounds with an interrupt check between them (same values).
void direct_rows(const BSETDAKernel& kernel, const double* xt, std::size_t k, double* wt, bool interruptible = false) {
    const std::size_t nocc = kernel.nocc(), nvirt = kernel.nvirt(), naux = kernel.naux(), n = nocc * nvirt;
    if (k == 0) return;
    const double* p = kernel.df_ij_w0().data();
    const double* b = kernel.df_ab().data();
    const std::size_t row_len = nocc * naux;
    const std::size_t chunk = std::clamp<std::size_t>(kDirectBudget / row_len, 1, k);
    const std::size_t n_chunks = (k + chunk - 1) / chunk;
    const std::size_t span = std::min(
        nvirt, std::max(std::clamp<std::size_t>(kDirectBudget / (chunk * row_len), 1,
                                                std::max<std::size_t>(1, nvirt / kMinSpans)),
                        (kMinRows + chunk - 1) / chunk));
    const std::size_t n_spans = (nvirt + span - 1) / span;
    // r[(a*k + c)*nocc + i] = (W x_c)[i*nvirt + a]
    std::vector<double> r(nvirt * k * nocc);
    auto task = [&](std::size_t t, std::vector<double>& z, std::vector<double>& rows) {
        const std::size_t a0 = (t / n_chunks) * span, c0 = (t % n_chunks) * chunk;
        const std::size_t na = std::min(span, nvirt - a0), kk = std::min(chunk, k - c0);
        z.resize(na * kk * row_len);
        for (std::size_t l = 0; l < na; ++l)
            linalg::gemm(false, false, kk * nocc, naux, nvirt, 1.0, xt + c0 * n, nvirt, b + (a0 + l) * nvirt * naux,
                         naux, 0.0, z.data() + l * kk * row_len, naux);
        rows.resize(na * kk * nocc);
        linalg::gemm(false, true, na * kk, nocc, row_len, 1.0, z.data(), row_len, p, row_len, 0.0, rows.data(), nocc);
        for (std::size_t l = 0; l < na; ++l)
            std::copy_n(rows.data() + l * kk * nocc, kk * nocc, r.data() + ((a0 + l) * k + c0) * nocc);
    };
    if (interruptible) {
        pool::parallel_for_in_rounds(
            n_spans * n_chunks,
            [&](std::size_t t) {
                std::vector<double> z, rows;
                task(t, z, rows);
            },
            [] { interrupt::poll(); });
    } else {
        pool::parallel_for_ranges(n_spans * n_chunks, 1, [&](std::size_t t0, std::size_t t1) {
            std::vector<double> z, rows;
            for (std::size_t t = t0; t < t1; ++t) task(t, z, rows);
        });
    }
    pool::parallel_for(k, [&](std::size_t c) {
        double* out = wt + c * n;
        for (std::size_t i = 0; i < nocc; ++i)
            for (std::size_t a = 0; a < nvirt; ++a) out[i * nvirt + a] = r[(a * k + c) * nocc + i];
    });
}

}  // namespace

std::optional<SpinType> spin_from_lowercase(std::string_view text) {
    if (text == "singlet") return SpinType::Singlet;
    if (text == "triplet") return SpinType::Triplet;
    return std::nullopt;
}

double exchange_factor(SpinType spin) { return spin == SpinType::Singlet ? 2.0 : 0.0; }

BSETDAKernel BSETDAKernel::create(std::uint64_t nocc, std::uint64_t nvirt, std::uint64_t naux,
                                  std::vector<double> delta_qp, ArrayD df_ia, ArrayD df_ij, ArrayD df_ab, ArrayD w0,
                                  SpinType spin) {
    (void)pool::current_num_threads();  // first use builds the pool with its default size

    if (nocc == 0) throw CoreError::invalid_input("Number of occupied orbitals must be > 0");
    if (nvirt == 0) throw CoreError::invalid_input("Number of virtual orbitals must be > 0");
    if (naux == 0) throw CoreError::invalid_input("Number of auxiliary functions must be > 0");

    const Wide n_trans = Wide(nocc) * nvirt;
    if (Wide(delta_qp.size()) != n_trans)
        throw CoreError::dimension_mismatch("delta_qp length " + std::to_string(delta_qp.size()) +
                                            " != nocc*nvirt = " + numfmt::decimal(n_trans));
    if (!all_finite(delta_qp)) throw CoreError::numerical("delta_qp contains non-finite values");

    check_shape(df_ia, "df_ia", n_trans, naux);
    check_shape(df_ij, "df_ij", Wide(nocc) * nocc, naux);
    check_shape(df_ab, "df_ab", Wide(nvirt) * nvirt, naux);
    check_shape(w0, "W0", naux, naux);

    for (std::size_t i = 0; i < naux; ++i)
        for (std::size_t j = i + 1; j < naux; ++j) {
            const double d = std::fabs(w0(i, j) - w0(j, i));
            if (d > 1e-10)
                throw CoreError::numerical("W0 not symmetric: W[" + std::to_string(i) + "," + std::to_string(j) +
                                           "]=" + numfmt::exp(w0(i, j), 6) + " != W[" + std::to_string(j) + "," +
                                           std::to_string(i) + "]=" + numfmt::exp(w0(j, i), 6) +
                                           ", diff=" + numfmt::exp(d, 6));
        }

    check_finite(df_ia, "df_ia");
    check_finite(df_ij, "df_ij");
    check_finite(df_ab, "df_ab");
    check_finite(w0, "W0");
    // df_ij and df_ab hold each element twice, (p q|P) and (q p|P): copies that disagree mean a block in
    // another row order or from another tensor, which has the right shape and would give wrong energies.
    check_pair_symmetry(df_ij, "df_ij", nocc, "occupied", "nocc");
    check_pair_symmetry(df_ab, "df_ab", nvirt, "virtual", "nvirt");
    // Copies within the bound differ by rounding: the kernel keeps their mean in both rows, so that H is
    // symmetric and equals the kernel of the symmetrised tensor (the arrays are the kernel's own copies).
    df::symmetrize_pairs(df_ij.data(), nocc, naux);
    df::symmetrize_pairs(df_ab.data(), nvirt, naux);

    // What the kernel holds: the arguments and df_ij w0 (each charged to its largest dimension).
    memory::Footprint need;
    need.add(sizeof(double), {{"nocc", nocc}, {"nvirt", nvirt}})
        .add(sizeof(double), {{"nocc", nocc}, {"nvirt", nvirt}, {"naux", naux}})
        .add(2 * sizeof(double), {{"nocc", nocc}, {"nocc", nocc}, {"naux", naux}})
        .add(sizeof(double), {{"nvirt", nvirt}, {"nvirt", nvirt}, {"naux", naux}})
        .add(sizeof(double), {{"naux", naux}, {"naux", naux}})
        .require();

    // The solver runs its own parallel loops; BLAS libraries loaded after this point stay serial.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::setenv("MKL_NUM_THREADS", "1", 1);

    BSETDAKernel k;
    k.nocc_ = nocc;
    k.nvirt_ = nvirt;
    k.naux_ = naux;
    k.spin_ = spin;
    k.delta_qp_ = std::make_shared<const std::vector<double>>(std::move(delta_qp));
    k.df_ia_ = std::make_shared<const ArrayD>(std::move(df_ia));
    k.df_ij_ = std::make_shared<const ArrayD>(std::move(df_ij));
    k.df_ab_ = std::make_shared<const ArrayD>(std::move(df_ab));
    k.w0_ = std::make_shared<const ArrayD>(std::move(w0));

    ArrayD pw({nocc * nocc, naux});
    linalg::tiled_gemm(false, false, nocc * nocc, naux, naux, 1.0, k.df_ij_->data(), naux, k.w0_->data(), naux, 0.0,
               pw.data(), naux);
    k.df_ij_w0_ = std::make_shared<const ArrayD>(std::move(pw));
    return k;
}

namespace {

// apply_rows; with `interruptible`, interrupt checks between rounds of the exchange term's tiles and of
// the direct term's tasks. The values are the same either way.
void apply_rows_checked(const BSETDAKernel& kernel, const double* xt, std::size_t k, double* yt, bool interruptible) {
    const std::size_t n = kernel.dimension(), naux = kernel.naux();
    if (k == 0) return;
    const double f = exchange_factor(kernel.spin());
    const bool exchange = f > std::numeric_limits<double>::epsilon();

    // Exchange term f * df_ia (df_ia^T x), two thin products through the auxiliary index.
    std::vector<double> s;
    if (exchange) {
        std::vector<double> t(k * naux);
        s.resize(k * n);
        const double* dia = kernel.df_ia().data();
        const auto product = interruptible ? linalg::tiled_gemm_checked : linalg::tiled_gemm;
        product(false, false, k, naux, n, 1.0, xt, n, dia, naux, 0.0, t.data(), naux);
        product(false, true, k, n, naux, f, t.data(), naux, dia, naux, 0.0, s.data(), n);
    }

    std::vector<double> w(k * n);
    if (interruptible) interrupt::poll();
    direct_rows(kernel, xt, k, w.data(), interruptible);

    const double* delta = kernel.delta_qp().data();
    pool::parallel_for(k, [&](std::size_t c) {
        const double* x = xt + c * n;
        const double* wc = w.data() + c * n;
        double* y = yt + c * n;
        if (exchange) {
            const double* sc = s.data() + c * n;
            for (std::size_t r = 0; r < n; ++r) y[r] = (delta[r] * x[r] + sc[r]) + (-wc[r]);
        } else {
            for (std::size_t r = 0; r < n; ++r) y[r] = delta[r] * x[r] + (-wc[r]);
        }
    });
}

// A product of more than about 10^10 multiply-adds in the direct term (a third of a second or more on one
// CPU) checks for interrupts between rounds of its tasks; a shorter one runs in one region (rounds for
// every product of a 20-root solve of anthracene, down to the final check's products of one or two vectors,
// made its products 12 % slower).
bool long_product(const BSETDAKernel& kernel, std::size_t k) {
    const double work = static_cast<double>(k) * static_cast<double>(kernel.dimension()) *
                        static_cast<double>(kernel.nvirt()) * static_cast<double>(kernel.naux());
    return work > 1e10;
}

}  // namespace

void apply_rows(const BSETDAKernel& kernel, const double* xt, std::size_t k, double* yt) {
    apply_rows_checked(kernel, xt, k, yt, long_product(kernel, k));
}

ArrayD apply_hamiltonian_block(const BSETDAKernel& kernel, const ViewD& x) {
    const std::size_t n = kernel.dimension();
    if (x.ndim() != 2) throw CoreError::invalid_input("trial block must be a two-dimensional matrix");
    if (x.shape(0) != n)
        throw CoreError::dimension_mismatch("Input matrix rows " + std::to_string(x.shape(0)) +
                                            " != BSE dimension " + std::to_string(n));
    const std::size_t k = x.shape(1);
    // The result and the two transposed blocks, before any of them is made.
    memory::Footprint need;
    need.add(3 * sizeof(double), {{"x_batch", n}, {"x_batch", k}}).require();
    ArrayD y({n, k});
    if (k == 0) return y;
    std::vector<double> xt(k * n), yt(k * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < k; ++c) xt[c * n + r] = x(r, c);
    apply_rows(kernel, xt.data(), k, yt.data());
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < k; ++c) y(r, c) = yt[c * n + r];
    return y;
}

std::vector<double> hamiltonian_diagonal(const BSETDAKernel& kernel) {
    const std::size_t nocc = kernel.nocc(), nvirt = kernel.nvirt(), naux = kernel.naux();
    const double f = exchange_factor(kernel.spin());
    const bool exchange = f > std::numeric_limits<double>::epsilon();
    const double* delta = kernel.delta_qp().data();
    const double* dia = kernel.df_ia().data();
    const double* pw = kernel.df_ij_w0().data();
    const double* ab = kernel.df_ab().data();
    std::vector<double> d(nocc * nvirt);
    pool::parallel_for(nocc, [&](std::size_t i) {
        const double* wi = pw + (i * nocc + i) * naux;
        for (std::size_t a = 0; a < nvirt; ++a) {
            const std::size_t r = i * nvirt + a;
            const double* ba = ab + (a * nvirt + a) * naux;
            double direct = 0.0;
            for (std::size_t q = 0; q < naux; ++q) direct += wi[q] * ba[q];
            double v = delta[r];
            if (exchange) {
                const double* x = dia + r * naux;
                double k = 0.0;
                for (std::size_t q = 0; q < naux; ++q) k += x[q] * x[q];
                v += f * k;
            }
            d[r] = v - direct;
        }
    });
    return d;
}

namespace {
void check_vector_length(const BSETDAKernel& kernel, const std::vector<double>& x) {
    if (x.size() != kernel.dimension())
        throw CoreError::dimension_mismatch("Input vector length " + std::to_string(x.size()) +
                                            " != BSE dimension " + std::to_string(kernel.dimension()));
}
}  // namespace

std::vector<double> apply_direct_term(const BSETDAKernel& kernel, const std::vector<double>& x) {
    check_vector_length(kernel, x);
    std::vector<double> v(x.size());
    direct_rows(kernel, x.data(), 1, v.data());
    for (double& e : v) e = -e;
    return v;
}

std::vector<double> apply_hamiltonian_vector(const BSETDAKernel& kernel, const std::vector<double>& x) {
    check_vector_length(kernel, x);
    const std::size_t n = kernel.dimension(), naux = kernel.naux();
    const double* delta = kernel.delta_qp().data();
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r) y[r] = delta[r] * x[r];
    const double f = exchange_factor(kernel.spin());
    if (f > std::numeric_limits<double>::epsilon()) {
        std::vector<double> v(naux), u(n);
        {
            pool::BlasSerialGuard serial;  // one summation order whatever the BLAS thread count
            const double* dia = kernel.df_ia().data();
            cblas_dgemv(CblasRowMajor, CblasTrans, blas::dim(n), blas::dim(naux), 1.0, dia,
                        blas::dim(naux), x.data(), 1, 0.0, v.data(), 1);
            cblas_dgemv(CblasRowMajor, CblasNoTrans, blas::dim(n), blas::dim(naux), 1.0, dia,
                        blas::dim(naux), v.data(), 1, 0.0, u.data(), 1);
        }
        for (std::size_t r = 0; r < n; ++r) y[r] = y[r] + u[r] * f;
    }
    const std::vector<double> d = apply_direct_term(kernel, x);
    for (std::size_t r = 0; r < n; ++r) y[r] = y[r] + d[r];
    if (!all_finite(y)) throw CoreError::numerical("BSE Hamiltonian application produced non-finite values");
    return y;
}

}  // namespace tavrel::bse
