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
#include <type_traits>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/coherent_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include "smatrix/lane_math.hpp"

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = LaneD;
using V = LaneV;
constexpr std::size_t kN = kLaneN;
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
HWY_INLINE void StoreSlot(double* v, std::size_t q, VC x) {
    const D d;
    hn::Store(x.r, d, v + 2 * q * kN);
    hn::Store(x.i, d, v + (2 * q + 1) * kN);
}
HWY_INLINE VC LoadSlot(const double* v, std::size_t q) {
    const D d;
    return {hn::Load(d, v + 2 * q * kN), hn::Load(d, v + (2 * q + 1) * kN)};
}

template <std::size_t kCount>
struct Spill {
    alignas(64) double v[2 * kCount * kN];
    void put(std::size_t q, VC x) { StoreSlot(v, q, x); }
    VC take(std::size_t q) const { return LoadSlot(v, q); }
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

// decaying_root, in three steps of one root or division each, for loops that
// take a row's root beside other rows' work, the divider running alongside:
// RootHalfSum, its square root s, then RootFinish; the lanes whose modulus
// leaves the safe range go through the scalar root (FixRoot). A lossless
// propagating row (zi = 0, zr > 0) needs no case of its own: sqrt(zr * zr) is
// zr exactly, so the general branch gives sqrt(zr) and zi, as the scalar
// shortcut does.
// (|z| + |zr|) / 2, from m = |z|^2
HWY_INLINE V HalfSum(VC z, V m) {
    const D d;
    return hn::Mul(hn::Add(hn::Sqrt(m), hn::Abs(z.r)), hn::Set(d, 0.5));
}
HWY_INLINE V RootHalfSum(VC z) { return HalfSum(z, CNorm(z)); }
// RootHalfSum for loops that check the moduli of many rows once: it keeps the
// smallest and largest |z|^2 on the way (see RootsInRange).
HWY_INLINE V RootHalfSumTracked(VC z, V& lo, V& hi) {
    const V m = CNorm(z);
    lo = hn::Min(lo, m);
    hi = hn::Max(hi, m);
    return HalfSum(z, m);
}

// The root from s = sqrt(RootHalfSum): (s, zi / (2 s)) where zr >= 0, else
// (zi / (2 s), s), turned round where its imaginary part would be negative.
HWY_INLINE VC RootFinish(VC z, V s) {
    const D d;
    const V zero = hn::Zero(d);
    const auto pos = hn::Ge(z.r, zero);
    const V q = hn::Div(z.i, hn::Mul(hn::Set(d, 2.0), s));
    const auto flip = hn::And(pos, hn::Lt(q, zero));
    const V a = hn::IfThenElse(pos, s, q);
    const V b = hn::IfThenElse(pos, q, s);
    return {hn::IfThenElse(flip, hn::Neg(a), a), hn::IfThenElse(flip, hn::Neg(b), b)};
}

// Whether the moduli RootHalfSumTracked saw all lay in the safe range.
HWY_INLINE bool RootsInRange(V lo, V hi) {
    const D d;
    return hn::AllTrue(d, hn::And(hn::Gt(lo, hn::Set(d, 1e-290)), hn::Lt(hi, hn::Set(d, 1e290))));
}

// Root z of the lanes whose modulus leaves the safe range into `root`.
HWY_INLINE VC FixRoot(VC z, VC root) {
    const D d;
    if (HWY_LIKELY(hn::AllTrue(d, InSafeRange(CNorm(z))))) return root;
    Spill<2> sp;
    sp.put(0, z);
    sp.put(1, root);
    DecayingRootFix(sp.v);
    return sp.take(1);
}

HWY_INLINE VC DecayingRoot(VC z) { return FixRoot(z, RootFinish(z, hn::Sqrt(RootHalfSum(z)))); }

// DecayingRoot, setting `rare` where some lane took the scalar root: a zero
// root (a flat row, see flat_row) only ever comes that way.
HWY_INLINE VC DecayingRoot(VC z, bool& rare) {
    const D d;
    const VC root = RootFinish(z, hn::Sqrt(RootHalfSum(z)));
    if (HWY_LIKELY(hn::AllTrue(d, InSafeRange(CNorm(z))))) return root;
    rare = true;
    return FixRoot(z, root);
}

// Whether some lane of rows first .. first + m - 1 (their roots in c[0 ..]),
// taken where start < row < end, is a flat row: rare, so out of line. With
// `neutralise`, such lanes' roots become 1, so that a kernel whose results for
// them are replaced meets no mirror there and takes for its other lanes the
// way it takes without them.
HWY_NOINLINE bool AnyFlatRow(VC* c, std::size_t first, std::size_t m, std::size_t start, std::size_t end,
                             bool neutralise = false) {
    bool any = false;
    for (std::size_t q = 0; q < m; ++q) {
        if (first + q <= start || first + q >= end) continue;
        Spill<1> sp;
        sp.put(0, c[q]);
        bool here = false;
        for (std::size_t k = 0; k < kN; ++k) {
            if (!flat_row(lane(sp.v, 0, k))) continue;
            here = true;
            if (neutralise) set_lane(sp.v, 0, k, cplx(1.0, 0.0));
        }
        if (here && neutralise) c[q] = sp.take(0);
        any = any || here;
        if (any && !neutralise) return true;
    }
    return any;
}

// sincos and exp from SLEEF, in the width of the target.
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

// exp(2 i kz d) and |exp(i kz d)|^2, the decay enforced, as the front-only
// fold takes them: from the doubled phase and decay where the inline vector
// math covers the phase, else (lane by lane) as the square of Propagation.
// The first form is taken for every lane, its largest |phase| kept in
// `phase_max`; PropagationSquaredFar then mends the lanes past its range.
HWY_INLINE void PropagationSquared(VC kz, double thickness, VC& ph2, V& phn, V& phase_max) {
    const D d;
    if constexpr (kHasNearMath) {
        // Doubling the thickness rounds as doubling the product would.
        const V twice = hn::Set(d, 2.0 * thickness);
        const V re = hn::Mul(kz.r, twice);
        // -|2 kz.i d|; exp(-0) is 1 exactly, so lossless lanes need no case of their own.
        const V decay = hn::Or(hn::Mul(kz.i, twice), hn::SignBit(d));
        phase_max = hn::Max(phase_max, hn::Abs(re));
        const V m = hn::AllTrue(d, hn::Eq(decay, hn::Zero(d))) ? hn::Set(d, 1.0) : ExpNonPositive(decay);
        V s, c;
        SinCosNear(re, s, c);
        ph2 = {hn::Mul(m, c), hn::Mul(m, s)};
        phn = m;
        return;
    }
    const VC ph = Propagation(kz, hn::Set(d, thickness));
    ph2 = {hn::MulSub(ph.r, ph.r, hn::Mul(ph.i, ph.i)), hn::MulAdd(ph.r, ph.i, hn::Mul(ph.i, ph.r))};
    phn = hn::MulAdd(ph.r, ph.r, hn::Mul(ph.i, ph.i));
}

// Whether PropagationSquared's inline math covered every phase.
HWY_INLINE bool PropagationNear(V phase_max) {
    const D d;
    return hn::AllTrue(d, hn::Le(phase_max, hn::Set(d, kNearMathLimit)));
}

// The lanes of PropagationSquared's results whose phase lies past the inline
// math's range, as the square of Propagation.
HWY_INLINE void PropagationSquaredFar(VC kz, double thickness, VC& ph2, V& phn) {
    const D d;
    const auto near = hn::Le(hn::Abs(hn::Mul(kz.r, hn::Set(d, 2.0 * thickness))), hn::Set(d, kNearMathLimit));
    if (hn::AllTrue(d, near)) return;
    const VC ph = Propagation(kz, hn::Set(d, thickness));
    ph2 = {hn::IfThenElse(near, ph2.r, hn::MulSub(ph.r, ph.r, hn::Mul(ph.i, ph.i))),
           hn::IfThenElse(near, ph2.i, hn::MulAdd(ph.r, ph.i, hn::Mul(ph.i, ph.r)))};
    phn = hn::IfThenElse(near, phn, hn::MulAdd(ph.r, ph.r, hn::Mul(ph.i, ph.i)));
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

// The cosine the p admittance takes: floored at grazing incidence so that
// n / cos(theta) stays finite.
HWY_INLINE VC GrazingFloor(VC cos_t) {
    const D d;
    const auto grazing = hn::Lt(CNorm(cos_t), hn::Set(d, 1e-24));
    return {hn::IfThenElse(grazing, hn::Set(d, 1e-12), cos_t.r), hn::IfThenElse(grazing, hn::Zero(d), cos_t.i)};
}

template <bool S, bool P>
HWY_INLINE RowWaveV WaveFromCos(VC n, VC cos_t, V k0) {
    RowWaveV r;
    const VC nc = CMul(n, cos_t);
    r.kz = {hn::Mul(k0, nc.r), hn::Mul(k0, nc.i)};
    if constexpr (S) r.ys = nc;
    // p admittance n / cos(theta); kz keeps the true cosine.
    if constexpr (P) r.yp = CMul(n, CRecip(GrazingFloor(cos_t)));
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

// 1 / (1 - rb r_ij): the multiple reflections between a stack's back (rb) and
// the next interface, with a vanishing denominator floored lane by lane.
HWY_INLINE VC StarGain(VC rb, const InterfaceV& f) {
    const D d;
    VC den = OneMinus(CMul(rb, f.r_ij));
    // Where every lane's |den|^2 lies well inside crecip's safe range (the
    // usual case), one test rules out both the floor and crecip's own mend.
    const V m = CNorm(den);
    if (HWY_LIKELY(hn::AllTrue(d, hn::And(hn::Gt(m, hn::Set(d, 1e-200)), hn::Lt(m, hn::Set(d, 1e290)))))) {
        const V inv = hn::Div(hn::Set(d, 1.0), m);
        return {hn::Mul(den.r, inv), hn::Mul(hn::Neg(den.i), inv)};
    }
    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Lt(CNorm(den), hn::Set(d, 1e-200))))) {
        Spill<1> sp;
        sp.put(0, den);
        FloorDenominatorFix(sp.v);
        den = sp.take(0);
    }
    return CRecip(den);
}

