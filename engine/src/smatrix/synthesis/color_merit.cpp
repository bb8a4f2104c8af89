/*
 * Turns a colour target into a checked demand and scores a simulated spectrum against it.
 * Compilation vets the record's text fields, picks the tables and passes them to the numeric
 * checks, which also derive the white point and, for dominant wavelength, the locus. Evaluation
 * then integrates the spectrum to XYZ over the sim samples that lie inside both tables, maps XYZ
 * to a weighted squared error, and differentiates that map numerically. The chain rule carries the
 * three XYZ slopes back to single spectrum samples, reusing the weights stored by the integration.
 * Failures travel as error values with a readable message.
 */
#include "smatrix/synthesis/color_merit.hpp"

#include <cmath>

#include <fmt/format.h>

#include "color/bradford.hpp"
#include "color/convert.hpp"
#include "color/metrics.hpp"
#include "common/format.hpp"
#include "smatrix/synthesis/merit.hpp"
#include "smatrix/synthesis/targets.hpp"

namespace corlith {

namespace {

using Row3 = color::Row3;

// Position in this array is the enum value: the parser casts the index to ColorQuantity and the
// name functions index with it. Reordering either side alone would silently rename quantities.
constexpr const char* kQuantityNames[] = {"Lab", "XyY", "LCh", "Oklab", "Y", "DomWl",
                                          "sRGB", "Luv", "XYZ", "Din99", "White", "Yellow"};
// Same order as the array above, with a different spelling for two entries: "Srgb" and "Xyz" here
// against "sRGB" and "XYZ" there. The distance refusals print this spelling, while parsing accepts
// only the other.
constexpr const char* kQuantityDisplay[] = {"Lab", "XyY", "LCh", "Oklab", "Y", "DomWl",
                                            "Srgb", "Luv", "Xyz", "Din99", "White", "Yellow"};
// Indexed by ColorDistance in the same way, so the order must follow that enum.
constexpr const char* kDistanceNames[] = {"DeltaE2000", "DeltaE76", "Channels"};

// Exact, case-sensitive match; the index found becomes the enum value, so "XYZ" gives
// ColorQuantity 8 and "Xyz" gives nothing.
std::optional<ColorQuantity> parse_quantity(std::string_view s) {
    for (std::size_t i = 0; i < std::size(kQuantityNames); ++i)
        if (s == kQuantityNames[i]) return static_cast<ColorQuantity>(i);
    return std::nullopt;
}

std::optional<ColorDistance> parse_distance(std::string_view s) {
    for (std::size_t i = 0; i < std::size(kDistanceNames); ++i)
        if (s == kDistanceNames[i]) return static_cast<ColorDistance>(i);
    return std::nullopt;
}

using Form = ColorReference::Form;

// A quantity without a case of its own counts as a triple, so a new scalar or pair quantity needs
// an entry here and a text in needs_text.
Form needed_form(ColorQuantity q) {
    switch (q) {
        case ColorQuantity::Y:
        case ColorQuantity::Yellow: return Form::Scalar;
        case ColorQuantity::DomWl:
        case ColorQuantity::White: return Form::Pair;
        default: return Form::Triple;
    }
}

// The refusal of a reference of the wrong form, by the quantity that needs another.
const char* needs_text(ColorQuantity q) {
    // Returns null for triple quantities, so a caller must rule those out before building a string
    // from the result.
    switch (q) {
        case ColorQuantity::Y: return "color: quantity 'Y' needs a scalar reference.";
        case ColorQuantity::Yellow: return "color: quantity 'Yellow' needs a scalar reference.";
        case ColorQuantity::DomWl: return "color: quantity 'DomWl' needs a [2] [wavelength_nm, purity] reference.";
        case ColorQuantity::White: return "color: quantity 'White' needs a [2] [whiteness, tint] reference.";
        default: return nullptr;
    }
}

// Returns the refusal text, or nothing when the forms agree.
std::optional<std::string> form_problem(ColorQuantity q, Form given) {
    const Form need = needed_form(q);
    if (given == need) return std::nullopt;
    // Tested before needs_text is called, because that returns null for a triple quantity and a
    // std::string must not be built from null.
    if (need != Form::Triple) return std::string(needs_text(q));
    if (given == Form::Pair) return std::string("color: [2] pair reference needs quantity 'DomWl'|'White'.");
    return std::string("color: scalar reference needs quantity 'Y'.");
}

// Lab and LCh take every distance, since an LCh reference can be converted to Lab; the other
// quantities take only Channels. The objective relies on this to send only those two down its
// DeltaE branch.
std::optional<std::string> distance_problem(ColorQuantity q, ColorDistance d) {
    if (q == ColorQuantity::Lab || q == ColorQuantity::LCh || d == ColorDistance::Channels) return std::nullopt;
    const char* dn = kDistanceNames[static_cast<int>(d)];
    const char* qn = kQuantityDisplay[static_cast<int>(q)];
    switch (q) {
        case ColorQuantity::XyY:
            return fmt::format("color: quantity 'XyY' with distance '{}' refused (DeltaE is Lab-space; use Channels).",
                               dn);
        case ColorQuantity::Oklab:
            return fmt::format("color: quantity 'Oklab' with distance '{}' refused (use equal-tol Channels).", dn);
        case ColorQuantity::Y:
            return fmt::format("color: quantity 'Y' with distance '{}' refused (scalar demand takes Channels).", dn);
        case ColorQuantity::DomWl:
            return fmt::format("color: quantity 'DomWl' with distance '{}' refused (pair demand takes Channels).", dn);
        case ColorQuantity::Srgb:
        case ColorQuantity::Luv:
        case ColorQuantity::Xyz:
            return fmt::format(
                "color: quantity '{}' with distance '{}' refused (display/coordinate quantities take Channels).", qn,
                dn);
        default:
            return fmt::format("color: quantity '{}' with distance '{}' refused (DIN99 is already euclidean; "
                               "whiteness/yellowness are scalar-or-pair indices \xe2\x80\x94 use Channels).",
                               qn, dn);
    }
}

// Accepts a non-empty, strictly increasing, finite grid, which the bisection and the division by
// the interval width in the interpolation both depend on.
std::optional<std::string> grid_problem(const std::vector<double>& g, const char* name) {
    if (g.empty()) return fmt::format("color: {} wavelength grid is empty.", name);
    // The negated comparison also fails on NaN, so in a grid of two or more a NaN is reported as
    // an ordering problem.
    for (std::size_t i = 1; i < g.size(); ++i)
        if (!(g[i] > g[i - 1])) return fmt::format("color: {} wavelengths not strictly increasing.", name);
    // Still needed after the order test: {400, inf} is strictly increasing, and a single NaN has
    // no neighbour to be compared with.
    for (double w : g)
        if (!std::isfinite(w)) return fmt::format("color: {} has non-finite wavelengths.", name);
    return std::nullopt;
}

// The bracketing pair (lo, hi) of w in a table's strictly increasing grid, as
// the bisection lo = 0, hi = last; while hi - lo > 1: mid = (lo + hi) / 2,
// lo = mid if w >= g[mid] else hi = mid finds it; none outside the grid. On an
// increasing simulation grid a forward cursor finds the same pair without
// searching; anything else (a step back, a NaN) takes the bisection.
struct Bracket {
    // Neighbouring indices, except that a one-entry table gives lo == hi == 0.
    std::size_t lo, hi;
};

// The cursor belongs to one table and carries the last lower index from call to call, so a rising
// scan walks the table once. The grid must not be empty, or size() - 1 wraps around.
inline std::optional<Bracket> bracket(const std::vector<double>& g, double w, std::size_t& cursor) {
    const std::size_t last = g.size() - 1;
    // Both ends count as inside. A NaN passes this test, because both comparisons are false, and
    // ends up in the first interval through the bisection.
    if (w < g[0] || w > g[last]) return std::nullopt;
    if (last == 0) return Bracket{0, 0};
    std::size_t lo;
    if (cursor < last && w >= g[cursor]) {
        // Stops at last - 1 so that lo + 1 is still a valid index. With {400, 500, 600, 700} and w
        // = 700 the walk ends at lo = 2, giving the pair (2, 3).
        lo = cursor;
        while (lo + 1 < last && w >= g[lo + 1]) ++lo;
    } else {
        lo = 0;
        std::size_t hi = last;
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (w >= g[mid]) lo = mid;
            else hi = mid;
        }
    }
    cursor = lo;
    return Bracket{lo, lo + 1};
}

// Linear interpolation of one column: v points at the column's first value and stride is the
// distance between rows. Values 10 at 400 and 20 at 410 give 14 at 404.
inline double at(const std::vector<double>& g, const double* v, std::size_t stride, const Bracket& b, double w) {
    // A one-entry table has no interval width to divide by, so its single value is returned.
    if (b.hi == b.lo) return v[0];
    const double vl = v[b.lo * stride], vh = v[b.hi * stride];
    return vl + (vh - vl) * (w - g[b.lo]) / (g[b.hi] - g[b.lo]);
}

inline double sq(double x) { return x * x; }

}  // namespace

