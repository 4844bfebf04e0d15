/*
 * Formats doubles as text: shortest_digits splits the shortest round-trip scientific text from
 * std::to_chars into digits and a decimal exponent, which display, debug, json and exp_shortest
 * lay out as plain or exponent text. Except json and decimal, each form checks NaN and infinities
 * first, and signbit supplies the sign, so -0.0 keeps its minus.
 */
#include "common/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavrel::numfmt {

namespace {

bool special(double v, std::string& out) {
    if (std::isnan(v)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out = v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// Splits the shortest scientific text of |v| into its significant digits and decimal exponent:
// |v| = 0.d1d2d3... * 10^(exp10 + 1), i.e. d1.d2d3... * 10^exp10.
struct Digits {
    std::string digits;
    int exp10 = 0;
};

Digits shortest_digits(double v) {
    char buf[64];
    // Without a precision, scientific to_chars gives the shortest digits that read back to the
    // same value; callers add the sign.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = s.find('e');
    Digits d;
    for (char c : s.substr(0, e))
        if (c != '.') d.digits += c;
    // atoi reads the exponent with its sign, e.g. "1.25e+02" gives digits 125 and exp10 2.
    d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string sign_of(double v) { return std::signbit(v) ? "-" : ""; }

std::string plain_from_digits(const Digits& d) {
    const int n = static_cast<int>(d.digits.size());
    const int point = d.exp10 + 1;  // digits before the decimal point
    std::string out;
    // With digits 125: exp10 -3 gives point -2 and "0.00125"; exp10 4 gives "12500"; exp10 0 gives
    // "1.25".
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
    } else if (point >= n) {
        out = d.digits + std::string(static_cast<std::size_t>(point - n), '0');
    } else {
        out = d.digits.substr(0, static_cast<std::size_t>(point)) + "." + d.digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string exp_from_mantissa(const std::string& mantissa, int exp10) {
    return mantissa + "e" + std::to_string(exp10);
}

}  // namespace

std::string display(double v) {
    std::string out;
    if (special(v, out)) return out;
    if (v == 0.0) return sign_of(v) + "0";
    return sign_of(v) + plain_from_digits(shortest_digits(v));
}

std::string debug(double v) {
    std::string out;
    if (special(v, out)) return out;
    if (v == 0.0) return sign_of(v) + "0.0";
    const double a = std::fabs(v);
    if (a >= 1e-4 && a < 1e16) {
        out = plain_from_digits(shortest_digits(v));
        // Shortest digits can lack a fractional part, as for 3.0, so ".0" is appended, giving
        // "3.0".
        if (out.find('.') == std::string::npos) out += ".0";
        return sign_of(v) + out;
    }
    return sign_of(v) + exp_shortest(a);
}

std::string exp_shortest(double v) {
    std::string out;
    if (special(v, out)) return out;
    if (v == 0.0) return sign_of(v) + "0e0";
    const Digits d = shortest_digits(v);
    std::string mantissa = d.digits.substr(0, 1);
    if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
    return sign_of(v) + exp_from_mantissa(mantissa, d.exp10);
}

std::string json(double v) {
    if (v == 0.0) return sign_of(v) + "0.0";
    const Digits d = shortest_digits(v);
    const int n = static_cast<int>(d.digits.size());
    const int p = d.exp10 + 1;  // 10^(p-1) <= |v| < 10^p
    const int k = p - n;        // |v| = digits * 10^k
    std::string out = sign_of(v);
    // p <= 16 bounds plain output to |v| < 1e16; e.g. 250 has digits 25, p 3, k 1, giving "250.0".
    if (k >= 0 && p <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (p > 0 && p <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(p));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(p));
    } else if (p > -5 && p <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-p), '0');
        out += d.digits;
    } else {
        out += d.digits.substr(0, 1);
        if (n > 1) out += "." + d.digits.substr(1);
        out += "e" + std::to_string(p - 1);
    }
    return out;
}

std::string exp(double v, int decimals) {
    std::string out;
    if (special(v, out)) return out;
    if (decimals < 0) decimals = 0;
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, decimals);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = s.find('e');
    // to_chars writes the exponent as "e+07"; reparsing it as an integer drops the plus and
    // leading zeros, so "2.50e+07" becomes "2.50e7".
    const int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
    return sign_of(v) + exp_from_mantissa(std::string(s.substr(0, e)), exp10);
}

std::string fixed(double v, int decimals) {
    std::string out;
    if (special(v, out)) return out;
    if (decimals < 0) decimals = 0;
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, decimals);
    // to_chars reports an error when the text does not fit in the buffer; the value is then
    // written in display form instead.
    if (res.ec != std::errc()) return sign_of(v) + display(std::fabs(v));
    return sign_of(v) + std::string(buf, res.ptr);
}

std::string decimal(unsigned __int128 v) {
    char buf[40];
    char* p = buf + sizeof buf;
    // Digits are filled from the end of the buffer; the do-while emits "0" for zero, and 40 bytes
    // hold the 39 digits of the largest value.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

}  // namespace tavrel::numfmt