// star_interface, with the interface's t_ij t_ji (tt) and the gain
// StarGain(b.rb, f) given: a sweep that meets one interface many times forms
// tt once, and one with several chains forms their gains together, so that
// their divisions overlap.
HWY_INLINE void StarInterface(AmpV& b, const InterfaceV& f, VC tt, VC g) {
    const VC tf_g = CMul(b.tf, g);
    const VC rb_g = CMul(b.rb, g);
    b.rf = CAdd(b.rf, CMul(CMul(tf_g, f.r_ij), b.tb));
    b.tf = CMul(f.t_ij, tf_g);
    b.tb = CMul(CMul(b.tb, f.t_ji), g);
    b.rb = CAdd(f.r_ji, CMul(tt, rb_g));
}
HWY_INLINE void StarInterface(AmpV& b, const InterfaceV& f) {
    StarInterface(b, f, CMul(f.t_ij, f.t_ji), StarGain(b.rb, f));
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

// The flat rows of one row of a chunk, lane by lane, as the one-point kernel
// takes them (see FlatRun): a lane whose row is flat opens or extends its run
// and is marked in `skip` (neither the interface nor the film is applied); a
// lane whose run the row closes gets the run's interface in place of the
// Fresnel one. v holds the row's cos(theta) (0), n (1) and kz (2), the row
// above's kz (3), then per polarisation (s from 4, p from 10) the row's
// admittance, the row above's, and the interface (4 values), which is rewritten.
constexpr std::size_t kFlatSlots = 16, kFlatPol[2] = {4, 10};

template <bool S, bool P>
HWY_NOINLINE void FlatRowLanes(FlatRun* runs, bool interior, double thickness, std::int32_t code, double sigma,
                               const double* k0, double* v, double* skip) {
    for (std::size_t k = 0; k < kN; ++k) {
        FlatRun& run = runs[k];
        skip[k] = 0.0;
        if (interior && flat_row(lane(v, 0, k))) {
            if (!run.on)
                run = open_flat_run(lane(v, kFlatPol[0] + 1, k), lane(v, kFlatPol[1] + 1, k), lane(v, 3, k),
                                    lane(v, 1, k), code, sigma);
            extend_flat_run(run, thickness);
            skip[k] = 1.0;
        } else if (run.on) {
            auto close = [&](int pol) {
                const std::size_t q0 = kFlatPol[pol];
                const Interface f = flat_run_interface(run, pol, lane(v, q0, k), lane(v, 2, k), code, sigma, k0[k]);
                set_lane(v, q0 + 2, k, f.r_ij);
                set_lane(v, q0 + 3, k, f.r_ji);
                set_lane(v, q0 + 4, k, f.t_ij);
                set_lane(v, q0 + 5, k, f.t_ji);
            };
            if constexpr (S) close(0);
            if constexpr (P) close(1);
            run.on = false;
        }
    }
}

// One vector of a batch through rows [start, end]. A vector with a flat row
// inside the block (found where its root is taken the rare way) starts over
// as kFlat, which takes such rows lane by lane; that one returns the lanes
// (bit i for lane i of the vector) that had a flat row.
template <bool S, bool P, LaneLayout kLayout, bool kFlat = false>
unsigned BlockVector(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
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
    [[maybe_unused]] FlatRun runs[kFlat ? kN : 1];
    [[maybe_unused]] alignas(64) double skip[kFlat ? kChunk : 1][kN];
    [[maybe_unused]] alignas(64) double k0_lanes[kN];
    if constexpr (kFlat) hn::Store(k0, d, k0_lanes);
    unsigned flat_lanes = 0;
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
        bool rare = false;
        for (std::size_t q = 0; q < m; ++q) c.c[q] = DecayingRoot(c.c[q], rare);
        if constexpr (!kFlat) {
            if (HWY_UNLIKELY(rare) && AnyFlatRow(c.c, j0, m, start, end))
                return BlockVector<S, P, LaneLayout::Gather, true>(start, end, t, b, k, out);
        }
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
        if constexpr (kFlat) {
            for (std::size_t q = 0; q < m; ++q) {
                Spill<kFlatSlots> sp{};
                sp.put(0, c.c[q]);
                sp.put(1, c.n[q]);
                sp.put(2, c.kz[q]);
                sp.put(3, q == 0 ? prev.kz : c.kz[q - 1]);
                auto put = [&](int pol, VC y, VC above, const InterfaceV& f) {
                    std::size_t q0 = kFlatPol[pol];
                    for (const VC& x : {y, above, f.r_ij, f.r_ji, f.t_ij, f.t_ji}) sp.put(q0++, x);
                };
                auto take = [&](int pol) {
                    const std::size_t q0 = kFlatPol[pol] + 2;
                    return InterfaceV{sp.take(q0), sp.take(q0 + 1), sp.take(q0 + 2), sp.take(q0 + 3)};
                };
                if constexpr (S) put(0, c.ys[q], q == 0 ? prev.ys : c.ys[q - 1], c.fs[q]);
                if constexpr (P) put(1, c.yp[q], q == 0 ? prev.yp : c.yp[q - 1], c.fp[q]);
                const std::size_t j = j0 + q;
                FlatRowLanes<S, P>(runs, j < end, t.d[j < end ? j : 0], t.rough_types[j], t.rough_vals[j],
                                   k0_lanes, sp.v, skip[q]);
                if constexpr (S) c.fs[q] = take(0);
                if constexpr (P) c.fp[q] = take(1);
                for (std::size_t i = 0; i < kN; ++i)
                    if (skip[q][i] != 0.0) flat_lanes |= 1u << i;
            }
        }
        for (std::size_t q = 0; q < m; ++q) {
            [[maybe_unused]] const AmpV as0 = as, ap0 = ap;
            if constexpr (S) StarInterface(as, c.fs[q]);
            if constexpr (P) StarInterface(ap, c.fp[q]);
            if (c.film[q]) {
                if constexpr (S) Propagate(as, c.ph[q], c.ph2[q]);
                if constexpr (P) Propagate(ap, c.ph[q], c.ph2[q]);
            }
            if constexpr (kFlat) {
                // A lane on a flat row keeps its stack as it was.
                const auto keep = hn::Ne(hn::Load(d, skip[q]), hn::Zero(d));
                auto pick = [&](const AmpV& old, AmpV& cur) {
                    auto sel = [&](VC o, VC& x) { x = {hn::IfThenElse(keep, o.r, x.r), hn::IfThenElse(keep, o.i, x.i)}; };
                    sel(old.rf, cur.rf);
                    sel(old.tb, cur.tb);
                    sel(old.tf, cur.tf);
                    sel(old.rb, cur.rb);
                };
                if constexpr (S) pick(as0, as);
                if constexpr (P) pick(ap0, ap);
            }
        }
        prev.kz = c.kz[m - 1];
        if constexpr (S) prev.ys = c.ys[m - 1];
        if constexpr (P) prev.yp = c.yp[m - 1];
    }
    if constexpr (S) StoreBlock(as, ys0, prev.ys, out.s + k * kN);
    if constexpr (P) StoreBlock(ap, yp0, prev.yp, out.p + k * kN);
    return flat_lanes;
}

// ---- front reflection and forward transmittance only ------------------------
// For a block whose other amplitudes nobody reads, the sub-stack below each
// interface is folded into the interface from the exit side up: a reflection r
// and a transmittance |t|^2 per polarisation instead of the star product's four
// amplitudes. This recursion is held to the one-point kernel's values, not its
// bits, so it uses fused multiply-adds.

HWY_INLINE VC CMulF(VC a, VC b) {
    return {hn::MulSub(a.r, b.r, hn::Mul(a.i, b.i)), hn::MulAdd(a.r, b.i, hn::Mul(a.i, b.r))};
}
HWY_INLINE V CNormF(VC a) { return hn::MulAdd(a.r, a.r, hn::Mul(a.i, a.i)); }

// 1/x for x in the safe range. Where the instruction set has a 14-bit
// estimate, two Newton steps take it to within an ulp or two and keep the
// divider, which the roots of the rows keep busy, out of the fold.
HWY_INLINE V Recip(V x) {
    const D d;
    const V one = hn::Set(d, 1.0);
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    V y;
    y.raw = _mm512_maskz_rcp14_pd(0xFF, x.raw);
    y = hn::MulAdd(y, hn::NegMulAdd(x, y, one), y);
    return hn::MulAdd(y, hn::NegMulAdd(x, y, one), y);
#else
    return hn::Div(one, x);
#endif
}

// The fold state of one polarisation: reflection of the sub-stack below, seen
// from inside the row above it, and the transmittance through it. The
// transmittance is a running product of many factors and may pass below the
// normal range on its way to a result that is still normal (or that should be
// rounded into the subnormal range once, at the end): it is kept as tt 2^(-600 sc).
struct FoldV {
    VC r;
    V tt;
    V sc;
};

constexpr double kTwo600 = 0x1p600, kTwoMinus600 = 0x1p-600;

HWY_INLINE void Rescale(FoldV& f) {
    const D d;
    const auto low = hn::Lt(f.tt, hn::Set(d, kTwoMinus600));
    if (HWY_UNLIKELY(!hn::AllFalse(d, low))) {
        f.tt = hn::IfThenElse(low, hn::Mul(f.tt, hn::Set(d, kTwo600)), f.tt);
        f.sc = hn::IfThenElse(low, hn::Add(f.sc, hn::Set(d, 1.0)), f.sc);
    }
}