const char* color_quantity_document_name(ColorQuantity q) { return kQuantityNames[static_cast<int>(q)]; }
const char* color_quantity_display_name(ColorQuantity q) { return kQuantityDisplay[static_cast<int>(q)]; }
const char* color_distance_name(ColorDistance d) { return kDistanceNames[static_cast<int>(d)]; }

// ---------------------------------------------------------------------------
// Integration

Result<ColorIntegration> color_xyz_on_grid(std::span<const double> spectrum, std::span<const double> grid,
                                           const CmfTable& observer, const IllumTable& illuminant,
                                           std::optional<std::pair<double, double>> range) {
    // The two spans are paired by index, so unequal lengths are refused before anything is read.
    if (spectrum.size() != grid.size() || spectrum.empty())
        return Err{"color: spectrum length != grid length (or empty)."};
    for (double v : spectrum)
        if (!std::isfinite(v)) return Err{"color: non-finite spectrum value."};

    // The triples are read as one flat run of doubles: starting at cmf, cmf + 1 or cmf + 2 with
    // stride 3 selects the channel. This needs the triples to be packed without gaps.
    const double* cmf = observer.xyz.empty() ? nullptr : observer.xyz.front().data();
    ColorIntegration r;
    // bracket must not see an empty grid. Skipping the loop leaves no samples, which ends in the
    // no-overlap error below.
    if (!observer.wavelengths.empty() && !illuminant.wavelengths.empty()) {
        r.indices.reserve(grid.size());
        r.illuminant_values.reserve(grid.size());
        r.cmf_values.reserve(grid.size());
        // One cursor per table, since the two grids may differ in spacing and extent.
        std::size_t illum_cursor = 0, cmf_cursor = 0;
        const std::vector<double>& gi = illuminant.wavelengths;
        const std::vector<double>& gc = observer.wavelengths;
        for (std::size_t j = 0; j < grid.size(); ++j) {
            const double w = grid[j];
            // The range includes both its bounds.
            if (range && (w < range->first || w > range->second)) continue;
            const auto bi = bracket(gi, w, illum_cursor);
            if (!bi) continue;
            const auto bc = bracket(gc, w, cmf_cursor);
            if (!bc) continue;
            // Pushed only once both tables cover w, which keeps the three arrays parallel. indices
            // remembers the position in the caller's grid, so the gradient can be reported against
            // it.
            r.indices.push_back(j);
            r.illuminant_values.push_back(at(gi, illuminant.values.data(), 1, *bi, w));
            r.cmf_values.push_back({at(gc, cmf, 3, *bc, w), at(gc, cmf + 1, 3, *bc, w), at(gc, cmf + 2, 3, *bc, w)});
        }
    }
    const std::size_t n = r.indices.size();
    if (n == 0) {
        if (range)
            return Err{fmt::format("color: no overlap between wavelength_range [{}, {}] and the sim grid/tables.",
                                   fmt_plain(range->first), fmt_plain(range->second))};
        return Err{"color: no overlap between sim grid and CMF/illuminant tables."};
    }
    // Step widths are differences between kept samples, so at least two are needed; the repeat of
    // the last step below also reads entry n - 2.
    if (n == 1) return Err{"color: table overlap is a single point (need >= 2)."};

    r.steps.resize(n);
    // Each sample is weighted by the distance to the next kept one, and the last repeats the step
    // before it: samples at 400, 410 and 430 get steps 10, 20 and 20.
    for (std::size_t i = 0; i + 1 < n; ++i) r.steps[i] = grid[r.indices[i + 1]] - grid[r.indices[i]];
    r.steps[n - 1] = r.steps[n - 2];
    // This is where an unordered sim grid is caught. A NaN wavelength, which slips through the
    // range and table tests, also stops here because its step is NaN.
    for (double s : r.steps)
        if (!(s > 0.0)) return Err{"color: sim grid not strictly increasing over the overlap."};

    // Normalises by the illuminant's own Y sum, so a spectrum of ones gives Y = 1, not 100, and a
    // constant 0.5 gives Y = 0.5. The lower bound rejects zero, negative and NaN sums and keeps 1
    // / m finite.
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) m += r.illuminant_values[i] * r.cmf_values[i][1] * r.steps[i];
    if (!(m > 1e-300)) return Err{"color: degenerate illuminant overlap (k normalization failed)."};
    r.k = 1.0 / m;

    double x = 0.0, y = 0.0, z = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The factors other than the spectrum value are the derivative of XYZ by that sample, up
        // to the CMF value. linearize_color_objective rebuilds the same product, so a change to
        // the weighting must be made in both places.
        const double rr = spectrum[r.indices[i]] * r.illuminant_values[i] * r.k * r.steps[i];
        x += rr * r.cmf_values[i][0];
        y += rr * r.cmf_values[i][1];
        z += rr * r.cmf_values[i][2];
    }
    r.tristimulus = {x, y, z};
    return r;
}

