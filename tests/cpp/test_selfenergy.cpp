// Imaginary-axis self-energy internals that Python cannot reach: the continued fraction, the frequency
// cache, the response kernel, the screened contraction and the evaluation plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "linalg/dense.hpp"
#include "selfenergy/ac_footprint.hpp"
#include "selfenergy/ac_kernels.hpp"
#include "selfenergy/correlation_ac.hpp"
#include "selfenergy/frequency_cache.hpp"
#include "selfenergy/pade.hpp"

using namespace tavrel;
using namespace tavrel::selfenergy;

namespace {

struct Problem {
    std::vector<double> e;
    ArrayD lpq;  // [naux, nmo, nmo]
    std::size_t nocc;
};

// Random orbital energies (ascending) and a tensor that is not symmetric in its orbital indices.
Problem random_problem(std::size_t nmo, std::size_t naux, std::size_t nocc, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Problem p{std::vector<double>(nmo), ArrayD({naux, nmo, nmo}), nocc};
    for (auto& x : p.e) x = u(gen);
    std::sort(p.e.begin(), p.e.end());
    for (std::size_t i = 0; i < p.lpq.size(); ++i) p.lpq[i] = 0.3 * u(gen);
    return p;
}

ViewD vec_view(const std::vector<double>& v) { return ViewD(v.data(), {v.size()}, {sizeof(double)}); }

double max_abs(const ArrayZ& a) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i]));
    return m;
}

}  // namespace

// ---- continued fraction ---------------------------------------------------------------------------

TEST(Pade, SupportColumns) {
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> table = {
        {0, {}},
        {1, {}},
        {2, {}},
        {5, {}},
        {6, {1, 5}},
        {7, {1, 5}},
        {8, {1, 7}},
        {12, {1, 7}},
        {15, {1, 7}},
        {32, {1, 7, 13, 19, 25, 31}},
        {36, {1, 7, 13, 19, 25, 31}},
        {40, {1, 7, 13, 19, 25, 31}},
        {41, {1, 7, 13, 19, 25, 31}},
        {42, {1, 7, 13, 19, 25, 31, 37, 41}},
        {49, {1, 7, 13, 19, 25, 31, 37, 41}},
        {60, {1, 7, 13, 19, 25, 31, 37, 41, 45, 49, 53, 57}},
    };
    for (const auto& [nw, cols] : table) EXPECT_EQ(pade_support_columns(nw), cols) << "nw_sigma " << nw;
    const auto c101 = pade_support_columns(101);
    ASSERT_EQ(c101.size(), 22u);
    EXPECT_EQ(c101[6], 37u);
    EXPECT_EQ(c101[7], 41u);
    EXPECT_EQ(c101.back(), 97u);
}

TEST(Pade, SpreadSupportColumns) {
    // `count` columns spread evenly over the list, first and last included, halves rounded up.
    const auto c101 = pade_support_columns(101);  // 22 columns, 1 ... 97
    const std::vector<std::size_t> twelve = spread_support_columns(c101, 12);
    std::vector<std::size_t> expect;
    for (std::size_t j = 0; j < 12; ++j) expect.push_back(c101[(2 * j * 21 + 11) / 22]);
    EXPECT_EQ(twelve, expect);
    EXPECT_EQ(twelve, (std::vector<std::size_t>{1, 13, 25, 37, 45, 53, 57, 65, 73, 81, 89, 97}));
    const std::vector<std::size_t> list = {1, 7, 13, 19, 25, 31, 37, 41, 45, 49};
    const struct {
        std::size_t count;
        std::vector<std::size_t> cols;
    } table[] = {
        {2, {1, 49}},
        {4, {1, 19, 37, 49}},
        {5, {1, 13, 31, 41, 49}},
        {9, {1, 7, 13, 19, 31, 37, 41, 45, 49}},
        {10, list},  // no more columns than asked for: all of them
        {12, list},
        {1, list},  // fewer than two cannot span the list
        {0, list},
    };
    for (const auto& row : table) EXPECT_EQ(spread_support_columns(list, row.count), row.cols) << row.count;
    EXPECT_TRUE(spread_support_columns({}, 12).empty());
}

