/*
 * Reads the JSON text of the record files through one cursor, `Reader`, over a borrowed string
 * view. Small token scanners (whitespace, idents, strings, numbers) move the index `i_`, and
 * container helpers walk commas and closing bytes. The typed readers build on them and raise
 * wrong-kind or out-of-range errors. Every error is a thrown ReadError: syntax errors carry an
 * offset at once, while meaning errors carry none until `fixed` or `with_end` sets it. Nesting is
 * counted through `enter`/`leave`, except in `ignore_value`, which keeps its own stack.
 */
#include "io/json_reader.hpp"

#include <charconv>
#include <climits>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_text.hpp"
#include "common/numfmt.hpp"
#include "io/json_writer.hpp"

namespace tavrel::io::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hexadecimal digit; `decode_hex_escape` turns that into its
// failure flag.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, U+00E9 falls under 0x800 and gives
// 0xC3 0xA9. Callers pass either a non-surrogate below 0x10000 or a combined pair in
// 0x10000–0x10FFFF.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Thrown without an offset; the `fixed` wrapper in `read_number` then places it after the number
// just read.
[[noreturn]] void invalid_value_integer(const std::string& integer, const char* expected) {
    Reader::fail_meaning("invalid value: integer `" + integer + "`, expected " + expected);
}

[[noreturn]] void invalid_type_found(const std::string& found, const char* expected) {
    Reader::fail_meaning("invalid type: " + found + ", expected " + expected);
}

}  // namespace

// Every kind other than the two integer kinds is treated as a float here.
std::string unexpected_number(const Number& n) {
    switch (n.kind) {
        case Number::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::I64: return "integer `" + std::to_string(n.i) + "`";
        default: return "floating point `" + numfmt::json(n.f) + "`";
    }
}

std::string Reader::position_suffix(std::size_t at) const {
    if (at > s_.size()) at = s_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
        if (s_[k] == '\n') ++line, line_start = k + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

std::optional<char> Reader::parse_whitespace() {
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++i_;
    }
    return std::nullopt;
}

void Reader::fail(std::string message) const { throw ReadError{std::move(message), i_}; }

// Counts the byte being looked at, so an error on an unexpected byte points just past it; at the
// end of the text the offset stays at the length.
void Reader::fail_peek(std::string message) const {
    throw ReadError{std::move(message), i_ < s_.size() ? i_ + 1 : s_.size()};
}

void Reader::fail_meaning(std::string message) { throw ReadError{std::move(message), std::nullopt}; }

// Consumes a byte before comparing it, so a mismatch such as "nul!" is reported after the `!`.
void Reader::parse_ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
        if (i_ == s_.size()) fail("EOF while parsing a value");
        if (s_[i_++] != *p) fail("expected ident");
    }
}

void Reader::parse_object_colon() {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing an object");
    if (*p != ':') fail_peek("expected `:`");
    eat();
}

// With fewer than four bytes left, the cursor jumps to the end so the EOF offset is the text's
// length. All four digits are read even when one is bad, so "invalid escape" falls after them.
unsigned Reader::decode_hex_escape() {
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        fail("EOF while parsing a string");
    }
    unsigned v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) fail("invalid escape");
    return v;
}

void Reader::parse_unicode_escape(std::string& out) {
    const unsigned n = decode_hex_escape();
    // A code in DC00–DFFF cannot start a character and is refused here.
    if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(out, n);
        return;
    }
    // A leading surrogate: the escape of a trailing one must follow at once.
    for (const char expected : {'\\', 'u'}) {
        if (i_ == s_.size()) fail("EOF while parsing a string");
        if (s_[i_++] != expected) fail("unexpected end of hex escape");
    }
    const unsigned n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Appends to `out` without clearing it. Plain bytes, including any byte of 0x80 or more, are
