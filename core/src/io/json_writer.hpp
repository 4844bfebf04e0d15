// The pretty JSON layout of the record files: two-space indentation, every member and every array
// element on its own line, "{}" / "[]" for empty containers, no line feed at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::io::json {

// Appends `text` as a JSON string (quotes included): quotation mark and backslash escaped, the control
// characters as \b \t \n \f \r or \u00XX (lowercase hex), everything else as its bytes.
void append_escaped(std::string& out, std::string_view text);

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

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
    void string(std::string_view v) { append_escaped(out_, v); }

private:
    void open(char c);
    void close(char c);
    void new_line();

    std::string& out_;
    int level_ = 0;
    bool has_value_ = false;  // the innermost open container has an entry
};

}  // namespace tavrel::io::json
