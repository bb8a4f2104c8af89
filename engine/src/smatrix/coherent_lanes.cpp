// Lockstep coherent-block kernel. This file is compiled once per instruction
// set by Highway's foreach_target; HWY_ONCE holds the dispatching entry point.
//
// Each vector helper below mirrors a scalar helper of coherent_block.hpp with
// the same operations in the same order (plain multiplies and adds, never a
// fused multiply-add), so a lane gives the one-point kernel's bits wherever the
// arithmetic is elementary. Rare branches of the scalar helpers (moduli outside
// the safe range, a vanishing denominator, interface roughness) are taken lane
// by lane through the scalar helpers themselves.
#include "smatrix/coherent_lanes.hpp"

#include <algorithm>

// SLEEF declares each instruction set's functions only when the whole file is
// compiled for that set; the wide ones are declared here, exactly as sleef.h
// declares them, for the targets that Highway compiles with function
// attributes (a -march=native build gets sleef.h's own declarations).
#ifndef CORLITH_COHERENT_LANES_SLEEF
#define CORLITH_COHERENT_LANES_SLEEF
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
#define HWY_TARGET_INCLUDE "smatrix/coherent_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
constexpr std::size_t kN = hn::MaxLanes(D());
static_assert(kLaneBatch % kN == 0, "the batch is a whole number of vectors");
constexpr std::size_t kK = kLaneBatch / kN;

struct VC {
    V r, i;
};

HWY_INLINE VC CMul(VC a, VC b) {
    return {hn::Sub(hn::Mul(a.r, b.r), hn::Mul(a.i, b.i)), hn::Add(hn::Mul(a.r, b.i), hn::Mul(a.i, b.r))};
}
HWY_INLINE VC CAdd(VC a, VC b) { return {hn::Add(a.r, b.r), hn::Add(a.i, b.i)}; }
HWY_INLINE VC CSub(VC a, VC b) { return {hn::Sub(a.r, b.r), hn::Sub(a.i, b.i)}; }
HWY_INLINE V CNorm(VC a) { return hn::Add(hn::Mul(a.r, a.r), hn::Mul(a.i, a.i)); }
// (1, 0) - a, as the complex subtraction forms it.
HWY_INLINE VC OneMinus(VC a) {
    const D d;
    return {hn::Sub(hn::Set(d, 1.0), a.r), hn::Sub(hn::Zero(d), a.i)};
}

// The scalar fallbacks work on lanes stored to a small array, and only on the
// rare path: complex vector q sits at v[2q kN ..] (Re) and v[(2q + 1) kN ..] (Im).
template <std::size_t kCount>
struct Spill {
    alignas(64) double v[2 * kCount * kN];
    void put(std::size_t q, VC x) {
        const D d;
        hn::Store(x.r, d, v + 2 * q * kN);
        hn::Store(x.i, d, v + (2 * q + 1) * kN);
    }
    VC take(std::size_t q) const {
        const D d;
        return {hn::Load(d, v + 2 * q * kN), hn::Load(d, v + (2 * q + 1) * kN)};
    }
};

inline cplx lane(const double* v, std::size_t q, std::size_t k) {
    return {v[2 * q * kN + k], v[(2 * q + 1) * kN + k]};
}
inline void set_lane(double* v, std::size_t q, std::size_t k, cplx z) {
    v[2 * q * kN + k] = z.real();
    v[(2 * q + 1) * kN + k] = z.imag();
}

HWY_INLINE hn::Mask<D> InSafeRange(V m) {
    const D d;
    return hn::And(hn::Gt(m, hn::Set(d, 1e-290)), hn::Lt(m, hn::Set(d, 1e290)));
}

// The lanes of crecip whose modulus leaves the safe range: v holds the
// argument (0) and the fast result (1).
HWY_NOINLINE void CRecipFix(double* v) {
    for (std::size_t k = 0; k < kN; ++k) {
        const cplx a = lane(v, 0, k);
        const double mk = cnorm(a);
        if (!(mk > 1e-290 && mk < 1e290)) set_lane(v, 1, k, recip_hypot(a));
    }
}

