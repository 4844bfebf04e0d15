// Convergence monitor, DIIS, damping and the per-orbital quasiparticle solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common/error.hpp"
#include "common/numfmt.hpp"
#include "qp/convergence.hpp"
#include "qp/qp_update.hpp"

using namespace tavrel;
using namespace tavrel::qp;

namespace {

ConvergenceMonitor monitor(AccelerationMethod m, double etol = 1e-4, double ztol = 1e-3) {
    return ConvergenceMonitor(ConvergenceCriteria{etol, ztol, 5, true}, m);
}

std::string numerical_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::NumericalError);
        return e.message();
    }
    return "no error";
}

}  // namespace

TEST(ConvergenceMonitor, RecordAndConverge) {
    auto m = monitor(AccelerationMethod::none(), 0.125, 0.25);
    m.record_iteration({1.0, 2.0}, {0.5, 0.5});
    EXPECT_FALSE(m.converged());
    EXPECT_EQ(m.iteration_count(), 0u);
    m.record_iteration({1.0625, 2.0}, {0.5, 0.625});
    EXPECT_TRUE(m.converged());
    EXPECT_EQ(m.iteration_count(), 1u);
    m.record_iteration({1.1875, 2.0}, {0.5, 0.625});  // dE equal to the tolerance
    EXPECT_FALSE(m.converged());
}

TEST(ConvergenceMonitor, Oscillation) {
    auto m = monitor(AccelerationMethod::none());
    const double seq[] = {1, 2, 1, 2, 1};
    for (int k = 0; k < 4; ++k) {
        m.record_iteration({seq[k], seq[k] + 3}, {1.0, 1.0});
        EXPECT_FALSE(m.oscillating()) << k;
    }
    m.record_iteration({seq[4], seq[4] + 3}, {1.0, 1.0});
    EXPECT_TRUE(m.oscillating());

    // One orbital that stays constant prevents it; so does a reversal of 1e-10 or less.
    auto c = monitor(AccelerationMethod::none());
    for (double v : seq) c.record_iteration({v, 7.0}, {1.0, 1.0});
    EXPECT_FALSE(c.oscillating());
    auto s = monitor(AccelerationMethod::none());
    const double tiny[] = {0.0, 1.0, 0.0, 1.0, 1.0 - 5e-11};
    for (double v : tiny) s.record_iteration({v}, {1.0});
    EXPECT_FALSE(s.oscillating());

    // DIIS keeps at most max_vectors energies: with 3 the window of 5 is never filled.
    auto d = monitor(AccelerationMethod::diis(3));
    for (double v : seq) d.record_iteration({v}, {1.0});
    EXPECT_FALSE(d.oscillating());
    EXPECT_EQ(d.energy_history().size(), 3u);
}

TEST(ConvergenceMonitor, DiisExtrapolatesALinearSequenceToItsLimit) {
    // Iterates approaching x* = 0.3 geometrically, residuals r_k = x_k - x_{k-1}: DIIS on two stored
    // vectors of a linear fixed-point map recovers the limit exactly.
    auto m = monitor(AccelerationMethod::diis(6));
    const double star = 0.3, q = 0.5;
    auto x = [&](int k) { return star + std::pow(q, k); };
    m.record_iteration({x(0)}, {0.9});
    VecPair first = m.extrapolate_diis({x(1)}, {0.9});  // one stored vector: returned unchanged
    EXPECT_EQ(first.first[0], x(1));
    m.record_iteration({x(1)}, {0.9});
    VecPair out = m.extrapolate_diis({x(2)}, {0.9});
    EXPECT_NEAR(out.first[0], star, 1e-12);
    EXPECT_NEAR(out.second[0], 0.9, 1e-12);
    EXPECT_EQ(m.diis_vectors().size(), 2u);
}

