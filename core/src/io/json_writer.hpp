// The JSON layouts of the record files. Pretty: two-space indentation, every member and every array
// element on its own line, "{}" / "[]" for empty containers, no line feed at the end. Compact: no
// whitespace at all. Every 65,536 members and elements the writer checks for an interrupt
// (`interrupt::poll`, which may throw `interrupt::Interrupted`).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "io/record.hpp"

namespace tavrel::io::json {

class Writer {
public:
    enum class Layout { Pretty, Compact };
    explicit Writer(std::string& out, Layout layout = Layout::Pretty)
        : out_(out), pretty_(layout == Layout::Pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Starts a member: the line, the name and ": "; the value follows.
    void key(std::string_view name);
    // Starts an array element: the line; the value follows.
    void element();

    void null() { out_ += "null"; }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    void unsigned_int(std::uint64_t v) { out_ += std::to_string(v); }
    void signed_int(std::int64_t v) { out_ += std::to_string(v); }
    // A float64: its number text, null when not finite.
    void number(double v);
    void string(std::string_view v) { append_json_string(out_, v); }

private:
    void open(char c);
    void close(char c);
    void new_line();

    static constexpr std::uint64_t kEntriesPerCheck = 65536;  // entries between interrupt checks

    std::string& out_;
    bool pretty_;
    int level_ = 0;
    bool has_value_ = false;  // the innermost open container has an entry
    std::uint64_t entries_ = 0;
};

// A free-form value (`custom`), and a map of them as one object; integers keep their kind, objects are
// written in their key order, a non-finite float is null.
void write_value(Writer& w, const JsonValue& v);
void write_object(Writer& w, const std::map<std::string, JsonValue>& members);

}  // namespace tavrel::io::json
