// The multipole continuation model: evaluation, stability test, copies and debug text of the record, and
// its fit (start values, damped iteration, clean-up, merge, cross-validation) on sums of simple poles
// sampled on the imaginary axis, including the refusals and the failure paths that must leave the model
// as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "continuation/multipole.hpp"
#include "grids/frequency_grids.hpp"

namespace tavrel::continuation {

// Sets the parameters of a model directly, and runs its clean-up and merge on them.
struct MultipoleModelProbe {
    static void set(MultipoleModel& m, std::vector<cplx> poles, std::vector<cplx> residues,
                    std::vector<double> polynomial = {0.0, 0.0}, double cv_error = 0.25) {
        m.n_poles_ = poles.size();
        m.poles_ = std::move(poles);
        m.residues_ = std::move(residues);
        m.polynomial_ = std::move(polynomial);
        m.cv_error_ = cv_error;
    }
    static void clean_up_and_merge(MultipoleModel& m) { m.clean_up_and_merge(); }
};

}  // namespace tavrel::continuation

namespace ac = tavrel::continuation;
using ac::ACConfig;
using ac::MultipoleModel;
using ac::MultipoleModelProbe;
using tavrel::CoreError;
using tavrel::cplx;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

struct Term {
    cplx pole;
    cplx residue;
};

// The reference function: a sum of simple poles, computed with the library's complex division.
cplx sum_of_poles(const std::vector<Term>& terms, cplx z) {
    cplx v = 0.0;
    for (const Term& t : terms) v += t.residue / (z - t.pole);
    return v;
}

// Gauss-Legendre nodes mapped onto the imaginary axis by xi = x0 (1 + x) / (1 - x), ascending.
std::vector<double> gl_axis(std::size_t n, double x0) {
    std::vector<double> xi;
    for (double x : tavrel::grids::gauss_legendre_nodes(n).nodes) xi.push_back(tavrel::grids::pyscf_frequency(x, x0));
    return xi;
}

// Evenly spaced points 0.05, 0.15, ... on the imaginary axis.
std::vector<double> uniform_axis(std::size_t n) {
    std::vector<double> xi;
    for (std::size_t k = 0; k < n; ++k) xi.push_back(0.05 + 0.1 * static_cast<double>(k));
    return xi;
}

std::vector<cplx> sample(const std::vector<Term>& terms, const std::vector<double>& xi) {
    std::vector<cplx> f;
    for (double x : xi) f.push_back(sum_of_poles(terms, cplx(0.0, x)));
    return f;
}

// Largest |model - reference| at omega + 0.01i for omega in [-3, 3].
double real_axis_error(const MultipoleModel& m, const std::vector<Term>& terms) {
    double worst = 0.0;
    for (int k = -60; k <= 60; ++k) {
        const cplx z(0.05 * k, 0.01);
        worst = std::max(worst, std::abs(m.evaluate_point(z) - sum_of_poles(terms, z)));
    }
    return worst;
}

// Largest |reference| on the same points.
double real_axis_size(const std::vector<Term>& terms) {
    double big = 0.0;
    for (int k = -60; k <= 60; ++k) big = std::max(big, std::abs(sum_of_poles(terms, cplx(0.05 * k, 0.01))));
    return big;
}

ACConfig settings(auto&& change) {
    ACConfig c;
    change(c);
    return c;
}

std::string error_text(auto&& f) {
    try {
        f();
    } catch (const CoreError& e) {
        return e.text();
    }
    return "no error";
}

const std::vector<Term> kOnePole = {{cplx(-0.5, -0.3), cplx(0.8, -0.1)}};
const std::vector<Term> kTwoPoles = {{cplx(-0.4, -0.2), cplx(0.6, 0.0)}, {cplx(-1.5, -0.6), cplx(0.3, 0.05)}};
const std::vector<Term> kTwoPolesApart = {{cplx(-0.3, -0.1), cplx(0.5, 0.1)}, {cplx(-2.0, -0.5), cplx(1.0, -0.2)}};
const std::vector<Term> kThreePoles = {
    {cplx(-0.4, -0.1), cplx(0.5, 0.0)}, {cplx(-1.5, -0.2), cplx(0.3, 0.05)}, {cplx(-3.0, -0.3), cplx(0.2, -0.02)}};