TEST(ConvergenceMonitor, DiisErrorVectorFromAWindow) {
    // With the residual window [1, 3), entries 0 and 3 do not enter the coefficients: the extrapolation
    // of [junk, a, b, junk] takes the coefficients of [a, b] alone, and applies them to every entry.
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto windowed = monitor(AccelerationMethod::diis(2, 1, 3));
    auto inner = monitor(AccelerationMethod::diis(2));
    std::vector<Vec> seq, part;
    for (int k = 0; k < 6; ++k) {
        seq.push_back({1e3 * u(gen), u(gen), u(gen), -5e2 * u(gen)});
        part.push_back({seq.back()[1], seq.back()[2]});
    }
    windowed.record_iteration(seq[0], Vec(4, 0.9));
    inner.record_iteration(part[0], Vec(2, 0.9));
    for (std::size_t k = 1; k < seq.size(); ++k) {
        const VecPair w = windowed.extrapolate_diis(seq[k], Vec(4, 0.9));
        const VecPair i = inner.extrapolate_diis(part[k], Vec(2, 0.9));
        EXPECT_EQ(windowed.diis_residuals().back().size(), 2u);
        EXPECT_NEAR(w.first[1], i.first[0], 1e-12) << k;
        EXPECT_NEAR(w.first[2], i.first[1], 1e-12) << k;
        if (k >= 2) {
            // y = c0 x_{k-1} + c1 x_k with c0 + c1 = 1: c1 from entry 1, then entries 0 and 3 follow.
            const double c1 = (w.first[1] - seq[k - 1][1]) / (seq[k][1] - seq[k - 1][1]);
            for (std::size_t e : {0u, 3u})
                EXPECT_NEAR(w.first[e], (1.0 - c1) * seq[k - 1][e] + c1 * seq[k][e], 1e-9 * std::fabs(seq[k][e]))
                    << k << " " << e;
        }
        windowed.record_iteration(seq[k], Vec(4, 0.9));
        inner.record_iteration(part[k], Vec(2, 0.9));
    }
    // A window beyond the vector is cut to it; an empty window leaves no residual to solve for.
    auto beyond = monitor(AccelerationMethod::diis(4, 2, 10));
    beyond.record_iteration({0.0, 0.0, 1.0}, {1.0, 1.0, 1.0});
    (void)beyond.extrapolate_diis({0.0, 0.0, 2.0}, {1.0, 1.0, 1.0});
    EXPECT_EQ(beyond.diis_residuals().back(), Vec{1.0});
    auto empty = monitor(AccelerationMethod::diis(4, 3, 3));
    empty.record_iteration({1.0, 2.0, 3.0}, {1.0, 1.0, 1.0});
    (void)empty.extrapolate_diis({1.5, 2.0, 3.0}, {1.0, 1.0, 1.0});
    empty.record_iteration({1.5, 2.0, 3.0}, {1.0, 1.0, 1.0});
    EXPECT_EQ(numerical_message([&] { empty.extrapolate_diis({1.7, 2.0, 3.0}, {1.0, 1.0, 1.0}); }),
              "DIIS matrix is singular or ill-conditioned (pivot 1 = 0.00e0 < tol 1.00e-12)");
}

TEST(ConvergenceMonitor, DiisFailures) {
    // Every stored residual zero: the elimination fails at column 1.
    auto m = monitor(AccelerationMethod::diis(6));
    m.record_iteration({1.0, 2.0}, {0.9, 0.9});
    (void)m.extrapolate_diis({1.0, 2.0}, {0.9, 0.9});
    EXPECT_EQ(numerical_message([&] { m.extrapolate_diis({1.0, 2.0}, {0.9, 0.9}); }),
              "DIIS matrix is singular or ill-conditioned (pivot 1 = 0.00e0 < tol 1.00e-12)");
    EXPECT_EQ(m.diis_vectors().size(), 2u);  // stored despite the failure

    // max_vectors = 0: no DIIS vector is kept and every call returns its input; the histories are
    // emptied after each test, so a test runs only at every second record.
    auto z = monitor(AccelerationMethod::diis(0));
    z.record_iteration({1.0}, {0.5});
    EXPECT_EQ(z.extrapolate_diis({3.0}, {0.6}).first[0], 3.0);
    EXPECT_TRUE(z.diis_vectors().empty());
    EXPECT_EQ(z.energy_history().size(), 1u);
    z.record_iteration({1.0}, {0.5});
    EXPECT_TRUE(z.energy_history().empty());
    EXPECT_EQ(z.iteration_count(), 1u);
}

