// Number texts used in messages, reports and log fields. One place, so every printed number has the
// same form: special values read "NaN", "inf" and "-inf" in every form.
#pragma once

#include <string>

namespace tavrel::numfmt {

// Shortest decimal text that reads back to the same double, never in exponent form ("1", "0.1",
// "1000000000000000000000", "0.00001").
std::string display(double v);

// Shortest round-trip text with at least one fractional digit ("1.0", "0.25"); exponent form outside
// [1e-4, 1e16) ("1e-5", "1.5e16").
std::string debug(double v);

// The JSON number text of a finite double: shortest round-trip digits, "1.0", "250.0", "0.5", "0.00001",
// plain up to 10^16, exponent form outside [1e-5, 1e16) ("1e16", "1e-6", "2.5e-310"). Zero is "0.0" /
// "-0.0". Non-finite values have no JSON number text: the caller writes null.
std::string json(double v);

// Exponent form with `decimals` digits after the point, no "+" and no leading zeros in the exponent
// ("2.50e7", "1.00e0", "-1.23e-5").
std::string exp(double v, int decimals);

// Shortest-mantissa exponent form ("1e-5", "1.5e16", "2.5e0").
std::string exp_shortest(double v);

// Fixed-point form with `decimals` digits after the point ("1.2346").
std::string fixed(double v, int decimals);

// Decimal digits of an unsigned integer as wide as the exact product of two 64-bit sizes
// ("0", "340282366920938463463374607431768211455").
std::string decimal(unsigned __int128 v);

}  // namespace tavrel::numfmt
