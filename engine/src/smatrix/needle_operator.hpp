// The needle operator: how the amplitudes of a coherent block change when an
// infinitely thin layer (a needle) of another material is inserted at some depth.
//
// For one block at one wavelength, angle and polarisation, `precompute_needle_block`
// builds the two-ports of every partial stack above and below every layer
// boundary. After that, each needle depth costs a constant amount of work:
// split the host layer at the depth, put the needle slab in between and
// differentiate the star products forward-mode.
//
// The multiblock helpers cut a stack with incoherent rows into coherent blocks
// and cascade them at intensity level, carrying the sensitivities of the whole
// stack to every block's four intensities.
//
// Two-ports are `AmpBlock` values (r_front, t_back, t_fwd, r_back), the same record
// the coherent-block kernel and `redheffer_product_complex_field` use.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/needle_lanes.hpp"

namespace corlith {

// Entry e of a two-port in the fixed order r_front, t_back, t_fwd, r_back.
inline cplx block_entry(const AmpBlock& b, std::size_t e) {
    switch (e) {
        case 0: return b.r_front;
        case 1: return b.t_back;
        case 2: return b.t_fwd;
        default: return b.r_back;
    }
}

// Partial two-ports of one coherent block [start_idx, end_idx] of a stack column.
//   fwd[k] (start_idx < k <= end_idx): entry medium down to just inside the top of
//          row k; fwd[start_idx] is the identity, fwd[end_idx] the whole block.
//   bwd[k] (start_idx <= k < end_idx): just inside the bottom of row k down to the
//          exit medium; bwd[end_idx] is the identity, bwd[start_idx] the whole block.
// Entries outside the block are the identity. cos_theta and kz cover every row of
// the column; kz carries |Im| so that propagation always decays.
struct NeedleBlockCache {
    std::vector<AmpBlock> fwd;
    std::vector<AmpBlock> bwd;
    std::vector<cplx> n;
    std::vector<cplx> cos_theta;
    std::vector<cplx> kz;
    std::vector<double> thickness;
    std::size_t start_idx = 0;
    std::size_t end_idx = 0;
    std::vector<cplx> prop;  // exp(i kz d) of each film of the block, shared by both sweeps
    std::vector<cplx> eta;   // admittance of each row of the block for `pol`
    std::vector<Interface> iface;  // interface k joins rows k and k + 1
    std::int32_t pol = 0;
};

// Builds the cache of block [start_idx, end_idx] of `n_slice` (one complex index
// per row). pol 0 is s, any other value p. Requires start_idx < end_idx <
// n_slice.size() and thickness / roughness tables reaching end_idx (a Fault
// otherwise: callers validate first).
NeedleBlockCache precompute_needle_block(std::size_t start_idx, std::size_t end_idx,
                                         std::span<const cplx> n_slice,
                                         std::span<const double> thicknesses,
                                         std::span<const double> rough_vals,
                                         std::span<const std::int32_t> rough_types,
                                         double wavelength, double xi_re, double xi_im,
                                         std::int32_t pol);

// The same into an existing cache, reusing its storage: hot loops keep one cache
// per worker and rebuild it per point without touching the allocator.
void precompute_needle_block_into(NeedleBlockCache& cache, std::size_t start_idx,
                                  std::size_t end_idx, std::span<const cplx> n_slice,
                                  std::span<const double> thicknesses,
                                  std::span<const double> rough_vals,
                                  std::span<const std::int32_t> rough_types, double wavelength,
                                  double xi_re, double xi_im, std::int32_t pol);


// The forward and backward sweeps alone, over a cache whose n, cos_theta and kz
// (kz with |Im|) the caller has filled for every row: the field profile derives
// its cosines its own way and shares the sweeps.
void sweep_needle_block(NeedleBlockCache& cache, std::size_t start_idx, std::size_t end_idx,
                        std::span<const double> thicknesses, std::span<const double> rough_vals,
                        std::span<const std::int32_t> rough_types, double wavelength,
                        std::int32_t pol);

// Frees the cache's storage.
void drop_needle_block_cache(NeedleBlockCache& cache);

// d/d(delta) of the block's four amplitudes (r_front, t_back, t_fwd, r_back), for a
// needle of index n_N and thickness delta -> 0 placed `offset` nm below the top of
// host row j. Units 1/nm. With n_N equal to the host's own index this is the
// derivative with respect to the host's thickness.
std::array<cplx, 4> needle_amplitude_derivative(const NeedleBlockCache& cache, double xi_re,
                                                double xi_im, std::size_t host, double offset,
                                                double needle_n_re, double needle_n_im,
                                                std::int32_t pol, double wavelength);

// The needle slab's own part of the derivative: it depends on the point and the
// needle only, never on the depth, so loops over many depths compute it once.
struct NeedleSlab {
    cplx n_needle;
    cplx cos_needle;
    cplx k_needle;
    cplx eta_needle;
};
NeedleSlab needle_slab(double xi_re, double xi_im, double needle_n_re, double needle_n_im,
                       std::int32_t pol, double wavelength);

// The needle's coupling to host row j. A slab host | needle | host of thickness
// delta -> 0 changes its reflections at the rate U and its transmissions at the
// rate V. Splitting row j at the needle's offset o and differentiating the star
// products (F * P(e^{i kz o})) * Needle * (P(e^{i kz (d - o)}) * G) gives, for each
// block amplitude e,
//     d amplitude_e / d delta = a[e] x + b[e] y + c[e],
//     x = exp(2 i kz o),  y = exp(2 i kz (d - o)),
// with a, b, c fixed by the row: the round trip D = 1 - F.r_back G.r_front
// exp(2 i kz d) between the two parts does not depend on where the row is split.
// Everything that depends on the row is computed once here; a depth costs x, y and
// a few products. A row whose round trip nearly vanishes (|D| below 1e-75) is
// flagged `general` and evaluated with the guarded star product instead.
// The fields a depth scan reads come first and the record starts a cache line:
// a scan reading r_front alone touches three lines of it.
struct alignas(64) NeedleCoupling {
    bool general = false;
    cplx e_host2;  // exp(2 i kz d) across the whole host row
    std::array<cplx, 4> a;
    std::array<cplx, 4> b;
    std::array<cplx, 4> c;
    cplx u;
    cplx v;
    cplx e_host;  // exp(i kz d)
};
// `entries` selects the amplitudes (bit e for entry e) whose coefficients a, b
// and c are formed; the others stay zero.
NeedleCoupling needle_coupling(const NeedleBlockCache& cache, const NeedleSlab& slab,
                               std::size_t host, std::int32_t pol, unsigned entries = 0xF);
// The same into an existing record (loops that keep one per host row).
// `same_eta`, when given, is a coupling of the same cache, slab and pol for a
// row of exactly the same admittance: its slab rates u and v are taken over.
void needle_coupling_into(NeedleCoupling& k, const NeedleBlockCache& cache, const NeedleSlab& slab,
                          std::size_t host, std::int32_t pol, unsigned entries = 0xF,
                          const NeedleCoupling* same_eta = nullptr);
// The couplings of host rows `hosts` for a batch of points, one point per
// lane, with the values needle_coupling_into gives each point alone. `rows`
// are the batch's swept rows (block_partial_stacks_rows) with `prop` holding
// exp(i kz d) of every host row (the caller sets it where the row is no
// film); eta_needle and k_needle are each lane's slab, s and p. out[pol][i]
// holds lane i's records by row, null for a spare lane. Written: e_host2,
// general, and a, b, c of the entries selected by `entries` (zero for a
// general lane); u, v and e_host, which only the general evaluation reads, in
// general lanes only. Everything else is left as it was. Returns whether any
// lane of any row is general.
bool needle_coupling_lanes(const LaneRow* rows, std::span<const std::size_t> hosts,
                           const LaneCplx (&eta_needle)[2], const LaneCplx (&k_needle)[2],
                           unsigned entries, NeedleCoupling* const (&out)[2][kLaneBatch]);
// The weights of one coherent output of a batch: the output is Re(sum_e w[e]
// d_e) of the amplitude derivatives d_e of branch `pol`, lane by lane (zero
// weights where a lane's output vanishes).
struct NeedleFormWeights {
    int pol = 0;
    LaneCplx w[4];
};
// A host row (slot `slot` of the hosts, row `row`) with lanes of branch `pol`
// whose round trip nearly vanishes: their depths take the guarded evaluation,
// with the slab rates u and v.
struct NeedleGeneralLanes {
    std::size_t slot = 0, row = 0;
    int pol = 0;
    bool lanes[kLaneBatch] = {};
    LaneCplx u, v;
};
// The couplings of needle_coupling_lanes folded at once into the depth scan's
// inputs: per host slot h, host_out[h] (kz from the rows, the thickness,
// e_host2) and forms[h * outs.size() + q], output q's linear form of the split
// factors, each lane with the bits of the one-point form built from that
// point's record (zero in general lanes). Every general (host, branch) is
// appended to `general`. Returns whether any was.
bool needle_coupling_forms(const LaneRow* rows, std::span<const std::size_t> hosts,
                           const LaneCplx (&eta_needle)[2], const LaneCplx (&k_needle)[2], unsigned entries,
                           std::span<const NeedleFormWeights> outs, const double* thickness,
                           NeedleHostLanes* host_out, NeedleFormLanes* forms,
                           std::vector<NeedleGeneralLanes>& general);
// out[i] = crecip(in[i]), in lanes (the same bits).
void crecip_many(std::span<const cplx> in, cplx* out);
// The derivative from a precomputed coupling. `entries` selects the amplitudes
// computed (bit e for entry e); the others come back as 0.
std::array<cplx, 4> needle_amplitude_derivative_coupled(const NeedleBlockCache& cache,
                                                        const NeedleCoupling& coupling,
                                                        std::size_t host, double offset,
                                                        unsigned entries = 0xF);

// exp(i k x) for any sign of x: the needle split evaluates it also a hair past the
// bottom of the last host, where it may exceed 1 in modulus.
inline cplx needle_phase_exp(cplx k, double x) {
    double s, c;
    ::sincos(k.real() * x, &s, &c);
    if (k.imag() == 0.0) return {c, s};  // lossless row: exp(-0) = 1 exactly
    const double m = std::exp(-(k.imag() * x));
    return {m * c, m * s};
}

// The split of host row j at a needle: x = exp(2 i kz offset) above it and
// y = exp(2 i kz (d - offset)) below it.
struct NeedleSplit {
    cplx x;
    cplx y;
};

inline NeedleSplit needle_split_factors(const NeedleBlockCache& c, const NeedleCoupling& k,
                                        std::size_t j, double offset) {
    const cplx kz = c.kz[j];
    NeedleSplit s;
    s.x = needle_phase_exp(kz, 2.0 * offset);
    // y = exp(2 i kz d) / x: one division instead of a second exponential, unless
    // either factor is too small to divide by.
    const double nx = cnorm(s.x), nd = cnorm(k.e_host2);
    if (nx > 1e-280 && nd > 1e-280) {
        const double r = 1.0 / nx;
        s.y = cmul(k.e_host2, cplx(s.x.real() * r, -s.x.imag() * r));
    } else {
        s.y = needle_phase_exp(kz, 2.0 * (c.thickness[j] - offset));
    }
    return s;
}

// The guarded evaluation for rows flagged `general`.
void needle_derivative_general(const NeedleBlockCache& c, const NeedleCoupling& k, std::size_t j,
                               double offset, unsigned entries, std::array<cplx, 4>& out);

inline void needle_derivative_split(const NeedleBlockCache& c, const NeedleCoupling& k,
                                    std::size_t j, double offset, const NeedleSplit& sp,
                                    unsigned entries, std::array<cplx, 4>& out) {
    if (k.general) {
        needle_derivative_general(c, k, j, offset, entries, out);
        return;
    }
    // Entries not asked for are left as they were.
    for (std::size_t e = 0; e < 4; ++e)
        if ((entries >> e) & 1u) out[e] = cmul(k.a[e], sp.x) + cmul(k.b[e], sp.y) + k.c[e];
}

// needle_amplitude_derivative with the slab precomputed; identical values.
std::array<cplx, 4> needle_amplitude_derivative_with(const NeedleBlockCache& cache,
                                                     const NeedleSlab& slab, std::size_t host,
                                                     double offset, std::int32_t pol);

// (1, Y_in/Y_out, Y_out/Y_in, 1): T = f[2] |t_fwd|^2, T_B = f[1] |t_back|^2.
// A real admittance at or below 1e-15 on either side zeroes both transmittances.
std::array<double, 4> transmittance_factors(const NeedleBlockCache& cache, std::int32_t pol);

// Host row and offset of a depth measured from the top of row start_idx + 1: the
// first host whose bottom lies below the depth; the last host row takes every
// deeper depth (and a NaN). A depth on a boundary belongs to the row below.
std::pair<std::size_t, double> needle_host_walk(std::span<const double> thicknesses,
                                                std::size_t start_idx, std::size_t end_idx,
                                                double z);

// ---- channel functions ------------------------------------------------------
// Each returns, per depth, d/d(delta) of the channel's error term
// w (value - target)^2 / 2. A negative value marks a depth where the needle
// lowers the error. All share the argument layout
//   (cache, xi_re, xi_im, wavelength, pol, needle_n_re, needle_n_im,
//    <channel arguments>, thicknesses, start_idx, end_idx, depths).
using NeedleVec = std::vector<double>;

NeedleVec needle_p_r(const NeedleBlockCache& cache, double xi_re, double xi_im, double wavelength,
                     std::int32_t pol, double nn_re, double nn_im, double target, double weight,
                     std::span<const double> thicknesses, std::size_t start_idx,
                     std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_t(const NeedleBlockCache& cache, double xi_re, double xi_im, double wavelength,
                     std::int32_t pol, double nn_re, double nn_im, double target, double weight,
                     std::span<const double> thicknesses, std::size_t start_idx,
                     std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_a(const NeedleBlockCache& cache, double xi_re, double xi_im, double wavelength,
                     std::int32_t pol, double nn_re, double nn_im, double target, double weight,
                     std::span<const double> thicknesses, std::size_t start_idx,
                     std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_phi(const NeedleBlockCache& cache, double xi_re, double xi_im,
                       double wavelength, std::int32_t pol, double nn_re, double nn_im,
                       std::uint64_t channel, double target, double weight,
                       std::span<const double> thicknesses, std::size_t start_idx,
                       std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_tb(const NeedleBlockCache& cache, double xi_re, double xi_im, double wavelength,
                      std::int32_t pol, double nn_re, double nn_im, double target, double weight,
                      std::span<const double> thicknesses, std::size_t start_idx,
                      std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_rb(const NeedleBlockCache& cache, double xi_re, double xi_im, double wavelength,
                      std::int32_t pol, double nn_re, double nn_im, double target, double weight,
                      std::span<const double> thicknesses, std::size_t start_idx,
                      std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_ab(const NeedleBlockCache& cache, double xi_re, double xi_im, double wavelength,
                      std::int32_t pol, double nn_re, double nn_im, double target, double weight,
                      std::span<const double> thicknesses, std::size_t start_idx,
                      std::size_t end_idx, std::span<const double> depths);
NeedleVec needle_p_grads_r(const NeedleBlockCache& cache, double xi_re, double xi_im,
                           double wavelength, std::int32_t pol, double nn_re, double nn_im,
                           double weight, std::span<const double> thicknesses,
                           std::size_t start_idx, std::size_t end_idx,
                           std::span<const double> depths);
NeedleVec needle_p_grads_t(const NeedleBlockCache& cache, double xi_re, double xi_im,
                           double wavelength, std::int32_t pol, double nn_re, double nn_im,
                           double weight, std::span<const double> thicknesses,
                           std::size_t start_idx, std::size_t end_idx,
                           std::span<const double> depths);

// The channels as one family, for loops that evaluate several channels from one
// set of per-depth derivatives. `needle_channel_coefficient` is the per-call part
// (error x weight x factor), `needle_channel_term` the per-depth part; the channel
// functions above are exactly their product.
enum class NeedleChannel : std::uint8_t { R, T, A, Phi, TB, RB, AB, GradsR, GradsT };

struct NeedleChannelCoef {
    double c = 0.0;       // per-call coefficient
    double f = 0.0;       // transmittance factor used by the per-depth term
    cplx amp{0.0, 0.0};   // amplitude (or first amplitude) of the channel
    cplx amp2{0.0, 0.0};  // second amplitude of the absorptance channels
    double norm = 0.0;    // |amp|^2 of the phase channel
    std::size_t entry = 0;  // amplitude index read from the derivatives
    std::size_t entry2 = 0;  // second amplitude index of the absorptance channels
    bool zero = false;    // the whole vector is zero (phase of a vanishing amplitude)
};

NeedleChannelCoef needle_channel_coefficient(const NeedleBlockCache& cache, std::int32_t pol,
                                             NeedleChannel ch, std::uint64_t phase_channel,
                                             double target, double weight);
// Whether a channel has an intensity value (R, T, A and their back-side twins).
bool channel_has_value(NeedleChannel ch);
// The channel's intensity value in branch `pol` (R, T = f |t|^2, A = 1 - R - T).
double needle_channel_value(const NeedleBlockCache& cache, std::int32_t pol, NeedleChannel ch);
// The coefficient of branch `pol` with the error formed from `value` instead of
// the branch's own value: an unpolarised demand's error is that of the mean of
// the s and p values, and each branch carries it.
NeedleChannelCoef needle_channel_coefficient_at(const NeedleBlockCache& cache, std::int32_t pol,
                                                NeedleChannel ch, double value, double target,
                                                double weight);
inline double needle_channel_term(const NeedleChannelCoef& k, NeedleChannel ch,
                                  const std::array<cplx, 4>& d) {
    auto re_conj_mul = [](cplx a, cplx b) { return a.real() * b.real() + a.imag() * b.imag(); };
    switch (ch) {
        case NeedleChannel::A:
        case NeedleChannel::AB:
            return k.c * (re_conj_mul(k.amp, d[k.entry]) + k.f * re_conj_mul(k.amp2, d[k.entry2]));
        case NeedleChannel::Phi: {
            if (k.zero) return 0.0;
            const cplx a = k.amp, x = d[k.entry];
            return k.c * (a.real() * x.imag() - a.imag() * x.real()) / k.norm;
        }
        default:
            return k.c * re_conj_mul(k.amp, d[k.entry]);
    }
}

// The per-depth term as a linear functional of the derivatives:
// needle_channel_term(k, ch, d) == Re(sum_e w[e] d[e]) up to rounding. Adds the
// channel's weights into `w`; returns false when the term is identically zero.
inline bool needle_channel_weights(const NeedleChannelCoef& k, NeedleChannel ch,
                                   std::array<cplx, 4>& w) {
    auto conj_times = [](double s, cplx a) { return cplx(s * a.real(), -(s * a.imag())); };
    switch (ch) {
        case NeedleChannel::A:
        case NeedleChannel::AB:
            w[k.entry] += conj_times(k.c, k.amp);
            w[k.entry2] += conj_times(k.c * k.f, k.amp2);
            return true;
        case NeedleChannel::Phi: {
            if (k.zero) return false;
            // Im(conj(a) d) = Re(-i conj(a) d)
            const double s = k.c / k.norm;
            w[k.entry] += cplx(-(s * k.amp.imag()), -(s * k.amp.real()));
            return true;
        }
        default:
            w[k.entry] += conj_times(k.c, k.amp);
            return true;
    }
}

// ---- multiblock helpers -----------------------------------------------------
struct CoherentBlock {
    std::size_t start = 0;
    std::size_t end = 0;
};
struct BlockBoundary {
    std::size_t incoherent = 0;  // 1: the block ends at an incoherent row (not the last)
    std::size_t layer = 0;
};
struct BlockSplit {
    std::vector<CoherentBlock> blocks;
    std::vector<BlockBoundary> boundaries;
};

// Cuts rows 0 .. n-1 into coherent blocks at the flagged rows (flags 0/1).
BlockSplit split_coherent_blocks(std::span<const std::int32_t> flags);

// Intensities of a chain (R_front, T_back, T_fwd, R_back) and the derivatives of
// them with respect to each tracked block's four intensities, four rows per block.
struct IntensityCascade {
    std::vector<std::array<double, 4>> rows;
    double R_front = 0.0;
    double T_back = 1.0;
    double T_fwd = 1.0;
    double R_back = 0.0;
};

// Appends one block (R_front, T_back, T_fwd, R_back) to the chain.
IntensityCascade cascade_intensity_blocks(const IntensityCascade& acc,
                                          const std::array<double, 4>& block, bool track);
// The same, updating the chain in place (no allocation once its rows have room).
void cascade_intensity_blocks_inplace(IntensityCascade& acc, const std::array<double, 4>& block,
                                      bool track);

enum class ChannelKind : std::uint8_t { R = 0, T = 1, A = 2, TB = 3, RB = 4, AB = 5 };

double pick_channel_derivative(ChannelKind kind, std::span<const std::array<double, 4>> rows,
                               std::size_t row);

// Where one depth of the multiblock path falls: the coherent block, the host row
// and the offset below the host's top. A depth whose host the caller's mask
// excludes stays in the list, inactive, so every depth keeps its column.
struct MultiblockHost {
    std::size_t block = 0;
    std::size_t host = 0;
    double offset = 0.0;
    bool active = true;
};

// Places every depth (measured from the top of row 1) in a host row and a block.
// Refuses a depth inside an incoherent row. `flags` are the normalised 0/1 flags.
Result<std::vector<MultiblockHost>> locate_multiblock_hosts(
    std::span<const double> thicknesses, std::span<const std::int32_t> flags,
    std::span<const double> z_grid, std::optional<std::span<const std::uint8_t>> host_mask,
    std::size_t n_layers);

// Single-pass intensity attenuation of an incoherent row k at invariant xi.
double incoherent_attenuation(cplx n_k, cplx xi, double thickness, double wavelength);

}  // namespace corlith