TEST(ConvergenceMonitor, DampingVariants) {
    auto lin = monitor(AccelerationMethod::linear_damping(0.25));
    EXPECT_EQ(lin.extrapolate_diis({4.0}, {1.0}).first[0], 4.0);  // nothing recorded yet
    lin.record_iteration({0.0}, {0.5});
    const VecPair l = lin.extrapolate_diis({4.0}, {1.0});
    EXPECT_DOUBLE_EQ(l.first[0], 1.0);
    EXPECT_DOUBLE_EQ(l.second[0], 0.625);

    auto hm = monitor(AccelerationMethod::history_mixing(0.5, 4));
    hm.record_iteration({0.0}, {0.5});
    EXPECT_EQ(hm.extrapolate_diis({4.0}, {1.0}).first[0], 4.0);  // fewer than two recorded
    hm.record_iteration({2.0}, {0.5});
    EXPECT_DOUBLE_EQ(hm.extrapolate_diis({4.0}, {1.0}).first[0], 3.0);

    // Adaptive: c1 = c0 gives the midpoint; c0 = 0 with c1 > 0 gives max(alpha_min, 0.1).
    auto ad = monitor(AccelerationMethod::adaptive_damping(0.2, 0.8));
    ad.record_iteration({0.0}, {1.0});
    ad.record_iteration({1.0}, {1.0});
    EXPECT_DOUBLE_EQ(ad.extrapolate_diis({2.0}, {1.0}).first[0], 0.5 * 2.0 + 0.5 * 1.0);
    auto ad0 = monitor(AccelerationMethod::adaptive_damping(0.05, 0.8));
    ad0.record_iteration({1.0}, {1.0});
    ad0.record_iteration({1.0}, {1.0});
    EXPECT_DOUBLE_EQ(ad0.extrapolate_diis({2.0}, {1.0}).first[0], 0.1 * 2.0 + 0.9 * 1.0);
}

TEST(ConvergenceMonitor, VectorHelpers) {
    // The run-time kernel and the one-at-a-time loop agree, NaN differences skipped, tails included.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    for (std::size_t n : {0, 1, 3, 4, 7, 8, 9, 17, 100}) {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = u(gen);
            b[i] = u(gen);
        }
        if (n > 5) b[5] = std::numeric_limits<double>::quiet_NaN();
        double ref = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(b[i] - a[i]) > ref) ref = std::fabs(b[i] - a[i]);
        EXPECT_EQ(max_abs_difference(a, b), ref) << n;
    }
    EXPECT_EQ(combine_vectors({1, 2}, {3}), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(split_combined({1, 2, 3}, 2).second, std::vector<double>{3});
    try {
        split_combined({1.0}, 2);
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.message(), "Combined array too small");
    }
}

// ---- quasiparticle solvers ------------------------------------------------------------------------

namespace {

// S(x) = a0 / (1 + a1 (x - z0)): a single pole, Re S has a nonzero slope.
struct OnePole {
    std::vector<cplx> a = {cplx(0.05, 0.0), cplx(0.8, 0.0)};
    std::vector<cplx> z = {cplx(0.0, 0.3)};
    PadeRow row() const { return PadeRow{z.data(), 1, a.data(), 1, 2}; }
};

}  // namespace

