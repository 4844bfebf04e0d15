/*
 * Reads the log filter, output format and colour choice from the environment, installs one
 * process-wide subscriber and logs that it did so; init_logging makes that set-up run once per
 * process. StageTimer writes a start record when it is built and a completion record with the
 * elapsed milliseconds when it is destroyed.
 */
#include "logging/logging.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/log.hpp"

namespace tavrel::logging {

namespace {

constexpr const char* kSourceFile = "tavrel_core/src/logging";

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
        // 11110xxx 4. A continuation byte or 0xF8 and above gives 0 and fails. For example, 0xC3
        // >> 5 is 6, so it starts a 2-byte sequence.
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A multi-byte sequence cut off by the end of the string fails.
        if (len == 0 || i + len > s.size()) return false;
        for (int k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<std::string> configure_logging() {
    std::optional<std::string> filter_text = env_text("TAVREL_LOG");
    // VORN_LOG is read only when TAVREL_LOG is unset or is not valid UTF-8.
    if (!filter_text) filter_text = env_text("VORN_LOG");
    std::optional<log::Filter> filter = log::Filter::parse(filter_text.value_or(kDefaultFilter));
    // Filter text that does not parse falls back to the default, parsed leniently.
    if (!filter) filter = log::Filter::parse_lenient(kDefaultFilter);

    const std::string format_name = env_text("TAVREL_LOG_FORMAT").value_or("json");
    const auto no_color = env_text("NO_COLOR");
    // Colour is turned off only by a non-empty NO_COLOR; an empty value keeps colour.
    const bool color = !(no_color && !no_color->empty());
    // Any name other than json or pretty selects Text, yet the initialized record still reports
    // the name as given.
    const log::Format format = format_name == "json"     ? log::Format::Json
                               : format_name == "pretty" ? log::Format::Pretty
                                                         : log::Format::Text;

    if (!log::install_default(std::make_shared<const log::Subscriber>(std::move(*filter), format, color)))
        return std::string("Failed to initialize logger: a global default trace dispatcher has already been set");

    log::event(log::Level::Info, kTarget, "Tavrel logger initialized with format: " + format_name, {},
               {kSourceFile, 100});
    return std::nullopt;
}

std::optional<std::string> init_logging() {
    static std::once_flag once;
    std::optional<std::string> result;
    // Only the call that runs the lambda sees its result; every later call returns nullopt, even
    // after a failure.
    std::call_once(once, [&] { result = configure_logging(); });
    return result;
}

StageTimer::StageTimer(std::string name) : name_(std::move(name)) {
    log::event(log::Level::Info, kTarget, "Stage started", {{"stage", name_}}, {kSourceFile, 118});
    // The clock starts after the start record is written, so writing that record is not timed.
    start_ = std::chrono::steady_clock::now();
}

StageTimer::~StageTimer() {
    const auto now = std::chrono::steady_clock::now();
    // Clamps to zero unless now is later than start_.
    const auto elapsed = now > start_ ? now - start_ : std::chrono::steady_clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // Converts whole seconds and the remainder separately: ns = 2,500,000,000 gives (2 + 0.5) *
    // 1000 = 2500 ms.
    const double duration_ms = (static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9) * 1000.0;
    log::event(log::Level::Info, kTarget, "Stage completed", {{"stage", name_}, {"duration_ms", duration_ms}},
               {kSourceFile, 128});
}

}  // namespace tavrel::logging
