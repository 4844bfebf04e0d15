// Each test runs in its own process (ctest), so the process-wide logging state starts fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "capture.hpp"
#include "common/log.hpp"
#include "logging/logging.hpp"

namespace tl = tavrel::log;
using tavrel::logging::init_logging;

namespace {
// Removes the four logging variables the tests read, so a variable set by one test cannot change
// another.
void clear_env() {
    for (const char* v : {"TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
}
}  // namespace

// Parse accepts a bare level (case-insensitive), a bare target and a trailing comma. It refuses an
// unknown level, an empty target before '=' and a target with a space. An empty string gives no
// directives, and then nothing is enabled, not even Error.
TEST(Filter, StrictParse) {
    EXPECT_TRUE(tl::Filter::parse("tavrel_core=info"));
    EXPECT_TRUE(tl::Filter::parse("info"));
    EXPECT_TRUE(tl::Filter::parse("tavrel_core::df=debug,tavrel=warn,"));
    EXPECT_TRUE(tl::Filter::parse("TRACE"));
    EXPECT_TRUE(tl::Filter::parse("tavrel_core"));
    EXPECT_FALSE(tl::Filter::parse("tavrel_core=loud"));
    EXPECT_FALSE(tl::Filter::parse("tavrel_core=info,=debug"));
    EXPECT_FALSE(tl::Filter::parse("a b=info"));
    const auto empty = tl::Filter::parse("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->directives().empty());
    EXPECT_FALSE(empty->enabled(tl::Level::Error, "tavrel_core"));
}

// The longest matching target wins: "tavrel_core::df::metric=off" silences even errors although
// "tavrel_core::df=debug" also matches. The bare "warn" covers targets that no directive names.
TEST(Filter, MatchingPicksTheMostSpecificTarget) {
    const auto f = *tl::Filter::parse("warn,tavrel_core=info,tavrel_core::df=debug,tavrel_core::df::metric=off");
    EXPECT_TRUE(f.enabled(tl::Level::Info, "tavrel_core::logging"));
    EXPECT_FALSE(f.enabled(tl::Level::Debug, "tavrel_core::logging"));
    EXPECT_TRUE(f.enabled(tl::Level::Debug, "tavrel_core::df::parallel"));
    EXPECT_FALSE(f.enabled(tl::Level::Error, "tavrel_core::df::metric"));
    EXPECT_TRUE(f.enabled(tl::Level::Warn, "tavrel::evgw"));
    EXPECT_FALSE(f.enabled(tl::Level::Info, "tavrel::evgw"));

    const auto d = *tl::Filter::parse("tavrel_core=info");
    // Without a bare level, a target that no directive names logs nothing.
    EXPECT_FALSE(d.enabled(tl::Level::Info, "tavrel::evgw"));
    EXPECT_FALSE(d.enabled(tl::Level::Error, "tavrel::schema"));
    EXPECT_TRUE(d.enabled(tl::Level::Warn, "tavrel_core::qp::convergence"));

    // The lenient parse drops the unusable parts, and the result enables only Error.
    const auto lenient = tl::Filter::parse_lenient("nonsense=xx,,=");
    EXPECT_TRUE(lenient.enabled(tl::Level::Error, "anything"));
    EXPECT_FALSE(lenient.enabled(tl::Level::Warn, "anything"));
}

// init_logging returns an empty optional on success. With no variables set it picks JSON and
// writes exactly one record, so a second call adds no line.
TEST(Logging, DefaultSetUpWritesOneJsonRecord) {
    clear_env();
    LogCapture cap;
    EXPECT_FALSE(init_logging());
    EXPECT_FALSE(init_logging());  // later calls do nothing
    const std::string out = cap.text();
    EXPECT_EQ(out.find("{\"timestamp\":\""), 0u);
    EXPECT_NE(out.find("\"level\":\"INFO\",\"fields\":{\"message\":\"Tavrel logger initialized with format: json\"},"
                       "\"target\":\"tavrel_core::logging\"}\n"),
              std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Once another default subscriber is installed, only the first init_logging call returns the
// error. Later calls neither retry nor report, and no "initialized" record is written.
TEST(Logging, SetUpFailsWhenAnotherSubscriberIsInstalled) {
    clear_env();
    ASSERT_TRUE(tl::install_default(std::make_shared<const tl::Subscriber>(*tl::Filter::parse("trace"),
                                                                             tl::Format::Json, false)));
    LogCapture cap;
    const auto err = init_logging();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "Failed to initialize logger: a global default trace dispatcher has already been set");
    EXPECT_FALSE(init_logging());  // never retried; no error for later callers
    EXPECT_EQ(cap.text().find("initialized"), std::string::npos);
}

// Each event inside the span repeats the span's name and fields under "span"; Debug{"None"} is
// written as the string "None". Leaving the scope writes a "close" event carrying busy and idle
// times as text.
TEST(Logging, SpansCloseWithBusyAndIdleTimes) {
    clear_env();
    LogCapture cap;
    ASSERT_FALSE(init_logging());
    {
        tl::Span span(tl::Level::Info, "tavrel_core::df::mo_transform", "transform_mo_3center",
                       {{"n_ao", std::uint64_t{7}}, {"config", tl::Debug{"None"}}});
        TAVREL_INFO("tavrel_core::df::mo_transform", "inside", {"x", 1.5});
    }
    const std::string out = cap.text();
    EXPECT_NE(out.find("\"fields\":{\"message\":\"inside\",\"x\":1.5},\"target\":\"tavrel_core::df::mo_transform\","
                       "\"span\":{\"name\":\"transform_mo_3center\",\"n_ao\":7,\"config\":\"None\"}}"),
              std::string::npos);
    EXPECT_NE(out.find("\"fields\":{\"message\":\"close\",\"time.busy\":\""), std::string::npos);
    EXPECT_NE(out.find("\"time.idle\":\""), std::string::npos);
}

// The timer writes "Stage started" when built and "Stage completed" with duration_ms when
// destroyed, so the first record precedes the second.
TEST(Logging, StageTimerRecords) {
    clear_env();
    LogCapture cap;
    ASSERT_FALSE(init_logging());
    { tavrel::logging::StageTimer t("noop_kernel"); }
    const std::string out = cap.text();
    const auto started = out.find("{\"message\":\"Stage started\",\"stage\":\"noop_kernel\"}");
    const auto completed = out.find("{\"message\":\"Stage completed\",\"stage\":\"noop_kernel\",\"duration_ms\":");
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(completed, std::string::npos);
    EXPECT_LT(started, completed);
}

// The pretty form carries ANSI escape codes and the source path with its line. An empty NO_COLOR
// value is treated like an unset one.
TEST(Logging, PrettyFormWithColourAndSourceLine) {
    clear_env();
    setenv("TAVREL_LOG_FORMAT", "pretty", 1);
    setenv("NO_COLOR", "", 1);  // empty value: colour stays on
    LogCapture cap;
    ASSERT_FALSE(init_logging());
    const std::string out = cap.text();
    EXPECT_NE(out.find("\x1b["), std::string::npos);
    EXPECT_NE(out.find("Tavrel logger initialized with format: pretty"), std::string::npos);
    EXPECT_NE(out.find("tavrel_core/src/logging:100"), std::string::npos);
}

// Format names are matched by case: "JSON" is not "json", so the text form is used, yet the
// message repeats the name as given. NO_COLOR=1 removes the escape codes.
TEST(Logging, TextFormForOtherNamesAndNoColor) {
    clear_env();
    setenv("TAVREL_LOG_FORMAT", "JSON", 1);
    setenv("NO_COLOR", "1", 1);
    LogCapture cap;
    ASSERT_FALSE(init_logging());
    const std::string out = cap.text();
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
    EXPECT_EQ(out.find('{'), std::string::npos);
    EXPECT_NE(out.find(" INFO tavrel_core::logging: Tavrel logger initialized with format: JSON\n"), std::string::npos);
}

// TAVREL_LOG=trace enables debug for any target, here "t". The message's quote and newline are
// escaped, NaN becomes null, and booleans and signed integers are written bare.
TEST(Logging, FieldValuesInJson) {
    clear_env();
    setenv("TAVREL_LOG", "trace", 1);
    LogCapture cap;
    ASSERT_FALSE(init_logging());
    TAVREL_DEBUG("t", "quote \" and\nnewline", {"nan", std::nan("")}, {"flag", true}, {"neg", std::int64_t{-3}});
    const std::string out = cap.text();
    EXPECT_NE(out.find("{\"message\":\"quote \\\" and\\nnewline\",\"nan\":null,\"flag\":true,\"neg\":-3}"),
              std::string::npos);
}

// Three significant digits, with the unit chosen by magnitude: 12345 ns is 12.3µs and 2.5e9 ns is
// 2.50s.
TEST(Logging, TimingText) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(tl::timing_text(nanoseconds(5)), "5.00ns");
    EXPECT_EQ(tl::timing_text(nanoseconds(12345)), "12.3µs");
    EXPECT_EQ(tl::timing_text(nanoseconds(123456789)), "123ms");
    EXPECT_EQ(tl::timing_text(nanoseconds(2500000000)), "2.50s");
}
