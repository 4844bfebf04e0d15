// Structured logging: records with a message and named fields, per-target level filters, spans whose
// close record carries busy and idle time, and one process-wide subscriber that formats and writes.
// Nothing is written before a subscriber is installed (see logging/logging.hpp for the set-up).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
const char* level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// A field value. `Debug` holds a value already written in its debug text form; JSON writes it as a
// string, the text forms write it unquoted.
struct Debug {
    std::string text;
};
using Value = std::variant<std::string, Debug, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string name;
    Value value;
};
using Fields = std::vector<Field>;

struct Location {
    const char* file;
    unsigned line;
};

// ---- filter -------------------------------------------------------------------------------------

struct Directive {
    std::string target;   // empty: applies to every target
    int max_level = 0;    // 0 = off, else the most verbose Level enabled
};

class Filter {
public:
    // Strict parse: an empty text gives a filter without directives (nothing passes); otherwise the
    // text is split at commas, empty pieces dropped, and every piece must be a directive.
    static std::optional<Filter> parse(std::string_view text);
    // Lenient parse: pieces that do not parse are skipped; "error" is used if none remains.
    static Filter parse_lenient(std::string_view text);

    bool enabled(Level level, std::string_view target) const;
    int max_level() const;  // most verbose level any directive enables (0: none)
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// ---- subscriber ---------------------------------------------------------------------------------

enum class Format { Json, Pretty, Text };

struct SpanData {
    std::string name;
    std::string target;
    Level level;
    Fields fields;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const Fields* fields;
    Location location;
    const SpanData* span;  // innermost entered span of the writing thread, or null
};

class Subscriber {
public:
    Subscriber(Filter filter, Format format, bool color);
    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    void write(const Record& record) const;
    Format format() const { return format_; }

private:
    std::string render(const Record& record) const;
    Filter filter_;
    Format format_;
    bool color_;
};

// Installs the process-wide subscriber. Fails (returns false, the subscriber is dropped) when one is
// installed already. Never removed afterwards.
bool install_default(std::shared_ptr<const Subscriber> subscriber);
bool has_default();

// The sink every subscriber writes to. Standard output unless a test redirects it.
void set_sink_fd(int fd);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, const Fields& fields = {},
           Location location = {"", 0});

// A span is entered for its whole life on the thread that creates it; closing writes one record
// "close" with fields time.busy and time.idle. Spans that the filter rejects cost one check.
class Span {
public:
    Span(Level level, std::string_view target, std::string name, Fields fields = {},
         Location location = {"", 0});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    // Records a field after creation (e.g. a result known only at the end).
    void record(Field field);
    bool active() const { return active_; }

private:
    bool active_ = false;
    SpanData data_;
    Location location_;
    std::chrono::steady_clock::time_point created_;
    const SpanData* parent_ = nullptr;
};

// "1.23ms", "45.6µs": the timing text of span close records.
std::string timing_text(std::chrono::nanoseconds d);

// Current UTC time as 2026-01-02T03:04:05.123456Z.
std::string utc_timestamp();

}  // namespace tavrel::log

#define TAVREL_LOG_AT(lvl, target, msg, ...)                                                        \
    do {                                                                                            \
        if (::tavrel::log::enabled(lvl, target))                                                    \
            ::tavrel::log::event(lvl, target, msg, ::tavrel::log::Fields{__VA_ARGS__},              \
                                 ::tavrel::log::Location{__FILE__, __LINE__});                      \
    } while (0)
#define TAVREL_ERROR(target, msg, ...) TAVREL_LOG_AT(::tavrel::log::Level::Error, target, msg, __VA_ARGS__)
#define TAVREL_WARN(target, msg, ...) TAVREL_LOG_AT(::tavrel::log::Level::Warn, target, msg, __VA_ARGS__)
#define TAVREL_INFO(target, msg, ...) TAVREL_LOG_AT(::tavrel::log::Level::Info, target, msg, __VA_ARGS__)
#define TAVREL_DEBUG(target, msg, ...) TAVREL_LOG_AT(::tavrel::log::Level::Debug, target, msg, __VA_ARGS__)
#define TAVREL_TRACE(target, msg, ...) TAVREL_LOG_AT(::tavrel::log::Level::Trace, target, msg, __VA_ARGS__)