// What the fold takes of one interface (admittance y_i above, y_j below) and
// of the film above it. y_i and y_j may share any nonzero factor, which
// cancels (the p admittances come as n_i cos_j and n_j cos_i).
struct FoldCoefV {
    VC sum, dif;  // y_i + y_j, y_i - y_j
    V ny;         // |y_i|^2
    V sum2;       // |y_i + y_j|^2
    V floor;      // below this sum2 the Fresnel form would floor y_i + y_j
};

// One interface folded onto the sub-stack below it, then the film above it:
//   D = (y_i + y_j) + (y_i - y_j) r,  r <- P^2 ((y_i - y_j) + (y_i + y_j) r) / D,
//   |t|^2 <- |2 y_i|^2 |P|^2 |t|^2 / |D|^2   (phn = |P|^2, 1 without film).
// This is r_ij + t_ij t_ji r / (1 - r_ji r) and t_ij t / (1 - r_ji r) over one
// denominator: one division where the Fresnel form takes three. The result goes
// to `out`; the lanes that come near one of the Fresnel form's guards (a
// vanishing y_i + y_j or 1 - r_ji r, a modulus outside the safe range) are
// false in the returned mask, and the caller folds that row the guarded way.
HWY_INLINE hn::Mask<D> FoldStep(const FoldV& f, const FoldCoefV& c, VC ph2, V phn, FoldV& out) {
    const D d;
    const VC num{hn::MulAdd(c.sum.r, f.r.r, hn::NegMulAdd(c.sum.i, f.r.i, c.dif.r)),
                 hn::MulAdd(c.sum.r, f.r.i, hn::MulAdd(c.sum.i, f.r.r, c.dif.i))};
    const VC den{hn::MulAdd(c.dif.r, f.r.r, hn::NegMulAdd(c.dif.i, f.r.i, c.sum.r)),
                 hn::MulAdd(c.dif.r, f.r.i, hn::MulAdd(c.dif.i, f.r.r, c.sum.i))};
    const V m = CNormF(den);
    const auto ok = hn::And(hn::And(hn::Gt(c.sum2, c.floor), hn::Gt(m, hn::Mul(c.sum2, hn::Set(d, 1e-180)))),
                            InSafeRange(m));
    const V inv = Recip(m);
    // num conj(den) P^2, formed while the reciprocal is under way.
    const VC w = CMulF({hn::MulAdd(num.r, den.r, hn::Mul(num.i, den.i)), hn::MulSub(num.i, den.r, hn::Mul(num.r, den.i))},
                       ph2);
    out.r = {hn::Mul(w.r, inv), hn::Mul(w.i, inv)};
    out.tt = hn::Mul(hn::Mul(f.tt, hn::Mul(hn::Mul(hn::Set(d, 4.0), c.ny), phn)), inv);
    return ok;
}

// The fold of a whole chunk of rows as a product of linear maps. With the
// reflection below an interface written r = N / Dn, the interface and the
// film above it take (N, Dn) to
//   N' = P^2 (sum N + dif Dn),  Dn' = dif N + sum Dn,
// whose quotient is FoldStep's reflection, and the rows' denominators
// telescope: the product of their |D|^2 is |Dn|^2 at the end of the chunk
// over its value at the start. So the chain from row to row is a few
// multiply-adds, with one division per chunk instead of one per row. Each
// chunk starts from Dn = 1, so N and Dn stay in range over its rows.
// The transmittance's factors 4 |P|^2, common to both polarisations, are
// left to the caller, and FoldStep's guards are checked once for the chunk
// from the extremes of what they compare: a lane that passes that check
// passes every row's.
struct ChainV {
    VC n, dn;
    V d2;               // |Dn|^2
    V f;                // the product of the rows' |y_i|^2
    V lo, hi;           // the smallest and largest |Dn|^2 on the way
    V smin, smax;       // the smallest and largest |y_i + y_j|^2
};

HWY_INLINE ChainV StartChain(const FoldV& f) {
    const D d;
    const V one = hn::Set(d, 1.0), zero = hn::Zero(d);
    return {f.r, {one, zero}, one, one, one, one, hn::Inf(d), zero};
}

// a b + c e
HWY_INLINE VC CMul2F(VC a, VC b, VC c, VC e) {
    return {hn::MulAdd(a.r, b.r, hn::NegMulAdd(a.i, b.i, hn::MulSub(c.r, e.r, hn::Mul(c.i, e.i)))),
            hn::MulAdd(a.r, b.i, hn::MulAdd(a.i, b.r, hn::MulAdd(c.r, e.i, hn::Mul(c.i, e.r))))};
}

HWY_INLINE void ChainStep(ChainV& s, const FoldCoefV& c, VC ph2) {
    const VC m = CMul2F(c.sum, s.n, c.dif, s.dn);
    const VC dn = CMul2F(c.dif, s.n, c.sum, s.dn);
    const V dn2 = CNormF(dn);
    s.lo = hn::Min(s.lo, dn2);
    s.hi = hn::Max(s.hi, dn2);
    s.smin = hn::Min(s.smin, c.sum2);
    s.smax = hn::Max(s.smax, c.sum2);
    s.n = CMulF(ph2, m);
    s.dn = dn;
    s.d2 = dn2;
    s.f = hn::Mul(s.f, c.ny);
}

// The chunk's end state back as a reflection and transmittance, `films` the
// product of the rows' 4 |P|^2 and `floor` the largest of the rows' floors;
// the lanes that came near one of FoldStep's guards, or whose values left the
// safe range on the way, are false in the returned mask. FoldStep takes a row
// where |D|^2 = |Dn'|^2 / |Dn|^2 exceeds 1e-180 sum2 and sum2 exceeds the
// floor; the smallest |Dn'|^2 over the largest |Dn|^2 bounds the first.
HWY_INLINE hn::Mask<D> EndChain(const ChainV& s, const FoldV& in, V films, V floor, FoldV& out) {
    const D d;
    const V lo = hn::Set(d, 1e-250), hi = hn::Set(d, 1e250);
    const V g = hn::Mul(s.f, films);
    auto ok = hn::And(hn::Gt(s.lo, lo), hn::Lt(s.hi, hi));
    ok = hn::And(ok, hn::And(hn::Gt(s.lo, hn::Mul(hn::Mul(s.smax, hn::Set(d, 1e-180)), s.hi)), hn::Gt(s.smin, floor)));
    ok = hn::And(ok, hn::And(hn::And(InSafeRange(s.f), InSafeRange(g)), hn::Gt(films, hn::Set(d, 1e-290))));
    ok = hn::And(ok, hn::Lt(CNormF(s.n), hi));
    const V inv = Recip(s.d2);
    const VC w{hn::MulAdd(s.n.r, s.dn.r, hn::Mul(s.n.i, s.dn.i)), hn::MulSub(s.n.i, s.dn.r, hn::Mul(s.n.r, s.dn.i))};
    out.r = {hn::Mul(w.r, inv), hn::Mul(w.i, inv)};
    out.tt = hn::Mul(in.tt, hn::Mul(g, inv));
    out.sc = in.sc;
    return ok;
}

HWY_INLINE FoldV PickFold(hn::Mask<D> m, const FoldV& a, const FoldV& b) {
    return {{hn::IfThenElse(m, a.r.r, b.r.r), hn::IfThenElse(m, a.r.i, b.r.i)}, hn::IfThenElse(m, a.tt, b.tt),
            hn::IfThenElse(m, a.sc, b.sc)};
}

// The same fold in the guarded Fresnel form (floored denominators, interface
// roughness): for the rows FoldAdmittance leaves.
HWY_NOINLINE void FoldFresnel(FoldV& f, const InterfaceV& x) {
    const D d;
    VC den = OneMinus(CMul(x.r_ji, f.r));
    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Lt(CNorm(den), hn::Set(d, 1e-200))))) {
        Spill<1> sp;
        sp.put(0, den);
        FloorDenominatorFix(sp.v);
        den = sp.take(0);
    }
    const VC g = CRecip(den);
    f.r = CAdd(x.r_ij, CMul(CMul(CMul(x.t_ij, x.t_ji), f.r), g));
    f.tt = hn::Mul(f.tt, CNorm(CMul(x.t_ij, g)));
}

// What the fold needs of one row.
struct FrontRowV {
    VC n, cp, kz, ys;  // index, cos(theta) floored at grazing incidence, kz, s admittance
    V cp2;                // |grazing floor|^2, for the floors of both interfaces of the row
};

HWY_INLINE VC PAdmittance(const FrontRowV& w) { return CMul(w.n, CRecip(w.cp)); }

// Interface (above, below) with its roughness, for the guarded form.
template <bool S, bool P>
HWY_NOINLINE void FoldRowFresnel(FoldV& fs, FoldV& fp, const FrontRowV& above, const FrontRowV& below,
                                 std::int32_t code, double sigma) {
    const bool rough = !(sigma == 0.0 || code < 1 || code > 5);
    RoughV rf;
    if (rough) rf = RoughFactorsOf(code, sigma, above.kz, below.kz);
    if constexpr (S) {
        InterfaceV x = Fresnel(above.ys, below.ys);
        if (rough) ApplyRoughness(x, rf);
        FoldFresnel(fs, x);
    }
    if constexpr (P) {
        InterfaceV x = Fresnel(PAdmittance(above), PAdmittance(below));
        if (rough) ApplyRoughness(x, rf);
        FoldFresnel(fp, x);
    }
}