// ---------------------------------------------------------------------------
// Compilation

Result<ColorDemand> check_color_demand(CmfTable observer, IllumTable illuminant, ColorQuantity quantity,
                                       ColorDistance distance, const ColorReference& reference, double weight,
                                       double yi_cx, double yi_cz,
                                       std::optional<std::pair<double, double>> range) {
    // Cheap form checks come first, and the tables are proven ordered and of matching length
    // before the white point integration indexes into them. The first problem found is the one
    // returned.
    if (auto p = form_problem(quantity, reference.form)) return Err{*p};
    if (auto p = distance_problem(quantity, distance)) return Err{*p};
    if (auto p = grid_problem(observer.wavelengths, "CMF")) return Err{*p};
    if (auto p = grid_problem(illuminant.wavelengths, "illuminant")) return Err{*p};
    // Interpolation uses grid indices to read the values, so a shorter value array would be read
    // past its end.
    if (observer.xyz.size() != observer.wavelengths.size() ||
        illuminant.values.size() != illuminant.wavelengths.size())
        return Err{"color: table values length != grid length."};
    for (const auto& t : observer.xyz)
        for (double v : t)
            if (!std::isfinite(v)) return Err{"color: non-finite CMF/illuminant table value."};
    for (double v : illuminant.values)
        if (!std::isfinite(v)) return Err{"color: non-finite CMF/illuminant table value."};
    if (reference.form == Form::Triple)
        for (double v : reference.v)
            if (!std::isfinite(v)) return Err{"color: non-finite reference triple."};
    if (!std::isfinite(yi_cx) || !std::isfinite(yi_cz)) return Err{"color: non-finite E313 coefficients."};
    if (range) {
        if (!std::isfinite(range->first) || !std::isfinite(range->second))
            return Err{"color: non-finite wavelength_range bound."};
        if (!(range->first < range->second))
            return Err{fmt::format("color: wavelength_range must be [lo, hi] with lo < hi, got [{}, {}].",
                                   fmt_plain(range->first), fmt_plain(range->second))};
    }

    ColorDemand d;
    // Only DomWl needs the locus. Each table entry becomes (x, y, wavelength) in wavelength order;
    // entries whose sum is not positive have no chromaticity and are dropped, which joins their
    // neighbours directly. Two points are the least that form a segment.
    if (quantity == ColorQuantity::DomWl) {
        for (std::size_t i = 0; i < observer.wavelengths.size(); ++i) {
            const auto& t = observer.xyz[i];
            const double s = t[0] + t[1] + t[2];
            if (s > 0.0) d.locus.push_back({t[0] / s, t[1] / s, observer.wavelengths[i]});
        }
        if (d.locus.size() < 2) return Err{"color: degenerate CMF locus (need >= 2 chromatic points)."};
    }

    // The white point is the XYZ of a spectrum of ones on the illuminant's own grid, so its Y is 1
    // up to rounding. No range is passed, so it covers the full table overlap even when the demand
    // has a wavelength range. Tables that do not overlap are refused here, before any spectrum is
    // seen.
    const std::vector<double> ones(illuminant.wavelengths.size(), 1.0);
    auto white = color_xyz_on_grid(ones, illuminant.wavelengths, observer, illuminant, std::nullopt);
    if (!white) return Err{white.error()};
    for (double v : white->tristimulus)
        if (!std::isfinite(v)) return Err{"color: degenerate illuminant (non-finite white point)."};

    d.quantity = quantity;
    d.distance = distance;
    d.reference = reference;
    d.wavelength_range = range;
    // The tables are moved only now because the locus and the white point above still read them.
    d.observer = std::move(observer);
    d.illuminant = std::move(illuminant);
    d.white_point = white->tristimulus;
    d.yi_cx = yi_cx;
    d.yi_cz = yi_cz;
    // The objective divides channel errors by these scales, so they must stay non-zero; 1.0 leaves
    // the errors in their natural units.
    d.channel_scale = {1.0, 1.0, 1.0};
    d.weight = weight;
    d.key_idx = kKeyUnset;
    d.env_idx = 0;
    return d;
}