// 0.094 apart, inside the merge tolerance of 0.1.
const std::vector<Term> kTwoClosePoles = {{cplx(-1.0, -0.2), cplx(0.5, 0.0)}, {cplx(-1.08, -0.25), cplx(0.4, 0.1)}};

// What every successful fit leaves: poles sorted by real part in the closed lower-left quadrant at least
// 0.01 below the real axis, one residue per pole, a finite cross-validation error.
void expect_fit_invariants(const MultipoleModel& m) {
    const auto [poles, residues] = m.get_poles_residues();
    ASSERT_EQ(poles.size(), m.n_poles());
    ASSERT_EQ(residues.size(), m.n_poles());
    for (std::size_t k = 0; k < poles.size(); ++k) {
        EXPECT_LE(poles[k].real(), 0.0);
        EXPECT_LE(poles[k].imag(), -0.01);
        if (k > 0) EXPECT_LE(poles[k - 1].real(), poles[k].real());
    }
    EXPECT_TRUE(std::isfinite(m.cross_validation_error()));
    EXPECT_GE(m.cross_validation_error(), 0.0);
}

}  // namespace

// ---- the record -----------------------------------------------------------------------------------

TEST(MultipoleModel, FreshModel) {
    const MultipoleModel two(2, ACConfig{});
    EXPECT_EQ(two.n_poles(), 2u);
    EXPECT_EQ(two.evaluate_point(cplx(0.3, -1.2)), cplx(0.0, 0.0));
    const cplx at_origin = two.evaluate_point(cplx(0.0, 0.0));  // 0/0 in every pole term
    EXPECT_TRUE(std::isnan(at_origin.real()));
    EXPECT_TRUE(std::isnan(at_origin.imag()));
    EXPECT_FALSE(two.stability_check());  // min |Im p| = 0 is not above 1e-3
    EXPECT_EQ(two.cross_validation_error(), kInf);
    EXPECT_EQ(two.get_poles_residues().first, std::vector<cplx>(2));

    const MultipoleModel none(0, settings([](ACConfig& c) { c.stability_threshold = 1e300; }));
    EXPECT_EQ(none.evaluate_point(cplx(0.0, 0.0)), cplx(0.0, 0.0));
    EXPECT_TRUE(none.stability_check());  // no poles: minimum +inf, maximum 0
}

TEST(MultipoleModel, EvaluatePointMatchesTheSumOfPoles) {
    MultipoleModel m(0, ACConfig{});
    MultipoleModelProbe::set(m, {cplx(-0.5, -0.3), cplx(-2.0, 0.7)}, {cplx(0.8, -0.1), cplx(-1.5, 2.0)}, {0.3, -0.2});
    const std::vector<Term> terms = {{cplx(-0.5, -0.3), cplx(0.8, -0.1)}, {cplx(-2.0, 0.7), cplx(-1.5, 2.0)}};
    for (cplx z : {cplx(0.0, 0.1), cplx(1.5, 0.01), cplx(-0.5, -0.29), cplx(-40.0, 3.0)}) {
        const cplx want = 0.3 - 0.2 * z + sum_of_poles(terms, z);
        EXPECT_NEAR(m.evaluate_point(z).real(), want.real(), 1e-13 * std::abs(want)) << z;
        EXPECT_NEAR(m.evaluate_point(z).imag(), want.imag(), 1e-13 * std::abs(want)) << z;
    }
    const cplx on_pole = m.evaluate_point(cplx(-2.0, 0.7));  // division by zero, returned as it comes
    EXPECT_FALSE(std::isfinite(on_pole.real()) && std::isfinite(on_pole.imag()));

    MultipoleModel line(0, ACConfig{});
    MultipoleModelProbe::set(line, {}, {}, {1.25, -0.5});
    EXPECT_EQ(line.evaluate_point(cplx(2.0, 4.0)), cplx(0.25, -2.0));
}

