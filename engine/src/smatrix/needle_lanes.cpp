// Compiled once per instruction set by Highway's foreach_target; HWY_ONCE holds
// the dispatching entry points.
#include "smatrix/needle_lanes.hpp"

#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/needle_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "smatrix/lane_math.hpp"

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
constexpr std::size_t kN = hn::MaxLanes(D());
static_assert(kNeedleLanePad % kN == 0, "the padding is a whole number of vectors");


struct VC2 {
    V r, i;
};

// exp(i kz t) for a lossless (kz_im == 0, exactly unit modulus) or decaying row.
HWY_INLINE void PhaseExp(V kr, V ki, bool lossless, V t, V& re, V& im) {
    V s, c;
    SinCos(hn::Mul(kr, t), s, c);
    if (lossless) {
        re = c;
        im = s;
        return;
    }
    const V m = Exp(hn::Neg(hn::Mul(ki, t)));
    re = hn::Mul(m, c);
    im = hn::Mul(m, s);
}

}  // namespace

// x and y of one vector of offsets, each from its own exponential (y from x by
// one division where both are large enough).
HWY_INLINE void SplitExact(V o, V kr, V ki, bool lossless, V dd, V e2r, V e2i, bool e2_ok, V& x_r,
                           V& x_i, V& y_r, V& y_i) {
    const D d;
    const V two = hn::Set(d, 2.0), one = hn::Set(d, 1.0);
    PhaseExp(kr, ki, lossless, hn::Mul(two, o), x_r, x_i);
    const V nx = hn::Add(hn::Mul(x_r, x_r), hn::Mul(x_i, x_i));
    const auto ok = hn::Gt(nx, hn::Set(d, 1e-280));
    // y = e_host2 conj(x) / |x|^2: one division instead of a second exponential.
    const V r = hn::Div(one, nx);
    const V cr = hn::Mul(x_r, r), ci = hn::Neg(hn::Mul(x_i, r));
    y_r = hn::Sub(hn::Mul(e2r, cr), hn::Mul(e2i, ci));
    y_i = hn::Add(hn::Mul(e2r, ci), hn::Mul(e2i, cr));
    if (HWY_UNLIKELY(!e2_ok || !hn::AllTrue(d, ok))) {
        V z_r, z_i;
        PhaseExp(kr, ki, lossless, hn::Mul(two, hn::Sub(dd, o)), z_r, z_i);
        y_r = e2_ok ? hn::IfThenElse(ok, y_r, z_r) : z_r;
        y_i = e2_ok ? hn::IfThenElse(ok, y_i, z_i) : z_i;
    }
}

HWY_INLINE VC2 CMulV(V ar, V ai, V br, V bi) {
    return {hn::Sub(hn::Mul(ar, br), hn::Mul(ai, bi)), hn::Add(hn::Mul(ar, bi), hn::Mul(ai, br))};
}

