// The two-centre metric builder below its Python entry: the three fill strategies against each other on
// sizes around the block edges, the basis and configuration checks with their texts, the log records of
// every phase and the pool that a thread count builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "capture.hpp"
#include "common/pool.hpp"
#include "integrals/molecules.hpp"
#include "integrals/two_center.hpp"
#include "logging/logging.hpp"

namespace ints = tavrel::integrals;
namespace pool = tavrel::pool;
using tavrel::ArrayD;
using tavrel::CoreError;

namespace {

// Only the block size differs from a default config, which the log records show runs with
// parallel=true and cache_blocking=true. Sizes 1, 7, 64 and 200 give single-element blocks, blocks
// that do not divide n, blocks at the size edge and one block larger than every n. A size of 0
// reaches the "Block size must be at least 1" error.
ints::TwoCenterConfig blocked(std::size_t block_size) {
    ints::TwoCenterConfig c;
    c.block_size = block_size;
    return c;
}

// Blocking off, parallel left at its default. The log then shows "integral pairs" progress records
// instead of "Completed block" records.
ints::TwoCenterConfig elementwise() {
    ints::TwoCenterConfig c;
    c.cache_blocking = false;
    return c;
}

// Both switches off. Its matrix is the reference the other strategies must match, and its run logs
// neither progress records nor block records.
ints::TwoCenterConfig sequential() {
    ints::TwoCenterConfig c;
    c.cache_blocking = false;
    c.parallel = false;
    return c;
}

bool same_bits(const ArrayD& a, const ArrayD& b) {
    return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Clears the log variables so none left in the outer environment changes the output. It then
// forces plain text without colour, so the captured text can be matched against literal strings. A
// failed ASSERT here returns only from this helper, not from the calling test.
void use_log(const char* directive) {
    for (const char* v : {"VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    setenv("TAVREL_LOG", directive, 1);
    setenv("TAVREL_LOG_FORMAT", "text", 1);
    setenv("NO_COLOR", "1", 1);
    ASSERT_FALSE(tavrel::logging::init_logging());
}

// Counts overlapping occurrences too, because the search resumes at p + 1 rather than past the
// match. For example, "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Returns the text of the CoreError, which must be of kind NumericalError, or the literal "no
// error" when nothing throws. Tests can therefore compare against either outcome, and any computed
// matrix is discarded.
std::string error_text(const ints::BasisSet& basis, const ints::TwoCenterConfig& config = {}) {
    try {
        ints::compute_2center_integrals_with_config(basis, config);
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::NumericalError);
        return e.text();
    }
    return "no error";
}

// Brace-initialises a BasisShell from the two lists, with its last two fields set to 0.
ints::BasisShell shell(std::vector<double> exponents, std::vector<double> coefficients) {
    return {std::move(exponents), std::move(coefficients), 0, 0};
}

}  // namespace

// Sizes at and around the default block edge, one block larger than n, block edges that do not divide n
// and single-element blocks; 150 also takes the parallel symmetry scan and statistics.
TEST(TwoCenter, StrategiesGiveTheSameBits) {
    for (std::size_t n : {1, 63, 64, 65, 150}) {
        const ints::BasisSet basis = ints::build_mock_aux_basis(n);
        ASSERT_EQ(basis.n_functions, n);
        // The sequential run is the reference. Every other strategy must match it bit for bit, not
        // merely within a tolerance.
        const ArrayD reference = ints::compute_2center_integrals_with_config(basis, sequential());
        ASSERT_EQ(reference.shape(), (std::vector<std::size_t>{n, n}));
        // The mock basis has exactly 1.0 at (0, 0). The diagonal-tolerance and Gershgorin cases
        // below rely on that value.
        EXPECT_EQ(reference(0, 0), 1.0);
        EXPECT_TRUE(same_bits(ints::compute_2center_integrals_with_config(basis, elementwise()), reference)) << n;
        // Of these sizes, 7 divides none of 64, 65 and 150, and 200 exceeds every n, so the whole
        // matrix is one block.
        for (std::size_t b : {1, 7, 64, 200})
            EXPECT_TRUE(same_bits(ints::compute_2center_integrals_with_config(basis, blocked(b)), reference))
                << n << " " << b;
        ints::TwoCenterConfig blocked_serial = blocked(7);
        blocked_serial.parallel = false;  // blocking takes precedence
        EXPECT_TRUE(same_bits(ints::compute_2center_integrals_with_config(basis, blocked_serial), reference)) << n;
        // The entry without a config must give the same bits as the sequential run.
        EXPECT_TRUE(same_bits(ints::compute_2center_integrals(basis), reference)) << n;
    }
}

TEST(TwoCenter, RefusedBasisSetsAndSettings) {
    const ints::BasisShell good = shell({1.0, 2.0}, {0.5, 0.5});
    // Five valid shells, each with two exponents and two coefficients, and a function count of 5.
    // Every refused case is a copy of this with one change.
    ints::BasisSet base{{good, good, good, good, good}, "RI", 5};
    auto with = [&](std::size_t k, ints::BasisShell s) {
        ints::BasisSet b = base;
        b.shells[k] = std::move(s);
        return b;
    };
    // Shell 4 is emptied and shell 1 is made mismatched. The expected text names function 1, so
    // the fault reported is the first in index order, not the first one made.
    ints::BasisSet later_bad = with(4, shell({}, {}));
    later_bad.shells[1] = shell({1.0, 2.0, 3.0}, {0.1, 0.2});
    ints::BasisSet no_functions = base;
    no_functions.n_functions = 0;
    struct Case {
        ints::BasisSet basis;
        const char* text;
    };
    const std::string prefix = "Numerical error: Invalid basis set: ";
    // An empty shell list with count 5 and five good shells with count 0 both give "no functions".
    // A shell with no exponents but one coefficient reports the missing exponents, not the
    // mismatch, so the emptiness check comes first.
    for (const Case& c : {Case{ints::BasisSet{{}, "RI", 0}, "Basis set has no functions"},
                          Case{ints::BasisSet{{}, "RI", 5}, "Basis set has no functions"},
                          Case{with(3, shell({1.0, 2.0, 3.0}, {0.1, 0.2})),
                               "Function 3 has mismatched exponents and coefficients"},
                          Case{with(2, shell({}, {1.0})), "Function 2 has no exponents"},
                          Case{with(0, shell({}, {})), "Function 0 has no exponents"},
                          Case{later_bad, "Function 1 has mismatched exponents and coefficients"},
                          Case{no_functions, "Basis set has no functions"}})
        EXPECT_EQ(error_text(c.basis), prefix + c.text) << c.text;

    // A zero block size passes basis validation and fails under the "Integral computation failed"
    // prefix instead.
    EXPECT_EQ(error_text(base, blocked(0)), "Numerical error: Integral computation failed: Block size must be at least 1");
    ints::TwoCenterConfig unblocked = sequential();
    unblocked.block_size = 0;  // unused without blocking
    EXPECT_EQ(error_text(base, unblocked), "no error");
    // The tolerances reach the two validation errors the formula itself never triggers.
    ints::TwoCenterConfig strict;
    // Shows the comparison is strict: a minimum diagonal equal to the tolerance is refused.
    strict.diagonal_tolerance = 1.0;  // V[0][0] = 1 does not exceed it
    EXPECT_EQ(error_text(base, strict),
              "Numerical error: Integral computation failed: Matrix not positive definite: min diagonal = 1.000000e0");
    // Any difference, even 0, exceeds a tolerance of -1, so the first pair scanned, [0,1], is the
    // one reported.
    for (std::size_t n : {5, 101}) {  // the sequential and the parallel scan
        ints::TwoCenterConfig negative;
        negative.symmetry_tolerance = -1.0;
        EXPECT_EQ(error_text(ints::build_mock_aux_basis(n), negative),
                  "Numerical error: Integral computation failed: Matrix not symmetric at [0,1]: difference = 0.00e0");
    }
}

// The "Computing" record appears but neither "Allocating" nor "Performance" does. The empty basis
// is therefore refused after the first record and before the matrix is allocated.
TEST(TwoCenter, EmptyBasisFailsBeforeAllocating) {
    use_log("tavrel_core=debug");
    LogCapture cap;
    EXPECT_NE(error_text(ints::BasisSet{{}, "RI", 0}), "no error");
    const std::string text = cap.text();
    EXPECT_NE(text.find("Computing 2-center integrals with 0 aux functions (parallel=true, cache_blocking=true)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Allocating"), std::string::npos) << text;
    EXPECT_EQ(text.find("Performance"), std::string::npos) << text;
}

TEST(TwoCenter, RecordsOfARun) {
    use_log("tavrel_core=debug");
    LogCapture cap;
    // The H2O mock basis with the flag true has 18 auxiliary functions, per the expected record.
    ints::compute_2center_integrals(ints::select_mock_basis("H2O", true));
    const std::string text = cap.text();
    const char* target = "tavrel_core::integrals::two_center: ";
    for (const char* message :
         {"INFO compute_2center_integrals_with_config: ",
          "Computing 2-center integrals with 18 aux functions (parallel=true, cache_blocking=true)",
          "DEBUG compute_2center_integrals_with_config: ", "Allocating (18, 18) metric matrix", "Completed block (0, 0)",
          "2-center integrals computed: min=0.000556, max=2.700000, mean=0.104655",
          "2-center metric matrix condition number = 2.79e0"})
        EXPECT_NE(text.find(message), std::string::npos) << message << "\n" << text;
    EXPECT_EQ(count(text, target), 8u) << text;  // six events and the two span closes
    EXPECT_EQ(count(text, "WARN"), 0u) << text;
    // Each timing must have digits, exactly one decimal and "ms", and the record must end the
    // line.
    EXPECT_TRUE(std::regex_search(text, std::regex("INFO compute_2center_integrals_with_config: " + std::string(target) +
                                                   "Performance: total=\\d+\\.\\dms, integrals=\\d+\\.\\dms, "
                                                   "symmetry=\\d+\\.\\dms, validation=\\d+\\.\\dms\n")))
        << text;
    // The inner span closes first, then the entry's own span.
    const std::size_t inner = text.find("compute_2center_integrals_with_config: " + std::string(target) + "close");
    const std::size_t outer = text.find("compute_2center_integrals: " + std::string(target) + "close");
    ASSERT_NE(inner, std::string::npos);
    ASSERT_NE(outer, std::string::npos);
    EXPECT_LT(inner, outer);
}

TEST(TwoCenter, BlockAndPairRecords) {
    // The directive enables debug for this module only, so the block and pair records must come
    // from it.
    use_log("tavrel_core::integrals::two_center=debug");
    {
        LogCapture cap;
        // 150 functions in blocks of 64 give 3 block rows. Only blocks with row index ≤ column
        // index are computed: 3 * 4 / 2 = 6.
        ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(150), blocked(64));
        const std::string text = cap.text();
        EXPECT_EQ(count(text, "Completed block"), 6u) << text;
        for (const char* block : {"(0, 0)", "(0, 1)", "(0, 2)", "(1, 1)", "(1, 2)", "(2, 2)"})
            EXPECT_EQ(count(text, std::string("Completed block ") + block + "\n"), 1u) << block;
        EXPECT_EQ(count(text, "integral pairs"), 0u);
        EXPECT_NE(text.find("2-center integrals computed: min=0.000067, max=15.900000, mean=0.056817"),
                  std::string::npos)
            << text;
    }
    {
        LogCapture cap;
        ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(72), elementwise());
        const std::string text = cap.text();
        // 72 functions give 72 * 73 / 2 = 2628 pairs including the diagonal. Progress is expected
        // only at 1000 and 2000, so exactly two records.
        EXPECT_EQ(count(text, "Computed 1000/2628 integral pairs\n"), 1u) << text;
        EXPECT_EQ(count(text, "Computed 2000/2628 integral pairs\n"), 1u) << text;
        EXPECT_EQ(count(text, "integral pairs"), 2u) << text;
        EXPECT_EQ(count(text, "Completed block"), 0u);
        EXPECT_NE(text.find("2-center metric matrix condition number = 8.47e0"), std::string::npos) << text;
    }
    {
        LogCapture cap;
        // With both switches off, neither kind of progress record is written.
        ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(72), sequential());
        const std::string text = cap.text();
        EXPECT_NE(text.find("(parallel=false, cache_blocking=false)"), std::string::npos) << text;
        EXPECT_EQ(count(text, "integral pairs") + count(text, "Completed block"), 0u) << text;
    }
}