// Writes R_front and T_fwd of each lane of the vector, as block_intensities
// forms them from the amplitudes.
HWY_INLINE void StoreFront(const FoldV& f, VC y_start, VC y_end, double* R, double* T) {
    const D d;
    const V zero = hn::Zero(d), thr = hn::Set(d, 1e-15);
    const V a = hn::IfThenElse(hn::Ge(y_start.r, thr), y_start.r, zero);
    const V b = hn::IfThenElse(hn::Ge(y_end.r, thr), y_end.r, zero);
    // Lanes without a propagating entrance give zero; the others divide by
    // an admittance above the threshold.
    const auto lit = hn::Gt(a, thr);
    const V tf = hn::IfThenElse(lit, hn::Div(hn::Mul(f.tt, b), hn::IfThenElse(lit, a, hn::Set(d, 1.0))), zero);
    hn::Store(CNorm(f.r), d, R);
    hn::Store(tf, d, T);
    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Gt(f.sc, zero)))) {
        alignas(64) double sc[kN];
        hn::Store(f.sc, d, sc);
        for (std::size_t k = 0; k < kN; ++k)
            for (double j = 0.0; j < sc[k]; j += 1.0) T[k] *= kTwoMinus600;
    }
}

// The rows of one chunk, side by side: each of the chunk's loops reads what the
// one before it left here (row q at index q).
struct FrontChunkV {
    // A vector's first chunk keeps the row below it at index m.
    VC n[kChunk + 1];
    VC c[kChunk + 1];  // cos^2(theta), then cos(theta)
    VC ys[kChunk];  // s admittance n cos(theta); kz is k0 times it
    VC cp[kChunk];  // cos(theta) floored at grazing incidence
    V cp2[kChunk];  // |cp|^2
    VC ph2[kChunk];  // exp(2 i kz d), 1 where the row is no film
    V phn[kChunk];   // |exp(i kz d)|^2, 1 where the row is no film
    V half_sum[kChunk + 1];  // the steps of the root: (|z| + |zr|) / 2, then its square root
    V lo, hi;                // the extremes of |cos^2|^2 over the rows whose roots are under way
    bool all_unit;  // at normal incidence, cos^2 is 1 in every lane of every row of the chunk
                    // (and of a first chunk's row below it)
};

// The first rows of the vector a run takes next (its lowest chunk and the row
// below it), as FrontChunkV holds them, as far as their roots have gone.
struct FrontFirstV {
    VC n[kChunk + 1];
    VC c[kChunk + 1];
    V half_sum[kChunk + 1];
    V lo, hi;
    bool all_unit;
    bool flat;  // some lane of these rows is a flat row inside the block
};

// The chunks of a run of vectors. While a vector folds its last rows, the
// next vector's first chunk and the row below it are loaded and their roots
// taken beside that work, so no vector but the first of a run starts with a
// loop of roots that has nothing to overlap with.
struct FrontPipe {
    FrontChunkV bufs[2];
    FrontFirstV first;
    bool primed = false;  // `first` holds the coming vector's rows, roots taken
};

// PropagationSquaredFar for the films of rows first .. m - 1 of chunk c
// (thick[q] the thickness of row q): rare, so out of line.
HWY_NOINLINE void MendFarPhases(FrontChunkV& c, V k0, const double* thick, std::size_t first, std::size_t m) {
    for (std::size_t q = first; q < m; ++q)
        if (thick[q] > 1e-12)
            PropagationSquaredFar({hn::Mul(k0, c.ys[q].r), hn::Mul(k0, c.ys[q].i)}, thick[q], c.ph2[q], c.phn[q]);
}

// The roots of rows a .. a + m - 1 of vector kk of batch bb (root q in c[q]),
// for the lanes whose modulus leaves the safe range: rare, so out of line.
template <LaneLayout kLayout>
HWY_NOINLINE void FixRoots(const LaneTables& t, const LaneBatch& bb, std::size_t kk, std::size_t a, std::size_t m,
                           VC* c) {
    const D d;
    const VC ns{hn::Load(d, bb.nsin_re + kk * kN), hn::Load(d, bb.nsin_im + kk * kN)};
    for (std::size_t q = 0; q < m; ++q) {
        VC n, nr;
        LoadRow<kLayout>(t, bb, a + q, kk, n, nr);
        c[q] = FixRoot(CosSquared(nr, ns), c[q]);
    }
}

// What an interface needs of the row below it.
struct FrontBelowV {
    VC n, ys, cp;
    V cp2;
};

// Below this |y_i + y_j|^2 (s admittances, or the p ones as FrontCoefs scales
// them, over |cp_i cp_j|^2) FoldStep leaves the row to the Fresnel form.
constexpr double kSumFloor = 1e-190;

// The fold coefficients of the interface between rows `up` and `dn`.
template <bool S, bool P>
HWY_INLINE void FrontCoefs(VC up_n, VC up_ys, VC up_cp, V up_cp2, const FrontBelowV& dn, FoldCoefV& ks,
                           FoldCoefV& kp) {
    const D d;
    const V s_floor = hn::Set(d, kSumFloor);
    auto coef = [&](VC yi, VC yj, V floor, FoldCoefV& k) {
        k.sum = CAdd(yi, yj);
        k.dif = CSub(yi, yj);
        k.ny = CNormF(yi);
        k.sum2 = CNormF(k.sum);
        k.floor = floor;
    };
    if constexpr (S) coef(up_ys, dn.ys, s_floor, ks);
    if constexpr (P) coef(CMulF(up_n, dn.cp), CMulF(dn.n, up_cp), hn::Mul(s_floor, hn::Mul(up_cp2, dn.cp2)), kp);
}

// The lanes of vector k with a flat row inside the block, whose films the
// fold cannot take: their R_front and T_fwd as the block kernel gives them.
template <bool S, bool P>
HWY_NOINLINE void MendFlatFront(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                                std::size_t k, LaneFront& out) {
    LaneBlocks blocks;
    const unsigned lanes = BlockVector<S, P, LaneLayout::Gather, true>(start, end, t, b, k, blocks);
    for (std::size_t i = 0; i < kN; ++i) {
        if (!((lanes >> i) & 1u)) continue;
        const std::size_t l = k * kN + i;
        if constexpr (S) {
            out.R[0][l] = blocks.s[l].R_front;
            out.T[0][l] = blocks.s[l].T_fwd;
        }
        if constexpr (P) {
            out.R[1][l] = blocks.p[l].R_front;
            out.T[1][l] = blocks.p[l].T_fwd;
        }
    }
}

