/*
 * Folds the demands of a merit specification into weighted targets on an angle-by-wavelength grid,
 * then scores candidate depths in a film stack for inserting a thin needle layer. from_spec
 * deposits each demand at its nearest grid point, using a simulation when one is given to decide
 * which bounds act and where they pull, and divides the summed targets by their weights at the
 * end. The scan lists depths, computes every grid point's contributions into its own row in
 * parallel and adds the rows in point order. Both halves share the angle-major index angle *
 * wavelengths + wavelength, so a fold must be made on the grid it is scanned on.
 */
#include "smatrix/synthesis/needle_pass.hpp"


#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <string>

#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/needle_operator.hpp"

namespace corlith {

namespace {

constexpr double kPiValue = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Fold helpers

// max(v, floor) with a NaN taken as below the floor.
double floor_at(double v, double floor) { return v >= floor ? v : floor; }

// +1 or -1 by the sign bit; NaN stays NaN.
double sign_of(double x) {
    // Returned early because signbit would turn a NaN into an ordinary plus or minus one and hide
    // it from the target computed from it.
    if (std::isnan(x)) return x;
    return std::signbit(x) ? -1.0 : 1.0;
}

// d - 2 pi round(d / 2 pi), rounding half away from zero.
double wrap_phase(double d) { return d - kTwoPi * std::round(d / kTwoPi); }

// The interval xs[lo] < x <= xs[hi] by bisection, for xs[0] < x < xs[n-1].
std::pair<std::size_t, std::size_t> lerp_interval(std::span<const double> xs, double x) {
    // Needs at least two increasing entries. With xs = {400, 500, 600} and x = 500, mid is 1,
    // xs[1] < 500 is false, so hi becomes 1 and the result is (0, 1): a tie belongs to the
    // interval on its left.
    std::size_t lo = 0, hi = xs.size() - 1;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (xs[mid] < x) lo = mid;
        else hi = mid;
    }
    return {lo, hi};
}

// None covers both a missing simulation and a curve the simulation does not hold. Such a demand is
// folded from its own target values alone.
enum class SourceKind { None, Intensity, Absorptance, Complex };

// What a live demand reads of the simulation, at the simulated angle nearest to
// its key group: spans over the simulated wavelengths.
struct DemandSource {
    // The spans point into the simulation's buffers and own nothing, so a source must not outlive
    // the SimCurves it was taken from.
    SourceKind kind = SourceKind::None;
    std::span<const double> row, row2;  // intensity (or R and T of an absorptance)
    std::span<const cplx> amp;          // complex amplitude
    bool front = true;
};

std::span<const double> real_row(const SharedReal& r, std::size_t a, std::size_t nw) {
    // An absent or too short buffer gives an empty span instead of an error, which demand_source
    // turns into SourceKind::None. The product (a + 1) * nw is the length needed for row a to be
    // complete.
    if (!r || r->size() < (a + 1) * nw) return {};
    return std::span<const double>(r->data() + a * nw, nw);
}

std::span<const cplx> complex_row(const SharedComplex& r, std::size_t a, std::size_t nw) {
    if (!r || r->size() < (a + 1) * nw) return {};
    return std::span<const cplx>(r->data() + a * nw, nw);
}

// The stored intensity row of a curve (front Rs..Tu, back RBs..TBu).
std::span<const double> intensity_row(const SimCurves& sim, CurveId c, std::size_t a) {
    // Codes 0 to 5 are the front reflectances and transmittances, stored directly by code; back
    // curves go through back_index. Absorptances have no stored row, so they come back empty and
    // demand_source builds them from two other rows.
    const std::size_t nw = sim.n_wavelengths();
    const std::uint8_t k = curve_code(c);
    if (k <= 5) return real_row(sim.front[k], a, nw);
    if (auto b = back_index(c)) return real_row(sim.back[*b], a, nw);
    return {};
}

DemandSource demand_source(const SimCurves* sim, CurveId c, bool phase, double key_angle) {
    DemandSource src;
    if (!sim || sim->n_wavelengths() == 0) return src;
    // The angle is picked on the simulation's own angle list, which may differ from the fold grid.
    // There is no interpolation between angles, only between wavelengths.
    const std::size_t a = nearest_index(sim->angles ? std::span<const double>(*sim->angles) : std::span<const double>(),
                                        key_angle);
    const std::size_t nw = sim->n_wavelengths();
    src.front = is_front_curve(c);
    if (phase) {
        const std::uint8_t k = curve_code(c);
        std::span<const cplx> row;
        if (k <= 5) row = complex_row(sim->front_complex[k], a, nw);
        else if (auto slot = back_complex_slot(c)) row = complex_row(sim->back_complex[*slot], a, nw);
        // Without a stored amplitude row the kind stays None, so the phase demand is folded as if
        // there were no simulation.
        if (!row.empty()) {
            src.kind = SourceKind::Complex;
            src.amp = row;
        }
        return src;
    }
    // Absorptance: the reflectance and transmittance of the same side and polarisation.
    static constexpr CurveId kAbsorbedFrom[6][2] = {
        {CurveId::Rs, CurveId::Ts},   {CurveId::Rp, CurveId::Tp},   {CurveId::Ru, CurveId::Tu},
        {CurveId::RBs, CurveId::TBs}, {CurveId::RBp, CurveId::TBp}, {CurveId::RBu, CurveId::TBu}};
    int absorbed = -1;
    switch (c) {
        case CurveId::As: absorbed = 0; break;
        case CurveId::Ap: absorbed = 1; break;
        case CurveId::Au: absorbed = 2; break;
        case CurveId::ABs: absorbed = 3; break;
        case CurveId::ABp: absorbed = 4; break;
        case CurveId::ABu: absorbed = 5; break;
        default: break;
    }
    if (absorbed >= 0) {
        auto r = intensity_row(*sim, kAbsorbedFrom[absorbed][0], a);
        auto t = intensity_row(*sim, kAbsorbedFrom[absorbed][1], a);
        // Both rows are required. With only one of them 1 - R - T could not be formed, and the
        // source stays None.
        if (!r.empty() && !t.empty()) {
            src.kind = SourceKind::Absorptance;
            src.row = r;
            src.row2 = t;
        }
        return src;
    }
    auto row = intensity_row(*sim, c, a);
    if (!row.empty()) {
        src.kind = SourceKind::Intensity;
        src.row = row;
    }
    return src;
}

// The reference index of a differential-phase demand at lambda.
double reference_index(const SimCurves& sim, bool front, double lambda) {
    const SharedReal& n = front ? sim.n_front_re : sim.n_back_re;
    // An absent row means index 1. A single value stands for a medium constant over wavelength; a
    // longer row is read on the simulated wavelengths, which is why from_spec checks its length
    // first.
    if (!n || n->empty()) return 1.0;
    if (n->size() == 1) return (*n)[0];
    return clamped_lerp(*sim.wavelengths, *n, lambda);
}

double demand_value(const DemandSource& src, const SimCurves& sim, double lambda,
                    std::optional<double> passes, double angle_deg) {
    std::span<const double> xs(*sim.wavelengths);
    switch (src.kind) {
        case SourceKind::Intensity: return clamped_lerp(xs, src.row, lambda);
        case SourceKind::Absorptance:
            // What is neither reflected nor transmitted: R = 0.3 and T = 0.6 give 0.1. Each row is
            // interpolated by itself before the subtraction.
            return 1.0 - clamped_lerp(xs, src.row, lambda) - clamped_lerp(xs, src.row2, lambda);
        case SourceKind::Complex: {
            // Real and imaginary parts interpolated apart, held at the ends.
            const std::size_t n = xs.size();
            // The amplitude is interpolated, not its phase, because the phase jumps by a full turn
            // at the branch cut. Between unit amplitudes at 179 and -179 degrees the midpoint has
            // phase 180 degrees, whereas averaging the two angles would give 0.
            cplx amp;
            if (lambda <= xs[0]) {
                amp = src.amp[0];
            } else if (lambda >= xs[n - 1]) {
                amp = src.amp[n - 1];
            } else {
                const auto [lo, hi] = lerp_interval(xs, lambda);
                const double f = (lambda - xs[lo]) / (xs[hi] - xs[lo]);
                amp = cplx(src.amp[lo].real() + f * (src.amp[hi].real() - src.amp[lo].real()),
                           src.amp[lo].imag() + f * (src.amp[hi].imag() - src.amp[lo].imag()));
            }
            double phi = std::atan2(amp.imag(), amp.real());
            // A differential phase subtracts the path through a layer of the reference medium as
            // thick as the whole stack. With one pass, normal incidence, index 1, lambda 500 and
            // total_d 250, the term is -2 pi * 250 / 500 = -pi. The sum is not wrapped here;
            // callers wrap the difference when the demand asks for it.
            if (passes) {
                const double n_ref = reference_index(sim, src.front, lambda);
                phi = phi + *passes * std::cos(angle_deg * kPiValue / 180.0) * (-kTwoPi * n_ref / lambda) * sim.total_d;
            }
            return phi;
        }
        case SourceKind::None: break;
    }
    return 0.0;
}

// Where a target deposits: a family pair, or a phase channel.
struct Destination {
    // Both pointers refer into the SpectralInputs being filled, and deposit dereferences both
    // without a check, so from_spec sets the two of them for phase and non-phase demands alike.
    // The channel stays -1 for a non-phase demand, which keeps it out of gain_shift.
    NeedleTargetPair* pair = nullptr;
    NeedleTargetPair* polarised = nullptr;  // the same demand in its polarisation's pair
    int channel = -1;  // 0..3 for a phase demand
};

// Polarisation of a curve: kPolS, kPolP or kPolU (curves come in s, p, u triples).
std::size_t polarisation_of(CurveId c) { return curve_code(c) % 3; }

// Unpolarised curves and absorptances have no single complex amplitude, so they give -1 and
// from_spec refuses the demand. The order here is not the one of family_index: channel 1 is back
// transmission and channel 2 front transmission.
int phase_channel_of(CurveId c) {
    switch (c) {
        case CurveId::Rs: case CurveId::Rp: return 0;
        case CurveId::TBs: case CurveId::TBp: return 1;
        case CurveId::Ts: case CurveId::Tp: return 2;
        case CurveId::RBs: case CurveId::RBp: return 3;
        default: return -1;
    }
}

// The family of a curve in the order r, t, a, rb, tb, ab.
std::size_t family_index(CurveId c) {
    // The number returned indexes family_pair and the first six entries of PolarisedFold::pairs,
    // and collect_active repeats the same order in its table. Changing it means changing all of
    // them together.
    switch (c) {
        case CurveId::Rs: case CurveId::Rp: case CurveId::Ru: return 0;
        case CurveId::Ts: case CurveId::Tp: case CurveId::Tu: return 1;
        case CurveId::As: case CurveId::Ap: case CurveId::Au: return 2;
        case CurveId::RBs: case CurveId::RBp: case CurveId::RBu: return 3;
        case CurveId::TBs: case CurveId::TBp: case CurveId::TBu: return 4;
        default: return 5;
    }
}

NeedleTargetPair& family_pair(SpectralInputs& in, std::size_t family) {
    NeedleTargetPair* pairs[6] = {&in.r, &in.t, &in.a, &in.rb, &in.tb, &in.ab};
    return *pairs[family];
}

const char* transform_text(TargetTransform t) {
    switch (t) {
        case TargetTransform::Linear: return "Linear";
        case TargetTransform::Log: return "Log";
        case TargetTransform::Phase: return "Phase";
        default: return "Complex";
    }
}

struct FoldState {
    // A reference to the result under construction, so the state lives only inside from_spec. The
    // simulation pointer is null when there is none to read; the gain branch of deposit relies on
    // it being set whenever GainTerm::on is.
    SpectralInputs& out;
    std::span<const double> wavelengths;
    const SimCurves* sim;
};

// One deposit (W, t) at lambda on grid row `base`; `gain` carries the
// differential-phase term of a live phase target.
struct GainTerm {
    // All but s are fixed for one target. s is the simulated value at the current point and must
    // be refreshed before every deposit.
    bool on = false;
    double passes = 0.0;
    double cos_k = 0.0;
    bool front = true;
    double s = 0.0;
};

void deposit(FoldState& st, const Destination& dst, std::size_t base, double lambda, double W, double t,
             const GainTerm& g) {
    // Several demands may land on one grid point, so weights and weight-times-target are summed
    // and the division waits until all demands are in. Weights 1 at 0.2 and 3 at 0.6 accumulate to
    // 4 and 2.0, and the final average is 0.5. Merged like this, the slope in the simulated value,
    // the sum of W (s - t), is unchanged.
    const std::size_t k = base + nearest_index(st.wavelengths, lambda);
    dst.pair->weights[k] += W;
    dst.pair->targets[k] += W * t;
    dst.polarised->weights[k] += W;
    dst.polarised->targets[k] += W * t;
    // A differential phase also depends on the total thickness, with slope -passes * 2 pi n_ref
    // cos / lambda. Multiplied by 2 W (s - t), the slope of W (s - t)^2, that gives the amount
    // added here, which belongs to the channel as a whole and not to a grid point.
    if (dst.channel >= 0 && g.on) {
        const double n_ref = reference_index(*st.sim, g.front, lambda);
        st.out.gain_shift[static_cast<std::size_t>(dst.channel)] -=
            W * 2.0 * g.passes * kTwoPi * n_ref * g.cos_k / lambda * (g.s - t);
    }
}

RealBuf zeros(std::size_t n) { return RealBuf(n, 0.0); }

}  // namespace