TEST(MultipoleModel, EvaluateSerialAndParallelAgree) {
    const auto with = [](bool parallel) {
        MultipoleModel m(0, settings([&](ACConfig& c) { c.parallel = parallel; }));
        MultipoleModelProbe::set(m, {cplx(-0.5, -0.3), cplx(-1.0, -0.05)}, {cplx(0.8, -0.1), cplx(0.2, 0.3)}, {0.1, 0.02});
        return m;
    };
    const MultipoleModel parallel = with(true), serial = with(false);
    for (std::size_t n : {0u, 1u, 100u, 101u, 1000u}) {
        std::vector<cplx> z;
        for (std::size_t k = 0; k < n; ++k) z.emplace_back(-3.0 + 0.006 * static_cast<double>(k), 0.01);
        const std::vector<cplx> a = parallel.evaluate(z), b = serial.evaluate(z);
        ASSERT_EQ(a.size(), n);
        ASSERT_EQ(b.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(a[k], parallel.evaluate_point(z[k])) << n << " " << k;
            EXPECT_EQ(a[k], b[k]) << n << " " << k;
        }
        const std::vector<cplx> reversed = parallel.evaluate(std::vector<cplx>(z.rbegin(), z.rend()));
        EXPECT_EQ(reversed, std::vector<cplx>(a.rbegin(), a.rend())) << n;
    }
}

TEST(MultipoleModel, StabilityCheck) {
    struct Case {
        const char* name;
        std::vector<cplx> poles;
        std::vector<cplx> residues;
        bool stable;
    };
    const std::vector<Case> cases = {
        {"lower-left", {cplx(-1.0, -0.5), cplx(-0.2, -0.3)}, {1.0, cplx(0.0, 2.0)}, true},
        {"upper half plane", {cplx(-1.0, 0.5)}, {1.0}, true},  // only |Im p| counts
        {"real part +0", {cplx(0.0, -0.5)}, {1.0}, true},
        {"real part above 0", {cplx(1e-300, -0.5)}, {1.0}, false},
        {"NaN real part", {cplx(kNaN, -0.5)}, {1.0}, false},
        {"|Im p| at the threshold", {cplx(-1.0, -1e-3)}, {1.0}, false},
        {"|Im p| just above", {cplx(-1.0, -1.0001e-3)}, {1.0}, true},
        {"NaN imaginary part skipped", {cplx(-1.0, kNaN), cplx(-2.0, -0.5)}, {1.0, 1.0}, true},
        {"|r| = 1e10", {cplx(-1.0, -0.5)}, {cplx(6e9, -8e9)}, false},
        {"|r| just below 1e10", {cplx(-1.0, -0.5)}, {cplx(9.999999e9, 0.0)}, true},
        {"NaN residue skipped", {cplx(-1.0, -0.5)}, {cplx(kNaN, 1.0)}, true},
    };
    for (const Case& c : cases) {
        MultipoleModel m(0, ACConfig{});
        MultipoleModelProbe::set(m, c.poles, c.residues);
        EXPECT_EQ(m.stability_check(), c.stable) << c.name;
    }
}

TEST(MultipoleModel, DebugText) {
    MultipoleModel m(1, settings([](ACConfig& c) { c.max_poles = 3; }));
    const std::string config =
        "ACConfig { model_selection: Multipole, max_poles: 3, max_pade_order: (15, 15), cv_fraction: 0.3, "
        "cv_iterations: 5, regularization: 1e-10, stability_threshold: 0.001, convergence_tol: 1e-8, "
        "max_iterations: 1000, eta: 0.01, parallel: true }";
    EXPECT_EQ(m.fmt(),
              "MultipoleModel { n_poles: 1, poles: [Complex { re: 0.0, im: 0.0 }], residues: [Complex { re: 0.0, "
              "im: 0.0 }], polynomial: [0.0, 0.0], cv_error: inf, config: " +
                  config + " }");
    MultipoleModelProbe::set(m, {cplx(-0.5, -0.25), cplx(-2.0, -1.0)}, {cplx(1.0, 0.0), cplx(0.5, -0.125)}, {0.1, -3.0},
                             kNaN);
    EXPECT_EQ(m.fmt(),
              "MultipoleModel { n_poles: 2, poles: [Complex { re: -0.5, im: -0.25 }, Complex { re: -2.0, im: -1.0 }], "
              "residues: [Complex { re: 1.0, im: 0.0 }, Complex { re: 0.5, im: -0.125 }], polynomial: [0.1, -3.0], "
              "cv_error: NaN, config: " +
                  config + " }");
}

