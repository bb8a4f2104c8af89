#include "smatrix/solver_needle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <tbb/enumerable_thread_specific.h>

#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/needle_lanes.hpp"
#include "smatrix/needle_operator.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"

static_assert(corlith::kNeedleBatch == corlith::kLaneBatch, "a needle batch is a lane batch");

namespace corlith {
namespace {

constexpr std::uint64_t kDerivBits = NREQ_DPHI | NREQ_DGD | NREQ_DGDD | NREQ_DTOD | NREQ_DFOD;
constexpr std::uint64_t kCoherentBits =
    NREQ_P | NREQ_P_T | NREQ_P_A | NREQ_P_PHI | NREQ_P_TB | NREQ_P_RB | NREQ_P_AB | kDerivBits;
constexpr std::uint64_t kMultiblockBits =
    NREQ_P_MB | NREQ_P_MB_T | NREQ_P_MB_A | NREQ_P_MB_TB | NREQ_P_MB_RB | NREQ_P_MB_AB;

// Result slots of one point; the numbering fixes nothing outside this file.
enum Slot : std::size_t {
    S_P = 0, S_PMB, S_DPHI, S_PT, S_PA, S_PPHI, S_PMB_T, S_PMB_A, S_PTB, S_PRB, S_PAB,
    S_PMB_TB, S_PMB_RB, S_PMB_AB, N_SLOTS
};

// Channel indices of the per-point target and weight arrays.
enum Ch : std::size_t { C_R = 0, C_T, C_A, C_PHI, C_TB, C_RB, C_AB, N_CH };
constexpr std::array<const char*, N_CH> kChName = {"r", "t", "a", "phi", "tb", "rb", "ab"};

// Output families in the order the outputs list them.
struct Family {
    const char* base;
    std::uint64_t bit;
    Slot slot;
};
constexpr std::array<Family, 13> kFamilies = {{
    {"P", NREQ_P, S_P},
    {"P_T", NREQ_P_T, S_PT},
    {"P_A", NREQ_P_A, S_PA},
    {"P_PHI", NREQ_P_PHI, S_PPHI},
    {"Pmb", NREQ_P_MB, S_PMB},
    {"Pmb_T", NREQ_P_MB_T, S_PMB_T},
    {"Pmb_A", NREQ_P_MB_A, S_PMB_A},
    {"P_TB", NREQ_P_TB, S_PTB},
    {"P_RB", NREQ_P_RB, S_PRB},
    {"P_AB", NREQ_P_AB, S_PAB},
    {"Pmb_TB", NREQ_P_MB_TB, S_PMB_TB},
    {"Pmb_RB", NREQ_P_MB_RB, S_PMB_RB},
    {"Pmb_AB", NREQ_P_MB_AB, S_PMB_AB},
}};

// Coherent channel outputs with the channel function that makes them.
struct CoherentOut {
    std::uint64_t bit;
    Slot slot;
    NeedleChannel fn;
    Ch ch;
};
constexpr std::array<CoherentOut, 7> kCoherent = {{
    {NREQ_P, S_P, NeedleChannel::R, C_R},
    {NREQ_P_T, S_PT, NeedleChannel::T, C_T},
    {NREQ_P_A, S_PA, NeedleChannel::A, C_A},
    {NREQ_P_PHI, S_PPHI, NeedleChannel::Phi, C_PHI},
    {NREQ_P_TB, S_PTB, NeedleChannel::TB, C_TB},
    {NREQ_P_RB, S_PRB, NeedleChannel::RB, C_RB},
    {NREQ_P_AB, S_PAB, NeedleChannel::AB, C_AB},
}};

struct MultiblockOut {
    std::uint64_t bit;
    Slot slot;
    ChannelKind kind;
    Ch ch;
};
constexpr std::array<MultiblockOut, 6> kMultiblock = {{
    {NREQ_P_MB, S_PMB, ChannelKind::R, C_R},
    {NREQ_P_MB_T, S_PMB_T, ChannelKind::T, C_T},
    {NREQ_P_MB_A, S_PMB_A, ChannelKind::A, C_A},
    {NREQ_P_MB_TB, S_PMB_TB, ChannelKind::TB, C_TB},
    {NREQ_P_MB_RB, S_PMB_RB, ChannelKind::RB, C_RB},
    {NREQ_P_MB_AB, S_PMB_AB, ChannelKind::AB, C_AB},
}};

constexpr std::array<const char*, 5> kOrderName = {"dphi", "dgd", "dgdd", "dtod", "dfod"};

std::optional<int> highest_derivative_order(std::uint64_t requested) {
    std::optional<int> h;
    for (int k = 0; k < 5; ++k)
        if (requested & (NREQ_DPHI << k)) h = k;
    return h;
}

Result<std::optional<RealBuf>> broadcast_point_array(std::size_t n_points, const OptReal& a,
                                                     const std::string& name) {
    if (!a) return std::optional<RealBuf>{};
    if (a->size() == 1) return std::optional<RealBuf>(RealBuf(n_points, (*a)[0]));
    if (a->size() == n_points) return std::optional<RealBuf>(RealBuf(a->begin(), a->end()));
    return Err{name + " must be a scalar or have num_angles*num_wavs entries (angle-major)"};
}

double span_sum(std::span<const double> t, std::size_t first, std::size_t last_excl) {
    double s = 0.0;
    for (std::size_t r = first; r < last_excl && r < t.size(); ++r) s += t[r];
    return s;
}

// Everything the points share, built once before the parallel loop.
struct Context {
    const NeedleGradientInputs* in = nullptr;
    std::size_t n_layers = 0, n_wavs = 0, n_angles = 0, n_points = 0, n_z = 0;
    std::size_t start = 0, end = 0;
    bool coherent = false, multiblock = false;
    unsigned coherent_entries = 0;  // block amplitudes whose derivative the coherent outputs read
    std::optional<int> highest;
    std::array<std::optional<RealBuf>, N_CH> targets, weights;
    std::optional<RealBuf> grads_r, grads_t;
    std::vector<std::pair<std::size_t, double>> block_hosts;
    // The host rows that hold at least one depth of the coherent block (the
    // scan's host slots, in row order), the depths in runs that share a host
    // slot, in depth order, the offsets below each host's top padded for
    // whole-vector reads, and how each depth advances from the one before
    // (needle_scan_advances).
    std::vector<std::size_t> hosts;
    std::vector<NeedleRun> runs;
    RealBuf offsets, advance;
    IntBuf flags;
    std::vector<MultiblockHost> mb_hosts;
    BlockSplit split;
    // With both polarisations of the coherent block the partial stacks and the
    // couplings of a batch of points are formed in lanes; 1/n of every
    // (wavelength, row) for it.
    bool lanes = false;
    UninitBuffer<double> n_recip;  // (re, im) pairs, every one written before it is read
    // Output rows by slot and branch; null where the slot is not produced.
    std::array<std::array<double*, 2>, N_SLOTS> out{};
};

// Per-worker scratch, reused from point to point.
struct Scratch {
    std::vector<cplx> column;
    std::array<NeedleBlockCache, 2> cache;  // coherent block, per branch
    std::array<std::array<NeedleBlockCache, 2>, kLaneBatch> lane_cache;  // the same, per lane of a batch
    std::array<std::vector<NeedleCoupling>, 2> coupling;  // per branch and host row
    // A batch swept in lanes: its rows (the sweep writes every row read, no zeroing).
    std::unique_ptr<LaneRow[]> rows;
    std::size_t n_rows = 0;
    struct Out {
        int branch;
        double* dst;
        std::array<cplx, 4> w;  // weights of the amplitude derivatives
        std::array<std::uint8_t, 4> used{};  // the entries with a non-zero weight
        std::size_t n_used = 0;
    };
    std::vector<Out> outs;  // the coherent outputs of the point
    // The batch's coherent scan: per host slot, per (host slot, output) and per
    // (output, lane); values of rows on the guarded path, written after the scan.
    std::vector<NeedleHostLanes> host_lanes;
    std::vector<NeedleFormLanes> form_lanes;
    std::vector<double*> out_rows;  // per (output, lane): the point's row of that output
    std::vector<std::pair<double*, double>> deferred;
    // In lanes: each output's weights per lane, and the rows with general lanes.
    std::vector<NeedleFormWeights> form_weights;
    std::vector<NeedleGeneralLanes> general;
    std::vector<NeedleBlockCache> mb_caches;
    std::vector<std::array<double, 4>> mb_factors;
    std::vector<NeedleCoupling> mb_coupling;
    std::vector<std::array<cplx, 4>> mb_ds;
    IntensityCascade cascade;
};

double point_value(const std::optional<RealBuf>& a, std::size_t p, double fallback) {
    return a ? (*a)[p] : fallback;
}

// The coherent outputs of point p into sc.outs, from its block caches: each is
// Re(sum_e w[e] d_e) of the amplitude derivatives d_e, with the weights w. Every
// point lists the same outputs; one whose weights vanish is listed without a
// row (dst null) and its row is zero-filled here.
void point_outputs(const Context& cx, std::size_t p, const std::array<NeedleBlockCache, 2>& cache, Scratch& sc) {
    const NeedleGradientInputs& in = *cx.in;
    const std::size_t nz = cx.n_z;
    const std::uint64_t req = in.requested;
    const bool on[2] = {in.calc_s, in.calc_p};
    sc.outs.clear();
    for (int b = 0; b < 2; ++b) {
        if (!on[b]) continue;
        const std::int32_t pol = b;
        const NeedleBlockCache& c = cache[b];
        for (const CoherentOut& o : kCoherent) {
            if (!(req & o.bit)) continue;
            double* dst = cx.out[o.slot][b] + p * nz;
            const NeedleChannelCoef k = needle_channel_coefficient(
                c, pol, o.fn, in.channel, point_value(cx.targets[o.ch], p, 0.0),
                point_value(cx.weights[o.ch], p, 1.0));
            std::array<cplx, 4> w{};
            if (!needle_channel_weights(k, o.fn, w)) {
                std::fill(dst, dst + nz, 0.0);
                sc.outs.push_back({b, nullptr, {}});
                continue;
            }
            // Colour deposits ride on the R and T needle functions.
            const std::optional<RealBuf>* g = o.slot == S_P ? &cx.grads_r : o.slot == S_PT ? &cx.grads_t : nullptr;
            if (g && *g && (**g)[p] != 0.0) {
                const NeedleChannel dep = o.slot == S_P ? NeedleChannel::GradsR : NeedleChannel::GradsT;
                needle_channel_weights(needle_channel_coefficient(c, pol, dep, 0, 0.0, (**g)[p]), dep, w);
            }
            sc.outs.push_back({b, dst, w});
        }
        if (req & kDerivBits) {
            // d(phase)/d(delta) of the selected amplitude J: Im(conj(J) dJ) / |J|^2.
            double* dst = cx.out[S_DPHI][b] + p * nz;
            const std::size_t e = static_cast<std::size_t>(in.channel);
            const cplx j = block_entry(c.fwd[cx.end], e);
            const double m = cnorm(j);
            if (m > 1e-20) {
                std::array<cplx, 4> w{};
                w[e] = cplx(-j.imag() / m, -j.real() / m);
                sc.outs.push_back({b, dst, w});
            } else {
                std::fill(dst, dst + nz, 0.0);
                sc.outs.push_back({b, nullptr, {}});
            }
        }
    }
    for (Scratch::Out& o : sc.outs) {
        o.n_used = 0;
        for (std::size_t e = 0; e < 4; ++e)
            if (o.w[e] != cplx(0.0, 0.0)) o.used[o.n_used++] = static_cast<std::uint8_t>(e);
    }
}

// The value of output o at one depth of a row on the guarded path.
double guarded_value(const Scratch::Out& o, const std::array<cplx, 4>& d) {
    double v = 0.0;
    for (std::size_t e = 0; e < 4; ++e)
        if (o.w[e] != cplx(0.0, 0.0)) v += cmul(o.w[e], d[e]).real();
    return v;
}

// A point's place on the grid, its wavelength and the invariant n0 sin(theta)
// of its angle.
struct PointWave {
    std::size_t w, a;
    double lam, xi_re, xi_im;
};

PointWave point_wave(const Context& cx, std::size_t p) {
    const NeedleGradientInputs& in = *cx.in;
    const std::size_t w = p % cx.n_wavs, a = p / cx.n_wavs;
    const double sin_t = in.sin_theta_arr[a];
    const std::size_t nl = cx.n_layers;
    return {w, a, in.wavls[w], sin_t * in.n_stack_cache[2 * w * nl], sin_t * in.n_stack_cache[2 * w * nl + 1]};
}

// The point's multiblock outputs; sc.column holds its column.
void evaluate_multiblock(const Context& cx, std::size_t p, Scratch& sc, const NeedleSlab (&slab)[2]) {
    const NeedleGradientInputs& in = *cx.in;
    const auto [w, a, lam, xi_re, xi_im] = point_wave(cx, p);
    const std::size_t nl = cx.n_layers;
    const std::size_t nz = cx.n_z;
    const std::uint64_t req = in.requested;
    const bool on[2] = {in.calc_s, in.calc_p};
    for (int b = 0; b < 2; ++b) {
        if (!on[b]) continue;
        const std::int32_t pol = b;
        const auto& blocks = cx.split.blocks;
        const std::size_t nb = blocks.size();
        if (sc.mb_caches.size() < nb) sc.mb_caches.resize(nb);
        IntensityCascade& acc = sc.cascade;
        acc.rows.clear();
        acc.R_front = 0.0;
        acc.T_back = 1.0;
        acc.T_fwd = 1.0;
        acc.R_back = 0.0;
        if (sc.mb_factors.size() < nb) sc.mb_factors.resize(nb);
        for (std::size_t i = 0; i < nb; ++i) {
            NeedleBlockCache& c = sc.mb_caches[i];
            precompute_needle_block_into(c, blocks[i].start, blocks[i].end, sc.column,
                                         in.thicknesses, in.rough_vals, in.rough_types, lam,
                                         xi_re, xi_im, pol);
            const AmpBlock& s = c.fwd[blocks[i].end];
            const auto f = transmittance_factors(c, pol);
            sc.mb_factors[i] = f;
            cascade_intensity_blocks_inplace(
                acc, {cnorm(s.r_front) * f[0], cnorm(s.t_back) * f[1], cnorm(s.t_fwd) * f[2], cnorm(s.r_back) * f[3]},
                true);
            const BlockBoundary& bd = cx.split.boundaries[i];
            if (bd.incoherent == 1) {
                const std::size_t k = bd.layer;
                const double att = incoherent_attenuation(sc.column[k], cplx(xi_re, xi_im), in.thicknesses[k], lam);
                cascade_intensity_blocks_inplace(acc, {0.0, att, att, 0.0}, false);
            }
        }
        bool have_ds = false;
        for (const MultiblockOut& o : kMultiblock) {
            if (!(req & o.bit)) continue;
            double* dst = cx.out[o.slot][b] + p * nz;
            const double target = point_value(cx.targets[o.ch], p, 0.0);
            const double w2 = 2.0 * point_value(cx.weights[o.ch], p, 1.0);
            double value = 0.0;
            switch (o.kind) {
                case ChannelKind::R: value = acc.R_front; break;
                case ChannelKind::T: value = acc.T_fwd; break;
                case ChannelKind::A: value = 1.0 - acc.R_front - acc.T_fwd; break;
                case ChannelKind::TB: value = acc.T_back; break;
                case ChannelKind::RB: value = acc.R_back; break;
                case ChannelKind::AB: value = 1.0 - acc.R_back - acc.T_back; break;
            }
            const double e = w2 * (value - target);
            for (std::size_t m = 0; m < nz; ++m) dst[m] = 0.0;
            if (e == 0.0) continue;
            if (!have_ds) {
                // One amplitude derivative per depth serves every multiblock output.
                sc.mb_coupling.resize(nl);
                for (std::size_t i = 0; i < nb; ++i)
                    for (std::size_t j = blocks[i].start + 1; j < blocks[i].end; ++j)
                        sc.mb_coupling[j] = needle_coupling(sc.mb_caches[i], slab[b], j, pol);
                sc.mb_ds.resize(nz);
                for (std::size_t m = 0; m < nz; ++m) {
                    const MultiblockHost& h = cx.mb_hosts[m];
                    if (h.active)
                        sc.mb_ds[m] = needle_amplitude_derivative_coupled(sc.mb_caches[h.block], sc.mb_coupling[h.host], h.host, h.offset);
                }
                have_ds = true;
            }
            for (std::size_t m = 0; m < nz; ++m) {
                const MultiblockHost& h = cx.mb_hosts[m];
                if (!h.active) continue;
                const NeedleBlockCache& c = sc.mb_caches[h.block];
                const AmpBlock& s = c.fwd[c.end_idx];
                const auto& f = sc.mb_factors[h.block];
                const auto& d = sc.mb_ds[m];
                const std::size_t r0 = 4 * h.block;
                const double g0 = pick_channel_derivative(o.kind, acc.rows, r0);
                const double g1 = pick_channel_derivative(o.kind, acc.rows, r0 + 1);
                const double g2 = pick_channel_derivative(o.kind, acc.rows, r0 + 2);
                const double g3 = pick_channel_derivative(o.kind, acc.rows, r0 + 3);
                auto rc = [](cplx x, cplx y) { return x.real() * y.real() + x.imag() * y.imag(); };
                dst[m] = e * (g0 * f[0] * rc(s.r_front, d[0]) + g1 * f[1] * rc(s.t_back, d[1]) +
                              g2 * f[2] * rc(s.t_fwd, d[2]) + g3 * f[3] * rc(s.r_back, d[3]));
            }
        }
    }
}

// The point's column and needle slabs, for its own sweeps and couplings.
void point_column(const Context& cx, std::size_t p, Scratch& sc, NeedleSlab (&slab)[2]) {
    const NeedleGradientInputs& in = *cx.in;
    const auto [w, a, lam, xi_re, xi_im] = point_wave(cx, p);
    const std::size_t nl = cx.n_layers;
    const cplx nn = in.needle_n_per_wav[w];
    sc.column.resize(nl);
    for (std::size_t k = 0; k < nl; ++k)
        sc.column[k] = cplx(in.n_stack_cache[2 * (w * nl + k)], in.n_stack_cache[2 * (w * nl + k) + 1]);
    const bool on[2] = {in.calc_s, in.calc_p};
    for (int b = 0; b < 2; ++b)
        if (on[b]) slab[b] = needle_slab(xi_re, xi_im, nn.real(), nn.imag(), b, in.wavls[w]);
}

// One point on its own: its sweeps, couplings and coherent forms (lane `lane`
// of the batch's scan inputs), and its multiblock outputs.
void evaluate_point(const Context& cx, std::size_t p, std::size_t lane, Scratch& sc) {
    const NeedleGradientInputs& in = *cx.in;
    const auto [w, a, lam, xi_re, xi_im] = point_wave(cx, p);
    const std::size_t nl = cx.n_layers;
    const bool on[2] = {in.calc_s, in.calc_p};
    NeedleSlab slab[2];
    point_column(cx, p, sc, slab);
    std::array<NeedleBlockCache, 2>& cache = sc.cache;

    if (cx.coherent) {
        int first = -1;
        for (int b = 0; b < 2; ++b) {
            if (!on[b]) continue;
            if (first < 0) first = b;
            NeedleBlockCache& c = cache[b];
            precompute_needle_block_into(c, cx.start, cx.end, sc.column, in.thicknesses, in.rough_vals,
                                         in.rough_types, lam, xi_re, xi_im, b);
            sc.coupling[b].resize(nl);
            // Films of one material share the slab rates: the two latest distinct
            // admittances are remembered (a stack alternating two materials needs
            // them once each).
            std::size_t seen[2] = {nl, nl};
            for (std::size_t j : cx.hosts) {
                const NeedleCoupling* twin = nullptr;
                for (std::size_t q : seen)
                    if (q < nl && c.eta[q] == c.eta[j]) twin = &sc.coupling[b][q];
                needle_coupling_into(sc.coupling[b][j], c, slab[b], j, b, cx.coherent_entries, twin);
                if (!twin) {
                    seen[1] = seen[0];
                    seen[0] = j;
                }
            }
        }
        point_outputs(cx, p, cache, sc);
        // The point's lane of the batch's scan inputs, host by host; the batch
        // scans them together. The split of a host row depends on kz only, the
        // same for both branches.
        const NeedleBlockCache& c0 = cache[first];
        const std::size_t n_outs = sc.outs.size(), n_hosts = cx.hosts.size();
        if (lane == 0) {
            sc.host_lanes.resize(n_hosts);
            sc.form_lanes.resize(n_hosts * n_outs);
            sc.out_rows.assign(n_outs * kNeedleBatch, nullptr);
        }
        for (std::size_t j = 0; j < n_outs; ++j) sc.out_rows[j * kNeedleBatch + lane] = sc.outs[j].dst;
        for (std::size_t h = 0; h < n_hosts; ++h) {
            const std::size_t row = cx.hosts[h];
            NeedleHostLanes& hl = sc.host_lanes[h];
            hl.kz_re[lane] = c0.kz[row].real();
            hl.kz_im[lane] = c0.kz[row].imag();
            hl.d[lane] = c0.thickness[row];
            const cplx e2 = sc.coupling[first][row].e_host2;
            hl.e2_re[lane] = e2.real();
            hl.e2_im[lane] = e2.imag();
        }
        // Output by output, so that one branch's coupling records are read in order.
        for (std::size_t j = 0; j < n_outs; ++j) {
            const Scratch::Out& o = sc.outs[j];
            const std::vector<NeedleCoupling>& coupling = sc.coupling[o.branch];
            for (std::size_t h = 0; h < n_hosts; ++h) {
                NeedleFormLanes& fl = sc.form_lanes[h * n_outs + j];
                cplx fa{0.0, 0.0}, fb{0.0, 0.0};
                double fc = 0.0;
                const NeedleCoupling& k = coupling[cx.hosts[h]];
                // Nothing stored, or the guarded path (below): the zero form.
                if (o.dst && !k.general) {
                    for (std::size_t n = 0; n < o.n_used; ++n) {
                        const std::size_t e = o.used[n];
                        fa += cmul(o.w[e], k.a[e]);
                        fb += cmul(o.w[e], k.b[e]);
                        fc += cmul(o.w[e], k.c[e]).real();
                    }
                }
                fl.a_re[lane] = fa.real();
                fl.a_im[lane] = fa.imag();
                fl.b_re[lane] = fb.real();
                fl.b_im[lane] = fb.imag();
                fl.c[lane] = fc;
            }
            if (!o.dst) continue;
            // Rows on the guarded path, per depth; written over the scan's zeros.
            for (const NeedleRun& r : cx.runs) {
                const std::size_t row = cx.hosts[r.host];
                const NeedleCoupling& k = coupling[row];
                if (!k.general) continue;
                std::array<cplx, 4> d{};
                for (std::size_t i = r.first; i < r.first + r.count; ++i) {
                    needle_derivative_general(cache[o.branch], k, row, cx.offsets[i], cx.coherent_entries, d);
                    sc.deferred.emplace_back(o.dst + i, guarded_value(o, d));
                }
            }
        }
    }
    if (cx.multiblock) evaluate_multiblock(cx, p, sc, slab);
}

// Lane i's caches from the batch's rows, with what point_outputs reads of
// them: the thicknesses, eta at the block's ends (transmittance factors) and
// the whole block's two-port fwd[end]. Where a coupling falls back to the
// general evaluation, couple_batch adds that row's fwd, bwd and kz.
void fill_lane_cache(const Context& cx, const LaneRow* rows, std::size_t i,
                     std::array<NeedleBlockCache, 2>& cache) {
    const NeedleGradientInputs& in = *cx.in;
    const std::size_t nl = cx.n_layers;
    for (int b = 0; b < 2; ++b) {
        NeedleBlockCache& c = cache[b];
        c.start_idx = cx.start;
        c.end_idx = cx.end;
        c.pol = b;
        // The same for every point of the call.
        if (c.thickness.size() != nl) c.thickness.assign(in.thicknesses.begin(), in.thicknesses.end());
        c.kz.resize(nl);
        c.eta.resize(nl);
        c.fwd.resize(nl);
        c.bwd.resize(nl);
        c.eta[cx.start] = lane_of(rows[cx.start].eta[b], i);
        c.eta[cx.end] = lane_of(rows[cx.end].eta[b], i);
        c.fwd[cx.end] = lane_of(rows[cx.end].fwd[b], i);
    }
}

// The couplings of the batch's points in lanes, folded at once into the scan's
// forms; rows on the guarded path are evaluated depth by depth (written after
// the scan).
void couple_batch(const Context& cx, const LaneBatch& batch, Scratch& sc) {
    const NeedleGradientInputs& in = *cx.in;
    const std::size_t nl = cx.n_layers, count = batch.count;
    // The needle slab is a row of the needle's index: its wave in lanes, as
    // needle_slab forms it.
    LaneCplx nn;
    for (std::size_t i = 0; i < kLaneBatch; ++i) {
        const cplx v = in.needle_n_per_wav[batch.offset[i] / nl];
        nn.re[i] = v.real();
        nn.im[i] = v.imag();
    }
    LaneWave slab;
    lane_wave(batch, nn, slab);
    const LaneCplx k_n[2] = {slab.kz, slab.kz};
    for (std::size_t j : cx.hosts) {
        if (in.thicknesses[j] > 1e-12) continue;
        // No film: the sweep took no propagation factor for the row.
        LaneRow& r = sc.rows[j];
        for (std::size_t i = 0; i < kLaneBatch; ++i) {
            const cplx e = needle_phase_exp(lane_of(r.kz, i), in.thicknesses[j]);
            r.prop.re[i] = e.real();
            r.prop.im[i] = e.imag();
        }
    }
    const std::size_t n_outs = sc.form_weights.size();
    sc.host_lanes.resize(cx.hosts.size());
    sc.form_lanes.resize(cx.hosts.size() * n_outs);
    sc.general.clear();
    if (!needle_coupling_forms(sc.rows.get(), cx.hosts, slab.eta, k_n, cx.coherent_entries, sc.form_weights,
                               in.thicknesses.data(), sc.host_lanes.data(), sc.form_lanes.data(), sc.general))
        return;
    // The sweep for r_front alone left the backward transmissions out.
    const bool back_reflection_only = cx.coherent_entries == 1u;
    for (const NeedleGeneralLanes& g : sc.general) {
        const std::size_t j = g.row;
        const LaneRow& r = sc.rows[j];
        const int b = g.pol;
        for (std::size_t i = 0; i < count; ++i) {
            if (!g.lanes[i]) continue;
            NeedleBlockCache& c = sc.lane_cache[i][b];
            c.kz[j] = lane_of(r.kz, i);
            c.fwd[j] = lane_of(r.fwd[b], i);
            if (back_reflection_only) {
                // The general evaluation of r_front reads G.r_front alone.
                const double nan = std::numeric_limits<double>::quiet_NaN();
                c.bwd[j] = {lane_of(r.bwd[b].r_front, i), {nan, nan}, {nan, nan}, {nan, nan}};
            } else {
                c.bwd[j] = lane_of(r.bwd[b], i);
            }
            NeedleCoupling k;
            k.general = true;
            k.u = lane_of(g.u, i);
            k.v = lane_of(g.v, i);
            std::array<cplx, 4> d{};
            for (const NeedleRun& run : cx.runs) {
                if (run.host != g.slot) continue;
                for (std::size_t z = run.first; z < run.first + run.count; ++z) {
                    needle_derivative_general(c, k, j, cx.offsets[z], cx.coherent_entries, d);
                    for (std::size_t q = 0; q < n_outs; ++q) {
                        double* dst = sc.out_rows[q * kNeedleBatch + i];
                        if (!dst || sc.form_weights[q].pol != b) continue;
                        Scratch::Out o{b, dst, {}};
                        for (std::size_t e = 0; e < 4; ++e) o.w[e] = lane_of(sc.form_weights[q].w[e], i);
                        sc.deferred.emplace_back(dst + z, guarded_value(o, d));
                    }
                }
            }
        }
    }
}

// The coherent outputs of a batch whose points have filled their lanes: spare
// lanes store nothing (with lanes they are the last point's; else they repeat
// its inputs here).
void scan_batch(const Context& cx, std::size_t count, Scratch& sc) {
    if (!cx.coherent) return;
    const std::size_t n_outs = sc.out_rows.size() / kNeedleBatch;
    for (std::size_t l = count; l < kNeedleBatch; ++l) {
        if (!cx.lanes) {
            for (NeedleHostLanes& r : sc.host_lanes) {
                r.kz_re[l] = r.kz_re[count - 1];
                r.kz_im[l] = r.kz_im[count - 1];
                r.d[l] = r.d[count - 1];
                r.e2_re[l] = r.e2_re[count - 1];
                r.e2_im[l] = r.e2_im[count - 1];
            }
            for (NeedleFormLanes& f : sc.form_lanes) {
                f.a_re[l] = f.a_re[count - 1];
                f.a_im[l] = f.a_im[count - 1];
                f.b_re[l] = f.b_re[count - 1];
                f.b_im[l] = f.b_im[count - 1];
                f.c[l] = f.c[count - 1];
            }
        }
        for (std::size_t j = 0; j < n_outs; ++j) sc.out_rows[j * kNeedleBatch + l] = nullptr;
    }
    needle_scan_batch(cx.offsets.data(), cx.advance.data(), cx.runs.data(), cx.runs.size(), sc.host_lanes.data(),
                      sc.form_lanes.data(), n_outs, sc.out_rows.data());
    for (const auto& [dst, v] : sc.deferred) *dst = v;
}

// Points p0 .. p0 + count - 1 (count <= kLaneBatch): with lanes, the partial
// stacks, the couplings and the forms of all of them at once; else each point
// on its own. A point's lane never depends on its neighbours, so the grouping
// changes no result.
void evaluate_batch(const Context& cx, std::size_t p0, std::size_t count, Scratch& sc) {
    sc.deferred.clear();
    if (!cx.lanes) {
        for (std::size_t i = 0; i < count; ++i) evaluate_point(cx, p0 + i, i, sc);
        scan_batch(cx, count, sc);
        return;
    }
    const NeedleGradientInputs& in = *cx.in;
    const std::size_t nl = cx.n_layers;
    const cplx* n_all = reinterpret_cast<const cplx*>(in.n_stack_cache.data());
    LaneBatch batch;
    batch.count = count;
    batch.layout = LaneLayout::Gather;
    for (std::size_t i = 0; i < kLaneBatch; ++i) {
        // Spare lanes repeat the last point and are not stored.
        const std::size_t p = p0 + std::min(i, count - 1);
        const std::size_t w = p % cx.n_wavs, a = p / cx.n_wavs;
        const cplx n0 = n_all[w * nl];
        const double sin_t = in.sin_theta_arr[a];
        batch.lam[i] = in.wavls[w];
        batch.nsin_re[i] = sin_t * n0.real();
        batch.nsin_im[i] = sin_t * n0.imag();
        batch.offset[i] = w * nl;
    }
    LaneTables t;
    t.n = n_all;
    t.n_recip = reinterpret_cast<const cplx*>(cx.n_recip.data());
    t.row_stride = 1;
    t.d = in.thicknesses.data();
    t.rough_vals = in.rough_vals.data();
    t.rough_types = in.rough_types.data();
    t.rows = nl;
    if (sc.n_rows < cx.end + 1) {
        sc.rows = std::make_unique_for_overwrite<LaneRow[]>(cx.end + 1);
        sc.n_rows = cx.end + 1;
    }
    block_partial_stacks_rows(cx.start, cx.end, t, batch, sc.rows.get(), cx.coherent_entries == 1u);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = p0 + i;
        fill_lane_cache(cx, sc.rows.get(), i, sc.lane_cache[i]);
        point_outputs(cx, p, sc.lane_cache[i], sc);
        const std::size_t n_outs = sc.outs.size();
        if (i == 0) {
            sc.form_weights.resize(n_outs);
            sc.out_rows.assign(n_outs * kNeedleBatch, nullptr);
        }
        // Spare lanes take the last point's weights.
        for (std::size_t l = i; l < (i + 1 == count ? kLaneBatch : i + 1); ++l)
            for (std::size_t j = 0; j < n_outs; ++j) {
                const Scratch::Out& o = sc.outs[j];
                NeedleFormWeights& fw = sc.form_weights[j];
                fw.pol = o.branch;
                for (std::size_t e = 0; e < 4; ++e) {
                    fw.w[e].re[l] = o.w[e].real();
                    fw.w[e].im[l] = o.w[e].imag();
                }
            }
        for (std::size_t j = 0; j < n_outs; ++j) sc.out_rows[j * kNeedleBatch + i] = sc.outs[j].dst;
        if (cx.multiblock) {
            NeedleSlab slab[2];
            point_column(cx, p, sc, slab);
            evaluate_multiblock(cx, p, sc, slab);
        }
    }
    couple_batch(cx, batch, sc);
    scan_batch(cx, count, sc);
}

}  // namespace

