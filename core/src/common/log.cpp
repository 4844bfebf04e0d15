/*
 * Filters and writes structured log records: a directive list parsed from text decides per target
 * which levels pass, one process-wide Subscriber renders each record as JSON, pretty or compact
 * text and writes it to a file descriptor, and Spans form a per-thread stack whose innermost entry
 * is attached to every event and which report their busy time when they close. The subscriber can
 * be installed once; readers reach it through an atomic raw pointer without locking, and the sink
 * descriptor can be changed at any time.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/json_text.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"

namespace tavrel::log {

namespace {

std::mutex g_install_mutex;
// Keeps the subscriber alive for the rest of the process, which keeps the raw pointer below valid
// for lock-free readers.
std::shared_ptr<const Subscriber> g_subscriber;           // guarded by g_install_mutex for writes
std::atomic<const Subscriber*> g_subscriber_raw{nullptr};  // lock-free reads; never reset once set
// Descriptor every record is written to; it starts as 1, standard output.
std::atomic<int> g_sink_fd{1};
// Innermost active span of this thread; each Span saves the previous value and restores it when
// destroyed.
thread_local const SpanData* t_current_span = nullptr;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "off" -> 0, "error" -> 1 ... "trace" -> 5; -1 when the text names no level.
int parse_level(std::string_view text) {
    const std::string l = lower(text);
    if (l == "off") return 0;
    if (l == "error") return 1;
    if (l == "warn") return 2;
    if (l == "info") return 3;
    if (l == "debug") return 4;
    if (l == "trace") return 5;
    if (l.size() == 1 && l[0] >= '0' && l[0] <= '5') return l[0] - '0';
    return -1;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above are allowed so that UTF-8 target names are accepted without
        // decoding.
        if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80)) return false;
    }
    return true;
}

std::optional<Directive> parse_directive(std::string_view piece) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        const int lvl = parse_level(piece);
        // A bare level has an empty target, which matches every target; a bare target allows every
        // level up to 5.
        if (lvl >= 0) return Directive{"", lvl};
        if (valid_target(piece)) return Directive{std::string(piece), 5};
        return std::nullopt;
    }
    const auto target = piece.substr(0, eq);
    const auto level = piece.substr(eq + 1);
    const int lvl = parse_level(level);
    // Splits at the first '=', so in "a=b=c" the level text "b=c" fails to parse and the directive
    // is refused.
    if (lvl < 0 || !valid_target(target)) return std::nullopt;
    return Directive{std::string(target), lvl};
}

std::vector<std::string_view> split_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Using <= lets the text after the last comma be taken as a piece; pieces that are empty after
    // trimming, as in "a,,b" or an empty text, are dropped.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        auto piece = text.substr(start, comma - start);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        if (!piece.empty()) pieces.push_back(piece);
        start = comma + 1;
    }
    return pieces;
}

void json_value(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) append_json_string(out, x);
            else if constexpr (std::is_same_v<T, Debug>) append_json_string(out, x.text);
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) out += std::isfinite(x) ? numfmt::debug(x) : "null";
            else out += std::to_string(x);
        },
        v);
}

// Value as text: strings quoted with the debug escapes, debug values and numbers as they are.
std::string text_value(const Value& v, bool quote_strings) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // Only plain strings are quoted, and their contents are inserted without escaping.
            if constexpr (std::is_same_v<T, std::string>) return quote_strings ? "\"" + x + "\"" : x;
            else if constexpr (std::is_same_v<T, Debug>) return x.text;
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) return numfmt::debug(x);
            else return std::to_string(x);
        },
        v);
}

void json_fields(std::string& out, std::string_view message, const Fields& fields, bool with_message) {
    out += '{';
    bool first = true;
    // The message comes first when included; first then starts false so the first field is
    // preceded by a comma.
    if (with_message) {
        out += "\"message\":";
        append_json_string(out, message);
        first = false;
    }
    for (const auto& f : fields) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, f.name);
        out += ':';
        json_value(out, f.value);
    }
    out += '}';
}

const char* level_color(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

std::string padded_level(Level level) {
    std::string name = level_name(level);
    while (name.size() < 5) name.insert(name.begin(), ' ');
    return name;
}

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    for (auto piece : split_pieces(text)) {
        auto d = parse_directive(piece);
        if (!d) return std::nullopt;
        f.directives_.push_back(std::move(*d));
    }
    return f;
}

Filter Filter::parse_lenient(std::string_view text) {
    Filter f;
    for (auto piece : split_pieces(text))
        if (auto d = parse_directive(piece)) f.directives_.push_back(std::move(*d));
    // When no piece parses, the filter falls back to one catch-all directive of level 1, the level
    // parse_level gives to "error".
    if (f.directives_.empty()) f.directives_.push_back(Directive{"", 1});
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // The directive with the longest matching target prefix decides; later directives win ties.
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // Prefix match on bytes, so a directive for "core" also covers "core::x" and "corex"; an
        // empty directive target matches everything.
        if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // Example: with "warn,core::solver=debug", target "core::solver::step" matches both directives
    // and the longer one sets the limit at 4; with no matching directive, or no directives at all,
    // nothing is enabled.
    return best && static_cast<int>(level) <= best->max_level;
}

int Filter::max_level() const {
    int m = 0;
    for (const auto& d : directives_) m = std::max(m, d.max_level);
    return m;
}

// Colour is dropped for the JSON format whatever was asked, so JSON output never carries escape
// sequences.
Subscriber::Subscriber(Filter filter, Format format, bool color)
    : filter_(std::move(filter)), format_(format), color_(color && format != Format::Json) {}

std::string Subscriber::render(const Record& r) const {
    std::string out;
    const std::string ts = utc_timestamp();
    // JSON form: one object per line with timestamp, level, the fields object led by the message,
    // the target, and, when a span is current, a span object holding its name then its fields.
    if (format_ == Format::Json) {
        out += "{\"timestamp\":";
        append_json_string(out, ts);
        out += ",\"level\":";
        append_json_string(out, level_name(r.level));
        out += ",\"fields\":";
        json_fields(out, r.message, *r.fields, true);
        out += ",\"target\":";
        append_json_string(out, r.target);
        if (r.span) {
            out += ",\"span\":";
            Fields span_fields;
            span_fields.push_back({"name", r.span->name});
            for (const auto& f : r.span->fields) span_fields.push_back(f);
            json_fields(out, "", span_fields, false);
        }
        out += "}\n";
        return out;
    }
    const char* dim = color_ ? "\x1b[2m" : "";
    const char* bold = color_ ? "\x1b[1m" : "";
    const char* reset = color_ ? "\x1b[0m" : "";
    const std::string lvl = color_ ? std::string(level_color(r.level)) + padded_level(r.level) + reset
                                   : padded_level(r.level);
    // Pretty form: a header line, one indented line per field, then the source location if a file
    // name is set and the current span with its fields, followed by a blank line.
    if (format_ == Format::Pretty) {
        out += "  " + std::string(dim) + ts + reset + " " + lvl + " " + bold + std::string(r.target) + reset +
               ": " + std::string(r.message) + "\n";
        for (const auto& f : *r.fields)
            out += "    " + std::string(bold) + f.name + reset + ": " + text_value(f.value, false) + "\n";
        if (r.location.file && *r.location.file)
            out += "    " + std::string(dim) + "at" + reset + " " + r.location.file + ":" +
                   std::to_string(r.location.line) + "\n";
        if (r.span) {
            out += "    " + std::string(dim) + "in" + reset + " " + bold + r.span->name + reset;
            bool first = true;
            for (const auto& f : r.span->fields) {
                out += first ? " with " : ", ";
                first = false;
                out += f.name + ": " + text_value(f.value, false);
            }
            out += "\n";
        }
        out += "\n";
        return out;
    }
    // Compact form: timestamp, padded level, span name with its fields in braces, target and
    // message, then the record's fields as name=value pairs with strings quoted.
    out += std::string(dim) + ts + reset + " " + lvl + " ";
    if (r.span) {
        out += std::string(bold) + r.span->name + reset;
        if (!r.span->fields.empty()) {
            out += "{";
            bool first = true;
            for (const auto& f : r.span->fields) {
                if (!first) out += " ";
                first = false;
                out += f.name + "=" + text_value(f.value, true);
            }
            out += "}";
        }
        out += ": ";
    }
    out += std::string(dim) + std::string(r.target) + reset + ": " + std::string(r.message);
    for (const auto& f : *r.fields) out += " " + f.name + "=" + text_value(f.value, true);
    out += "\n";
    return out;
}

void Subscriber::write(const Record& record) const {
    // The sink is read again for every record, so a set_sink_fd call takes effect on the next
    // record written.
    out::write_all(g_sink_fd.load(), render(record));
}

bool install_default(std::shared_ptr<const Subscriber> subscriber) {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    // Only the first installation succeeds; later calls return false and leave the installed
    // subscriber in place.
    if (g_subscriber) return false;
    g_subscriber = std::move(subscriber);
    // Release pairs with the acquire loads in has_default, enabled, event and ~Span, so readers
    // see a fully built subscriber.
    g_subscriber_raw.store(g_subscriber.get(), std::memory_order_release);
    return true;
}

bool has_default() { return g_subscriber_raw.load(std::memory_order_acquire) != nullptr; }

void set_sink_fd(int fd) { g_sink_fd.store(fd); }

bool enabled(Level level, std::string_view target) {
    const Subscriber* s = g_subscriber_raw.load(std::memory_order_acquire);
    return s && s->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, const Fields& fields,
           Location location) {
    const Subscriber* s = g_subscriber_raw.load(std::memory_order_acquire);
    if (!s || !s->enabled(level, target)) return;
    // The record only points at the fields and the current span, so it must be written before this
    // call returns, which write does directly.
    s->write(Record{level, target, message, &fields, location, t_current_span});
}

Span::Span(Level level, std::string_view target, std::string name, Fields fields, Location location)
    : location_(location), created_(std::chrono::steady_clock::now()) {
    // The filter is checked once at creation; a span that was not enabled then stays inactive,
    // records nothing and never becomes the current span.
    if (!enabled(level, target)) return;
    active_ = true;
    data_ = SpanData{std::move(name), std::string(target), level, std::move(fields)};
    parent_ = t_current_span;
    // The thread-local points into this object's data_, so spans of one thread must be destroyed
    // in the reverse order of their creation.
    t_current_span = &data_;
}

void Span::record(Field field) {
    if (!active_) return;
    // A field already present by name is overwritten in place, keeping its position; a new name is
    // appended.
    for (auto& f : data_.fields)
        if (f.name == field.name) {
            f.value = std::move(field.value);
            return;
        }
    data_.fields.push_back(std::move(field));
}

Span::~Span() {
    if (!active_) return;
    const auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - created_);
    const Subscriber* s = g_subscriber_raw.load(std::memory_order_acquire);
    // The filter is checked again at close, against the level and target saved at creation.
    if (s && s->enabled(data_.level, data_.target)) {
        Fields f{{"time.busy", timing_text(busy)}, {"time.idle", timing_text(std::chrono::nanoseconds(0))}};
        s->write(Record{data_.level, data_.target, "close", &f, location_, &data_});
    }
    // Restored even when no close record is written, so the parent span becomes current again.
    t_current_span = parent_;
}

std::string timing_text(std::chrono::nanoseconds d) {
    double t = static_cast<double>(d.count());
    static const char* units[] = {"ns", "µs", "ms", "s"};
    for (const char* unit : units) {
        // Each unit keeps about three significant digits, e.g. 12345 ns becomes 12.345 in the
        // second pass and prints as "12.3µs".
        if (t < 10.0) return numfmt::fixed(t, 2) + unit;
        if (t < 100.0) return numfmt::fixed(t, 1) + unit;
        if (t < 1000.0) return numfmt::fixed(t, 0) + unit;
        t /= 1000.0;
    }
    // Past the loop t has been divided by 1000 once more than seconds need, so 5000 s prints as
    // "5000s".
    return numfmt::fixed(t * 1000.0, 0) + "s";
}

std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Whole seconds go to gmtime_r and the remaining microseconds become the six fractional digits
    // of the ISO-8601 UTC text ending in Z.
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000));
    return buf;
}

}  // namespace tavrel::log
