// The thickness deposits of a batch of points, one point per lane. Compiled
// once per instruction set by Highway's foreach_target; HWY_ONCE holds the
// dispatching entry point. The arithmetic is deposit_lanes.hpp's, shared with
// the one-point thickness_derivative.
#include "smatrix/deposit_lanes.hpp"

#include <cstring>

#include "common/result.hpp"
#include "smatrix/lane_complex.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/deposit_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "smatrix/lane_math.hpp"

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

// The batch is worked a part of kPart lanes at a time, a vector of this
// instruction set (two lanes at least): a complex value of a whole batch would
// take four registers on 4-lane sets, and the spills would cost more than the
// work. Every lane runs the same operations either way.
constexpr std::size_t kPart = kLaneN < 2 ? 2 : kLaneN > kLaneBatch ? kLaneBatch : kLaneN;
static_assert(kLaneBatch % kPart == 0 && kPart % kLaneN == 0, "a batch is whole parts of whole vectors");
using PartVec = LaneVecW<kPart>;
using PartCplx = CplxLanesW<kPart>;

// The parts of the forward stack above a film that its derivatives read.
struct AboveLanes {
    PartCplx t_back, t_fwd, r_back;
};

// Lane i of each value to dst[(first + i) * stride] for the batch's lanes:
// the batch's points are rows of the deposit matrices, its parameters their
// columns.
HWY_INLINE void StoreColumn(PartVec v, double* dst, std::size_t stride, std::size_t first, std::size_t count) {
    dst += first * stride;
    if (first + kPart <= count) {
        for (std::size_t i = 0; i < kPart; ++i) dst[i * stride] = v[i];
        return;
    }
    for (std::size_t i = 0; first + i < count; ++i) dst[i * stride] = v[i];
}

// The lanes whose round trip may need the floor (|D|^2 < 1e-200; the test also
// takes in |D|^2 = 1e-200 and NaN, which the one-point form then leaves as it
// finds them), finished by the one-point form.
HWY_NOINLINE void FlooredLanes(const LaneRow& row, int pol, std::size_t first, const PartCplx& e,
                               const PartCplx& r, const PartCplx& t, const PartVec& kappa2,
                               LaneBitsW<kPart> flagged, PartVec& d_r, PartVec& d_t) {
    for (std::size_t i = 0; i < kPart; ++i) {
        if (!(flagged[i] >> 63)) continue;
        const std::size_t q = first + i;
        const ThicknessDerivativeOf<cplx> d =
            thickness_derivative(lane_of(row.fwd[pol], q), lane_of(row.bwd[pol].r_front, q), lane_of(row.kz, q),
                                 cplx(e.re[i], e.im[i]), cplx(t.re[i], t.im[i]));
        d_r[i] = 2.0 * (d.dr.real() * r.re[i] + d.dr.imag() * r.im[i]);
        d_t[i] = kappa2[i] * (d.dt.real() * t.re[i] + d.dt.imag() * t.im[i]);
    }
}

// Whether lo < m < hi in every lane (false for NaN).
HWY_INLINE bool AllBetween(const PartVec& m, double lo, double hi) {
    namespace hn = hwy::HWY_NAMESPACE;
    const LaneD d;
    alignas(64) double v[kPart];
    std::memcpy(v, &m, sizeof v);
    auto ok = hn::Gt(hn::Load(d, v), hn::Set(d, lo));
    ok = hn::And(ok, hn::Lt(hn::Load(d, v), hn::Set(d, hi)));
    for (std::size_t q = kLaneN; q < kPart; q += kLaneN) {
        const auto x = hn::Load(d, v + q);
        ok = hn::And(ok, hn::And(hn::Gt(x, hn::Set(d, lo)), hn::Lt(x, hn::Set(d, hi))));
    }
    return hn::AllTrue(d, ok);
}

