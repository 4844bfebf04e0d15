/*
 * Builds JSON text straight into a caller's string: Writer appends punctuation and scalars, and
 * write_value and write_object walk a JsonValue tree through it. Each member or element starts
 * with key() or element(), which emit the separator and indentation, and exactly one value call
 * follows. open() and close() track the nesting depth and whether the innermost container already
 * holds an entry.
 */
#include "io/json_writer.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/numfmt.hpp"

namespace tavrel::io::json {

// Runs before every member and element. has_value_ decides whether a comma is needed, so the first
// entry after open() gets none.
void Writer::new_line() {
    // A long text (lists of millions of values) answers Ctrl-C while it is built.
    if (++entries_ % kEntriesPerCheck == 0) interrupt::poll();
    if (pretty_) {
        out_ += has_value_ ? ",\n" : "\n";
        // Indentation is two spaces per open level, so a member of an object nested in the top
        // object sits at level 2 and gets four spaces.
        out_.append(static_cast<std::size_t>(2 * level_), ' ');
    } else if (has_value_) {
        out_ += ',';
    }
    has_value_ = true;
}

void Writer::key(std::string_view name) {
    new_line();
    append_json_string(out_, name);
    out_ += pretty_ ? ": " : ":";
}

void Writer::element() { new_line(); }

void Writer::open(char c) {
    out_ += c;
    ++level_;
    has_value_ = false;
}

void Writer::close(char c) {
    --level_;
    // level_ drops first, so the closing bracket lines up with the outer level. An empty container
    // gets no line break and closes as "{}" or "[]".
    if (pretty_ && has_value_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * level_), ' ');
    }
    out_ += c;
    // The container just closed is an entry of the one around it.
    has_value_ = true;
}

void Writer::number(double v) {
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    out_ += numfmt::json(v);
}

void write_value(Writer& w, const JsonValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Each alternative of the variant has one branch. The final else handles the Object
            // alternative, the only one left.
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                w.unsigned_int(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.signed_int(x);
            } else if constexpr (std::is_same_v<T, double>) {
                w.number(x);  // a non-finite one becomes null, which reads back as null
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                w.begin_array();
                for (const auto& item : x) {
                    w.element();
                    write_value(w, item);
                }
                w.end_array();
            } else {
                write_object(w, x);
            }
        },
        v.value);
}

void write_object(Writer& w, const std::map<std::string, JsonValue>& members) {
    w.begin_object();
    for (const auto& [k, item] : members) {
        w.key(k);
        write_value(w, item);
    }
    w.end_object();
}

}  // namespace tavrel::io::json
