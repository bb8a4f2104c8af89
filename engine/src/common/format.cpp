/*
 * Turns numbers, strings and JSON values into message text. The shortest forms share one path: a
 * double is split into sign, digits and decimal exponent, then laid out again as positional or
 * exponent text, while the fixed-precision forms leave the rounding to std::to_chars. Non-finite
 * values are answered before that, because the digit code needs a mantissa and an exponent to
 * split. The complex, JSON and grid texts are built on these forms.
 */
#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"

namespace corlith {
namespace {

// Null means that x is finite and the caller has to format it. A NaN prints without its sign.
const char* non_finite(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return nullptr;
}

// Shortest round-trip digits of |x| and the decimal exponent of the first digit:
// |x| = d0.d1d2... x 10^exp.
struct Digits {
    bool negative = false;
    std::string digits;
    int exp = 0;
};

// x must be finite. Without a precision, to_chars writes the fewest digits that read back as the
// same double: -1250.0 comes out as "-1.25e+03" and is split into negative, "125" and exp 3.
Digits shortest_digits(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    Digits d;
    std::size_t i = 0;
    if (s[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::size_t epos = s.find('e');
    for (std::size_t k = i; k < epos; ++k)
        if (s[k] != '.') d.digits.push_back(s[k]);
    // The copy supplies the terminator atoi needs; atoi accepts the sign and leading zero of
    // "+03".
    d.exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
    // to_chars never emits trailing zeros in the mantissa beyond the first digit
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string exponent_text(int e) { return "e" + std::to_string(e); }

}  // namespace

std::string fmt_plain(double x) {
    if (auto nf = non_finite(x)) return nf;
    Digits d = shortest_digits(x);
    std::string out = d.negative ? "-" : "";
    // Negative zero keeps its sign and gives "-0".
    if (d.digits == "0") return out + "0";
    const int n = static_cast<int>(d.digits.size());
    // The point belongs after exp + 1 digits. For the digits "125", exp 4 appends two zeros
    // (12500), exp 1 splits them (12.5), and exp -3 puts two zeros behind "0." (0.00125).
    if (d.exp >= 0) {
        if (d.exp + 1 >= n) {
            out += d.digits;
            out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
        } else {
            out += d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
            out += '.';
            out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += d.digits;
    }
    return out;
}

std::string fmt_fixed(double x, int decimals) {
    if (auto nf = non_finite(x)) return nf;
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    // A double has at most 309 digits before the point, so with sign and point the buffer leaves
    // room for 201 decimals. If the text does not fit, the shortest form is returned, whatever
    // number of decimals that has.
    if (res.ec != std::errc()) return fmt_plain(x);
    return std::string(buf, res.ptr);
}

std::string fmt_sci(double x) {
    if (auto nf = non_finite(x)) return nf;
    Digits d = shortest_digits(x);
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    return out + exponent_text(d.digits == "0" ? 0 : d.exp);
}

std::string fmt_sci_prec(double x, int decimals, bool plus_sign) {
    std::string out;
    if (auto nf = non_finite(x)) {
        out = nf;
        // The plus also goes on NaN and positive infinity: "+NaN", "+inf".
        if (plus_sign && out[0] != '-') out = "+" + out;
        return out;
    }
    char buf[128];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, decimals);
    std::string s(buf, res.ptr);
    // The exponent is taken from the rounded text, so a carry is already in it: 9.99 with one
    // decimal is "1.0e+01" and becomes "1.0e1".
    std::size_t epos = s.find('e');
    int e = std::atoi(s.c_str() + epos + 1);
    out = s.substr(0, epos) + exponent_text(e);
    // signbit rather than a comparison with 0, as -0.0 already carries its minus.
    if (plus_sign && !std::signbit(x)) out = "+" + out;
    return out;
}

std::string fmt_debug(double x) {
    if (auto nf = non_finite(x)) return nf;
    double ax = std::fabs(x);
    if (ax != 0.0 && (ax < 1e-4 || ax >= 1e16)) return fmt_sci(x);
    std::string s = fmt_plain(x);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string fmt_complex(std::complex<double> z) {
    std::string re = fmt_plain(z.real());
    double im = z.imag();
    // NaN goes first because its sign bit may be set. Below, the sign of the imaginary part serves
    // as the joining operator, so the value is negated before printing; testing signbit makes -0.0
    // come out as "-0i".
    if (std::isnan(im)) return re + "+NaNi";
    if (std::signbit(im)) return re + "-" + fmt_plain(-im) + "i";
    return re + "+" + fmt_plain(im) + "i";
}

std::string fmt_complex_fixed(std::complex<double> z, int decimals) {
    std::string re = fmt_fixed(z.real(), decimals);
    double im = z.imag();
    if (std::isnan(im)) return re + "+NaNi";
    if (std::signbit(im)) return re + "-" + fmt_fixed(-im, decimals) + "i";
    return re + "+" + fmt_fixed(im, decimals) + "i";
}

namespace {

struct CodeRange {
    char32_t lo, hi;
};
// Searched by halving, so the ranges must ascend and not overlap. Both ends are inclusive.
constexpr CodeRange ESCAPED_RANGES[] = {
#include "common/unicode_escape.inc"
};

// Finds the first range whose hi is not below c. If that range starts above c, then c lies in a
// gap; if there is none, c is past the table.
bool escaped_code_point(char32_t c) {
    std::size_t lo = 0, hi = std::size(ESCAPED_RANGES);
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (ESCAPED_RANGES[mid].hi < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < std::size(ESCAPED_RANGES) && ESCAPED_RANGES[lo].lo <= c;
}

// The prefix brings the opening brace, and the closing one is added here.
void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    out += prefix;
    out.append(buf, res.ptr);
    out += '}';
}

}  // namespace

std::string fmt_plain_point(double x) {
    std::string s = fmt_plain(x);
    if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        std::size_t n = decode_utf8(text, i, c);
        // A length of 0 marks a byte that does not decode. It is escaped alone and reading resumes
        // at the next byte, so the loop still advances and the text after it is kept. The cast to
        // unsigned char stops a negative char from widening to ffffffxx.
        if (n == 0) {
            append_hex_escape(out, "\\x{", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            default:
                if (escaped_code_point(c))
                    append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(c));
                else
                    out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string describe_found(const Json& v, FloatForm form) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        // Read as unsigned, since a value above 2^63 - 1 would turn negative through int64_t.
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            const double x = v.get<double>();
            const double ax = std::fabs(x);
            // Zero is excluded because it would pass the lower test and print as "0e0". In the
            // Exponent form 2.5e-6 gives "2.5e-6", in the Positional form "0.0000025".
            const bool exponent = form == FloatForm::Exponent && std::isfinite(x) && ax != 0.0 && (ax < 1e-5 || ax >= 1e16);
            return "floating point `" + (exponent ? fmt_sci(x) : fmt_plain_point(x)) + "`";
        }
        case Json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "bytes";
    }
}

namespace {
std::string hex_bits(std::uint64_t bits) {
    // "0x", 16 digits and the terminator make 19.
    char buf[19];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(bits));
    return buf;
}
}  // namespace

std::string grid_value_difference(std::size_t index, double a, std::string_view a_name, double b,
                                  std::string_view b_name) {
    std::string a_text = fmt_plain(a), b_text = fmt_plain(b);
    // Two NaNs of other payloads print alike: their bits tell them apart.
    if (a_text == b_text) {
        std::uint64_t a_bits = 0, b_bits = 0;
        std::memcpy(&a_bits, &a, sizeof a_bits);
        std::memcpy(&b_bits, &b, sizeof b_bits);
        a_text += " = " + hex_bits(a_bits);
        b_text += " = " + hex_bits(b_bits);
    }
    return ": the values differ first at index " + u(index) + " (" + std::string(a_name) + " " + a_text + ", " +
           std::string(b_name) + " " + b_text + ")";
}

std::string grid_difference(std::span<const double> a, std::string_view a_name, std::span<const double> b,
                            std::string_view b_name) {
    if (a.size() != b.size()) return {};
    // Compares bits, not values: 0.0 and -0.0 count as different, while two NaNs with the same
    // bits count as equal.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return grid_value_difference(i, a[i], a_name, b[i], b_name);
    return {};
}

std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() >= 3) out = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
        // The separator depends on the total: two names give "`a` or `b`", three give "one of `a`,
        // `b`, `c`". An empty list gives empty text.
        if (k > 0) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out.append(names[k]);
        out += '`';
    }
    return out;
}

}  // namespace corlith
