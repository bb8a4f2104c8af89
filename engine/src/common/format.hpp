// Number formatting for messages. Every message in the engine prints numbers
// through these helpers so that all texts agree:
//   fmt_plain(x)     shortest round-trip decimal, positional, no exponent, no ".0"
//                    for whole numbers (500.0 -> "500", 1e-7 -> "0.0000001")
//   fmt_fixed(x, n)  exactly n decimals, correctly rounded ("{:.4}")
//   fmt_sci(x)       shortest mantissa, "e", exponent without '+' or leading zeros
//                    (-0.01 -> "-1e-2")
//   fmt_sci_prec(x, n, plus)  n mantissa decimals, optional leading '+' ("{:+.2e}")
//   fmt_debug(x)     shortest round-trip with a ".0" on whole numbers, exponent
//                    form outside 1e-5 <= |x| < 1e16
//   fmt_complex(z)   "1.5+0.02i", "NaN+NaNi"
//   fmt_plain_point(x)  fmt_plain with ".0" on whole values (2.0 -> "2.0",
//                    1e21 -> "1000000000000000000000.0", -0.0 -> "-0.0")
// Non-finite values print as "NaN", "inf" and "-inf" in every form.
//
// Texts in messages:
//   quote_text(s)    s in double quotes; '"' and '\\' take a backslash, NUL, tab,
//                    CR and LF are \0 \t \r \n, and every character Unicode does
//                    not class as printable or that is a combining mark is
//                    \u{hex} (lower case, no leading zeros). A byte that is not
//                    part of valid UTF-8 is written as \x{hex}.
//   describe_found(v, form)  how a refusal names the JSON value it found: "null",
//                    "boolean `true`", "integer `-3`", "floating point `2.0`",
//                    "string " + quote_text, "sequence", "map". A float is
//                    fmt_plain_point in the Positional form (the design records,
//                    the JSON text reader); the Exponent form (the state
//                    documents) is the same from 0.00001 up to 1e16 and fmt_sci
//                    outside ("1.5e-7", "1e16")
//   u(n)             a count or an index in decimal: u(12) -> "12"
//   expected_names(names)  a list of field or variant names in backticks: one
//                    alone, two joined by " or ", more after "one of " joined
//                    by ", "
//   grid_difference(a, a_name, b, b_name)  a clause for a grid refusal that
//                    would otherwise read "7 points != 7 points": where two grids
//                    of one length part bit for bit, ": the values differ first
//                    at index 3 (solve 512.5, provider 512.5000000000001)", each
//                    value fmt_plain (with its bits in hex when the two texts are
//                    alike, as for two NaNs); empty when the lengths differ or
//                    no value does
//   grid_value_difference(i, a_i, a_name, b_i, b_name)  that clause for the
//                    first index i where they part, found by the caller
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corlith {

std::string fmt_plain(double x);
std::string fmt_fixed(double x, int decimals);
std::string fmt_sci(double x);
std::string fmt_sci_prec(double x, int decimals, bool plus_sign = false);
std::string fmt_debug(double x);
std::string fmt_complex(std::complex<double> z);
std::string fmt_complex_fixed(std::complex<double> z, int decimals);
std::string fmt_plain_point(double x);

std::string quote_text(std::string_view text);
enum class FloatForm : std::uint8_t { Positional, Exponent };
std::string describe_found(const Json& value, FloatForm form = FloatForm::Positional);
std::string expected_names(std::span<const std::string_view> names);
inline std::string u(std::size_t n) { return std::to_string(n); }
std::string grid_difference(std::span<const double> a, std::string_view a_name, std::span<const double> b,
                            std::string_view b_name);
std::string grid_value_difference(std::size_t index, double a, std::string_view a_name, double b,
                                  std::string_view b_name);

}  // namespace corlith