// Both polarisations of each film in turn (s alone with kSameP, its values
// written for p too), a part of the batch at a time: the film's row is read
// once, and its propagation factor squared once.
template <bool kWithT, bool kSameP>
HWY_INLINE void FilmColumns(const LaneRow* rows, std::size_t last, const double* thickness,
                            const std::size_t* film_rows, std::size_t n_par, const DepositOutputs& out) {
    constexpr int kPols = kSameP ? 1 : 2;
    for (std::size_t first = 0; first < out.count; first += kPart) {
        PartCplx r[2], t[2];
        // 2 kappa per lane, the factor the transmittance derivative takes first.
        PartVec kappa2[2];
        for (int pol = 0; pol < kPols; ++pol) {
            r[pol] = load_lanes<kPart>(rows[last].fwd[pol].r_front, first);
            t[pol] = load_lanes<kPart>(rows[last].fwd[pol].t_fwd, first);
            for (std::size_t i = 0; i < kPart; ++i)
                kappa2[pol][i] =
                    2.0 * transmittance_factor(rows[0].eta[pol].re[first + i], rows[last].eta[pol].re[first + i]);
        }
        for (std::size_t k = 0; k < n_par; ++k) {
            const std::size_t j = film_rows[k];
            const LaneRow& row = rows[j];
            const PartCplx e = thickness[j] > 1e-12 ? load_lanes<kPart>(row.prop, first) : PartCplx(1.0, 0.0);
            const PartCplx e2 = cmul(e, e);
            const PartCplx kz = load_lanes<kPart>(row.kz, first);
            for (int pol = 0; pol < kPols; ++pol) {
                const LaneAmp& fa = row.fwd[pol];
                const AboveLanes f{load_lanes<kPart>(fa.t_back, first), load_lanes<kPart>(fa.t_fwd, first),
                                   load_lanes<kPart>(fa.r_back, first)};
                const PartCplx g_rf = load_lanes<kPart>(row.bwd[pol].r_front, first);
                const PartCplx den = thickness_round_trip(f, g_rf, e2);
                // One test of |D|^2 rules out both the floor (below 1e-200) and
                // crecip's own mend (outside its safe range): in the usual case,
                // every lane between the two, crecip is its plain form.
                const PartVec m = cnorm(den);
                const PartVec m_inv = 1.0 / m;
                PartCplx inv{den.re * m_inv, -den.im * m_inv};
                const bool usual = AllBetween(m, 1e-200, 1e290);
                if (HWY_UNLIKELY(!usual)) inv = crecip(den);
                const ThicknessDerivativeOf<PartCplx> d = thickness_derivative_of(f, g_rf, kz, e2, den, inv, t[pol]);
                PartVec d_r = 2.0 * (d.dr.re * r[pol].re + d.dr.im * r[pol].im);
                PartVec d_t{};
                if constexpr (kWithT) d_t = kappa2[pol] * (d.dt.re * t[pol].re + d.dt.im * t[pol].im);
                if (HWY_UNLIKELY(!usual)) {
                    const LaneBitsW<kPart> flagged = not_positive<kPart>(m - 1e-200);
                    if (!no_lane_flagged<kPart>(flagged))
                        FlooredLanes(row, pol, first, e, r[pol], t[pol], kappa2[pol], flagged, d_r, d_t);
                }
                StoreColumn(d_r, out.d_r[pol] + k, out.stride, first, out.count);
                if (kWithT && out.d_t[pol]) StoreColumn(d_t, out.d_t[pol] + k, out.stride, first, out.count);
                if constexpr (kSameP) {
                    StoreColumn(d_r, out.d_r[1] + k, out.stride, first, out.count);
                    if (kWithT && out.d_t[1]) StoreColumn(d_t, out.d_t[1] + k, out.stride, first, out.count);
                }
            }
        }
    }
}

}  // namespace

HWY_NOINLINE void DepositLanes(const LaneRow* rows, std::size_t last, const double* thickness,
                               const std::size_t* film_rows, std::size_t n_par, const DepositOutputs& out) {
    const bool with_t = out.d_t[0] || out.d_t[1];
    if (out.p_as_s) {
        if (with_t)
            FilmColumns<true, true>(rows, last, thickness, film_rows, n_par, out);
        else
            FilmColumns<false, true>(rows, last, thickness, film_rows, n_par, out);
    } else if (with_t) {
        FilmColumns<true, false>(rows, last, thickness, film_rows, n_par, out);
    } else {
        FilmColumns<false, false>(rows, last, thickness, film_rows, n_par, out);
    }
    ClearUpperHalves();
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(DepositLanes);

void thickness_deposits_lanes(const LaneRow* rows, std::size_t last, const double* thickness,
                              std::span<const std::size_t> film_rows, const DepositOutputs& out) {
    for (std::size_t j : film_rows)
        CORLITH_ENSURE(j > 0 && j < last, "thickness deposits: a film row outside the block");
    CORLITH_ENSURE(out.count >= 1 && out.count <= kLaneBatch, "thickness deposits: batch size out of range");
    HWY_DYNAMIC_DISPATCH(DepositLanes)(rows, last, thickness, film_rows.data(), film_rows.size(), out);
}

}  // namespace corlith
#endif  // HWY_ONCE
