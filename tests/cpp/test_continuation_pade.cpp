// The Padé continuation model: the continued fraction through its support points, the poles and
// residues of the fitted function, the cross-validation error, the refusals (which leave the model as
// it was), the batch evaluation on the pool and the debug text.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "continuation/pade.hpp"

using tavrel::CoreError;
using tavrel::cplx;
using tavrel::continuation::ACConfig;
using tavrel::continuation::PadeModel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const cplx I(0.0, 1.0);

// f(z) = c + sum_k r_k / (z - p_k).
struct PoleSum {
    cplx c;
    std::vector<cplx> p, r;
    cplx operator()(cplx z) const {
        cplx v = c;
        for (std::size_t k = 0; k < p.size(); ++k) v += r[k] / (z - p[k]);
        return v;
    }
};

// Poles below the real axis, between 0.03 and 0.4 away from it.
const PoleSum kFourPoles{0.0, {0.3 - 0.05 * I, -0.7 - 0.1 * I, 1.2 - 0.2 * I, -1.5 - 0.03 * I},
                         {0.2, 0.5, 0.3 + 0.1 * I, 0.15}};
const PoleSum kEightPoles{0.05,
                          {0.2 - 0.02 * I, -0.4 - 0.05 * I, 0.8 - 0.1 * I, -1.1 - 0.3 * I, 1.7 - 0.4 * I,
                           -2.5 - 0.15 * I, 3.3 - 0.8 * I, -4.0 - 0.6 * I},
                          {0.1, 0.35, 0.2 + 0.05 * I, 0.4, 0.25 - 0.1 * I, 0.6, 0.3, 0.45}};

// n points of the map x0 (1 + t) / (1 - t) of an even spread of t in (-1, 1): dense near 0, reaching far.
std::vector<double> axis_grid(std::size_t n, double x0 = 0.5) {
    std::vector<double> xi(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = -1.0 + (2.0 * static_cast<double>(k) + 1.0) / static_cast<double>(n);
        xi[k] = x0 * (1.0 + t) / (1.0 - t);
    }
    return xi;
}

std::vector<cplx> sample(const PoleSum& f, const std::vector<double>& xi) {
    std::vector<cplx> v;
    for (double x : xi) v.push_back(f(cplx(0.0, x)));
    return v;
}

ACConfig settings(double cv_fraction = 0.3, std::uint64_t cv_iterations = 5) {
    ACConfig c;
    c.cv_fraction = cv_fraction;
    c.cv_iterations = cv_iterations;
    return c;
}

PadeModel fitted(std::uint64_t m, std::uint64_t n, const std::vector<double>& xi, const std::vector<cplx>& f,
                 const ACConfig& config = settings()) {
    PadeModel model(m, n, config);
    model.fit(xi, f);
    return model;
}

double rel(cplx got, cplx want) { return std::abs(got - want) / std::abs(want); }

std::string fit_error(PadeModel& model, const std::vector<double>& xi, const std::vector<cplx>& f) {
    try {
        model.fit(xi, f);
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
        return e.text();
    }
    return "no error";
}

}  // namespace

TEST(PadeModel, UnfittedModelIsZeroWithoutPoles) {
    const PadeModel model(2, 2, settings());
    for (cplx z : {cplx(0.0, 0.0), cplx(1.5, 0.01), cplx(-3.0, 7.0)}) {
        EXPECT_EQ(model.evaluate_point(z), cplx(0.0, 0.0));
        EXPECT_EQ(model.evaluate_rational(z), cplx(0.0, 0.0));
    }
    EXPECT_EQ(model.cross_validation_error(), kInf);
    EXPECT_EQ(model.numerator_coeffs().size(), 3u);
    EXPECT_EQ(model.denominator_coeffs().size(), 3u);
    EXPECT_EQ(model.thiele_coeffs().size(), 5u);
    EXPECT_EQ(model.support_points().size(), 5u);
    // The zero function has no poles, so nothing can make it unstable.
    EXPECT_TRUE(model.get_poles_residues().first.empty());
    EXPECT_TRUE(model.get_poles_residues().second.empty());
    EXPECT_TRUE(model.stability_check());
}