TEST(QpUpdate, LinearizedStepAndClamping) {
    const OnePole f;
    const PadeRow s = f.row();
    const double mu = -0.1, e_p = -0.4, sx = -0.6, vxc = -0.5;
    const QpLinearized u = update_qp_linearized(s, e_p, sx, vxc, mu, e_p, 0.1, 0.999);
    const double x = e_p - mu;
    const double slope = (s(x + 1e-6).real() - s(x).real()) / 1e-6;
    EXPECT_DOUBLE_EQ(u.z, clamp_z(1.0 / (1.0 - slope), 0.1, 0.999));
    // From the mean-field energy (G0W0): e_p + Z ((sigma_x + Re S) - vxc), to the last bit.
    EXPECT_EQ(u.energy, e_p + u.z * ((sx + s(x).real()) - vxc));
    EXPECT_EQ(u.sigma_c, s(x));

    // From any other energy, the step is taken about that energy, where S and its slope are: E = E_start -
    // Z r(E_start), r the residual of the equation, so that repeated steps end on its solution (a step
    // built on e_p instead ends where E = e_p + Z(E) (sigma_x + Re S(E) - vxc), off it by 1 - Z).
    const auto r = [&](double e) { return e - e_p - sx - s(e - mu).real() + vxc; };
    const double e_start = -0.9;
    const QpLinearized v = update_qp_linearized(s, e_p, sx, vxc, mu, e_start, 0.1, 0.999);
    EXPECT_NEAR(v.energy, e_start - v.z * r(e_start), 1e-15);
    EXPECT_EQ(v.sigma_c, s(e_start - mu));
    double e = e_p;
    for (int k = 0; k < 60; ++k) e = update_qp_linearized(s, e_p, sx, vxc, mu, e, 0.1, 0.999).energy;
    EXPECT_LT(std::fabs(r(e)), 1e-13);
    QpNewtonSettings st;
    st.e_hf = e_p;
    st.sigma_x = sx;
    st.vxc = vxc;
    st.fermi_level = mu;
    st.energy_tolerance = 1e-13;
    EXPECT_NEAR(e, solve_qp_newton(s, st, e_p).qp_energy, 1e-12);
    EXPECT_EQ(clamp_z(std::nan(""), 0.1, 0.999), 0.1);
    EXPECT_EQ(clamp_z(-3.0, 0.1, 0.999), 0.1);
    EXPECT_EQ(clamp_z(2.0, 0.1, 0.999), 0.999);
}

TEST(QpUpdate, NewtonSolvesTheEquation) {
    const OnePole f;
    const PadeRow s = f.row();
    QpNewtonSettings st;
    st.e_hf = -0.4;
    st.sigma_x = -0.6;
    st.vxc = -0.5;
    st.fermi_level = -0.1;
    st.energy_tolerance = 1e-10;
    const QpSolution sol = solve_qp_newton(s, st, -0.4);
    EXPECT_EQ(sol.method, "newton");
    const double r = sol.qp_energy - st.e_hf - st.sigma_x - s(sol.qp_energy - st.fermi_level).real() + st.vxc;
    EXPECT_LT(std::fabs(r), 1e-10);
    EXPECT_EQ(sol.sigma_c, s(sol.qp_energy - st.fermi_level));

    // A guess that already satisfies the equation is accepted without a step.
    const QpSolution again = solve_qp_newton(s, st, sol.qp_energy);
    EXPECT_EQ(again.iterations, 1u);
    EXPECT_EQ(again.qp_energy, sol.qp_energy);

    // No Newton steps: straight to the bisection (30 halvings of +-2 pass a tolerance of 1e-8).
    st.max_iterations = 0;
    st.energy_tolerance = 1e-8;
    const QpSolution bis = solve_qp_newton(s, st, -0.4);
    EXPECT_EQ(bis.method, "bisection");
    EXPECT_NEAR(bis.qp_energy, sol.qp_energy, 1e-8);
}