// Warnings: deviations found while symmetrising, and Gershgorin rows above a tenth of the size. With the
// margin 0.99 only row 0 (diagonal 1) violates: a warning for 9 functions (1 > 0), none for 10 (1 > 1 fails).
TEST(TwoCenter, Warnings) {
    // Info level still lets the WARN records through.
    use_log("tavrel_core=info");
    ints::TwoCenterConfig margin;
    margin.diagonal_tolerance = 0.99;
    for (std::size_t n : {9, 10}) {
        LogCapture cap;
        ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(n), margin);
        const std::string text = cap.text();
        EXPECT_EQ(count(text, "WARN"), n == 9 ? 1u : 0u) << text;
        EXPECT_EQ(count(text, "Matrix may not be strictly diagonally dominant: 1 rows violate Gershgorin bounds"),
                  n == 9 ? 1u : 0u)
            << text;
    }
    LogCapture cap;
    // With three functions and a negative tolerance, each of the 3 off-diagonal pairs logs a
    // deviation before the error.
    ints::TwoCenterConfig negative = sequential();
    negative.symmetry_tolerance = -1.0;
    EXPECT_NE(error_text(ints::build_mock_aux_basis(3), negative), "no error");
    const std::string text = cap.text();
    for (const char* w : {"Symmetry deviation at (0, 1): 0.00e0\n", "Symmetry deviation at (0, 2): 0.00e0\n",
                          "Symmetry deviation at (1, 2): 0.00e0\n"})
        EXPECT_EQ(count(text, w), 1u) << w << "\n" << text;
    // The deviations arrive in row order: (0, 2) before (1, 2).
    EXPECT_LT(text.find("(0, 2)"), text.find("(1, 2)"));
}

