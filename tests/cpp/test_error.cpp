/*
 * Pins the text, debug and pretty-debug forms of CoreError: each kind's text is its fixed prefix,
 * a colon and the message, what() gives the same string, and the debug form escapes the message.
 * Rank deficiencies are built through rank_deficiency and also print their rank and full rank.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"

using tavrel::CoreError;
using K = CoreError::Kind;

TEST(CoreError, TextFormsOfEveryKind) {
    const std::pair<K, const char*> table[] = {
        {K::InvalidInput, "Invalid input: m"},
        {K::DimensionMismatch, "Dimension mismatch: m"},
        {K::ConvergenceFailed, "Convergence failed: m"},
        {K::NumericalError, "Numerical error: m"},
        {K::IoError, "IO error: m"},
        {K::SerializationError, "Serialization error: m"},
        {K::NotImplemented, "Not implemented: m"},
        {K::ConvergenceError, "Convergence error: m"},
        {K::PhysicsError, "Physics error: m"},
        {K::PythonError, "Python interop error: m"},
        {K::ParallelizationError, "Parallelization error: m"},
        {K::RuntimeError, "Runtime error: m"},
        {K::ValidationError, "Validation error: m"},
        {K::IOError, "IO error occurred: m"},
        {K::DeprecatedMethod, "Deprecated method: m"},
    };
    // IoError and IOError are distinct kinds with their own prefixes, so each is checked here.
    for (const auto& [kind, text] : table) {
        EXPECT_EQ(CoreError(kind, "m").text(), text);
        EXPECT_STREQ(CoreError(kind, "m").what(), text);
    }
    // RankDeficiency is not in the table; its numeric value and DeprecatedMethod's are pinned
    // here.
    EXPECT_EQ(static_cast<int>(K::RankDeficiency), 11);
    EXPECT_EQ(static_cast<int>(K::DeprecatedMethod), 15);
}

TEST(CoreError, EmptyMessageGivesBarePrefix) {
    EXPECT_EQ(CoreError(K::InvalidInput, "").text(), "Invalid input: ");
    EXPECT_EQ(CoreError(K::InvalidInput, "").debug(), "InvalidInput(\"\")");
}

TEST(CoreError, RankDeficiencyForms) {
    const auto e = CoreError::rank_deficiency("metric", 3, 5);
    EXPECT_EQ(e.text(), "Rank deficiency detected: metric (rank=3/5)");
    EXPECT_EQ(e.debug(), "RankDeficiency { message: \"metric\", rank: 3, full_rank: 5 }");
    EXPECT_EQ(e.debug(true), "RankDeficiency {\n    message: \"metric\",\n    rank: 3,\n    full_rank: 5,\n}");
    // The largest 64-bit rank prints in full, with nothing narrowed.
    EXPECT_EQ(CoreError::rank_deficiency("x", 18446744073709551615ULL, 0).text(),
              "Rank deficiency detected: x (rank=18446744073709551615/0)");
}

TEST(CoreError, DebugFormEscapes) {
    EXPECT_EQ(CoreError(K::NumericalError, "a\"b").debug(), "NumericalError(\"a\\\"b\")");
    // Quote, tab, CR, LF and NUL get backslash escapes; the explicit length 9 keeps the NUL in the
    // message.
    EXPECT_EQ(CoreError(K::IoError, std::string("t\tr\rn\nz\0q", 9)).debug(), "IoError(\"t\\tr\\rn\\nz\\0q\")");
    EXPECT_EQ(CoreError(K::IoError, "back\\slash 'single'").debug(), "IoError(\"back\\\\slash 'single'\")");
    EXPECT_EQ(CoreError(K::IoError, "bell\x07").debug(), "IoError(\"bell\\u{7}\")");
    EXPECT_EQ(CoreError(K::IoError, "\xc2\x85|\xe2\x80\x8b").debug(), "IoError(\"\\u{85}|\\u{200b}\")");
    EXPECT_EQ(CoreError(K::IoError, "P\xe2\x82\x80 \xc3\xa9").debug(), "IoError(\"P\xe2\x82\x80 \xc3\xa9\")");
    // text() leaves the newline raw; escaping belongs to the debug forms.
    EXPECT_EQ(CoreError(K::InvalidInput, "line\nfeed").text(), "Invalid input: line\nfeed");
    EXPECT_EQ(CoreError(K::InvalidInput, "m").debug(true), "InvalidInput(\n    \"m\",\n)");
}