// ---------------------------------------------------------------------------

double clamped_lerp(std::span<const double> xs, std::span<const double> ys, double x) {
    // xs must increase and ys must be at least as long. Values are held constant outside the range
    // and an empty grid yields 0. For xs = {400, 500}, ys = {0.2, 0.4} and x = 425 the result is
    // 0.2 + 0.25 * 0.2 = 0.25.
    const std::size_t n = xs.size();
    if (n == 0) return 0.0;
    if (x <= xs[0]) return ys[0];
    if (x >= xs[n - 1]) return ys[n - 1];
    const auto [lo, hi] = lerp_interval(xs, x);
    return ys[lo] + (x - xs[lo]) / (xs[hi] - xs[lo]) * (ys[hi] - ys[lo]);
}

const NeedleTargetPair& SpectralInputs::phi(std::size_t c) const {
    // Any index above 2 selects phi3, so callers must keep to 0..3 themselves.
    switch (c) {
        case 0: return phi0;
        case 1: return phi1;
        case 2: return phi2;
        default: return phi3;
    }
}

NeedleTargetPair& SpectralInputs::phi(std::size_t c) {
    // Casting const away is allowed because this overload is only reached through a non-const
    // object; it keeps the channel order in one place.
    return const_cast<NeedleTargetPair&>(static_cast<const SpectralInputs&>(*this).phi(c));
}