// crecip
HWY_INLINE VC CRecip(VC a) {
    const D d;
    const V m = CNorm(a);
    const V inv = hn::Div(hn::Set(d, 1.0), m);
    VC out{hn::Mul(a.r, inv), hn::Mul(hn::Neg(a.i), inv)};
    if (HWY_UNLIKELY(!hn::AllTrue(d, InSafeRange(m)))) {
        Spill<2> sp;
        sp.put(0, a);
        sp.put(1, out);
        CRecipFix(sp.v);
        out = sp.take(1);
    }
    return out;
}

// The lanes of decaying_root whose modulus leaves the safe range (a zero
// root among them), through the scalar root; v as for CRecipFix.
HWY_NOINLINE void DecayingRootFix(double* v) {
    for (std::size_t k = 0; k < kN; ++k) {
        const cplx z = lane(v, 0, k);
        const double mk = cnorm(z);
        if (!(mk > 1e-290 && mk < 1e290)) set_lane(v, 1, k, decaying_root(z));
    }
}

// decaying_root. A lossless propagating row (zi = 0, zr > 0) needs no case of
// its own: sqrt(zr * zr) is zr exactly, so the general branch gives sqrt(zr)
// and zi, as the scalar shortcut does.
HWY_INLINE VC DecayingRoot(VC z) {
    const D d;
    const V zero = hn::Zero(d);
    const V m = CNorm(z);
    const V h = hn::Sqrt(m);
    const auto pos = hn::Ge(z.r, zero);
    const V t = hn::IfThenElse(pos, hn::Add(z.r, h), hn::Sub(h, z.r));
    const V s = hn::Sqrt(hn::Mul(t, hn::Set(d, 0.5)));
    const V u = hn::IfThenElse(pos, s, hn::CopySign(s, z.i));
    const V q = hn::Div(z.i, hn::Mul(hn::Set(d, 2.0), u));
    const V a = hn::IfThenElse(pos, u, q);
    const V b = hn::IfThenElse(pos, q, u);
    const auto flip = hn::Lt(b, zero);
    VC out{hn::IfThenElse(flip, hn::Neg(a), a), hn::IfThenElse(flip, hn::Neg(b), b)};
    if (HWY_UNLIKELY(!hn::AllTrue(d, InSafeRange(m)))) {
        Spill<2> sp;
        sp.put(0, z);
        sp.put(1, out);
        DecayingRootFix(sp.v);
        out = sp.take(1);
    }
    return out;
}

// sincos and exp from SLEEF, in the width of the target.
HWY_INLINE void SinCos(V x, V& s, V& c) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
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
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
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

// propagation: exp(i kz d) with the decay enforced.
HWY_INLINE VC Propagation(VC kz, V thickness) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const V re = hn::Mul(kz.r, thickness);
    const V im = hn::Abs(hn::Mul(kz.i, thickness));
    const auto lossless = hn::Eq(im, zero);
    V m = one;
    if (!hn::AllTrue(d, lossless)) m = hn::IfThenElse(lossless, one, Exp(hn::Neg(im)));
    V s, c;
    SinCos(re, s, c);
    return {hn::Mul(m, c), hn::Mul(m, s)};
}

struct RowWaveV {
    VC kz, ys, yp;
};

// row_wave, in stages: cos^2(theta) from the invariant, its decaying root,
// then kz and the admittances.
HWY_INLINE VC CosSquared(VC n_recip, VC nsin_fi) {
    const VC sin_t = CMul(nsin_fi, n_recip);
    return OneMinus(CMul(sin_t, sin_t));
}