TEST(Pade, FitThroughChosenColumns) {
    // The default fit is the fit through pade_support_columns; other columns give the fraction through
    // those points, and a column beyond the data is refused.
    ArrayZ s({2, 16}), o({2, 16});
    for (std::size_t l = 0; l < 16; ++l) {
        o(0, l) = cplx(0.0, -0.2 * l);
        o(1, l) = cplx(0.0, 0.2 * l);
        for (std::size_t p = 0; p < 2; ++p) s(p, l) = 0.3 / (o(p, l) - 0.7) - 0.1 / (o(p, l) + 1.1);
    }
    const PadeFit def = fit_pade_thiele_diag(s, o);
    const PadeFit same = fit_pade_thiele_diag(s, o, pade_support_columns(16));
    EXPECT_EQ(def.coeff.shape(), same.coeff.shape());
    for (std::size_t i = 0; i < def.coeff.size(); ++i) EXPECT_EQ(def.coeff[i], same.coeff[i]);
    const std::vector<std::size_t> cols = {2, 5, 9, 15};
    const PadeFit four = fit_pade_thiele_diag(s, o, cols);
    ASSERT_EQ(four.coeff.shape(), (std::vector<std::size_t>{4, 2}));
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(four.omega_fit(p, k), o(p, cols[k]));
    for (double x : {-2.0, 0.1, 3.0})
        EXPECT_NEAR(std::abs(evaluate_pade_row(four, 1, x) - (0.3 / (x - 0.7) - 0.1 / (x + 1.1))), 0.0, 1e-10);
    EXPECT_THROW(fit_pade_thiele_diag(s, o, {1, 16}), CoreError);
}

TEST(Pade, ReproducesRationalFunctionsFromImaginaryPoints) {
    // f(z) = sum_j r_j / (z - c_j): n poles need 2n support points.
    const std::vector<cplx> r = {cplx(0.3, 0.0), cplx(-0.2, 0.05), cplx(0.1, 0.0)};
    const std::vector<cplx> c = {cplx(-0.8, -0.01), cplx(0.6, 0.02), cplx(1.5, 0.03)};
    auto f = [&](cplx z, std::size_t npoles) {
        cplx s = 0.0;
        for (std::size_t j = 0; j < npoles; ++j) s += r[j] / (z - c[j]);
        return s;
    };
    for (std::size_t npoles = 1; npoles <= 3; ++npoles) {
        std::vector<cplx> y, z;
        for (std::size_t k = 0; k < 2 * npoles; ++k) {
            z.emplace_back(0.0, 0.1 + 0.45 * static_cast<double>(k));
            y.push_back(f(z.back(), npoles));
        }
        const auto a = compute_thiele_coefficients(y, z);
        ASSERT_EQ(a.size(), y.size());
        EXPECT_EQ(a[0], y[0]);
        for (double x : {-1.3, -0.2, 0.0, 0.4, 2.0}) {
            const cplx v = evaluate_pade_thiele(z.data(), 1, a.data(), 1, a.size(), x);
            EXPECT_NEAR(std::abs(v - f(cplx(x, 0.0), npoles)), 0.0, 1e-10 * std::abs(f(cplx(x, 0.0), npoles)))
                << npoles << " poles at " << x;
        }
    }
}