TEST(MultipoleModel, CloneIsIndependent) {
    const std::vector<double> xi = gl_axis(30, 0.5);
    MultipoleModel source(1, ACConfig{});
    source.fit(xi, sample(kOnePole, xi));
    const auto copy = source.clone_box();
    const std::vector<cplx> z = {cplx(-0.5, 0.01), cplx(0.2, 0.01), cplx(0.0, 1.0)};
    EXPECT_EQ(copy->evaluate(z), source.evaluate(z));
    EXPECT_EQ(copy->cross_validation_error(), source.cross_validation_error());
    const auto before = source.get_poles_residues();

    source.fit(xi, sample({{cplx(-2.0, -0.7), cplx(1.5, 0.0)}}, xi));
    EXPECT_GT(std::abs(source.poles()[0] - before.first[0]), 1.0);
    EXPECT_EQ(copy->get_poles_residues(), before);
    EXPECT_NEAR(std::abs(copy->evaluate_point(cplx(0.2, 0.01)) - sum_of_poles(kOnePole, cplx(0.2, 0.01))), 0.0, 1e-6);
}

// ---- the fit ----------------------------------------------------------------------------------------

TEST(MultipoleFit, OnePoleIsRecovered) {
    const std::vector<double> xi = gl_axis(30, 0.5);
    const std::vector<cplx> f = sample(kOnePole, xi);
    struct Case {
        double tol;
        double accuracy;
    };
    for (const Case c : {Case{1e-8, 1e-7}, Case{1e-20, 1e-12}}) {
        MultipoleModel m(1, settings([&](ACConfig& s) { s.convergence_tol = c.tol; }));
        m.fit(xi, f);
        expect_fit_invariants(m);
        ASSERT_EQ(m.n_poles(), 1u);
        EXPECT_NEAR(std::abs(m.poles()[0] - kOnePole[0].pole), 0.0, c.accuracy) << c.tol;
        EXPECT_NEAR(std::abs(m.residues()[0] - kOnePole[0].residue), 0.0, c.accuracy) << c.tol;
        EXPECT_LT(real_axis_error(m, kOnePole), 10 * c.accuracy) << c.tol;
        EXPECT_LT(m.cross_validation_error(), c.accuracy) << c.tol;
        EXPECT_TRUE(m.stability_check());
    }
}

TEST(MultipoleFit, TwoPolesWithATightTolerance) {
    // Evenly spaced samples, a tolerance that never stops the iteration early and room for many more
    // iterations than the default: the iteration keeps both poles it starts from and ends by itself.
    struct Case {
        std::vector<Term> terms;
        std::size_t n;
    };
    for (const Case& c : {Case{kTwoPoles, 60}, Case{kTwoPolesApart, 30}}) {
        const std::vector<double> xi = uniform_axis(c.n);
        MultipoleModel m(2, settings([](ACConfig& s) {
            s.convergence_tol = 1e-20;
            s.max_iterations = 100000;
        }));
        m.fit(xi, sample(c.terms, xi));
        expect_fit_invariants(m);
        ASSERT_EQ(m.n_poles(), 2u) << c.n;
        for (std::size_t k = 0; k < 2; ++k) {  // sorted: the pole with the more negative real part first
            const Term& want = c.terms[1 - k];
            EXPECT_NEAR(std::abs(m.poles()[k] - want.pole), 0.0, 1e-9);
            EXPECT_NEAR(std::abs(m.residues()[k] - want.residue), 0.0, 1e-9);
        }
        EXPECT_LT(real_axis_error(m, c.terms), 1e-8);
    }
}