template <bool S, bool P>
HWY_INLINE RowWaveV WaveFromCos(VC n, VC cos_t, V k0) {
    const D d;
    RowWaveV r;
    const VC nc = CMul(n, cos_t);
    r.kz = {hn::Mul(k0, nc.r), hn::Mul(k0, nc.i)};
    if constexpr (S) r.ys = nc;
    if constexpr (P) {
        // p admittance n / cos(theta), with the cosine floored at grazing
        // incidence so the admittance stays finite; kz keeps the true cosine.
        const auto grazing = hn::Lt(CNorm(cos_t), hn::Set(d, 1e-24));
        const VC c{hn::IfThenElse(grazing, hn::Set(d, 1e-12), cos_t.r),
                   hn::IfThenElse(grazing, hn::Zero(d), cos_t.i)};
        r.yp = CMul(n, CRecip(c));
    }
    return r;
}

template <bool S, bool P>
HWY_INLINE RowWaveV RowWave(VC n, VC n_recip, VC nsin_fi, V k0) {
    return WaveFromCos<S, P>(n, DecayingRoot(CosSquared(n_recip, nsin_fi)), k0);
}

struct InterfaceV {
    VC r_ij, r_ji, t_ij, t_ji;
};

// fresnel
HWY_INLINE InterfaceV Fresnel(VC y_i, VC y_j) {
    const D d;
    const V one = hn::Set(d, 1.0);
    VC s = CAdd(y_i, y_j);
    const auto tiny = hn::Lt(CNorm(s), hn::Set(d, 1e-200));
    s = {hn::IfThenElse(tiny, hn::Set(d, 1e-100), s.r), hn::IfThenElse(tiny, hn::Set(d, 1e-100), s.i)};
    InterfaceV f;
    f.r_ij = CMul(CSub(y_i, y_j), CRecip(s));
    f.r_ji = {hn::Neg(f.r_ij.r), hn::Neg(f.r_ij.i)};
    f.t_ij = {hn::Add(one, f.r_ij.r), f.r_ij.i};
    f.t_ji = {hn::Sub(one, f.r_ij.r), hn::Neg(f.r_ij.i)};
    return f;
}

// Interface roughness, lane by lane through the scalar factors: v holds kz
// of the two rows (0, 1); the factors go to 2, 3 and 4.
HWY_NOINLINE void RoughFactorsFix(std::int32_t code, double sigma, double* v) {
    for (std::size_t k = 0; k < kN; ++k) {
        const RoughFactors f = rough_profile_factors(code, sigma, lane(v, 0, k), lane(v, 1, k));
        set_lane(v, 2, k, f.fr_ij);
        set_lane(v, 3, k, f.fr_ji);
        set_lane(v, 4, k, f.ft);
    }
}

struct RoughV {
    VC fr_ij, fr_ji, ft;
};

HWY_INLINE RoughV RoughFactorsOf(std::int32_t code, double sigma, VC kz_i, VC kz_j) {
    Spill<5> sp;
    sp.put(0, kz_i);
    sp.put(1, kz_j);
    RoughFactorsFix(code, sigma, sp.v);
    return {sp.take(2), sp.take(3), sp.take(4)};
}

// apply_roughness
HWY_INLINE void ApplyRoughness(InterfaceV& f, const RoughV& r) {
    f.r_ij = CMul(f.r_ij, r.fr_ij);
    f.r_ji = CMul(f.r_ji, r.fr_ji);
    f.t_ij = CMul(f.t_ij, r.ft);
    f.t_ji = CMul(f.t_ji, r.ft);
}

struct AmpV {
    VC rf, tb, tf, rb;
};

HWY_INLINE AmpV IdentityAmp() {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    return {{zero, zero}, {one, zero}, {one, zero}, {zero, zero}};
}

HWY_NOINLINE void FloorDenominatorFix(double* v) {
    for (std::size_t k = 0; k < kN; ++k)
        if (star_denominator_vanishes(lane(v, 0, k)))
            set_lane(v, 0, k, floored_star_denominator(lane(v, 0, k)));
}