Result<SpectralInputs> SpectralInputs::from_spec(const MeritSpec& spec, std::span<const double> angles_deg,
                                                 std::span<const double> wavelengths, const SimCurves* sim,
                                                 std::uint32_t env) {
    // An empty grid leaves a deposit nowhere to land: refuse it before anything is built.
    if (angles_deg.empty() || wavelengths.empty())
        return Err{"needle targets need a non-empty grid: got " + std::to_string(angles_deg.size()) +
                   " angle(s) and " + std::to_string(wavelengths.size()) + " wavelength(s)"};
    const std::size_t nw = wavelengths.size();
    // Checked multiplication: a wrapped product would allocate short buffers that later deposits
    // would write past.
    const auto n_points = checked_mul(angles_deg.size(), nw);
    if (!n_points) return Err{"needle targets: the grid has more points than can be addressed"};
    // Ten target-weight pairs and two colour-gradient rows: 22 values per grid point.
    constexpr std::size_t kBucketsPerPoint = 22;
    require_memory("needle targets of " + std::to_string(angles_deg.size()) + " angles x " + std::to_string(nw) +
                       " wavelengths",
                   *n_points, kBucketsPerPoint * sizeof(double), "grid points");

    // Checked up front so that reference_index may pair the index row with the simulated
    // wavelengths without looking again. An absent row has length 0 and is refused unless the
    // simulated grid is empty too.
    if (sim) {
        const std::size_t snw = sim->n_wavelengths();
        const std::pair<const char*, const SharedReal*> refs[2] = {{"n_front_re", &sim->n_front_re},
                                                                   {"n_back_re", &sim->n_back_re}};
        for (const auto& [name, row] : refs) {
            const std::size_t len = *row ? (*row)->size() : 0;
            if (len != 1 && len != snw)
                return Err{std::string(name) + " has length " + std::to_string(len) + ", but the grid has " +
                           std::to_string(snw) + " wavelengths - supply length 1 (constant medium) or " +
                           std::to_string(snw)};
        }
    }
    // A simulation without wavelengths is treated as none at all. From here on only live_sim is
    // read, so a non-null pointer means there is a wavelength grid to interpolate on.
    const SimCurves* live_sim = sim && sim->n_wavelengths() > 0 && sim->wavelengths ? sim : nullptr;

    SpectralInputs out;
    for (NeedleTargetPair* p : {&out.r, &out.t, &out.a, &out.rb, &out.tb, &out.ab, &out.phi0, &out.phi1,
                                &out.phi2, &out.phi3}) {
        p->targets = zeros(*n_points);
        p->weights = zeros(*n_points);
    }
    out.grads_r = zeros(*n_points);
    out.grads_t = zeros(*n_points);
    // Folds made here always carry the split by polarisation, next to the merged pairs. The merged
    // set holds the same deposits again, so a reader must use one or the other, never their sum.
    PolarisedFold& pol = out.polarised.emplace();
    for (auto& family : pol.pairs)
        for (NeedleTargetPair& p : family) {
            p.targets = zeros(*n_points);
            p.weights = zeros(*n_points);
        }
    for (auto& family : pol.grads)
        for (RealBuf& g : family) g = zeros(*n_points);
    FoldState st{out, wavelengths, live_sim};

    for (const MeritTarget& tg : spec.targets) {
        // Demands of other environments are skipped, not refused; one spec is folded once per
        // environment.
        if (tg.env_idx != env) continue;
        const KeyGroup& key = spec.keys.at(tg.key_idx);
        const CurveId c = key.curve;
        Destination dst;
        if (tg.phase) {
            dst.channel = phase_channel_of(c);
            if (dst.channel < 0) return Err{std::string("phase demand on ") + curve_text(c) + ": no S-matrix element"};
            if (tg.transform != TargetTransform::Linear && tg.transform != TargetTransform::Phase)
                return Err{std::string("phase demands need linear/phase normalization; got ") +
                           transform_text(tg.transform)};
            dst.pair = &out.phi(static_cast<std::size_t>(dst.channel));
            // The ten pair rows are the six families followed by the four phase channels, hence
            // the offset of 6. The second index is s, p or u.
            dst.polarised = &pol.pairs[6 + static_cast<std::size_t>(dst.channel)][polarisation_of(c)];
        } else {
            if (tg.transform != TargetTransform::Linear)
                return Err{std::string("needle pass requires linear-normalized targets; got ") +
                           transform_text(tg.transform)};
            dst.pair = &family_pair(out, family_index(c));
            dst.polarised = &pol.pairs[family_index(c)][polarisation_of(c)];
        }
        // Start of the row for the nearest grid angle. With angles {0, 30, 60}, a key angle of 40
        // and 5 wavelengths, the row is 1 and base is 5.
        const std::size_t base = nearest_index(angles_deg, key.angle) * nw;
        const DemandSource src = demand_source(live_sim, c, tg.phase, key.angle);
        const bool live = src.kind != SourceKind::None;
        // Only the Phase transform compares modulo a full turn. With a normalisation factor of 1,
        // a simulated -3.1 against a target of 3.1 differs by -6.2, which wraps to about 0.083, so
        // the two count as close. A linear phase demand keeps the plain difference.
        const bool wrap = tg.phase && tg.transform == TargetTransform::Phase;
        auto diff = [&](double d) { return wrap ? wrap_phase(d) : d; };
        GainTerm gain;
        // The thickness slope needs a simulated value to form the error, so without a live source
        // the channel gets no gain shift.
        if (dst.channel >= 0 && live && tg.differential_passes) {
            gain.on = true;
            gain.passes = *tg.differential_passes;
            gain.cos_k = std::cos(key.angle * kPiValue / 180.0);
            gain.front = src.front;
        }

        // A target carries its own wavelengths, and its curves are read on them. Only the deposit
        // moves a point to the nearest wavelength of the fold grid.
        const std::span<const double> own_wl(*tg.wavelengths);
        const std::span<const double> own_y(*tg.normalized);
        const std::span<const double> own_tol(*tg.tolerances);
        const std::span<const double> own_band =
            tg.band ? std::span<const double>(*tg.band) : std::span<const double>();
        const double nf = tg.norm_factor;
        const std::size_t n = tg.points();
        auto read = [&](std::span<const double> ys, double lambda) { return clamped_lerp(own_wl, ys, lambda); };
        // A missing band reads as 0, and negative or NaN entries are lifted to 0, so a test for hb
        // > 0 is enough to know whether a band applies.
        auto band_at = [&](double lambda) {
            return own_band.empty() ? 0.0 : floor_at(read(own_band, lambda), 0.0);
        };
        // Dereferences live_sim, so it may be called only when live is true; a source other than
        // None implies the pointer is set.
        auto value_at = [&](double lambda) {
            return demand_value(src, *live_sim, lambda, tg.differential_passes, key.angle);
        };

        // Pointwise demand: each of its wavelengths gives its own residual, unlike the integral
        // case below.
        if (!tg.integral) {
            const double count_norm = tg.count_norm.value_or(1.0);
            for (std::size_t p = 0; p < n; ++p) {
                const double lambda = own_wl[p];
                const double y = read(own_y, lambda);
                const double tol = floor_at(read(own_tol, lambda), 1e-300);
                const double hb = band_at(lambda);
                // Targets are stored in the units of the simulated curve, so the normalised y is
                // divided by the factor here. The square of the factor returns in W, since (s nf -
                // y)^2 equals nf^2 (s - y / nf)^2.
                double t = y / nf;
                double divisor = tol * tol;
                double s = 0.0;
                // Without a live source nothing is known about which side of a bound the design is
                // on, so every kind is folded as a plain pull towards y with its tolerance.
                if (live) {
                    s = value_at(lambda);
                    const double d = diff(s * nf - y);
                    bool skip = false;
                    // A acts only while the value is below y and B only while it is above; a
                    // satisfied bound deposits nothing, so it neither pulls nor dilutes the
                    // average at its grid point.
                    switch (tg.kind) {
                        case TargetKind::E: break;
                        case TargetKind::A: skip = d >= 0.0; break;
                        case TargetKind::B: skip = d <= 0.0; break;
                        // Inside the half-width the demand is met and dropped. Outside, the target
                        // is the nearer edge, so the pull fades to zero on reaching it: with y =
                        // 0.5, h = 0.1, factor 1 and a simulated 0.8, d is 0.3 and t becomes 0.6.
                        // The tolerance serves as half-width when no band is set.
                        case TargetKind::R: {
                            const double h = hb > 0.0 ? hb : tol;
                            if (std::fabs(d) <= h) skip = true;
                            else t = (y + h * sign_of(d)) / nf;
                            break;
                        }
                        // Unlike R, this kind keeps pulling inside the band, but with the band as
                        // its scale: a band of 0.1 gives a divisor of 0.01. Outside, the scale is
                        // the tolerance again and the target is the band's edge. Without a band it
                        // behaves like E.
                        case TargetKind::C:
                            if (hb > 0.0) {
                                if (std::fabs(d) <= hb) divisor = hb * hb;
                                else t = (y + hb * sign_of(d)) / nf;
                            }
                            break;
                    }
                    if (skip) continue;
                }
                // count_norm spreads the weight over the points when the spec supplies it.
                // Otherwise it is 1 and each point counts in full.
                const double W = nf * nf * tg.weight / (divisor * count_norm);
                gain.s = s;
                deposit(st, dst, base, lambda, W, t, gain);
            }
            continue;
        }

        // Integral: one residual, the mean difference, shared by every point.
        if (n == 0) continue;
        const double dn = static_cast<double>(n);
        // The tolerance and band of an integral demand are the means over its points, and the kind
        // tests below compare them with the mean difference.
        double ysum = 0.0, tolsum = 0.0, bandsum = 0.0;
        for (std::size_t p = 0; p < n; ++p) {
            const double lambda = own_wl[p];
            ysum += read(own_y, lambda);
            tolsum += floor_at(read(own_tol, lambda), 1e-300);
            bandsum += band_at(lambda);
        }
        const double ybar = ysum / dn;
        const double taubar = floor_at(tolsum / dn, 1e-300);
        const double beta = bandsum / dn;
        // Plain uses the target curve itself and is the only mode without a simulation. Centred
        // pulls the mean to the mean target, Shifted pulls it to the edge of the band, and Skip
        // deposits nothing because the demand is already met.
        enum class Mode { Plain, Centred, Shifted, Skip } mode = Mode::Plain;
        double divisor = taubar * taubar, shift_h = 0.0, D = 0.0, sbar = 0.0;
        std::vector<double> s_values;
        if (live) {
            // The values are kept because each point's target below is built relative to its own
            // simulated value, which also saves reading the curve twice.
            s_values.resize(n);
            double dsum = 0.0, ssum = 0.0;
            for (std::size_t p = 0; p < n; ++p) {
                const double lambda = own_wl[p];
                s_values[p] = value_at(lambda);
                dsum += diff(s_values[p] * nf - read(own_y, lambda));
                ssum += s_values[p];
            }
            D = dsum / dn;
            sbar = ssum / dn;
            mode = Mode::Centred;
            // The same case split as for single points, applied once to the mean difference D, so
            // the points of the demand are all kept or all dropped together.
            switch (tg.kind) {
                case TargetKind::E: break;
                case TargetKind::A: if (D >= 0.0) mode = Mode::Skip; break;
                case TargetKind::B: if (D <= 0.0) mode = Mode::Skip; break;
                case TargetKind::R: {
                    const double h = beta > 0.0 ? beta : taubar;
                    if (std::fabs(D) <= h) mode = Mode::Skip;
                    else {
                        mode = Mode::Shifted;
                        shift_h = h;
                    }
                    break;
                }
                case TargetKind::C:
                    if (beta > 0.0) {
                        if (std::fabs(D) <= beta) divisor = beta * beta;
                        else {
                            mode = Mode::Shifted;
                            shift_h = beta;
                        }
                    }
                    break;
            }
        }
        if (mode == Mode::Skip) continue;
        // One factor of dn comes from the square of the mean. The other cancels the dn multiplied
        // into the targets below, so each point ends up with 1 / dn of the mean's slope.
        const double W = tg.weight * nf * nf / (divisor * (dn * dn));
        for (std::size_t p = 0; p < n; ++p) {
            const double lambda = own_wl[p];
            double t;
            // Targets are chosen so that every point shows the same error, dn times that of the
            // mean. With factor 1, values 0.4 and 0.6 and mean target 0.3, the mean error is 0.2
            // and the Centred targets are 0.0 and 0.2, each 0.4 below its value. With a band of
            // 0.05 the excess is 0.15 and the Shifted targets are 0.1 and 0.3.
            switch (mode) {
                case Mode::Centred: t = s_values[p] - dn * (sbar - ybar / nf); break;
                case Mode::Shifted: t = s_values[p] - dn * sign_of(D) * (std::fabs(D) - shift_h) / nf; break;
                default: t = read(own_y, lambda) / nf; break;
            }
            // Only read when the gain term is on, which requires a live source; the zero is a
            // filler for the other case.
            gain.s = live ? s_values[p] : 0.0;
            deposit(st, dst, base, lambda, W, t, gain);
        }
    }

    // Turns the summed W t into the weighted mean target. Points without weight keep their zero
    // target and avoid a division by zero. This must run once, after the last deposit, because
    // deposit adds to undivided sums.
    auto average = [&](NeedleTargetPair& p) {
        for (std::size_t k = 0; k < *n_points; ++k)
            if (p.weights[k] > 0.0) p.targets[k] /= p.weights[k];
    };
    for (NeedleTargetPair* p : {&out.r, &out.t, &out.a, &out.rb, &out.tb, &out.ab, &out.phi0, &out.phi1,
                                &out.phi2, &out.phi3})
        average(*p);
    for (auto& family : pol.pairs)
        for (NeedleTargetPair& p : family) average(p);

    for (const ColorDemand& cd : spec.color_demands) {
        if (cd.env_idx != env) continue;
        const KeyGroup& key = spec.keys.at(cd.key_idx);
        const CurveId c = key.curve;
        const std::uint8_t code = curve_code(c);
        if (code > 5) continue;  // only front reflectance and transmittance carry colour
        const std::size_t base = nearest_index(angles_deg, key.angle) * nw;
        // Colour is linearised around the simulated spectrum, so without a simulation or a stored
        // row the demand leaves the gradient rows untouched.
        if (!live_sim) continue;
        const std::size_t a = nearest_index(std::span<const double>(*live_sim->angles), key.angle);
        const auto row = intensity_row(*live_sim, c, a);
        if (row.empty()) continue;
        auto lin = linearize_color_objective(cd, row, *live_sim->wavelengths);
        if (!lin) return Err{std::string("color fold (") + curve_text(c) + "): " + lin.error()};
        const bool reflect = code <= 2;
        const double f = (c == CurveId::Ru || c == CurveId::Tu) ? 0.5 : 1.0;
        RealBuf& grads = reflect ? out.grads_r : out.grads_t;
        RealBuf& polarised = pol.grads[reflect ? 0 : 1][polarisation_of(c)];
        // m counts simulated wavelengths, so each is mapped to the nearest wavelength of the fold
        // grid. Where the simulated grid is finer, several entries fall on one point and add up;
        // gradients are summed and not averaged like the targets.
        for (const auto& [m, g] : lin->gradient) {
            const std::size_t k = base + nearest_index(wavelengths, (*live_sim->wavelengths)[m]);
            grads[k] += f * g;
            polarised[k] += f * g;
        }
    }
    return out;
}

