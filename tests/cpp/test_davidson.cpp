#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "bse/davidson.hpp"
#include "bse/kernel.hpp"
#include "common/error.hpp"

namespace bse = tavrel::bse;
using tavrel::ArrayD;
using tavrel::CoreError;

namespace {

struct System {
    std::size_t nocc, nvirt, naux;
    std::vector<double> delta;
    ArrayD df_ia, df_ij, df_ab, w0;
};

// Pair-symmetric df_ij / df_ab, SPD w0, a spread of diagonal energies.
System random_system(std::size_t nocc, std::size_t nvirt, std::size_t naux, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> g(0.0, 0.1);
    std::uniform_real_distribution<double> u(0.3, 2.5);
    System s{nocc, nvirt, naux, {}, ArrayD({nocc * nvirt, naux}), ArrayD({nocc * nocc, naux}),
             ArrayD({nvirt * nvirt, naux}), ArrayD({naux, naux})};
    for (std::size_t r = 0; r < nocc * nvirt; ++r) s.delta.push_back(u(gen));
    for (auto& v : s.df_ia.vec()) v = g(gen);
    for (std::size_t i = 0; i < nocc; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            for (std::size_t q = 0; q < naux; ++q) s.df_ij(i * nocc + j, q) = s.df_ij(j * nocc + i, q) = g(gen);
    for (std::size_t a = 0; a < nvirt; ++a)
        for (std::size_t b = 0; b <= a; ++b)
            for (std::size_t q = 0; q < naux; ++q) s.df_ab(a * nvirt + b, q) = s.df_ab(b * nvirt + a, q) = g(gen);
    for (std::size_t p = 0; p < naux; ++p)
        for (std::size_t q = 0; q <= p; ++q) s.w0(p, q) = s.w0(q, p) = (p == q ? 1.0 : 0.0) + 0.2 * g(gen) / naux;
    return s;
}

bse::BSETDAKernel make(const System& s, bse::SpinType spin = bse::SpinType::Singlet) {
    return bse::BSETDAKernel::create(s.nocc, s.nvirt, s.naux, s.delta, s.df_ia, s.df_ij, s.df_ab, s.w0, spin);
}

// The Hamiltonian written out element by element.
ArrayD dense_h(const System& s, double f) {
    const std::size_t n = s.nocc * s.nvirt;
    ArrayD h({n, n});
    for (std::size_t i = 0; i < s.nocc; ++i)
        for (std::size_t a = 0; a < s.nvirt; ++a)
            for (std::size_t j = 0; j < s.nocc; ++j)
                for (std::size_t b = 0; b < s.nvirt; ++b) {
                    const std::size_t ia = i * s.nvirt + a, jb = j * s.nvirt + b;
                    double k = 0.0, w = 0.0;
                    for (std::size_t p = 0; p < s.naux; ++p) {
                        k += s.df_ia(ia, p) * s.df_ia(jb, p);
                        for (std::size_t q = 0; q < s.naux; ++q)
                            w += s.df_ij(i * s.nocc + j, p) * s.w0(p, q) * s.df_ab(a * s.nvirt + b, q);
                    }
                    h(ia, jb) = (ia == jb ? s.delta[ia] : 0.0) + f * k - w;
                }
    return h;
}

std::vector<double> lowest(const ArrayD& h, std::size_t count) {
    auto [w, v] = bse::symmetrize_and_eigh(h);
    w.resize(count);
    return w;
}

double residual(const ArrayD& h, const bse::DavidsonResult& r, std::size_t j) {
    const std::size_t n = h.shape(0);
    double s = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
        double hv = 0.0;
        for (std::size_t q = 0; q < n; ++q) hv += h(p, q) * r.eigenvectors(q, j);
        const double d = hv - r.eigenvalues[j] * r.eigenvectors(p, j);
        s += d * d;
    }
    return std::sqrt(s);
}

}  // namespace

TEST(DavidsonSummary, ConvergenceCountsAndLargestResidual) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto s = bse::summarize({true, false, true}, {1e-6, 2e-6, 3e-6});
    EXPECT_FALSE(s.all_converged);
    EXPECT_EQ(s.n_converged, 2u);
    EXPECT_EQ(s.max_residual, 3e-6);
    s = bse::summarize({}, {});
    EXPECT_TRUE(s.all_converged);
    EXPECT_EQ(s.n_converged, 0u);
    EXPECT_EQ(s.max_residual, 0.0);
    // A NaN residual is not hidden behind the others.
    EXPECT_TRUE(std::isnan(bse::summarize({true, false, true}, {1e-6, nan, 3e-6}).max_residual));
    EXPECT_TRUE(std::isnan(bse::summarize({false}, {nan}).max_residual));
}

