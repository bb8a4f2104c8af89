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
#undef CORLITH_LANE_SLEEF_512

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#endif
