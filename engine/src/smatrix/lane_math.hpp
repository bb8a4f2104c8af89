// Vector sin/cos and exp for the lane kernels: SLEEF's functions for the
// instruction set that Highway compiles the including file for, lane by lane
// through the scalar functions where SLEEF has no vector form. Include it from
// a foreach_target file after <hwy/highway.h>; the second half is compiled once
// per target, like the includer.

// SLEEF declares each instruction set's functions only when the whole file is
// compiled for that set; the wide ones are declared here, exactly as sleef.h
// declares them, for the targets that Highway compiles with function
// attributes (a -march=native build gets sleef.h's own declarations).
#ifndef CORLITH_LANE_MATH_DECLS
#define CORLITH_LANE_MATH_DECLS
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

#if defined(CORLITH_LANE_MATH_TOGGLE) == defined(HWY_TARGET_TOGGLE)
#ifdef CORLITH_LANE_MATH_TOGGLE
#undef CORLITH_LANE_MATH_TOGGLE
#else
#define CORLITH_LANE_MATH_TOGGLE
#endif

#include <cstddef>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {

using LaneD = hwy::HWY_NAMESPACE::ScalableTag<double>;
using LaneV = hwy::HWY_NAMESPACE::Vec<LaneD>;
inline constexpr std::size_t kLaneN = hwy::HWY_NAMESPACE::MaxLanes(LaneD());

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define CORLITH_LANE_SLEEF_512 1
#elif defined(HWY_AVX3_ZEN4) && HWY_TARGET == HWY_AVX3_ZEN4
#define CORLITH_LANE_SLEEF_512 1
#endif

HWY_INLINE void SinCos(LaneV x, LaneV& s, LaneV& c) {
#if defined(CORLITH_LANE_SLEEF_512)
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
    const LaneD d;
    alignas(64) double xs[kLaneN], ss[kLaneN], cs[kLaneN];
    hwy::HWY_NAMESPACE::Store(x, d, xs);
    for (std::size_t k = 0; k < kLaneN; ++k) {
        const Sleef_double2 r = Sleef_sincos_u35(xs[k]);
        ss[k] = r.x;
        cs[k] = r.y;
    }
    s = hwy::HWY_NAMESPACE::Load(d, ss);
    c = hwy::HWY_NAMESPACE::Load(d, cs);
#endif
}

HWY_INLINE LaneV Exp(LaneV x) {
#if defined(CORLITH_LANE_SLEEF_512)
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
    const LaneD d;
    alignas(64) double xs[kLaneN];
    hwy::HWY_NAMESPACE::Store(x, d, xs);
    for (std::size_t k = 0; k < kLaneN; ++k) xs[k] = Sleef_exp_u10(xs[k]);
    return hwy::HWY_NAMESPACE::Load(d, xs);
#endif
}
// The propagation factors of the front-only fold need sin, cos and exp of
// arguments of moderate size, a few times per row: where the instruction set
// has AVX-512, inline forms with Cody-Waite reduction and short polynomials
// (within an ulp or two, as SLEEF's) spare the library calls and their spills.
#if defined(CORLITH_LANE_SLEEF_512)
inline constexpr bool kHasNearMath = true;
// Largest |x| SinCosNear takes: the three-part reduction by pi/2 stays exact
// to well below an ulp of the reduced argument there.
inline constexpr double kNearMathLimit = 1e5;

// c[0] z^5 + c[1] z^4 + ... + c[5] by Estrin's scheme, given z^2 and z^4.
HWY_INLINE __m512d NearPoly6(const double* c, __m512d z, __m512d z2, __m512d z4) {
    auto pair = [&](int i) { return _mm512_fmadd_pd(_mm512_set1_pd(c[i]), z, _mm512_set1_pd(c[i + 1])); };
    return _mm512_fmadd_pd(pair(0), z4, _mm512_fmadd_pd(pair(2), z2, pair(4)));
}

