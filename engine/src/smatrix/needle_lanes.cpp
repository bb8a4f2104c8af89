// Compiled once per instruction set by Highway's foreach_target; HWY_ONCE holds
// the dispatching entry points.
#include "smatrix/needle_lanes.hpp"

// SLEEF declares each instruction set's functions only when the whole file is
// compiled for that set; the wide ones are declared here, exactly as sleef.h
// declares them, for the targets that Highway compiles with function
// attributes (a -march=native build gets sleef.h's own declarations).
#ifndef CORLITH_NEEDLE_LANES_SLEEF
#define CORLITH_NEEDLE_LANES_SLEEF
#include <sleef.h>
#if defined(__x86_64__)
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f")
#ifndef Sleef___m256d_2_DEFINED
typedef struct {
    __m256d x, y;
} Sleef___m256d_2;
#define Sleef___m256d_2_DEFINED
#endif
#ifndef Sleef___m512d_2_DEFINED
typedef struct {
    __m512d x, y;
} Sleef___m512d_2;
#define Sleef___m512d_2_DEFINED
#endif
extern "C" {
#ifndef __AVX__
const Sleef___m256d_2 Sleef_sincosd4_u35avx2(__m256d);
const __m256d Sleef_expd4_u10avx2(__m256d);
#endif
#ifndef __AVX512F__
const Sleef___m512d_2 Sleef_sincosd8_u35avx512f(__m512d);
const __m512d Sleef_expd8_u10avx512f(__m512d);
#endif
}
#pragma GCC pop_options
#endif
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/needle_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
constexpr std::size_t kN = hn::MaxLanes(D());
static_assert(kNeedleLanePad % kN == 0, "the padding is a whole number of vectors");

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define CORLITH_NEEDLE_SLEEF_512 1
#elif defined(HWY_AVX3_ZEN4) && HWY_TARGET == HWY_AVX3_ZEN4
#define CORLITH_NEEDLE_SLEEF_512 1
#endif