// Checks the record's fields in a fixed order and returns the first refusal, then resolves names
// to tables and leaves the numeric checks to check_color_demand.
Result<ColorDemand> compile_color_demand(const ColorTargetJson& rec) {
    const auto curve = parse_curve_id(rec.curve);
    // Must precede the next test, which would also catch codes above 8 but with the general
    // message. Codes 6 to 8 and unparsable names fall to that one; codes up to 5 go on.
    if (curve && curve_code(*curve) > 8)
        return Err{fmt::format("color: back-incidence color is not supported yet (got {}).", quote_text(rec.curve))};
    if (!curve || curve_code(*curve) > 5)
        return Err{fmt::format("color: color needs a front R/T intensity curve, got {}.", quote_text(rec.curve))};
    if (rec.kind != "Exact") return Err{fmt::format("color: only kind 'Exact' in v1, got {}.", quote_text(rec.kind))};
    if (rec.transform != "linear")
        return Err{fmt::format("color: only transform 'linear' in v1, got {}.", quote_text(rec.transform))};
    if (rec.integral) return Err{"color: 'integral' is refused (a color demand already is integral)."};
    if (rec.count_norm) return Err{"color: 'count_norm' is refused (no double counting)."};
    if (rec.phase) return Err{"color: 'phase' is refused (intensity curves only)."};
    if (rec.band) return Err{"color: 'band' is refused (no sub-range in a demand)."};
    // A negative weight would make the objective negative and its square root in the linearization
    // NaN. Zero is allowed and gives a residual of 0.
    if (!(std::isfinite(rec.weight) && rec.weight >= 0.0))
        return Err{fmt::format("ColorTarget: weight must be finite and >= 0 (got {}).", fmt_plain(rec.weight))};
    const auto quantity = parse_quantity(rec.quantity);
    if (!quantity)
        return Err{fmt::format("color: unknown quantity {} (one of "
                               "'Lab'|'XyY'|'LCh'|'Oklab'|'Y'|'DomWl'|'sRGB'|'Luv'|'XYZ'|'Din99'|'White'|'Yellow').",
                               quote_text(rec.quantity))};
    const auto distance = parse_distance(rec.distance);
    if (!distance)
        return Err{fmt::format("color: unknown distance {} (one of 'DeltaE2000'|'DeltaE76'|'Channels').",
                               quote_text(rec.distance))};
    // The record holds either a parsed reference or the raw Json, which is kept so the message can
    // show what was given.
    const ColorReference* reference = std::get_if<ColorReference>(&rec.reference);
    if (!reference)
        return Err{fmt::format("color: reference must be a [3] triple (scalar for 'Y'|'Yellow', [2] pair for "
                               "'DomWl'|'White'), got {}.",
                               std::get<Json>(rec.reference).dump())};

    IllumTable illuminant;
    // Either a known name or an explicit table; both paths fill a local table that is then moved
    // into the demand.
    if (const auto* name = std::get_if<std::string>(&rec.illuminant)) {
        if (*name != "D65")
            return Err{fmt::format("color: unknown illuminant {} (supported names: 'D65'; or pass an explicit table).",
                                   quote_text(*name))};
        illuminant = color::embedded_cie_defaults().d65;
    } else {
        illuminant = std::get<IllumTable>(rec.illuminant);
    }
    CmfTable observer;
    if (const auto* name = std::get_if<std::string>(&rec.observer)) {
        if (*name != "1931_2deg")
            return Err{fmt::format(
                "color: unknown observer {} (supported names: '1931_2deg'; or pass an explicit table).",
                quote_text(*name))};
        observer = color::embedded_cie_defaults().cmf;
    } else {
        observer = std::get<CmfTable>(rec.observer);
    }
    // Absent coefficients fall back to 1.3013 and 1.1498. They enter only the yellowness formula,
    // but are checked for finiteness whatever the quantity.
    return check_color_demand(std::move(observer), std::move(illuminant), *quantity, *distance, *reference,
                              rec.weight, rec.yi_cx.value_or(1.3013), rec.yi_cz.value_or(1.1498),
                              rec.wavelength_range);
}