TEST(TwoCenter, ThreadCountBuildsThePool) {
    // The pool must not exist yet, because a built pool is never resized (see the second call).
    // This test therefore needs a process of its own.
    ASSERT_FALSE(pool::is_built());
    // The request is above the CPU count, showing that the pool takes the requested size rather
    // than capping it.
    const std::size_t requested = pool::available_cpu_count() + 2;
    ints::TwoCenterConfig config;
    config.num_threads = requested;
    ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(10), config);
    EXPECT_EQ(pool::current_num_threads(), requested);
    config.num_threads = requested + 1;  // a pool exists: nothing changes, no error
    EXPECT_NO_THROW(ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(10), config));
    EXPECT_EQ(pool::current_num_threads(), requested);
}

TEST(TwoCenter, ThreadCountWithoutParallelBuildsNothing) {
    ASSERT_FALSE(pool::is_built());
    // Without parallel, num_threads is ignored.
    ints::TwoCenterConfig config = sequential();
    config.num_threads = pool::available_cpu_count() + 2;
    ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(10), config);
    // The validation scans then build the pool at its default size.
    EXPECT_EQ(pool::current_num_threads(), pool::available_cpu_count());
}

TEST(TwoCenter, ZeroThreadsCountsAsAbsent) {
    ASSERT_FALSE(pool::is_built());
    ints::TwoCenterConfig config;
    config.num_threads = 0;
    ints::compute_2center_integrals_with_config(ints::build_mock_aux_basis(10), config);
    // A zero thread count builds the pool at the CPU count, as if no count were given.
    EXPECT_EQ(pool::current_num_threads(), pool::available_cpu_count());
}