TEST(SymmetrizeAndEigh, UsesTheSymmetricPart) {
    ArrayD a({3, 3}, {2.0, 1.0, 0.0, 0.0, 3.0, 4.0, 0.0, 0.0, 1.0});  // sym part: off-diagonals 0.5, 0, 2
    const auto [w, v] = bse::symmetrize_and_eigh(a);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    const double s[3][3] = {{2.0, 0.5, 0.0}, {0.5, 3.0, 2.0}, {0.0, 2.0, 1.0}};
    for (std::size_t j = 0; j < 3; ++j) {
        double nrm = 0.0;
        for (std::size_t p = 0; p < 3; ++p) {
            double sv = 0.0;
            for (std::size_t q = 0; q < 3; ++q) sv += s[p][q] * v(q, j);
            EXPECT_NEAR(sv, w[j] * v(p, j), 1e-13);
            nrm += v(p, j) * v(p, j);
        }
        EXPECT_NEAR(nrm, 1.0, 1e-14);
    }
    EXPECT_NEAR(w[0] + w[1] + w[2], 6.0, 1e-13);
}

TEST(SymmetrizeAndEigh, LapackFailureIsANumericalError) {
    ArrayD a({2, 2}, {1.0, std::nan(""), 0.0, 1.0});
    try {
        (void)bse::symmetrize_and_eigh(a);
        FAIL() << "expected a CoreError";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::NumericalError);
        EXPECT_EQ(e.message().rfind("Linear algebra error: Invalid value for LAPACK subroutine ", 0), 0u)
            << e.message();
    }
}

TEST(Davidson, DensePathReturnsEveryPair) {
    const System s = random_system(2, 4, 5, 1);
    const ArrayD h = dense_h(s, 2.0);
    const auto r = bse::run_davidson(make(s), {50, 0, 0, 1e-5, 1e-12, 0.001});
    ASSERT_EQ(r.eigenvalues.size(), 8u);
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_EQ(r.eigenvectors.shape(), (std::vector<std::size_t>{8, 8}));
    const auto ref = lowest(h, 8);
    for (std::size_t j = 0; j < 8; ++j) {
        EXPECT_NEAR(r.eigenvalues[j], ref[j], 1e-13);
        EXPECT_TRUE(r.converged[j]);
        EXPECT_LT(r.residual_norms[j], 1e-12);
    }
}

// Basis limits smaller than roots + corrections: each restart keeps the corrections that fit.
// (n_trans 10 with 6 roots under the default limit; 10 roots and 3 roots with the smallest limits the
// solver accepts, 2 n_roots + 12.)
class DavidsonRestart : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> {};

