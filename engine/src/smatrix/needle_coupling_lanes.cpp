// The needle couplings of a batch of points, one point per lane, host row by
// host row. Compiled once per instruction set by Highway's foreach_target;
// HWY_ONCE holds the dispatching entry point. The arithmetic is
// needle_coupling_terms.hpp's, shared with the one-point needle_coupling_into.
#include "smatrix/needle_operator.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "smatrix/lane_complex.hpp"
#include "smatrix/needle_coupling_terms.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/needle_coupling_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "smatrix/lane_math.hpp"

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

// The couplings as one record per point and row (needle_coupling_lanes).
struct RecordsSink {
    NeedleCoupling* const (*out)[kLaneBatch];
    unsigned entries;
    HWY_INLINE void host(std::size_t, std::size_t, const LaneRow&, const CplxLanes&) const {}
    // Returns whether any lane is general.
    HWY_INLINE bool terms(std::size_t, std::size_t j, int pol, LaneBits solid, const CplxLanes& e_host,
                          const CplxLanes& e_host2, const CplxLanes& u, const CplxLanes& v,
                          const std::array<CplxLanes, 4>& a, const std::array<CplxLanes, 4>& b,
                          const std::array<CplxLanes, 4>& c) const {
        const bool general = !no_lane_flagged(~solid);
        if (HWY_LIKELY(!general)) {
            Pairs pa[4], pb[4], pc[4];
            for (std::size_t e = 0; e < 4; ++e) {
                if (!((entries >> e) & 1u)) continue;
                pa[e] = ToPairs(a[e]);
                pb[e] = ToPairs(b[e]);
                pc[e] = ToPairs(c[e]);
            }
            PutRecords(out[pol], j, entries, ToPairs(e_host2), pa, pb, pc, std::make_index_sequence<kLaneBatch>());
            return false;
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
        bool any = false;
        for (std::size_t i = 0; i < kLaneBatch; ++i) {
            if (!out[pol][i]) continue;
            NeedleCoupling& k = out[pol][i][j];
            k.e_host2 = lane_of(t[3], i);
            k.general = !solid[i];
            if (k.general) {
                any = true;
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
        return any;
    }
};

// The couplings folded at once into the outputs' linear forms, with what the
// depth scan reads of each host row (needle_coupling_forms).
struct FormsSink {
    const NeedleFormWeights* outs;
    std::size_t n_outs;
    unsigned entries;
    const double* thickness;
    NeedleHostLanes* host_out;
    NeedleFormLanes* forms;
    std::vector<NeedleGeneralLanes>* general;
    HWY_INLINE void host(std::size_t h, std::size_t j, const LaneRow& row, const CplxLanes& e_host2) const {
        NeedleHostLanes& o = host_out[h];
        std::memcpy(o.kz_re, row.kz.re, sizeof o.kz_re);
        std::memcpy(o.kz_im, row.kz.im, sizeof o.kz_im);
        const LaneVec d = thickness[j] - LaneVec{};
        std::memcpy(o.d, &d, sizeof o.d);
        std::memcpy(o.e2_re, &e_host2.re, sizeof o.e2_re);
        std::memcpy(o.e2_im, &e_host2.im, sizeof o.e2_im);
    }
    HWY_INLINE bool terms(std::size_t h, std::size_t j, int pol, LaneBits solid, const CplxLanes&,
                          const CplxLanes&, const CplxLanes& u, const CplxLanes& v,
                          const std::array<CplxLanes, 4>& a, const std::array<CplxLanes, 4>& b,
                          const std::array<CplxLanes, 4>& c) const {
        // Each output's weights summed over the entries, in entry order, each
        // lane over the entries it weighs (as one point forms it); zero in
        // lanes evaluated the guarded way.
        using Mask = long __attribute__((vector_size(kLaneBatch * sizeof(double))));
        const Mask keep = (Mask)solid < 0;
        for (std::size_t q = 0; q < n_outs; ++q) {
            const NeedleFormWeights& o = outs[q];
            if (o.pol != pol) continue;
            CplxLanes fa(0.0, 0.0), fb(0.0, 0.0);
            LaneVec fc = 0.0 - LaneVec{};
            for (std::size_t e = 0; e < 4; ++e) {
                if (!((entries >> e) & 1u)) continue;
                const CplxLanes w = load_lanes(o.w[e]);
                const Mask used = (w.re != 0.0) | (w.im != 0.0);
                const CplxLanes ta = fa + cmul(w, a[e]), tb = fb + cmul(w, b[e]);
                const LaneVec tc = fc + cmul(w, c[e]).re;
                fa = CplxLanes(used ? ta.re : fa.re, used ? ta.im : fa.im);
                fb = CplxLanes(used ? tb.re : fb.re, used ? tb.im : fb.im);
                fc = used ? tc : fc;
            }
            const LaneVec zero = 0.0 - LaneVec{};
            NeedleFormLanes& f = forms[h * n_outs + q];
            const LaneVec out[5] = {keep ? fa.re : zero, keep ? fa.im : zero, keep ? fb.re : zero,
                                    keep ? fb.im : zero, keep ? fc : zero};
            std::memcpy(f.a_re, &out[0], sizeof f.a_re);
            std::memcpy(f.a_im, &out[1], sizeof f.a_im);
            std::memcpy(f.b_re, &out[2], sizeof f.b_re);
            std::memcpy(f.b_im, &out[3], sizeof f.b_im);
            std::memcpy(f.c, &out[4], sizeof f.c);
        }
        if (HWY_LIKELY(no_lane_flagged(~solid))) return false;
        NeedleGeneralLanes g;
        g.slot = h;
        g.row = j;
        g.pol = pol;
        for (std::size_t i = 0; i < kLaneBatch; ++i) g.lanes[i] = !solid[i];
        store_lanes(u, g.u);
        store_lanes(v, g.v);
        general->push_back(g);
        return true;
    }
};

}  // namespace

// kEntries: the selected entries when known at compile time (the common
// requests), 0 to take them from `entries_at_run_time`.
template <unsigned kEntries, class Sink>
bool CouplingRows(const LaneRow* rows, const std::size_t* hosts, std::size_t n_hosts,
                  const LaneCplx* eta_needle, const LaneCplx* k_needle, unsigned entries_at_run_time,
                  const Sink& sink) {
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
        sink.host(h, j, row, e_host2);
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
            if (sink.terms(h, j, pol, solid, e_host, e_host2, u, v, a, b, c)) any_general = true;
        }
    }
    return any_general;
}

