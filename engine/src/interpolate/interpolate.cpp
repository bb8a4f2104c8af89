// Construction of interpolators and the precomputed knot slopes and weights.
#include "interpolate/interpolate.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <string>
#include <utility>

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "common/parallel.hpp"

namespace corlith::interp {

const char* extrapolation_name(Extrapolation e) {
    switch (e) {
        case Extrapolation::Linear: return "linear";
        case Extrapolation::Clamp: return "clamp";
        case Extrapolation::Error: return "error";
    }
    fault("unknown extrapolation code");
}

// ---------------------------------------------------------------------------
// Unicode lower-casing of method and mode names.

namespace {

// A private C.UTF-8 locale object for towlower_l: never installed process-wide,
// so neither the interpreter nor other threads see a locale change. Built once.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not a
// valid, shortest-form encoding of a scalar value.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t v;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        v = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        v = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        v = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return len;
}

void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        i += len;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
        } else if (cp == 0x130) {
            // The one unconditional lower-case mapping that is longer than one
            // character: capital I with dot above becomes i + combining dot above.
            out += "i\xCC\x87";
        } else {
            char32_t lower = cp;
            if (loc) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
            encode_utf8(lower, out);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Knot slopes and weights.

namespace {

// Sign of a value by its sign bit (+0 -> +1, -0 -> -1); any NaN makes two signs
// differ.
bool signs_differ(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return true;
    return std::signbit(a) != std::signbit(b);
}

// With two knots both Hermite methods use the secant at both ends, so the cubic
// on the single interval is the straight line through the two points.
void two_knot_slopes(std::span<const double> x, std::span<const double> y, double* s) {
    const double h = x[1] - x[0];
    if (h == 0.0) return;  // keeps the zeros (NaN widths do take the secant)
    const double m = (y[1] - y[0]) / h;
    s[0] = m;
    s[1] = m;
}

void secants(std::span<const double> x, std::span<const double> y, double* h, double* delta) {
    const std::size_t n = x.size();
    for (std::size_t k = 0; k + 1 < n; ++k) {
        h[k] = x[k + 1] - x[k];
        delta[k] = h[k] != 0.0 ? (y[k + 1] - y[k]) / h[k] : 0.0;
    }
}

// Three-point estimate at an end knot, limited so the interpolant stays monotone:
// a, p are the width and secant of the end interval, b, q those of its neighbour.
double pchip_end_slope(double a, double b, double p, double q) {
    if (std::isnan(p)) return 0.0;
    const double e = (((a + a) + b) * p - a * q) / (a + b);
    if (signs_differ(e, p)) return 0.0;
    if (signs_differ(p, q) && std::fabs(e) > 3.0 * std::fabs(p)) return 3.0 * p;
    return e;
}

// Both secants non-zero and of one sign (the test d0 x d1 > 0, without forming a
// product that could underflow to zero or overflow).
bool same_strict_sign(double d0, double d1) { return (d0 > 0.0 && d1 > 0.0) || (d0 < 0.0 && d1 < 0.0); }

// Power-of-two exponent that brings the larger magnitude of a and b near 1
// (0 when either is not finite or both are zero). Scaling by a power of two is
// exact, so formulas evaluated on the scaled values and scaled back give the
// very bits of the unscaled formula wherever that one neither overflows nor
// underflows, and the right value where it would.
int balancing_exponent(double a, double b) {
    const double m = std::fmax(std::fabs(a), std::fabs(b));
    if (!std::isfinite(m) || m == 0.0) return 0;
    return std::ilogb(m);
}

// Fritsch-Butland weighted harmonic mean of two secants of one sign, formed on
// secants scaled near 1 so that the products in it cannot leave the range.
double pchip_interior_slope(double d0, double d1, double h0, double h1) {
    const double w1 = 2.0 * h1 + h0;
    const double w2 = h1 + 2.0 * h0;
    const int e = balancing_exponent(d0, d1);
    const double a = std::scalbn(d0, -e);
    const double b = std::scalbn(d1, -e);
    return std::scalbn(((w1 + w2) * a) * b / (w2 * a + w1 * b), e);
}

void pchip_row(std::span<const double> x, std::span<const double> y, double* s, RealBuf& h,
               RealBuf& delta) {
    const std::size_t n = x.size();
    secants(x, y, h.data(), delta.data());
    for (std::size_t j = 1; j + 1 < n; ++j)
        if (same_strict_sign(delta[j - 1], delta[j]))
            s[j] = pchip_interior_slope(delta[j - 1], delta[j], h[j - 1], h[j]);
    s[0] = pchip_end_slope(h[0], h[1], delta[0], delta[1]);
    s[n - 1] = pchip_end_slope(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);
}

void makima_row(std::span<const double> x, std::span<const double> y, double* s, RealBuf& h,
                RealBuf& ext) {
    const std::size_t n = x.size();
    // ext[k + 2] holds the secant m[k] for k = -2 .. n.
    double* m = ext.data() + 2;
    secants(x, y, h.data(), m);
    m[-1] = 2.0 * m[0] - m[1];
    m[-2] = 2.0 * m[-1] - m[0];
    m[n - 1] = 2.0 * m[n - 2] - m[n - 3];
    m[n] = 2.0 * m[n - 1] - m[n - 2];
    for (std::size_t u = 0; u < n; ++u) {
        const auto i = static_cast<std::ptrdiff_t>(u);
        const double wl = std::fabs(m[i - 1] - m[i - 2]) + 0.5 * std::fabs(m[i - 1] + m[i - 2]);
        const double wr = std::fabs(m[i + 1] - m[i]) + 0.5 * std::fabs(m[i + 1] + m[i]);
        // The weights are slopes too: scaled near 1 (exactly, by a power of
        // two) before they multiply the secants, so the mean scales with y.
        const int e = balancing_exponent(wl, wr);
        const double sl = std::scalbn(wl, -e), sr = std::scalbn(wr, -e);
        const double wsum = sl + sr;
        s[u] = wsum == 0.0 ? (m[i] + m[i - 1]) * 0.5 : (sl * m[i] + sr * m[i - 1]) / wsum;
    }
}

enum class SlopeRule { Pchip, Makima };

RealBuf hermite_slopes(std::span<const double> x, const RowMatrix& y, SlopeRule rule) {
    const std::size_t n = x.size();
    CORLITH_ENSURE(y.cols == n && y.data.size() == y.rows * n, "slope input shape mismatch");
    RealBuf slopes(y.rows * n, 0.0);
    if (n < 2) return slopes;
    // Rows are independent and each writes only its own slice, so the split over the
    // pool never changes a result.
    parallel_for(y.rows, 2, [&](std::size_t r) {
        double* s = slopes.data() + r * n;
        const auto row = y.row(r);
        if (n == 2) {
            two_knot_slopes(x, row, s);
            return;
        }
        RealBuf h(n - 1);
        if (rule == SlopeRule::Pchip) {
            RealBuf delta(n - 1);
            pchip_row(x, row, s, h, delta);
        } else {
            RealBuf ext(n + 3);
            makima_row(x, row, s, h, ext);
        }
    });
    return slopes;
}

}  // namespace

RealBuf pchip_slopes(std::span<const double> x, const RowMatrix& y) {
    return hermite_slopes(x, y, SlopeRule::Pchip);
}

RealBuf makima_slopes(std::span<const double> x, const RowMatrix& y) {
    return hermite_slopes(x, y, SlopeRule::Makima);
}

RealBuf floater_hormann_weights(std::span<const double> x, std::uint64_t d) {
    const std::size_t n = x.size();
    RealBuf w(n, 0.0);
    if (n == 0) return w;
    CORLITH_ENSURE(d <= n - 1, "Floater-Hormann order exceeds n - 1");
    const std::size_t dd = static_cast<std::size_t>(d);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t kmin = i >= dd ? i - dd : 0;
        const std::size_t kmax = std::min(i, n - 1 - dd);
        double sum = 0.0;
        for (std::size_t k = kmin; k <= kmax; ++k) {
            double term = 1.0;
            for (std::size_t j = k; j <= k + dd; ++j) {
                if (j == i) continue;
                term *= 1.0 / std::fabs(x[i] - x[j]);
            }
            sum += term;
        }
        w[i] = (i % 2 == 0) ? sum : -sum;
    }
    return w;
}