Result<FoldedNeedleInputs> fold_environment_inputs(const MeritSpec& spec, std::span<const double> angles_deg,
                                                   std::span<const double> wavelengths) {
    // Folds every environment without a simulation: bounds are taken as plain targets, integral
    // demands use their own curves, and no colour gradient or gain shift is added. The grid, the
    // sines of the angles and a clone of the spec are kept beside the folds.
    FoldedNeedleInputs f;
    f.wavelengths.assign(wavelengths.begin(), wavelengths.end());
    f.sin_theta.reserve(angles_deg.size());
    for (double theta : angles_deg) f.sin_theta.push_back(std::sin(theta * kPiValue / 180.0));
    for (std::size_t e = 0; e < spec.n_envs; ++e) {
        // Environments are folded in index order, so inputs[e] belongs to environment e. The first
        // failure ends the whole fold.
        auto in = SpectralInputs::from_spec(spec, angles_deg, wavelengths, nullptr, static_cast<std::uint32_t>(e));
        if (!in) return Err{in.error()};
        f.inputs.push_back(std::move(*in));
    }
    f.spec = clone_merit_spec(spec);
    f.angles_deg.assign(angles_deg.begin(), angles_deg.end());
    return f;
}

Result<SpectralInputs> build_needle_targets(const MeritSpec& spec, std::span<const double> angles_deg,
                                            std::span<const double> wavelengths, const SimCurves* sim) {
    // Environment 0 alone is folded below, so a spec with more would silently lose the demands of
    // the others.
    if (spec.n_envs != 1)
        return Err{"build_needle_targets: the spec carries " + std::to_string(spec.n_envs) +
                   " environments - it folds a single-environment spec: compile one spec per environment and "
                   "fold each against that environment's own simulation"};
    return SpectralInputs::from_spec(spec, angles_deg, wavelengths, sim, 0);
}

