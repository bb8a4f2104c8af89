/*
 * Turns a grid of wavelengths in nm into complex indices n + ik with closed-form and oscillator
 * dispersion formulas. A writing form checks the buffer size before it stores anything, works out
 * what does not depend on wavelength, and mostly leaves the loop to eval_per_wavelength_into; the
 * returning forms mostly allocate through fresh and call their writing twin. Permittivity models
 * sum their terms into an Eps and take one principal root at the end, while the Forouhi-Bloomer
 * models add straight into n and k. Nothing is kept between calls, and check_sellmeier is a
 * separate pass over indices already computed.
 */
#include "materials/common.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "common/format.hpp"

namespace corlith {
namespace {

constexpr double FOUR_PI = 12.566370614359172;

// The factor 0.001 takes nm to um, so b is in um^2 and c in um^4. With a = 1.5, b = 0.01, c =
// 0.001 at 500 nm, s = 0.25 and n = 0.04 + 1.5 + 0.016 = 1.556.
inline double cauchy_n(double lambda, double a, double b, double c) {
    const double x = lambda * 0.001;
    const double s = x * x;
    return (b / s + a) + c / (s * s);
}

template <bool Third>
inline double sellmeier_n(double lambda, double b1, double c1, double b2, double c2, double b3,
                          double c3) {
    const double x = lambda * 0.001;
    const double s = x * x;
    // The C values are compared with s and so are in um^2. At 1000 nm s = 1, so b1 = 0.99, c1 =
    // 0.01 and b2 = 0 give q = 2 and n = 1.414. A negative q becomes NaN in the root, which
    // check_sellmeier can explain afterwards.
    double q = (b1 * s / (s - c1) + 1.0) + b2 * s / (s - c2);
    if constexpr (Third) q = q + b3 * s / (s - c3);
    return std::sqrt(q);
}

// A third term with B3 exactly zero is absent, so its C3 can never make a pole;
// the choice is made once per call, keeping the per-wavelength loop branch-free.
template <class Point>
void sellmeier_fill(StridedView<double> wl, double b3, NkOut out, Point&& point) {
    // A NaN b3 compares unequal to zero, so it takes the three-term branch and shows up in the
    // result instead of being dropped.
    if (b3 != 0.0)
        eval_per_wavelength_into(wl, out.data(),
                                 [&](double lambda) { return point(std::true_type{}, lambda); });
    else
        eval_per_wavelength_into(wl, out.data(),
                                 [&](double lambda) { return point(std::false_type{}, lambda); });
}

// alpha * lambda / (4 pi) with alpha = alpha0 exp((E - Eg) / Eu), below the gap only.
inline double urbach_k(double lambda, double eg, double alpha0, double eu) {
    const double e = HC_EV_NM / lambda;
    // The factor 1e-9 takes lambda to metres, so alpha0 is per metre. Just below the gap at 1000
    // nm, alpha0 = 1e6 gives k = 1 / (4 pi), about 0.08; at the gap itself k is already 0.
    if (eg > e) return (lambda * 1e-9) * (std::exp((e - eg) / eu) * alpha0) / FOUR_PI;
    return 0.0;
}

struct Eps {
    double re;
    double im;
};

// Adds to what eps already holds, so the caller must seed it with eps_inf or the Drude part. On
// resonance u is 0 and only the imaginary part grows: e = e0 = 2, gamma = 0.5, f = 1 give strength
// 4, g = 1, d = 1 and add 4 to im.
inline void add_lorentz_terms(Eps& eps, double e, const MatrixView& osc) {
    for (std::size_t r = 0; r < osc.rows; ++r) {
        const auto [e0, gamma, f] = osc.row<3>(r);
        const double u = e0 * e0 - e * e;
        const double g = gamma * e;
        const double d = g * g + u * u;
        const double strength = f * (e0 * e0);
        eps.re += strength * u / d;
        eps.im += strength * g / d;
    }
}

// Expects p as the square of the plasma energy, which callers compute once per call. Without
// damping, e = 2, p = 16 and eps_inf = 1 give d = 16 and re = 1 - 64 / 16 = -3, a purely imaginary
// index.
inline Eps drude_eps(double e, double p, double gamma, double eps_inf) {
    const double e2 = e * e;
    const double g = e * gamma;
    const double d = g * g + e2 * e2;
    return Eps{eps_inf - (p * e2) / d, (p * g) / d};
}

// One Forouhi-Bloomer term: adds its n and k contributions at energy e.
inline void add_fb_term(double& n, double& k, double e, double eg, double a, double b, double c) {
    const double q = 4.0 * c - b * b;
    // The floor stands in for a vanishing or negative 4C - B^2; a NaN stays NaN.
    const double big_q = (q > 1e-12 || std::isnan(q)) ? std::sqrt(q) * 0.5 : 1e-6;
    // As a function of e this is smallest at e = b / 2, where it equals q / 4, so it can reach
    // zero only when q is not positive. For b = 2, c = 1, e = 1 it is exactly 0 and the next line
    // replaces it with 1e-15 to keep the divisions finite.
    double den = (e * e - e * b) + c;
    if (std::fabs(den) < 1e-15) den = 1e-15;
    const double amp = a / big_q;
    // b0 and c0 do not depend on e; they are the numerator coefficients that make the n term match
    // the k term below. With eg = 0 they reduce to amp * (c - b * b / 2) and amp * c * b / 2.
    const double b0 = amp * (c + ((eg * b - b * b * 0.5) - eg * eg));
    const double c0 = amp * ((eg * eg + c) * (b * 0.5) - (eg + eg) * c);
    n += (b0 * e + c0) / den;
    // Absorption starts at eg and grows from zero there, so k has no jump; the n term above
    // applies on both sides of the gap.
    if (e >= eg) k += ((e - eg) * a * (e - eg)) / den;
}

inline void add_fb_rows(double& n, double& k, double e, const MatrixView& ib) {
    for (std::size_t r = 0; r < ib.rows; ++r) {
        const auto [eg, a, b, c] = ib.row<4>(r);
        add_fb_term(n, k, e, eg, a, b, c);
    }
}

// Rows are read only once a wavelength is evaluated: an empty grid passes.
void require_columns(const MatrixView& m, std::size_t n_wl, std::size_t need, const char* what) {
    if (n_wl > 0) require_table_columns(m, need, what);
}

// The evaluation loop receives only out.data(), without a length, so a short buffer has to be
// caught here, before the first write.
void check_out(StridedView<double> wl, NkOut out) {
    CORLITH_ENSURE(out.size() == wl.size, "model output size differs from the grid");
}

// The NkArray form of a model: a fresh array filled by its writing form.
template <class F>
NkArray fresh(StridedView<double> wl, F&& fill) {
    // Sized from the grid, so the check_out inside the writing form holds.
    NkArray out(wl.size);
    fill(NkOut(out));
    return out;
}

}  // namespace

void require_table_columns(const MatrixView& m, std::size_t need, const char* what) {
    // A table without rows passes whatever its width, since no entry is read: 0 x 0 is accepted,
    // while 2 x 3 with need = 4 faults.
    if (m.rows > 0 && m.cols < need)
        fault(std::string(what) + " table has " + std::to_string(m.cols) + " columns, needs " +
              std::to_string(need));
}

void konstant_nk(StridedView<double> wl, double n, double k, NkOut out) {
    check_out(wl, out);
    std::fill(out.begin(), out.end(), cplx(n, k));
}

void cauchy_nk(StridedView<double> wl, double a, double b, double c, NkOut out) {
    check_out(wl, out);
    eval_per_wavelength_into(wl, out.data(),
                             [=](double lambda) { return cplx(cauchy_n(lambda, a, b, c), 0.0); });
}

void cauchy_urbach_nk(StridedView<double> wl, double a, double b, double c, double alpha0,
                      double eu, double lambda_g, NkOut out) {
    check_out(wl, out);
    // Converted once so that urbach_k compares energies. A lambda_g of 400 nm gives 3.10 eV: 500
    // nm (2.48 eV) lies in the tail, 300 nm (4.13 eV) gets k = 0.
    const double eg = HC_EV_NM / lambda_g;
    eval_per_wavelength_into(wl, out.data(), [=](double lambda) {
        return cplx(cauchy_n(lambda, a, b, c), urbach_k(lambda, eg, alpha0, eu));
    });
}

void sellmeier_nk(StridedView<double> wl, double b1, double c1, double b2, double c2, double b3,
                  double c3, NkOut out) {
    check_out(wl, out);
    // The type of `third` carries the choice made in sellmeier_fill, so it can serve as a template
    // argument.
    sellmeier_fill(wl, b3, out, [=](auto third, double lambda) {
        return cplx(sellmeier_n<decltype(third)::value>(lambda, b1, c1, b2, c2, b3, c3), 0.0);
    });
}

void sellmeier_urbach_nk(StridedView<double> wl, double b1, double c1, double b2, double c2,
                         double b3, double c3, double alpha0, double eu, double lambda_g,
                         NkOut out) {
    check_out(wl, out);
    const double eg = HC_EV_NM / lambda_g;
    sellmeier_fill(wl, b3, out, [=](auto third, double lambda) {
        return cplx(sellmeier_n<decltype(third)::value>(lambda, b1, c1, b2, c2, b3, c3),
                    urbach_k(lambda, eg, alpha0, eu));
    });
}

NkArray konstant_nk(StridedView<double> wl, double n, double k) {
    return NkArray(wl.size, cplx(n, k));
}

NkArray cauchy_nk(StridedView<double> wl, double a, double b, double c) {
    // The trailing NkOut argument selects the writing overload, so this call does not recurse.
    return fresh(wl, [&](NkOut o) { cauchy_nk(wl, a, b, c, o); });
}

NkArray cauchy_urbach_nk(StridedView<double> wl, double a, double b, double c, double alpha0,
                         double eu, double lambda_g) {
    return fresh(wl, [&](NkOut o) { cauchy_urbach_nk(wl, a, b, c, alpha0, eu, lambda_g, o); });
}

NkArray sellmeier_nk(StridedView<double> wl, double b1, double c1, double b2, double c2,
                     double b3, double c3) {
    return fresh(wl, [&](NkOut o) { sellmeier_nk(wl, b1, c1, b2, c2, b3, c3, o); });
}

NkArray sellmeier_urbach_nk(StridedView<double> wl, double b1, double c1, double b2, double c2,
                            double b3, double c3, double alpha0, double eu, double lambda_g) {
    return fresh(wl, [&](NkOut o) {
        sellmeier_urbach_nk(wl, b1, c1, b2, c2, b3, c3, alpha0, eu, lambda_g, o);
    });
}

std::optional<std::string> check_sellmeier(StridedView<double> wl, std::span<const cplx> nk,
                                           double /*b1*/, double c1, double /*b2*/, double c2, double b3,
                                           double c3) {
    // The shorter length bounds the scan, so neither view is read past its end.
    const std::size_t n = std::min(wl.size, nk.size());
    std::size_t bad = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(nk[i].real())) {
            bad = i;
            break;
        }
    }
    if (bad == n) return std::nullopt;

    const double lambda = wl[bad];
    const double x = lambda * 0.001;
    // Repeats the arithmetic of sellmeier_n step for step; only then do the exact comparisons with
    // the C values below recognise the pole that was hit.
    const double s = x * x;
    const bool third = b3 != 0.0;
    std::string reason;
    // Must come before the NaN test: a pole can drive n^2 to minus infinity, whose root is NaN
    // too, and would then be reported as the short side of a resonance.
    if (s == c1 || s == c2 || (third && s == c3))
        reason = "sits exactly on a pole (lambda^2 == C), so n^2 is infinite";
    else if (std::isnan(nk[bad].real()))
        reason = "is on the short side of a resonance, where n^2 < 0 and sqrt gives NaN";
    else
        reason = "makes n^2 non-finite";

    const double cs[3] = {c1, c2, c3};
    std::string poles;
    for (int t = 0; t < 3; ++t) {
        if (t == 2 && !third) continue;
        // Skips zero, negative and NaN coefficients, which have no resonance wavelength. A C of
        // 0.01 um^2 has its root at 0.1 um and is listed as 100 nm.
        if (!(cs[t] > 0.0)) continue;
        if (!poles.empty()) poles += ", ";
        poles += "C" + std::to_string(t + 1) + "=" + fmt_plain(cs[t]) + " um^2 (resonance at " +
                 fmt_fixed(std::sqrt(cs[t]) * 1000.0, 4) + " nm)";
    }
    const std::string poles_text =
        poles.empty() ? std::string("none of its C coefficients are positive, so it has no real resonance")
                      : "its poles are " + poles;
    return "Sellmeier: wavelength " + fmt_fixed(lambda, 6) + " nm (lambda^2 = " + fmt_fixed(s, 6) +
           " um^2) " + reason + ", and " + poles_text +
           ". Restrict the grid to one side of the nearest resonance, or use coefficients fitted "
           "for this range -- a non-finite index propagates as NaN through every layer of the "
           "stack with nothing left to say where it started.";
}