// copied in runs, and the loop stops only at a quote, a backslash or a control byte.
void Reader::parse_str(std::string& out) {
    std::size_t start = i_;
    for (;;) {
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) fail("EOF while parsing a string");
        const char c = s_[i_];
        // Flushes the run before the special byte, so escapes land in order after the text that
        // precedes them.
        out.append(s_.data() + start, i_ - start);
        if (c == '"') {
            ++i_;
            return;
        }
        if (c != '\\') {
            // Steps past the control byte so the error offset includes it.
            ++i_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++i_;
        if (i_ == s_.size()) fail("EOF while parsing a string");
        switch (s_[i_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': parse_unicode_escape(out); break;
            default: fail("invalid escape");
        }
        // A new plain run begins after each escape.
        start = i_;
    }
}

// Follows the same grammar as `parse_str` but builds no text.
void Reader::ignore_str() {
    for (;;) {
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) fail("EOF while parsing a string");
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            return;
        }
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        ++i_;
        if (i_ == s_.size()) fail("EOF while parsing a string");
        switch (s_[i_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            // A skipped string is not decoded: any four hexadecimal digits will do.
            case 'u': (void)decode_hex_escape(); break;
            default: fail("invalid escape");
        }
    }
}

Number Reader::parse_number(bool positive) {
    // `start` includes the already-eaten minus sign, so the double conversion below sees the sign.
    const std::size_t start = positive ? i_ : i_ - 1;
    const std::size_t n = s_.size();
    // Integer part.
    if (i_ == n) fail("EOF while parsing a value");
    const char first = s_[i_++];
    bool nonzero = false;
    if (first == '0') {
        // A leading zero cannot be followed by another digit, so "01" is refused.
        if (i_ < n && is_digit(s_[i_])) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        // `nonzero` records whether any significant digit appears; the exponent overflow rule
        // below needs it.
        nonzero = true;
        while (i_ < n && is_digit(s_[i_])) ++i_;
    } else {
        fail("invalid number");
    }
    const std::size_t int_begin = positive ? start : start + 1, int_end = i_;
    bool is_float = false;
    // Fraction.
    if (i_ < n && s_[i_] == '.') {
        is_float = true;
        ++i_;
        const std::size_t digits = i_;
        while (i_ < n && is_digit(s_[i_])) {
            if (s_[i_] != '0') nonzero = true;
            ++i_;
        }
        // A point needs at least one digit after it: "1." at the end of the text reports EOF, and
        // "1.x" reports an invalid number.
        if (i_ == digits) fail_peek(i_ < n ? "invalid number" : "EOF while parsing a value");
    }
    // Exponent.
    bool exponent_overflow = false;
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        bool positive_exp = true;
        if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
        if (i_ == n) fail("EOF while parsing a value");
        const char e = s_[i_++];
        if (!is_digit(e)) fail("invalid number");
        std::int32_t exp = e - '0';
        while (i_ < n && is_digit(s_[i_])) {
            const int d = s_[i_++] - '0';
            if (exponent_overflow) continue;
            // Stops accumulating before `exp * 10 + d` would pass INT32_MAX. The remaining digits
            // are still consumed so the cursor ends after the number.
            if (exp > (INT32_MAX - d) / 10) {
                // An exponent beyond 32 bits: infinite unless the value is zero or the exponent negative.
                if (nonzero && positive_exp) fail("number out of range");
                exponent_overflow = true;
                continue;
            }
            exp = exp * 10 + d;
        }
    }
    Number num;
    if (!is_float) {
        std::uint64_t m = 0;
        // Integer digits only, without the sign. A value above 2^64-1 fails here and falls through
        // to the double path.
        const auto res = std::from_chars(s_.data() + int_begin, s_.data() + int_end, m);
        if (res.ec == std::errc()) {
            if (positive) {
                num.kind = Number::U64;
                num.u = m;
                return num;
            }
            // The largest magnitude allowed is 2^63, which maps to INT64_MIN since negating it as
            // int64 would overflow. So "-9223372036854775808" is I64, while "-0" and
            // "-9223372036854775809" become doubles.
            if (m != 0 && m <= (std::uint64_t{1} << 63)) {
                num.kind = Number::I64;
                num.i = m == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(m);
                return num;
            }
        }
    }
    num.kind = Number::F64;
    if (exponent_overflow) {
        num.f = positive ? 0.0 : -0.0;
        return num;
    }
    double v = 0.0;
    const auto res = std::from_chars(s_.data() + start, s_.data() + i_, v);
    // Estimates the power of ten of the leading significant digit and adds the exponent. For
    // "1e400" that is 0 + 400, so the number is out of range. For "0.001e-320" it is -3 - 320, so
    // the result is a signed zero.
    if (res.ec == std::errc::result_out_of_range) {
        // Too large is an error, too small reads as zero: find the decimal magnitude of the leading
        // significant digit.
        std::int64_t lead = 0;
        const std::size_t int_digits = int_end - int_begin;
        if (s_[int_begin] != '0') {
            lead = static_cast<std::int64_t>(int_digits) - 1;
        } else {
            std::size_t k = int_end + 1;  // after the point
            while (k < i_ && s_[k] == '0') ++k;
            lead = -static_cast<std::int64_t>(k - int_end);
        }
        std::size_t e = int_end;
        while (e < i_ && s_[e] != 'e' && s_[e] != 'E') ++e;
        if (e < i_) {
            std::int64_t exp = 0;
            std::size_t k = e + 1;
            const bool neg = s_[k] == '-';
            if (s_[k] == '+' || s_[k] == '-') ++k;
            // The exponent did not overflow 32 bits here, so int64 holds it.
            for (; k < i_; ++k) exp = exp * 10 + (s_[k] - '0');  // at most 10 digits matter here
            lead += neg ? -exp : exp;
        }
        if (lead > 0) fail("number out of range");
        v = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || res.ptr != s_.data() + i_) {
        fail("invalid number");
    }
    num.f = v;
    return num;
}