// ---------------------------------------------------------------------------
// Needle scan

namespace {

// What one locus costs over a needle step: the locus (held by the step and
// again by the scan), its depth, its value and its slot in one per-point row.
constexpr std::size_t kLocusBytes = 2 * sizeof(NeedleLocus) + 3 * sizeof(double);

// Positions of film j: loci k = 1 .. n-1 with n = trunc(d / step) saturated to
// the signed 32-bit range (NaN gives 0).
std::size_t film_steps(double d, double step) {
    // A film of 10 with step 3 gives 3.33, hence n = 3 and loci at 3 and 6. Stopping at n - 1
    // keeps the last locus strictly inside the film even when the step divides it exactly:
    // thickness 9 gives the same two. A film thinner than two steps has no interior locus.
    const double q = d / step;
    if (std::isnan(q)) return 0;
    // Converting a double beyond the integer's range is undefined, so huge and infinite quotients
    // are caught before the cast.
    if (q >= static_cast<double>(INT32_MAX)) return static_cast<std::size_t>(INT32_MAX);
    if (q <= 0.0) return 0;
    return static_cast<std::size_t>(std::trunc(q));
}

bool film_scanned(std::span<const LayerSpec> films, std::span<const Span> spans, std::size_t j) {
    const LayerSpec& f = films[j];
    // Written as a negated comparison so that a NaN thickness is rejected with the zero and
    // negative ones.
    if (!(f.thickness > 0.0) || !f.needle) return false;
    // Spans are expected in order of their end, so the first one ending beyond j is the one looked
    // up. It must have exactly one row from bulk_start to its end. A film past the last span, or
    // with no spans at all, counts as an ordinary film.
    if (!spans.empty() && j < spans.back().end) {
        for (const Span& s : spans)
            if (s.end > j) return s.end - s.bulk_start == 1;
    }
    return true;
}

// A film whose outer face may take a seed: scanned, and a span of its own, so
// the seed's new film never cuts into a film expanded over several rows.
bool face_film(std::span<const LayerSpec> films, std::span<const Span> spans, std::size_t j) {
    // Stricter than film_scanned: the span as a whole must be one row, whereas interior loci only
    // ask that for the part from bulk_start on.
    if (!film_scanned(films, spans, j)) return false;
    if (spans.empty() || j >= spans.back().end) return true;
    for (const Span& s : spans)
        if (s.end > j) return s.rows() == 1;
    return false;
}

// A hand-made pair acts on every branch the scan runs, each with its own value.
constexpr std::size_t kPolBoth = 3;

// The needle channels in the order a point adds them.
struct ActiveChannel {
    NeedleChannel ch;
    std::uint64_t phase_channel;
    // For a colour channel the target is 0 and unused weight semantics do not apply: weight holds
    // the gradient value itself. phase_channel means something only for NeedleChannel::Phi and is
    // 0 otherwise.
    double target;
    double weight;
    std::size_t pol;  // kPolS, kPolP, kPolU or kPolBoth
};

struct ScanScratch {
    // Working buffers reused from point to point within one chunk of work, so that a point seldom
    // allocates. They must not be shared between threads, since scan_point overwrites all of them.
    std::vector<cplx> column;
    NeedleBlockCache cache[2];
    std::vector<ActiveChannel> active;
    std::vector<NeedleChannelCoef> coefs;
    // Runs parallel to coefs and points into active, so active must stay unchanged from the moment
    // this is filled until the branch has been summed.
    std::vector<const ActiveChannel*> coef_of;
};

unsigned channel_entries(NeedleChannel ch, const NeedleChannelCoef& k) {
    // Bit mask of the amplitude derivatives a channel reads: 1 for front reflection, 2 for back
    // transmission, 4 for front transmission, 8 for back reflection. An absorptance needs both of
    // its side, 1 + 4 = 5 at the front and 2 + 8 = 10 at the back.
    switch (ch) {
        case NeedleChannel::R: case NeedleChannel::GradsR: return 1u;
        case NeedleChannel::T: case NeedleChannel::GradsT: return 4u;
        case NeedleChannel::A: return 5u;
        case NeedleChannel::Phi: return 1u << k.entry;
        case NeedleChannel::TB: return 2u;
        case NeedleChannel::RB: return 8u;
        case NeedleChannel::AB: return 10u;
    }
    // Reached only by a value outside the enumeration cases above; asking for all four entries
    // leaves none out.
    return 0xFu;
}

// The demands active at point q, in the order a point adds them: r, t, a, tb,
// rb, ab, colour R, colour T, phases 0..3 (each split s, p, u when the fold
// carries its polarisations).
void collect_active(const SpectralInputs& d, std::size_t q, std::vector<ActiveChannel>& active) {
    active.clear();
    auto demand = [&](NeedleChannel ch, std::uint64_t pc, const NeedleTargetPair& p, std::size_t pol) {
        const double wt = p.weights[q];
        // Only an exact zero is left out. The negated comparison lets a NaN weight through, so it
        // shows up in the result instead of vanishing.
        if (!(wt == 0.0)) active.push_back({ch, pc, p.targets[q], wt, pol});
    };
    auto grads = [&](NeedleChannel ch, const RealBuf& g, std::size_t pol) {
        if (!(g[q] == 0.0)) active.push_back({ch, 0, 0.0, g[q], pol});
    };
    // Families in scan order with their index in the fold's order r, t, a, rb, tb, ab.
    static constexpr std::pair<NeedleChannel, std::size_t> kFamilies[6] = {
        {NeedleChannel::R, 0}, {NeedleChannel::T, 1},  {NeedleChannel::A, 2},
        {NeedleChannel::TB, 4}, {NeedleChannel::RB, 3}, {NeedleChannel::AB, 5}};
    // The split pairs replace the merged ones here. Reading both would count every deposit twice.
    if (d.polarised) {
        const PolarisedFold& f = *d.polarised;
        for (const auto& [ch, i] : kFamilies)
            for (std::size_t pol = 0; pol < 3; ++pol) demand(ch, 0, f.pairs[i][pol], pol);
        for (std::size_t pol = 0; pol < 3; ++pol) grads(NeedleChannel::GradsR, f.grads[0][pol], pol);
        for (std::size_t pol = 0; pol < 3; ++pol) grads(NeedleChannel::GradsT, f.grads[1][pol], pol);
        for (std::uint64_t c = 0; c < 4; ++c)
            for (std::size_t pol = 0; pol < 3; ++pol) demand(NeedleChannel::Phi, c, f.pairs[6 + c][pol], pol);
        return;
    }
    const NeedleTargetPair* pairs[6] = {&d.r, &d.t, &d.a, &d.rb, &d.tb, &d.ab};
    for (const auto& [ch, i] : kFamilies) demand(ch, 0, *pairs[i], kPolBoth);
    grads(NeedleChannel::GradsR, d.grads_r, kPolBoth);
    grads(NeedleChannel::GradsT, d.grads_t, kPolBoth);
    for (std::uint64_t c = 0; c < 4; ++c) demand(NeedleChannel::Phi, c, d.phi(c), kPolBoth);
}

// The coefficient of demand `a` in branch b, or nothing when the demand does not
// act on that branch. A demand on one polarisation's curve carries the whole
// slope of its term in its own branch; an unpolarised one is half of each
// branch's, both with the error of the mean value.
std::optional<NeedleChannelCoef> branch_coefficient(const ScanScratch& sc, std::int32_t b, const ActiveChannel& a) {
    const NeedleBlockCache& cache = sc.cache[b];
    if (a.pol == kPolBoth) return needle_channel_coefficient(cache, b, a.ch, a.phase_channel, a.target, a.weight);
    // The error of an unpolarised demand is that of the mean: with branch values 0.2 and 0.4 and
    // target 0.25, both branches use 0.3 - 0.25 = 0.05. This needs both caches filled, even if
    // only one branch is summed. Channels without a value have no mean to form and take the
    // ordinary path.
    if (a.pol == kPolU) {
        if (!channel_has_value(a.ch))
            return needle_channel_coefficient(cache, b, a.ch, a.phase_channel, a.target, a.weight);
        const double mean = 0.5 * (needle_channel_value(sc.cache[0], 0, a.ch) + needle_channel_value(sc.cache[1], 1, a.ch));
        return needle_channel_coefficient_at(cache, b, a.ch, mean, a.target, a.weight);
    }
    // A demand on one polarisation acts in that branch alone. It gets double the weight passed for
    // an unpolarised demand, whose term is spread over two branches.
    if (a.pol != static_cast<std::size_t>(b)) return std::nullopt;
    return needle_channel_coefficient(cache, b, a.ch, a.phase_channel, a.target, 2.0 * a.weight);
}

// The host row of each depth as needle_host_walk finds it, for depths that
// mostly come in increasing order: the walk goes on from where the previous
// depth stopped (the rows it passed lie above every later depth too, and the
// running sum of their thicknesses is the same), and starts over when a depth
// goes back. A scan over the whole stack costs one pass over the rows instead
// of one per depth.
class HostCursor {
public:
    HostCursor(std::span<const double> t, std::size_t start_idx, std::size_t end_idx)
        : t_(t), start_(start_idx), end_(end_idx) { reset(); }

