// The mock MO coefficients: the input error, modified Gram-Schmidt and the orthonormality check with its
// WARN records (the fill is compared with a Python transcription in tests/test_mock_mo.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.hpp"
#include "df/mock_mo.hpp"
#include "logging/logging.hpp"

namespace df = tavrel::df;

namespace {

void use_default_logging() {
    for (const char* v : {"TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    ASSERT_FALSE(tavrel::logging::init_logging());
}

}  // namespace

TEST(MockMo, MoreMosThanAosIsAnInputError) {
    try {
        df::generate_mock_mo_coefficients(3, 5, 0);
        FAIL() << "no error";
    } catch (const tavrel::CoreError& e) {
        EXPECT_EQ(e.kind(), tavrel::CoreError::Kind::InvalidInput);
        EXPECT_EQ(e.message(), "Cannot have more MOs than AOs: 5 > 3");
    }
}

// What is left of a column after the projections is normalised only when its norm exceeds 1e-10; a
// column left short is reported by the check through its diagonal entry, and nothing else is.
TEST(MockMo, ShortRemainderStaysUnnormalisedAndIsReported) {
    use_default_logging();
    struct Case {
        double remainder;       // the second column is (2, remainder, 0) after the first, (2, 0, 0)
        double stored;          // its middle entry after the orthonormalisation
        const char* warning;    // the one record of the check, if any
    };
    const Case cases[] = {
        {1e-12, 1e-12, "MO coefficients not perfectly orthonormal at [1,1]: 0.000000"},
        {1e-9, 1.0, nullptr},
    };
    for (const Case& k : cases) {
        tavrel::ArrayD c({3, 2}, {2.0, 2.0, 0.0, k.remainder, 0.0, 0.0});
        df::orthonormalize_columns(c);
        EXPECT_EQ(c.vec(), (std::vector<double>{1.0, 0.0, 0.0, k.stored, 0.0, 0.0})) << k.remainder;
        LogCapture cap;
        df::check_orthonormality(c);
        const std::string out = cap.text();
        if (!k.warning) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_NE(out.find("\"level\":\"WARN\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"target\":\"tavrel_core::df::mo_transform\""), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("\"fields\":{\"message\":\"") + k.warning + "\"}"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(MockMo, CheckReportsEveryOffendingEntryRowByRow) {
    use_default_logging();
    // Columns (1, 0) and (0.5, 1): S = [[1, 0.5], [0.5, 1.25]].
    const tavrel::ArrayD c({2, 2}, {1.0, 0.5, 0.0, 1.0});
    LogCapture cap;
    df::check_orthonormality(c);
    const std::string out = cap.text();
    std::vector<std::string> messages;
    for (std::size_t at = out.find("MO coefficients"); at != std::string::npos; at = out.find("MO coefficients", at + 1))
        messages.push_back(out.substr(at, out.find('"', at) - at));
    EXPECT_EQ(messages, (std::vector<std::string>{"MO coefficients not perfectly orthonormal at [0,1]: 0.500000",
                                                  "MO coefficients not perfectly orthonormal at [1,0]: 0.500000",
                                                  "MO coefficients not perfectly orthonormal at [1,1]: 1.250000"}));
}