// ---------------------------------------------------------------------------
// The objective

namespace {

inline Row3 lab_of(const Row3& xyz, const Row3& white) {
    Row3 lab{};
    color::xyz_to_lab(std::span<const Row3>(&xyz, 1), white, std::span<Row3>(&lab, 1));
    return lab;
}

// Oklab and sRGB are defined against a D65 white, so XYZ taken under the demand's own white is
// adapted before those conversions.
inline Row3 adapted_to_d65(const Row3& xyz, const Row3& white) {
    Row3 out{};
    color::bradford_adapt(std::span<const Row3>(&xyz, 1), white, color::REF_WHITE_D65, false,
                          std::span<Row3>(&out, 1));
    return out;
}

// DomWl: the wavelength and purity where the ray from the white point through
// the sample meets the spectrum locus (purity 1 / t, above 1 for a sample
// outside it).
Result<std::pair<double, double>> dominant_wavelength(const ColorDemand& d, double x, double y) {
    const double cx = d.white_point[0] / (d.white_point[0] + d.white_point[1] + d.white_point[2]);
    const double cy = d.white_point[1] / (d.white_point[0] + d.white_point[1] + d.white_point[2]);
    const double ux = x - cx, uy = y - cy;
    // A sample on the white point has no direction to follow, so wavelength and purity are both
    // reported as 0. The bound is on the squared distance, which means 1e-9 in chromaticity.
    if (ux * ux + uy * uy < 1e-18) return std::pair<double, double>{0.0, 0.0};
    auto cross = [](double ax, double ay, double bx, double by) { return ax * by - ay * bx; };
    bool fwd = false, bwd = false;
    double fwd_t = 0.0, fwd_wl = 0.0, bwd_t = 0.0, bwd_wl = 0.0;
    // Solves white + t * u = p0 + s * (p1 - p0) for each segment by cross products: s is the place
    // on the segment, t the distance along the ray in units of white to sample. Only consecutive
    // entries are joined, so the line between the two ends of the locus is not a segment.
    for (std::size_t i = 1; i < d.locus.size(); ++i) {
        const auto& p0 = d.locus[i - 1];
        const auto& p1 = d.locus[i];
        const double dx = p1[0] - p0[0], dy = p1[1] - p0[1];
        const double qx = p0[0] - cx, qy = p0[1] - cy;
        const double den = cross(ux, uy, dx, dy);
        // The ray is parallel to the segment, or the segment has no length, and the divisions
        // below would blow up.
        if (std::fabs(den) < 1e-300) continue;
        const double s = cross(qx, qy, ux, uy) / den;
        // Both ends count, so a crossing at a shared vertex is found by both segments; the strict
        // comparisons below then keep the first of equal hits. The negated form also drops NaN.
        if (!(s >= 0.0 && s <= 1.0)) continue;
        const double t = cross(qx, qy, dx, dy) / den;
        // Wavelength runs linearly along the segment: s = 0.3 between 500 and 510 gives 503.
        const double wl = p0[2] + s * (p1[2] - p0[2]);
        // Any crossing ahead of the white point is forward, the sample's own
        // side of the locus: a narrow band's chromaticity may lie on or just
        // outside the polyline of the sampled locus (t a little below 1), and
        // the finite-difference probes of the objective step across it.
        if (t > 1e-9) {
            // The crossing nearest the white point wins, whatever the order of the segments.
            if (!fwd || t < fwd_t) {
                fwd = true;
                fwd_t = t;
                fwd_wl = wl;
            }
        } else if (t < -1e-9) {
            if (!bwd || std::fabs(t) < std::fabs(bwd_t)) {
                bwd = true;
                bwd_t = t;
                bwd_wl = wl;
            }
        }
    }
    // A forward hit takes precedence over a backward one. t = 2 puts the sample halfway to the
    // locus, purity 0.5; t = 0.8 gives 1.25.
    if (fwd) return std::pair<double, double>{fwd_wl, 1.0 / fwd_t};
    // With no locus ahead, the wavelength comes from the opposite side and the negative purity
    // marks it: t = -2 gives -0.5.
    if (bwd) return std::pair<double, double>{bwd_wl, -1.0 / std::fabs(bwd_t)};
    return Err{"color: DomWl ray misses the locus both ways (degenerate tables?)."};
}

}  // namespace

