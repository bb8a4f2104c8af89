/*
 * Computes how the reflection and transmission amplitudes of a coherent layer block respond to a
 * vanishingly thin layer inserted at a chosen depth, and turns that into derivatives of weighted
 * optical targets. A block cache carries the state: row tables come first, then admittances and
 * interfaces, then two sweeps that store the partial stacks above and below each row. The
 * derivative functions read that cache, so it must be swept first; they combine a slab, a coupling
 * per host row and the offset inside that row. The last part splits a stack at incoherent layers,
 * chains block intensities and locates the host of each depth.
 */
#include "smatrix/needle_operator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "common/format.hpp"
#include "smatrix/needle_coupling_terms.hpp"
#include "smatrix/needle_lanes.hpp"

namespace corlith {
namespace {

// The p admittance floors a vanishing cosine instead of dividing by zero
// (|c| < 1e-12, compared on the squared modulus).
inline cplx floored_cos(cplx c) { return cnorm(c) < 1e-24 ? cplx(1e-12, 0.0) : c; }

// A pol of 0 gives n cos, any other value n / cos. Since the polarisation is fully contained in
// this number, the interface and slab formulas further down take admittances and need no
// polarisation of their own.
inline cplx admittance(cplx n, cplx cos_t, std::int32_t pol) {
    if (pol == 0) return cmul(n, cos_t);
    return cmul(n, crecip(floored_cos(cos_t)));
}

inline cplx phase_exp(cplx k, double x) { return needle_phase_exp(k, x); }

// Interface of upper row a and lower row b, roughness of row b, from the rows'
// admittances in the cache.
inline Interface cached_interface(const NeedleBlockCache& c, std::size_t a, std::size_t b,
                                  double k0, std::span<const double> rough_vals,
                                  std::span<const std::int32_t> rough_types) {
    // Needs the admittances of both rows, so prepare_rows must have run for this block. The
    // roughness belongs to the lower row of the pair: a value at row b changes the interface above
    // row b, not the one below it.
    Interface f = fresnel(c.eta[a], c.eta[b]);
    if (rough_vals[b] != 0.0) {
        // The roughness arguments use kz without the decay rule, exactly as the
        // solver's kernel does, so gradients differentiate the stack it solves.
        const cplx kz_a = k0 * cmul(c.n[a], c.cos_theta[a]);
        const cplx kz_b = k0 * cmul(c.n[b], c.cos_theta[b]);
        apply_roughness(f, rough_factors(rough_types[b], rough_vals[b], kz_a, kz_b));
    }
    return f;
}

// The same two-port seen from the other side: front and back swap roles.
inline AmpBlock mirrored(const AmpBlock& b) { return AmpBlock{b.r_back, b.t_fwd, b.t_back, b.r_front}; }
// The initialiser order differs from the two-port above: here both reflections come first and then
// both transmissions, while an AmpBlock has its reflections at the outer ends. Mirroring twice
// gives the original back, which the backward sweep relies on.
inline Interface mirrored(const Interface& f) { return Interface{f.r_ji, f.r_ij, f.t_ji, f.t_ij}; }

// Fills n, cos_theta, kz (with |Im|) and the films' propagation factors.
void fill_needle_rows(NeedleBlockCache& c, std::size_t start_idx, std::size_t end_idx,
                      std::span<const cplx> n_slice, std::span<const double> thicknesses,
                      double wavelength, double xi_re, double xi_im) {
    const std::size_t n = n_slice.size();
    const double k0 = kTwoPi / wavelength;
    const cplx xi(xi_re, xi_im);
    c.n.assign(n_slice.begin(), n_slice.end());
    c.cos_theta.resize(n);
    c.kz.resize(n);
    // The cosine and kz depend on the row's index alone, because xi and the wavelength are fixed
    // for the call. Looking two rows up as well as one catches alternating stacks: with indices H,
    // L, H, L, row 2 copies row 0 and row 3 copies row 1.
    for (std::size_t m = 0; m < n; ++m) {
        // A row of the same index as one of the two above it has its cosine and kz.
        const std::size_t twin = m >= 1 && n_slice[m] == n_slice[m - 1]   ? m - 1
                                 : m >= 2 && n_slice[m] == n_slice[m - 2] ? m - 2
                                                                          : m;
        if (twin != m) {
            c.cos_theta[m] = c.cos_theta[twin];
            c.kz[m] = c.kz[twin];
            continue;
        }
        // xi is n sin(theta), which refraction keeps equal in all rows, so q is the sine in this
        // row. With n = 2 and xi = 1, q is 0.5, the cosine sqrt(0.75) = 0.866 and kz is 1.732 k0.
        const cplx q = cmul(xi, crecip(n_slice[m]));
        const cplx ct = decaying_root(cplx(1.0, 0.0) - cmul(q, q));
        c.cos_theta[m] = ct;
        const cplx kz = k0 * cmul(n_slice[m], ct);
        // The absolute value makes exp(i kz d) decay through an absorbing film whichever sign the
        // product had. It is applied to kz alone: cos_theta keeps its sign, and the admittances
        // and roughness arguments are built from that.
        c.kz[m] = cplx(kz.real(), std::fabs(kz.imag()));
    }
    // The films' propagation factors in lanes, a block of rows at a time (the
    // sweeps skip films of 1e-12 nm or less, whose entries are left alone).
    c.prop.resize(n);
    constexpr std::size_t kBlock = 64;
    // The lane function works in whole vectors, so a last chunk of 5 films reads 8 entries of each
    // input. The zeros keep those spare entries defined; the outputs need no start value because
    // just the first count results are copied out.
    alignas(64) double kr[kBlock + kNeedleLanePad] = {}, ki[kBlock + kNeedleLanePad] = {},
                       th[kBlock + kNeedleLanePad] = {}, pr[kBlock + kNeedleLanePad],
                       pi[kBlock + kNeedleLanePad];
    // Films lie strictly between the two end rows, which have no propagation factor. Inside this
    // loop k0 is the first row of a chunk and hides the wave number. With start_idx 0 and end_idx
    // 70 the chunks are rows 1 to 64 and rows 65 to 69.
    for (std::size_t k0 = start_idx + 1; k0 < end_idx; k0 += kBlock) {
        const std::size_t count = std::min(kBlock, end_idx - k0);
        for (std::size_t q = 0; q < count; ++q) {
            kr[q] = c.kz[k0 + q].real();
            ki[q] = c.kz[k0 + q].imag();
            th[q] = thicknesses[k0 + q];
        }
        needle_propagation_lanes(kr, ki, th, count, pr, pi);
        for (std::size_t q = 0; q < count; ++q)
            if (thicknesses[k0 + q] > 1e-12) c.prop[k0 + q] = cplx(pr[q], pi[q]);
    }
}

// Admittances of a cache whose row tables are filled, and its partial stacks
// reset outside the rows the sweeps write.
void prepare_rows(NeedleBlockCache& c, std::size_t start_idx, std::size_t end_idx,
                  std::span<const double> thicknesses, std::int32_t pol) {
    const std::size_t n = c.n.size();
    // The sweeps write fwd[start+1..end] and bwd[start..end-1]; every other row
    // reads as the identity two-port. A reused cache is only reset where needed.
    const AmpBlock identity{};
    // With 6 rows, start_idx 1 and end_idx 4, the sweeps write fwd[2..4] and bwd[1..3], so the
    // fills below cover fwd[0..1], fwd[5], bwd[0] and bwd[4..5]. fwd[start_idx] and bwd[end_idx]
    // are identities because nothing of the block lies beyond them.
    c.fwd.resize(n);
    c.bwd.resize(n);
    std::fill(c.fwd.begin(), c.fwd.begin() + static_cast<std::ptrdiff_t>(start_idx + 1), identity);
    std::fill(c.fwd.begin() + static_cast<std::ptrdiff_t>(end_idx + 1), c.fwd.end(), identity);
    std::fill(c.bwd.begin(), c.bwd.begin() + static_cast<std::ptrdiff_t>(start_idx), identity);
    std::fill(c.bwd.begin() + static_cast<std::ptrdiff_t>(end_idx), c.bwd.end(), identity);
    // The coupling and the general derivative take the host's thickness from this copy, while
    // channel_vector walks the depths through the table its caller passes. Both must describe the
    // same stack, or offsets and phases no longer belong together.
    c.thickness.assign(thicknesses.begin(), thicknesses.end());
    c.start_idx = start_idx;
    c.end_idx = end_idx;
    c.pol = pol;
    // Only the rows start_idx to end_idx are computed below. In a reused cache the others can
    // still hold values of an earlier block, which is why needle_coupling_into checks the row
    // range and the polarisation before it reads eta.
    c.eta.resize(n);
    // Rows and interfaces repeat in stacks of few materials: an admittance is
    // taken over from a row above with the same index and cosine, an interface
    // from the one two rows up when both sides match and neither is rough.
    for (std::size_t k = start_idx; k <= end_idx; ++k) {
        // twin stays k while no match is found, and the nearer row wins. The search does not look
        // above start_idx, because eta has no current value there.
        std::size_t twin = k;
        for (std::size_t back = 1; back <= 2 && twin == k; ++back)
            if (k >= start_idx + back && c.n[k] == c.n[k - back] && c.cos_theta[k] == c.cos_theta[k - back])
                twin = k - back;
        c.eta[k] = twin != k ? c.eta[twin] : admittance(c.n[k], c.cos_theta[k], pol);
    }
}

// Admittances and interfaces of a cache whose row tables are filled.
void prepare_sweep(NeedleBlockCache& c, std::size_t start_idx, std::size_t end_idx,
                   std::span<const double> thicknesses, std::span<const double> rough_vals,
                   std::span<const std::int32_t> rough_types, double wavelength, std::int32_t pol) {
    const std::size_t n = c.n.size();
    const double k0 = kTwoPi / wavelength;
    prepare_rows(c, start_idx, end_idx, thicknesses, pol);
    // Interface k joins rows k and k + 1; both sweeps read it.
    c.iface.resize(n);
    for (std::size_t k = start_idx; k < end_idx; ++k) {
        // Interface k joins rows k and k + 1, interface k - 2 joins rows k - 2 and k - 1, so the
        // upper and the lower rows are compared pairwise. The roughness tests use the lower row of
        // each pair. In a smooth alternating stack interface 3 copies interface 1.
        if (k >= start_idx + 2 && c.eta[k] == c.eta[k - 2] && c.eta[k + 1] == c.eta[k - 1] &&
            rough_vals[k + 1] == 0.0 && rough_vals[k - 1] == 0.0)
            c.iface[k] = c.iface[k - 2];
        else
            c.iface[k] = cached_interface(c, k, k + 1, k0, rough_vals, rough_types);
    }
}

// The sweeps of one or more prepared caches of the same block. The forward
// sweep grows the partial stack downwards. The backward one adds interfaces in
// front of its partial stack: seen from the exit side that is the forward star
// product of the mirrored two-ports. The chains are independent and run in one
// loop so that their latencies overlap.
template <std::size_t N>
void sweep_chains(const std::array<NeedleBlockCache*, N>& cs, std::span<const double> thicknesses) {
    const std::size_t start_idx = cs[0]->start_idx, end_idx = cs[0]->end_idx;
    // All chains share the block limits and propagation factors of the first cache, so the caches
    // passed together must have equal rows and thicknesses. They may differ in admittances and
    // interfaces, as two polarisations of one stack do.
    const std::vector<cplx>& prop = cs[0]->prop;
    std::array<AmpBlock, N> s{}, m{};
    for (std::size_t t = 0; t < end_idx - start_idx; ++t) {
        // One pass moves k down and kb up. With start_idx 0 and end_idx 3 the passes write fwd[1]
        // and bwd[2], then fwd[2] and bwd[1], then fwd[3] and bwd[0].
        const std::size_t k = start_idx + t, kb = end_idx - t;
        // The end rows are half-spaces for the block and are not propagated. The thickness limit
        // must match the one used when prop was filled, since entries of thinner films are left
        // unset there.
        const bool pk = k > start_idx && thicknesses[k] > 1e-12;
        const bool pkb = kb < end_idx && thicknesses[kb] > 1e-12;
        for (std::size_t q = 0; q < N; ++q) {
            NeedleBlockCache& c = *cs[q];
            // The film is crossed before the interface below it. fwd[k + 1] therefore ends just
            // inside the top of row k + 1 and does not contain that row's own phase, which the
            // derivative adds itself, split at the needle.
            if (pk) propagate(s[q], prop[k]);
            if (pkb) propagate(m[q], prop[kb]);
            star_interface(s[q], c.iface[k]);
            star_interface(m[q], mirrored(c.iface[kb - 1]));
            c.fwd[k + 1] = s[q];
            // Mirrored back, so bwd reads in the same orientation as fwd. bwd[j] starts at the
            // bottom of row j, again without the phase of row j. After the last pass fwd[end_idx]
            // is the two-port of the whole block.
            c.bwd[kb - 1] = mirrored(m[q]);
        }
    }
}

// Expects n, cos_theta, kz and prop to be filled already; everything that depends on polarisation
// and roughness is built here.
void sweep_filled_rows(NeedleBlockCache& c, std::size_t start_idx, std::size_t end_idx,
                       std::span<const double> thicknesses, std::span<const double> rough_vals,
                       std::span<const std::int32_t> rough_types, double wavelength,
                       std::int32_t pol) {
    prepare_sweep(c, start_idx, end_idx, thicknesses, rough_vals, rough_types, wavelength, pol);
    sweep_chains<1>({&c}, thicknesses);
}

void check_block(const NeedleBlockCache& c, std::size_t start_idx, std::size_t end_idx,
                 std::span<const double> thicknesses, std::span<const double> rough_vals,
                 std::span<const std::int32_t> rough_types) {
    const std::size_t n = c.n.size();
    CORLITH_ENSURE(start_idx < end_idx && end_idx < n,
                   "assertion failed: start_idx < end_idx && end_idx < n_slice.len()");
    CORLITH_ENSURE(c.cos_theta.size() == n && c.kz.size() == n,
                   "needle block: row tables of unequal length");
    // The tables have different minimum lengths. The thickness of row end_idx is not used by the
    // sweeps, so end_idx entries are enough, but the last interface takes its roughness from row
    // end_idx, so those tables need one entry more.
    CORLITH_ENSURE(thicknesses.size() >= end_idx && rough_vals.size() > end_idx &&
                       rough_types.size() > end_idx,
                   "needle block: thickness or roughness table shorter than the block");
}

}  // namespace

// ---- block cache --------------------------------------------------------------

void precompute_needle_block_into(NeedleBlockCache& c, std::size_t start_idx,
                                  std::size_t end_idx, std::span<const cplx> n_slice,
                                  std::span<const double> thicknesses,
                                  std::span<const double> rough_vals,
                                  std::span<const std::int32_t> rough_types, double wavelength,
                                  double xi_re, double xi_im, std::int32_t pol) {
    // Checked before anything is written, so a bad range leaves the cache as it was. The length
    // comes from n_slice here because the cache's own row tables are about to be replaced.
    CORLITH_ENSURE(start_idx < end_idx && end_idx < n_slice.size(),
                   "assertion failed: start_idx < end_idx && end_idx < n_slice.len()");
    CORLITH_ENSURE(thicknesses.size() >= end_idx && rough_vals.size() > end_idx &&
                       rough_types.size() > end_idx,
                   "needle block: thickness or roughness table shorter than the block");
    fill_needle_rows(c, start_idx, end_idx, n_slice, thicknesses, wavelength, xi_re, xi_im);
    sweep_filled_rows(c, start_idx, end_idx, thicknesses, rough_vals, rough_types, wavelength, pol);
}

// For a cache whose n, cos_theta and kz are already in place. Propagation factors, admittances,
// interfaces and partial stacks are rebuilt, so a change of thickness, roughness or polarisation
// needs no new cosines. A change of index, angle or wavelength needs the row tables refilled
// first.
void sweep_needle_block(NeedleBlockCache& c, std::size_t start_idx, std::size_t end_idx,
                        std::span<const double> thicknesses, std::span<const double> rough_vals,
                        std::span<const std::int32_t> rough_types, double wavelength,
                        std::int32_t pol) {
    check_block(c, start_idx, end_idx, thicknesses, rough_vals, rough_types);
    c.prop.resize(c.n.size());
    for (std::size_t k = start_idx + 1; k < end_idx; ++k)
        if (thicknesses[k] > 1e-12) c.prop[k] = propagation(c.kz[k], thicknesses[k]);
    sweep_filled_rows(c, start_idx, end_idx, thicknesses, rough_vals, rough_types, wavelength, pol);
}

NeedleBlockCache precompute_needle_block(std::size_t start_idx, std::size_t end_idx,
                                         std::span<const cplx> n_slice,
                                         std::span<const double> thicknesses,
                                         std::span<const double> rough_vals,
                                         std::span<const std::int32_t> rough_types,
                                         double wavelength, double xi_re, double xi_im,
                                         std::int32_t pol) {
    NeedleBlockCache c;
    precompute_needle_block_into(c, start_idx, end_idx, n_slice, thicknesses, rough_vals,
                                 rough_types, wavelength, xi_re, xi_im, pol);
    return c;
}

// Swapping with an empty temporary releases the memory, whereas clear() would keep the capacity.
// The block limits and the polarisation keep their old values, so the cache has to be filled and
// swept again before any derivative is taken from it.
void drop_needle_block_cache(NeedleBlockCache& c) {
    std::vector<AmpBlock>().swap(c.fwd);
    std::vector<AmpBlock>().swap(c.bwd);
    std::vector<cplx>().swap(c.n);
    std::vector<cplx>().swap(c.cos_theta);
    std::vector<cplx>().swap(c.kz);
    std::vector<double>().swap(c.thickness);
    std::vector<cplx>().swap(c.prop);
    std::vector<cplx>().swap(c.eta);
    std::vector<Interface>().swap(c.iface);
}

// ---- amplitude derivative -----------------------------------------------------

NeedleSlab needle_slab(double xi_re, double xi_im, double needle_n_re, double needle_n_im,
                       std::int32_t pol, double wavelength) {
    // Nothing here depends on the host row or the depth, so one slab serves all depths of a scan
    // at a given wavelength, angle, polarisation and needle index. Unlike the cache's kz, k_needle
    // keeps the sign of its imaginary part.
    NeedleSlab s;
    const double k0 = kTwoPi / wavelength;
    s.n_needle = cplx(needle_n_re, needle_n_im);
    const cplx q = cmul(cplx(xi_re, xi_im), crecip(s.n_needle));
    s.cos_needle = decaying_root(cplx(1.0, 0.0) - cmul(q, q));
    s.k_needle = k0 * cmul(s.n_needle, s.cos_needle);
    s.eta_needle = admittance(s.n_needle, s.cos_needle, pol);
    return s;
}

NeedleCoupling needle_coupling(const NeedleBlockCache& c, const NeedleSlab& slab, std::size_t j,
                               std::int32_t pol, unsigned entries) {
    NeedleCoupling k;
    needle_coupling_into(k, c, slab, j, pol, entries);
    return k;
}

void needle_coupling_into(NeedleCoupling& k, const NeedleBlockCache& c, const NeedleSlab& slab,
                          std::size_t j, std::int32_t pol, unsigned entries,
                          const NeedleCoupling* same_eta) {
    CORLITH_ENSURE(j < c.n.size() && j < c.thickness.size(), "needle host row outside the block cache");
    const cplx zero(0.0, 0.0);
    // The target may be reused from another row, and the early return below leaves without
    // computing these terms, so they are cleared first.
    for (std::size_t e = 0; e < 4; ++e) k.a[e] = k.b[e] = k.c[e] = zero;
    const bool inside = j >= c.start_idx && j <= c.end_idx;
    // u and v depend on the host through its admittance alone. A caller that has the coupling of a
    // row with equal admittance can pass it to skip this step, provided it was made with the same
    // slab and polarisation.
    if (same_eta) {
        k.u = same_eta->u;
        k.v = same_eta->v;
    } else {
        const cplx eta_j = inside && pol == c.pol && j < c.eta.size() ? c.eta[j] : admittance(c.n[j], c.cos_theta[j], pol);
        needle_slab_rates(eta_j, slab.eta_needle, slab.k_needle, k.u, k.v);
    }
    // The sweeps hold exp(i kz d) of every film already.
    k.e_host = inside && j < c.prop.size() && j > c.start_idx && j < c.end_idx && c.thickness[j] > 1e-12
                   ? c.prop[j]
                   : phase_exp(c.kz[j], c.thickness[j]);
    // Light reflected below the host crosses the film down and up again, so the round trip between
    // the two partial stacks carries the squared factor.
    k.e_host2 = cmul(k.e_host, k.e_host);

    const AmpBlock& f = c.fwd[j];
    const AmpBlock& g = c.bwd[j];
    const cplx den = needle_round_trip(f, g, k.e_host2);
    // The test is written as a negation so that a NaN is flagged too. The limit is on the squared
    // modulus, so it corresponds to |den| of 1e-75. A flagged coupling has u, v and the host
    // factors set, while a, b and c stay zero.
    k.general = !(cnorm(den) >= 1e-150);
    if (k.general) return;
    needle_coupling_terms(f, g, k.e_host, k.e_host2, den, needle_round_trip_inverse(den), k.u, k.v,
                          entries, k.a, k.b, k.c);
}

// Puts the needle between the stack above it and the stack below it and differentiates their star
// product at zero needle thickness. From the coupling it reads u and v alone, so it also works for
// a flagged one whose a, b and c are zero. Bit e of entries requests out[e], in the order r_front,
// t_back, t_fwd, r_back; the others come back as zero.
void needle_derivative_general(const NeedleBlockCache& c, const NeedleCoupling& k, std::size_t j,
                               double offset, unsigned entries, std::array<cplx, 4>& out) {
    const cplx one(1.0, 0.0);
    const AmpBlock& f = c.fwd[j];
    const AmpBlock& g = c.bwd[j];
    // Up = F * P(eo) down to the needle, Low = P(ew) * G below it.
    const cplx kz = c.kz[j];
    // The host film is cut at the needle: eo covers the part above it and ew the rest, so their
    // product is the phase of the whole film. Transmissions take their factor once, reflections
    // twice.
    const cplx eo = phase_exp(kz, offset);
    const cplx ew = phase_exp(kz, c.thickness[j] - offset);
    const cplx a_tb = cmul(f.t_back, eo), a_tf = cmul(f.t_fwd, eo), a_rb = cmul(f.r_back, cmul(eo, eo));
    const cplx b_rf = cmul(g.r_front, cmul(ew, ew));

    // X = Up * Needle keeps the values of Up; its derivatives are
    //   r_front' = a_tf a_tb U, t_back' = a_tb w, t_fwd' = a_tf w, r_back' = x_rb.
    const cplx w = k.v + cmul(a_rb, k.u);
    // To first order the thin slab reflects u and transmits 1 + v. Seen from below, the change is
    // u from the slab itself, u a_rb^2 from a second bounce off the stack above, and 2 v a_rb from
    // crossing the slab twice.
    const cplx x_rb = cmul(k.u, one + cmul(a_rb, a_rb)) + cmul(2.0 * k.v, a_rb);

    // Total = X * Low, with D = 1 - a_rb b_rf and D' = -x_rb b_rf. A vanishing D is
    // floored to modulus 1e-100 with its phase kept, D' scaled along.
    cplx den = one - cmul(a_rb, b_rf);
    cplx dden = -cmul(x_rb, b_rf);
    if (cnorm(den) < 1e-200) {  // |D| < 1e-100 exactly when |D|^2 < 1e-200
        // hypot still resolves a modulus whose square would underflow to zero, which happens below
        // roughly 1e-162.
        const double h = std::hypot(den.real(), den.imag());
        cplx floored = 1e-100 * den / (h + 1e-300);
        floored = cplx(floored.real() + 1e-300, floored.imag());
        // D' is scaled before den is overwritten, because the ratio needs the old value. For D =
        // 1e-102 both grow by a factor of 100, so D'/D stays the same.
        dden = cmul(dden, floored / den);
        den = floored;
    }
    const cplx inv = one / den;
    const cplx dinv = -cmul(dden, cmul(inv, inv));  // (1/D)'

    // The product rule shared by both transmissions: w / D from the changed upper stack plus
    // (1/D)' from the changed round trip.
    const cplx q = cmul(w, inv) + dinv;
    // The front reflection passes the upper stack down and back up, and both passages change by w,
    // hence 2w. The separate u is the direct reflection off the needle.
    out[0] = (entries & 1u) ? cmul(cmul(a_tf, a_tb), k.u + cmul(b_rf, cmul(2.0 * w, inv) + dinv)) : cplx(0.0, 0.0);
    out[1] = (entries & 2u) ? cmul(cmul(cmul(g.t_back, ew), a_tb), q) : cplx(0.0, 0.0);
    out[2] = (entries & 4u) ? cmul(cmul(cmul(g.t_fwd, ew), a_tf), q) : cplx(0.0, 0.0);
    // Below the needle nothing changes, so r_back varies only through the light that enters from
    // the back, meets x_rb and leaves again. That needs both transmissions of the lower stack.
    out[3] = (entries & 8u) ? cmul(cmul(cmul(g.t_back, ew), cmul(g.t_fwd, ew)), cmul(x_rb, inv) + cmul(a_rb, dinv))
                            : cplx(0.0, 0.0);
}

// The coupling must have been made from this cache for this same row j. It does not depend on the
// offset, so one coupling covers all depths inside the row.
std::array<cplx, 4> needle_amplitude_derivative_coupled(const NeedleBlockCache& c,
                                                        const NeedleCoupling& k, std::size_t j,
                                                        double offset, unsigned entries) {
    CORLITH_ENSURE(j < c.n.size() && j < c.thickness.size(), "needle host row outside the block cache");
    std::array<cplx, 4> out{};
    needle_derivative_split(c, k, j, offset, needle_split_factors(c, k, j, offset), entries, out);
    return out;
}

std::array<cplx, 4> needle_amplitude_derivative_with(const NeedleBlockCache& c,
                                                     const NeedleSlab& slab, std::size_t j,
                                                     double offset, std::int32_t pol) {
    // The coupling is built anew at each call. For many depths in one host row it is cheaper to
    // keep the coupling and call needle_amplitude_derivative_coupled, as channel_vector does.
    return needle_amplitude_derivative_coupled(c, needle_coupling(c, slab, j, pol), j, offset);
}

std::array<cplx, 4> needle_amplitude_derivative(const NeedleBlockCache& cache, double xi_re,
                                                double xi_im, std::size_t host, double offset,
                                                double needle_n_re, double needle_n_im,
                                                std::int32_t pol, double wavelength) {
    const NeedleSlab slab = needle_slab(xi_re, xi_im, needle_n_re, needle_n_im, pol, wavelength);
    return needle_amplitude_derivative_with(cache, slab, host, offset, pol);
}

std::array<double, 4> transmittance_factors(const NeedleBlockCache& c, std::int32_t pol) {
    auto y = [&](std::size_t k) {
        const double v = (pol == c.pol && k < c.eta.size() ? c.eta[k] : admittance(c.n[k], c.cos_theta[k], pol)).real();
        // A real part below 1e-15, negative ones included, counts as a side that carries no power.
        // The division below then yields 0 instead of a huge or infinite factor, for example
        // behind total reflection.
        return v < 1e-15 ? 0.0 : v;
    };
    const double y_in = y(c.start_idx), y_out = y(c.end_idx);
    // Indexed like the two-port entries, with 1 for both reflections. Between admittances 1 and
    // 1.5 the forward factor is 1.5 and the backward one 0.667.
    return {1.0, y_out > 1e-15 ? y_in / y_out : 0.0, y_in > 1e-15 ? y_out / y_in : 0.0, 1.0};
}

// z counts from the top of the first film. With films of 100, 50 and 80 in rows 1 to 3, z = 120
// gives row 2 with offset 20, and z = 150 gives row 3 with offset 0, as a boundary belongs to the
// film below. The last film takes all that remains, so z = 300 gives row 3 with offset 150;
// nothing is clamped. The block needs at least one film.
std::pair<std::size_t, double> needle_host_walk(std::span<const double> t, std::size_t start_idx,
                                                std::size_t end_idx, double z) {
    double above = 0.0;
    std::size_t h = start_idx + 1;
    for (; h + 1 < end_idx; ++h) {
        if (z < above + t[h]) return {h, z - above};
        above += t[h];
    }
    return {end_idx - 1, z - above};
}

// ---- channel functions ----------------------------------------------------------

namespace {

// One side of the block: its reflection, its transmission and the factor that
// turns that transmission into a transmittance. The front channels read
// r_front and t_fwd, the back-side ones r_back and t_back.
struct BlockSide {
    std::size_t r_entry;
    std::size_t t_entry;
    // Index into the result of transmittance_factors. That array follows the entry order, so the
    // value equals t_entry on both sides.
    std::size_t factor;
};
constexpr BlockSide kFrontSide{0, 2, 2};
constexpr BlockSide kBackSide{3, 1, 1};

// Each coefficient is formed from the channel's value: the branch's own, or the
// one given in `value` (an unpolarised demand's value is the mean of both branches').
void reflectance_coefficient(NeedleChannelCoef& k, const AmpBlock& s, BlockSide side,
                             double target, double weight, const double* value) {
    k.entry = side.r_entry;
    k.amp = block_entry(s, side.r_entry);
    const double r = value ? *value : cnorm(k.amp);
    // This is the derivative of weight (R - target)^2 by R. For R = 0.3, target 0.1 and weight 1
    // it is 0.4; it vanishes once the target is met.
    k.c = (r - target) * 2.0 * weight;
}

void transmittance_coefficient(NeedleChannelCoef& k, const NeedleBlockCache& c, std::int32_t pol,
                               const AmpBlock& s, BlockSide side, double target, double weight,
                               const double* value) {
    k.f = transmittance_factors(c, pol)[side.factor];
    k.entry = side.t_entry;
    k.amp = block_entry(s, side.t_entry);
    const double t = value ? *value : k.f * cnorm(k.amp);
    // The trailing f converts a change of |t|^2 into a change of T. With |t|^2 = 0.6, f = 1.5,
    // target 1 and weight 1, T is 0.9 and c is -0.1 * 2 * 1.5 = -0.3. A given value replaces T,
    // but f is still this branch's own.
    k.c = (t - target) * 2.0 * weight * k.f;
}

// A = 1 - R - T: its derivative is minus those of R and T together.
void absorptance_coefficient(NeedleChannelCoef& k, const NeedleBlockCache& c, std::int32_t pol,
                             const AmpBlock& s, BlockSide side, double target, double weight,
                             const double* value) {
    k.f = transmittance_factors(c, pol)[side.factor];
    k.entry = side.r_entry;
    k.entry2 = side.t_entry;
    k.amp = block_entry(s, side.r_entry);
    k.amp2 = block_entry(s, side.t_entry);
    const double a = value ? *value : 1.0 - cnorm(k.amp) - k.f * cnorm(k.amp2);
    // The sign is folded into c, so it multiplies the sum of the two derivatives. f is not
    // included as it is for a plain transmittance, because it applies to the second amplitude
    // alone and stays available in k.f.
    k.c = -((a - target) * 2.0 * weight);
}

NeedleChannelCoef channel_coefficient(const NeedleBlockCache& c, std::int32_t pol, NeedleChannel ch,
                                      std::uint64_t phase_channel, double target, double weight,
                                      const double* value) {
    const AmpBlock& s = c.fwd[c.end_idx];
    NeedleChannelCoef k;
    switch (ch) {
        case NeedleChannel::R: reflectance_coefficient(k, s, kFrontSide, target, weight, value); break;
        case NeedleChannel::RB: reflectance_coefficient(k, s, kBackSide, target, weight, value); break;
        case NeedleChannel::T: transmittance_coefficient(k, c, pol, s, kFrontSide, target, weight, value); break;
        case NeedleChannel::TB: transmittance_coefficient(k, c, pol, s, kBackSide, target, weight, value); break;
        case NeedleChannel::A: absorptance_coefficient(k, c, pol, s, kFrontSide, target, weight, value); break;
        case NeedleChannel::AB: absorptance_coefficient(k, c, pol, s, kBackSide, target, weight, value); break;
        case NeedleChannel::Phi: {
            CORLITH_ENSURE(phase_channel <= 3, "needle phase channel above 3");
            k.entry = static_cast<std::size_t>(phase_channel);
            k.amp = block_entry(s, k.entry);
            k.norm = cnorm(k.amp);
            // At a modulus of 1e-10 or less the phase has no usable value and its derivative would
            // divide by nearly nothing. The zero flag makes channel_vector return zeros.
            if (k.norm <= 1e-20) {
                k.zero = true;
                break;
            }
            const double diff = std::atan2(k.amp.imag(), k.amp.real()) - target;
            // Brings the phase error into the range from -pi to pi, so that a target just across
            // the branch cut counts as close. Phase 3.0 against target -3.0 differs by 6.0, which
            // wraps to 6.0 - 6.283 = -0.283.
            const double wrapped = diff - kTwoPi * std::round(diff / kTwoPi);
            k.c = 2.0 * weight * wrapped;
            break;
        }
        // The two gradient channels have no target: the weight itself is the outer derivative, so
        // they yield the weighted derivative of R or T.
        case NeedleChannel::GradsR:
            k.amp = s.r_front;
            k.entry = 0;
            k.c = weight;
            break;
        case NeedleChannel::GradsT:
            k.f = transmittance_factors(c, pol)[2];
            k.amp = s.t_fwd;
            k.entry = 2;
            k.c = weight * k.f;
            break;
    }
    return k;
}

}  // namespace

NeedleChannelCoef needle_channel_coefficient(const NeedleBlockCache& c, std::int32_t pol,
                                             NeedleChannel ch, std::uint64_t phase_channel,
                                             double target, double weight) {
    return channel_coefficient(c, pol, ch, phase_channel, target, weight, nullptr);
}

NeedleChannelCoef needle_channel_coefficient_at(const NeedleBlockCache& c, std::int32_t pol,
                                                NeedleChannel ch, double value, double target,
                                                double weight) {
    // The phase and gradient channels form their coefficient without an intensity, so a value
    // passed for them would be ignored silently. They are rejected instead.
    CORLITH_ENSURE(channel_has_value(ch), "needle channel without an intensity value");
    return channel_coefficient(c, pol, ch, 0, target, weight, &value);
}

bool channel_has_value(NeedleChannel ch) {
    switch (ch) {
        case NeedleChannel::R: case NeedleChannel::RB: case NeedleChannel::T: case NeedleChannel::TB:
        case NeedleChannel::A: case NeedleChannel::AB: return true;
        default: return false;
    }
}

double needle_channel_value(const NeedleBlockCache& c, std::int32_t pol, NeedleChannel ch) {
    const AmpBlock& s = c.fwd[c.end_idx];
    // With both flags set the result is the absorptance 1 - R - T, otherwise the one quantity
    // asked for. The formulas match those of the coefficient functions, so a value from here, or a
    // mean of two branches, can be passed to needle_channel_coefficient_at.
    auto side_value = [&](BlockSide side, bool r, bool t) {
        const double R = cnorm(block_entry(s, side.r_entry));
        const double T = transmittance_factors(c, pol)[side.factor] * cnorm(block_entry(s, side.t_entry));
        return r && t ? 1.0 - R - T : (r ? R : T);
    };
    switch (ch) {
        case NeedleChannel::R: return side_value(kFrontSide, true, false);
        case NeedleChannel::RB: return side_value(kBackSide, true, false);
        case NeedleChannel::T: return side_value(kFrontSide, false, true);
        case NeedleChannel::TB: return side_value(kBackSide, false, true);
        case NeedleChannel::A: return side_value(kFrontSide, true, true);
        case NeedleChannel::AB: return side_value(kBackSide, true, true);
        default: fault("needle channel without an intensity value");
    }
}

namespace {

NeedleVec channel_vector(const NeedleBlockCache& c, double xi_re, double xi_im,
                         double wavelength, std::int32_t pol, double nn_re, double nn_im,
                         NeedleChannel ch, std::uint64_t phase_channel, double target,
                         double weight, std::span<const double> t, std::size_t start_idx,
                         std::size_t end_idx, std::span<const double> depths) {
    NeedleVec out(depths.size(), 0.0);
    CORLITH_ENSURE(end_idx < c.n.size(), "needle block end outside the cache");
    // An empty depth list returns before the host check, so a block without films is accepted as
    // long as nothing is asked of it.
    if (depths.empty()) return out;
    CORLITH_ENSURE(end_idx >= start_idx + 2, "block has no host layer");
    CORLITH_ENSURE(t.size() >= end_idx, "needle thickness table shorter than the block");
    const NeedleChannelCoef k = needle_channel_coefficient(c, pol, ch, phase_channel, target, weight);
    if (k.zero) return out;
    const NeedleSlab slab = needle_slab(xi_re, xi_im, nn_re, nn_im, pol, wavelength);
    // One bit per amplitude the channel needs, to save work on the rest. Absorptance needs a
    // reflection and a transmission: 1 + 4 = 5 from the front, 8 + 2 = 10 from the back.
    unsigned entries = 0;
    switch (ch) {
        case NeedleChannel::R: case NeedleChannel::GradsR: entries = 1u; break;
        case NeedleChannel::T: case NeedleChannel::GradsT: entries = 4u; break;
        case NeedleChannel::A: entries = 5u; break;
        case NeedleChannel::Phi: entries = 1u << k.entry; break;
        case NeedleChannel::TB: entries = 2u; break;
        case NeedleChannel::RB: entries = 8u; break;
        case NeedleChannel::AB: entries = 10u; break;
    }
    // The coupling depends on the host row only; depths usually come in runs
    // that share a host.
    std::size_t coupled_row = static_cast<std::size_t>(-1);
    NeedleCoupling coupling{};
    for (std::size_t i = 0; i < depths.size(); ++i) {
        const auto [h, off] = needle_host_walk(t, start_idx, end_idx, depths[i]);
        // The start value of coupled_row cannot equal a real row, so the first depth builds a
        // coupling. Depths may come in any order; unsorted ones give the same results but rebuild
        // the coupling at each change of row.
        if (h != coupled_row) {
            coupling = needle_coupling(c, slab, h, pol);
            coupled_row = h;
        }
        out[i] = needle_channel_term(k, ch, needle_amplitude_derivative_coupled(c, coupling, h, off, entries));
    }
    return out;
}

}  // namespace

#define CORLITH_NEEDLE_CHANNEL(NAME, CH)                                                          \
    NeedleVec NAME(const NeedleBlockCache& c, double xi_re, double xi_im, double wavelength,     \
                   std::int32_t pol, double nn_re, double nn_im, double target, double weight,   \
                   std::span<const double> t, std::size_t s, std::size_t e,                      \
                   std::span<const double> depths) {                                             \
        return channel_vector(c, xi_re, xi_im, wavelength, pol, nn_re, nn_im, NeedleChannel::CH, \
                              0, target, weight, t, s, e, depths);                               \
    }
CORLITH_NEEDLE_CHANNEL(needle_p_r, R)
CORLITH_NEEDLE_CHANNEL(needle_p_t, T)
CORLITH_NEEDLE_CHANNEL(needle_p_a, A)
CORLITH_NEEDLE_CHANNEL(needle_p_tb, TB)
CORLITH_NEEDLE_CHANNEL(needle_p_rb, RB)
CORLITH_NEEDLE_CHANNEL(needle_p_ab, AB)
#undef CORLITH_NEEDLE_CHANNEL

NeedleVec needle_p_phi(const NeedleBlockCache& c, double xi_re, double xi_im, double wavelength,
                       std::int32_t pol, double nn_re, double nn_im, std::uint64_t channel,
                       double target, double weight, std::span<const double> t, std::size_t s,
                       std::size_t e, std::span<const double> depths) {
    // Repeated here although the coefficient checks it too, because an empty depth list returns
    // before that check is reached.
    CORLITH_ENSURE(channel <= 3, "needle phase channel above 3");
    return channel_vector(c, xi_re, xi_im, wavelength, pol, nn_re, nn_im, NeedleChannel::Phi,
                          channel, target, weight, t, s, e, depths);
}

NeedleVec needle_p_grads_r(const NeedleBlockCache& c, double xi_re, double xi_im,
                           double wavelength, std::int32_t pol, double nn_re, double nn_im,
                           double weight, std::span<const double> t, std::size_t s,
                           std::size_t e, std::span<const double> depths) {
    return channel_vector(c, xi_re, xi_im, wavelength, pol, nn_re, nn_im, NeedleChannel::GradsR,
                          0, 0.0, weight, t, s, e, depths);
}

NeedleVec needle_p_grads_t(const NeedleBlockCache& c, double xi_re, double xi_im,
                           double wavelength, std::int32_t pol, double nn_re, double nn_im,
                           double weight, std::span<const double> t, std::size_t s,
                           std::size_t e, std::span<const double> depths) {
    return channel_vector(c, xi_re, xi_im, wavelength, pol, nn_re, nn_im, NeedleChannel::GradsT,
                          0, 0.0, weight, t, s, e, depths);
}

// ---- multiblock helpers ---------------------------------------------------------

BlockSplit split_coherent_blocks(std::span<const std::int32_t> flags) {
    CORLITH_ENSURE(!flags.empty(), "split_coherent_blocks: empty flag sequence");
    const std::size_t n = flags.size();
    BlockSplit out;
    std::size_t i = 0;
    // Flags 0 0 1 0 0 give the blocks 0 to 2 and 2 to 4: a flagged row ends one block and starts
    // the next. The first and last flags are not read, since those rows bound the stack anyway. A
    // single row yields no block.
    while (i + 1 < n) {
        std::size_t j = i;
        for (;;) {
            if (j + 2 == n) {
                j = n - 1;
                break;
            }
            ++j;
            if (flags[j] != 0) break;
        }
        out.blocks.push_back({i, j});
        // The first member is 1 only for an inner row whose flag is exactly 1, although any
        // non-zero flag ends a block. The end of the stack gets 0.
        out.boundaries.push_back({(j + 1 < n && flags[j] == 1) ? std::size_t{1} : std::size_t{0}, j});
        i = j;
    }
    return out;
}

void cascade_intensity_blocks_inplace(IntensityCascade& acc, const std::array<double, 4>& b,
                                      bool track) {
    // The old totals are copied first, because the update overwrites them while the derivative
    // rows below still need them.
    const double crf = acc.R_front, ctb = acc.T_back, ctf = acc.T_fwd, crb = acc.R_back;
    const double brf = b[0], btb = b[1], btf = b[2], brb = b[3];
    const double den = 1.0 - crb * brf;
    // The inverse sums the endless bounces between the two facing reflectances: for 0.5 and 0.2 it
    // is 1 / 0.9 = 1.11. When both are practically 1 it is set to 0, which drops the bounce and
    // transmission terms instead of dividing by zero.
    const double inv = std::fabs(den) < 2.22e-16 ? 0.0 : 1.0 / den;
    const double inv2 = inv * inv;

    acc.R_front = crf + ctb * brf * ctf * inv;
    acc.T_back = ctb * btb * inv;
    acc.T_fwd = ctf * btf * inv;
    acc.R_back = brb + btb * crb * btf * inv;

    // Each row holds the derivatives of R_front, T_back, T_fwd and R_back by one quantity of an
    // earlier block, and the chain rule carries it through the new block. g3 reaches all four
    // results because the old R_back also sits in the denominator, hence the squared inverse.
    for (auto& g : acc.rows) {
        const double g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
        g[0] = g0 + g1 * brf * ctf * inv + g2 * ctb * brf * inv + g3 * ctb * ctf * brf * brf * inv2;
        g[1] = g1 * btb * inv + g3 * ctb * btb * brf * inv2;
        g[2] = g2 * btf * inv + g3 * ctf * btf * brf * inv2;
        g[3] = g3 * btb * btf * inv2;
    }
    // Appended after the loop, since these rows already refer to the new total and must not be
    // carried through this block again. They are the derivatives by the block's own four
    // intensities in entry order, so if tracking starts with no rows and covers each block, block
    // m owns rows 4m to 4m + 3.
    if (track) {
        acc.rows.push_back({ctb * ctf * inv2, ctb * btb * crb * inv2, ctf * btf * crb * inv2,
                            btb * btf * crb * crb * inv2});
        acc.rows.push_back({0.0, ctb * inv, 0.0, crb * btf * inv});
        acc.rows.push_back({0.0, 0.0, ctf * inv, btb * crb * inv});
        acc.rows.push_back({0.0, 0.0, 0.0, 1.0});
    }
}

IntensityCascade cascade_intensity_blocks(const IntensityCascade& acc,
                                          const std::array<double, 4>& block, bool track) {
    IntensityCascade out;
    // Room for the four rows a tracked step appends is reserved before the copy, to avoid a second
    // allocation. The input cascade stays untouched, so several continuations can start from it.
    out.rows.reserve(acc.rows.size() + 4);
    out.rows = acc.rows;
    out.R_front = acc.R_front;
    out.T_back = acc.T_back;
    out.T_fwd = acc.T_fwd;
    out.R_back = acc.R_back;
    cascade_intensity_blocks_inplace(out, block, track);
    return out;
}

double pick_channel_derivative(ChannelKind kind, std::span<const std::array<double, 4>> rows,
                               std::size_t row) {
    CORLITH_ENSURE(row < rows.size(), "cascade derivative row out of range");
    const auto& g = rows[row];
    switch (kind) {
        case ChannelKind::R: return g[0];
        case ChannelKind::T: return g[2];
        // Absorptance is 1 - R - T, so its derivative is minus the sum of the other two. The front
        // uses columns 0 and 2, the back columns 3 and 1.
        case ChannelKind::A: return -(g[0] + g[2]);
        case ChannelKind::TB: return g[1];
        case ChannelKind::RB: return g[3];
        case ChannelKind::AB: return -(g[3] + g[1]);
    }
    return 0.0;
}

double incoherent_attenuation(cplx n_k, cplx xi, double thickness, double wavelength) {
    const cplx q = cmul(xi, crecip(n_k));
    cplx c = std::sqrt(cplx(1.0, 0.0) - cmul(q, q));
    if (c.imag() < 0.0) c = -c;
    const double k = cmul(n_k, c).imag() * kTwoPi * thickness / wavelength;
    // Intensity falls twice as fast as amplitude, hence the 2. With Im(n cos) = 1e-6, a thickness
    // of 1e6 and a wavelength of 500 in the same unit, k is 0.01257 and the factor 0.975. The
    // lower bound of 0 keeps the factor from exceeding 1.
    return std::exp(-2.0 * std::max(k, 0.0));
}

Result<std::vector<MultiblockHost>> locate_multiblock_hosts(
    std::span<const double> thicknesses, std::span<const std::int32_t> flags,
    std::span<const double> z_grid, std::optional<std::span<const std::uint8_t>> host_mask,
    std::size_t n_layers) {
    CORLITH_ENSURE(n_layers >= 3 && thicknesses.size() >= n_layers - 1 && flags.size() >= n_layers,
                   "block has no host layer");
    const BlockSplit split = split_coherent_blocks(flags.first(n_layers));
    std::vector<MultiblockHost> out;
    out.reserve(z_grid.size());
    // Row n_layers - 2 is the last one above the exit row. As in needle_host_walk, it takes each
    // depth that no earlier row claims, without clamping the offset.
    const std::size_t last = n_layers - 2;
    for (std::size_t i = 0; i < z_grid.size(); ++i) {
        const double z = z_grid[i];
        double c = 0.0;
        std::size_t r = 1;
        for (; r < last; ++r) {
            if (z < c + thicknesses[r]) break;
            c += thicknesses[r];
        }
        MultiblockHost h;
        h.host = r;
        h.offset = z - c;
        // Tested before the mask, so a depth inside a flagged layer fails even if the mask would
        // have excluded that layer. One such depth makes the whole call return an error.
        if (flags[r] != 0)
            return Err{"z_grid[" + std::to_string(i) + "]: host layer " + std::to_string(r) +
                       " is incoherent-flagged; needles inside spacers are not supported"};
        // A mask shorter than the stack excludes the rows it does not cover. The entry is still
        // appended, marked inactive and with no block assigned, so that results keep the order and
        // length of z_grid.
        if (host_mask && (r >= host_mask->size() || (*host_mask)[r] == 0)) {
            h.active = false;
            out.push_back(h);
            continue;
        }
        bool found = false;
        for (std::size_t b = 0; b < split.blocks.size(); ++b) {
            // Both comparisons are strict because neighbouring blocks share their boundary row; a
            // host has to be an inner film of one block.
            if (split.blocks[b].start < r && r < split.blocks[b].end) {
                h.block = b;
                found = true;
                break;
            }
        }
        if (!found)
            return Err{"z_grid[" + std::to_string(i) + "]: host layer " + std::to_string(r) +
                       " lies in no coherent block"};
        out.push_back(h);
    }
    return out;
}

}  // namespace corlith
