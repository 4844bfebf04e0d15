/*
 * Checks the exciton analysis helpers against small hand-worked cases: a thin SVD with fixed sign
 * and completion conventions, NTO occupations and participation ratio, the dominant transition,
 * the amplitude heatmap, the order of argument checks, oscillator strengths, and the absorption
 * spectrum's line shapes and energy range. mat and vec build row-major arrays from flat values,
 * error_text collects a CoreError's text, and reconstruction_error measures how well U, s and Vt
 * rebuild the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bse/exciton.hpp"
#include "bse/optical.hpp"

using tavrel::ArrayD;
using tavrel::CoreError;
using tavrel::ViewD;
namespace bse = tavrel::bse;

namespace {

ArrayD mat(std::size_t r, std::size_t c, std::vector<double> v) { return ArrayD({r, c}, std::move(v)); }
ArrayD vec(std::vector<double> v) {
    const std::size_t n = v.size();
    return ArrayD({n}, std::move(v));
}

// The message text of the CoreError thrown by f (empty when nothing is thrown).
template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const CoreError& e) {
        return e.text();
    }
    return "";
}

// max |U diag(s) Vt - X|
double reconstruction_error(const bse::ThinSvd& d, const ArrayD& x) {
    const std::size_t m = x.shape(0), n = x.shape(1), k = d.s.size();
    double err = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double r = 0.0;
            for (std::size_t l = 0; l < k; ++l) r += d.u(i, l) * d.s[l] * d.vt(l, j);
            err = std::max(err, std::abs(r - x(i, j)));
        }
    return err;
}

}  // namespace

TEST(ThinSvd, EmptyShapes) {
    // With a zero dimension k = min(m, n) = 0, yet U and Vt keep the other extent: 3 x 0 gives U 3
    // x 0 and Vt 0 x 0.
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{3, 0}, {0, 4}, {0, 0}}) {
        const auto d = bse::thin_svd(ViewD(ArrayD({m, n})));
        EXPECT_EQ(d.u.shape(), (std::vector<std::size_t>{m, 0}));
        EXPECT_TRUE(d.s.empty());
        EXPECT_EQ(d.vt.shape(), (std::vector<std::size_t>{0, n}));
    }
}

TEST(ThinSvd, SmallCasesReconstructWithFixedSigns) {
    // [[-2]]: the sign sits on U, Vt stays positive.
    auto d = bse::thin_svd(ViewD(mat(1, 1, {-2})));
    EXPECT_EQ(d.u[0], -1.0);
    EXPECT_EQ(d.s[0], 2.0);
    EXPECT_EQ(d.vt[0], 1.0);

    // Identity: two equal singular values must give two different left vectors.
    const ArrayD eye = mat(2, 2, {1, 0, 0, 1});
    d = bse::thin_svd(ViewD(eye));
    EXPECT_EQ(d.u.vec(), eye.vec());
    EXPECT_EQ(d.vt.vec(), eye.vec());
    EXPECT_EQ(d.s, (std::vector<double>{1, 1}));

    // A negative diagonal entry: U carries the sign, so U diag(s) Vt is X again.
    const ArrayD x = mat(2, 2, {3, 0, 0, -1});
    d = bse::thin_svd(ViewD(x));
    // Singular values come out sorted, 3 then 1; with Vt the identity, U must be diag(1, -1).
    EXPECT_EQ(d.s, (std::vector<double>{3, 1}));
    EXPECT_EQ(d.vt.vec(), eye.vec());
    EXPECT_LT(reconstruction_error(d, x), 1e-15);

    // All zero: the vectors are completed by unit vectors in order.
    d = bse::thin_svd(ViewD(ArrayD({2, 3})));
    EXPECT_EQ(d.s, (std::vector<double>{0, 0}));
    EXPECT_EQ(d.u.vec(), eye.vec());
    EXPECT_EQ(d.vt.vec(), (std::vector<double>{1, 0, 0, 0, 1, 0}));
}

TEST(ThinSvd, RankDeficientAndStridedInputs) {
    // Rank one, 3 x 4, read through a transposed view of a 4 x 3 buffer.
    ArrayD buf({4, 3});
    const double r[3] = {1, -2, 0.5}, c[4] = {0.3, 0.1, -0.7, 0.2};
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 3; ++i) buf(j, i) = r[i] * c[j];
    // Strides are in bytes: 8 moves one view row (one buf column) and 24 = 3 * 8 one view column
    // (one buf row), so xt(i, j) is buf(j, i) = r[i] * c[j].
    const ViewD xt(buf.data(), {3, 4}, {8, 24});
    const ArrayD x = xt.to_owned();
    const auto d = bse::thin_svd(xt);
    EXPECT_LT(reconstruction_error(d, x), 1e-14);
    EXPECT_LT(d.s[1], 1e-14);
    EXPECT_LT(d.s[2], 1e-14);
    // U's columns and Vt's rows stay orthonormal even where the singular value is zero.
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) {
            double uu = 0.0;
            for (std::size_t i = 0; i < 3; ++i) uu += d.u(i, a) * d.u(i, b);
            double vv = 0.0;
            for (std::size_t j = 0; j < 4; ++j) vv += d.vt(a, j) * d.vt(b, j);
            EXPECT_NEAR(uu, a == b ? 1.0 : 0.0, 1e-14);
            EXPECT_NEAR(vv, a == b ? 1.0 : 0.0, 1e-14);
        }
}

TEST(ThinSvd, NonFiniteInputGivesNaN) {
    // One NaN entry spreads to every singular value and every U entry.
    const auto d = bse::thin_svd(ViewD(mat(2, 2, {1, std::nan(""), 0, 1})));
    for (double v : d.s) EXPECT_TRUE(std::isnan(v));
    for (double v : d.u.vec()) EXPECT_TRUE(std::isnan(v));
}

TEST(ExcitonPieces, OccupationsParticipationAndDominant) {
    // A zero total gives zero occupations, not NaN.
    EXPECT_EQ(bse::nto_occupations({0, 0}), (std::vector<double>{0, 0}));
    EXPECT_EQ(bse::nto_occupations({1, 1}), (std::vector<double>{0.5, 0.5}));
    using PR = std::vector<double>;
    // The first two cases match 1/sum(p^2): 1/(0.25 + 0.25) = 2 and 1/4 = 0.25. For 1e-8 that
    // would be 1e16, yet the result is 1.0, as it is for an empty list and for a NaN.
    EXPECT_EQ(bse::participation_ratio_from_occupations(PR{0.5, 0.5}), 2.0);
    EXPECT_EQ(bse::participation_ratio_from_occupations(PR{2.0}), 0.25);
    EXPECT_EQ(bse::participation_ratio_from_occupations(PR{1e-8}), 1.0);
    EXPECT_EQ(bse::participation_ratio_from_occupations(PR{}), 1.0);
    EXPECT_EQ(bse::participation_ratio_from_occupations(PR{std::nan("")}), 1.0);

    // The tie between (0, 1) and (1, 0) goes to the first in row order.
    auto d = bse::locate_dominant_transition(mat(2, 2, {0.1, 0.4, 0.4, 0.1}));
    EXPECT_EQ(d.i, 0u);
    EXPECT_EQ(d.a, 1u);
    EXPECT_EQ(d.weight, 0.4);
    // No entry is above 0: NaN compares false, -1 is lower and 0 is not larger, so the result is
    // (0, 0) with weight 0. The empty matrix also gives weight 0.
    d = bse::locate_dominant_transition(mat(1, 3, {std::nan(""), -1, 0}));
    EXPECT_EQ(d.i + d.a, 0u);
    EXPECT_EQ(d.weight, 0.0);
    d = bse::locate_dominant_transition(ArrayD({0, 3}));
    EXPECT_EQ(d.weight, 0.0);
}

TEST(ExcitonPieces, HeatmapLengthCheck) {
    const ArrayD v = vec({1, -2, 3, 0, 0.5, -1});
    const auto w = bse::amplitude_heatmap(ViewD(v), 2, 3);
    EXPECT_EQ(w.vec(), (std::vector<double>{1, 4, 9, 0, 0.25, 1}));
    EXPECT_EQ(error_text([&] { bse::amplitude_heatmap(ViewD(v), 2, 2); }),
              "Dimension mismatch: Eigenvector length 6 != nocc*nvirt = 4");
    // A product beyond 64 bits is refused and printed exactly.
    const std::size_t big = std::size_t{1} << 40;
    EXPECT_EQ(error_text([&] { bse::amplitude_heatmap(ViewD(v), big, big); }),
              "Dimension mismatch: Eigenvector length 6 != nocc*nvirt = 1208925819614629174706176");
}

TEST(ExcitonAnalysis, ChecksInOrder) {
    const ArrayD e = vec({0.1, 0.2, 0.3});
    const ArrayD x({7, 2});
    // Checks run in this order: eigenvalue count against columns, then rows against nocc*nvirt (2
    // * 3 = 6), then state_index against the root count.
    EXPECT_EQ(error_text([&] { bse::analyze_exciton(ViewD(e), ViewD(x), 2, 3, 0); }),
              "Dimension mismatch: Eigenvalues length 3 != eigenvectors columns 2");
    const ArrayD x3({7, 3});
    EXPECT_EQ(error_text([&] { bse::analyze_exciton(ViewD(e), ViewD(x3), 2, 3, 0); }),
              "Dimension mismatch: n_trans 7 != nocc*nvirt = 6");
    const ArrayD x6({6, 3});
    EXPECT_EQ(error_text([&] { bse::analyze_exciton(ViewD(e), ViewD(x6), 2, 3, 3); }),
              "Numerical error: state_index 3 >= n_roots 3");
}

TEST(OscillatorStrengths, MessagesAndWorkedValue) {
    const ArrayD e3 = vec({0.1, 0.2, 0.3});
    EXPECT_EQ(error_text([&] { bse::oscillator_strengths(ViewD(e3), ViewD(ArrayD({10, 2})), ViewD(ArrayD({10, 3}))); }),
              "Dimension mismatch: Eigenvalues length 3 != eigenvectors columns 2");
    const ArrayD e2 = vec({0.3, -2.0});
    EXPECT_EQ(error_text([&] { bse::oscillator_strengths(ViewD(e2), ViewD(ArrayD({10, 2})), ViewD(ArrayD({12, 3}))); }),
              "Dimension mismatch: Eigenvectors rows 10 != transition_dipoles rows 12");
    EXPECT_EQ(error_text([&] { bse::oscillator_strengths(ViewD(e2), ViewD(ArrayD({10, 2})), ViewD(ArrayD({10, 2}))); }),
              "Dimension mismatch: Transition dipoles must have 3 components (x,y,z), got 2");
    EXPECT_EQ(error_text([&] { bse::oscillator_strengths(ViewD(e2), ViewD(ArrayD({10, 2})), ViewD(ArrayD({10, 3}))); }),
              "Numerical error: Negative eigenvalue at index 1: -2 (BSE-TDA should give positive energies)");
    const ArrayD enan = vec({0.3, std::nan(""), -0.1});
    // The NaN at index 1 is reported before the negative value at index 2, so values are checked
    // one index at a time.
    EXPECT_EQ(error_text([&] { bse::oscillator_strengths(ViewD(enan), ViewD(ArrayD({4, 3})), ViewD(ArrayD({4, 3}))); }),
              "Numerical error: Non-finite eigenvalue at index 1: NaN");

    // The transition dipole is X^T d = (1, 2, 2) with squared length 9, and 4.5 = 2/3 * 0.75 * 9.
    const auto r = bse::oscillator_strengths(ViewD(vec({0.75})), ViewD(mat(1, 1, {1.0})), ViewD(mat(1, 3, {1, 2, 2})));
    EXPECT_EQ(r.f, (std::vector<double>{4.5}));
    EXPECT_EQ(r.f_sum, 4.5);
    EXPECT_EQ(r.dipoles.vec(), (std::vector<double>{1, 2, 2}));
}

TEST(AbsorptionSpectrum, WorkedValuesAndRange) {
    // g is 0.1 divided by 27.2114, the eV-per-hartree factor; the checks below show it acting as
    // the line width around E = 0.5.
    const double g = 0.1 / 27.2114;
    const ArrayD e = vec({0.5}), f = vec({1.0});
    auto s = bse::absorption_spectrum(ViewD(e), ViewD(f), std::nullopt, 3, 0.1, bse::LineShape::Lorentzian);
    EXPECT_DOUBLE_EQ(s.energies[0], 0.5 - 5 * g);
    EXPECT_DOUBLE_EQ(s.energies[2], 0.5 + 5 * g);
    // Lorentzian values fit g / ((w - E)^2 + g^2): 1/g at the centre and g / (25g^2 + g^2) =
    // 1/(26g) at E - 5g.
    EXPECT_DOUBLE_EQ(s.intensities[1], 1.0 / g);
    EXPECT_NEAR(s.intensities[0], 1.0 / (26 * g), 1e-9);
    s = bse::absorption_spectrum(ViewD(e), ViewD(f), std::nullopt, 3, 0.1, bse::LineShape::Gaussian);
    // Gaussian values fit exp(-(w - E)^2 / (2g^2)): 1 at the centre and exp(-25/2) at E - 5g.
    EXPECT_EQ(s.intensities[1], 1.0);
    EXPECT_NEAR(s.intensities[0], std::exp(-12.5), 1e-18);

    // A low line: the lower end is clamped at zero.
    s = bse::absorption_spectrum(ViewD(vec({0.01, 1.0})), ViewD(vec({1, 1})), std::nullopt, 2, 0.1,
                                 bse::LineShape::Lorentzian);
    EXPECT_EQ(s.energies[0], 0.0);
    // The upper end 1.198 equals 1.0 + 0.2 * (1.0 - 0.01).
    EXPECT_NEAR(s.energies[1], 1.198, 1e-15);

    EXPECT_EQ(error_text([&] {
                  bse::absorption_spectrum(ViewD(vec({1, 2, 3})), ViewD(vec({1, 2})), std::nullopt, 5, 0.1,
                                           bse::LineShape::Gaussian);
              }),
              "Dimension mismatch: Eigenvalues length 3 != oscillator_strengths length 2");
    // Nothing to derive a range from.
    for (auto v : {std::vector<double>{}, std::vector<double>{std::nan("")}}) {
        const ArrayD ev = vec(v), fv = vec(std::vector<double>(v.size(), 1.0));
        try {
            bse::absorption_spectrum(ViewD(ev), ViewD(fv), std::nullopt, 5, 0.1, bse::LineShape::Lorentzian);
            ADD_FAILURE() << "no error";
        } catch (const CoreError& err) {
            EXPECT_EQ(err.kind(), CoreError::Kind::InvalidInput);
        }
        // An explicit range needs no line: three points over [0, 1] give 0, 0.5 and 1.
        const auto ok = bse::absorption_spectrum(ViewD(ev), ViewD(fv), std::pair{0.0, 1.0}, 3, 0.1, bse::LineShape::Lorentzian);
        EXPECT_EQ(ok.energies, (std::vector<double>{0.0, 0.5, 1.0}));
    }
}

TEST(AbsorptionSpectrum, LineShapeNames) {
    // Names match in any case but are not trimmed, and an unknown name gives no value.
    EXPECT_EQ(bse::parse_line_shape("LORENTZIAN"), bse::LineShape::Lorentzian);
    EXPECT_EQ(bse::parse_line_shape("Gaussian"), bse::LineShape::Gaussian);
    EXPECT_FALSE(bse::parse_line_shape(" gaussian").has_value());
    EXPECT_FALSE(bse::parse_line_shape("voigt").has_value());
}
