// The choice rules of the model-selecting fitter: which candidates it tries and which one it keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "continuation/pade.hpp"
#include "continuation/selection.hpp"

namespace ac = tavrel::continuation;

namespace {
// kNaN and kInf fill the error and misfit tables below, where NaN must never win over a number and
// +inf marks a candidate without a cross-validation error.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// The table shows rungs 1, 2, 5, 10, 15 and 20 kept up to a bound K set by n and up to max_poles.
// max_poles is then appended unless it is already there or above 20. For n = 10 and max_poles 12,
// K is 5, so the result is 1, 2, 5 and then 12.
TEST(ContinuationSelection, MultipoleCandidateCounts) {
    struct Case {
        std::size_t n;
        std::uint64_t max_poles;
        std::vector<std::uint64_t> expect;
    };
    const std::vector<Case> cases = {
        {0, 20, {20}},                       // no rung fits; max_poles is appended anyway
        {1, 7, {7}},
        {100, 0, {0}},                       // the 0 is skipped by the selection
        {100, 3, {1, 2, 3}},
        {10, 12, {1, 2, 5, 12}},             // K = 5
        {100, 25, {1, 2, 5, 10, 15, 20}},    // above 20 never appended
        {100, 20, {1, 2, 5, 10, 15, 20}},    // no repeat
        {30, 20, {1, 2, 5, 10, 15, 20}},     // K = 15: the ladder stops at 15, 20 appended
        {100, 1, {1}},
    };
    // Streaming n and max_poles names the failing row.
    for (const auto& c : cases) EXPECT_EQ(ac::multipole_candidate_counts(c.n, c.max_poles), c.expect) << c.n << " " << c.max_poles;
}

// Orders 5, 10 and 15 are kept while they fit under both Padé orders and max_poles. For (15, 15,
// 12), 15 exceeds 12, giving {5, 10}; for (15, 8, 20), 10 exceeds 8, giving {5}.
TEST(ContinuationSelection, PadeCandidateOrders) {
    struct Case {
        std::uint64_t m, n, max_poles;
        std::vector<std::uint64_t> expect;
    };
    const std::vector<Case> cases = {
        {15, 15, 20, {5, 10, 15}}, {15, 8, 20, {5}},  {15, 15, 12, {5, 10}},
        {15, 15, 4, {}},           {4, 15, 20, {}},   {100, 100, 100, {5, 10, 15}},
    };
    for (const auto& c : cases) {
        ac::ACConfig config;
        config.max_pade_order = {c.m, c.n};
        // Only these fields change; every other ACConfig field keeps its default.
        config.max_poles = c.max_poles;
        EXPECT_EQ(ac::pade_candidate_orders(config), c.expect);
    }
}

// The one-argument form keeps the lowest error by strict comparison. Ties keep the earlier index,
// and a NaN loses even against +inf; an all-NaN list gives index 0.
TEST(ContinuationSelection, BestCandidateNeverPrefersNaN) {
    struct Case {
        std::vector<double> errors;
        std::size_t expect;
    };
    const std::vector<Case> cases = {
        {{0.5}, 0},
        {{kNaN}, 0},                   // a single candidate is chosen without comparison
        {{kNaN, 1.0}, 1},              // a NaN first does not block the later number
        {{1.0, kNaN, 0.5}, 2},
        {{kNaN, kInf}, 1},             // even +inf beats NaN
        {{kNaN, kNaN}, 0},
        {{0.3, 0.3, 0.1, 0.1}, 2},     // equal errors: the earlier stays
        {{kInf, kInf, 2.0}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(ac::best_candidate(c.errors), c.expect);
}

// The callback is skipped when no candidate is a Padé or when the lowest finite error belongs to a
// Padé. Otherwise the lowest-error candidate and the Padés without a finite error compete on
// misfit, with ties and NaN handled as in the error rule.
TEST(ContinuationSelection, PadeWithoutCrossValidationCompetesOnTheMisfit) {
    // errors, which candidates are Padé, misfits (to all samples) -> the index chosen, and whether the
    // misfits were needed at all.
    struct Case {
        const char* name;
        std::vector<double> errors;
        std::vector<bool> pade;
        std::vector<double> misfits;
        std::size_t expect;
        bool misfit_used;
    };
    const std::vector<Case> cases = {
        {"a Padé with an error: the lowest error", {1e-2, 1e-3, kInf}, {false, true, true}, {1.0, 1.0, 0.0}, 1, false},
        {"no Padé: the lowest error", {1e-2, kInf}, {false, false}, {1.0, 0.0}, 0, false},
        {"Padé not cross-validated, closer to the samples", {1e-2, 1e-3, kInf}, {false, false, true}, {1e-2, 1e-3, 1e-12}, 2, true},
        {"Padé not cross-validated, farther from the samples", {1e-2, 1e-3, kInf}, {false, false, true}, {1e-2, 1e-13, 1e-12}, 1, true},
        {"equal misfits: the lowest error stays", {1e-3, kInf}, {false, true}, {1e-12, 1e-12}, 0, true},
        {"two Padés: the lower misfit", {1e-3, kInf, kInf}, {false, true, true}, {1e-2, 1e-8, 1e-9}, 2, true},
        {"two Padés, equal misfits: the earlier", {1e-3, kInf, kInf}, {false, true, true}, {1e-2, 1e-9, 1e-9}, 1, true},
        {"a NaN misfit never wins", {1e-3, kNaN}, {false, true}, {1e-2, kNaN}, 0, true},
        {"a NaN misfit of the lowest error loses", {1e-3, kInf}, {false, true}, {kNaN, 1.0}, 1, true},
        {"only Padés, none cross-validated", {kInf, kInf}, {true, true}, {1e-6, 1e-7}, 1, true},
    };
    for (const Case& c : cases) {
        bool used = false;
        // Setting used proves whether the misfits were consulted; at() throws on an index outside
        // the table.
        const std::size_t got = ac::best_candidate(c.errors, c.pade, [&](std::size_t i) {
            used = true;
            return c.misfits.at(i);
        });
        EXPECT_EQ(got, c.expect) << c.name;
        EXPECT_EQ(used, c.misfit_used) << c.name;
    }
}

TEST(ContinuationSelection, RmsMisfit) {
    ac::ACConfig config;
    ac::PadeModel constant(0, 0, config);
    // An order (0, 0) fit to three samples that all equal 2 gives the constant 2.
    constant.fit({1.0, 2.0, 3.0}, {2.0, 2.0, 2.0});  // the constant 2
    // The residuals are |2+3i - 2| = 3 and |6 - 2| = 4, so the RMS is sqrt(12.5), about 3.536.
    EXPECT_DOUBLE_EQ(ac::rms_misfit(constant, {1.0, 2.0}, {tavrel::cplx(2.0, 3.0), tavrel::cplx(6.0, 0.0)}),
                     std::sqrt((9.0 + 16.0) / 2.0));
    // Empty samples give 0, not the NaN that 0/0 would produce.
    EXPECT_EQ(ac::rms_misfit(constant, {}, {}), 0.0);
}

TEST(ContinuationSelection, UnfittedFitterAndRefusedSamples) {
    ac::AnalyticContinuationFitter fitter;
    try {
        ac::evaluate_real_axis(fitter, {0.0}, std::nullopt);
        FAIL();
    } catch (const tavrel::CoreError& e) {
        EXPECT_EQ(e.debug(), "InvalidInput(\"No model fitted\")");
    }
    // A NaN abscissa or an infinite value is refused before any model is stored, so the fitter
    // stays unfitted with no models.
    for (const auto& [xi, f] : {std::pair<std::vector<double>, std::vector<tavrel::cplx>>{{1.0, kNaN}, {1.0, 2.0}},
                                {{1.0, 2.0}, {1.0, tavrel::cplx(0.0, kInf)}}}) {
        EXPECT_THROW(ac::select_best_model(fitter, xi, f), tavrel::CoreError);
        EXPECT_FALSE(fitter.fitted());
        EXPECT_TRUE(fitter.models.empty());
    }
}

// A segment is summed only when neither end is the evaluation point.
TEST(ContinuationSelection, KramersKronigSkipsSegmentsAtThePoint) {
    // Two points: the only segment touches each point, so both transforms are 0.
    EXPECT_EQ(ac::kramers_kronig({0.0, 1.0}, {1.0, 1.0}), (std::vector<double>{0.0, 0.0}));
    // One point has no segment, so its transform is 0.
    EXPECT_EQ(ac::kramers_kronig({0.5}, {3.0}), (std::vector<double>{0.0}));
    EXPECT_TRUE(ac::kramers_kronig({}, {}).empty());
    // Three points: for m = 0 only the segment [1, 2] counts.
    const auto kk = ac::kramers_kronig({0.0, 1.0, 2.0}, {1.0, 2.0, 4.0});
    // At x = 0, segment [1, 2] gives 0.5 (2/1 + 4/2) / pi = 2/pi.
    EXPECT_DOUBLE_EQ(kk[0], 0.5 * (2.0 / 1.0 + 4.0 / 2.0) / 3.141592653589793);
    EXPECT_EQ(kk[1], 0.0);
    // At x = 2, segment [0, 1] gives 0.5 (1/-2 + 2/-1) / pi = -1.25/pi.
    EXPECT_DOUBLE_EQ(kk[2], 0.5 * (1.0 / -2.0 + 2.0 / -1.0) / 3.141592653589793);
}