HWY_INLINE void SinCos(V x, V& s, V& c) {
#if defined(CORLITH_NEEDLE_SLEEF_512)
    const Sleef___m512d_2 r = Sleef_sincosd8_u35avx512f(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#elif HWY_TARGET == HWY_AVX2
    const Sleef___m256d_2 r = Sleef_sincosd4_u35avx2(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#elif HWY_TARGET == HWY_SSE4
    const Sleef___m128d_2 r = Sleef_sincosd2_u35sse4(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#elif HWY_TARGET == HWY_SSSE3
    const Sleef___m128d_2 r = Sleef_sincosd2_u35sse2(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#else
    const D d;
    alignas(64) double xs[kN], ss[kN], cs[kN];
    hn::Store(x, d, xs);
    for (std::size_t k = 0; k < kN; ++k) {
        const Sleef_double2 r = Sleef_sincos_u35(xs[k]);
        ss[k] = r.x;
        cs[k] = r.y;
    }
    s = hn::Load(d, ss);
    c = hn::Load(d, cs);
#endif
}

HWY_INLINE V Exp(V x) {
#if defined(CORLITH_NEEDLE_SLEEF_512)
    x.raw = Sleef_expd8_u10avx512f(x.raw);
    return x;
#elif HWY_TARGET == HWY_AVX2
    x.raw = Sleef_expd4_u10avx2(x.raw);
    return x;
#elif HWY_TARGET == HWY_SSE4
    x.raw = Sleef_expd2_u10sse4(x.raw);
    return x;
#elif HWY_TARGET == HWY_SSSE3
    x.raw = Sleef_expd2_u10sse2(x.raw);
    return x;
#else
    const D d;
    alignas(64) double xs[kN];
    hn::Store(x, d, xs);
    for (std::size_t k = 0; k < kN; ++k) xs[k] = Sleef_exp_u10(xs[k]);
    return hn::Load(d, xs);
#endif
}
#undef CORLITH_NEEDLE_SLEEF_512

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

HWY_NOINLINE void SplitRun(const double* offsets, std::size_t count, double kz_re, double kz_im,
                           double thickness, double e2_re, double e2_im, double* xr, double* xi,
                           double* yr, double* yi) {
    const D d;
    const V kr = hn::Set(d, kz_re), ki = hn::Set(d, kz_im);
    const V two = hn::Set(d, 2.0), dd = hn::Set(d, thickness);
    const V e2r = hn::Set(d, e2_re), e2i = hn::Set(d, e2_im);
    const V tiny = hn::Set(d, 1e-280), one = hn::Set(d, 1.0);
    const bool lossless = kz_im == 0.0;
    const bool e2_ok = e2_re * e2_re + e2_im * e2_im > 1e-280;
    for (std::size_t i = 0; i < count; i += kN) {
        const V o = hn::LoadU(d, offsets + i);
        V x_r, x_i;
        PhaseExp(kr, ki, lossless, hn::Mul(two, o), x_r, x_i);
        const V nx = hn::Add(hn::Mul(x_r, x_r), hn::Mul(x_i, x_i));
        const auto ok = hn::Gt(nx, tiny);
        // y = e_host2 conj(x) / |x|^2: one division instead of a second exponential.
        const V r = hn::Div(one, nx);
        const V cr = hn::Mul(x_r, r), ci = hn::Neg(hn::Mul(x_i, r));
        V y_r = hn::Sub(hn::Mul(e2r, cr), hn::Mul(e2i, ci));
        V y_i = hn::Add(hn::Mul(e2r, ci), hn::Mul(e2i, cr));
        if (HWY_UNLIKELY(!e2_ok || !hn::AllTrue(d, ok))) {
            V z_r, z_i;
            PhaseExp(kr, ki, lossless, hn::Mul(two, hn::Sub(dd, o)), z_r, z_i);
            y_r = e2_ok ? hn::IfThenElse(ok, y_r, z_r) : z_r;
            y_i = e2_ok ? hn::IfThenElse(ok, y_i, z_i) : z_i;
        }
        hn::StoreU(x_r, d, xr + i);
        hn::StoreU(x_i, d, xi + i);
        hn::StoreU(y_r, d, yr + i);
        hn::StoreU(y_i, d, yi + i);
    }
}

HWY_NOINLINE void LinearRun(std::size_t count, const double* xr, const double* xi,
                            const double* yr, const double* yi, double a_re, double a_im,
                            double b_re, double b_im, double c, double* out) {
    const D d;
    const V ar = hn::Set(d, a_re), ai = hn::Set(d, a_im), br = hn::Set(d, b_re),
            bi = hn::Set(d, b_im), cc = hn::Set(d, c);
    auto value = [&](std::size_t i) {
        const V ax = hn::Sub(hn::Mul(ar, hn::LoadU(d, xr + i)), hn::Mul(ai, hn::LoadU(d, xi + i)));
        const V by = hn::Sub(hn::Mul(br, hn::LoadU(d, yr + i)), hn::Mul(bi, hn::LoadU(d, yi + i)));
        return hn::Add(hn::Add(ax, by), cc);
    };
    std::size_t i = 0;
    for (; i + kN <= count; i += kN) hn::StoreU(value(i), d, out + i);
    if (i < count) {
        // The last partial vector: the same arithmetic, only `count` values stored.
        alignas(64) double tail[kN];
        hn::Store(value(i), d, tail);
        for (std::size_t k = 0; i + k < count; ++k) out[i + k] = tail[k];
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(SplitRun);
HWY_EXPORT(LinearRun);

void needle_split_run(const double* offsets, std::size_t count, cplx kz, double thickness,
                      cplx e_host2, double* xr, double* xi, double* yr, double* yi) {
    HWY_DYNAMIC_DISPATCH(SplitRun)(offsets, count, kz.real(), kz.imag(), thickness, e_host2.real(),
                                   e_host2.imag(), xr, xi, yr, yi);
}

void needle_linear_run(std::size_t count, const double* xr, const double* xi, const double* yr,
                       const double* yi, cplx a, cplx b, double c, double* out) {
    HWY_DYNAMIC_DISPATCH(LinearRun)(count, xr, xi, yr, yi, a.real(), a.imag(), b.real(), b.imag(), c,
                                    out);
}

}  // namespace corlith
#endif  // HWY_ONCE