TEST(QpUpdate, NewtonFailures) {
    // A constant self-energy with no root within reach: r(E) = E - c never vanishes in a bracket test
    // of half-width up to 16 around a far guess, and 0 Newton steps leave only the bisection.
    const std::vector<cplx> a = {cplx(1.0, 0.0)};
    const PadeRow s{nullptr, 1, a.data(), 1, 1};
    QpNewtonSettings st;
    st.max_iterations = 0;
    st.energy_tolerance = 1e-12;
    st.max_bisection_steps = 3;
    try {
        solve_qp_newton(s, st, 100.0);
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::ConvergenceError);
        EXPECT_EQ(e.message(), "Bisection fallback failed to converge");
    }
    st.bisection_fallback = false;
    st.max_iterations = 2;
    st.max_step = 0.5;
    try {
        solve_qp_newton(s, st, 100.0);
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.message(), "Newton-Raphson failed to converge after 2 iterations (residual = 9.85e1)");
    }
}

TEST(QpUpdate, NewtonRefusesAToleranceThatCanNeverBeMet) {
    const OnePole f;
    QpNewtonSettings st;
    for (const double tol : {0.0, -1e-8, std::numeric_limits<double>::quiet_NaN()}) {
        st.energy_tolerance = tol;
        try {
            solve_qp_newton(f.row(), st, -0.4);
            FAIL() << tol;
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(e.message(), "energy_tolerance must be a number > 0, got " + numfmt::display(tol));
        }
    }
}

TEST(QpUpdate, NewtonStopsWhenAStepChangesNothing) {
    // A tolerance below every reachable residual: Newton ends at its root once a step falls below the
    // rounding of E, long before the iteration limit, with the root of the tight-tolerance solve.
    const OnePole f;
    QpNewtonSettings st;
    st.e_hf = -0.4;
    st.sigma_x = -0.6;
    st.vxc = -0.5;
    st.fermi_level = -0.1;
    st.energy_tolerance = 1e-10;
    const QpSolution ref = solve_qp_newton(f.row(), st, -0.4);
    st.energy_tolerance = std::numeric_limits<double>::denorm_min();
    st.max_iterations = std::numeric_limits<std::size_t>::max();
    const QpSolution sol = solve_qp_newton(f.row(), st, -0.4);
    EXPECT_EQ(sol.method, "newton");
    EXPECT_TRUE(sol.converged);
    EXPECT_LT(sol.iterations, 100u);
    EXPECT_NEAR(sol.qp_energy, ref.qp_energy, 1e-12);
    EXPECT_LT(sol.residual, 1e-14);
}

TEST(QpUpdate, NewtonStopsAtTheFirstNonFiniteValue) {
    // A NaN or infinite residual or energy ends Newton at once with QpNotFinite, a NumericalError that
    // carries the energy it stands for; the bisection is not tried.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const OnePole f;
    const std::vector<cplx> broken = {cplx(nan, 0.0), cplx(0.8, 0.0)};
    const PadeRow nan_row{f.z.data(), 1, broken.data(), 1, 2};
    struct Case {
        PadeRow row;
        double vxc, guess;
        double energy;  // NaN: the residual was not finite
        std::string message;
    };
    const Case cases[] = {
        {nan_row, -0.5, -0.4, nan, "Newton-Raphson residual is NaN at E = -0.4 (step 1)"},
        {f.row(), inf, -0.4, nan, "Newton-Raphson residual is inf at E = -0.4 (step 1)"},
        {f.row(), -0.5, -inf, -inf, "Newton-Raphson energy is -inf at step 1"},
        {f.row(), -0.5, nan, nan, "Newton-Raphson energy is NaN at step 1"},
    };
    for (const Case& c : cases) {
        QpNewtonSettings st;
        st.e_hf = -0.4;
        st.sigma_x = -0.6;
        st.vxc = c.vxc;
        st.fermi_level = -0.1;
        st.verbose = true;
        testing::internal::CaptureStdout();
        try {
            solve_qp_newton(c.row, st, c.guess);
            testing::internal::GetCapturedStdout();
            ADD_FAILURE() << c.message;
        } catch (const QpNotFinite& e) {
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(e.kind(), CoreError::Kind::NumericalError);
            EXPECT_EQ(e.message(), c.message);
            if (std::isnan(c.energy))
                EXPECT_TRUE(std::isnan(e.energy())) << c.message;
            else
                EXPECT_EQ(e.energy(), c.energy);
            EXPECT_EQ(out.find("bisection"), std::string::npos) << out;
        }
    }
}