TEST(Pade, Guards) {
    // A zero row: a_0 = 0, vanishing denominators give 1e10, and the fraction is 0 everywhere.
    const std::vector<cplx> z = {cplx(0, 0.1), cplx(0, 0.5), cplx(0, 1.0), cplx(0, 2.0)};
    const auto a = compute_thiele_coefficients(std::vector<cplx>(4, 0.0), z);
    EXPECT_EQ(a[0], cplx(0.0, 0.0));
    EXPECT_EQ(a[1], cplx(1e10, 0.0));
    for (double x : {-1.0, 0.0, 3.0}) EXPECT_EQ(evaluate_pade_thiele(z.data(), 1, a.data(), 1, 4, x), cplx(0.0, 0.0));

    // Identical support points give the entry 1e10 at that level.
    const std::vector<cplx> zz = {cplx(0, 1.0), cplx(0, 1.0)};
    EXPECT_EQ(compute_thiele_coefficients({cplx(1.0, 0.0), cplx(2.0, 0.0)}, zz)[1], cplx(1e10, 0.0));

    // Empty and single-coefficient fractions.
    EXPECT_EQ(evaluate_pade_thiele(nullptr, 1, nullptr, 1, 0, 1.0), cplx(0.0, 0.0));
    const cplx a0(0.25, -0.5);
    EXPECT_EQ(evaluate_pade_thiele(nullptr, 1, &a0, 1, 1, 7.0), a0);

    // 1 + X vanishing at the last step returns a_0 itself: a_1 (x - z_0) = -1 at x = 1.
    const std::vector<cplx> c2 = {cplx(3.0, 0.0), cplx(1.0, 0.0)};
    const cplx z0(2.0, 0.0);
    EXPECT_EQ(evaluate_pade_thiele(&z0, 1, c2.data(), 1, 2, 1.0), c2[0]);
    // Inside the recursion the same situation replaces X by 1e10: a_2 (x - z_1) = -1 gives a_0 / (1 + 1e10).
    const std::vector<cplx> c3 = {cplx(3.0, 0.0), cplx(1.0, 0.0), cplx(1.0, 0.0)};
    const std::vector<cplx> z3 = {cplx(0.0, 0.0), cplx(2.0, 0.0)};
    const cplx v = evaluate_pade_thiele(z3.data(), 1, c3.data(), 1, 3, 1.0);
    EXPECT_EQ(v, c3[0] / (1.0 + cplx(1e10, 0.0)));

    // Too few points for the values is a clean error.
    EXPECT_THROW(compute_thiele_coefficients({1.0, 2.0, 3.0}, {cplx(0, 1.0)}), CoreError);
}

