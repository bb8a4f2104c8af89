// The needle couplings of a batch of points, one point per lane, host row by
// host row. Compiled once per instruction set by Highway's foreach_target;
// HWY_ONCE holds the dispatching entry point. The arithmetic is
// needle_coupling_terms.hpp's, shared with the one-point needle_coupling_into.
#include "smatrix/needle_operator.hpp"

#include <cstring>
#include <utility>

#include "smatrix/lane_complex.hpp"
#include "smatrix/needle_coupling_terms.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/needle_coupling_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

// Whether two batches of complex numbers have the same bits in every lane.
HWY_INLINE bool SameBits(const CplxLanes& a, const CplxLanes& b) {
    LaneBits ar, ai, br, bi;
    std::memcpy(&ar, &a.re, sizeof ar);
    std::memcpy(&ai, &a.im, sizeof ai);
    std::memcpy(&br, &b.re, sizeof br);
    std::memcpy(&bi, &b.im, sizeof bi);
    return no_lane_flagged(~(LaneBits)((ar == br) & (ai == bi)));
}

// The slab rates of the two latest distinct host admittances of one
// polarisation: films of one material share them (a stack alternating two
// materials needs them once each). Equal bits give equal rates, so taking
// them over changes nothing.
struct RateMemo {
    CplxLanes eta[2], u[2], v[2];
    int count = 0;
    HWY_INLINE void rates(const CplxLanes& e, const CplxLanes& eta_n, const CplxLanes& k_n, CplxLanes& u_out,
                          CplxLanes& v_out) {
        for (int q = 0; q < count; ++q)
            if (SameBits(eta[q], e)) {
                u_out = u[q];
                v_out = v[q];
                return;
            }
        needle_slab_rates(e, eta_n, k_n, u_out, v_out);
        eta[1] = eta[0];
        u[1] = u[0];
        v[1] = v[0];
        eta[0] = e;
        u[0] = u_out;
        v[0] = v_out;
        count = count < 2 ? count + 1 : 2;
    }
};

// A batch of complex numbers as (re, im) pairs, lanes 0-3 and lanes 4-7, so
// that a lane's value is one 16-byte piece of a register.
struct Pairs {
    LaneVec lo, hi;
};
HWY_INLINE Pairs ToPairs(const CplxLanes& v) {
    static_assert(kLaneBatch == 8, "the pairs below hold 8 lanes");
    return {__builtin_shufflevector(v.re, v.im, 0, 8, 1, 9, 2, 10, 3, 11),
            __builtin_shufflevector(v.re, v.im, 4, 12, 5, 13, 6, 14, 7, 15)};
}
template <std::size_t kLane>
HWY_INLINE void PutLane(const Pairs& p, cplx& dst) {
    const LaneVec& half = kLane < 4 ? p.lo : p.hi;
    std::memcpy(reinterpret_cast<double*>(&dst), reinterpret_cast<const char*>(&half) + 16 * (kLane % 4), 16);
}

// The record of lane kLane from the batch's values.
template <std::size_t kLane>
HWY_INLINE void PutRecord(NeedleCoupling& k, unsigned entries, const Pairs& e_host2, const Pairs (&a)[4],
                          const Pairs (&b)[4], const Pairs (&c)[4]) {
    PutLane<kLane>(e_host2, k.e_host2);
    k.general = false;
    for (std::size_t e = 0; e < 4; ++e) {
        if (!((entries >> e) & 1u)) continue;
        PutLane<kLane>(a[e], k.a[e]);
        PutLane<kLane>(b[e], k.b[e]);
        PutLane<kLane>(c[e], k.c[e]);
    }
}

template <std::size_t... kLanes>
HWY_INLINE void PutRecords(NeedleCoupling* const* out, std::size_t j, unsigned entries, const Pairs& e_host2,
                           const Pairs (&a)[4], const Pairs (&b)[4], const Pairs (&c)[4],
                           std::index_sequence<kLanes...>) {
    ((out[kLanes] ? PutRecord<kLanes>(out[kLanes][j], entries, e_host2, a, b, c) : void()), ...);
}

}  // namespace

