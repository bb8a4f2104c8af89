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

// SLEEF declares each instruction set's functions only when the whole file is
// compiled for that set; the wide ones are declared here for the targets that
// Highway compiles with function attributes.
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
Sleef___m256d_2 Sleef_sincosd4_u10avx2(__m256d);
__m256d Sleef_expd4_u10avx2(__m256d);
Sleef___m512d_2 Sleef_sincosd8_u10avx512f(__m512d);
__m512d Sleef_expd8_u10avx512f(__m512d);
}
#pragma GCC pop_options
#endif
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/coherent_lanes.cpp"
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

// Lane-wise access for the scalar fallbacks.
struct Lanes {
    alignas(64) double r[kN];
    alignas(64) double i[kN];
    explicit Lanes(VC v) {
        const D d;
        hn::Store(v.r, d, r);
        hn::Store(v.i, d, i);
    }
    cplx get(std::size_t k) const { return {r[k], i[k]}; }
    void set(std::size_t k, cplx z) {
        r[k] = z.real();
        i[k] = z.imag();
    }
    VC load() const {
        const D d;
        return {hn::Load(d, r), hn::Load(d, i)};
    }
};

HWY_INLINE hn::Mask<D> InSafeRange(V m) {
    const D d;
    return hn::And(hn::Gt(m, hn::Set(d, 1e-290)), hn::Lt(m, hn::Set(d, 1e290)));
}

// crecip
HWY_INLINE VC CRecip(VC a) {
    const D d;
    const V m = CNorm(a);
    const V inv = hn::Div(hn::Set(d, 1.0), m);
    VC out{hn::Mul(a.r, inv), hn::Mul(hn::Neg(a.i), inv)};
    if (HWY_UNLIKELY(!hn::AllTrue(d, InSafeRange(m)))) {
        const Lanes in(a);
        Lanes res(out);
        for (std::size_t k = 0; k < kN; ++k) {
            const double mk = cnorm(in.get(k));
            if (!(mk > 1e-290 && mk < 1e290)) res.set(k, recip_hypot(in.get(k)));
        }
        out = res.load();
    }
    return out;
}

// decaying_root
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
    V a = hn::IfThenElse(pos, u, q);
    V b = hn::IfThenElse(pos, q, u);
    const auto flip = hn::Lt(b, zero);
    a = hn::IfThenElse(flip, hn::Neg(a), a);
    b = hn::IfThenElse(flip, hn::Neg(b), b);
    // A lossless propagating row: sqrt(zr) and zi as they are.
    const auto lossless = hn::And(hn::Eq(z.i, zero), hn::Gt(z.r, zero));
    VC out{hn::IfThenElse(lossless, hn::Sqrt(z.r), a), hn::IfThenElse(lossless, z.i, b)};
    if (HWY_UNLIKELY(!hn::AllTrue(d, InSafeRange(m)))) {
        const Lanes in(z);
        Lanes res(out);
        for (std::size_t k = 0; k < kN; ++k) {
            const double mk = cnorm(in.get(k));
            if (!(mk > 1e-290 && mk < 1e290)) res.set(k, decaying_root(in.get(k)));
        }
        out = res.load();
    }
    return out;
}