void lorentz_nk(StridedView<double> wl, MatrixView osc, double eps_inf, NkOut out) {
    check_out(wl, out);
    require_columns(osc, wl.size, 3, "Lorentz oscillator");
    // May run on several pool threads at once, so eps is local to each call and the captures are
    // only read.
    eval_per_wavelength_into(wl, out.data(), [&](double lambda) {
        const double e = HC_EV_NM / lambda;
        Eps eps{eps_inf, 0.0};
        add_lorentz_terms(eps, e, osc);
        return principal_sqrt(eps.re, eps.im);
    });
}

void drude_nk(StridedView<double> wl, double omega_p, double gamma, double eps_inf, NkOut out) {
    check_out(wl, out);
    const double p = omega_p * omega_p;
    eval_per_wavelength_into(wl, out.data(), [=](double lambda) {
        // The tiny shift keeps e off zero: an infinite wavelength would otherwise make drude_eps
        // divide 0 by 0.
        const double e = HC_EV_NM / lambda + 1e-12;
        const Eps eps = drude_eps(e, p, gamma, eps_inf);
        return principal_sqrt(eps.re, eps.im);
    });
}

void drude_lorentz_nk(StridedView<double> wl, double omega_p, double gamma_d, double eps_inf,
                      MatrixView osc, NkOut out) {
    check_out(wl, out);
    require_columns(osc, wl.size, 3, "Lorentz oscillator");
    const double p = omega_p * omega_p;
    eval_per_wavelength_into(wl, out.data(), [&](double lambda) {
        const double e = HC_EV_NM / lambda + 1e-12;
        // eps_inf enters here once; the oscillator terms are then added on top, and the root has
        // to wait until both parts are in.
        Eps eps = drude_eps(e, p, gamma_d, eps_inf);
        add_lorentz_terms(eps, e, osc);
        return principal_sqrt(eps.re, eps.im);
    });
}