Result<NeedleGradientOutputs> needle_gradient(const NeedleGradientInputs& in) {
    // ---- validation: every refusal before any optical work ----
    if (in.requested == 0) return Err{"empty request mask"};
    if (in.start_idx >= in.n_layers) return Err{"start_idx out of range"};
    const std::uint64_t end = in.end_idx ? *in.end_idx : in.n_layers - 1;
    // end - start_idx, not start_idx + 2: a start index near the top of the
    // unsigned range must not wrap past the check.
    if (end >= in.n_layers || end < in.start_idx || end - in.start_idx < 2)
        return Err{"end_idx must leave at least one host layer inside [start_idx, end_idx]"};
    const std::size_t n_wavs = in.wavls.size(), n_angles = in.sin_theta_arr.size(),
                      n_z = in.z_grid.size();
    if (n_wavs == 0 || n_angles == 0 || n_z == 0) return Err{"empty grid"};
    if (in.needle_n_per_wav.size() != n_wavs)
        return Err{"needle_n_per_wav must have one complex index per wavelength"};
    const auto cache_len = checked_mul(2, n_wavs, static_cast<std::size_t>(in.n_layers));
    if (!cache_len || in.n_stack_cache.size() != *cache_len) return Err{"n_stack_cache layout mismatch"};
    const std::size_t nl = static_cast<std::size_t>(in.n_layers);
    // Per-row tables are read by row index everywhere below.
    if (in.thicknesses.size() != nl) return Err{"thicknesses must have n_layers entries"};
    if (in.rough_types.size() != nl) return Err{"rough_types must have n_layers entries"};
    if (in.rough_vals.size() != nl) return Err{"rough_vals must have n_layers entries"};
    {
        std::size_t count = 0, first = 0;
        double first_v = 0.0;
        for (std::size_t i = 0; i < n_wavs * nl; ++i) {
            const double im = in.n_stack_cache[2 * i + 1];
            if (im < 0.0) {
                if (count == 0) {
                    first = i;
                    first_v = im;
                }
                ++count;
            }
        }
        if (count)
            return Err{"needle_gradient: layer " + std::to_string(first % nl) + " has Im(n) = " +
                       fmt_sci(first_v) + " at wavelength index " + std::to_string(first / nl) +
                       " (" + std::to_string(count) + " of the index grid's values are negative). " +
                       gain_explanation()};
    }
    {
        std::size_t count = 0, first = 0;
        double first_v = 0.0;
        for (std::size_t i = 0; i < n_wavs; ++i) {
            const double im = in.needle_n_per_wav[i].imag();
            if (im < 0.0) {
                if (count == 0) {
                    first = i;
                    first_v = im;
                }
                ++count;
            }
        }
        if (count)
            return Err{"needle_gradient: the needle material has Im(n) = " + fmt_sci(first_v) +
                       " at wavelength index " + std::to_string(first) + " (" + std::to_string(count) +
                       " of " + std::to_string(n_wavs) + " wavelengths). " + gain_explanation()};
    }
    if (!in.calc_s && !in.calc_p) return Err{"no polarization branch enabled"};
    if (in.channel > 3) return Err{"channel must be 0..=3"};

    Context cx;
    cx.in = &in;
    cx.n_layers = nl;
    cx.n_wavs = n_wavs;
    cx.n_angles = n_angles;
    cx.n_z = n_z;
    cx.start = static_cast<std::size_t>(in.start_idx);
    cx.end = static_cast<std::size_t>(end);
    cx.coherent = (in.requested & kCoherentBits) != 0;
    cx.multiblock = (in.requested & kMultiblockBits) != 0;
    cx.highest = highest_derivative_order(in.requested);
    {
        const std::uint64_t r = in.requested;
        const unsigned ch = 1u << in.channel;
        unsigned e = 0;
        if (r & (NREQ_P | NREQ_P_A)) e |= 1u;
        if (r & (NREQ_P_T | NREQ_P_A)) e |= 4u;
        if (r & (NREQ_P_TB | NREQ_P_AB)) e |= 2u;
        if (r & (NREQ_P_RB | NREQ_P_AB)) e |= 8u;
        if (r & (NREQ_P_PHI | kDerivBits)) e |= ch;
        cx.coherent_entries = e;
    }
    const auto n_points_opt = checked_mul(n_angles, n_wavs);
    if (!n_points_opt || !checked_mul(*n_points_opt, n_z)) return Err{"empty grid"};
    cx.n_points = *n_points_opt;

    struct Path {
        const char* name;
        double span;
    };
    std::vector<Path> paths;
    if (cx.coherent) paths.push_back({"coherent block", span_sum(in.thicknesses, cx.start + 1, cx.end)});
    if (cx.multiblock) paths.push_back({"multiblock cascade", span_sum(in.thicknesses, 1, nl - 1)});
    for (std::size_t i = 0; i < n_z; ++i) {
        const double z = in.z_grid[i];
        if (!std::isfinite(z))
            return Err{"z_grid[" + std::to_string(i) + "] is not finite (" + fmt_plain(z) + ")"};
        for (const Path& path : paths)
            if (z < -1e-9 || z > path.span + 1e-9)
                return Err{"z_grid[" + std::to_string(i) + "] = " + fmt_plain(z) +
                           " lies outside the needle-eligible depth span [0, " + fmt_plain(path.span) +
                           "] of the " + path.name +
                           "; depth is absolute, measured from the top of the first eligible layer"};
    }
    for (std::size_t i = 0; i < n_wavs; ++i) {
        const cplx v = in.needle_n_per_wav[i];
        if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
            return Err{"needle_n_per_wav[" + std::to_string(i) + "] is not finite (" + fmt_complex(v) +
                       "); a NaN needle index makes the whole gradient NaN with nothing naming the point"};
    }
    const std::array<std::pair<const OptReal*, const OptReal*>, N_CH> chans = {{
        {&in.targets_r, &in.weights_r}, {&in.targets_t, &in.weights_t},
        {&in.targets_a, &in.weights_a}, {&in.targets_phi, &in.weights_phi},
        {&in.targets_tb, &in.weights_tb}, {&in.targets_rb, &in.weights_rb},
        {&in.targets_ab, &in.weights_ab},
    }};
    for (std::size_t c = 0; c < N_CH; ++c) {
        auto t = broadcast_point_array(cx.n_points, *chans[c].first, std::string("targets_") + kChName[c]);
        if (!t) return Err{t.error()};
        cx.targets[c] = std::move(*t);
        auto w = broadcast_point_array(cx.n_points, *chans[c].second, std::string("weights_") + kChName[c]);
        if (!w) return Err{w.error()};
        cx.weights[c] = std::move(*w);
    }
    {
        auto g = broadcast_point_array(cx.n_points, in.grads_r, "grads_r");
        if (!g) return Err{g.error()};
        cx.grads_r = std::move(*g);
        auto h = broadcast_point_array(cx.n_points, in.grads_t, "grads_t");
        if (!h) return Err{h.error()};
        cx.grads_t = std::move(*h);
    }
    auto any_nonzero = [](const std::optional<RealBuf>& a) {
        if (!a) return false;
        for (double v : *a)
            if (!(v == 0.0)) return true;
        return false;
    };
    if (any_nonzero(cx.grads_r) && !(in.requested & NREQ_P))
        return Err{"grads_r carries non-zero color deposits but NREQ_P was not requested; the R-channel gradient they belong to is not being computed"};
    if (any_nonzero(cx.grads_t) && !(in.requested & NREQ_P_T))
        return Err{"grads_t carries non-zero color deposits but NREQ_P_T was not requested; the T-channel gradient they belong to is not being computed"};
    for (auto [arr, name] : {std::pair{&cx.grads_r, "grads_r"}, std::pair{&cx.grads_t, "grads_t"}}) {
        if (!*arr) continue;
        for (std::size_t p = 0; p < (*arr)->size(); ++p)
            if (!std::isfinite((**arr)[p]))
                return Err{std::string(name) + "[" + std::to_string(p) + "] is not finite (" +
                           fmt_plain((**arr)[p]) + ")"};
    }
    if (cx.multiblock) {
        if (!in.incoherent_flags) return Err{"NREQ_P_MB requires incoherent_flags"};
        if (in.incoherent_flags->size() != nl) return Err{"incoherent_flags must have n_layers entries"};
        cx.flags.resize(nl);
        for (std::size_t k = 0; k < nl; ++k) cx.flags[k] = (*in.incoherent_flags)[k] != 0 ? 1 : 0;
    }
    if (in.host_mask && in.host_mask->size() != nl) return Err{"host_mask must have n_layers entries"};
    if (cx.multiblock) {
        auto hosts = locate_multiblock_hosts(in.thicknesses, cx.flags, in.z_grid, in.host_mask, nl);
        if (!hosts) return Err{hosts.error()};
        cx.mb_hosts = std::move(*hosts);
        cx.split = split_coherent_blocks(cx.flags);
    }

    // ---- evaluation ----
    if (cx.coherent) {
        cx.block_hosts.reserve(n_z);
        std::size_t j = cx.start + 1;
        double c = 0.0;
        for (std::size_t i = 0; i < n_z; ++i) {
            const double z = in.z_grid[i];
            // A depth at or below the last one goes on from its host (the same
            // partial sums); a shallower one starts again from the top.
            if (i == 0 || !(z >= in.z_grid[i - 1])) {
                j = cx.start + 1;
                c = 0.0;
            }
            while (j < cx.end - 1 && z >= c + in.thicknesses[j]) {
                c += in.thicknesses[j];
                ++j;
            }
            cx.block_hosts.emplace_back(j, z - c);
        }
        cx.offsets.assign(n_z + kNeedleLanePad, 0.0);
        // Host slots in row order.
        std::vector<std::size_t> slot(nl, nl);
        for (const auto& bh : cx.block_hosts) slot[bh.first] = 0;
        for (std::size_t r = 0; r < nl; ++r)
            if (slot[r] == 0) {
                slot[r] = cx.hosts.size();
                cx.hosts.push_back(r);
            }
        for (std::size_t i = 0; i < n_z; ++i) {
            const std::size_t h = slot[cx.block_hosts[i].first];
            cx.offsets[i] = cx.block_hosts[i].second;
            if (cx.runs.empty() || cx.runs.back().host != h) cx.runs.push_back({i, 0, h});
            ++cx.runs.back().count;
        }
        cx.advance.resize(n_z);
        needle_scan_advances(cx.offsets.data(), cx.runs.data(), cx.runs.size(), cx.advance.data());
    }

    cx.lanes = cx.coherent && in.calc_s && in.calc_p;
    if (cx.lanes) {
        cx.n_recip.resize(2 * n_wavs * nl);
        crecip_many(std::span<const cplx>(reinterpret_cast<const cplx*>(in.n_stack_cache.data()), n_wavs * nl),
                    reinterpret_cast<cplx*>(cx.n_recip.data()));
    }

    const std::size_t per = cx.n_points * n_z;
    NeedleGradientOutputs result;
    result.n_points = cx.n_points;
    result.n_z = n_z;
    // Buffers of every produced (slot, branch), in output order. Every point
    // writes all of its row of each (a zero where nothing applies), so they
    // start unfilled.
    std::array<std::array<UninitBuffer<double>, 2>, N_SLOTS> bufs;
    auto branch_on = [&](int b) { return b == 0 ? in.calc_s : in.calc_p; };
    for (const Family& f : kFamilies) {
        if (!(in.requested & f.bit)) continue;
        for (int b = 0; b < 2; ++b)
            if (branch_on(b)) {
                bufs[f.slot][b].resize(per);
                cx.out[f.slot][b] = bufs[f.slot][b].data();
            }
    }
    if (cx.highest)
        for (int b = 0; b < 2; ++b)
            if (branch_on(b)) {
                bufs[S_DPHI][b].resize(per);
                cx.out[S_DPHI][b] = bufs[S_DPHI][b].data();
            }

    // One scratch per worker thread for the whole call, however finely the range
    // is split: every point sets all of it that it reads.
    tbb::enumerable_thread_specific<Scratch> scratch;
    const std::size_t n_batches = (cx.n_points + kLaneBatch - 1) / kLaneBatch;
    parallel_chunks(n_batches, 2, [&](std::size_t lo, std::size_t hi) {
        Scratch& sc = scratch.local();
        for (std::size_t q = lo; q < hi; ++q) {
            const std::size_t p0 = q * kLaneBatch;
            evaluate_batch(cx, p0, std::min(kLaneBatch, cx.n_points - p0), sc);
        }
    });

    for (const Family& f : kFamilies) {
        if (!(in.requested & f.bit)) continue;
        for (int b = 0; b < 2; ++b) {
            if (!branch_on(b)) continue;
            UninitBuffer<double>& v = bufs[f.slot][b];
            if (f.slot == S_PPHI && !(in.gain_shift_phi == 0.0))
                for (double& x : v) x -= in.gain_shift_phi;
            result.outputs.emplace_back(std::string(f.base) + (b == 0 ? "_s" : "_p"), std::move(v));
        }
    }
    if (cx.highest) {
        RealBuf omega(n_wavs);
        for (std::size_t w = 0; w < n_wavs; ++w) omega[w] = 1883.6515673088534 / in.wavls[w];
        RealBuf y(n_wavs);
        for (int b = 0; b < 2; ++b) {
            if (!branch_on(b)) continue;
            std::vector<UninitBuffer<double>> orders;
            orders.push_back(std::move(bufs[S_DPHI][b]));
            for (int k = 1; k <= *cx.highest; ++k) {
                const UninitBuffer<double>& prev = orders.back();
                UninitBuffer<double> next(per);  // every (point, depth) set below
                for (std::size_t a = 0; a < n_angles; ++a)
                    for (std::size_t i = 0; i < n_z; ++i) {
                        for (std::size_t w = 0; w < n_wavs; ++w) y[w] = prev[(a * n_wavs + w) * n_z + i];
                        const RealBuf g = gradient_nonuniform(y, omega);
                        for (std::size_t w = 0; w < n_wavs; ++w) next[(a * n_wavs + w) * n_z + i] = g[w];
                    }
                orders.push_back(std::move(next));
            }
            for (int k = 0; k <= *cx.highest; ++k)
                result.outputs.emplace_back(std::string(kOrderName[k]) + (b == 0 ? "_s" : "_p"),
                                            std::move(orders[k]));
        }
    }
    return result;
}

}  // namespace corlith