// sincos and exp from SLEEF, in the width of the target.
HWY_INLINE void SinCos(V x, V& s, V& c) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    const Sleef___m512d_2 r = Sleef_sincosd8_u10avx512f(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#elif HWY_TARGET == HWY_AVX2
    const Sleef___m256d_2 r = Sleef_sincosd4_u10avx2(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#elif HWY_TARGET == HWY_SSE4
    const Sleef___m128d_2 r = Sleef_sincosd2_u10sse4(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#elif HWY_TARGET == HWY_SSSE3
    const Sleef___m128d_2 r = Sleef_sincosd2_u10sse2(x.raw);
    s.raw = r.x;
    c.raw = r.y;
#else
    const D d;
    alignas(64) double xs[kN], ss[kN], cs[kN];
    hn::Store(x, d, xs);
    for (std::size_t k = 0; k < kN; ++k) {
        const Sleef_double2 r = Sleef_sincos_u10(xs[k]);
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

// row_wave
template <bool S, bool P>
HWY_INLINE RowWaveV RowWave(VC n, VC n_recip, VC nsin_fi, V k0) {
    const D d;
    RowWaveV r;
    const VC sin_t = CMul(nsin_fi, n_recip);
    const VC z = OneMinus(CMul(sin_t, sin_t));
    const VC cos_t = DecayingRoot(z);
    const VC nc = CMul(n, cos_t);
    r.kz = {hn::Mul(k0, nc.r), hn::Mul(k0, nc.i)};
    if constexpr (S) r.ys = nc;
    if constexpr (P) {
        const auto grazing = hn::Lt(CNorm(cos_t), hn::Set(d, 1e-24));
        const VC c{hn::IfThenElse(grazing, hn::Set(d, 1e-12), cos_t.r),
                   hn::IfThenElse(grazing, hn::Zero(d), cos_t.i)};
        r.yp = CMul(n, CRecip(c));
    }
    return r;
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

struct AmpV {
    VC rf, tb, tf, rb;
};

HWY_INLINE AmpV IdentityAmp() {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    return {{zero, zero}, {one, zero}, {one, zero}, {zero, zero}};
}

// star_interface
HWY_INLINE void StarInterface(AmpV& b, const InterfaceV& f) {
    const D d;
    VC den = OneMinus(CMul(b.rb, f.r_ij));
    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Lt(CNorm(den), hn::Set(d, 1e-200))))) {
        Lanes l(den);
        for (std::size_t k = 0; k < kN; ++k)
            if (star_denominator_vanishes(l.get(k))) l.set(k, floored_star_denominator(l.get(k)));
        den = l.load();
    }
    const VC g = CRecip(den);
    const VC tf_g = CMul(b.tf, g);
    const VC rb_g = CMul(b.rb, g);
    b.rf = CAdd(b.rf, CMul(CMul(tf_g, f.r_ij), b.tb));
    b.tf = CMul(f.t_ij, tf_g);
    b.tb = CMul(CMul(b.tb, f.t_ji), g);
    b.rb = CAdd(f.r_ji, CMul(CMul(f.t_ij, f.t_ji), rb_g));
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

// Interface roughness of row j, lane by lane through the scalar factors.
HWY_INLINE void Roughen(std::int32_t code, double sigma, VC kz_i, VC kz_j, InterfaceV* fs,
                        std::size_t n_fs) {
    const Lanes a(kz_i), b(kz_j);
    Lanes fr_ij(kz_i), fr_ji(kz_i), ft(kz_i);
    for (std::size_t k = 0; k < kN; ++k) {
        const RoughFactors f = rough_profile_factors(code, sigma, a.get(k), b.get(k));
        fr_ij.set(k, f.fr_ij);
        fr_ji.set(k, f.fr_ji);
        ft.set(k, f.ft);
    }
    const VC vij = fr_ij.load(), vji = fr_ji.load(), vt = ft.load();
    for (std::size_t q = 0; q < n_fs; ++q) {
        InterfaceV& f = fs[q];
        f.r_ij = CMul(f.r_ij, vij);
        f.r_ji = CMul(f.r_ji, vji);
        f.t_ij = CMul(f.t_ij, vt);
        f.t_ji = CMul(f.t_ji, vt);
    }
}

void StoreBlock(const AmpV& a, VC y_start, VC y_end, BlockSMatrix* out) {
    const Lanes rf(a.rf), tb(a.tb), tf(a.tf), rb(a.rb), ys(y_start), ye(y_end);
    for (std::size_t k = 0; k < kN; ++k) {
        const AmpBlock amp{rf.get(k), tb.get(k), tf.get(k), rb.get(k)};
        out[k] = block_intensities(amp, ys.get(k), ye.get(k));
    }
}

template <bool S, bool P, LaneLayout kLayout>
void BlockLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                LaneBlocks& out) {
    const D d;
    VC nsin[kK];
    V k0[kK];
    RowWaveV prev[kK];
    VC ys0[kK], yp0[kK];
    AmpV as[kK], ap[kK];
    for (std::size_t k = 0; k < kK; ++k) {
        nsin[k] = {hn::Load(d, b.nsin_re + k * kN), hn::Load(d, b.nsin_im + k * kN)};
        k0[k] = hn::Div(hn::Set(d, kTwoPi), hn::Load(d, b.lam + k * kN));
        VC n, nr;
        LoadRow<kLayout>(t, b, start, k, n, nr);
        prev[k] = RowWave<S, P>(n, nr, nsin[k], k0[k]);
        ys0[k] = prev[k].ys;
        yp0[k] = prev[k].yp;
        as[k] = IdentityAmp();
        ap[k] = IdentityAmp();
    }
    for (std::size_t j = start + 1; j <= end; ++j) {
        const std::int32_t code = t.rough_types[j];
        const double sigma = t.rough_vals[j];
        const bool rough = !(sigma == 0.0 || code < 1 || code > 5);
        const bool film = j < end && t.d[j] > 1e-12;
        const V thickness = hn::Set(d, film ? t.d[j] : 0.0);
        for (std::size_t k = 0; k < kK; ++k) {
            VC n, nr;
            LoadRow<kLayout>(t, b, j, k, n, nr);
            const RowWaveV cur = RowWave<S, P>(n, nr, nsin[k], k0[k]);
            InterfaceV f[2];
            std::size_t nf = 0;
            if constexpr (S) f[nf++] = Fresnel(prev[k].ys, cur.ys);
            if constexpr (P) f[nf++] = Fresnel(prev[k].yp, cur.yp);
            if (rough) Roughen(code, sigma, prev[k].kz, cur.kz, f, nf);
            if constexpr (S) StarInterface(as[k], f[0]);
            if constexpr (P) StarInterface(ap[k], f[nf - 1]);
            if (film) {
                const VC ph = Propagation(cur.kz, thickness);
                const VC ph2 = CMul(ph, ph);
                if constexpr (S) Propagate(as[k], ph, ph2);
                if constexpr (P) Propagate(ap[k], ph, ph2);
            }
            prev[k] = cur;
        }
    }
    for (std::size_t k = 0; k < kK; ++k) {
        if constexpr (S) StoreBlock(as[k], ys0[k], prev[k].ys, out.s + k * kN);
        if constexpr (P) StoreBlock(ap[k], yp0[k], prev[k].yp, out.p + k * kN);
    }
}

template <bool S, bool P>
void BlockLanesLayout(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                      LaneBlocks& out) {
    switch (b.layout) {
        case LaneLayout::Broadcast:
            return BlockLanes<S, P, LaneLayout::Broadcast>(start, end, t, b, out);
        case LaneLayout::Contiguous:
            return BlockLanes<S, P, LaneLayout::Contiguous>(start, end, t, b, out);
        default:
            return BlockLanes<S, P, LaneLayout::Gather>(start, end, t, b, out);
    }
}

}  // namespace

void SolveBlockLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                     int pols, LaneBlocks& out) {
    if (pols == 3)
        BlockLanesLayout<true, true>(start, end, t, b, out);
    else if (pols == 1)
        BlockLanesLayout<true, false>(start, end, t, b, out);
    else
        BlockLanesLayout<false, true>(start, end, t, b, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(SolveBlockLanes);

void solve_coherent_block_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                                const LaneBatch& batch, bool need_s, bool need_p, LaneBlocks& out) {
    CORLITH_ENSURE(start <= end && end < t.rows, "coherent block: a table is shorter than the block");
    CORLITH_ENSURE(need_s || need_p, "coherent block: no polarisation requested");
    CORLITH_ENSURE(batch.count >= 1 && batch.count <= kLaneBatch, "coherent block: batch size out of range");
    const int pols = (need_s ? 1 : 0) | (need_p ? 2 : 0);
    HWY_DYNAMIC_DISPATCH(SolveBlockLanes)(start, end, t, batch, pols, out);
}

}  // namespace corlith
#endif  // HWY_ONCE