void fb_interband_nk(StridedView<double> wl, double n_inf, MatrixView ib, NkOut out) {
    check_out(wl, out);
    require_columns(ib, wl.size, 4, "Forouhi-Bloomer interband");
    eval_per_wavelength_into(wl, out.data(), [&](double lambda) {
        const double e = HC_EV_NM / lambda;
        // These sums are n and k themselves, not a permittivity, so no square root follows.
        double n = n_inf;
        double k = 0.0;
        add_fb_rows(n, k, e, ib);
        return cplx(n, k);
    });
}

void fb_metal_nk(StridedView<double> wl, double n_inf, std::span<const double> fe, MatrixView ib,
                 NkOut out) {
    // Comes ahead of the three reads of fe and applies even to an empty grid, unlike the width
    // check on ib.
    CORLITH_ENSURE(fe.size() >= 3, "Forouhi-Bloomer free-electron coefficients need 3 values, got " +
                                       std::to_string(fe.size()));
    check_out(wl, out);
    require_columns(ib, wl.size, 4, "Forouhi-Bloomer interband");
    const double a_fe = fe[0];
    const double b_fe = fe[1];
    const double c_fe = fe[2];
    // A non-positive (or NaN) amplitude switches the free-electron term off.
    const bool free_electrons = a_fe > 0.0;
    eval_per_wavelength_into(wl, out.data(), [&](double lambda) {
        const double e = HC_EV_NM / lambda;
        double n = n_inf;
        double k = 0.0;
        // Uses the interband formula with a gap of 0, so this term absorbs at every positive
        // photon energy.
        if (free_electrons) add_fb_term(n, k, e, 0.0, a_fe, b_fe, c_fe);
        add_fb_rows(n, k, e, ib);
        return cplx(n, k);
    });
}