// Returns weight times the squared error, not its root. Quantities with a scalar or pair reference
// return from the first switch; the triples share the finiteness test and the code after it.
Result<double> color_quantity_map(const ColorDemand& d, const std::array<double, 3>& xyz) {
    const double X = xyz[0], Y = xyz[1], Z = xyz[2];
    const auto& s = d.channel_scale;
    const auto& r = d.reference.v;
    const Row3& w = d.white_point;
    switch (d.quantity) {
        case ColorQuantity::Y:
            // No finiteness test here: a NaN Y flows into the result, and
            // linearize_color_objective refuses it there.
            return d.weight * sq((Y - r[0]) / s[0]);
        case ColorQuantity::Yellow: {
            // Y is the divisor below. The negated comparison rejects NaN, but infinity passes it
            // and needs its own test.
            if (!(Y > 1e-12) || !std::isfinite(X) || !std::isfinite(Z) || std::isinf(Y))
                return Err{"color: non-finite/near-zero-Y XYZ in yellowness map."};
            // Scaling X, Y and Z together leaves the index unchanged: with coefficients 1.3013 and
            // 1.1498, X = Y = Z = 0.5 gives 100 * 0.07575 / 0.5 = 15.15.
            const double yi = 100.0 * (d.yi_cx * X - d.yi_cz * Z) / Y;
            return d.weight * sq((yi - r[0]) / s[0]);
        }
        case ColorQuantity::White: {
            if (!(Y > 0.0) || !std::isfinite(X) || !std::isfinite(Z) || std::isinf(Y))
                return Err{"color: non-finite/non-positive XYZ in whiteness map."};
            const double sum = X + Y + Z;
            const double wsum = w[0] + w[1] + w[2];
            // Offsets run from sample to white, so a sample with the white point's chromaticity
            // has both at 0: Y = 0.9 then gives whiteness 90 and tint 0.
            const double dx = w[0] / wsum - X / sum;
            const double dy = w[1] / wsum - Y / sum;
            const double wi = 100.0 * Y + 800.0 * dx + 1700.0 * dy;
            const double ti = 1000.0 * dx - 650.0 * dy;
            return d.weight * (sq((wi - r[0]) / s[0]) + sq((ti - r[1]) / s[1]));
        }
        case ColorQuantity::DomWl: {
            const double sum = X + Y + Z;
            if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z) || !(sum > 0.0))
                return Err{"color: non-finite/non-positive XYZ in DomWl map."};
            auto dw = dominant_wavelength(d, X / sum, Y / sum);
            if (!dw) return Err{dw.error()};
            // Wavelength and purity errors add as plain numbers: with scales and weight at 1,
            // being off by 5 nm and 0.1 costs 25 + 0.01, so wavelength dominates unless the scales
            // differ.
            return d.weight * (sq((dw->first - r[0]) / s[0]) + sq((dw->second - r[1]) / s[1]));
        }
        default: break;
    }

    for (double v : {X, Y, Z, w[0], w[1], w[2]})
        if (!std::isfinite(v)) return Err{"color: non-finite XYZ/white in quantity map."};

    const Row3 sample{X, Y, Z};
    const bool delta_e = d.distance != ColorDistance::Channels;
    if (delta_e && (d.quantity == ColorQuantity::Lab || d.quantity == ColorQuantity::LCh)) {
        const Row3 lab = lab_of(sample, w);
        Row3 ref{r[0], r[1], r[2]};
        // Both DeltaE formulas take Lab, so an LCh reference is converted first, while the sample
        // is already in Lab.
        if (d.quantity == ColorQuantity::LCh) {
            Row3 converted{};
            color::lchab_to_lab(std::span<const Row3>(&ref, 1), std::span<Row3>(&converted, 1));
            ref = converted;
        }
        const double de = d.distance == ColorDistance::DeltaE76
                              ? color::delta_e_cie76(lab, ref)
                              : color::delta_e_ciede2000(color::Ciede2000Weights{}, lab, ref);
        // Squared so that the linearization's square root gives back the colour difference times
        // the root of the weight: a difference of 2 at weight 3 returns 12.
        return d.weight * (de * de);
    }

    // Channels distance: the sample is brought into the reference's own coordinates and compared
    // channel by channel.
    Row3 c{};
    switch (d.quantity) {
        case ColorQuantity::Lab: c = lab_of(sample, w); break;
        case ColorQuantity::XyY:
            color::xyz_to_xyy(std::span<const Row3>(&sample, 1), std::span<Row3>(&c, 1));
            break;
        case ColorQuantity::LCh: {
            const Row3 lab = lab_of(sample, w);
            color::lab_to_lchab(std::span<const Row3>(&lab, 1), std::span<Row3>(&c, 1));
            break;
        }
        case ColorQuantity::Oklab: {
            const Row3 a = adapted_to_d65(sample, w);
            color::xyz_to_oklab(std::span<const Row3>(&a, 1), std::span<Row3>(&c, 1));
            break;
        }
        case ColorQuantity::Srgb: {
            const Row3 a = adapted_to_d65(sample, w);
            color::xyz_to_srgb(std::span<const Row3>(&a, 1), false, std::span<Row3>(&c, 1));
            break;
        }
        case ColorQuantity::Luv:
            color::xyz_to_luv(std::span<const Row3>(&sample, 1), w, std::span<Row3>(&c, 1));
            break;
        case ColorQuantity::Xyz: c = sample; break;
        case ColorQuantity::Din99: c = color::lab_to_din99(color::Din99Weights{}, lab_of(sample, w)); break;
        default: break;
    }
    double e3 = c[2] - r[2];
    // Hue is an angle, so the error is wrapped to the short way round: 359 against 1 gives 358 -
    // 360 = -2 rather than 358.
    if (d.quantity == ColorQuantity::LCh) e3 = e3 - 360.0 * std::round(e3 / 360.0);
    const double d2 = sq((c[0] - r[0]) / s[0]) + sq((c[1] - r[1]) / s[1]) + sq(e3 / s[2]);
    return d.weight * d2;
}