// Front reflectance and forward transmittance of rows [start, end], one
// vector of the batch, the rows taken in chunks from the bottom.
template <bool S, bool P, LaneLayout kLayout>
void FrontVector(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                 std::size_t k, LaneFront& out, FrontPipe& pipe, const LaneBatch* nb, std::size_t nk,
                 bool any_rough) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const VC nsin{hn::Load(d, b.nsin_re + k * kN), hn::Load(d, b.nsin_im + k * kN)};
    const V k0 = hn::Div(hn::Set(d, kTwoPi), hn::Load(d, b.lam + k * kN));
    // cos(theta) from its square: at normal incidence cos^2 is (1, +-0), its
    // own root (as the general branch gives it, bit for bit), and the divider
    // is spared there.
    auto is_unit = [&](VC c2) { return hn::AllTrue(d, hn::And(hn::Eq(c2.r, one), hn::Eq(c2.i, zero))); };
    auto root = [&](VC c2, bool& rare) { return is_unit(c2) ? c2 : DecayingRoot(c2, rare); };
    // Only a vector at normal incidence has rows whose cos^2 is 1 throughout.
    auto normal = [&](VC ns) { return hn::AllTrue(d, hn::And(hn::Eq(ns.r, zero), hn::Eq(ns.i, zero))); };
    const bool normal_here = normal(nsin);
    auto all_unit = [&](const auto* w, std::size_t m) {
        for (std::size_t q = 0; q < m; ++q)
            if (!is_unit(w->c[q])) return false;
        return true;
    };
    // The admittances of a row from its index and cosine.
    auto wave = [&](VC n, VC cos_t, VC& ys, VC& cp, V& cp2) {
        ys = CMul(n, cos_t);
        if constexpr (P) {
            // GrazingFloor, keeping the modulus it tests.
            const V cn = CNorm(cos_t);
            const auto grazing = hn::Lt(cn, hn::Set(d, 1e-24));
            cp = {hn::IfThenElse(grazing, hn::Set(d, 1e-12), cos_t.r), hn::IfThenElse(grazing, zero, cos_t.i)};
            cp2 = hn::IfThenElse(grazing, hn::Set(d, 1e-12 * 1e-12), cn);
        }
    };
    // The rows of a vector's first chunk; rows end - m0 .. end of vector kk
    // of batch bb into w as far as their cos^2, the row below at index m0.
    const std::size_t m0 = std::min(kChunk, end - start);
    auto load_first = [&](auto* w, const LaneBatch& bb, std::size_t kk) {
        const VC ns{hn::Load(d, bb.nsin_re + kk * kN), hn::Load(d, bb.nsin_im + kk * kN)};
        for (std::size_t q = 0; q <= m0; ++q) {
            VC nr;
            LoadRow<kLayout>(t, bb, end - m0 + q, kk, w->n[q], nr);
            w->c[q] = CosSquared(nr, ns);
        }
        w->all_unit = normal(ns) && all_unit(w, m0 + 1);
        w->lo = hn::Inf(d);
        w->hi = zero;
    };
    // The roots of rows a .. a + m - 1 of vector kk of batch bb (in w from
    // index 0), whose moduli RootHalfSumTracked saw, for the lanes out of range.
    // Whether one of those rows is a flat row inside the block.
    auto fix_roots = [&](auto* w, const LaneBatch& bb, std::size_t kk, std::size_t a, std::size_t m) {
        if (HWY_LIKELY(RootsInRange(w->lo, w->hi))) return false;
        FixRoots<kLayout>(t, bb, kk, a, m, w->c);
        return AnyFlatRow(w->c, a, m, start, end, true);
    };
    // A lane of this vector with a flat row inside the block: the fold takes
    // such rows as ordinary ones (their roots set to 1), and the lanes are
    // mended at the end.
    bool flat = false;
    // The chunk being folded, the next one up, whose roots are taken step by
    // step beside the folding of this one, and the next vector's first one.
    FrontChunkV* c = &pipe.bufs[0];
    FrontChunkV* nx = &pipe.bufs[1];
    FrontFirstV* const pv = &pipe.first;
    if (pipe.primed) {
        for (std::size_t q = 0; q <= m0; ++q) {
            c->n[q] = pv->n[q];
            c->c[q] = pv->c[q];
        }
        c->all_unit = pv->all_unit;
        flat = pv->flat;
    } else {
        load_first(c, b, k);
        bool rare = false;
        for (std::size_t q = 0; q <= m0; ++q) c->c[q] = root(c->c[q], rare);
        if (HWY_UNLIKELY(rare)) flat = AnyFlatRow(c->c, end - m0, m0 + 1, start, end, true);
    }
    pipe.primed = false;
    // Row q of the chunk as the row below an interface.
    auto below_at = [&](std::size_t q) {
        FrontBelowV r;
        r.n = c->n[q];
        r.ys = c->ys[q];
        if constexpr (P) {
            r.cp = c->cp[q];
            r.cp2 = c->cp2[q];
        } else {
            r.cp = {zero, zero};
            r.cp2 = zero;
        }
        return r;
    };
    // The row below the lowest chunk.
    FrontBelowV below;
    below.cp = {zero, zero};  // where p is not asked for
    below.cp2 = zero;
    below.n = c->n[m0];
    wave(below.n, c->c[m0], below.ys, below.cp, below.cp2);
    auto row_of = [&](const FrontBelowV& r) {
        FrontRowV w;
        w.n = r.n;
        w.ys = r.ys;
        w.kz = {hn::Mul(k0, r.ys.r), hn::Mul(k0, r.ys.i)};
        if constexpr (P) {
            w.cp = r.cp;
            w.cp2 = r.cp2;
        }
        return w;
    };
    VC yp_end{zero, zero};
    if constexpr (P) yp_end = PAdmittance(row_of(below));
    const VC ys_end = below.ys;
    FoldV fs{{zero, zero}, one, zero}, fp{{zero, zero}, one, zero};
    // Rows a .. a + m - 1 into chunk w, as far as their cos^2.
    auto load_rows = [&](FrontChunkV* w, std::size_t a, std::size_t m) {
        for (std::size_t q = 0; q < m; ++q) {
            if constexpr (kLayout == LaneLayout::Contiguous) {
                // Rows of a dispersive table lie n_wavs entries apart: fetch
                // the rows of the chunk after while this one computes.
                if (a + q >= start + kChunk) {
                    const std::size_t e = b.offset[0] + (a + q - kChunk) * t.row_stride + k * kN;
                    for (std::size_t byte = 0; byte < kN * sizeof(cplx); byte += 64) {
                        hwy::Prefetch(reinterpret_cast<const char*>(t.n + e) + byte);
                        hwy::Prefetch(reinterpret_cast<const char*>(t.n_recip + e) + byte);
                    }
                }
            }
            VC nr;
            LoadRow<kLayout>(t, b, a + q, k, w->n[q], nr);
            w->c[q] = CosSquared(nr, nsin);
        }
        w->all_unit = normal_here && all_unit(w, m);
        w->lo = hn::Inf(d);
        w->hi = zero;
    };
    // At normal incidence, where every row's cosine is 1, a row's p
    // admittances are its s ones and the p chain would repeat the s chain bit
    // for bit: it is taken from the s chain while every chunk so far has had
    // only such rows and no lane has left the chain.
    bool p_same = S && P && normal_here;
    // Interfaces (a + q, a + q + 1) for q < m; rows a .. hi - 1 are computed here.
    for (std::size_t hi = end; hi > start;) {
        const std::size_t m = std::min(kChunk, hi - start);
        const std::size_t a = hi - m;
        // The next chunk: rows an .. a - 1 (mn <= m of them).
        const std::size_t mn = std::min(kChunk, a - start), an = a - mn;
        load_rows(nx, an, mn);
        // In the chunk before the last (or in the only one), the next vector's
        // first rows: row q of this chunk takes rows q, q + m, ... of those.
        std::size_t mp = 0;
        if (nb && !pipe.primed && a - start <= kChunk) {
            load_first(pv, *nb, nk);
            pv->flat = false;
            mp = m0 + 1;
            pipe.primed = true;
        }
        // The chunk's loops, with the next vector's root steps only where it is primed.
        auto chunk = [&](auto priming) {
            constexpr bool kPrime = decltype(priming)::value;
            auto half_sum = [&](std::size_t q) {
                if (q < mn) nx->half_sum[q] = RootHalfSumTracked(nx->c[q], nx->lo, nx->hi);
                if constexpr (kPrime)
                    for (std::size_t j = q; j < mp; j += m)
                        pv->half_sum[j] = RootHalfSumTracked(pv->c[j], pv->lo, pv->hi);
            };
            auto part = [&](std::size_t q) {
                if (q < mn) nx->half_sum[q] = hn::Sqrt(nx->half_sum[q]);
                if constexpr (kPrime)
                    for (std::size_t j = q; j < mp; j += m) pv->half_sum[j] = hn::Sqrt(pv->half_sum[j]);
            };
            auto finish = [&](std::size_t q) {
                if (q < mn) nx->c[q] = RootFinish(nx->c[q], nx->half_sum[q]);
                if constexpr (kPrime)
                    for (std::size_t j = q; j < mp; j += m)
                        pv->c[j] = RootFinish(pv->c[j], pv->half_sum[j]);
            };
            V phase_max = zero;
            for (std::size_t q = 0; q < m; ++q) {
                wave(c->n[q], c->c[q], c->ys[q], c->cp[q], c->cp2[q]);
                if (a + q > start && t.d[a + q] > 1e-12) {
                    const VC kz{hn::Mul(k0, c->ys[q].r), hn::Mul(k0, c->ys[q].i)};
                    PropagationSquared(kz, t.d[a + q], c->ph2[q], c->phn[q], phase_max);
                } else {
                    c->ph2[q] = {one, zero};
                    c->phn[q] = one;
                }
                half_sum(q);
            }
            if (HWY_UNLIKELY(!PropagationNear(phase_max))) MendFarPhases(*c, k0, t.d + a, a == start ? 1 : 0, m);
            // Row by row with the guards of the Fresnel form, for chunks with rough
            // interfaces and for the lanes the chained fold leaves.
            auto fold_rows = [&](FoldV& fold_s, FoldV& fold_p) {
                FrontBelowV dn = below;
                for (std::size_t q = m; q-- > 0;) {
                    FoldCoefV ks, kp;
                    FrontCoefs<S, P>(c->n[q], c->ys[q], c->cp[q], c->cp2[q], dn, ks, kp);
                    const std::int32_t code = t.rough_types[a + q + 1];
                    const double sigma = t.rough_vals[a + q + 1];
                    bool done = sigma == 0.0 || code < 1 || code > 5;
                    if (done) {
                        // Both polarisations go the guarded way together if either needs it.
                        FoldV s2 = fold_s, p2 = fold_p;
                        if constexpr (S && P)
                            done = hn::AllTrue(d, hn::And(FoldStep(fold_s, ks, c->ph2[q], c->phn[q], s2),
                                                          FoldStep(fold_p, kp, c->ph2[q], c->phn[q], p2)));
                        else if constexpr (S)
                            done = hn::AllTrue(d, FoldStep(fold_s, ks, c->ph2[q], c->phn[q], s2));
                        else
                            done = hn::AllTrue(d, FoldStep(fold_p, kp, c->ph2[q], c->phn[q], p2));
                        if (done) {
                            fold_s = s2;
                            fold_p = p2;
                        }
                    }
                    if (HWY_UNLIKELY(!done)) {
                        FoldRowFresnel<S, P>(fold_s, fold_p, row_of(below_at(q)), row_of(dn), code, sigma);
                        if constexpr (S) {
                            fold_s.r = CMulF(fold_s.r, c->ph2[q]);
                            fold_s.tt = hn::Mul(fold_s.tt, c->phn[q]);
                        }
                        if constexpr (P) {
                            fold_p.r = CMulF(fold_p.r, c->ph2[q]);
                            fold_p.tt = hn::Mul(fold_p.tt, c->phn[q]);
                        }
                    }
                    dn = below_at(q);
                }
            };
            bool rough = false;
            if (HWY_UNLIKELY(any_rough)) {
                for (std::size_t q = 0; q < m; ++q) {
                    const std::int32_t code = t.rough_types[a + q + 1];
                    const double sigma = t.rough_vals[a + q + 1];
                    rough = rough || !(sigma == 0.0 || code < 1 || code > 5);
                }
            }
            if (HWY_UNLIKELY(rough)) {
                p_same = false;
                fold_rows(fs, fp);
                for (std::size_t q = 0; q < m; ++q) {
                    part(q);
                    finish(q);
                }
            } else {
                // One polarisation after the other: each chain keeps its state
                // and the row below in registers.
                const bool p_skip = p_same && c->all_unit;
                p_same = p_skip;
                V cp_max = zero;
                ChainV xs = StartChain(fs), xp = StartChain(fp);
                // The films' |P|^2, taken by the first chain.
                V films = one;
                if constexpr (S) {
                    VC dn_ys = below.ys;
                    for (std::size_t q = m; q-- > 0;) {
                        FoldCoefV ks, kp;
                        FrontBelowV dn;
                        dn.ys = dn_ys;
                        FrontCoefs<true, false>(c->n[q], c->ys[q], c->cp[q], c->cp2[q], dn, ks, kp);
                        ChainStep(xs, ks, c->ph2[q]);
                        films = hn::Mul(films, c->phn[q]);
                        dn_ys = c->ys[q];
                        part(q);
                        if constexpr (!P) finish(q);
                    }
                }
                if constexpr (P) {
                    if (p_skip) {
                        for (std::size_t q = 0; q < m; ++q) finish(q);
                    } else {
                        cp_max = below.cp2;
                        FrontBelowV dn = below;
                        for (std::size_t q = m; q-- > 0;) {
                            FoldCoefV ks, kp;
                            FrontCoefs<false, true>(c->n[q], c->ys[q], c->cp[q], c->cp2[q], dn, ks, kp);
                            ChainStep(xp, kp, c->ph2[q]);
                            if constexpr (!S) films = hn::Mul(films, c->phn[q]);
                            // The largest |cp|^2 of the chunk's rows and the row below it.
                            cp_max = hn::Max(cp_max, c->cp2[q]);
                            dn.n = c->n[q];
                            dn.cp = c->cp[q];
                            dn.cp2 = c->cp2[q];
                            if constexpr (!S) part(q);
                            finish(q);
                        }
                    }
                }
                FoldV s2 = fs, p2 = fp;
                auto ok = hn::FirstN(d, kN);
                // 4^m, exactly.
                films = hn::Mul(films, hn::Set(d, static_cast<double>(std::uint64_t{1} << (2 * m))));
                const V s_floor = hn::Set(d, kSumFloor);
                if constexpr (S) ok = hn::And(ok, EndChain(xs, fs, films, s_floor, s2));
                if (p_skip)
                    p2 = s2;
                else if constexpr (P)
                    ok = hn::And(ok, EndChain(xp, fp, films, hn::Mul(s_floor, hn::Mul(cp_max, cp_max)), p2));
                if (HWY_LIKELY(hn::AllTrue(d, ok))) {
                    fs = s2;
                    fp = p2;
                } else {
                    p_same = false;
                    FoldV s3 = fs, p3 = fp;
                    fold_rows(s3, p3);
                    fs = PickFold(ok, s2, s3);
                    fp = PickFold(ok, p2, p3);
                }
            }
        };
        if (mp > 0)
            chunk(std::true_type{});
        else
            chunk(std::false_type{});
        if (HWY_UNLIKELY(fix_roots(nx, b, k, an, mn))) flat = true;
        if (mp > 0 && HWY_UNLIKELY(fix_roots(pv, *nb, nk, end - m0, mp))) pv->flat = true;
        if constexpr (S) Rescale(fs);
        if constexpr (P) Rescale(fp);
        below = below_at(0);
        std::swap(c, nx);
        hi = a;
    }
    if constexpr (S) StoreFront(fs, below.ys, ys_end, out.R[0] + k * kN, out.T[0] + k * kN);
    if constexpr (P) StoreFront(fp, PAdmittance(row_of(below)), yp_end, out.R[1] + k * kN, out.T[1] + k * kN);
    if (HWY_UNLIKELY(flat)) MendFlatFront<S, P>(start, end, t, b, k, out);
}