    std::pair<std::size_t, double> locate(double z) {
        // Negated so that a NaN depth also restarts the walk, as does the depth following it;
        // otherwise a NaN left in last_z_ could leave the cursor at a wrong row.
        if (!(z >= last_z_)) reset();
        last_z_ = z;
        // Host rows are start_ + 1 to end_ - 1, and a depth on a boundary belongs to the row
        // below. With rows of 10 and 20, z = 10 gives the second row at offset 0. The last row has
        // no upper limit, so z = 30 gives that row at offset 20, its lower face.
        for (; h_ + 1 < end_; ++h_) {
            if (z < above_ + t_[h_]) return {h_, z - above_};
            above_ += t_[h_];
        }
        return {end_ - 1, z - above_};
    }

private:
    void reset() {
        // The row before the first host row is not a host, and depth 0 is the top of row start_ +
        // 1. The last depth is set to minus infinity so that any ordinary depth counts as going
        // forward.
        h_ = start_ + 1;
        above_ = 0.0;
        last_z_ = -std::numeric_limits<double>::infinity();
    }

    std::span<const double> t_;
    std::size_t start_, end_, h_ = 0;
    double above_ = 0.0, last_z_ = 0.0;
};

// Adds the contributions of grid point q to `row` (one value per depth), branch
// s then p, channels in the order collect_active gives. Each depth's terms are
// added to it in that order, so the row is the element-wise sum of the channel
// functions' vectors in that order.
void scan_point(const NeedleBlockScanInputs& in, std::span<const double> z, std::size_t q, ScanScratch& sc,
                double* row) {
    const std::size_t nw = in.wavls.size(), nl = in.n_layers;
    // Undoes the angle-major index: with 5 wavelengths, q = 7 is angle 1 and wavelength 2.
    const std::size_t w = q % nw, ai = q / nw;
    const double lam = in.wavls[w];
    const double s = in.sin_theta_arr[ai];
    collect_active(*in.inputs, q, sc.active);
    // Leaves before the transfer calculation, so a grid point without demands costs almost
    // nothing.
    if (sc.active.empty()) return;
    sc.column.resize(nl);
    // The index cache holds interleaved real and imaginary parts, all layers of one wavelength
    // together; one column of it is unpacked here.
    for (std::size_t k = 0; k < nl; ++k)
        sc.column[k] = cplx(in.n_stack_cache[2 * (w * nl + k)], in.n_stack_cache[2 * (w * nl + k) + 1]);
    const cplx nn = in.needle_n_per_wav[w];
    // The transverse component n sin(theta) is taken from row 0, the entrance medium. It is
    // conserved through plane layers, so this one value serves every row and the needle as well.
    const double xi_re = sc.column[0].real() * s, xi_im = sc.column[0].imag() * s;

    const bool on[2] = {in.calc_s, in.calc_p};
    // An unpolarised demand reads the values of both branches.
    bool both = false;
    for (const ActiveChannel& a : sc.active) both = both || a.pol == kPolU;
    // A branch that is switched off is still prepared when an unpolarised demand needs its value
    // for the mean, but it adds nothing to the row because the next loop skips it. Both caches
    // must be ready before that loop starts.
    for (std::int32_t b = 0; b < 2; ++b)
        if (on[b] || both)
            precompute_needle_block_into(sc.cache[b], in.start_idx, in.end_idx, sc.column, in.thicknesses,
                                         in.rough_vals, in.rough_types, lam, xi_re, xi_im, b);
    for (std::int32_t b = 0; b < 2; ++b) {
        if (!on[b]) continue;
        const NeedleBlockCache& cache = sc.cache[b];
        sc.coefs.clear();
        sc.coef_of.clear();
        unsigned entries = 0;
        for (const ActiveChannel& a : sc.active) {
            auto k = branch_coefficient(sc, b, a);
            // A demand of the other polarisation yields no coefficient. coefs and coef_of are
            // filled together, so one index serves both.
            if (!k) continue;
            sc.coefs.push_back(*k);
            sc.coef_of.push_back(&a);
            entries |= channel_entries(a.ch, *k);
        }
        if (sc.coefs.empty()) continue;
        const NeedleSlab slab = needle_slab(xi_re, xi_im, nn.real(), nn.imag(), b, lam);
        // No row has this index, so the first depth always computes a coupling. Later depths in
        // the same host row reuse it, since it depends on the row and the branch but not on the
        // offset.
        std::size_t coupled_row = static_cast<std::size_t>(-1);
        NeedleCoupling coupling{};
        HostCursor cursor(in.thicknesses, in.start_idx, in.end_idx);
        for (std::size_t i = 0; i < z.size(); ++i) {
            const auto [h, off] = cursor.locate(z[i]);
            if (h != coupled_row) {
                coupling = needle_coupling(cache, slab, h, b);
                coupled_row = h;
            }
            // The union of entries covers all active channels, so one derivative per depth serves
            // every term in the loop below.
            const auto der = needle_amplitude_derivative_coupled(cache, coupling, h, off, entries);
            double acc = row[i];
            for (std::size_t c = 0; c < sc.coefs.size(); ++c) {
                // A vanishing phase amplitude contributes a zero vector.
                if (sc.coefs[c].zero) continue;
                acc += needle_channel_term(sc.coefs[c], sc.coef_of[c]->ch, der);
            }
            row[i] = acc;
        }
    }
}

}  // namespace