Result<ColorLinearization> linearize_color_objective(const ColorDemand& d, std::span<const double> spectrum,
                                                     std::span<const double> grid, bool want_gradient) {
    // Uses the demand's own tables and range, and keeps the per-sample weights for the chain rule
    // at the end.
    auto integ = color_xyz_on_grid(spectrum, grid, d.observer, d.illuminant, d.wavelength_range);
    if (!integ) return Err{integ.error()};
    const std::array<double, 3> xyz = integ->tristimulus;
    auto f0 = color_quantity_map(d, xyz);
    if (!f0) return Err{f0.error()};
    if (!std::isfinite(*f0)) return Err{"color: non-finite objective at op point."};

    // Slopes of the map by X, Y and Z from central differences, two map calls per channel. They
    // are computed even when no gradient is wanted, so the same points are refused either way.
    std::array<double, 3> g{};
    for (std::size_t i = 0; i < 3; ++i) {
        // The added 1 keeps the step from vanishing at zero: a value of 0 steps by 1e-6 and 0.5 by
        // 1.5e-6. The lower probe can therefore go negative near black, where the whiteness map
        // refuses a Y that is not positive and the call fails.
        const double h = (std::fabs(xyz[i]) + 1.0) * 1e-6;
        std::array<double, 3> up = xyz, down = xyz;
        up[i] = xyz[i] + h;
        down[i] = xyz[i] - h;
        auto fp = color_quantity_map(d, up);
        if (!fp) return Err{fp.error()};
        auto fm = color_quantity_map(d, down);
        if (!fm) return Err{fm.error()};
        if (!std::isfinite(*fp) || !std::isfinite(*fm))
            return Err{"color: non-finite objective under FD step (singular map point)."};
        g[i] = (*fp - *fm) / (2.0 * h);
    }

    ColorLinearization lin;
    // The residual is the root of the objective, but the gradient below belongs to the objective
    // itself. The residual's own slope would be that gradient divided by twice the residual.
    lin.residual = std::sqrt(*f0);
    if (want_gradient) {
        const std::size_t n = integ->indices.size();
        lin.gradient.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& cmf = integ->cmf_values[i];
            const double chain = cmf[0] * g[0] + cmf[1] * g[1] + cmf[2] * g[2];
            // Sparse result: each entry pairs an index into the caller's grid with the derivative
            // by that spectrum value. Samples outside the tables or the range have no entry, as
            // they do not affect the colour.
            lin.gradient.emplace_back(integ->indices[i],
                                      integ->k * integ->illuminant_values[i] * integ->steps[i] * chain);
        }
    }
    return lin;
}

}  // namespace corlith