// kEntries: the selected entries when known at compile time (the common
// requests), 0 to take them from `entries_at_run_time`.
template <unsigned kEntries>
bool CouplingRows(const LaneRow* rows, const std::size_t* hosts, std::size_t n_hosts,
                  const LaneCplx* eta_needle, const LaneCplx* k_needle, unsigned entries_at_run_time,
                  NeedleCoupling* const (*out)[kLaneBatch]) {
    const unsigned entries = kEntries ? kEntries : entries_at_run_time;
    const CplxLanes zero(0.0, 0.0);
    const CplxLanes eta_n[2] = {load_lanes(eta_needle[0]), load_lanes(eta_needle[1])};
    const CplxLanes k_n[2] = {load_lanes(k_needle[0]), load_lanes(k_needle[1])};
    RateMemo memo[2];
    bool any_general = false;
    for (std::size_t h = 0; h < n_hosts; ++h) {
        const std::size_t j = hosts[h];
        const LaneRow& row = rows[j];
        const CplxLanes e_host = load_lanes(row.prop);
        const CplxLanes e_host2 = cmul(e_host, e_host);
        for (int pol = 0; pol < 2; ++pol) {
            // Neither F.r_front nor G.r_back enters a coupling; G's
            // transmissions only those of entries other than r_front (a sweep
            // for r_front alone leaves them unwritten).
            AmpLanes f, g;
            f.t_back = load_lanes(row.fwd[pol].t_back);
            f.t_fwd = load_lanes(row.fwd[pol].t_fwd);
            f.r_back = load_lanes(row.fwd[pol].r_back);
            g.r_front = load_lanes(row.bwd[pol].r_front);
            if (entries & 0xEu) {
                g.t_back = load_lanes(row.bwd[pol].t_back);
                g.t_fwd = load_lanes(row.bwd[pol].t_fwd);
            }
            CplxLanes u, v;
            memo[pol].rates(load_lanes(row.eta[pol]), eta_n[pol], k_n[pol], u, v);
            const CplxLanes den = needle_round_trip(f, g, e_host2);
            // All ones where D may be inverted (|D|^2 >= 1e-150), zero in general lanes.
            const LaneBits solid = (LaneBits)(cnorm(den) >= 1e-150);
            std::array<CplxLanes, 4> a{zero, zero, zero, zero}, b = a, c = a;
            needle_coupling_terms(f, g, e_host, e_host2, den, needle_round_trip_inverse(den), u, v, entries,
                                  a, b, c);

            // Back to one record per point.
            const bool general = !no_lane_flagged(~solid);
            if (HWY_LIKELY(!general)) {
                Pairs pa[4], pb[4], pc[4];
                for (std::size_t e = 0; e < 4; ++e) {
                    if (!((entries >> e) & 1u)) continue;
                    pa[e] = ToPairs(a[e]);
                    pb[e] = ToPairs(b[e]);
                    pc[e] = ToPairs(c[e]);
                }
                PutRecords(out[pol], j, entries, ToPairs(e_host2), pa, pb, pc,
                           std::make_index_sequence<kLaneBatch>());
                continue;
            }
            // Some lane general: u, v and e_host, which the general evaluation
            // alone reads, go along.
            LaneCplx t[4 + 12];
            store_lanes(u, t[0]);
            store_lanes(v, t[1]);
            store_lanes(e_host, t[2]);
            store_lanes(e_host2, t[3]);
            for (std::size_t e = 0; e < 4; ++e) {
                if (!((entries >> e) & 1u)) continue;
                store_lanes(a[e], t[4 + e]);
                store_lanes(b[e], t[8 + e]);
                store_lanes(c[e], t[12 + e]);
            }
            for (std::size_t i = 0; i < kLaneBatch; ++i) {
                if (!out[pol][i]) continue;
                NeedleCoupling& k = out[pol][i][j];
                k.e_host2 = lane_of(t[3], i);
                k.general = !solid[i];
                if (k.general) {
                    any_general = true;
                    k.u = lane_of(t[0], i);
                    k.v = lane_of(t[1], i);
                    k.e_host = lane_of(t[2], i);
                }
                for (std::size_t e = 0; e < 4; ++e) {
                    if (!((entries >> e) & 1u)) continue;
                    k.a[e] = k.general ? cplx(0.0, 0.0) : lane_of(t[4 + e], i);
                    k.b[e] = k.general ? cplx(0.0, 0.0) : lane_of(t[8 + e], i);
                    k.c[e] = k.general ? cplx(0.0, 0.0) : lane_of(t[12 + e], i);
                }
            }
        }
    }
    return any_general;
}

HWY_NOINLINE bool CouplingLanes(const LaneRow* rows, const std::size_t* hosts, std::size_t n_hosts,
                                const LaneCplx* eta_needle, const LaneCplx* k_needle, unsigned entries,
                                NeedleCoupling* const (*out)[kLaneBatch]) {
    switch (entries) {
        case 1u: return CouplingRows<1u>(rows, hosts, n_hosts, eta_needle, k_needle, entries, out);
        case 5u: return CouplingRows<5u>(rows, hosts, n_hosts, eta_needle, k_needle, entries, out);
        default: return CouplingRows<0u>(rows, hosts, n_hosts, eta_needle, k_needle, entries, out);
    }
}

HWY_NOINLINE void ReciprocalLanes(const cplx* in, std::size_t count, cplx* out) {
    std::size_t i = 0;
    for (; i + kLaneBatch <= count; i += kLaneBatch) {
        LaneVec lo, hi;  // (re, im) pairs of lanes 0-3 and 4-7
        std::memcpy(&lo, reinterpret_cast<const double*>(in + i), sizeof lo);
        std::memcpy(&hi, reinterpret_cast<const double*>(in + i + kLaneBatch / 2), sizeof hi);
        const CplxLanes a(__builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14),
                          __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15));
        const Pairs r = ToPairs(crecip(a));
        std::memcpy(reinterpret_cast<double*>(out + i), &r.lo, sizeof r.lo);
        std::memcpy(reinterpret_cast<double*>(out + i + kLaneBatch / 2), &r.hi, sizeof r.hi);
    }
    for (; i < count; ++i) out[i] = crecip(in[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(CouplingLanes);

bool needle_coupling_lanes(const LaneRow* rows, std::span<const std::size_t> hosts,
                           const LaneCplx (&eta_needle)[2], const LaneCplx (&k_needle)[2],
                           unsigned entries, NeedleCoupling* const (&out)[2][kLaneBatch]) {
    return HWY_DYNAMIC_DISPATCH(CouplingLanes)(rows, hosts.data(), hosts.size(), eta_needle, k_needle,
                                               entries, out);
}

HWY_EXPORT(ReciprocalLanes);

void crecip_many(std::span<const cplx> in, cplx* out) {
    HWY_DYNAMIC_DISPATCH(ReciprocalLanes)(in.data(), in.size(), out);
}

}  // namespace corlith
#endif  // HWY_ONCE