Result<std::vector<NeedleLocus>> needle_scan_positions(std::span<const LayerSpec> films,
                                                       std::span<const Span> spans, double scan_step_nm,
                                                       OuterFaces faces) {
    // A NaN step fails this test as well. It goes through fault and not the returned error, so
    // callers have to check the step beforehand.
    if (!(scan_step_nm > 0.0)) fault("scan_step_nm must be positive");
    const bool top = faces.top && !films.empty() && face_film(films, spans, 0);
    const bool bottom = faces.bottom && !films.empty() && face_film(films, spans, films.size() - 1);
    // Count first, with checked arithmetic: a tiny step must be refused before
    // anything of its size is allocated.
    const std::string asked = "scan_step_nm = " + fmt_plain(scan_step_nm) + " is too small";
    // This pass must apply the same rules as the one that fills the list. For films of 10 and 4,
    // step 3 and both faces allowed, it counts 2 for the faces and 2 for the first film, matching
    // loci at z = 0, 3, 6 and 14.
    std::size_t count = std::size_t{top} + std::size_t{bottom};
    for (std::size_t j = 0; j < films.size(); ++j) {
        if (!film_scanned(films, spans, j)) continue;
        const std::size_t n = film_steps(films[j].thickness, scan_step_nm);
        // Films with fewer than two steps have no interior locus; skipping them also keeps n - 1
        // from wrapping when n is 0.
        if (n < 2) continue;
        const auto sum = checked_add(count, n - 1);
        if (!sum) throw MemoryRefused(asked + ": its candidate depths need more memory than this machine has");
        count = *sum;
    }
    require_memory(asked, count, kLocusBytes, "candidate depths");
    std::vector<NeedleLocus> loci;
    loci.reserve(count);
    // The top face goes first and the bottom face after the last film's interior loci, so z never
    // decreases along the list. HostCursor relies on that for its single pass.
    if (top) loci.push_back({0, 0.0, 0.0});
    double z0 = 0.0;
    for (std::size_t j = 0; j < films.size(); ++j) {
        const double d = films[j].thickness;
        if (film_scanned(films, spans, j)) {
            const std::size_t n = film_steps(d, scan_step_nm);
            for (std::size_t k = 1; k < n; ++k) {
                // Computed as a product and not by repeated addition, so rounding errors do not
                // build up over a thick film.
                const double depth = static_cast<double>(k) * scan_step_nm;
                loci.push_back({j, depth, z0 + depth});
            }
        }
        if (bottom && j + 1 == films.size()) loci.push_back({j, d, z0 + d});
        // Films that are not scanned still take up depth, so their thickness is added as well.
        z0 += d;
    }
    return loci;
}

