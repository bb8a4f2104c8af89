// Compiled once per instruction set by Highway's foreach_target; HWY_ONCE holds
// the dispatching entry points.
#include "smatrix/needle_lanes.hpp"

#include <algorithm>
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

// Re(a x + b y) + c of one form.
HWY_INLINE V FormValue(const NeedleLinearForm& f, V x_r, V x_i, V y_r, V y_i) {
    const D d;
    const V ax = hn::Sub(hn::Mul(hn::Set(d, f.a.real()), x_r), hn::Mul(hn::Set(d, f.a.imag()), x_i));
    const V by = hn::Sub(hn::Mul(hn::Set(d, f.b.real()), y_r), hn::Mul(hn::Set(d, f.b.imag()), y_i));
    return hn::Add(hn::Add(ax, by), hn::Set(d, f.c));
}

// A run may carry x and y from vector to vector when it advances by one step:
// only where the row's attenuation keeps every x and y far above the underflow
// range. Returns the step (0 where the run does not carry).
HWY_INLINE double CarryStep(const NeedleScanRun& run) {
    if (run.count <= kN) return 0.0;
    const double step = run.offsets[kN] - run.offsets[0];
    const double ki = run.kz.imag();
    const bool carry = step != 0.0 && std::isfinite(step) && std::isfinite(run.thickness) &&
                       (ki == 0.0 || 2.0 * ki * (run.thickness + std::fabs(step)) < 600.0);
    return carry ? step : 0.0;
}

// One run with its step factors sf = exp(2 i kz step), sb = exp(-2 i kz step)
// (unused where step is 0).
HWY_INLINE void ScanRun(const NeedleScanRun& run, double step, double sf_re, double sf_im,
                        double sb_re, double sb_im, const NeedleLinearForm* forms) {
    const D d;
    const double* offsets = run.offsets;
    const std::size_t count = run.count;
    const V kr = hn::Set(d, run.kz.real()), ki = hn::Set(d, run.kz.imag());
    const V dd = hn::Set(d, run.thickness);
    const V e2r = hn::Set(d, run.e_host2.real()), e2i = hn::Set(d, run.e_host2.imag());
    const bool lossless = run.kz.imag() == 0.0;
    const bool e2_ok = run.e_host2.real() * run.e_host2.real() + run.e_host2.imag() * run.e_host2.imag() > 1e-280;
    // Carried vectors take the step's factors, corrected to first order for the
    // rounding-sized deviations of the actual advances, and fresh exponentials
    // every kReanchor vectors.
    constexpr int kReanchor = 8;
    const bool carry = step != 0.0;
    const V sf_r = hn::Set(d, sf_re), sf_i = hn::Set(d, sf_im);
    const V sb_r = hn::Set(d, sb_re), sb_i = hn::Set(d, sb_im);
    const V vstep = hn::Set(d, step), tol = hn::Set(d, 1e-12 * std::fabs(step));
    const V two = hn::Set(d, 2.0), one = hn::Set(d, 1.0);
    V x_r = hn::Zero(d), x_i = x_r, y_r = x_r, y_i = x_r;
    int since = kReanchor;  // vectors since the last fresh exponentials
    const NeedleLinearForm* const fb = forms + run.first_form;
    const NeedleLinearForm* const fe = fb + run.n_forms;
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
        if (i + kN <= count) {
            for (const NeedleLinearForm* f = fb; f != fe; ++f)
                hn::StoreU(FormValue(*f, x_r, x_i, y_r, y_i), d, f->out + i);
        } else {
            // The last partial vector: the same arithmetic, only `count` values stored.
            const auto valid = hn::FirstN(d, count - i);
            for (const NeedleLinearForm* f = fb; f != fe; ++f)
                hn::BlendedStore(FormValue(*f, x_r, x_i, y_r, y_i), valid, d, f->out + i);
        }
    }
}

HWY_NOINLINE void ScanRuns(const NeedleScanRun* runs, std::size_t n_runs, const NeedleLinearForm* forms) {
    const D d;
    // The step factors of a window of runs in full vectors: lanes 2q and 2q + 1
    // hold the forward and backward factor of the window's q-th carrying run.
    constexpr std::size_t kWindow = 32;
    alignas(64) double t[2 * kWindow], kr[2 * kWindow], ki[2 * kWindow], fr[2 * kWindow], fi[2 * kWindow];
    double steps[kWindow];
    std::size_t slot[kWindow];
    for (std::size_t w0 = 0; w0 < n_runs; w0 += kWindow) {
        const std::size_t wn = std::min(kWindow, n_runs - w0);
        std::size_t lanes = 0;
        for (std::size_t q = 0; q < wn; ++q) {
            const NeedleScanRun& run = runs[w0 + q];
            steps[q] = CarryStep(run);
            slot[q] = lanes;
            if (steps[q] == 0.0) continue;
            t[lanes] = 2.0 * steps[q];
            t[lanes + 1] = -2.0 * steps[q];
            kr[lanes] = kr[lanes + 1] = run.kz.real();
            ki[lanes] = ki[lanes + 1] = run.kz.imag();
            lanes += 2;
        }
        for (std::size_t k = lanes; k < (lanes + kN - 1) / kN * kN; ++k) t[k] = kr[k] = ki[k] = 0.0;
        const V zero = hn::Zero(d), vone = hn::Set(d, 1.0);
        for (std::size_t k = 0; k < lanes; k += kN) {
            const V vt = hn::Load(d, t + k), vki = hn::Load(d, ki + k);
            V sn, cs;
            SinCos(hn::Mul(hn::Load(d, kr + k), vt), sn, cs);
            // A lossless row's factors have modulus exactly 1.
            const V m = hn::IfThenElse(hn::Eq(vki, zero), vone, Exp(hn::Neg(hn::Mul(vki, vt))));
            hn::Store(hn::Mul(m, cs), d, fr + k);
            hn::Store(hn::Mul(m, sn), d, fi + k);
        }
        for (std::size_t q = 0; q < wn; ++q) {
            const std::size_t k = slot[q];
            if (steps[q] == 0.0)
                ScanRun(runs[w0 + q], 0.0, 1.0, 0.0, 1.0, 0.0, forms);
            else
                ScanRun(runs[w0 + q], steps[q], fr[k], fi[k], fr[k + 1], fi[k + 1], forms);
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

HWY_EXPORT(ScanRuns);

void needle_scan_runs(const NeedleScanRun* runs, std::size_t n_runs, const NeedleLinearForm* forms) {
    HWY_DYNAMIC_DISPATCH(ScanRuns)(runs, n_runs, forms);
}

HWY_EXPORT(PropagationLanes);

void needle_propagation_lanes(const double* kz_re, const double* kz_im, const double* d,
                              std::size_t count, double* p_re, double* p_im) {
    HWY_DYNAMIC_DISPATCH(PropagationLanes)(kz_re, kz_im, d, count, p_re, p_im);
}

}  // namespace corlith
#endif  // HWY_ONCE
