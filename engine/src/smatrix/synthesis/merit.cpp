/*
 * Holds the demands of a design merit and scores simulated spectra against them. Keys and demands
 * enter a spec through checked push calls, so the scoring code can index keys and read arrays
 * without testing them again. For each environment and key, scoring picks the nearest simulated
 * angle, finds the stored row or builds it from others, looks it up at the target's wavelengths
 * and hands weighted residuals to a sink. One sink appends them to a vector and the other sums
 * their squares, so both results come from the same walk. A missing curve is reported by its code,
 * and separate checks judge the grids.
 */
#include "smatrix/synthesis/merit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/format.hpp"
#include "smatrix/coherent_block.hpp"

namespace corlith {

// ---------------------------------------------------------------------------
// Vocabulary

namespace {

// The position in this table is the curve's code, and the code arithmetic further down depends on
// it: 0 to 8 are the front side, 9 to 17 the back, and within a side come R, T and A, each as s,
// p, u. Reordering the entries would silently redirect rows.
constexpr const char* kCurveTexts[kCurveCount] = {
    "Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "As", "Ap", "Au",
    "RBs", "RBp", "RBu", "TBs", "TBp", "TBu", "ABs", "ABp", "ABu",
};

}  // namespace

std::optional<CurveId> parse_curve_id(std::string_view text) {
    // The match is exact and case-sensitive, so "rs" yields no curve.
    for (std::size_t i = 0; i < kCurveCount; ++i)
        if (text == kCurveTexts[i]) return static_cast<CurveId>(i);
    return std::nullopt;
}

const char* curve_text(CurveId c) {
    CORLITH_ENSURE(curve_code(c) < kCurveCount, "curve_text: invalid curve code");
    return kCurveTexts[curve_code(c)];
}

bool curve_has_phase(CurveId c) {
    switch (c) {
        // Just the s and p amplitudes of R and T have a phase. An unpolarised curve is a mean of
        // two intensities and an absorptance is a difference of intensities, so neither has one.
        case CurveId::Rs: case CurveId::Rp: case CurveId::Ts: case CurveId::Tp:
        case CurveId::RBs: case CurveId::RBp: case CurveId::TBs: case CurveId::TBp:
            return true;
        default:
            return false;
    }
}

bool simulation_fills(CurveId c, bool phase) {
    // This is narrower than what visit_group can read, which also takes back rows and complex
    // reflection rows when the simulation holds them. Rs is filled as an intensity, for example,
    // but not as a phase.
    if (!is_front_curve(c)) return false;
    if (phase) return c == CurveId::Ts || c == CurveId::Tp;
    return true;
}

std::optional<TargetKind> parse_target_kind(std::string_view text) {
    // The length is tested first, so an empty text never reaches text[0] and a longer word is not
    // accepted for its first letter.
    if (text.size() != 1) return std::nullopt;
    switch (text[0]) {
        case 'e': return TargetKind::E;
        case 'a': return TargetKind::A;
        case 'b': return TargetKind::B;
        case 'r': return TargetKind::R;
        case 'c': return TargetKind::C;
        default: return std::nullopt;
    }
}

std::optional<TargetTransform> parse_target_transform(std::string_view text) {
    if (text == "linear") return TargetTransform::Linear;
    if (text == "log") return TargetTransform::Log;
    if (text == "phase") return TargetTransform::Phase;
    if (text == "complex") return TargetTransform::Complex;
    return std::nullopt;
}

std::optional<std::size_t> back_index(CurveId c) {
    // Codes 9 to 14 are the back R and T rows, so RBs (9) gives 0 and TBu (14) gives 5. Back
    // absorptances have no row of their own and give nothing.
    const std::uint8_t k = curve_code(c);
    if (k >= 9 && k <= 14) return static_cast<std::size_t>(k - 9);
    return std::nullopt;
}

std::optional<std::size_t> back_complex_slot(CurveId c) {
    // These slots are packed without gaps for the unpolarised curves, so they differ from
    // back_index: TBs is slot 2 here but index 3 there.
    switch (c) {
        case CurveId::RBs: return 0;
        case CurveId::RBp: return 1;
        case CurveId::TBs: return 2;
        case CurveId::TBp: return 3;
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// The spec

std::uint32_t MeritSpec::add_key(double angle, CurveId curve) {
    // The returned index is what targets and colour demands carry as key_idx. Equal pairs are not
    // merged: adding the same angle and curve twice gives two keys that are scored as separate
    // groups.
    keys.push_back({angle, curve});
    return static_cast<std::uint32_t>(keys.size() - 1);
}

// Every check runs before the spec is touched, so a refused target leaves it unchanged. The
// readers rely on what is established here: valid key and environment indexes, equal array
// lengths, increasing wavelengths and non-null arrays.
Status MeritSpec::push_target(MeritTarget t) {
    if (t.env_idx >= n_envs)
        return Err{fmt::format("MeritTarget env_idx={} but the spec has {} environment(s)", t.env_idx, n_envs)};
    const std::size_t wl = t.points();
    // A null array counts as length 0, so a target without any points passes the length check and
    // gets empty arrays at the end.
    const std::size_t nt = t.normalized ? t.normalized->size() : 0;
    const std::size_t nx = t.tolerances ? t.tolerances->size() : 0;
    if (wl != nt || wl != nx)
        return Err{fmt::format("MeritTarget length mismatch: wl={} targets={} tols={}", wl, nt, nx)};
    // The lookup reads a target's points in one forward pass over the grid, so
    // a point below its predecessor would read another point's row.
    for (std::size_t i = 1; i < wl; ++i) {
        const double prev = (*t.wavelengths)[i - 1];
        const double w = (*t.wavelengths)[i];
        if (!(w > prev))
            return Err{fmt::format("wavelengths must be strictly increasing (got {} after {} at index {})",
                                   fmt_plain(w), fmt_plain(prev), i)};
    }
    // A tolerance divides its point's difference: zero gives an infinite merit
    // and NaN a NaN one, either of which silently stalls every run.
    for (std::size_t i = 0; i < nx; ++i) {
        const double x = (*t.tolerances)[i];
        if (!(x > 0.0))
            return Err{fmt::format("tolerances must be > 0 (got {} at index {})", fmt_plain(x), i)};
    }
    // The band is optional as a whole but not in part: it is either empty, which scoring reads as
    // a half-width of 0 at each point, or it has one entry per wavelength.
    if (t.band_points() != 0 && t.band_points() != wl)
        return Err{fmt::format("MeritTarget band mismatch: wl={} band={}", wl, t.band_points())};
    // This must come before the curve is read from keys just below.
    if (t.key_idx >= keys.size())
        return Err{fmt::format("key_idx {} out of range ({} keys registered)", t.key_idx, keys.size())};
    const CurveId c = keys[t.key_idx].curve;
    if (t.phase && !curve_has_phase(c))
        return Err{fmt::format("phase demand on {}: absorption/unpolarized curves have no phase", curve_text(c))};
    // The phase difference never applies norm_factor, so another factor would be ignored without
    // notice. Writing the test as a negated comparison also refuses NaN.
    if (t.transform == TargetTransform::Phase && !(std::fabs(t.norm_factor - 1.0) <= 1e-12))
        return Err{fmt::format("phase transform needs norm_factor == 1 (got {}); pass raw values",
                               fmt_plain(t.norm_factor))};
    if (t.differential_passes) {
        if (!t.phase) return Err{"differential_passes without phase: PD demands are phase-only"};
        if (!finite_nonneg(*t.differential_passes))
            return Err{fmt::format("differential passes must be finite and >= 0 (got {})",
                                   fmt_plain(*t.differential_passes))};
    }
    if (!finite_nonneg(t.weight))
        return Err{fmt::format("weight must be finite and >= 0 (got {})", fmt_plain(t.weight))};
    // count_norm divides the weight under a square root in score_points, hence strictly positive
    // and finite.
    if (t.count_norm) {
        if (!(std::isfinite(*t.count_norm) && *t.count_norm > 0.0))
            return Err{fmt::format("count_norm must be finite and > 0 (got {})", fmt_plain(*t.count_norm))};
        if (t.integral) return Err{"integral targets reject count_norm (the mean already is one)"};
    }
    // Arrays are never null inside a spec, so readers need no checks.
    if (!t.wavelengths) t.wavelengths = share(RealBuf{});
    if (!t.normalized) t.normalized = share(RealBuf{});
    if (!t.tolerances) t.tolerances = share(RealBuf{});
    if (!t.band) t.band = share(RealBuf{});
    targets.push_back(std::move(t));
    return ok_status();
}

// Changes the environment count if neither the recorded roster nor an existing demand contradicts
// it. On an error n_envs keeps its old value.
Status MeritSpec::set_n_envs(std::size_t n) {
    if (n == 0) return Err{"MeritSpec: n_envs must be >= 1"};
    if (!roster.empty() && n != roster.size()) {
        std::string names;
        for (std::size_t i = 0; i < roster.size(); ++i) {
            if (i) names += ", ";
            names += roster[i];
        }
        return Err{fmt::format("MeritSpec: n_envs={} contradicts the recorded roster of {} ({}) - set the roster "
                               "instead",
                               n, roster.size(), names)};
    }
    // The largest environment index in use sets the smallest count allowed: with a demand on
    // environment 2, n must be at least 3.
    bool any = false;
    std::uint32_t m = 0;
    for (const MeritTarget& t : targets) {
        any = true;
        m = std::max(m, t.env_idx);
    }
    for (const ColorDemand& d : color_demands) {
        any = true;
        m = std::max(m, d.env_idx);
    }
    if (any && n <= m)
        return Err{fmt::format("MeritSpec: n_envs={} would orphan a demand already registered against environment {}",
                               n, m)};
    n_envs = n;
    return ok_status();
}

Status MeritSpec::set_roster(const std::vector<std::string>& names) {
    if (names.empty())
        return Err{"MeritSpec: the environment roster must be non-empty (leave it unset to keep the count check)"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) return Err{fmt::format("MeritSpec: roster[{}] is empty", i)};
        // Comparing with the earlier names is enough, since each pair is met once, when its later
        // member is reached.
        for (std::size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) return Err{"MeritSpec: duplicate roster name " + quote_text(names[i])};
    }
    // The count goes through set_n_envs before the names are stored, so a refusal leaves both the
    // count and the roster as they were.
    if (Status st = set_n_envs(names.size()); !st) return st;
    roster = names;
    return ok_status();
}

// Both indexes are checked on entry because visit_group and grid_coverage_warnings use them later
// without a test.
Status MeritSpec::push_color_demand(ColorDemand d) {
    if (d.env_idx >= n_envs)
        return Err{fmt::format("ColorDemand env_idx={} but the spec has {} environment(s)", d.env_idx, n_envs)};
    if (d.key_idx >= keys.size())
        return Err{fmt::format("key_idx {} out of range ({} keys registered)", d.key_idx, keys.size())};
    color_demands.push_back(std::move(d));
    return ok_status();
}

std::size_t MeritSpec::n_residuals() const {
    // An upper bound on what scoring emits, since visit_group skips targets that lie wholly off
    // the grid. One colour demand, one integral target and one target of 5 points count as 1 + 1 +
    // 5 = 7.
    std::size_t n = color_demands.size();
    for (const MeritTarget& t : targets) n += t.integral ? 1 : t.points();
    return n;
}

// The lists are copied, but the arrays inside the targets are held by shared pointers to constant
// data, so the clone and the original keep using the same arrays.
MeritSpec clone_merit_spec(const MeritSpec& spec) { return spec; }

std::optional<UnfilledCurve> first_unfilled_curve(const MeritSpec& spec) {
    // Colour demands are not examined, just targets, and the index returned is the position in
    // spec.targets.
    for (std::size_t i = 0; i < spec.targets.size(); ++i) {
        const MeritTarget& t = spec.targets[i];
        const CurveId c = spec.keys[t.key_idx].curve;
        if (!simulation_fills(c, t.phase)) return UnfilledCurve{i, c, t.phase};
    }
    return std::nullopt;
}

SimCurves new_sim_curves(RealBuf angles, RealBuf wavelengths, double total_d) {
    SimCurves s;
    s.angles = share(std::move(angles));
    s.wavelengths = share(std::move(wavelengths));
    // Both surrounding media start as a constant index of 1, sharing one array. A length of 1 is
    // accepted by env_sims_problem for any grid, so it needs no resizing when the wavelengths
    // change.
    s.n_front_re = share(RealBuf{1.0});
    s.n_back_re = s.n_front_re;
    s.total_d = total_d;
    return s;
}

// ---------------------------------------------------------------------------
// Residuals

std::size_t nearest_index(std::span<const double> values, double x) {
    // A full scan, so the values need no order. The strict comparison keeps the earlier of two
    // equally near values: 15 between 10 and 20 gives the index of 10 if that comes first. An
    // empty list gives 0, which the caller must not use as an index without a check.
    std::size_t best = 0;
    double best_d = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double d = std::fabs(values[i] - x);
        if (i == 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

namespace {

constexpr double kRadPerDeg = 0.017453292519943295;
// Intensities are raised to this before the logarithm, so a reflectance of 0 scores as -12 instead
// of minus infinity.
constexpr double kLogFloor = 1e-12;

// A simulated intensity row of one angle: one stored row, or the mean of the s
// and p rows, or 1 - R - T over such rows.
struct RowSource {
    // The pointers borrow the simulation's buffers and are already moved to the chosen angle, so
    // they are indexed by wavelength alone and are valid only while those buffers live.
    const double* r1 = nullptr;  // first (or only) row
    const double* r2 = nullptr;  // second row averaged with the first (unpolarised)
    const double* t1 = nullptr;  // transmittance rows of an absorptance
    const double* t2 = nullptr;
    bool absorptance = false;
};

// A null second row means the first already is the wanted curve.
inline double mean_or_one(const double* a, const double* b, std::size_t i) {
    return b ? 0.5 * (a[i] + b[i]) : a[i];
}

// The run of angle a of a stored row, or null when the row is absent or too
// short to hold that run.
template <class T>
const T* run_of(const std::shared_ptr<const Buffer<T>>& row, std::size_t a, std::size_t nw) {
    // Rows are stored angle after angle, nw values each. With nw = 4, angle 2 covers entries 8 to
    // 11, so the row must hold at least 12 values.
    if (!row) return nullptr;
    if (row->size() < (a + 1) * nw) return nullptr;
    return row->data() + a * nw;
}

// Codes 6 to 8 and 15 to 17 are absorptances, which are not stored but derived in choose_source.
const SharedReal* stored_row(const SimCurves& sim, std::uint8_t code) {
    if (code <= 5) return &sim.front[code];
    if (code >= 9 && code <= 14) return &sim.back[code - 9];
    return nullptr;
}

// One intensity channel (R or T, any polarisation, either side) at angle a.
// Unpolarised channels fall back to the mean of their s and p rows.
bool intensity_source(const SimCurves& sim, std::uint8_t code, std::size_t a, std::size_t nw, const double*& first,
                      const double*& second) {
    // A stored row takes precedence, also for an unpolarised channel; the mean of s and p is the
    // fallback when that row is absent or too short.
    const SharedReal* own = stored_row(sim, code);
    if (own) {
        if (const double* p = run_of(*own, a, nw)) {
            first = p;
            second = nullptr;
            return true;
        }
    }
    const bool unpolarised = code == 2 || code == 5 || code == 11 || code == 14;
    if (!unpolarised) return false;
    // For u channels the s and p rows sit two and one codes below, so 5 (Tu) reads 3 and 4. These
    // codes all have a slot in stored_row, so the dereference never meets null.
    const double* s = run_of(*stored_row(sim, static_cast<std::uint8_t>(code - 2)), a, nw);
    const double* p = run_of(*stored_row(sim, static_cast<std::uint8_t>(code - 1)), a, nw);
    if (!s || !p) return false;
    first = s;
    second = p;
    return true;
}

bool choose_source(const SimCurves& sim, CurveId c, std::size_t a, std::size_t nw, RowSource& src) {
    // For code 16 (ABp), local is 7, side is 9 and pol is 1, so the absorptance is built from
    // codes 10 (RBp) and 13 (TBp). Either one missing makes the whole source fail.
    const std::uint8_t code = curve_code(c);
    const std::uint8_t local = code % 9;  // position within its side
    const std::uint8_t side = code - local;
    if (local >= 6) {  // absorptance: R and T of the same side and polarisation
        const std::uint8_t pol = local - 6;
        src.absorptance = true;
        return intensity_source(sim, side + pol, a, nw, src.r1, src.r2) &&
               intensity_source(sim, side + 3 + pol, a, nw, src.t1, src.t2);
    }
    return intensity_source(sim, code, a, nw, src.r1, src.r2);
}

const cplx* complex_source(const SimCurves& sim, CurveId c, std::size_t a, std::size_t nw) {
    const std::uint8_t code = curve_code(c);
    // The front complex rows are indexed directly by curve code, while the back ones use the
    // packed slots.
    if (code == 0 || code == 1 || code == 3 || code == 4) return run_of(sim.front_complex[code], a, nw);
    if (auto slot = back_complex_slot(c)) return run_of(sim.back_complex[*slot], a, nw);
    return nullptr;
}

std::size_t nearest_angle(const SimCurves& sim, double angle) {
    // A simulation without angles gives index 0; run_of then decides whether a row is long enough
    // to be read there.
    return nearest_index(sim.angles ? std::span<const double>(*sim.angles) : std::span<const double>(), angle);
}

// Forward-moving linear lookup on the simulated grid.
struct Lookup {
    const double* sim = nullptr;
    std::size_t n = 0;
    // Index of the first grid point that is not below the target's first wavelength.
    std::size_t l = 0;
    // True when the target's wavelengths are the grid's own from l on, so values are read by
    // position and no interpolation rounding enters.
    bool direct = false;
};

// The cursor j belongs to the caller and moves only forward, so successive calls on one cursor
// must come with non-decreasing wavelengths. The grid must have at least one point, since last is
// n - 1.
template <class V, class Get>
[[gnu::always_inline]] inline V interp_at(const Lookup& lk, double lam, std::size_t i, std::size_t& j, Get&& get) {
    if (lk.direct) return get(lk.l + i);
    const double* s = lk.sim;
    const std::size_t last = lk.n - 1;
    while (j < last && lam > s[j + 1]) ++j;
    // Beyond either end the edge value is held instead of extrapolated. In between, with a grid of
    // 400, 410, 420 and lam 412.5, j stops at 1 and the result is a quarter of the way from value
    // 1 to value 2.
    if (j >= last) return get(last);
    if (lam < s[j]) return get(j);
    const double s0 = s[j], s1 = s[j + 1];
    // Two nearly equal grid points would make the division below blow up, so the left value is
    // taken.
    if (std::fabs(s1 - s0) < 1e-14) return get(j);
    const V v0 = get(j);
    return v0 + (lam - s0) / (s1 - s0) * (get(j + 1) - v0);
}

// Every arm is computed before the choice, so the choices compile to selects:
// the side a point falls on is data, and a branch on it would mispredict.
inline double kind_value(TargetKind kind, double o, double x, double n) {
    // Here o is the signed difference from the target, x the tolerance and n the half-width of the
    // band, 0 if there is none. The result is signed for some kinds, but the merit uses its
    // square.
    switch (kind) {
        case TargetKind::E: return o / x;
        // Penalises one side only: with a tolerance of 0.01, o = -0.02 gives -2 and o = 0.02 gives
        // 0. Kind B mirrors this.
        case TargetKind::A: {
            const double q = o / x;
            return o < 0.0 ? q : 0.0;
        }
        case TargetKind::B: {
            const double q = o / x;
            return o > 0.0 ? q : 0.0;
        }
        case TargetKind::R: {
            // Without a band, the tolerance itself serves as the half-width. With n = 0.03 and x =
            // 0.01, a difference of 0.05 gives (0.05 - 0.03) / 0.01 = 2, and anything up to 0.03
            // gives 0.
            const double half = n > 0.0 ? n : x;
            const double a = std::fabs(o);
            const double q = (a - half) / x;
            return a <= half ? 0.0 : q;
        }
        case TargetKind::C: {
            const double a = std::fabs(o);
            // Inside the band the value grows linearly to 1 at the edge, and outside it continues
            // from exactly 1, so there is no jump. With n = 0.02 and x = 0.01, o = 0.05 gives e =
            // 3 and a value of about 3.16.
            const double e = (a - n) / x;
            const double outside = std::sqrt(e * e + 1.0);
            // With n = 0 this is infinite or NaN, which does no harm because the last line then
            // picks plain.
            const double inside = o / n;
            const double plain = o / x;
            const double banded = n >= a ? inside : outside;
            return n > 0.0 ? banded : plain;
        }
    }
    return 0.0;
}

template <TargetTransform Tr>
inline double transformed_difference(double h, double w, double f) {
    // The factor scales the simulated value and never the target, so a log target must be given as
    // an already scaled log10 value: h = 0.001 and f = 1 compare -3 with w.
    if constexpr (Tr == TargetTransform::Log) {
        return std::log10(std::fmax(h, kLogFloor)) * f - w;
    } else if constexpr (Tr == TargetTransform::Phase) {
        // Taking off the nearest whole number of turns leaves a difference of at most half a turn.
        // For h = 3.1 and w = -3.1, the raw 6.2 becomes about -0.083.
        const double d = h - w;
        return d - std::round(d / kTwoPi) * kTwoPi;
    } else {
        return h * f - w;
    }
}

// Scores one target against its source, appending its residuals.
// One loop per transform, so that only log targets call a function per point.
// The sink is taken and handed back by value, so that a summing sink keeps its
// running sum in a register for the whole target.
template <TargetTransform Tr, class Value, class Sink>
[[gnu::always_inline]] inline Sink score_points(const MeritTarget& t, const Lookup& lk, double key_angle, const SimCurves& sim, bool front,
                  Value& value_at, Sink out) {
    const std::size_t m = t.points();
    const double* wl = t.wavelengths->data();
    const double* w = t.normalized->data();
    const double* x = t.tolerances->data();
    const double* band = t.band->data();
    const std::size_t nb = t.band->size();
    const double p = t.count_norm ? *t.count_norm : 1.0;
    // The root is taken because residuals are squared later: weight 4 with count_norm 16 gives k =
    // 0.5, so each squared residual is scaled by 4 / 16.
    const double k = std::sqrt(t.weight / p);

    // The equivalent-medium reference of a differential phase demand.
    const SharedReal& ref_row = front ? sim.n_front_re : sim.n_back_re;
    const bool differential = t.differential_passes.has_value();
    const double cos_a = differential ? std::cos(key_angle * kRadPerDeg) : 0.0;
    const double q = differential ? *t.differential_passes : 0.0;

    // Both cursors start at the front of the grid for each target, because the next target may
    // begin at a shorter wavelength.
    std::size_t cursor = 0, ref_cursor = 0;
    double sum_o = 0.0, sum_x = 0.0, sum_n = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double lam = wl[i];
        double h = value_at(lam, i, cursor);
        if (differential) {
            double n_ref;
            // A single value is a constant medium; otherwise the row needs one value per grid
            // wavelength. residuals_multi and merit_multi check this first, so a direct caller of
            // group_residuals must keep the rule itself.
            if (ref_row->size() == 1) {
                n_ref = (*ref_row)[0];
            } else {
                const double* r = ref_row->data();
                n_ref = interp_at<double>(lk, lam, i, ref_cursor, [r](std::size_t idx) { return r[idx]; });
            }
            // Subtracts the phase of q passes through the same total thickness of the reference
            // medium. With n_ref = 1, normal incidence, lam = 500, total_d = 1000 and q = 1 that
            // is 4 pi. Both lengths must be in the same unit.
            h = h + n_ref * -kTwoPi * cos_a / lam * q * sim.total_d;
        }
        const double o = transformed_difference<Tr>(h, w[i], t.norm_factor);
        const double n = i < nb ? band[i] : 0.0;
        // An integral target averages the differences before the kind is applied, so deviations of
        // opposite sign cancel: 0.02 and -0.02 give a mean of 0. It emits one residual however
        // many points it has.
        if (t.integral) {
            sum_o += o;
            sum_x += x[i];
            sum_n += n;
        } else {
            out(kind_value(t.kind, o, x[i], n) * k);
        }
    }
    if (t.integral) {
        const double dm = static_cast<double>(m);
        // The floor keeps the divisor above zero if the mean tolerance underflows. The point count
        // is at least 1 here, as visit_group skips empty targets.
        const double xm = std::fmax(sum_x / dm, 1e-300);
        out(kind_value(t.kind, sum_o / dm, xm, sum_n / dm) * k);
    }
    return out;
}

template <class Value, class Sink>
Sink score_target(const MeritTarget& t, const Lookup& lk, double key_angle, const SimCurves& sim, bool front,
                  Value&& value_at, Sink out) {
    switch (t.transform) {
        case TargetTransform::Log:
            return score_points<TargetTransform::Log>(t, lk, key_angle, sim, front, value_at, out);
        case TargetTransform::Phase:
            return score_points<TargetTransform::Phase>(t, lk, key_angle, sim, front, value_at, out);
        default:
            return score_points<TargetTransform::Linear>(t, lk, key_angle, sim, front, value_at, out);
    }
}

// The residuals of one key group, each handed to out(value) in order.
template <class Sink>
std::uint8_t visit_group(const MeritSpec& spec, const SimCurves& sim, std::uint32_t key_idx, std::uint32_t env_idx,
                         Sink& out) {
    // Emits the targets of this key and environment in spec order, then its colour demands. On a
    // missing curve it stops and returns the code, but residuals already handed to the sink stay
    // there.
    const KeyGroup& key = spec.keys[key_idx];
    const CurveId c = key.curve;
    const std::uint8_t code = curve_code(c);
    const std::size_t nw = sim.n_wavelengths();
    const std::size_t a = nearest_angle(sim, key.angle);
    const double* sim_wl = nw ? sim.wavelengths->data() : nullptr;

    for (const MeritTarget& t : spec.targets) {
        if (t.key_idx != key_idx || t.env_idx != env_idx) continue;

        // The source is resolved before the skips below, so an absent curve is reported even for a
        // target that would emit nothing.
        RowSource src;
        const cplx* zrow = nullptr;
        if (t.phase) {
            zrow = complex_source(sim, c, a, nw);
            if (!zrow) return code;
        } else if (!choose_source(sim, c, a, nw, src)) {
            return code;
        }

        const std::size_t m = t.points();
        // Guards the reads of the first and last entries that follow, on both the target and the
        // grid.
        if (m == 0 || nw == 0) continue;
        const double* wl = t.wavelengths->data();
        // A target wholly beyond one end contributes nothing, neither a residual nor a penalty.
        if (wl[0] > sim_wl[nw - 1] || sim_wl[0] > wl[m - 1]) continue;

        Lookup lk;
        lk.sim = sim_wl;
        lk.n = nw;
        lk.l = static_cast<std::size_t>(std::lower_bound(sim_wl, sim_wl + nw, wl[0]) - sim_wl);
        // For a grid of 400, 410, 420, 430 and a target of 410, 420, l is 1 and the bytes agree,
        // so points 0 and 1 read entries 1 and 2. The length test comes first so that the
        // comparison cannot run past the grid.
        lk.direct = lk.l + m <= nw && std::memcmp(sim_wl + lk.l, wl, m * sizeof(double)) == 0;

        if (t.phase) {
            // The sink was passed by value, so the returned copy must be stored back; without this
            // a SquareSum would lose the target's share.
            out = score_target(
                t, lk, key.angle, sim, is_front_curve(c),
                [&](double lam, std::size_t i, std::size_t& cur) __attribute__((always_inline)) {
                    // The complex value is interpolated first and its phase taken afterwards.
                    // Halfway between phases 3.1 and -3.1 of equal magnitude this gives about pi,
                    // where averaging the angles would give 0.
                    const cplx z = interp_at<cplx>(lk, lam, i, cur, [zrow](std::size_t idx) { return zrow[idx]; });
                    return std::atan2(z.imag(), z.real());
                },
                out);
        } else {
            out = score_target(
                t, lk, key.angle, sim, is_front_curve(c),
                [&](double lam, std::size_t i, std::size_t& cur) __attribute__((always_inline)) {
                    const double r = interp_at<double>(
                        lk, lam, i, cur, [&src](std::size_t idx) { return mean_or_one(src.r1, src.r2, idx); });
                    if (!src.absorptance) return r;
                    // R and T are looked up separately, on one cursor.
                    std::size_t same = cur;
                    const double tr = interp_at<double>(
                        lk, lam, i, same, [&src](std::size_t idx) { return mean_or_one(src.t1, src.t2, idx); });
                    return 1.0 - r - tr;
                },
                out);
        }
    }

    if (spec.color_demands.empty()) return kCurvesPresent;
    for (const ColorDemand& d : spec.color_demands) {
        if (d.key_idx != key_idx || d.env_idx != env_idx) continue;
        // Colour is computed from front reflectances and transmittances only.
        if (code > 5) return code;
        const double* first = nullptr;
        const double* second = nullptr;
        if (!intensity_source(sim, code, a, nw, first, second)) return code;
        std::span<const double> spectrum;
        // Declared outside the branch because spectrum may view it until the residual has been
        // computed.
        RealBuf mean;
        if (second) {
            mean.resize(nw);
            for (std::size_t i = 0; i < nw; ++i) mean[i] = 0.5 * (first[i] + second[i]);
            spectrum = std::span<const double>(mean);
        } else {
            spectrum = std::span<const double>(first, nw);
        }
        // Colour takes the whole simulated grid, not a target's wavelengths. A failure here is
        // reported with the same code as a missing curve.
        auto lin = linearize_color_objective(d, spectrum, std::span<const double>(sim_wl, nw), false);
        if (!lin) return code;
        out(lin->residual);
    }
    return kCurvesPresent;
}

struct Appender {
    // A pointer, so the copies of the sink made while scoring all append to the same vector.
    RealBuf* out;
    void operator()(double r) { out->push_back(r); }
};

// The merit's share of a key group: the sum of its squared residuals, in order.
struct SquareSum {
    // Kept inside the object, so a copy carries its own total and has to be handed back.
    double sum = 0.0;
    void operator()(double r) { sum += r * r; }
};

}  // namespace

std::uint8_t group_residuals(const MeritSpec& spec, const SimCurves& sim, std::uint32_t key_idx,
                             std::uint32_t env_idx, RealBuf& out) {
    // Appends without clearing, so several groups can share one vector. If the result is not
    // kCurvesPresent, out may already hold part of the group.
    Appender append{&out};
    return visit_group(spec, sim, key_idx, env_idx, append);
}

std::optional<std::string> env_sims_problem(const MeritSpec& spec, std::span<const SimCurves> sims,
                                            std::string_view label) {
    if (sims.size() != spec.n_envs)
        return fmt::format("MeritSpec::{}: {} simulation(s) for {} environment(s) - every environment must be "
                           "solved, or demands tagged with the missing one would score against nothing",
                           label, sims.size(), spec.n_envs);
    for (const SimCurves& s : sims) {
        const std::size_t nw = s.n_wavelengths();
        const std::pair<const char*, const SharedReal*> refs[2] = {{"n_front_re", &s.n_front_re},
                                                                   {"n_back_re", &s.n_back_re}};
        for (const auto& [name, row] : refs) {
            // A null reference row counts as length 0, which passes only when the grid is empty
            // too.
            const std::size_t len = *row ? (*row)->size() : 0;
            if (len != 1 && len != nw)
                return fmt::format("{} has length {}, but the grid has {} wavelengths - supply length 1 (constant "
                                   "medium) or {}",
                                   name, len, nw, nw);
        }
    }
    return std::nullopt;
}

void check_env_sims(const MeritSpec& spec, std::span<const SimCurves> sims, std::string_view label) {
    if (auto problem = env_sims_problem(spec, sims, label)) fault(*problem);
}

std::uint8_t residuals_multi(const MeritSpec& spec, std::span<const SimCurves> sims, RealBuf& out) {
    check_env_sims(spec, sims, "residuals_multi");
    out.clear();
    out.reserve(spec.n_residuals());
    // The order is environment, then key, then the demands within a key, so it need not follow the
    // order in spec.targets. The first missing curve ends the walk and leaves out partly filled.
    for (std::size_t e = 0; e < sims.size(); ++e) {
        for (std::size_t k = 0; k < spec.keys.size(); ++k) {
            const std::uint8_t st = group_residuals(spec, sims[e], static_cast<std::uint32_t>(k),
                                                    static_cast<std::uint32_t>(e), out);
            if (st != kCurvesPresent) return st;
        }
    }
    return kCurvesPresent;
}

double merit_multi(const MeritSpec& spec, std::span<const SimCurves> sims, double missing_penalty) {
    check_env_sims(spec, sims, "merit_multi");
    double total = 0.0;
    for (std::size_t e = 0; e < sims.size(); ++e) {
        for (std::size_t k = 0; k < spec.keys.size(); ++k) {
            SquareSum group;
            const std::uint8_t st = visit_group(spec, sims[e], static_cast<std::uint32_t>(k),
                                                static_cast<std::uint32_t>(e), group);
            // A missing curve replaces the whole group by the penalty and drops any partial sum,
            // and the remaining groups are still scored. Group sums of 2 and 0.5 with one missing
            // group at a penalty of 1000 give 1002.5.
            total += st != kCurvesPresent ? missing_penalty : group.sum;
        }
    }
    return total;
}

// ---------------------------------------------------------------------------
// Grid coverage

namespace {

// Two angles this close (degrees) are the same angle written twice.
bool same_angle(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// A target point this close beyond a grid end (nm) is that end written with
// another rounding: the held end value is its value, so it is not reported.
double edge_slack(double edge) { return 1e-9 * std::max(1.0, std::fabs(edge)); }

}  // namespace

Status check_design_grid(std::string_view operation, std::span<const double> wavelengths,
                         std::span<const double> angles_deg, GridNames names) {
    // Empty lists pass. Each wavelength is compared with a predecessor that has already been
    // accepted, and an unphysical value is reported on its own, without the neighbour.
    for (std::size_t i = 0; i < wavelengths.size(); ++i) {
        const double w = wavelengths[i];
        const bool unphysical = !(std::isfinite(w) && w > 0.0);
        if (unphysical || (i != 0 && !(w > wavelengths[i - 1]))) {
            const std::string got =
                unphysical ? fmt_plain(w) : fmt_plain(w) + " after " + fmt_plain(wavelengths[i - 1]);
            return Err{fmt::format("{}: {} must be finite, positive and strictly increasing (got {} at index {})",
                                   operation, names.wavelengths, got, i)};
        }
    }
    // Angles need no order or uniqueness, since nearest_index scans the whole list.
    for (std::size_t i = 0; i < angles_deg.size(); ++i)
        if (!std::isfinite(angles_deg[i]))
            return Err{fmt::format("{}: {} must be finite (got {} at index {})", operation, names.angles,
                                   fmt_plain(angles_deg[i]), i)};
    return ok_status();
}

Status check_sim_grid(std::string_view operation, const SimCurves& sim) {
    // An absent row is viewed as empty and so passes like an empty list.
    const auto view = [](const SharedReal& row) {
        return row ? std::span<const double>(*row) : std::span<const double>();
    };
    return check_design_grid(operation, view(sim.wavelengths), view(sim.angles),
                             GridNames{"sim wavelengths", "sim angles"});
}

// Reports where scoring will silently use something other than what was asked; nothing is changed
// or refused. The wavelengths must be ascending, because the first and last are taken as the
// range.
std::vector<std::string> grid_coverage_warnings(const MeritSpec& spec, std::span<const double> angles_deg,
                                                std::span<const double> wavelengths) {
    std::vector<std::string> warnings;
    if (!wavelengths.empty()) {
        const double lo = wavelengths.front(), hi = wavelengths.back();
        // For an end at 700 nm the slack is 7e-7 nm, so a point that differs just by rounding is
        // not counted as outside.
        const double lo_slack = lo - edge_slack(lo), hi_slack = hi + edge_slack(hi);
        std::vector<std::string> missed, overhanging;
        std::size_t with_points = 0;
        for (std::size_t i = 0; i < spec.targets.size(); ++i) {
            const MeritTarget& t = spec.targets[i];
            if (t.points() == 0) continue;
            ++with_points;
            const RealBuf& w = *t.wavelengths;
            const KeyGroup& key = spec.keys[t.key_idx];
            // The bracket is left open on purpose: it is closed directly for a missed target, or
            // after the count of outside points for an overhanging one.
            const std::string what = fmt::format("target {} ({} at {} deg, {} to {} nm", i, curve_text(key.curve),
                                                 fmt_plain(key.angle), fmt_plain(w.front()), fmt_plain(w.back()));
            // The merit skips a target only when all of it lies beyond one end
            // of the grid; one with points beyond both ends and none inside is
            // scored, at the two edge values.
            if (w.front() > hi || w.back() < lo) {
                missed.push_back(what + ")");
                continue;
            }
            // The lookup holds the first simulated value below the grid and the
            // last above it, so these points are scored against the response
            // at another wavelength.
            const auto outside =
                std::count_if(w.begin(), w.end(), [&](double x) { return x < lo_slack || x > hi_slack; });
            if (outside != 0)
                overhanging.push_back(fmt::format("{}, {} of {} points outside)", what, outside, w.size()));
        }
        if (!missed.empty())
            warnings.push_back(fmt::format(
                "{} of {} target(s) have no point inside the simulated wavelengths {} to {} nm, so the merit does "
                "not score the design at any of their points: {} (target wavelengths are in nm, as the grid's)",
                missed.size(), with_points, fmt_plain(lo), fmt_plain(hi), fmt::join(missed, "; ")));
        if (!overhanging.empty())
            warnings.push_back(fmt::format(
                "{} of {} target(s) reach beyond the simulated wavelengths {} to {} nm, so each of their points "
                "outside that range is scored at the grid's edge value (the design's response simulated at {} nm "
                "for points below it, at {} nm for points above), not at its own wavelength: {} (widen the "
                "simulated wavelengths to cover the targets, or trim the targets to them)",
                overhanging.size(), with_points, fmt_plain(lo), fmt_plain(hi), fmt_plain(lo), fmt_plain(hi),
                fmt::join(overhanging, "; ")));
    }
    if (!angles_deg.empty()) {
        // Keys that no demand refers to are left out, since their angle affects no score.
        std::vector<bool> used(spec.keys.size(), false);
        for (const MeritTarget& t : spec.targets) used[t.key_idx] = true;
        for (const ColorDemand& d : spec.color_demands) used[d.key_idx] = true;
        std::vector<std::string> moved;
        for (std::size_t k = 0; k < spec.keys.size(); ++k) {
            if (!used[k]) continue;
            const KeyGroup& key = spec.keys[k];
            // The same search as in visit_group, so the warning names the angle really used when
            // given the simulation's angles. A key at 45 deg with 0, 30 and 60 simulated is a tie
            // and is reported at 30.
            const double scored = angles_deg[nearest_index(angles_deg, key.angle)];
            if (same_angle(scored, key.angle)) continue;
            moved.push_back(fmt::format("key {} ({} at {} deg) is scored at {} deg", k, curve_text(key.curve),
                                        fmt_plain(key.angle), fmt_plain(scored)));
        }
        if (!moved.empty())
            warnings.push_back(fmt::format(
                "{} key(s) ask for an angle of incidence that is not simulated, so each is scored at the nearest "
                "simulated angle: {} (add the angle to the simulated angles to score it there)",
                moved.size(), fmt::join(moved, "; ")));
    }
    return warnings;
}

}  // namespace corlith