// ---------------------------------------------------------------------------
// Construction.

Result<UniInterpolator> uni_interpolator_new(RealBuf x, RowMatrix y, bool y_was_2d,
                                             std::string_view method, bool robust,
                                             std::uint64_t d, std::string_view extrap) {
    CORLITH_ENSURE(y.data.size() == y.rows * y.cols, "interpolator values: data size is not rows x cols");
    std::string method_l = unicode_lower(method);
    const std::string extrap_l = unicode_lower(extrap);

    Extrapolation mode;
    if (extrap_l == "linear") {
        mode = Extrapolation::Linear;
    } else if (extrap_l == "clamp") {
        mode = Extrapolation::Clamp;
    } else if (extrap_l == "error") {
        mode = Extrapolation::Error;
    } else {
        return Err{"extrap must be 'linear', 'clamp', or 'error'"};
    }

    const std::size_t n = x.size();
    if (n < 2) return Err{"x must have at least 2 points"};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (x[i] >= x[i + 1]) return Err{"x must be strictly increasing"};
    }
    // NaN passes the ordering test above; a NaN or infinite knot would leave the
    // segment searches and weights without meaning, so it is refused here.
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) return Err{"x must be finite"};
    }
    if (y.cols != n) {
        return Err{fmt::format("y row length ({}) must match x length ({})", y.cols, n)};
    }
    d = std::min<std::uint64_t>(d, n - 1);

    UniInterpolator ip;
    if (method_l == "linear") {
        ip.kind = MethodKind::Linear;
    } else if (method_l == "pchip") {
        ip.kind = MethodKind::Hermite;
        ip.precompute = {InterpPrecompute::Tag::HermiteSlopes, pchip_slopes(x, y)};
    } else if (method_l == "makima") {
        ip.kind = MethodKind::Hermite;
        ip.precompute = {InterpPrecompute::Tag::HermiteSlopes, makima_slopes(x, y)};
    } else if (method_l == "sprague") {
        if (n < 6) return Err{"Sprague requires at least 6 points"};
        ip.kind = MethodKind::Sprague;
    } else if (method_l == "fh" || method_l == "floater_hormann") {
        ip.kind = MethodKind::FloaterHormann;
        ip.precompute = {InterpPrecompute::Tag::FhWeights, floater_hormann_weights(x, d)};
    } else {
        return Err{"Unknown method: " + method_l};
    }

    ip.x = std::move(x);
    ip.y = std::move(y);
    ip.method = std::move(method_l);
    ip.d = d;
    ip.robust = robust;
    ip.y_was_2d = y_was_2d;
    ip.extrap = mode;
    return ip;
}

}  // namespace corlith::interp