// star_interface
HWY_INLINE void StarInterface(AmpV& b, const InterfaceV& f) {
    const D d;
    VC den = OneMinus(CMul(b.rb, f.r_ij));
    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Lt(CNorm(den), hn::Set(d, 1e-200))))) {
        Spill<1> sp;
        sp.put(0, den);
        FloorDenominatorFix(sp.v);
        den = sp.take(0);
    }
    const VC g = CRecip(den);
    const VC tf_g = CMul(b.tf, g);
    const VC rb_g = CMul(b.rb, g);
    b.rf = CAdd(b.rf, CMul(CMul(tf_g, f.r_ij), b.tb));
    b.tf = CMul(f.t_ij, tf_g);
    b.tb = CMul(CMul(b.tb, f.t_ji), g);
    b.rb = CAdd(f.r_ji, CMul(CMul(f.t_ij, f.t_ji), rb_g));
}

// One interface above a sub-stack of reflection r and transmission t:
// r <- r_ij + t_ij t_ji r / (1 - r_ji r), t <- t_ij t / (1 - r_ji r), the
// denominator guarded as the star product guards its own.
HWY_INLINE void FoldInterface(VC& r, VC& t, const InterfaceV& f, VC tt) {
    const D d;
    VC den = OneMinus(CMul(f.r_ji, r));
    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Lt(CNorm(den), hn::Set(d, 1e-200))))) {
        Spill<1> sp;
        sp.put(0, den);
        FloorDenominatorFix(sp.v);
        den = sp.take(0);
    }
    const VC g = CRecip(den);
    r = CAdd(f.r_ij, CMul(CMul(tt, r), g));
    t = CMul(CMul(f.t_ij, t), g);
}

// propagate
HWY_INLINE void Propagate(AmpV& b, VC p, VC p2) {
    b.rb = CMul(b.rb, p2);
    b.tf = CMul(b.tf, p);
    b.tb = CMul(b.tb, p);
}

// The indices and reciprocals of row l for vector k of the batch.
template <LaneLayout kLayout>
HWY_INLINE void LoadRow(const LaneTables& t, const LaneBatch& b, std::size_t l, std::size_t k, VC& n,
                        VC& nr) {
    const D d;
    const std::size_t row = l * t.row_stride;
    if constexpr (kLayout == LaneLayout::Broadcast) {
        const cplx a = t.n[b.offset[0] + row], ar = t.n_recip[b.offset[0] + row];
        n = {hn::Set(d, a.real()), hn::Set(d, a.imag())};
        nr = {hn::Set(d, ar.real()), hn::Set(d, ar.imag())};
    } else if constexpr (kLayout == LaneLayout::Contiguous) {
        const std::size_t e = b.offset[0] + row + k * kN;
        hn::LoadInterleaved2(d, reinterpret_cast<const double*>(t.n + e), n.r, n.i);
        hn::LoadInterleaved2(d, reinterpret_cast<const double*>(t.n_recip + e), nr.r, nr.i);
    } else {
        alignas(64) double a[4][kN];
        for (std::size_t q = 0; q < kN; ++q) {
            const std::size_t e = b.offset[k * kN + q] + row;
            a[0][q] = t.n[e].real();
            a[1][q] = t.n[e].imag();
            a[2][q] = t.n_recip[e].real();
            a[3][q] = t.n_recip[e].imag();
        }
        n = {hn::Load(d, a[0]), hn::Load(d, a[1])};
        nr = {hn::Load(d, a[2]), hn::Load(d, a[3])};
    }
}

void StoreBlock(const AmpV& a, VC y_start, VC y_end, BlockSMatrix* out) {
    Spill<6> sp;
    sp.put(0, a.rf);
    sp.put(1, a.tb);
    sp.put(2, a.tf);
    sp.put(3, a.rb);
    sp.put(4, y_start);
    sp.put(5, y_end);
    for (std::size_t k = 0; k < kN; ++k) {
        const AmpBlock amp{lane(sp.v, 0, k), lane(sp.v, 1, k), lane(sp.v, 2, k), lane(sp.v, 3, k)};
        out[k] = block_intensities(amp, lane(sp.v, 4, k), lane(sp.v, 5, k));
    }
}

