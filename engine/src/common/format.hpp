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
// Non-finite values print as "NaN", "inf" and "-inf" in every form.
#pragma once

#include <complex>
#include <string>
#include <string_view>

namespace corlith {

std::string fmt_plain(double x);
std::string fmt_fixed(double x, int decimals);
std::string fmt_sci(double x);
std::string fmt_sci_prec(double x, int decimals, bool plus_sign = false);
std::string fmt_debug(double x);
std::string fmt_complex(std::complex<double> z);
std::string fmt_complex_fixed(std::complex<double> z, int decimals);

// A caller's text in double quotes, with quotes, backslashes and control
// characters escaped ("\"a\\b\n\""); other bytes pass unchanged.
std::string fmt_quoted(std::string_view text);

}  // namespace corlith
