// A typed, streaming JSON reader for the record files. It reads straight into the record (no document
// tree), one value at a time, and reports the first error with the line and column where it was found.
//
// Positions: an error records a byte offset; the line counts line feeds before it (from 1), the column
// the bytes of that line before it. Syntax errors take the offset after the bytes consumed (`fail`) or
// after the byte looked at next (`fail_peek`). Errors about a value's meaning (wrong kind, missing or
// repeated field, short array, integer out of range) are raised without an offset and take the offset
// of the reader when the value that contains them has been read: after a scalar, after the closing
// bracket or brace of the container that holds them (when the reader is at it), or just before the next
// token otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/record.hpp"

namespace tavrel::io::json {

// The error in flight; `at` is set once the position is known.
struct ReadError {
    std::string message;
    std::optional<std::size_t> at;
};

// A number as the text gives it: an integer without fraction and exponent that fits unsigned 64-bit
// (or, when negative, signed 64-bit) stays an integer; everything else (-0 included) is a double.
struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// A record's shape for the object and the array form.
struct StructInfo {
    const char* name;                 // "ReferenceResults"
    const char* const* fields;        // field names in declaration order
    std::size_t count;
    std::uint32_t optional_mask;      // bit k: field k is optional
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // " at line L column C" for a byte offset.
    std::string position_suffix(std::size_t at) const;

    // --- tokens ---
    // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte, none at the end.
    std::optional<char> parse_whitespace();
    void eat() { ++i_; }
    std::size_t index() const { return i_; }
    [[noreturn]] void fail(std::string message) const;       // at the offset after the bytes consumed
    [[noreturn]] void fail_peek(std::string message) const;  // including the next byte
    [[noreturn]] static void fail_meaning(std::string message);  // position fixed by the caller
    void parse_ident(const char* rest);                      // the rest of null / true / false
    void parse_object_colon();
    // After the opening quote: the string's text, escapes resolved.
    void parse_str(std::string& out);
    // After an optional '-' (already eaten when `positive` is false).
    Number parse_number(bool positive);
    // Skips one well-formed value of any kind without the nesting limit.
    void ignore_value();
    // After the document: only whitespace may follow.
    void end();

    // --- containers (used by the typed readers below and the record readers) ---
    void enter();  // one more open level; the 128th is refused
    void leave() { ++remaining_depth_; }
    // The separator before the next item of an object or list closed by `close`: nullopt at the close,
    // else the byte that starts the item (the comma eaten); the texts are the failures' messages.
    std::optional<char> next_item(bool& first, char close, const char* eof_before, const char* expected,
                                  const char* eof_after);
    // Next member name of an object (false at the closing brace, which is left for end_map).
    bool next_key(bool& first, std::string& key);
    // Whether another array element follows (false at the closing bracket).
    bool next_element(bool& first);
    void end_map();
    void end_seq();
    // Runs `body`; on an error without position, `end` is tried (its own error discarded) so that the
    // position falls after the closing bracket or brace, then the position is fixed.
    template <class Body, class End>
    void with_end(Body&& body, End&& end) {
        try {
            body();
        } catch (ReadError& e) {
            if (!e.at) {
                try {
                    end();
                } catch (ReadError&) {
                }
                e.at = i_;
            }
            throw;
        }
        end();
    }
    // Fixes the position of an error raised by `body` at the offset where the reader then stands.
    template <class Body>
    auto fixed(Body&& body) -> decltype(body()) {
        try {
            return body();
        } catch (ReadError& e) {
            if (!e.at) e.at = i_;
            throw;
        }
    }
    // The wrong-kind error for the value at the reader: reads a scalar to name it.
    [[noreturn]] void invalid_type(const char* expected);

    // --- typed values ---
    double read_f64();
    std::uint64_t read_usize();
    std::uint32_t read_u32();
    std::int32_t read_i32();
    bool read_bool();
    std::string read_string(const char* expected = "a string");
    // The unit value of a variant (null).
    void read_unit();
    JsonValue read_any();

    template <class F>
    auto read_optional(F&& f) -> std::optional<decltype(f())> {
        const auto p = parse_whitespace();
        if (p && *p == 'n') {
            eat();
            parse_ident("ull");
            return std::nullopt;
        }
        return f();
    }

    // An array of any length; `elem()` reads one element.
    template <class Elem>
    void read_seq(const char* expected, Elem&& elem) {
        open('[', expected);
        with_end(
            [&] {
                bool first = true;
                while (next_element(first)) elem();
            },
            [&] { end_seq(); });
        leave();
    }

    // An array of exactly `n` elements; `elem(k)` reads element k.
    template <class Elem>
    void read_fixed(const char* expected, std::size_t n, Elem&& elem) {
        open('[', expected);
        with_end(
            [&] {
                bool first = true;
                for (std::size_t k = 0; k < n; ++k) {
                    if (!next_element(first)) invalid_length(k, expected);
                    elem(k);
                }
            },
            [&] { end_seq(); });
        leave();
    }

    // An object of any members; `entry(key)` reads the value of one member.
    template <class Entry>
    void read_map(const char* expected, Entry&& entry) {
        open('{', expected);
        with_end(
            [&] {
                bool first = true;
                std::string key;
                while (next_key(first, key)) {
                    parse_object_colon();
                    entry(std::move(key));
                    key.clear();
                }
            },
            [&] { end_map(); });
        leave();
    }

    // A record in the object or the array form; `field(k)` reads the value of field k.
    template <class Field>
    void read_struct(const StructInfo& info, Field&& field) {
        const std::string expected = std::string("struct ") + info.name;
        const auto p = parse_whitespace();
        if (!p) fail_peek("EOF while parsing a value");
        if (*p == '{') {
            enter();
            eat();
            with_end(
                [&] {
                    std::uint32_t seen = 0;
                    bool first = true;
                    std::string key;
                    while (next_key(first, key)) {
                        std::size_t k = 0;
                        while (k < info.count && key != info.fields[k]) ++k;
                        if (k == info.count) {
                            parse_object_colon();
                            ignore_value();
                            continue;
                        }
                        if (seen & (1u << k)) fail_meaning(std::string("duplicate field `") + info.fields[k] + "`");
                        parse_object_colon();
                        field(k);
                        seen |= 1u << k;
                    }
                    for (std::size_t k = 0; k < info.count; ++k)
                        if (!(seen & (1u << k)) && !(info.optional_mask & (1u << k)))
                            fail_meaning(std::string("missing field `") + info.fields[k] + "`");
                },
                [&] { end_map(); });
            leave();
        } else if (*p == '[') {
            enter();
            eat();
            with_end(
                [&] {
                    bool first = true;
                    for (std::size_t k = 0; k < info.count; ++k) {
                        if (!next_element(first))
                            invalid_length(k, (expected + " with " + std::to_string(info.count) + " elements").c_str());
                        field(k);
                    }
                },
                [&] { end_seq(); });
            leave();
        } else {
            invalid_type(expected.c_str());
        }
    }

private:
    // At the opening byte `open`: enters it; at the end of the text or at another kind, the error.
    void open(char open, const char* expected);
    [[noreturn]] static void invalid_length(std::size_t n, const char* expected);
    void parse_unicode_escape(std::string& out);
    unsigned decode_hex_escape();
    void ignore_str();
    void ignore_number();
    // Names what a scalar is (reading it) for a wrong-kind message.
    std::string found_at_reader();

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = 128;
};

// The text of a number for messages ("integer `5`", "floating point `2.0`").
std::string unexpected_number(const Number& n);

}  // namespace tavrel::io::json