HWY_NOINLINE void ScanRun(const double* offsets, std::size_t count, double kz_re, double kz_im,
                          double thickness, double e2_re, double e2_im, const NeedleLinearForm* forms,
                          std::size_t n_forms) {
    const D d;
    const V kr = hn::Set(d, kz_re), ki = hn::Set(d, kz_im);
    const V dd = hn::Set(d, thickness);
    const V e2r = hn::Set(d, e2_re), e2i = hn::Set(d, e2_im);
    const bool lossless = kz_im == 0.0;
    const bool e2_ok = e2_re * e2_re + e2_im * e2_im > 1e-280;
    // A run that advances by one step (a uniform scan) carries x and y from one
    // vector to the next with the step's factors exp(+-2 i kz step), corrected to
    // first order for the rounding-sized deviations of the actual advances, and
    // takes fresh exponentials every kReanchor vectors. Only where the row's
    // attenuation keeps every x and y far above the underflow range.
    constexpr int kReanchor = 8;
    const double step = count > kN ? offsets[kN] - offsets[0] : 0.0;
    const bool carry = step != 0.0 && std::isfinite(step) && std::isfinite(thickness) &&
                       (lossless || 2.0 * kz_im * (thickness + std::fabs(step)) < 600.0);
    V sf_r = hn::Zero(d), sf_i = sf_r, sb_r = sf_r, sb_i = sf_r;
    if (carry) {
        // Lane 0 forward step, lane 1 backward step.
        alignas(64) double t[kN] = {};
        t[0] = 2.0 * step;
        if constexpr (kN > 1) t[1] = -2.0 * step;
        V c_r, c_i;
        PhaseExp(kr, ki, lossless, hn::Load(d, t), c_r, c_i);
        alignas(64) double re[kN], im[kN];
        hn::Store(c_r, d, re);
        hn::Store(c_i, d, im);
        sf_r = hn::Set(d, re[0]);
        sf_i = hn::Set(d, im[0]);
        if constexpr (kN > 1) {
            sb_r = hn::Set(d, re[1]);
            sb_i = hn::Set(d, im[1]);
        } else {
            // One lane: the backward step from its own exponential.
            t[0] = -2.0 * step;
            PhaseExp(kr, ki, lossless, hn::Load(d, t), c_r, c_i);
            sb_r = c_r;
            sb_i = c_i;
        }
    }
    const V vstep = hn::Set(d, step), tol = hn::Set(d, 1e-12 * std::fabs(step));
    const V two = hn::Set(d, 2.0), one = hn::Set(d, 1.0);
    V x_r = hn::Zero(d), x_i = x_r, y_r = x_r, y_i = x_r;
    int since = kReanchor;  // vectors since the last fresh exponentials
    for (std::size_t i = 0; i < count; i += kN) {
        const V o = hn::LoadU(d, offsets + i);
        bool carried = false;
        if (carry && since < kReanchor) {
            const auto valid = hn::FirstN(d, count - i);
            const V eps = hn::Sub(hn::Sub(o, hn::LoadU(d, offsets + i - kN)), vstep);
            if (hn::AllTrue(d, hn::Or(hn::Not(valid), hn::Le(hn::Abs(eps), tol)))) {
                // exp(2 i kz eps) ~ 1 + 2 i kz eps for a rounding-sized eps.
                const V ke_r = hn::Mul(hn::Mul(two, eps), kr), ke_i = hn::Mul(hn::Mul(two, eps), ki);
                const V cf_r = hn::Sub(one, ke_i), cb_r = hn::Add(one, ke_i);
                const VC2 xs = CMulV(x_r, x_i, sf_r, sf_i);
                const VC2 ys = CMulV(y_r, y_i, sb_r, sb_i);
                const VC2 xn = CMulV(xs.r, xs.i, cf_r, ke_r);
                const VC2 yn = CMulV(ys.r, ys.i, cb_r, hn::Neg(ke_r));
                x_r = xn.r;
                x_i = xn.i;
                y_r = yn.r;
                y_i = yn.i;
                carried = true;
                ++since;
            }
        }
        if (!carried) {
            SplitExact(o, kr, ki, lossless, dd, e2r, e2i, e2_ok, x_r, x_i, y_r, y_i);
            since = 0;
        }
        const bool full = i + kN <= count;
        for (std::size_t f = 0; f < n_forms; ++f) {
            const NeedleLinearForm& form = forms[f];
            const V ax = hn::Sub(hn::Mul(hn::Set(d, form.a.real()), x_r), hn::Mul(hn::Set(d, form.a.imag()), x_i));
            const V by = hn::Sub(hn::Mul(hn::Set(d, form.b.real()), y_r), hn::Mul(hn::Set(d, form.b.imag()), y_i));
            const V v = hn::Add(hn::Add(ax, by), hn::Set(d, form.c));
            if (full) {
                hn::StoreU(v, d, form.out + i);
            } else {
                // The last partial vector: the same arithmetic, only `count` values stored.
                alignas(64) double tail[kN];
                hn::Store(v, d, tail);
                for (std::size_t k = 0; i + k < count; ++k) form.out[i + k] = tail[k];
            }
        }
    }
}

HWY_NOINLINE void PropagationLanes(const double* kz_re, const double* kz_im, const double* th,
                                   std::size_t count, double* p_re, double* p_im) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    for (std::size_t i = 0; i < count; i += kN) {
        const V t = hn::LoadU(d, th + i);
        const V re = hn::Mul(hn::LoadU(d, kz_re + i), t);
        const V im = hn::Abs(hn::Mul(hn::LoadU(d, kz_im + i), t));
        // A lossless film has modulus exactly 1.
        const V m = hn::IfThenElse(hn::Eq(im, zero), one, Exp(hn::Neg(im)));
        V sn, cs;
        SinCos(re, sn, cs);
        hn::StoreU(hn::Mul(m, cs), d, p_re + i);
        hn::StoreU(hn::Mul(m, sn), d, p_im + i);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(ScanRun);

void needle_scan_run(const double* offsets, std::size_t count, cplx kz, double thickness,
                     cplx e_host2, const NeedleLinearForm* forms, std::size_t n_forms) {
    HWY_DYNAMIC_DISPATCH(ScanRun)(offsets, count, kz.real(), kz.imag(), thickness, e_host2.real(),
                                  e_host2.imag(), forms, n_forms);
}

HWY_EXPORT(PropagationLanes);

void needle_propagation_lanes(const double* kz_re, const double* kz_im, const double* d,
                              std::size_t count, double* p_re, double* p_im) {
    HWY_DYNAMIC_DISPATCH(PropagationLanes)(kz_re, kz_im, d, count, p_re, p_im);
}

}  // namespace corlith
#endif  // HWY_ONCE