TEST_P(DavidsonRestart, ConvergesToTheLowestRoots) {
    const auto [nocc, nvirt, n_roots, max_space] = GetParam();
    const System s = random_system(nocc, nvirt, 7, 11);
    const ArrayD h = dense_h(s, 2.0);
    const bse::DavidsonConfig cfg{n_roots, 200, max_space, 1e-8, 1e-12, 0.001};
    const auto r = bse::run_davidson(make(s), cfg);
    const auto ref = lowest(h, n_roots);
    EXPECT_LT(r.iterations, 200u);
    for (std::size_t j = 0; j < n_roots; ++j) {
        EXPECT_TRUE(r.converged[j]) << "root " << j;
        EXPECT_NEAR(r.eigenvalues[j], ref[j], 1e-10) << "root " << j;
        EXPECT_LT(r.residual_norms[j], 1e-8);
        EXPECT_NEAR(residual(h, r, j), r.residual_norms[j], 1e-8);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, DavidsonRestart,
                         ::testing::Values(std::make_tuple(2, 5, 6, 120), std::make_tuple(4, 10, 10, 32),
                                           std::make_tuple(3, 9, 3, 18)));

// A tolerance that can never be met (zero, negative or NaN; the core takes any value) ends the run once
// every open residual is rounding noise or the basis spans the whole space: not converged, with the
// pairs of a full diagonalisation and the residuals of the returned pairs.
class DavidsonUnreachable
    : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, double>> {};

TEST_P(DavidsonUnreachable, EndsAtRoundingLevel) {
    const auto [nocc, nvirt, n_roots, max_space, tol] = GetParam();
    const System s = random_system(nocc, nvirt, 7, 12);
    const ArrayD h = dense_h(s, 2.0);
    const auto r = bse::run_davidson(make(s), {n_roots, std::uint64_t{1} << 40, max_space, tol, 1e-12, 0.001});
    const auto ref = lowest(h, n_roots);
    EXPECT_GE(r.iterations, 1u);
    EXPECT_LT(r.iterations, 1000u);
    for (std::size_t j = 0; j < n_roots; ++j) {
        EXPECT_FALSE(r.converged[j]) << "root " << j;
        EXPECT_NEAR(r.eigenvalues[j], ref[j], 1e-12) << "root " << j;
        EXPECT_LT(r.residual_norms[j], 1e-12) << "root " << j;
        EXPECT_NEAR(residual(h, r, j), r.residual_norms[j], 1e-12) << "root " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Tolerances, DavidsonUnreachable,
                         ::testing::Values(std::make_tuple(2, 3, 3, 60, 0.0),
                                           std::make_tuple(2, 4, 3, 8, std::numeric_limits<double>::quiet_NaN()),
                                           std::make_tuple(4, 10, 4, 40, -1.0), std::make_tuple(6, 20, 3, 120, 0.0),
                                           std::make_tuple(6, 20, 6, 60, 0.0)));

TEST(Davidson, BasisLimitBelowTheMinimumIsRefused) {
    // The roots, a correction for each and twelve more: 2 n_roots + 12, or the whole space when that is
    // smaller. Below it the solver does not start.
    EXPECT_EQ(bse::minimum_max_space(4, 100), 20u);
    EXPECT_EQ(bse::minimum_max_space(1, 100), 14u);
    EXPECT_EQ(bse::minimum_max_space(4, 15), 15u);
    EXPECT_EQ(bse::minimum_max_space(0, 15), 0u);   // no roots: no basis
    EXPECT_EQ(bse::minimum_max_space(15, 15), 0u);  // the dense path: no basis
    const System s = random_system(3, 5, 6, 2);  // n_trans 15
    for (std::uint64_t max_space : {0, 2, 4, 14}) {
        try {
            (void)bse::run_davidson(make(s), {4, 100, max_space, 1e-5, 1e-12, 0.001});
            FAIL() << "max_space " << max_space << " was accepted";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(e.message(), "max_space " + std::to_string(max_space) +
                                       " is too small for n_roots 4: the solver needs at least 15");
        }
    }
    const ArrayD h = dense_h(s, 2.0);
    const auto ref = lowest(h, 4);
    for (std::uint64_t max_space : {15, 1000}) {
        const auto r = bse::run_davidson(make(s), {4, 100, max_space, 1e-8, 1e-12, 0.001});
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_TRUE(r.converged[j]);
            EXPECT_NEAR(r.eigenvalues[j], ref[j], 1e-10);
        }
    }
    // No roots and the dense path take any limit.
    EXPECT_EQ(bse::run_davidson(make(s), {0, 5, 0, 1e-5, 1e-12, 0.001}).eigenvalues.size(), 0u);
    EXPECT_EQ(bse::run_davidson(make(s), {20, 5, 0, 1e-5, 1e-12, 0.001}).eigenvalues.size(), 15u);
}

TEST(Davidson, OpenRootsAfterMaxIterReportTheirOwnResiduals) {
    const System s = random_system(4, 10, 6, 3);
    const ArrayD h = dense_h(s, 2.0);
    for (std::uint64_t max_iter : {1, 3}) {
        const auto r = bse::run_davidson(make(s), {4, max_iter, 80, 1e-14, 1e-12, 0.001});
        EXPECT_EQ(r.iterations, max_iter);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_FALSE(r.converged[j]);
            EXPECT_NEAR(r.residual_norms[j], residual(h, r, j), 1e-12) << "max_iter " << max_iter << " root " << j;
        }
    }
    // Zero iterations: nothing was evaluated.
    const auto r0 = bse::run_davidson(make(s), {4, 0, 80, 1e-5, 1e-12, 0.001});
    EXPECT_EQ(r0.iterations, 0u);
    for (double v : r0.residual_norms) EXPECT_EQ(v, bse::kUnevaluatedResidual);
}

TEST(Davidson, DiagonalOfTheKernelIsTheDenseDiagonal) {
    const System s = random_system(3, 7, 5, 5);
    for (auto [spin, f] : {std::pair{bse::SpinType::Singlet, 2.0}, std::pair{bse::SpinType::Triplet, 0.0}}) {
        const ArrayD h = dense_h(s, f);
        const std::vector<double> d = bse::hamiltonian_diagonal(make(s, spin));
        ASSERT_EQ(d.size(), 21u);
        for (std::size_t r = 0; r < d.size(); ++r) EXPECT_NEAR(d[r], h(r, r), 1e-14) << "row " << r;
    }
}