NkArray lorentz_nk(StridedView<double> wl, MatrixView osc, double eps_inf) {
    return fresh(wl, [&](NkOut o) { lorentz_nk(wl, osc, eps_inf, o); });
}

NkArray drude_nk(StridedView<double> wl, double omega_p, double gamma, double eps_inf) {
    return fresh(wl, [&](NkOut o) { drude_nk(wl, omega_p, gamma, eps_inf, o); });
}

NkArray drude_lorentz_nk(StridedView<double> wl, double omega_p, double gamma_d, double eps_inf,
                         MatrixView osc) {
    return fresh(wl, [&](NkOut o) { drude_lorentz_nk(wl, omega_p, gamma_d, eps_inf, osc, o); });
}

NkArray fb_interband_nk(StridedView<double> wl, double n_inf, MatrixView ib) {
    return fresh(wl, [&](NkOut o) { fb_interband_nk(wl, n_inf, ib, o); });
}

NkArray fb_metal_nk(StridedView<double> wl, double n_inf, std::span<const double> fe,
                    MatrixView ib) {
    // fresh runs the lambda before it returns, so capturing the arguments by reference cannot
    // outlive them.
    return fresh(wl, [&](NkOut o) { fb_metal_nk(wl, n_inf, fe, ib, o); });
}

}  // namespace corlith