// Uses the same grammar as `parse_number` but builds no value and checks no range. At the end of
// the text the failures read "invalid number" rather than EOF.
void Reader::ignore_number() {
    const std::size_t n = s_.size();
    const char first = i_ < n ? s_[i_] : '\0';
    if (i_ < n) ++i_;
    if (first == '0') {
        if (i_ < n && is_digit(s_[i_])) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        while (i_ < n && is_digit(s_[i_])) ++i_;
    } else {
        fail("invalid number");
    }
    if (i_ < n && s_[i_] == '.') {
        ++i_;
        const std::size_t digits = i_;
        while (i_ < n && is_digit(s_[i_])) ++i_;
        if (i_ == digits) fail_peek("invalid number");
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        const char e = i_ < n ? s_[i_] : '\0';
        if (i_ < n) ++i_;
        if (!is_digit(e)) fail("invalid number");
        while (i_ < n && is_digit(s_[i_])) ++i_;
    }
}

void Reader::ignore_value() {
    // Iterative, with its own stack of open containers: a skipped value has no nesting limit.
    std::string frames;
    std::optional<char> enclosing;
    for (;;) {
        const auto p = parse_whitespace();
        if (!p) fail_peek("EOF while parsing a value");
        std::optional<char> frame;
        switch (*p) {
            case 'n': eat(); parse_ident("ull"); break;
            case 't': eat(); parse_ident("rue"); break;
            case 'f': eat(); parse_ident("alse"); break;
            case '-': eat(); ignore_number(); break;
            case '"': eat(); ignore_str(); break;
            case '[':
            case '{':
                // Opening a nested container pushes the current enclosing one, so `frames` grows
                // only with depth.
                if (enclosing) frames += *enclosing, enclosing.reset();
                eat();
                frame = *p;
                break;
            default:
                if (is_digit(*p)) {
                    ignore_number();
                    break;
                }
                fail_peek("expected value");
        }
        bool accept_comma;
        char current;
        if (frame) {
            // Just after an opening byte, a comma is not allowed and a closing byte ends an empty
            // container.
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!frames.empty()) {
            accept_comma = true;
            current = frames.back();
            frames.pop_back();
        } else {
            return;
        }
        for (;;) {
            const auto q = parse_whitespace();
            if (!q) fail_peek(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            // After a comma, the loop goes back to read the next item. For "[1,]" that read meets
            // `]` and fails with "expected value".
            if (*q == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (*q == ']' && current == '[') || (*q == '}' && current == '{');
            if (!closes) {
                if (accept_comma)
                    fail_peek(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            eat();
            // Closing the outermost container ends the skip; otherwise the enclosing container
            // resumes, expecting a comma or its own close.
            if (frames.empty()) return;
            current = frames.back();
            frames.pop_back();
            accept_comma = true;
        }
        // An object item needs its key string and colon before the value is skipped.
        if (current == '{') {
            const auto q = parse_whitespace();
            if (!q) fail_peek("EOF while parsing a value");
            if (*q != '"') fail_peek("key must be a string");
            eat();
            ignore_str();
            const auto r = parse_whitespace();
            if (!r) fail_peek("EOF while parsing an object");
            if (*r != ':') fail_peek("expected `:`");
            eat();
        }
        if (enclosing) frames += *enclosing;
        enclosing = current;
    }
}

void Reader::end() {
    if (parse_whitespace()) fail_peek("trailing characters");
}

void Reader::enter() {
    // The counter starts at 128, so the 128th nested level reaches zero and is refused, allowing
    // at most 127 open levels. `leave` gives the level back.
    if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

// The close byte is never eaten here. The first item needs no comma and clears `first`; every
// later item needs one. A close right after a comma is reported as a trailing comma.
std::optional<char> Reader::next_item(bool& first, char close, const char* eof_before, const char* expected,
                                      const char* eof_after) {
    auto p = parse_whitespace();
    if (!p) fail_peek(eof_before);
    if (*p == close) return std::nullopt;
    if (*p == ',' && !first) {
        eat();
        p = parse_whitespace();
    } else if (first) {
        first = false;
    } else {
        fail_peek(expected);
    }
    if (!p) fail_peek(eof_after);
    if (*p == close) fail_peek("trailing comma");
    return p;
}

bool Reader::next_key(bool& first, std::string& key) {
    const auto p = next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`",
                             "EOF while parsing a value");
    if (!p) return false;
    if (*p != '"') fail_peek("key must be a string");
    eat();
    // `key` is reused across members, and `parse_str` appends, so it is cleared first.
    key.clear();
    parse_str(key);
    return true;
}

bool Reader::next_element(bool& first) {
    return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`", "EOF while parsing a list")
        .has_value();
}

// Reached after `next_key` returned false, or from `with_end` to move past the brace after a
// meaning error; in that second case its own error is discarded.
void Reader::end_map() {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing an object");
    if (*p == '}') {
        eat();
        return;
    }
    fail_peek(*p == ',' ? "trailing comma" : "trailing characters");
}

void Reader::end_seq() {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing a list");
    if (*p == ']') {
        eat();
        return;
    }
    // In `read_fixed` and the array form of a struct, a comma here means more elements than
    // expected. It is reported as "trailing comma" when `]` follows and "trailing characters"
    // otherwise.
    if (*p != ',') fail_peek("expected `,` or `]`");
    eat();
    const auto q = parse_whitespace();
    fail_peek(q && *q == ']' ? "trailing comma" : "trailing characters");
}

void Reader::invalid_length(std::size_t n, const char* expected) {
    fail_meaning("invalid length " + std::to_string(n) + ", expected " + expected);
}

// Reads a scalar whole so the wrong-kind error falls after it. A container is only named, and the
// cursor stays at its opening byte.
std::string Reader::found_at_reader() {
    const char c = i_ < s_.size() ? s_[i_] : '\0';
    switch (c) {
        case 'n': eat(); parse_ident("ull"); return "null";
        case 't': eat(); parse_ident("rue"); return "boolean `true`";
        case 'f': eat(); parse_ident("alse"); return "boolean `false`";
        case '-': eat(); return unexpected_number(parse_number(false));
        case '"': {
            eat();
            std::string text;
            parse_str(text);
            std::string found = "string ";
            append_json_string(found, text);
            return found;
        }
        case '[': return "sequence";
        case '{': return "map";
        default:
            if (is_digit(c)) return unexpected_number(parse_number(true));
            fail_peek("expected value");
    }
}

void Reader::invalid_type(const char* expected) {
    const std::string found = found_at_reader();
    // The offset is where `found_at_reader` left the cursor, not where the value began.
    throw ReadError{"invalid type: " + found + ", expected " + expected, i_};
}

// The depth is counted before the opening byte is eaten, so a refused level reports the bracket
// itself.
void Reader::open(char open, const char* expected) {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing a value");
    if (*p != open) invalid_type(expected);
    enter();
    eat();
}

namespace {

// Reads a number field: the integer or float the text gives, or the wrong-kind error.
template <class Convert>
auto read_number(Reader& r, const char* expected, Convert&& convert) {
    // A value that cannot start a number raises the wrong-kind error naming it. `convert` runs
    // inside `fixed`, so its range errors take the offset just after the number.
    const auto p = r.parse_whitespace();
    if (!p) r.fail_peek("EOF while parsing a value");
    if (*p != '-' && !(*p >= '0' && *p <= '9')) r.invalid_type(expected);
    const bool positive = *p != '-';
    if (!positive) r.eat();
    const Number n = r.parse_number(positive);
    return r.fixed([&] { return convert(n); });
}

}  // namespace

double Reader::read_f64() {
    // Integers above 2^53 convert with rounding.
    return read_number(*this, "f64", [](const Number& n) {
        switch (n.kind) {
            case Number::U64: return static_cast<double>(n.u);
            case Number::I64: return static_cast<double>(n.i);
            default: return n.f;
        }
    });
}

std::uint64_t Reader::read_usize() {
    return read_number(*this, "usize", [](const Number& n) -> std::uint64_t {
        // Any I64 is negative, so "-1" gives "invalid value: integer `-1`, expected usize"; a
        // float such as "1.0" is a type error instead.
        if (n.kind == Number::I64) invalid_value_integer(std::to_string(n.i), "usize");
        if (n.kind == Number::F64) invalid_type_found(unexpected_number(n), "usize");
        return n.u;
    });
}

std::uint32_t Reader::read_u32() {
    return read_number(*this, "u32", [](const Number& n) -> std::uint32_t {
        if (n.kind == Number::I64) invalid_value_integer(std::to_string(n.i), "u32");
        if (n.kind == Number::F64) invalid_type_found(unexpected_number(n), "u32");
        if (n.u > std::numeric_limits<std::uint32_t>::max()) invalid_value_integer(std::to_string(n.u), "u32");
        return static_cast<std::uint32_t>(n.u);
    });
}

std::int32_t Reader::read_i32() {
    return read_number(*this, "i32", [](const Number& n) -> std::int32_t {
        if (n.kind == Number::F64) invalid_type_found(unexpected_number(n), "i32");
        // Only U64 needs the upper bound check: 2147483648 is refused, while 2147483647 passes.
        if (n.kind == Number::U64) {
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                invalid_value_integer(std::to_string(n.u), "i32");
            return static_cast<std::int32_t>(n.u);
        }
        // I64 values are always negative, so only the lower bound needs checking.
        if (n.i < std::numeric_limits<std::int32_t>::min()) invalid_value_integer(std::to_string(n.i), "i32");
        return static_cast<std::int32_t>(n.i);
    });
}

bool Reader::read_bool() {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing a value");
    if (*p == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (*p == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    // Any other byte, including `n` for null, raises the wrong-kind error.
    invalid_type("a boolean");
}

std::string Reader::read_string(const char* expected) {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing a value");
    if (*p != '"') invalid_type(expected);
    eat();
    std::string out;
    parse_str(out);
    return out;
}

void Reader::read_unit() {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing a value");
    if (*p != 'n') invalid_type("unit");
    eat();
    parse_ident("ull");
}

// Keeps the number's kind, so integers stay integers in the value tree. Nested arrays and objects
// go through `read_seq`/`read_map`, which count depth.
JsonValue Reader::read_any() {
    const auto p = parse_whitespace();
    if (!p) fail_peek("EOF while parsing a value");
    JsonValue v;
    switch (*p) {
        case 'n': eat(); parse_ident("ull"); return v;
        case 't': eat(); parse_ident("rue"); v.value = true; return v;
        case 'f': eat(); parse_ident("alse"); v.value = false; return v;
        case '"': {
            eat();
            std::string text;
            parse_str(text);
            v.value = std::move(text);
            return v;
        }
        case '[': {
            JsonValue::Array items;
            read_seq("a sequence", [&] { items.push_back(read_any()); });
            v.value = std::move(items);
            return v;
        }
        case '{': {
            JsonValue::Object members;
            read_map("a map", [&](std::string key) {
                JsonValue item = read_any();
                // For a repeated key, the later member replaces the earlier one.
                members.insert_or_assign(std::move(key), std::move(item));
            });
            v.value = std::move(members);
            return v;
        }
        default: break;
    }
    // Anything else, such as a stray `]`, is a syntax error rather than a wrong kind.
    if (*p != '-' && !is_digit(*p)) fail_peek("expected value");
    const bool positive = *p != '-';
    if (!positive) eat();
    const Number n = parse_number(positive);
    switch (n.kind) {
        case Number::U64: v.value = n.u; break;
        case Number::I64: v.value = n.i; break;
        default: v.value = n.f; break;
    }
    return v;
}

}  // namespace tavrel::io::json