TEST(Davidson, TripletNeedsNoExchangeBlock) {
    System s = random_system(3, 6, 5, 4);
    const auto a = bse::run_davidson(make(s, bse::SpinType::Triplet), bse::DavidsonConfig::with_n_roots(3));
    for (auto& v : s.df_ia.vec()) v = 7.0 * v + 1.0;
    const auto b = bse::run_davidson(make(s, bse::SpinType::Triplet), bse::DavidsonConfig::with_n_roots(3));
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors.vec(), b.eigenvectors.vec());
    const auto ref = lowest(dense_h(s, 0.0), 3);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(a.eigenvalues[j], ref[j], 1e-9);
}

TEST(Kernel, BlockAndSingleVectorAgreeWithTheWrittenOutMatrix) {
    const System s = random_system(3, 5, 4, 5);
    const auto k = make(s);
    const ArrayD h = dense_h(s, 2.0);
    const std::size_t n = 15;
    ArrayD x({n, 2});
    for (std::size_t r = 0; r < n; ++r) {
        x(r, 0) = std::sin(1.0 + r);
        x(r, 1) = std::cos(0.3 * r);
    }
    const ArrayD y = bse::apply_hamiltonian_block(k, tavrel::ViewD(x));
    std::vector<double> col(n);
    for (std::size_t r = 0; r < n; ++r) col[r] = x(r, 1);
    const auto y1 = bse::apply_hamiltonian_vector(k, col);
    const auto d = bse::apply_direct_term(k, col);
    for (std::size_t p = 0; p < n; ++p) {
        double hx0 = 0.0, hx1 = 0.0, kx1 = 0.0;
        for (std::size_t q = 0; q < n; ++q) {
            hx0 += h(p, q) * x(q, 0);
            hx1 += h(p, q) * x(q, 1);
            double kk = 0.0;
            for (std::size_t a = 0; a < s.naux; ++a) kk += s.df_ia(p, a) * s.df_ia(q, a);
            kx1 += (2.0 * kk) * x(q, 1);
        }
        EXPECT_NEAR(y(p, 0), hx0, 1e-13);
        EXPECT_NEAR(y(p, 1), hx1, 1e-13);
        EXPECT_NEAR(y1[p], hx1, 1e-13);
        // -W x is H x without its diagonal and exchange parts.
        EXPECT_NEAR(d[p], hx1 - s.delta[p] * x(p, 1) - kx1, 1e-13);
    }
    EXPECT_THROW((void)bse::apply_direct_term(k, std::vector<double>(n + 1)), CoreError);
}

namespace {

// A kernel that is block diagonal like that of a molecule with symmetry. Every orbital and auxiliary
// function carries a parity; df_ij, df_ab and w0 couple only functions whose parities match, so H
// couples a transition (i, a) only with transitions of the same parity p_i + p_a (mod 2). Two occupied
// orbitals of parity 0; 12 virtual orbitals, the last three of parity 1. The 18 parity-0 transitions
// have the lowest diagonal energies (1.0 up to 1.85); the six parity-1 transitions lie higher (from 2.0)
// but are bound strongly by the screened term, so the two lowest states of H lie in the parity-1 block,
// far below all the diagonal entries that start the solver. The occupied pairs (i, j) with i != j do not
// couple and both occupied orbitals see the same parity-1 energies, so those two states are an exactly
// degenerate pair, one per occupied orbital.
// Triplet: no exchange term.
System parity_system() {
    const std::size_t nocc = 2, nvirt = 12, naux = 4;
    System s{nocc, nvirt, naux, {}, ArrayD({nocc * nvirt, naux}), ArrayD({nocc * nocc, naux}),
             ArrayD({nvirt * nvirt, naux}), ArrayD({naux, naux})};
    auto parity = [](std::size_t a) { return a >= 9 ? 1 : 0; };
    for (std::size_t i = 0; i < nocc; ++i)
        for (std::size_t a = 0; a < nvirt; ++a)
            s.delta.push_back(parity(a) == 0 ? 1.0 + 0.05 * static_cast<double>(a * nocc + i)
                                             : 2.0 + 0.05 * static_cast<double>(a - 9));
    // Auxiliary functions 0 and 1 have parity 0, 2 and 3 parity 1; the occupied pairs (parity 0) use
    // the first two only.
    for (std::size_t i = 0; i < nocc; ++i) {
        s.df_ij(i * nocc + i, 0) = 1.0;
        s.df_ij(i * nocc + i, 1) = 0.2;
    }
    for (std::size_t a = 0; a < nvirt; ++a)
        for (std::size_t b = 0; b < nvirt; ++b) {
            if (parity(a) != parity(b)) {
                s.df_ab(a * nvirt + b, 2) = 0.3;  // parity 1: never meets the occupied pairs
                continue;
            }
            const double sa = parity(a) ? 0.7 : 0.05, sb = parity(b) ? 0.7 : 0.05;
            s.df_ab(a * nvirt + b, 0) = sa * sb;
            s.df_ab(a * nvirt + b, 1) = 0.01 * static_cast<double>((a + b) % 3);
        }
    for (std::size_t p = 0; p < naux; ++p) s.w0(p, p) = 1.0;
    s.w0(0, 1) = s.w0(1, 0) = 0.1;
    s.w0(2, 3) = s.w0(3, 2) = 0.2;
    return s;
}

}  // namespace