// The vectors of one batch; `next` is the batch the run takes after it, if any.
template <bool S, bool P, LaneLayout kLayout>
void FrontLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                const LaneBatch* next, FrontPipe& pipe, bool any_rough, LaneFront& out, const FrontOutputs* dst) {
    // The next batch's rows are read as this batch's layout reads them.
    if (next && next->layout != kLayout) next = nullptr;
    for (std::size_t k = 0; k < kK; ++k) {
        if (k + 1 < kK)
            FrontVector<S, P, kLayout>(start, end, t, b, k, out, pipe, &b, k + 1, any_rough);
        else
            FrontVector<S, P, kLayout>(start, end, t, b, k, out, pipe, next, 0, any_rough);
    }
    // Spare lanes repeat a point of the batch, so every lane is checked.
    const D d;
    bool finite = true;
    for (int pol = 0; pol < 2; ++pol) {
        if (pol == 0 ? !S : !P) continue;
        double* const R = dst ? dst->R[pol] : nullptr;
        double* const T = dst ? dst->T[pol] : nullptr;
        for (std::size_t k = 0; k < kK; ++k) {
            const V r = hn::Load(d, out.R[pol] + k * kN), tt = hn::Load(d, out.T[pol] + k * kN);
            finite = finite && hn::AllTrue(d, hn::And(hn::IsFinite(r), hn::IsFinite(tt)));
            if (b.count >= (k + 1) * kN) {
                if (R) hn::StoreU(r, d, R + k * kN);
                if (T) hn::StoreU(tt, d, T + k * kN);
            } else {
                // Never past the batch: the next slots may be another thread's.
                for (std::size_t i = k * kN; i < b.count; ++i) {
                    if (R) R[i] = out.R[pol][i];
                    if (T) T[i] = out.T[pol][i];
                }
            }
        }
    }
    out.finite = finite;
}

