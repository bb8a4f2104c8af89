#include "materials/ema.hpp"

#include <cmath>

namespace corlith {
namespace {

// Complex helpers with the plain textbook formulas: no rescaling in the
// division and no Annex-G recovery in the product, so every rule computes
// exactly the arithmetic it is written with.
struct C {
    double re;
    double im;
};

inline C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
inline C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
inline C scale(double s, C a) { return {s * a.re, s * a.im}; }
inline C mul(C a, C b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline C div(C a, C b) {
    const double den = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / den, (a.im * b.re - a.re * b.im) / den};
}
inline C square(cplx n) {
    const double a = n.real();
    const double b = n.imag();
    return {a * a - b * b, 2.0 * a * b};
}
// Principal power in polar form; z^0 is exactly 1.
inline C cpow(C z, double p) {
    if (p == 0.0) return {1.0, 0.0};
    const double r = std::hypot(z.re, z.im);
    const double theta = std::atan2(z.im, z.re);
    const double m = std::pow(r, p);
    return {m * std::cos(p * theta), m * std::sin(p * theta)};
}
inline C clog(C z) { return {std::log(std::hypot(z.re, z.im)), std::atan2(z.im, z.re)}; }
inline C cexp(C z) {
    const double m = std::exp(z.re);
    return {m * std::cos(z.im), m * std::sin(z.im)};
}
inline cplx out(C z) { return {z.re, z.im}; }

void require_same_length(CplxSpan a, CplxSpan b) {
    CORLITH_ENSURE(a.size() == b.size(), "mixing rule: index arrays differ in length");
}

template <class F>
ComplexBuf mix_each(CplxSpan n_i, CplxSpan n_h, F&& rule) {
    require_same_length(n_i, n_h);
    ComplexBuf res(n_i.size());
    for (std::size_t j = 0; j < n_i.size(); ++j) res[j] = out(rule(square(n_i[j]), square(n_h[j])));
    return res;
}

constexpr double ONE_THIRD = 0.3333333333333333;

// Bruggeman's two-phase condition f (ei - e)/(ei + 2e) + (1 - f)(eh - e)/(eh + 2e) = 0
// is the quadratic 2e^2 - b e - ei eh = 0 with b = (3f - 1) ei + (2 - 3f) eh.
// Of its two roots the physical one is passive (Im e >= 0) and tends to eh as
// f -> 0. When both roots are level in Im (lossless phases), it is the one whose
// imaginary part grows when a little loss is added to both phases: the sign of
// Re of -(dF/dei + dF/deh) / (dF/de) at that root.
C bruggeman_passive_root(C ei, C eh, double f) {
    const C b = add(scale(3.0 * f - 1.0, ei), scale(2.0 - 3.0 * f, eh));
    const C eih = mul(ei, eh);
    const C disc = add(mul(b, b), scale(8.0, eih));
    const cplx sq = principal_sqrt(disc.re, disc.im);
    C s{sq.real(), sq.imag()};
    // The root of larger modulus from b + s with s turned toward b (no
    // cancellation), the other from the product of the roots, -ei eh / 2.
    if (b.re * s.re + b.im * s.im < 0.0) s = scale(-1.0, s);
    const C r1 = scale(0.25, add(b, s));
    if (r1.re == 0.0 && r1.im == 0.0) return r1;
    const C r2 = div(scale(-0.5, eih), r1);
    const double level = 1e-12 * (std::hypot(r1.re, r1.im) + std::hypot(r2.re, r2.im));
    if (std::fabs(r1.im - r2.im) > level) return r1.im > r2.im ? r1 : r2;
    auto loss_growth = [&](C r) {
        const C ai = add(ei, scale(2.0, r));
        const C ah = add(eh, scale(2.0, r));
        const C ai2 = mul(ai, ai);
        const C ah2 = mul(ah, ah);
        const C d_phases = add(scale(3.0 * f, div(r, ai2)), scale(3.0 * (1.0 - f), div(r, ah2)));
        const C d_e = add(scale(-3.0 * f, div(ei, ai2)), scale(-3.0 * (1.0 - f), div(eh, ah2)));
        return -div(d_phases, d_e).re;
    };
    return loss_growth(r2) > loss_growth(r1) ? r2 : r1;
}

}  // namespace

ComplexBuf ema_looyenga(CplxSpan n_i, CplxSpan n_h, double f) {
    const double g = 1.0 - f;
    return mix_each(n_i, n_h, [=](C ei, C eh) {
        return cpow(add(scale(f, cpow(ei, ONE_THIRD)), scale(g, cpow(eh, ONE_THIRD))), 3.0);
    });
}

ComplexBuf ema_maxwell_garnett(CplxSpan n_i, CplxSpan n_h, double f) {
    return mix_each(n_i, n_h, [=](C ei, C eh) {
        const C d = sub(ei, eh);
        const C base = add(scale(2.0, eh), ei);
        const C num = add(base, scale(2.0 * f, d));
        const C den = sub(base, scale(f, d));
        return mul(eh, div(num, den));
    });
}

ComplexBuf ema_lichtenecker(CplxSpan n_i, CplxSpan n_h, double f) {
    const double g = 1.0 - f;
    return mix_each(n_i, n_h,
                    [=](C ei, C eh) { return cexp(add(scale(f, clog(ei)), scale(g, clog(eh)))); });
}

ComplexBuf ema_power_law(CplxSpan n_i, CplxSpan n_h, double f, double alpha) {
    // Near alpha = 0 the power mean tends to the logarithmic (Lichtenecker) mean.
    if (std::fabs(alpha) < 1e-6) return ema_lichtenecker(n_i, n_h, f);
    const double g = 1.0 - f;
    const double inv = 1.0 / alpha;
    return mix_each(n_i, n_h, [=](C ei, C eh) {
        return cpow(add(scale(f, cpow(ei, alpha)), scale(g, cpow(eh, alpha))), inv);
    });
}

ComplexBuf ema_mori_tanaka(CplxSpan n_i, CplxSpan n_h, double f, double l) {
    const double gl = (1.0 - f) * l;
    return mix_each(n_i, n_h, [=](C ei, C eh) {
        const C d = sub(ei, eh);
        return add(eh, div(mul(eh, scale(f, d)), add(eh, scale(gl, d))));
    });
}

ComplexBuf ema_bruggeman(CplxSpan n_i, CplxSpan n_h, double f, std::uint64_t max_iter, double tol) {
    require_same_length(n_i, n_h);
    const std::size_t n = n_i.size();
    ComplexBuf res(n);
    const double g = 1.0 - f;
    const double tol2 = tol * tol;
    const cplx* pi = n_i.data();
    const cplx* ph = n_h.data();
    cplx* po = res.data();
    parallel_for(n, MATERIAL_PARALLEL_THRESHOLD, [=](std::size_t j) {
        const C ei = square(pi[j]);
        const C eh = square(ph[j]);
        if (f == 0.0) {
            po[j] = out(eh);
            return;
        }
        if (f == 1.0) {
            po[j] = out(ei);
            return;
        }
        // Newton's method polishes the passive root of the closed form; with no
        // iteration asked for, the start value is the mean of the permittivities.
        C e = max_iter == 0 ? scale(0.5, add(ei, eh)) : bruggeman_passive_root(ei, eh, f);
        for (std::uint64_t it = 0; it < max_iter; ++it) {
            const C ai = add(ei, scale(2.0, e));
            const C ah = add(eh, scale(2.0, e));
            const C big_f = add(scale(f, div(sub(ei, e), ai)), scale(g, div(sub(eh, e), ah)));
            C big_d = sub(scale(-3.0 * f, div(ei, mul(ai, ai))), scale(3.0 * g, div(eh, mul(ah, ah))));
            big_d.re += 1e-15;
            const C step = div(big_f, big_d);
            e = sub(e, step);
            if (step.re * step.re + step.im * step.im < tol2) break;
        }
        po[j] = out(e);
    });
    return res;
}

NkArray eps_to_nk(CplxSpan eps) {
    const std::size_t n = eps.size();
    NkArray res(n);
    const cplx* pe = eps.data();
    cplx* po = res.data();
    parallel_for(n, MATERIAL_PARALLEL_THRESHOLD,
                 [=](std::size_t j) { po[j] = principal_sqrt(pe[j].real(), pe[j].imag()); });
    return res;
}

}  // namespace corlith