TEST(MultipoleFit, SeparatedPolesAreRecovered) {
    // Two and three poles from 40 samples, evenly spaced or on the mapped Gauss-Legendre axis, with the
    // default settings: the start values find the poles (one sweep of the relocation for exact data), so
    // the model is the function itself, also with one pole more than the data need (the spare one joins
    // another and the merged count is fitted again). Reached: 1e-12 and better on the real axis.
    struct Case {
        const char* name;
        std::vector<Term> terms;
    };
    const std::vector<Case> cases = {
        {"two poles", kTwoPoles},
        {"two poles apart", kTwoPolesApart},
        {"three poles", kThreePoles},
        {"two close poles", kTwoClosePoles},  // closer than the merge tolerance: kept apart
    };
    for (const Case& c : cases) {
        for (bool uniform : {false, true}) {
            const std::vector<double> xi = uniform ? uniform_axis(40) : gl_axis(40, 0.5);
            const std::vector<cplx> f = sample(c.terms, xi);
            for (std::size_t extra : {0u, 1u}) {
                MultipoleModel m(c.terms.size() + extra, ACConfig{});
                m.fit(xi, f);
                expect_fit_invariants(m);
                EXPECT_TRUE(m.stability_check()) << c.name;
                ASSERT_EQ(m.n_poles(), c.terms.size()) << c.name << " " << uniform << " " << extra;
                for (const Term& t : c.terms) {  // each pole of the function is one of the model
                    double nearest = kInf;
                    for (cplx p : m.poles()) nearest = std::min(nearest, std::abs(p - t.pole));
                    EXPECT_LT(nearest, 1e-9) << c.name << " " << uniform << " " << extra;
                }
                EXPECT_LT(real_axis_error(m, c.terms), 1e-10 * real_axis_size(c.terms))
                    << c.name << " " << uniform << " " << extra;
            }
        }
    }
}