// Rows are taken in chunks, each step over all rows of the chunk before the
// next: the rows' geometry, propagation factors and interface coefficients do
// not depend on one another, so their divisions and roots overlap and the
// calls into the vector library keep few registers live. Only the star
// products form a chain from row to row.
constexpr std::size_t kChunk = 8;

struct ChunkV {
    VC n[kChunk];
    VC c[kChunk];  // cos^2(theta), then cos(theta)
    VC kz[kChunk], ys[kChunk], yp[kChunk];
    VC ph[kChunk], ph2[kChunk];
    InterfaceV fs[kChunk], fp[kChunk];
    bool film[kChunk];
};

// One vector of a batch through rows [start, end].
template <bool S, bool P, LaneLayout kLayout>
void BlockVector(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                 std::size_t k, LaneBlocks& out) {
    const D d;
    const VC nsin{hn::Load(d, b.nsin_re + k * kN), hn::Load(d, b.nsin_im + k * kN)};
    const V k0 = hn::Div(hn::Set(d, kTwoPi), hn::Load(d, b.lam + k * kN));
    VC n0, nr0;
    LoadRow<kLayout>(t, b, start, k, n0, nr0);
    RowWaveV prev = RowWave<S, P>(n0, nr0, nsin, k0);
    const VC ys0 = prev.ys, yp0 = prev.yp;
    AmpV as = IdentityAmp(), ap = IdentityAmp();
    ChunkV c;
    for (std::size_t j0 = start + 1; j0 <= end; j0 += kChunk) {
        const std::size_t m = std::min(kChunk, end - j0 + 1);
        for (std::size_t q = 0; q < m; ++q) {
            if constexpr (kLayout == LaneLayout::Contiguous) {
                // Rows of a dispersive table lie n_wavs entries apart: fetch
                // the next chunk's rows while this one computes.
                const std::size_t ahead = j0 + q + kChunk;
                if (ahead <= end) {
                    const std::size_t e = b.offset[0] + ahead * t.row_stride + k * kN;
                    for (std::size_t byte = 0; byte < kN * sizeof(cplx); byte += 64) {
                        hwy::Prefetch(reinterpret_cast<const char*>(t.n + e) + byte);
                        hwy::Prefetch(reinterpret_cast<const char*>(t.n_recip + e) + byte);
                    }
                }
            }
            VC nr;
            LoadRow<kLayout>(t, b, j0 + q, k, c.n[q], nr);
            c.c[q] = CosSquared(nr, nsin);
            c.film[q] = j0 + q < end && t.d[j0 + q] > 1e-12;
        }
        for (std::size_t q = 0; q < m; ++q) c.c[q] = DecayingRoot(c.c[q]);
        for (std::size_t q = 0; q < m; ++q) {
            const RowWaveV w = WaveFromCos<S, P>(c.n[q], c.c[q], k0);
            c.kz[q] = w.kz;
            if constexpr (S) c.ys[q] = w.ys;
            if constexpr (P) c.yp[q] = w.yp;
        }
        for (std::size_t q = 0; q < m; ++q) {
            if (!c.film[q]) continue;
            c.ph[q] = Propagation(c.kz[q], hn::Set(d, t.d[j0 + q]));
            c.ph2[q] = CMul(c.ph[q], c.ph[q]);
        }
        for (std::size_t q = 0; q < m; ++q) {
            if constexpr (S) c.fs[q] = Fresnel(q == 0 ? prev.ys : c.ys[q - 1], c.ys[q]);
            if constexpr (P) c.fp[q] = Fresnel(q == 0 ? prev.yp : c.yp[q - 1], c.yp[q]);
            const std::int32_t code = t.rough_types[j0 + q];
            const double sigma = t.rough_vals[j0 + q];
            if (HWY_UNLIKELY(!(sigma == 0.0 || code < 1 || code > 5))) {
                const RoughV r = RoughFactorsOf(code, sigma, q == 0 ? prev.kz : c.kz[q - 1], c.kz[q]);
                if constexpr (S) ApplyRoughness(c.fs[q], r);
                if constexpr (P) ApplyRoughness(c.fp[q], r);
            }
        }
        for (std::size_t q = 0; q < m; ++q) {
            if constexpr (S) StarInterface(as, c.fs[q]);
            if constexpr (P) StarInterface(ap, c.fp[q]);
            if (c.film[q]) {
                if constexpr (S) Propagate(as, c.ph[q], c.ph2[q]);
                if constexpr (P) Propagate(ap, c.ph[q], c.ph2[q]);
            }
        }
        prev.kz = c.kz[m - 1];
        if constexpr (S) prev.ys = c.ys[m - 1];
        if constexpr (P) prev.yp = c.yp[m - 1];
    }
    if constexpr (S) StoreBlock(as, ys0, prev.ys, out.s + k * kN);
    if constexpr (P) StoreBlock(ap, yp0, prev.yp, out.p + k * kN);
}