TEST(DavidsonSymmetry, FindsStatesOfABlockNoStartingVectorLiesIn) {
    const System s = parity_system();
    const ArrayD h = dense_h(s, 0.0);
    const auto [ref, vec] = bse::symmetrize_and_eigh(h);
    // The premise: the two lowest states lie in the parity-1 block (transitions i*12 + 9 .. 11), and the
    // lowest diagonal entries, where the starting vectors sit, all belong to parity 0.
    for (std::size_t j = 0; j < 2; ++j) {
        double w = 0.0;
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t a = 9; a < 12; ++a) w += vec(i * 12 + a, j) * vec(i * 12 + a, j);
        ASSERT_NEAR(w, 1.0, 1e-12) << "state " << j;
    }
    ASSERT_LT(ref[1], 1.0);
    for (std::size_t k = 1; k <= 8; ++k) {
        const auto r = bse::run_davidson(make(s, bse::SpinType::Triplet), bse::DavidsonConfig::with_n_roots(k));
        for (std::size_t j = 0; j < k; ++j) {
            EXPECT_TRUE(r.converged[j]) << "n_roots " << k << " root " << j;
            EXPECT_NEAR(r.eigenvalues[j], ref[j], 1e-9) << "n_roots " << k << " root " << j;
        }
        // The same values, bit for bit, on a second run: the check's random vectors come from a fixed seed.
        const auto again = bse::run_davidson(make(s, bse::SpinType::Triplet), bse::DavidsonConfig::with_n_roots(k));
        EXPECT_EQ(r.eigenvalues, again.eigenvalues);
        EXPECT_EQ(r.eigenvectors.vec(), again.eigenvectors.vec());
        EXPECT_EQ(r.iterations, again.iterations);
    }
}

TEST(DavidsonSymmetry, OneRootOfADegeneratePairLiesInThePairsSpace) {
    // n_roots 1 cuts the lowest pair, which no starting vector reaches: the root is the pair's energy and
    // its vector lies in the pair's space.
    const System s = parity_system();
    const ArrayD h = dense_h(s, 0.0);
    const auto [ref, vec] = bse::symmetrize_and_eigh(h);
    ASSERT_NEAR(ref[0], ref[1], 1e-12);
    ASSERT_GT(ref[2] - ref[1], 0.1);
    const auto r = bse::run_davidson(make(s, bse::SpinType::Triplet), bse::DavidsonConfig::with_n_roots(1));
    ASSERT_TRUE(r.converged[0]);
    EXPECT_NEAR(r.eigenvalues[0], ref[0], 1e-9);
    double in_pair = 0.0;
    for (std::size_t j = 0; j < 2; ++j) {
        double dot = 0.0;
        for (std::size_t p = 0; p < 24; ++p) dot += vec(p, j) * r.eigenvectors(p, 0);
        in_pair += dot * dot;
    }
    EXPECT_NEAR(in_pair, 1.0, 1e-8);
}

TEST(DavidsonSymmetry, CheckThatRunsOutOfIterationsReportsNotConverged) {
    // The roots of the starting blocks converge within a few iterations; too few iterations are left for
    // the check to finish, so nothing counts as converged, whatever the residual norms are.
    const System s = parity_system();
    const auto full = bse::run_davidson(make(s, bse::SpinType::Triplet), bse::DavidsonConfig::with_n_roots(3));
    ASSERT_TRUE(full.converged[2]);
    for (std::uint64_t max_iter = 1; max_iter < full.iterations; ++max_iter) {
        const auto r = bse::run_davidson(make(s, bse::SpinType::Triplet), {3, max_iter, 60, 1e-5, 1e-12, 0.001});
        EXPECT_EQ(r.iterations, max_iter);
        for (std::size_t j = 0; j < 3; ++j) EXPECT_FALSE(r.converged[j]) << "max_iter " << max_iter;
    }
}