TEST(Pade, FitShapes) {
    ArrayZ sigma({3, 5}), omega({3, 5});
    PadeFit few = fit_pade_thiele_diag(sigma, omega);
    EXPECT_EQ(few.coeff.shape(), (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(few.omega_fit.shape(), (std::vector<std::size_t>{3, 0}));
    EXPECT_EQ(evaluate_pade_row(few, 1, 0.3), cplx(0.0, 0.0));

    ArrayZ s0({0, 40}), o0({0, 40});
    PadeFit none = fit_pade_thiele_diag(s0, o0);
    EXPECT_EQ(none.coeff.shape(), (std::vector<std::size_t>{6, 0}));
    EXPECT_EQ(none.omega_fit.shape(), (std::vector<std::size_t>{0, 6}));
    EXPECT_THROW(evaluate_pade_row(none, 0, 0.0), CoreError);

    // Support points are copied from the chosen columns of omega.
    ArrayZ s({2, 8}), o({2, 8});
    for (std::size_t l = 0; l < 8; ++l) {
        o(0, l) = cplx(0.0, -0.1 * l);
        o(1, l) = cplx(0.0, 0.1 * l);
        s(0, l) = 1.0 / (o(0, l) - 0.5);
        s(1, l) = 1.0 / (o(1, l) + 0.5);
    }
    PadeFit fit = fit_pade_thiele_diag(s, o);
    EXPECT_EQ(fit.omega_fit(0, 1), o(0, 7));
    EXPECT_EQ(fit.omega_fit(1, 0), o(1, 1));
    EXPECT_NEAR(std::abs(evaluate_pade_row(fit, 1, 0.2) - 1.0 / (0.2 + 0.5)), 0.0, 1e-12);
}

// ---- grid and response ----------------------------------------------------------------------------

TEST(LegendreGrid, SmallSizesAndExactIntegral) {
    EXPECT_TRUE(compute_scaled_legendre_grid(0, 0.5).freqs.empty());
    const auto one = compute_scaled_legendre_grid(1, 0.3);
    EXPECT_EQ(one.freqs, std::vector<double>{0.3});
    EXPECT_DOUBLE_EQ(one.wts[0], 1.2);
    // int_0^inf dw / (x0 + w)^2 = 1/x0 is integrated exactly by any size (constant integrand in x).
    for (std::size_t nw : {2, 7, 48, 100}) {
        const auto g = compute_scaled_legendre_grid(nw, 0.5);
        double s = 0.0;
        for (std::size_t k = 0; k < nw; ++k) s += g.wts[k] / ((0.5 + g.freqs[k]) * (0.5 + g.freqs[k]));
        EXPECT_NEAR(s, 2.0, 1e-13) << nw;
        EXPECT_TRUE(std::is_sorted(g.freqs.begin(), g.freqs.end()));
    }
}

TEST(Response, WeightedRowsMatchDenseSum) {
    // 3 x 3 transitions in one row block, 40 x 40 in two (a full one and a partial one); the last case
    // has one occupied energy above a virtual one, so weights of both signs.
    for (const std::size_t nocc : {3, 40, 41}) {
        const std::size_t nmo = nocc == 41 ? 80 : 2 * nocc, naux = 11;
        Problem p = random_problem(nmo, naux, nocc, 11);
        if (nocc == 41) std::swap(p.e[nocc - 1], p.e[nocc + 2]);
        ASSERT_EQ(nocc * (nmo - nocc) > detail::kMinResponseRows, nocc > 3);
        const auto ov = detail::occupied_virtual_rows(p.lpq.data(), naux, nmo, nocc);
        std::vector<double> pi(naux * naux), tmp, work;
        const double w = 0.37;
        detail::rho_response(ov.data(), nocc, nmo - nocc, naux, p.e.data(), w, pi.data(), tmp, work);
        for (std::size_t a = 0; a < naux; ++a)
            for (std::size_t b = 0; b < naux; ++b) {
                double ref = 0.0;
                for (std::size_t i = 0; i < nocc; ++i)
                    for (std::size_t v = nocc; v < nmo; ++v) {
                        const double d = p.e[i] - p.e[v];
                        ref += 4.0 * p.lpq(a, i, v) * p.lpq(b, i, v) * d / (d * d + w * w);
                    }
                EXPECT_NEAR(pi[a * naux + b], ref, 1e-12) << nocc << ": " << a << "," << b;
            }
        // A non-finite energy makes every element NaN.
        p.e[0] = std::nan("");
        detail::rho_response(ov.data(), nocc, nmo - nocc, naux, p.e.data(), w, pi.data(), tmp, work);
        for (const double x : pi) EXPECT_TRUE(std::isnan(x));
    }
}

// ---- screened contraction -------------------------------------------------------------------------

TEST(ScreenedContraction, ColumnBlocksMatchDenseForms) {
    // 50 orbitals: 1275 pair columns (a full block and a partial one) when all are requested, 1250 for
    // 25 distinct ones; a tensor without orbital symmetry, so antisymmetric columns in every block, and
    // its symmetrised copy, which has none.
    const std::size_t nmo = 50, naux = 12;
    ASSERT_GT(nmo * (nmo + 1) / 2, detail::kContractionColumns);
    ASSERT_NE(nmo * (nmo + 1) / 2 % detail::kContractionColumns, 0u);
    Problem p = random_problem(nmo, naux, 5, 21);
    ArrayD sym = p.lpq;
    for (std::size_t q = 0; q < naux; ++q)
        for (std::size_t a = 0; a < nmo; ++a)
            for (std::size_t b = 0; b < nmo; ++b) sym(q, a, b) = 0.5 * (p.lpq(q, a, b) + p.lpq(q, b, a));
    // eps = 1 + B B^T / naux, symmetric positive definite; pinv = eps^-1 - 1 by LU.
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> bm(naux * naux), eps(naux * naux, 0.0);
    for (auto& x : bm) x = u(gen);
    for (std::size_t i = 0; i < naux; ++i)
        for (std::size_t j = 0; j < naux; ++j) {
            for (std::size_t k = 0; k < naux; ++k) eps[i * naux + j] += bm[i * naux + k] * bm[j * naux + k] / naux;
            if (i == j) eps[i * naux + j] += 1.0;
        }
    std::vector<double> pinv(eps);
    linalg::inverse_lu(naux, pinv.data());
    for (std::size_t i = 0; i < naux; ++i) pinv[i * naux + i] -= 1.0;

    std::vector<std::size_t> all(nmo), some;
    for (std::size_t m = 0; m < nmo; ++m) all[m] = m;
    for (std::size_t m = 0; m < nmo; m += 2) some.push_back(nmo - 1 - m);
    some.push_back(some[3]);  // a repeat
    for (const ArrayD* tensor : {&p.lpq, &sym})
        for (const auto* orbs : {&all, &some}) {
            const detail::ScreenedContraction c(tensor->data(), naux, nmo, *orbs);
            EXPECT_GT(c.columns(), detail::kContractionColumns);
            if (tensor == &sym)
                EXPECT_EQ(c.antisymmetric_columns(), 0u);
            else
                EXPECT_GT(c.antisymmetric_columns(), detail::kContractionColumns);
            std::vector<double> fac(eps), w_chol(c.distinct().size() * nmo, -1.0), w_inv(w_chol);
            ASSERT_EQ(detail::cholesky_upper(naux, fac.data()), 0);
            detail::ScreenedContraction::Workspace ws;
            c.from_cholesky(fac.data(), w_chol.data(), ws);
            c.from_inverse(pinv.data(), w_inv.data(), ws);
            for (std::size_t r = 0; r < c.distinct().size(); ++r)
                for (std::size_t m = 0; m < nmo; ++m) {
                    const std::size_t pp = c.distinct()[r];
                    double ref = 0.0;
                    for (std::size_t a = 0; a < naux; ++a)
                        for (std::size_t b = 0; b < naux; ++b)
                            ref += (*tensor)(a, pp, m) * pinv[a * naux + b] * (*tensor)(b, m, pp);
                    EXPECT_NEAR(w_chol[r * nmo + m], ref, 1e-13) << pp << "," << m;
                    EXPECT_NEAR(w_inv[r * nmo + m], ref, 1e-13) << pp << "," << m;
                }
        }
}

TEST(SigmaDiagPlan, EvaluationsEqualSeparateBuilds) {
    // One plan, two sets of energies: the values of get_sigma_diag, bit for bit; and its errors.
    const Problem p = random_problem(9, 8, 3, 17);
    const std::vector<std::size_t> orbs = {0, 4, 8, 4};
    const ACGridConfig cfg{20, 5.0, 0.5};
    const ViewD lpq(p.lpq);
    const SigmaDiagPlan plan(vec_view(p.e), lpq, orbs, p.nocc, cfg);
    std::vector<double> moved = p.e;
    for (std::size_t m = 0; m < moved.size(); ++m) moved[m] += 0.01 * static_cast<double>(m);
    const std::vector<double>* sets[] = {&p.e, &moved, &p.e};
    for (const std::vector<double>* e : sets) {
        const ImagAxisSigma a = plan.evaluate(vec_view(*e));
        const ImagAxisSigma b = get_sigma_diag(vec_view(*e), lpq, orbs, p.nocc, cfg);
        EXPECT_EQ(a.sigma.vec(), b.sigma.vec());
        EXPECT_EQ(a.omega.vec(), b.omega.vec());
    }
    const std::vector<double> short_e(p.e.begin(), p.e.begin() + 8);
    EXPECT_THROW(plan.evaluate(vec_view(short_e)), CoreError);
    EXPECT_THROW(SigmaDiagPlan(vec_view(p.e), lpq, {9}, p.nocc, cfg), CoreError);
}

// ---- frequency cache ------------------------------------------------------------------------------

TEST(FrequencyCache, EmptyCacheIsRefused) {
    FrequencyCache cache;
    cache.W_mn = ArrayD({1, 1, 1});  // whatever else it holds
    const std::vector<double> e = {-1.0, 1.0};
    try {
        get_sigma_diag_cached(vec_view(e), cache, 0);
        FAIL() << "no error";
    } catch (const CoreError& err) {
        EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(err.message(), "FrequencyCache is not valid - call get_sigma_diag_and_cache first");
    }
}

TEST(FrequencyCache, BuildThenCachedEvaluation) {
    const Problem p = random_problem(7, 10, 3, 5);
    const std::vector<std::size_t> orbs = {2, 0, 5, 2, 6};
    const ACGridConfig cfg{24, 5.0, 0.5};
    FrequencyCache cache;
    const ViewD lpq(p.lpq);
    const ImagAxisSigma built = get_sigma_diag_and_cache(vec_view(p.e), lpq, orbs, p.nocc, cfg, cache);
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(cache.W_mn->shape(), (std::vector<std::size_t>{24, 5, 7}));
    EXPECT_DOUBLE_EQ(cache.fermi_level, 0.5 * (p.e[2] + p.e[3]));

    // The same energies and nw: exactly the build's result.
    const ImagAxisSigma again = get_sigma_diag_cached(vec_view(p.e), cache, 24);
    EXPECT_EQ(again.sigma.vec(), built.sigma.vec());
    EXPECT_EQ(again.omega.vec(), built.omega.vec());

    // LU here, Cholesky in the pooled build: equal up to rounding.
    const ImagAxisSigma pooled = get_sigma_diag(vec_view(p.e), lpq, orbs, p.nocc, cfg);
    for (std::size_t i = 0; i < pooled.sigma.size(); ++i)
        EXPECT_NEAR(std::abs(pooled.sigma[i] - built.sigma[i]), 0.0, 1e-12 * max_abs(pooled.sigma));

    // nw = 0: zero sigma with the usual frequencies.
    const ImagAxisSigma zero = get_sigma_diag_cached(vec_view(p.e), cache, 0);
    EXPECT_EQ(max_abs(zero.sigma), 0.0);
    EXPECT_EQ(zero.omega.vec(), built.omega.vec());

    // Shifting all energies moves the poles but not the cached Fermi level: the result changes.
    std::vector<double> shifted = p.e;
    for (auto& x : shifted) x += 0.1;
    const ImagAxisSigma moved = get_sigma_diag_cached(vec_view(shifted), cache, 24);
    EXPECT_GT(std::abs(moved.sigma(0, 1) - built.sigma(0, 1)), 1e-6);

    // Checked preconditions of the cached evaluation: a clean InvalidInput, never an index out of range.
    const std::vector<double> short_e(p.e.begin(), p.e.begin() + 6);
    const std::vector<std::pair<std::vector<double>, std::size_t>> bad_calls = {{p.e, 25}, {short_e, 24}};
    for (const auto& [energies, nw] : bad_calls) {
        try {
            get_sigma_diag_cached(vec_view(energies), cache, nw);
            FAIL() << "no error for nw " << nw;
        } catch (const CoreError& err) {
            EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput) << err.message();
        }
    }

    // A failing build leaves the cache as it was.
    const ArrayD bad({5, 4, 6});
    const std::vector<double> before = cache.W_mn->vec();
    try {
        get_sigma_diag_and_cache(vec_view(p.e), ViewD(bad), orbs, p.nocc, cfg, cache);
        FAIL() << "no error";
    } catch (const CoreError& err) {
        EXPECT_EQ(err.kind(), CoreError::Kind::DimensionMismatch);
        EXPECT_EQ(err.message(), "Lpq not square in MO dimensions: 4 x 6");
    }
    EXPECT_TRUE(cache.valid);
    EXPECT_EQ(cache.W_mn->vec(), before);
    EXPECT_THROW(get_sigma_diag_and_cache(vec_view(p.e), lpq, {7}, p.nocc, cfg, cache), CoreError);
    EXPECT_EQ(cache.orbs, orbs);
}

TEST(FrequencyCache, MissingArraysAreRefusedInOrder) {
    const Problem p = random_problem(4, 5, 2, 3);
    FrequencyCache built;
    get_sigma_diag_and_cache(vec_view(p.e), ViewD(p.lpq), {0, 3}, 2, ACGridConfig{6, 5.0, 0.5}, built);
    const std::vector<std::pair<void (*)(FrequencyCache&), std::string>> table = {
        {[](FrequencyCache& c) { c.valid = false; }, "FrequencyCache is not valid - call get_sigma_diag_and_cache first"},
        {[](FrequencyCache& c) { c.W_mn.reset(); c.omega_occ.reset(); }, "W_mn not cached"},
        {[](FrequencyCache& c) { c.omega_occ.reset(); c.omega_vir.reset(); }, "omega_occ not cached"},
        {[](FrequencyCache& c) { c.omega_vir.reset(); }, "omega_vir not cached"},
    };
    for (const auto& [spoil, text] : table) {
        FrequencyCache c = built;
        spoil(c);
        try {
            get_sigma_diag_cached(vec_view(p.e), c, 6);
            FAIL() << "no error for " << text;
        } catch (const CoreError& err) {
            EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(err.message(), text);
        }
    }
}

TEST(LegendreGrid, SizesFrom2To31AreInvalidInput) {
    for (const std::size_t nw : {std::size_t{1} << 31, std::size_t{1} << 32}) {
        try {
            compute_scaled_legendre_grid(nw, 0.5);
            FAIL() << "no error for " << nw;
        } catch (const CoreError& err) {
            EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(err.message(), "nw must be below 2**31, got " + std::to_string(nw));
        }
    }
}

TEST(LegendreGrid, EvaluationPointBoundIsTheCountOrUpToTwoMore) {
    // Against the grid itself, for maps increasing (x0 > 0), decreasing (x0 < 0), constant and NaN,
    // and cutoffs inside, at and beyond the grid's ends.
    for (const std::size_t nw : {1, 2, 7, 64, 100, 513}) {
        for (const double x0 : {0.5, 2.0, -0.5, 0.0, std::nan("")}) {
            const LegendreGrid g = compute_scaled_legendre_grid(nw, x0);
            for (const double cutoff : {-1e300, -3.0, 0.0, 0.1, 0.5, 5.0, g.freqs[nw / 2], 1e300, HUGE_VAL}) {
                const std::size_t count = static_cast<std::size_t>(
                    std::count_if(g.freqs.begin(), g.freqs.end(), [&](double f) { return f < cutoff; }));
                const std::size_t bound = evaluation_points_bound(ACGridConfig{nw, cutoff, x0});
                EXPECT_GE(bound, count) << nw << " " << x0 << " " << cutoff;
                EXPECT_LE(bound, std::min(nw, count + 2)) << nw << " " << x0 << " " << cutoff;
            }
        }
    }
    EXPECT_EQ(evaluation_points_bound(ACGridConfig{0, 5.0, 0.5}), 0u);
}

TEST(ImagAxisSigma, HeldContributionsFitTheirBudget) {
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    struct Case {
        std::size_t nw;
        std::uint64_t point_bytes;
        std::size_t threads, held;
    };
    for (const Case c : {Case{10, 0, 8, 10}, Case{5, MiB, 8, 5}, Case{100000, MiB, 8, 64}, Case{100000, MiB, 3, 63},
                         Case{100000, 20 * MiB, 8, 8}, Case{100000, 1000, 1, 67108}, Case{100, 1000, 8, 100}})
        EXPECT_EQ(detail::held_points(c.nw, c.point_bytes, c.threads), c.held) << c.nw << " " << c.point_bytes;
}

TEST(ImagAxisSigma, FootprintGrowsLinearlyWithTheGrid) {
    // Two orbitals of a tiny tensor, as compute_sigma_c_ac(nw=N) charges them: a round's contributions
    // are bounded, so from a few thousand points on every term grows at most in proportion to nw (the
    // contributions of every point, held at once, grew as nw^2).
    const AcSizes sizes{3, 2, 1, 2, 2, false};
    auto bytes = [&](std::size_t nw) {
        memory::Footprint f;
        add_ac_footprint(f, sizes, ACGridConfig{nw, 5.0, 0.5}, {"nw", "lpq", "orbs"});
        return f.bytes();
    };
    EXPECT_LT(bytes(6000), 2 * detail::kHeldContributionBytes);
    for (const std::size_t nw : {6000, 12000, 24000, 48000}) EXPECT_LE(bytes(2 * nw), 2 * bytes(nw)) << nw;
    // The frequency cache's W factors, [nw, norbs, nmo] doubles, are charged when it keeps them.
    AcSizes cached = sizes;
    cached.keeps_w = true;
    memory::Footprint f;
    add_ac_footprint(f, cached, ACGridConfig{6000, 5.0, 0.5}, {"nw", "lpq", "orbs"});
    EXPECT_EQ(f.bytes(), bytes(6000) + 6000 * 2 * 2 * sizeof(double));
}

TEST(ImagAxisSigma, GridSizesAreRefusedBeforeAnythingIsBuilt) {
    // The last: a grid that fits, with a result of [orbitals, nw_sigma] that does not.
    const Problem p = random_problem(5, 4, 2, 13);
    const std::vector<std::size_t> five = {0, 1, 2, 3, 4}, many(std::size_t{1} << 16, 0);
    for (const auto& [nw, orbs] : {std::pair{std::size_t{1} << 31, &five}, std::pair{(std::size_t{1} << 31) - 1, &five},
                                   std::pair{std::size_t{1} << 20, &many}}) {
        try {
            get_sigma_diag(vec_view(p.e), ViewD(p.lpq), *orbs, p.nocc, ACGridConfig{nw, 5.0, 0.5});
            ADD_FAILURE() << "no error for " << nw;
        } catch (const CoreError& err) {
            EXPECT_EQ(nw, std::size_t{1} << 31);
            EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(err.message(), "nw must be below 2**31, got 2147483648");
        } catch (const memory::TooLarge& err) {
            EXPECT_LT(nw, std::size_t{1} << 31);
            EXPECT_EQ(std::string(err.what()).rfind("argument 'nw' needs ", 0), 0u) << err.what();
        }
    }
}

TEST(FrequencyCache, EmptyOrbitalList) {
    const Problem p = random_problem(5, 6, 2, 9);
    FrequencyCache cache;
    const ImagAxisSigma s = get_sigma_diag_and_cache(vec_view(p.e), ViewD(p.lpq), {}, 2, ACGridConfig{10, 5.0, 0.5}, cache);
    EXPECT_EQ(s.sigma.shape(0), 0u);
    EXPECT_EQ(cache.norbs, 0u);
    const ImagAxisSigma c = get_sigma_diag_cached(vec_view(p.e), cache, 10);
    EXPECT_EQ(c.sigma.shape(), s.sigma.shape());
}

TEST(FrequencyCache, SingularPointWarnsAndStoresZeros) {
    // Pi = 1 exactly at w = 2 (one transition with d = 2, L = 1): eps = 0.
    const std::vector<double> e = {1.0, -1.0};
    ArrayD lpq({1, 2, 2});
    lpq(0, 0, 1) = lpq(0, 1, 0) = 1.0;
    FrequencyCache cache;
    testing::internal::CaptureStderr();
    const ImagAxisSigma s = get_sigma_diag_and_cache(vec_view(e), ViewD(lpq), {0, 1}, 1, ACGridConfig{1, 5.0, 2.0}, cache);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("WARNING: Matrix inversion failed at freq 0: DGETRF", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(max_abs(s.sigma), 0.0);
    for (double w : cache.W_mn->vec()) EXPECT_EQ(w, 0.0);
}