// Front reflection and forward transmission only, for a block whose other
// amplitudes nobody reads: the sub-stack below each interface is folded into
// the interface from the exit side up (r and t of two amplitudes instead of
// the star product's four). The rows are taken in chunks from the bottom, with
// the same steps as BlockVector; t_back and r_back come out as zero.
template <bool S, bool P, LaneLayout kLayout>
void FrontVector(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                 std::size_t k, LaneBlocks& out) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const VC nsin{hn::Load(d, b.nsin_re + k * kN), hn::Load(d, b.nsin_im + k * kN)};
    const V k0 = hn::Div(hn::Set(d, kTwoPi), hn::Load(d, b.lam + k * kN));
    VC n_end, nr_end;
    LoadRow<kLayout>(t, b, end, k, n_end, nr_end);
    RowWaveV below = RowWave<S, P>(n_end, nr_end, nsin, k0);
    const VC ys_end = below.ys, yp_end = below.yp;
    VC rs{zero, zero}, ts{one, zero}, rp{zero, zero}, tp{one, zero};
    VC tts[kChunk], ttp[kChunk];
    ChunkV c;
    // Interfaces (a + q, a + q + 1) for q < m; rows a .. hi - 1 are computed here.
    for (std::size_t hi = end; hi > start;) {
        const std::size_t m = std::min(kChunk, hi - start);
        const std::size_t a = hi - m;
        for (std::size_t q = 0; q < m; ++q) {
            VC nr;
            LoadRow<kLayout>(t, b, a + q, k, c.n[q], nr);
            c.c[q] = CosSquared(nr, nsin);
            c.film[q] = a + q > start && t.d[a + q] > 1e-12;
        }
        for (std::size_t q = 0; q < m; ++q) c.c[q] = DecayingRoot(c.c[q]);
        for (std::size_t q = 0; q < m; ++q) {
            const RowWaveV w = WaveFromCos<S, P>(c.n[q], c.c[q], k0);
            c.kz[q] = w.kz;
            if constexpr (S) c.ys[q] = w.ys;
            if constexpr (P) c.yp[q] = w.yp;
        }
        for (std::size_t q = 0; q < m; ++q) {
            if (!c.film[q]) continue;
            c.ph[q] = Propagation(c.kz[q], hn::Set(d, t.d[a + q]));
            c.ph2[q] = CMul(c.ph[q], c.ph[q]);
        }
        for (std::size_t q = 0; q < m; ++q) {
            const bool last = q + 1 == m;
            if constexpr (S) c.fs[q] = Fresnel(c.ys[q], last ? below.ys : c.ys[q + 1]);
            if constexpr (P) c.fp[q] = Fresnel(c.yp[q], last ? below.yp : c.yp[q + 1]);
            const std::int32_t code = t.rough_types[a + q + 1];
            const double sigma = t.rough_vals[a + q + 1];
            if (HWY_UNLIKELY(!(sigma == 0.0 || code < 1 || code > 5))) {
                const RoughV r = RoughFactorsOf(code, sigma, c.kz[q], last ? below.kz : c.kz[q + 1]);
                if constexpr (S) ApplyRoughness(c.fs[q], r);
                if constexpr (P) ApplyRoughness(c.fp[q], r);
            }
            if constexpr (S) tts[q] = CMul(c.fs[q].t_ij, c.fs[q].t_ji);
            if constexpr (P) ttp[q] = CMul(c.fp[q].t_ij, c.fp[q].t_ji);
        }
        for (std::size_t q = m; q-- > 0;) {
            if constexpr (S) FoldInterface(rs, ts, c.fs[q], tts[q]);
            if constexpr (P) FoldInterface(rp, tp, c.fp[q], ttp[q]);
            if (c.film[q]) {
                if constexpr (S) {
                    rs = CMul(rs, c.ph2[q]);
                    ts = CMul(ts, c.ph[q]);
                }
                if constexpr (P) {
                    rp = CMul(rp, c.ph2[q]);
                    tp = CMul(tp, c.ph[q]);
                }
            }
        }
        below.kz = c.kz[0];
        if constexpr (S) below.ys = c.ys[0];
        if constexpr (P) below.yp = c.yp[0];
        hi = a;
    }
    if constexpr (S) StoreBlock({rs, {zero, zero}, ts, {zero, zero}}, below.ys, ys_end, out.s + k * kN);
    if constexpr (P) StoreBlock({rp, {zero, zero}, tp, {zero, zero}}, below.yp, yp_end, out.p + k * kN);
}