// The fraction through M+N+1 points is of type [ceil((M+N)/2) / floor((M+N)/2)] whatever the split of
// M+N: its polynomials and poles are those of that type.
TEST(PadeModel, FractionTypeFollowsThePointCount) {
    struct Case {
        std::uint64_t m, n;
        std::size_t p_len, q_len;
    };
    for (const Case& c : {Case{1, 3, 3, 3}, Case{3, 0, 3, 2}, Case{0, 1, 2, 1}, Case{4, 3, 5, 4}}) {
        const std::vector<double> xi = axis_grid(c.m + c.n + 1);
        const PadeModel model = fitted(c.m, c.n, xi, sample(kFourPoles, xi));
        EXPECT_EQ(model.numerator_coeffs().size(), c.p_len);
        EXPECT_EQ(model.denominator_coeffs().size(), c.q_len);
        EXPECT_EQ(model.get_poles_residues().first.size(), c.q_len - 1) << c.m << "/" << c.n;
        for (std::size_t k = 0; k < xi.size(); ++k)
            EXPECT_LT(rel(model.evaluate_rational(I * xi[k]), sample(kFourPoles, xi)[k]), 1e-10);
    }
}

// Hand-computed fractions. [1/1] through (i, 1), (2i, 2), (3i, 4): a_1 = i / (2 - 1) = i,
// a_2 = (3i - 2i) / (2i/3 - i) = -3, the function (-2z - 2i) / (z - 5i) = (0.4 - 0.4i z) / (1 + 0.2i z)
// with its pole at 5i and residue P(5i) / Q'(5i) = -12i (Q = z - 5i).
TEST(PadeModel, SmallFractionsByHand) {
    const PadeModel m11 = fitted(1, 1, {1.0, 2.0, 3.0}, {1.0, 2.0, 4.0});
    const std::vector<cplx> a{1.0, I, -3.0};
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(m11.thiele_coeffs()[k] - a[k]), 0.0, 1e-15);
    EXPECT_EQ(m11.support_points(), (std::vector<cplx>{I, 2.0 * I, 3.0 * I}));
    for (auto [z, v] : {std::pair{I, cplx(1.0)}, {2.0 * I, 2.0}, {3.0 * I, 4.0}, {-I, (2.0 * I - 2.0 * I) / (-6.0 * I)},
                        {cplx(1.0, 0.5), (-2.0 - 3.0 * I) / cplx(1.0, -4.5)}}) {
        EXPECT_NEAR(std::abs(m11.evaluate_point(z) - v), 0.0, 1e-14) << z;
        EXPECT_NEAR(std::abs(m11.evaluate_rational(z) - v), 0.0, 1e-14) << z;
    }
    EXPECT_NEAR(std::abs(m11.numerator_coeffs()[0] - 0.4), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(m11.numerator_coeffs()[1] + 0.4 * I), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(m11.denominator_coeffs()[0] - 1.0), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(m11.denominator_coeffs()[1] - 0.2 * I), 0.0, 1e-15);
    const auto [poles, residues] = m11.get_poles_residues();
    ASSERT_EQ(poles.size(), 1u);
    EXPECT_NEAR(std::abs(poles[0] - 5.0 * I), 0.0, 1e-13);
    EXPECT_NEAR(std::abs(residues[0] + 12.0 * I), 0.0, 1e-12);
    EXPECT_EQ(m11.cross_validation_error(), 0.0);  // 3 x 0.3 < 2 held-out samples

    // [1/0] through (i, 1), (2i, 3): the line 1 - 2i (z - i), value 2 at 1.5i; no poles.
    const PadeModel m10 = fitted(1, 0, {1.0, 2.0}, {1.0, 3.0});
    EXPECT_EQ(m10.thiele_coeffs(), (std::vector<cplx>{1.0, 0.5 * I}));
    EXPECT_NEAR(std::abs(m10.evaluate_point(1.5 * I) - 2.0), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(m10.evaluate_rational(1.5 * I) - 2.0), 0.0, 1e-15);
    EXPECT_TRUE(m10.get_poles_residues().first.empty());

    // [0/0]: the first sample; later samples only enter the cross-validation.
    const PadeModel m00 = fitted(0, 0, {0.5, 1.0, 2.0}, {cplx(2.0, -1.0), 7.0, 9.0});
    EXPECT_EQ(m00.evaluate_point(cplx(3.0, 0.1)), cplx(2.0, -1.0));

    // Constant data: every difference vanishes, the fraction is the constant and has no poles.
    const PadeModel flat = fitted(2, 2, axis_grid(5), std::vector<cplx>(5, cplx(0.3, -0.2)));
    EXPECT_EQ(flat.thiele_coeffs(), (std::vector<cplx>{cplx(0.3, -0.2), 0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(flat.evaluate_point(cplx(1.0, 0.01)), cplx(0.3, -0.2));
    EXPECT_TRUE(flat.get_poles_residues().first.empty());
}

// The fraction reproduces every support point, for fractions of every order up to the number of
// degrees of freedom of the sampled function, and P/Q is the same function as the fraction.
TEST(PadeModel, InterpolatesEverySupportPoint) {
    struct Case {
        const PoleSum* f;
        std::uint64_t m, n;
    };
    for (const Case& c : {Case{&kFourPoles, 1, 1}, Case{&kFourPoles, 2, 2}, Case{&kFourPoles, 3, 3},
                          Case{&kFourPoles, 4, 3}, Case{&kEightPoles, 5, 5}, Case{&kEightPoles, 7, 7},
                          Case{&kEightPoles, 8, 7}}) {
        const std::vector<double> xi = axis_grid(c.m + c.n + 1);
        const std::vector<cplx> f = sample(*c.f, xi);
        const PadeModel model = fitted(c.m, c.n, xi, f);
        for (std::size_t k = 0; k < xi.size(); ++k)
            EXPECT_LT(rel(model.evaluate_point(cplx(0.0, xi[k])), f[k]), 1e-10) << c.m << "/" << c.n << " point " << k;
        for (cplx z : {cplx(0.0, 0.3), cplx(0.5, 0.2), cplx(-1.0, 1.0), cplx(2.0, 3.0)})
            EXPECT_LT(rel(model.evaluate_rational(z), model.evaluate_point(z)), 1e-10) << c.m << "/" << c.n << " " << z;
    }
}

// A function that is itself [k/k] is recovered: the fit's poles and residues are the function's.
TEST(PadeModel, RecoversThePolesOfARationalFunction) {
    struct Case {
        PoleSum f;
        std::uint64_t order;
    };
    const std::vector<Case> cases{
        {{0.1, {0.4 - 0.02 * I}, {0.3}}, 1},
        {{-0.2, {0.6 - 0.05 * I, -1.3 - 0.2 * I}, {0.25 + 0.05 * I, 0.8}}, 2},
        {{0.0, {0.2 - 0.03 * I, -0.9 - 0.1 * I, 2.0 - 0.5 * I}, {0.1, 0.5, 0.2 - 0.1 * I}}, 3},
    };
    for (const Case& c : cases) {
        const std::vector<double> xi = axis_grid(2 * c.order + 1);
        const PadeModel model = fitted(c.order, c.order, xi, sample(c.f, xi));
        const auto [poles, residues] = model.get_poles_residues();
        ASSERT_EQ(poles.size(), c.order);
        for (std::size_t k = 0; k < c.order; ++k) {
            // Reported nearest to the real axis first.
            std::size_t j = 0;
            while (j < c.f.p.size() && std::abs(c.f.p[j] - poles[k]) > 1e-6) ++j;
            ASSERT_LT(j, c.f.p.size()) << poles[k];
            EXPECT_LT(std::abs(poles[k] - c.f.p[j]), 1e-10) << poles[k];
            EXPECT_LT(rel(residues[k], c.f.r[j]), 1e-9) << residues[k];
            if (k > 0) EXPECT_LE(std::abs(poles[k - 1].imag()), std::abs(poles[k].imag()));
        }
        // Off the axis and near the real axis, the fit is the function.
        for (cplx z : {cplx(0.5, 0.01), cplx(-1.0, 0.01), cplx(3.0, 0.5)})
            EXPECT_LT(rel(model.evaluate_point(z), c.f(z)), 1e-8) << z;
    }
}

// Stability judges the poles of the fit: the nearest one lies 0.02 below the real axis.
TEST(PadeModel, StabilityOfTheFittedPoles) {
    const PoleSum f{0.0, {0.3 - 0.02 * I, -1.0 - 0.4 * I}, {0.2, 0.5}};
    const std::vector<double> xi = axis_grid(5);
    struct Case {
        double threshold;
        std::uint64_t max_poles;
        std::size_t n_poles;
        bool stable;
    };
    for (const Case& c : {Case{1e-3, 20, 2, true}, Case{0.019, 20, 2, true}, Case{0.021, 20, 2, false},
                          Case{0.021, 1, 1, false}, Case{0.5, 0, 0, true}}) {
        ACConfig config = settings();
        config.stability_threshold = c.threshold;
        config.max_poles = c.max_poles;
        const PadeModel model = fitted(2, 2, xi, sample(f, xi), config);
        const auto [poles, residues] = model.get_poles_residues();
        EXPECT_EQ(poles.size(), c.n_poles);
        EXPECT_EQ(residues.size(), c.n_poles);
        if (c.n_poles > 0) EXPECT_LT(std::abs(poles[0] - f.p[0]), 1e-10);  // the nearest pole comes first
        EXPECT_EQ(model.stability_check(), c.stable) << c.threshold << " " << c.max_poles;
    }
    // A residue of modulus 1e10 or more is unstable.
    for (auto [r, stable] : {std::pair{1e9, true}, {2e10, false}}) {
        const PoleSum g{0.0, {0.5 - 0.3 * I}, {r}};
        EXPECT_EQ(fitted(1, 1, axis_grid(3), sample(g, axis_grid(3))).stability_check(), stable) << r;
    }
}

// The [3/3] fraction through seven samples of kFourPoles is the unique [3/3] rational interpolant; the
// reference values are PySCF's continued fraction through the same samples, evaluated off the axis:
//   import numpy as np
//   from pyscf.gw.utils.ac_grid import thiele_ndarray
//   p = np.array([0.3-0.05j, -0.7-0.1j, 1.2-0.2j, -1.5-0.03j]); r = np.array([0.2, 0.5, 0.3+0.1j, 0.15])
//   xi = np.array([0.05, 0.15, 0.35, 0.7, 1.3, 2.5, 5.0]); zn = 1j * xi
//   fn = (r[None, :] / (zn[:, None] - p[None, :])).sum(axis=1)
//   a = thiele_ndarray(fn, zn)
//   def cf(z):  # a0 / (1 + a1 (z - z0) / (1 + ... a_{n-1} (z - z_{n-2})))
//       x = 0j
//       for k in range(len(a) - 1, 0, -1): x = a[k] * (z - zn[k - 1]) / (1 + x)
//       return a[0] / (1 + x)
//   for z in [0.5 + 0.01j, -1.0 + 0.01j, 0.25j, 3.0j, 2.0 + 0.5j]: print(z, cf(z))
TEST(PadeModel, AgreesWithPyscfThieleInterpolant) {
    const std::vector<double> xi{0.05, 0.15, 0.35, 0.7, 1.3, 2.5, 5.0};
    const PadeModel model = fitted(3, 3, xi, sample(kFourPoles, xi));
    const std::vector<std::pair<cplx, cplx>> reference{
        {cplx(0.5, 0.01), cplx(0.4146408277699934, -0.2443436047544408)},
        {cplx(-1.0, 0.01), cplx(-1.5942718064828563, -1.4114812920605215)},
        {cplx(0.0, 0.25), cplx(0.14292788403234835, -0.79286370547717)},
        {cplx(0.0, 3.0), cplx(0.04462967865136579, -0.35087175305299984)},
        {cplx(2.0, 0.5), cplx(0.5626049132234389, -0.21760764109220318)},
    };
    for (const auto& [z, v] : reference) {
        EXPECT_LT(rel(model.evaluate_point(z), v), 1e-10) << z;
        EXPECT_LT(rel(model.evaluate_rational(z), v), 1e-10) << z;
    }
}

TEST(PadeModel, RefusalsLeaveTheModelAsItWas) {
    const std::vector<double> xi = axis_grid(7);
    const std::vector<cplx> f = sample(kFourPoles, xi);
    PadeModel model = fitted(2, 2, xi, f, settings(0.0));
    const std::string before = model.fmt();
    const auto poles_before = model.get_poles_residues();
    const double nan = std::nan("");

    struct Case {
        std::vector<double> xi;
        std::vector<cplx> f;
        std::string text;
    };
    std::vector<double> xi_inf = xi, xi_nan = xi;
    xi_inf[6] = kInf;  // a sample beyond the support points counts too
    xi_nan[0] = nan;
    std::vector<cplx> f_nan = f, f_inf = f;
    f_nan[2] = cplx(0.0, nan);
    f_inf[4] = cplx(-kInf, 0.0);
    const std::string non_finite = "Invalid input: Data contains non-finite values";
    const std::vector<Case> cases{
        {axis_grid(10), sample(kFourPoles, axis_grid(9)), "Invalid input: Data size mismatch: 10 vs 9"},
        {axis_grid(4), sample(kFourPoles, axis_grid(4)), "Invalid input: Need at least 5 points for [2/2] Padé, got 4"},
        {xi_inf, f, non_finite},
        {xi_nan, f, non_finite},
        {xi, f_nan, non_finite},
        {xi, f_inf, non_finite},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_error(model, c.xi, c.f), c.text);
        EXPECT_EQ(model.fmt(), before);
        EXPECT_EQ(model.get_poles_residues(), poles_before);
    }
    PadeModel m55(5, 5, settings());
    EXPECT_EQ(fit_error(m55, axis_grid(10), sample(kFourPoles, axis_grid(10))),
              "Invalid input: Need at least 11 points for [5/5] Padé, got 10");
    EXPECT_EQ(m55.fmt(), PadeModel(5, 5, settings()).fmt());
}

TEST(PadeModel, CrossValidationError) {
    const PoleSum f = kEightPoles;
    struct Case {
        std::uint64_t order;
        std::size_t n;
        double cv_fraction;
        std::uint64_t cv_iterations;
        double expect;  // NaN: finite and positive
    };
    const double finite = std::nan("");
    for (const Case& c : {Case{1, 6, 0.3, 5, 0.0}, Case{1, 7, 0.3, 5, finite}, Case{5, 11, 0.3, 5, kInf},
                          Case{5, 14, 0.3, 5, kInf}, Case{5, 15, 0.3, 5, finite}, Case{1, 10, 0.3, 0, kInf},
                          Case{1, 10, 0.0, 5, 0.0}, Case{1, 10, -0.5, 5, 0.0}, Case{1, 10, std::nan(""), 5, 0.0},
                          Case{1, 10, 1.0, 5, kInf}, Case{1, 10, 1.5, 5, kInf}, Case{1, 10, 0.1999, 5, 0.0}}) {
        const std::vector<double> xi = axis_grid(c.n);
        const PadeModel model = fitted(c.order, c.order, xi, sample(f, xi), settings(c.cv_fraction, c.cv_iterations));
        const double e = model.cross_validation_error();
        if (std::isnan(c.expect))
            EXPECT_TRUE(std::isfinite(e) && e > 0.0) << c.order << " " << c.n << ": " << e;
        else
            EXPECT_EQ(e, c.expect) << c.order << " " << c.n << " " << c.cv_fraction;
    }

    // Data that is itself [1/1]: every refit recovers it, whatever the split.
    const PoleSum one{0.1, {0.4 - 0.02 * I}, {0.3}};
    EXPECT_LT(fitted(1, 1, axis_grid(12), sample(one, axis_grid(12))).cross_validation_error(), 1e-12);
    // Constant data: every split scores 0.
    EXPECT_EQ(fitted(2, 2, axis_grid(12), std::vector<cplx>(12, 0.7)).cross_validation_error(), 0.0);

    // [0/0] on data that is 1 everywhere but 1 + 0.6i at one point: a split's refit is the constant 1 or
    // 1 + 0.6i, so its error sqrt(sum |v - y|^2 / 3) over the three held-out samples is 0 (the spike
    // in neither), 0.6 / sqrt(3) (the spike held out) or 0.6 (the spike is the refit's constant); the
    // mean of five splits is (a 0.6 / sqrt(3) + b 0.6) / 5 with a + b <= 5.
    std::vector<cplx> spike(10, 1.0);
    spike[4] = cplx(1.0, 0.6);
    for (int rep = 0; rep < 20; ++rep) {
        const double e = fitted(0, 0, axis_grid(10), spike).cross_validation_error();
        bool found = false;
        for (int a = 0; a <= 5; ++a)
            for (int b = 0; a + b <= 5; ++b)
                found = found || std::abs(e - (a * 0.6 / std::sqrt(3.0) + b * 0.6) / 5.0) < 1e-14;
        EXPECT_TRUE(found) << e;
    }
    // Coefficients come from the first samples only; later samples change the cross-validation error.
    const std::vector<double> xi = axis_grid(10);
    std::vector<cplx> g = sample(f, xi);
    const PadeModel a = fitted(2, 2, xi, g, settings(0.0));
    g[8] += 5.0;
    const PadeModel b = fitted(2, 2, xi, g, settings(0.0));
    EXPECT_EQ(a.fmt(), b.fmt());
}

TEST(PadeModel, EvaluateSerialAndOnThePool) {
    const std::vector<double> xi = axis_grid(11);
    const std::vector<cplx> f = sample(kEightPoles, xi);
    ACConfig serial_config = settings();
    serial_config.parallel = false;
    const PadeModel parallel = fitted(5, 5, xi, f);
    const PadeModel serial = fitted(5, 5, xi, f, serial_config);
    for (std::size_t m : {0u, 1u, 100u, 101u, 1000u}) {
        std::vector<cplx> z(m);
        for (std::size_t k = 0; k < m; ++k) z[k] = cplx(-3.0 + 6.0 * static_cast<double>(k) / 997.0, 0.01);
        const std::vector<cplx> a = parallel.evaluate(z), b = serial.evaluate(z);
        ASSERT_EQ(a.size(), m);
        EXPECT_EQ(a, b);
        for (std::size_t k = 0; k < m; ++k) EXPECT_EQ(a[k], parallel.evaluate_point(z[k])) << k;
    }
}

TEST(PadeModel, CloneIsIndependent) {
    const std::vector<double> xi = axis_grid(7);
    PadeModel model = fitted(2, 2, xi, sample(kFourPoles, xi), settings(0.0));
    const std::unique_ptr<tavrel::continuation::ContinuationModel> copy = model.clone_box();
    const std::string text = model.fmt();
    EXPECT_EQ(copy->fmt(), text);
    model.fit(xi, sample(kEightPoles, xi));
    EXPECT_NE(model.fmt(), text);
    EXPECT_EQ(copy->fmt(), text);
    EXPECT_LT(rel(copy->evaluate_point(I * xi[3]), kFourPoles(I * xi[3])), 1e-12);
    // A refit of the copy leaves the source alone as well.
    const std::string refitted = model.fmt();
    copy->fit(xi, std::vector<cplx>(7, 1.0));
    EXPECT_EQ(model.fmt(), refitted);
}

TEST(PadeModel, DebugText) {
    const std::string config =
        "ACConfig { model_selection: Multipole, max_poles: 20, max_pade_order: (15, 15), cv_fraction: 0.3, "
        "cv_iterations: 5, regularization: 1e-10, stability_threshold: 0.001, convergence_tol: 1e-8, "
        "max_iterations: 1000, eta: 0.01, parallel: true }";
    const std::string zero = "Complex { re: 0.0, im: 0.0 }";
    EXPECT_EQ(PadeModel(0, 0, ACConfig{}).fmt(),
              "PadeModel { numerator_order: 0, denominator_order: 0, numerator_coeffs: [" + zero +
                  "], denominator_coeffs: [" + zero + "], thiele_coeffs: [" + zero + "], support_points: [" + zero +
                  "], cv_error: inf, config: " + config + " }");
    EXPECT_EQ(fitted(0, 0, {2.0}, {cplx(1.5, -0.25)}, ACConfig{}).fmt(),
              "PadeModel { numerator_order: 0, denominator_order: 0, numerator_coeffs: [Complex { re: 1.5, im: "
              "-0.25 }], denominator_coeffs: [Complex { re: 1.0, im: 0.0 }], thiele_coeffs: [Complex { re: 1.5, "
              "im: -0.25 }], support_points: [Complex { re: 0.0, im: 2.0 }], cv_error: 0.0, config: " +
                  config + " }");
}