// ---- driver paths that the Python entries do not take -----------------------------------------------

#include "qp/evgw.hpp"

namespace {

struct Small {
    std::size_t n_mo = 6, n_occ = 2, n_aux = 8;
    std::vector<double> e, vxc;
    ArrayD lpq, mip;  // [n_mo, n_mo, n_aux], [n_mo, n_occ, n_aux]
};

Small small_system() {
    Small s;
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    s.e = {-1.1, -0.7, 0.2, 0.5, 0.9, 1.4};
    s.vxc.resize(s.n_mo);
    for (auto& v : s.vxc) v = -0.4 + 0.1 * u(gen);
    s.lpq = ArrayD({s.n_mo, s.n_mo, s.n_aux});
    for (std::size_t p = 0; p < s.n_mo; ++p)
        for (std::size_t q = 0; q <= p; ++q)
            for (std::size_t k = 0; k < s.n_aux; ++k) s.lpq(p, q, k) = s.lpq(q, p, k) = 0.2 * u(gen);
    s.mip = ArrayD({s.n_mo, s.n_occ, s.n_aux});
    for (std::size_t p = 0; p < s.n_mo; ++p)
        for (std::size_t i = 0; i < s.n_occ; ++i)
            for (std::size_t k = 0; k < s.n_aux; ++k) s.mip(p, i, k) = s.lpq(p, i, k);
    return s;
}

ViewD vview(const std::vector<double>& v) { return ViewD(v.data(), {v.size()}, {sizeof(double)}); }

// The sizes of the small system, quiet.
EvGWConfig config_for(const Small& s) {
    EvGWConfig c;
    c.n_mo = s.n_mo;
    c.n_occ = s.n_occ;
    c.n_aux = s.n_aux;
    c.verbose = 0;
    return c;
}

}  // namespace

TEST(EvGW, FrequencyCachingReusesTheFirstScreening) {
    const Small s = small_system();
    EvGWConfig c = config_for(s);
    c.nfreq = 24;
    c.max_cycle = 3;
    c.conv_tol = 0.0;
    const EvGWResult plain = solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq));
    c.use_frequency_caching = true;
    const EvGWResult cached = solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq));
    // Cycle 1 is the same calculation (LU instead of Cholesky inside); later cycles differ because the
    // cached screening and Fermi level stay those of the mean field.
    for (std::size_t p = 0; p < s.n_mo; ++p)
        EXPECT_NEAR(cached.qp_energy_history[0][p], plain.qp_energy_history[0][p], 1e-9);
    EXPECT_GT(std::fabs(cached.qp_energies[1] - plain.qp_energies[1]), 1e-9);
    EXPECT_EQ(cached.n_cycles, 3u);
}

TEST(EvGW, NonFiniteNewtonInputEndsTheRunNamingOrbitalAndCycle) {
    Small s = small_system();
    s.vxc[3] = std::numeric_limits<double>::quiet_NaN();
    EvGWConfig c = config_for(s);
    c.nfreq = 16;
    c.qp_solver = kQpNewton;
    try {
        solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq));
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::NumericalError);
        EXPECT_EQ(e.message(), "qp_energies contains NaN or Inf values: orbital 3 is NaN in cycle 1");
    }
}