HWY_INLINE void SinCosNear(LaneV x, LaneV& s, LaneV& c) {
    const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x.raw, _mm512_set1_pd(0.63661977236758134308)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(1.5707963267948966), x.raw);
    r = _mm512_fnmadd_pd(k, _mm512_set1_pd(6.123233995736766e-17), r);
    r = _mm512_fnmadd_pd(k, _mm512_set1_pd(-1.4973849048591698e-33), r);
    const __m512d r2 = _mm512_mul_pd(r, r), r4 = _mm512_mul_pd(r2, r2), r8 = _mm512_mul_pd(r4, r4);
    // sin r = r + r^3 P(r^2), cos r = 1 - r^2/2 + r^4 Q(r^2) on |r| <= pi/4, with the
    // minimax P and Q of degree 5 (fdlibm's kernel coefficients, within 2^-58).
    static constexpr double kSin[] = {1.58969099521155010221e-10,  -2.50507602534068634195e-08,
                                      2.75573137070700676789e-06,  -1.98412698298579493134e-04,
                                      8.33333333332248946124e-03,  -1.66666666666666324348e-01};
    static constexpr double kCos[] = {-1.13596475577881948265e-11, 2.08757232129817482790e-09,
                                      -2.75573143513906633035e-07, 2.48015872894767294178e-05,
                                      -1.38888888888741095749e-03, 4.16666666666666019037e-02};
    const __m512d ps = NearPoly6(kSin, r2, r4, r8), pc = NearPoly6(kCos, r2, r4, r8);
    const __m512d sv = _mm512_fmadd_pd(_mm512_mul_pd(ps, r2), r, r);
    const __m512d cv =
        _mm512_fmadd_pd(_mm512_mul_pd(pc, r2), r2, _mm512_fnmadd_pd(_mm512_set1_pd(0.5), r2, _mm512_set1_pd(1.0)));
    // Quadrant k mod 4: swap sin and cos on odd k, sin negative in 2, 3, cos in 1, 2.
    const __m512i q = _mm512_cvtpd_epi64(k);
    const __mmask8 swap = _mm512_test_epi64_mask(q, _mm512_set1_epi64(1));
    const __mmask8 sneg = _mm512_test_epi64_mask(q, _mm512_set1_epi64(2));
    const __mmask8 cneg = _mm512_test_epi64_mask(_mm512_add_epi64(q, _mm512_set1_epi64(1)), _mm512_set1_epi64(2));
    const __m512d sign = _mm512_set1_pd(-0.0);
    const __m512d so = _mm512_mask_blend_pd(swap, sv, cv), co = _mm512_mask_blend_pd(swap, cv, sv);
    s.raw = _mm512_mask_xor_pd(so, sneg, so, sign);
    c.raw = _mm512_mask_xor_pd(co, cneg, co, sign);
}

// exp(x) for x <= 0 (or NaN).
HWY_INLINE LaneV ExpNonPositive(LaneV x) {
    const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(x.raw, _mm512_set1_pd(1.4426950408889634)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(0.6931471805599453), x.raw);
    r = _mm512_fnmadd_pd(n, _mm512_set1_pd(2.3190468138462996e-17), r);
    // e^r = 1 + r + r^2 Q(r) for |r| <= ln(2) / 2, Q of degree 9 fitted to
    // (e^r - 1 - r) / r^2 (Chebyshev, within 2e-17 of e^r).
    static constexpr double kQ[] = {2.510065503606659e-08, 2.762043894863442e-07, 2.755726789174553e-06,
                                    2.480152055701783e-05, 1.984126986342035e-04, 1.3888888917690603e-03,
                                    8.333333333329989e-03, 4.166666666662317e-02, 1.6666666666666669e-01,
                                    5.000000000000001e-01};
    // Estrin's scheme: a short dependency chain, so the rows' exponentials overlap.
    const __m512d r2 = _mm512_mul_pd(r, r), r4 = _mm512_mul_pd(r2, r2);
    auto pair = [&](int i) { return _mm512_fmadd_pd(_mm512_set1_pd(kQ[i]), r, _mm512_set1_pd(kQ[i + 1])); };
    // pair(i) holds the terms of degrees 9 - i and 8 - i of Q, over r^(8 - i).
    const __m512d hi = _mm512_fmadd_pd(pair(0), r2, pair(2)), mid = _mm512_fmadd_pd(pair(4), r2, pair(6));
    const __m512d q = _mm512_fmadd_pd(_mm512_fmadd_pd(hi, r4, mid), r2, pair(8));
    const __m512d p = _mm512_fmadd_pd(q, r2, _mm512_add_pd(r, _mm512_set1_pd(1.0)));
    // Far below the subnormal range (and at -inf, where r is NaN) the result is zero.
    x.raw = _mm512_mask_mov_pd(_mm512_scalef_pd(p, n), _mm512_cmp_pd_mask(x.raw, _mm512_set1_pd(-746.0), _CMP_LT_OQ),
                               _mm512_setzero_pd());
    return x;
}
#else
inline constexpr bool kHasNearMath = false;
inline constexpr double kNearMathLimit = 0.0;
HWY_INLINE void SinCosNear(LaneV x, LaneV& s, LaneV& c) { SinCos(x, s, c); }
HWY_INLINE LaneV ExpNonPositive(LaneV x) { return Exp(x); }
#endif
#undef CORLITH_LANE_SLEEF_512

// The lane kernels' entry points return to SSE code. Upper halves of the vector
// registers left in use there make every SSE instruction that follows in the
// process slower (more than twice as slow, measured on the kernels' callers)
// until something clears them, and the compiler's own clearing can be skipped
// when a function ends in a tail call into a helper: so every entry point
// clears them itself.
HWY_INLINE void ClearUpperHalves() {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    _mm256_zeroupper();
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#endif
