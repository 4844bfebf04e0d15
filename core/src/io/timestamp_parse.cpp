/*
 * Parses date-time text of the form YYYY-MM-DDThh:mm:ss[.fraction] followed by a zone into seconds
 * since the epoch plus nanoseconds. A Scanner walks the text once, and each of its steps either
 * consumes input or throws an IoFailure. The failure tells a short input from a wrong character or
 * an out-of-range field. parse_timestamp reads the date, the separator, the time, an optional
 * fraction and the zone in that order, rejects trailing text, checks the day against its month,
 * and converts with days_from_civil. The Strict form allows a second of 60 and requires a colon in
 * the offset; the other form also takes "UTC".
 */
#include "io/timestamp_parse.hpp"

#include <cstdint>

#include "io/error.hpp"

namespace tavrel::io {

namespace {

[[noreturn]] void too_short() { throw IoFailure("premature end of input"); }
[[noreturn]] void invalid() { throw IoFailure("input contains invalid characters"); }
[[noreturn]] void out_of_range() { throw IoFailure("input is out of range"); }

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ == s_.size(); }
    // There is no bound check here; each caller tests at_end first.
    char peek() const { return s_[i_]; }
    void skip() { ++i_; }
    std::string_view rest() const { return s_.substr(i_); }

    // Exactly `n` decimal digits.
    int digits(int n) {
        int v = 0;
        for (int k = 0; k < n; ++k) {
            if (at_end()) too_short();
            const char c = s_[i_];
            if (c < '0' || c > '9') invalid();
            v = v * 10 + (c - '0');
            ++i_;
        }
        return v;
    }
    void literal(char c) {
        if (at_end()) too_short();
        if (s_[i_] != c) invalid();
        ++i_;
    }
    // The range is checked only after all `n` digits are read, so a month of "13" passes digits
    // and fails here as out of range.
    int field(int n, int lo, int hi) {
        const int v = digits(n);
        if (v < lo || v > hi) out_of_range();
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is shifted to start in March so that a leap day falls last. For 2000-03-01: y=2000,
    // era 5, yoe 0, doy 0, doe 0, result 5*146097-719468 = 11017.
    y -= m <= 2;
    // Floor division for negative years keeps yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // For a January date, (153*10+2)/5 = 306 days precede it in the March-based year.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

UtcTime parse_timestamp(std::string_view text, TimestampForm form) {
    const bool strict = form == TimestampForm::Strict;
    Scanner sc(text);
    // The year is exactly four digits and has no range check, so 0000 through 9999.
    const int year = sc.digits(4);
    sc.literal('-');
    const int month = sc.field(2, 1, 12);
    sc.literal('-');
    const int day = sc.field(2, 1, 31);
    if (sc.at_end()) too_short();
    if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') invalid();
    sc.skip();
    const int hour = sc.field(2, 0, 23);
    sc.literal(':');
    const int minute = sc.field(2, 0, 59);
    sc.literal(':');
    // The strict form takes a leap second (60), which the instant holds as the next minute's first second.
    const int second = sc.field(2, 0, strict ? 60 : 59);
    std::uint32_t nanos = 0;
    if (!sc.at_end() && sc.peek() == '.') {
        sc.skip();
        int count = 0;
        while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
            // Digits past the ninth are consumed but dropped, so the fraction is truncated, not
            // rounded. Shorter fractions are scaled afterwards: ".5" gives 5, then eight
            // multiplications give 500000000.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
            ++count;
            sc.skip();
        }
        // A dot with no digit after it is short at the end of input and invalid otherwise.
        if (count == 0) {
            if (sc.at_end()) too_short();
            invalid();
        }
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    // A zone is required; text that ends right after the seconds is short.
    if (sc.at_end()) too_short();
    std::int64_t offset = 0;
    const std::string_view rest = sc.rest();
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (rest[0] == 'Z' || rest[0] == 'z') {
        sc.skip();
    } else if (!strict && rest.size() >= 3 && lower(rest[0]) == 'u' && lower(rest[1]) == 't' && lower(rest[2]) == 'c') {
        sc.skip(), sc.skip(), sc.skip();
    } else if (rest[0] == '+' || rest[0] == '-') {
        const bool negative = rest[0] == '-';
        sc.skip();
        const int oh = sc.field(2, 0, 23);
        if (strict)
            sc.literal(':');
        else if (!sc.at_end() && sc.peek() == ':')
            sc.skip();
        const int om = sc.field(2, 0, 59);
        // For example, -05:30 gives -(5*3600+30*60) = -19800, and subtracting it moves local time
        // forward to UTC.
        offset = (negative ? -1 : 1) * (std::int64_t{oh} * 3600 + om * 60);
    } else {
        invalid();
    }
    if (!sc.at_end()) throw IoFailure("trailing input");
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets 29 days only in a leap year, so 2023-02-29 is out of range while 2024-02-29
    // passes.
    const int last = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > last) out_of_range();
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // A leap second of 60 adds one second, so 23:59:60Z lands on 00:00:00 of the next day.
    return UtcTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace tavrel::io