TEST(EvGW, SizesAreChecked) {
    const Small s = small_system();
    EvGWConfig c = config_for(s);
    c.n_occ = 0;
    EXPECT_THROW(solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq)), CoreError);
    c.n_occ = s.n_occ;
    const std::vector<double> short_vxc(s.vxc.begin(), s.vxc.end() - 1);
    EXPECT_THROW(solve_evgw(c, vview(s.e), ViewD(s.mip), vview(short_vxc), ViewD(s.lpq)), CoreError);
    c.n_aux = s.n_aux + 1;
    EXPECT_THROW(solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq)), CoreError);
    // A Newton tolerance that can never be met is refused before the first cycle.
    c.n_aux = s.n_aux;
    c.qp_solver = kQpNewton;
    c.newton_energy_tolerance = 0.0;
    try {
        solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq));
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(e.message(), "newton_energy_tolerance must be a number > 0, got 0");
    }
}

TEST(EvGW, GridSizesAreRefusedBeforeAnyWork) {
    const Small s = small_system();
    EvGWConfig c = config_for(s);
    c.verbose = EvGWConfig{}.verbose;  // the default: even so, nothing is printed
    // From 2**31 on whatever the machine; below, per-point results no machine holds. Nothing is printed.
    for (const std::size_t nfreq : {std::size_t{1} << 31, (std::size_t{1} << 31) - 1}) {
        c.nfreq = nfreq;
        testing::internal::CaptureStdout();
        try {
            solve_evgw(c, vview(s.e), ViewD(s.mip), vview(s.vxc), ViewD(s.lpq));
            ADD_FAILURE() << "no error for " << nfreq;
        } catch (const CoreError& err) {
            EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(err.message(), "nfreq must be below 2**31, got " + std::to_string(nfreq));
        } catch (const memory::TooLarge& err) {
            EXPECT_LT(nfreq, std::size_t{1} << 31);
            EXPECT_EQ(std::string(err.what()).rfind("argument 'nfreq' needs ", 0), 0u) << err.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// ---- the tensor read from its three blocks ---------------------------------------------------------

#include "qp/evgw_runner.hpp"
#include "selfenergy/correlation_ac.hpp"

namespace {

// Blocks sliced from a tensor T [n_mo, n_mo, n_aux] that is not symmetric, so that every pair is formed
// from two different rows.
struct BlockSource {
    std::size_t n_mo = 7, n_occ = 3, n_aux = 6;
    ArrayD t, ia, mi, ab;
    selfenergy::SymmetricBlocks blocks() const {
        return {ia.data(), mi.data(), ab.data(), n_occ, n_mo - n_occ, n_aux};
    }
};

BlockSource block_source() {
    BlockSource b;
    const std::size_t no = b.n_occ, nv = b.n_mo - b.n_occ, na = b.n_aux;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    b.t = ArrayD({b.n_mo, b.n_mo, na});
    for (std::size_t i = 0; i < b.t.size(); ++i) b.t[i] = u(gen);
    b.ia = ArrayD({no, nv, na});
    b.mi = ArrayD({b.n_mo, no, na});
    b.ab = ArrayD({nv, nv, na});
    for (std::size_t P = 0; P < na; ++P) {
        for (std::size_t i = 0; i < no; ++i)
            for (std::size_t a = 0; a < nv; ++a) b.ia(i, a, P) = b.t(i, no + a, P);
        for (std::size_t m = 0; m < b.n_mo; ++m)
            for (std::size_t i = 0; i < no; ++i) b.mi(m, i, P) = b.t(m, i, P);
        for (std::size_t a = 0; a < nv; ++a)
            for (std::size_t c = 0; c < nv; ++c) b.ab(a, c, P) = b.t(no + a, no + c, P);
    }
    return b;
}

}  // namespace

TEST(SymmetricBlocks, HoldTheSymmetrisedTensor) {
    const BlockSource b = block_source();
    const selfenergy::SymmetricBlocks blocks = b.blocks();
    const ArrayD full = assemble_full_tensor(blocks);
    const ArrayD occ = occupied_rows(blocks);
    double sum = 0.0;
    for (std::size_t P = 0; P < b.n_aux; ++P)
        for (std::size_t p = 0; p < b.n_mo; ++p)
            for (std::size_t q = 0; q < b.n_mo; ++q) {
                const double want = p == q ? b.t(p, p, P) : (b.t(p, q, P) + b.t(q, p, P)) * 0.5;
                EXPECT_EQ(full(P, p, q), want) << P << "," << p << "," << q;
                if (q < b.n_occ) EXPECT_EQ(occ(p, q, P), want);
                sum += want * want;
            }
    EXPECT_NEAR(blocks.frobenius_norm(), std::sqrt(sum), 1e-14 * std::sqrt(sum));
}

TEST(SymmetricBlocks, SelfEnergyPlanEqualsThePlanOfTheAssembledTensor) {
    const BlockSource b = block_source();
    const selfenergy::SymmetricBlocks blocks = b.blocks();
    const ArrayD full = assemble_full_tensor(blocks);
    const selfenergy::ACGridConfig cfg{16, 5.0, 0.5};
    const std::vector<double> e = {-1.2, -0.8, -0.5, 0.1, 0.4, 0.9, 1.6};
    const ViewD ev(e.data(), {e.size()}, {sizeof(double)});
    const std::vector<std::vector<std::size_t>> orbit_sets = {{0, 1, 2, 3, 4, 5, 6}, {5, 0, 5, 2}};
    for (const auto& orbs : orbit_sets) {
        const selfenergy::SigmaDiagPlan plan(ev, blocks, orbs, cfg);
        const selfenergy::ImagAxisSigma a = plan.evaluate(ev);
        const selfenergy::ImagAxisSigma want = selfenergy::get_sigma_diag(ev, ViewD(full), orbs, b.n_occ, cfg);
        EXPECT_EQ(a.sigma.vec(), want.sigma.vec());
        EXPECT_EQ(a.omega.vec(), want.omega.vec());
    }
}

TEST(EvGW, BlocksGiveTheRunOfTheAssembledTensor) {
    const BlockSource b = block_source();
    const selfenergy::SymmetricBlocks blocks = b.blocks();
    const ArrayD full = assemble_full_tensor(blocks);  // [n_aux, n_mo, n_mo]
    const ArrayD mip = occupied_rows(blocks);
    const std::vector<double> e = {-1.2, -0.8, -0.5, 0.1, 0.4, 0.9, 1.6}, vxc(7, -0.3);
    EvGWConfig c;
    c.n_mo = b.n_mo;
    c.n_occ = b.n_occ;
    c.n_aux = b.n_aux;
    c.verbose = 0;
    c.nfreq = 16;
    c.max_cycle = 4;
    c.conv_tol = 0.0;
    const auto d = static_cast<std::ptrdiff_t>(sizeof(double));
    const auto n = static_cast<std::ptrdiff_t>(b.n_mo);
    const ViewD lpq(full.data(), {b.n_mo, b.n_mo, b.n_aux}, {n * d, d, n * n * d});
    for (const QpSolverKind solver : {kQpLinearized, kQpNewton}) {
        c.qp_solver = solver;
        const EvGWResult want = solve_evgw(c, vview(e), ViewD(mip), vview(vxc), lpq);
        const EvGWResult got = solve_evgw(c, vview(e), blocks, vview(vxc));
        EXPECT_EQ(got.qp_energy_history, want.qp_energy_history);
        EXPECT_EQ(got.z_factors, want.z_factors);
        EXPECT_EQ(got.sigma_x.vec(), want.sigma_x.vec());
        EXPECT_EQ(got.sigma_c, want.sigma_c);
        EXPECT_EQ(got.n_iterations, want.n_iterations);
    }
    c.n_aux = b.n_aux + 1;
    EXPECT_THROW(solve_evgw(c, vview(e), blocks, vview(vxc)), CoreError);
}