TEST(MultipoleFit, StartValuesAloneFindThePoles) {
    // Without a single step of the damped iteration the start values already are the fit: the
    // relocation works on the samples as they lie (here the clustered Gauss-Legendre axis, and a sample
    // given twice, which leaves no step to read a spacing from).
    std::vector<double> xi = gl_axis(30, 0.5);
    xi[1] = xi[0];
    MultipoleModel m(3, settings([](ACConfig& c) { c.max_iterations = 0; }));
    m.fit(xi, sample(kThreePoles, xi));
    ASSERT_EQ(m.n_poles(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {  // sorted: the most negative real part first
        EXPECT_LT(std::abs(m.poles()[k] - kThreePoles[2 - k].pole), 1e-10) << k;
        EXPECT_LT(std::abs(m.residues()[k] - kThreePoles[2 - k].residue), 1e-10) << k;
    }
    EXPECT_EQ(m.polynomial(), (std::vector<double>{0.0, 0.0}));

    // Zero data tell nothing about the poles: the residues solve to zero, the model is zero.
    MultipoleModel zero(2, settings([](ACConfig& c) { c.max_iterations = 0; }));
    zero.fit({0.1, 0.2, 0.3, 0.4}, std::vector<cplx>(4));
    ASSERT_EQ(zero.n_poles(), 2u);
    EXPECT_EQ(zero.residues(), std::vector<cplx>(2));
    EXPECT_EQ(zero.evaluate_point(cplx(-0.3, 0.01)), cplx(0.0, 0.0));
    EXPECT_EQ(zero.cross_validation_error(), 0.0);  // n_test = floor(1.2) < 2
    expect_fit_invariants(zero);
}

TEST(MultipoleFit, IterationEndsWhenAStepChangesNothing) {
    // No tolerance and no practical iteration limit: once the fit is exact to rounding the steps fall
    // below the rounding of the parameters and the iteration ends by itself.
    const std::vector<double> xi = uniform_axis(30);
    MultipoleModel m(2, settings([](ACConfig& c) {
        c.convergence_tol = 0.0;
        c.max_iterations = std::numeric_limits<std::uint64_t>::max();
    }));
    m.fit(xi, sample(kTwoPoles, xi));
    EXPECT_LT(real_axis_error(m, kTwoPoles), 1e-10 * real_axis_size(kTwoPoles));
}

TEST(MultipoleFit, PolynomialOnly) {
    const std::vector<double> xi = uniform_axis(10);
    std::vector<cplx> f;
    for (double x : xi) f.push_back(0.7 - 0.2 * cplx(0.0, x));
    MultipoleModel m(0, settings([](ACConfig& c) { c.convergence_tol = 0.0; c.max_iterations = 50; }));
    m.fit(xi, f);
    EXPECT_EQ(m.n_poles(), 0u);
    EXPECT_NEAR(m.polynomial()[0], 0.7, 1e-12);
    EXPECT_NEAR(m.polynomial()[1], -0.2, 1e-12);
    EXPECT_LT(m.cross_validation_error(), 1e-11);
}

TEST(MultipoleFit, CleanUpAndMerge) {
    struct Case {
        const char* name;
        std::vector<cplx> poles, residues;
        std::vector<cplx> want_poles, want_residues;
    };
    const std::vector<Case> cases = {
        {"mirrored into the lower-left quadrant",
         {cplx(0.3, 0.2), cplx(-2.0, -0.005), cplx(-5.0, 0.0)},
         {1.0, 2.0, 3.0},
         {cplx(-5.0, -0.01), cplx(-2.0, -0.01), cplx(-0.3, -0.2)},
         {3.0, 2.0, 1.0}},
        {"close pair joined at the residue-weighted centre",  // tau = 0.4 * 2 / 2
         {cplx(-1.0, -0.5), cplx(-1.05, -0.5), cplx(-3.0, -0.5)},
         {1.0, cplx(0.0, 3.0), 0.5},
         {cplx(-3.0, -0.5), cplx(-1.0375, -0.5)},
         {0.5, cplx(1.0, 3.0)}},
        {"close pair without weight removed", {cplx(-1.0, -0.5), cplx(-1.05, -0.5)}, {0.0, 0.0}, {}, {}},
        {"distances from the pole that opened the cluster",  // tau = 0.1: 0-1 and 1-2 close, 0-2 not
         {cplx(-1.0, -0.5), cplx(-1.08, -0.5), cplx(-1.16, -0.5)},
         {1.0, 1.0, 1.0},
         {cplx(-1.16, -0.5), cplx(-1.04, -0.5)},
         {1.0, 2.0}},
    };
    for (const Case& c : cases) {
        MultipoleModel m(0, ACConfig{});
        MultipoleModelProbe::set(m, c.poles, c.residues);
        MultipoleModelProbe::clean_up_and_merge(m);
        ASSERT_EQ(m.n_poles(), c.want_poles.size()) << c.name;
        const auto [poles, residues] = m.get_poles_residues();
        ASSERT_EQ(poles.size(), c.want_poles.size()) << c.name;
        for (std::size_t k = 0; k < poles.size(); ++k) {
            EXPECT_NEAR(std::abs(poles[k] - c.want_poles[k]), 0.0, 1e-15) << c.name << " " << k;
            EXPECT_NEAR(std::abs(residues[k] - c.want_residues[k]), 0.0, 1e-15) << c.name << " " << k;
        }
    }
}

TEST(MultipoleFit, CrossValidationSplits) {
    const std::vector<double> xi = uniform_axis(10);
    const std::vector<cplx> f = sample(kOnePole, xi);
    const auto fitted = [&](std::size_t n, auto&& change) {
        MultipoleModel m(1, settings(change));
        m.fit(std::vector<double>(xi.begin(), xi.begin() + n), std::vector<cplx>(f.begin(), f.begin() + n));
        return m.cross_validation_error();
    };
    EXPECT_EQ(fitted(6, [](ACConfig&) {}), 0.0);  // n_test = 1: no split
    const double seven = fitted(7, [](ACConfig&) {});
    EXPECT_GT(seven, 0.0);  // n_test = 2: real splits, each fitted on five points
    EXPECT_LT(seven, 1e-2);
    // No splits at all: +inf, never the NaN of 0/0 that a model selection could pick.
    EXPECT_EQ(fitted(10, [](ACConfig& c) { c.cv_iterations = 0; }), kInf);
}

TEST(MultipoleFit, ShareAboveOneHoldsOutEverySample) {
    // Without poles nothing needs training points: the polynomial stays at zero and each split's error is
    // the root mean square of the samples.
    MultipoleModel m(0, settings([](ACConfig& c) { c.cv_fraction = 2.0; }));
    m.fit({0.1, 0.2, 0.3}, {cplx(0.0, 2.0), cplx(2.0, 0.0), cplx(-2.0, 0.0)});
    EXPECT_DOUBLE_EQ(m.cross_validation_error(), 2.0);
    MultipoleModel one(1, settings([](ACConfig& c) { c.cv_fraction = 2.0; }));
    EXPECT_EQ(error_text([&] { one.fit({0.1, 0.2, 0.3}, {1.0, 1.0, 1.0}); }),
              "Invalid input: Need at least 2 points for 1 poles");
}

// ---- refusals, and failures that leave the model as it was ------------------------------------------

TEST(MultipoleFit, RefusalsLeaveTheModelUnchanged) {
    const std::vector<double> xi10 = uniform_axis(10);
    const std::vector<cplx> f10 = sample(kOnePole, xi10);
    std::vector<cplx> nan_f = f10, inf_f = f10;
    nan_f[3] = cplx(kNaN, 0.0);
    inf_f[9] = cplx(1.0, -kInf);
    std::vector<double> nan_xi = xi10, inf_xi = xi10;
    nan_xi[0] = kNaN;
    inf_xi[5] = kInf;
    struct Case {
        const char* name;
        std::size_t n_poles;
        double cv_fraction;
        std::vector<double> xi;
        std::vector<cplx> f;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"lengths differ", 1, 0.3, {0.1, 0.2, 0.3}, {1.0, 2.0}, "Invalid input: Data size mismatch: 3 vs 2"},
        {"lengths differ before finiteness", 1, 0.3, {kNaN}, {}, "Invalid input: Data size mismatch: 1 vs 0"},
        {"too few points", 2, 0.3, {0.1, 0.2, 0.3}, {1.0, 2.0, 3.0}, "Invalid input: Need at least 4 points for 2 poles"},
        {"NaN value", 1, 0.3, xi10, nan_f, "Invalid input: Data contains non-finite values"},
        {"infinite value", 1, 0.3, xi10, inf_f, "Invalid input: Data contains non-finite values"},
        {"NaN frequency", 1, 0.3, nan_xi, f10, "Invalid input: Data contains non-finite values"},
        {"infinite frequency", 1, 0.3, inf_xi, f10, "Invalid input: Data contains non-finite values"},
        // The full-data fit succeeds, the first split has no training points.
        {"split without training points", 1, 1.0, xi10, f10, "Invalid input: Need at least 2 points for 1 poles"},
    };
    for (const Case& c : cases) {
        MultipoleModel m(c.n_poles, settings([&](ACConfig& s) { s.cv_fraction = c.cv_fraction; }));
        std::vector<cplx> poles, residues;
        for (std::size_t k = 0; k < c.n_poles; ++k) {
            poles.emplace_back(-1.0 - static_cast<double>(k), -0.5);
            residues.emplace_back(0.5, 0.25);
        }
        MultipoleModelProbe::set(m, poles, residues, {0.125, -0.0625}, 0.75);
        const std::string before = m.fmt();
        EXPECT_EQ(error_text([&] { m.fit(c.xi, c.f); }), c.text) << c.name;
        EXPECT_EQ(m.fmt(), before) << c.name;
    }
    MultipoleModel four(2, ACConfig{});  // n = 2m is enough
    EXPECT_NO_THROW(four.fit({0.1, 0.2, 0.3, 0.4}, sample(kOnePole, {0.1, 0.2, 0.3, 0.4})));
}

TEST(MultipoleFit, DataItCannotReachAreRefused) {
    // Functions whose poles lie where the model may not put one (right of the imaginary axis, above the
    // real axis, within 0.01 below it): the poles the iteration finds fit the samples to rounding, the
    // model's own do not, and the fit fails instead of reporting success. The model stays as it was.
    struct Case {
        const char* name;
        std::vector<Term> terms;
    };
    const std::vector<Case> cases = {
        {"a pole right of the imaginary axis", {kTwoPoles[0], {cplx(0.8, -0.3), cplx(0.7, 0.0)}}},
        {"a pole above the real axis", {{cplx(-0.5, 0.3), cplx(0.8, -0.1)}}},
        {"a pole 0.002 below the real axis", {kTwoPoles[1], {cplx(-0.5, -0.002), cplx(0.1, 0.0)}}},
    };
    const std::vector<double> xi = uniform_axis(40);
    for (const Case& c : cases) {
        MultipoleModel m(c.terms.size(), ACConfig{});
        const std::string before = m.fmt();
        try {
            m.fit(xi, sample(c.terms, xi));
            ADD_FAILURE() << c.name << ": fitted, " << real_axis_error(m, c.terms) << " off on the real axis";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::ConvergenceFailed) << c.name;
            EXPECT_EQ(e.text().rfind("Convergence failed: Multipole fit cannot reach its data with poles at Re p <= 0 "
                                     "and Im p <= -0.01: relative misfit ",
                                     0),
                      0u)
                << e.text();
            EXPECT_NE(e.text().find(" with the poles the iteration found"), std::string::npos) << e.text();
        }
        EXPECT_EQ(m.fmt(), before) << c.name;
    }
}