template <bool S, bool P, LaneLayout kLayout>
void FrontLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                LaneBlocks& out) {
    for (std::size_t k = 0; k < kK; ++k) FrontVector<S, P, kLayout>(start, end, t, b, k, out);
}

// One vector of the batch after the other: each keeps its state in registers.
template <bool S, bool P, LaneLayout kLayout>
void BlockLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                LaneBlocks& out) {
    for (std::size_t k = 0; k < kK; ++k) BlockVector<S, P, kLayout>(start, end, t, b, k, out);
}

template <bool S, bool P>
void BlockLanesLayout(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                      bool front_only, LaneBlocks& out) {
    switch (b.layout) {
        case LaneLayout::Broadcast:
            return front_only ? FrontLanes<S, P, LaneLayout::Broadcast>(start, end, t, b, out)
                              : BlockLanes<S, P, LaneLayout::Broadcast>(start, end, t, b, out);
        case LaneLayout::Contiguous:
            return front_only ? FrontLanes<S, P, LaneLayout::Contiguous>(start, end, t, b, out)
                              : BlockLanes<S, P, LaneLayout::Contiguous>(start, end, t, b, out);
        default:
            return front_only ? FrontLanes<S, P, LaneLayout::Gather>(start, end, t, b, out)
                              : BlockLanes<S, P, LaneLayout::Gather>(start, end, t, b, out);
    }
}

}  // namespace

void SolveBlockLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                     int pols, bool front_only, LaneBlocks& out) {
    if (pols == 3)
        BlockLanesLayout<true, true>(start, end, t, b, front_only, out);
    else if (pols == 1)
        BlockLanesLayout<true, false>(start, end, t, b, front_only, out);
    else
        BlockLanesLayout<false, true>(start, end, t, b, front_only, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(SolveBlockLanes);

void solve_coherent_block_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                                const LaneBatch& batch, bool need_s, bool need_p, LaneBlocks& out,
                                bool front_only) {
    CORLITH_ENSURE(start <= end && end < t.rows, "coherent block: a table is shorter than the block");
    CORLITH_ENSURE(need_s || need_p, "coherent block: no polarisation requested");
    CORLITH_ENSURE(batch.count >= 1 && batch.count <= kLaneBatch, "coherent block: batch size out of range");
    const int pols = (need_s ? 1 : 0) | (need_p ? 2 : 0);
    HWY_DYNAMIC_DISPATCH(SolveBlockLanes)(start, end, t, batch, pols, front_only && start < end, out);
}

}  // namespace corlith
#endif  // HWY_ONCE