bool is_face_locus(const NeedleLocus& locus, std::span<const LayerSpec> films) {
    // Interior loci lie strictly inside their film.
    return locus.film_idx < films.size() &&
           (locus.depth_into_layer_nm == 0.0 || locus.depth_into_layer_nm == films[locus.film_idx].thickness);
}

std::vector<double> locus_depths(std::span<const NeedleLocus> loci) {
    std::vector<double> z;
    z.reserve(loci.size());
    for (const NeedleLocus& l : loci) z.push_back(l.z);
    return z;
}

Result<NeedleBlockScan> scan_needle_block(const NeedleBlockScanInputs& in, std::span<const LayerSpec> films,
                                          std::span<const Span> spans, double scan_step_nm) {
    // Depths are measured from the top of films[0], while the scan counts from row start_idx + 1
    // of the block, so the films must line up with the host rows in order and thickness.
    auto loci = needle_scan_positions(films, spans, scan_step_nm, in.faces);
    if (!loci) return Err{loci.error()};
    return scan_needle_loci(in, std::move(*loci));
}

Result<NeedleBlockScan> scan_needle_loci(const NeedleBlockScanInputs& in, std::vector<NeedleLocus> loci) {
    // All sizes are checked here once, because scan_point indexes the arrays without any test.
    // Callers bringing their own loci get the same checks.
    const std::size_t nw = in.wavls.size(), na = in.sin_theta_arr.size();
    if (nw == 0 || na == 0) return Err{"empty spectral/angular grid"};
    const auto cache_len = checked_mul(2, in.n_layers, nw);
    if (!cache_len || in.n_stack_cache.size() != *cache_len) return Err{"n_stack_cache layout mismatch"};
    if (in.thicknesses.size() != in.n_layers || in.rough_types.size() != in.n_layers ||
        in.rough_vals.size() != in.n_layers)
        return Err{"per-layer array length mismatch"};
    CORLITH_ENSURE(in.inputs != nullptr, "needle scan without folded inputs");
    const SpectralInputs& d = *in.inputs;
    const auto n_points = checked_mul(na, nw);
    if (!n_points) return Err{"fold buckets must be angle-major na*nw"};
    for (const NeedleTargetPair* p : {&d.r, &d.t, &d.a, &d.rb, &d.tb, &d.ab, &d.phi0, &d.phi1, &d.phi2, &d.phi3})
        if (p->targets.size() != *n_points || p->weights.size() != *n_points)
            return Err{"fold buckets must be angle-major na*nw"};
    if (d.polarised)
        for (const auto& family : d.polarised->pairs)
            for (const NeedleTargetPair& p : family)
                if (p.targets.size() != *n_points || p.weights.size() != *n_points)
                    return Err{"fold buckets must be angle-major na*nw"};
    if (d.grads_r.size() != *n_points || d.grads_t.size() != *n_points)
        return Err{"fold grad buckets must be angle-major na*nw"};
    if (d.polarised)
        for (const auto& family : d.polarised->grads)
            for (const RealBuf& g : family)
                if (g.size() != *n_points) return Err{"fold grad buckets must be angle-major na*nw"};
    if (in.needle_n_per_wav.size() != nw) return Err{"needle_n_per_wav must have one index per wavelength"};
    // Both end rows lie outside the host range and must exist in the stack, so at least one row
    // has to stand between them.
    if (!(in.start_idx < in.end_idx && in.end_idx < in.n_layers)) return Err{"invalid block range"};
    if (in.end_idx < in.start_idx + 2) return Err{"block must contain at least one host layer"};

    NeedleBlockScan out;
    out.loci = std::move(loci);
    const std::size_t nz = out.loci.size();
    // No candidate depth is a valid result with empty values, not an error, and it returns before
    // the polarisation flags are looked at. It also keeps nz out of the division below.
    if (nz == 0) return out;
    if (!in.calc_s && !in.calc_p) return Err{"no polarization branch enabled"};
    const std::vector<double> z = locus_depths(out.loci);
    out.p_values.assign(nz, 0.0);

    // Points run on the pool in batches whose rows are then added to P in point
    // order: the sum never depends on how the pool split the batch, and a batch
    // stays within a fixed memory budget whatever the grid.
    constexpr std::size_t kBatchBytes = std::size_t{64} << 20;
    // With 1000 loci a row takes 8000 bytes, so a batch holds 8388 points, or the whole grid if
    // that is smaller. A row larger than the budget gives a quotient of 0, and the lower bound
    // then runs one point at a time.
    const std::size_t batch = std::clamp<std::size_t>(kBatchBytes / (nz * sizeof(double)), 1, *n_points);
    std::vector<double> rows(batch * nz);
    for (std::size_t first = 0; first < *n_points; first += batch) {
        const std::size_t count = std::min(batch, *n_points - first);
        // scan_point adds to what the row holds, and the buffer is used again for each batch, so
        // it has to be cleared first. The last batch may be shorter, and only its part is touched.
        std::fill(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count * nz), 0.0);
        parallel_chunks(count, 2, [&](std::size_t lo, std::size_t hi) {
            // One scratch per chunk keeps the workers apart. Each point writes only its own row,
            // so no locking is needed.
            ScanScratch sc;
            for (std::size_t i = lo; i < hi; ++i) scan_point(in, z, first + i, sc, rows.data() + i * nz);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const double* r = rows.data() + i * nz;
            for (std::size_t k = 0; k < nz; ++k) out.p_values[k] += r[k];
        }
    }
    return out;
}

}  // namespace corlith