// One vector of the batch after the other: each keeps its state in registers.
template <bool S, bool P, LaneLayout kLayout>
void BlockLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                LaneBlocks& out) {
    for (std::size_t k = 0; k < kK; ++k) BlockVector<S, P, kLayout>(start, end, t, b, k, out);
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

template <bool S, bool P>
void FrontRun(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch* bs, std::size_t n,
              LaneFront* out, const FrontOutputs* dst) {
    // Rough interfaces take the guarded fold; most stacks have none.
    bool any_rough = false;
    for (std::size_t l = start + 1; l <= end; ++l) {
        const std::int32_t code = t.rough_types[l];
        const double sigma = t.rough_vals[l];
        any_rough |= !(sigma == 0.0 || code < 1 || code > 5);
    }
    FrontPipe pipe;
    for (std::size_t j = 0; j < n; ++j) {
        const LaneBatch* next = j + 1 < n ? &bs[j + 1] : nullptr;
        const FrontOutputs* to = dst ? &dst[j] : nullptr;
        switch (bs[j].layout) {
            case LaneLayout::Broadcast:
                FrontLanes<S, P, LaneLayout::Broadcast>(start, end, t, bs[j], next, pipe, any_rough, out[j], to);
                break;
            case LaneLayout::Contiguous:
                FrontLanes<S, P, LaneLayout::Contiguous>(start, end, t, bs[j], next, pipe, any_rough, out[j], to);
                break;
            default:
                FrontLanes<S, P, LaneLayout::Gather>(start, end, t, bs[j], next, pipe, any_rough, out[j], to);
        }
    }
}

// ---- partial stacks of a block (needle scans) --------------------------------
// The same rows, interfaces and star products as BlockVector, with every partial
// stack kept: the forward sweep from the top, and the backward one from the exit
// side as the forward star product of the mirrored two-ports.

// Row j's interface with row j - 1 (s at 0, p at 4), film factors (8, 9),
// the interfaces' t_ij t_ji (s 10, p 11) and a film's kz (12), stored as
// doubles (vectors of 26 lanes-wide values per row) in an aligned buffer. The
// product serves the mirrored interface too: swapping its factors swaps the
// factors of each product and the terms of each sum, which changes no bit.
constexpr std::size_t kRowValues = 26;

struct RowStore {
    double* v;
    void put(std::size_t q, VC x) const { StoreSlot(v, q, x); }
    VC take(std::size_t q) const { return LoadSlot(v, q); }
    void put(std::size_t q0, const InterfaceV& f) const {
        put(q0, f.r_ij);
        put(q0 + 1, f.r_ji);
        put(q0 + 2, f.t_ij);
        put(q0 + 3, f.t_ji);
    }
    InterfaceV take_iface(std::size_t q0) const { return {take(q0), take(q0 + 1), take(q0 + 2), take(q0 + 3)}; }
};

HWY_INLINE InterfaceV Mirrored(const InterfaceV& f) { return {f.r_ji, f.r_ij, f.t_ji, f.t_ij}; }

void StoreStack(const AmpV& a, bool mirror, AmpBlock* const* dst, std::size_t k, std::size_t row) {
    Spill<4> sp;
    sp.put(0, a.rf);
    sp.put(1, a.tb);
    sp.put(2, a.tf);
    sp.put(3, a.rb);
    for (std::size_t q = 0; q < kN; ++q) {
        AmpBlock* o = dst[k * kN + q];
        if (!o) continue;  // a spare lane
        const AmpBlock x{lane(sp.v, 0, q), lane(sp.v, 1, q), lane(sp.v, 2, q), lane(sp.v, 3, q)};
        o[row] = mirror ? AmpBlock{x.r_back, x.t_fwd, x.t_back, x.r_front} : x;
    }
}

// Where the sweep leaves its results: each lane's own two-port arrays (the
// partial stacks only), or rows with the lanes side by side (stacks and waves).
struct PointStacksSink {
    const LaneStacks& out;
    void wave(std::size_t, std::size_t, const RowWaveV&) const {}
    void prop(std::size_t, std::size_t, VC) const {}
    void fwd(int pol, std::size_t k, std::size_t j, const AmpV& a) const { StoreStack(a, false, out.fwd[pol], k, j); }
    void bwd(int pol, std::size_t k, std::size_t j, const AmpV& m) const { StoreStack(m, true, out.bwd[pol], k, j); }
};

HWY_INLINE void StoreLanes(VC x, LaneCplx& dst, std::size_t k) {
    const D d;
    hn::Store(x.r, d, dst.re + k * kN);
    hn::Store(x.i, d, dst.im + k * kN);
}

struct RowsSink {
    LaneRow* rows;
    void wave(std::size_t j, std::size_t k, const RowWaveV& w) const {
        LaneRow& r = rows[j];
        StoreLanes({w.kz.r, hn::Abs(w.kz.i)}, r.kz, k);
        StoreLanes(w.ys, r.eta[0], k);
        StoreLanes(w.yp, r.eta[1], k);
    }
    void prop(std::size_t j, std::size_t k, VC ph) const { StoreLanes(ph, rows[j].prop, k); }
    void fwd(int pol, std::size_t k, std::size_t j, const AmpV& a) const {
        LaneAmp& o = rows[j].fwd[pol];
        StoreLanes(a.rf, o.r_front, k);
        StoreLanes(a.tb, o.t_back, k);
        StoreLanes(a.tf, o.t_fwd, k);
        StoreLanes(a.rb, o.r_back, k);
    }
    // The backward stack is kept mirrored (seen from below): turn it round.
    void bwd(int pol, std::size_t k, std::size_t j, const AmpV& m) const {
        LaneAmp& o = rows[j].bwd[pol];
        StoreLanes(m.rb, o.r_front, k);
        StoreLanes(m.tf, o.t_back, k);
        StoreLanes(m.tb, o.t_fwd, k);
        StoreLanes(m.rf, o.r_back, k);
    }
    void bwd_reflection(int pol, std::size_t k, std::size_t j, VC m_rb) const {
        StoreLanes(m_rb, rows[j].bwd[pol].r_front, k);
    }
};

// StarInterface for a chain whose r_back alone is wanted: the same operations
// on it, without the other three entries (none of which it depends on).
HWY_INLINE void StarInterfaceBack(VC& rb, const InterfaceV& f, VC tt, VC g) {
    const VC rb_g = CMul(rb, g);
    rb = CAdd(f.r_ji, CMul(tt, rb_g));
}

// Whether a and b have the same bits in every lane.
HWY_INLINE bool SameBits(VC a, VC b) {
    const hn::RebindToUnsigned<D> du;
    return hn::AllTrue(du, hn::And(hn::Eq(hn::BitCast(du, a.r), hn::BitCast(du, b.r)),
                                   hn::Eq(hn::BitCast(du, a.i), hn::BitCast(du, b.i))));
}

// The rows of vector k of a batch, as the sweeps read them: waves,
// interfaces and the films' propagation factors, into buf (film[j]: row j is
// a film the sweeps propagate through; iface[j]: the row whose stored
// interface row j takes). kSameP: every lane is at normal incidence, where the
// p admittance is the s one (n cos = n / cos with cos exactly 1): p's rows are
// s's, formed once.
template <bool kSameP, LaneLayout kLayout, class Sink>
void StackRows(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b, std::size_t k,
               const Sink& out, double* buf, unsigned char* film, std::size_t* iface) {
    const D d;
    const VC nsin{hn::Load(d, b.nsin_re + k * kN), hn::Load(d, b.nsin_im + k * kN)};
    const V k0 = hn::Div(hn::Set(d, kTwoPi), hn::Load(d, b.lam + k * kN));
    VC n, nr;
    LoadRow<kLayout>(t, b, start, k, n, nr);
    const auto wave = [&](VC n_j, VC nr_j) {
        if constexpr (kSameP) {
            RowWaveV w = RowWave<true, false>(n_j, nr_j, nsin, k0);
            w.yp = w.ys;
            return w;
        } else {
            return RowWave<true, true>(n_j, nr_j, nsin, k0);
        }
    };
    RowWaveV prev = wave(n, nr);
    out.wave(start, k, prev);
    // Stacks of few materials repeat their rows: a row whose indices match, in
    // every lane, those of the row two above takes over that row's wave, and its
    // interface too where the row above matches the one three above and the
    // roughness is the same (iface[j] names the row whose stored interface row
    // j takes). Equal inputs give equal bits: nothing changes.
    VC n1 = n, nr1 = nr, n2{}, nr2{}, n3{}, nr3{};  // rows j - 1, j - 2, j - 3
    RowWaveV w2{};                                    // row j - 2
    bool have2 = false, have3 = false;
    for (std::size_t j = start + 1; j <= end; ++j) {
        LoadRow<kLayout>(t, b, j, k, n, nr);
        const bool repeat = have2 && SameBits(n, n2) && SameBits(nr, nr2);
        const RowWaveV w = repeat ? w2 : wave(n, nr);
        out.wave(j, k, w);
        const RowStore r{buf + j * kRowValues * kN};
        film[j] = j < end && t.d[j] > 1e-12;
        if (film[j]) r.put(12, w.kz);
        const std::int32_t code = t.rough_types[j];
        const double sigma = t.rough_vals[j];
        if (repeat && have3 && code == t.rough_types[j - 2] && sigma == t.rough_vals[j - 2] &&
            SameBits(n1, n3) && SameBits(nr1, nr3)) {
            iface[j] = iface[j - 2];
        } else {
            iface[j] = j;
            InterfaceV fs = Fresnel(prev.ys, w.ys);
            InterfaceV fp;
            if constexpr (!kSameP) fp = Fresnel(prev.yp, w.yp);
            if (HWY_UNLIKELY(!(sigma == 0.0 || code < 1 || code > 5))) {
                const RoughV rf = RoughFactorsOf(code, sigma, prev.kz, w.kz);
                ApplyRoughness(fs, rf);
                if constexpr (!kSameP) ApplyRoughness(fp, rf);
            }
            r.put(0, fs);
            r.put(10, CMul(fs.t_ij, fs.t_ji));
            if constexpr (!kSameP) {
                r.put(4, fp);
                r.put(11, CMul(fp.t_ij, fp.t_ji));
            }
        }
        n3 = n2;
        nr3 = nr2;
        n2 = n1;
        nr2 = nr1;
        n1 = n;
        nr1 = nr;
        w2 = prev;
        prev = w;
        have3 = have2;
        have2 = true;
    }
    // The films' propagation factors in a loop of their own: the vector
    // library's calls then have little else live across them to save.
    for (std::size_t j = start + 1; j < end; ++j) {
        if (!film[j]) continue;
        const RowStore r{buf + j * kRowValues * kN};
        const VC ph = Propagation(r.take(12), hn::Set(d, t.d[j]));
        r.put(8, ph);
        r.put(9, CMul(ph, ph));
        out.prop(j, k, ph);
    }
}

// What a sweep's step reads: rows j (forward) and jb (backward), and the rows
// whose stored interfaces they take.
struct StepRowsV {
    RowStore r, rb, ri, rbi;
};
HWY_INLINE StepRowsV StepRows(double* buf, const std::size_t* iface, std::size_t j, std::size_t jb) {
    const auto at = [buf](std::size_t row) { return RowStore{buf + row * kRowValues * kN}; };
    return {at(j), at(jb), at(iface[j]), at(iface[jb])};
}

// kBackReflection: the backward stacks' reflections (bwd r_front) alone.
// Both sweeps of vector k in one loop: the four chains (s and p, forward and
// backward) are independent, so their latencies overlap.
template <bool kBackReflection, class Sink>
void SweepBoth(std::size_t start, std::size_t end, std::size_t k, const Sink& out, double* buf,
               const unsigned char* film, const std::size_t* iface) {
    AmpV as = IdentityAmp(), ap = IdentityAmp(), ms = IdentityAmp(), mp = IdentityAmp();
    for (std::size_t j = start + 1, jb = end; j <= end; ++j, --jb) {
        const auto [r, rb, ri, rbi] = StepRows(buf, iface, j, jb);
        if (film[jb]) {
            if constexpr (kBackReflection) {
                // Propagate's r_back alone.
                const VC ph2 = rb.take(9);
                ms.rb = CMul(ms.rb, ph2);
                mp.rb = CMul(mp.rb, ph2);
            } else {
                const VC ph = rb.take(8), ph2 = rb.take(9);
                Propagate(ms, ph, ph2);
                Propagate(mp, ph, ph2);
            }
        }
        const InterfaceV fs = ri.take_iface(0), fp = ri.take_iface(4);
        const InterfaceV bs = Mirrored(rbi.take_iface(0)), bp = Mirrored(rbi.take_iface(4));
        const VC gs = StarGain(as.rb, fs), gp = StarGain(ap.rb, fp);
        const VC gbs = StarGain(ms.rb, bs), gbp = StarGain(mp.rb, bp);
        if constexpr (kBackReflection) {
            StarInterfaceBack(ms.rb, bs, rbi.take(10), gbs);
            StarInterfaceBack(mp.rb, bp, rbi.take(11), gbp);
            out.bwd_reflection(0, k, jb - 1, ms.rb);
            out.bwd_reflection(1, k, jb - 1, mp.rb);
        } else {
            StarInterface(ms, bs, rbi.take(10), gbs);
            StarInterface(mp, bp, rbi.take(11), gbp);
            out.bwd(0, k, jb - 1, ms);
            out.bwd(1, k, jb - 1, mp);
        }
        StarInterface(as, fs, ri.take(10), gs);
        StarInterface(ap, fp, ri.take(11), gp);
        out.fwd(0, k, j, as);
        out.fwd(1, k, j, ap);
        if (film[j]) {
            const VC ph = r.take(8), ph2 = r.take(9);
            Propagate(as, ph, ph2);
            Propagate(ap, ph, ph2);
        }
    }
}

// The sweeps of s alone at normal incidence, vector k: the sink gets the same
// values for p.
template <bool kBackReflection, class Sink>
void SweepS(std::size_t start, std::size_t end, std::size_t k, const Sink& out, double* buf,
            const unsigned char* film, const std::size_t* iface) {
    AmpV as = IdentityAmp(), ms = IdentityAmp();
    for (std::size_t j = start + 1, jb = end; j <= end; ++j, --jb) {
        const auto [r, rb, ri, rbi] = StepRows(buf, iface, j, jb);
        if (film[jb]) {
            if constexpr (kBackReflection) {
                ms.rb = CMul(ms.rb, rb.take(9));
            } else {
                Propagate(ms, rb.take(8), rb.take(9));
            }
        }
        const InterfaceV fs = ri.take_iface(0);
        const InterfaceV bs = Mirrored(rbi.take_iface(0));
        const VC gs = StarGain(as.rb, fs);
        const VC gbs = StarGain(ms.rb, bs);
        if constexpr (kBackReflection) {
            StarInterfaceBack(ms.rb, bs, rbi.take(10), gbs);
            out.bwd_reflection(0, k, jb - 1, ms.rb);
            out.bwd_reflection(1, k, jb - 1, ms.rb);
        } else {
            StarInterface(ms, bs, rbi.take(10), gbs);
            out.bwd(0, k, jb - 1, ms);
            out.bwd(1, k, jb - 1, ms);
        }
        StarInterface(as, fs, ri.take(10), gs);
        out.fwd(0, k, j, as);
        out.fwd(1, k, j, as);
        if (film[j]) Propagate(as, r.take(8), r.take(9));
    }
}

template <bool kBackReflection, bool kSameP, class Sink>
void StacksLanesOf(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                   const Sink& out) {
    const auto buf = hwy::AllocateAligned<double>((end + 1) * kRowValues * kN);
    std::vector<unsigned char> film(end + 1, 0);
    std::vector<std::size_t> iface(end + 1, 0);
    for (std::size_t k = 0; k < kK; ++k) {
        // Points side by side in the tables (a run of wavelengths at one
        // angle) are read a vector at a time; the values are the same either way.
        if (b.layout == LaneLayout::Contiguous)
            StackRows<kSameP, LaneLayout::Contiguous>(start, end, t, b, k, out, buf.get(), film.data(), iface.data());
        else
            StackRows<kSameP, LaneLayout::Gather>(start, end, t, b, k, out, buf.get(), film.data(), iface.data());
        if constexpr (kSameP)
            SweepS<kBackReflection>(start, end, k, out, buf.get(), film.data(), iface.data());
        else
            SweepBoth<kBackReflection>(start, end, k, out, buf.get(), film.data(), iface.data());
    }
}

template <bool kBackReflection, class Sink>
void StacksLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                 const Sink& out) {
    if (at_normal_incidence(b))
        StacksLanesOf<kBackReflection, true>(start, end, t, b, out);
    else
        StacksLanesOf<kBackReflection, false>(start, end, t, b, out);
}

}  // namespace

void PartialStacksLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                        const LaneStacks& out) {
    StacksLanes<false>(start, end, t, b, PointStacksSink{out});
    ClearUpperHalves();
}

void WaveLanes(const LaneBatch& b, const LaneCplx& n_in, LaneWave& out) {
    const D d;
    for (std::size_t k = 0; k < kK; ++k) {
        const VC nsin{hn::Load(d, b.nsin_re + k * kN), hn::Load(d, b.nsin_im + k * kN)};
        const V k0 = hn::Div(hn::Set(d, kTwoPi), hn::Load(d, b.lam + k * kN));
        const VC n{hn::Load(d, n_in.re + k * kN), hn::Load(d, n_in.im + k * kN)};
        const RowWaveV w = RowWave<true, true>(n, CRecip(n), nsin, k0);
        StoreLanes(w.kz, out.kz, k);
        StoreLanes(w.ys, out.eta[0], k);
        StoreLanes(w.yp, out.eta[1], k);
    }
    ClearUpperHalves();
}

void PartialStackRows(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                      LaneRow* rows, bool back_reflection) {
    if (back_reflection)
        StacksLanes<true>(start, end, t, b, RowsSink{rows});
    else
        StacksLanes<false>(start, end, t, b, RowsSink{rows});
    ClearUpperHalves();
}

void SolveBlockLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& b,
                     int pols, LaneBlocks& out) {
    if (pols == 3)
        BlockLanesLayout<true, true>(start, end, t, b, out);
    else if (pols == 1)
        BlockLanesLayout<true, false>(start, end, t, b, out);
    else
        BlockLanesLayout<false, true>(start, end, t, b, out);
    ClearUpperHalves();
}

void SolveFrontLanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch* bs,
                     std::size_t n, int pols, LaneFront* out, const FrontOutputs* dst) {
    if (pols == 3)
        FrontRun<true, true>(start, end, t, bs, n, out, dst);
    else if (pols == 1)
        FrontRun<true, false>(start, end, t, bs, n, out, dst);
    else
        FrontRun<false, true>(start, end, t, bs, n, out, dst);
    ClearUpperHalves();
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
    if (need_s && need_p && at_normal_incidence(batch)) {
        HWY_DYNAMIC_DISPATCH(SolveBlockLanes)(start, end, t, batch, 1, out);
        std::copy(out.s, out.s + kLaneBatch, out.p);
        return;
    }
    const int pols = (need_s ? 1 : 0) | (need_p ? 2 : 0);
    HWY_DYNAMIC_DISPATCH(SolveBlockLanes)(start, end, t, batch, pols, out);
}

HWY_EXPORT(SolveFrontLanes);

namespace {

// A batch at normal incidence swept for s alone: its s values are p's too.
void hand_s_to_p(std::size_t count, LaneFront& f, const FrontOutputs* dst) {
    std::copy(f.R[0], f.R[0] + kLaneBatch, f.R[1]);
    std::copy(f.T[0], f.T[0] + kLaneBatch, f.T[1]);
    if (!dst) return;
    if (dst->R[1]) std::copy(f.R[0], f.R[0] + count, dst->R[1]);
    if (dst->T[1]) std::copy(f.T[0], f.T[0] + count, dst->T[1]);
}

}  // namespace

void solve_front_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                       std::span<const LaneBatch> batches, bool need_s, bool need_p, LaneFront* out,
                       const FrontOutputs* dst) {
    CORLITH_ENSURE(start < end && end < t.rows, "coherent block: a table is shorter than the block");
    CORLITH_ENSURE(need_s || need_p, "coherent block: no polarisation requested");
    for (const LaneBatch& batch : batches)
        CORLITH_ENSURE(batch.count >= 1 && batch.count <= kLaneBatch, "coherent block: batch size out of range");
    const auto run = [&](const LaneBatch* bs, std::size_t n, int pols, LaneFront* o, const FrontOutputs* to) {
        HWY_DYNAMIC_DISPATCH(SolveFrontLanes)(start, end, t, bs, n, pols, o, to);
    };
    const std::size_t n_normal =
        need_s && need_p ? std::count_if(batches.begin(), batches.end(), at_normal_incidence) : 0;
    if (n_normal == 0) {
        run(batches.data(), batches.size(), (need_s ? 1 : 0) | (need_p ? 2 : 0), out, dst);
        return;
    }
    if (n_normal == batches.size()) {
        run(batches.data(), batches.size(), 1, out, dst);
        for (std::size_t j = 0; j < batches.size(); ++j) hand_s_to_p(batches[j].count, out[j], dst ? &dst[j] : nullptr);
        return;
    }
    // A run that mixes angles (the Solver walks every angle of a run of
    // wavelengths in turn): the normal batches and the others each go as a
    // run of their own, so that both keep the pipelined start. A batch's bits
    // do not depend on the run it rides in.
    constexpr std::size_t kGroup = 16;
    LaneBatch bs[kGroup];
    LaneFront fo[kGroup];
    FrontOutputs to[kGroup];
    std::size_t idx[kGroup];
    for (std::size_t j0 = 0; j0 < batches.size(); j0 += kGroup) {
        const std::size_t j1 = std::min(batches.size(), j0 + kGroup);
        for (const bool normal : {true, false}) {
            std::size_t n = 0;
            for (std::size_t j = j0; j < j1; ++j) {
                if (at_normal_incidence(batches[j]) != normal) continue;
                idx[n] = j;
                bs[n] = batches[j];
                if (dst) to[n] = dst[j];
                ++n;
            }
            if (n == 0) continue;
            run(bs, n, normal ? 1 : 3, fo, dst ? to : nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                if (normal) hand_s_to_p(bs[i].count, fo[i], dst ? &to[i] : nullptr);
                out[idx[i]] = fo[i];
            }
        }
    }
}

void solve_front_lanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& batch,
                       bool need_s, bool need_p, LaneFront& out, const FrontOutputs* dst) {
    solve_front_lanes(start, end, t, std::span<const LaneBatch>(&batch, 1), need_s, need_p, &out, dst);
}

HWY_EXPORT(PartialStacksLanes);

void block_partial_stacks_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                                const LaneBatch& batch, const LaneStacks& out) {
    CORLITH_ENSURE(start < end && end < t.rows, "coherent block: a table is shorter than the block");
    CORLITH_ENSURE(batch.count >= 1 && batch.count <= kLaneBatch, "coherent block: batch size out of range");
    HWY_DYNAMIC_DISPATCH(PartialStacksLanes)(start, end, t, batch, out);
}

HWY_EXPORT(WaveLanes);

void lane_wave(const LaneBatch& batch, const LaneCplx& n, LaneWave& out) {
    HWY_DYNAMIC_DISPATCH(WaveLanes)(batch, n, out);
}

HWY_EXPORT(PartialStackRows);

void block_partial_stacks_rows(std::size_t start, std::size_t end, const LaneTables& t,
                               const LaneBatch& batch, LaneRow* rows, bool back_reflection_only) {
    CORLITH_ENSURE(start < end && end < t.rows, "coherent block: a table is shorter than the block");
    CORLITH_ENSURE(batch.count >= 1 && batch.count <= kLaneBatch, "coherent block: batch size out of range");
    HWY_DYNAMIC_DISPATCH(PartialStackRows)(start, end, t, batch, rows, back_reflection_only);
}

}  // namespace corlith
#endif  // HWY_ONCE