TEST(MultipoleFit, RejectedNonFiniteStepRestoresTheParameters) {
    // The frequency 1e200 makes the normal matrix and the gradient overflow, so the first step is NaN.
    // Rejecting it must restore the parameters exactly (not subtract a NaN step) and end the iteration
    // (a limit of 2^64 - 1 iterations would otherwise never be reached).
    const std::vector<double> xi = {1.0, 2.0, 1e200};
    const std::vector<cplx> f(3, cplx(0.0, 1e120));
    MultipoleModel m(0, settings([](ACConfig& c) { c.max_iterations = std::numeric_limits<std::uint64_t>::max(); }));
    m.fit(xi, f);
    EXPECT_EQ(m.polynomial(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(m.evaluate_point(cplx(0.0, 1.0)), cplx(0.0, 0.0));
}

TEST(MultipoleFit, NonFiniteCostEndsTheIteration) {
    // |f|^2 overflows: the cost is +inf from the start and so is that of every step; the first rejected
    // step ends the iteration.
    MultipoleModel m(0, settings([](ACConfig& c) { c.max_iterations = std::numeric_limits<std::uint64_t>::max(); }));
    m.fit({1.0, 2.0, 3.0}, std::vector<cplx>(3, cplx(1e200, 0.0)));
    EXPECT_EQ(m.polynomial(), (std::vector<double>{0.0, 0.0}));
}

TEST(MultipoleFit, RefitStartsFromThePreviousPolynomial) {
    const std::vector<double> xi = gl_axis(30, 0.5);
    std::vector<cplx> f = sample(kOnePole, xi);
    for (std::size_t i = 0; i < xi.size(); ++i) f[i] += 0.4;  // a constant that c0 must take up
    MultipoleModel m(1, settings([](ACConfig& c) { c.max_iterations = 0; }));
    m.fit(xi, f);
    EXPECT_EQ(m.polynomial(), (std::vector<double>{0.0, 0.0}));  // no iteration: untouched
    MultipoleModel iterated(1, ACConfig{});
    iterated.fit(xi, f);
    EXPECT_NEAR(iterated.polynomial()[0], 0.4, 1e-6);
    MultipoleModelProbe::set(m, m.poles(), m.residues(), iterated.polynomial(), m.cross_validation_error());
    m.fit(xi, f);  // still no iteration: the polynomial of the state before is kept
    EXPECT_EQ(m.polynomial(), iterated.polynomial());
}