// The row loop, with its own instantiation for the entry sets that come most.
template <class Sink>
HWY_INLINE bool CouplingRowsOf(const LaneRow* rows, const std::size_t* hosts, std::size_t n_hosts,
                               const LaneCplx* eta_needle, const LaneCplx* k_needle, unsigned entries,
                               const Sink& sink) {
    switch (entries) {
        case 1u: return CouplingRows<1u>(rows, hosts, n_hosts, eta_needle, k_needle, entries, sink);
        case 5u: return CouplingRows<5u>(rows, hosts, n_hosts, eta_needle, k_needle, entries, sink);
        default: return CouplingRows<0u>(rows, hosts, n_hosts, eta_needle, k_needle, entries, sink);
    }
}

HWY_NOINLINE bool CouplingLanes(const LaneRow* rows, const std::size_t* hosts, std::size_t n_hosts,
                                const LaneCplx* eta_needle, const LaneCplx* k_needle, unsigned entries,
                                NeedleCoupling* const (*out)[kLaneBatch]) {
    const RecordsSink sink{out, entries};
    const bool any_general = CouplingRowsOf(rows, hosts, n_hosts, eta_needle, k_needle, entries, sink);
    ClearUpperHalves();
    return any_general;
}

HWY_NOINLINE bool CouplingFormsLanes(const LaneRow* rows, const std::size_t* hosts, std::size_t n_hosts,
                                     const LaneCplx* eta_needle, const LaneCplx* k_needle, unsigned entries,
                                     const NeedleFormWeights* outs, std::size_t n_outs, const double* thickness,
                                     NeedleHostLanes* host_out, NeedleFormLanes* forms,
                                     std::vector<NeedleGeneralLanes>* general) {
    const FormsSink sink{outs, n_outs, entries, thickness, host_out, forms, general};
    const bool any_general = CouplingRowsOf(rows, hosts, n_hosts, eta_needle, k_needle, entries, sink);
    ClearUpperHalves();
    return any_general;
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
    ClearUpperHalves();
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

HWY_EXPORT(CouplingFormsLanes);

bool needle_coupling_forms(const LaneRow* rows, std::span<const std::size_t> hosts,
                           const LaneCplx (&eta_needle)[2], const LaneCplx (&k_needle)[2], unsigned entries,
                           std::span<const NeedleFormWeights> outs, const double* thickness,
                           NeedleHostLanes* host_out, NeedleFormLanes* forms,
                           std::vector<NeedleGeneralLanes>& general) {
    return HWY_DYNAMIC_DISPATCH(CouplingFormsLanes)(rows, hosts.data(), hosts.size(), eta_needle, k_needle, entries,
                                                    outs.data(), outs.size(), thickness, host_out, forms, &general);
}

HWY_EXPORT(ReciprocalLanes);

void crecip_many(std::span<const cplx> in, cplx* out) {
    HWY_DYNAMIC_DISPATCH(ReciprocalLanes)(in.data(), in.size(), out);
}

}  // namespace corlith
#endif  // HWY_ONCE
