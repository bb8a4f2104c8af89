// Analytic Jacobian of the refinement residuals: the chain rule from the
// thickness derivatives of Rs, Rp, Ts and Tp (the deposits of a simulation with
// parameter films) through each target's curve combination, wavelength lookup,
// transform, kind and weight, to the refinement parameters (single film rows,
// or spans whose rows move together with fixed weights).
//
// The pieces here work on plain views, so that the evaluation context can feed
// them from its MeritSpec and its simulation:
//   1. `curve_terms` says how a target's value is made of simulated curves;
//   2. `append_target_recipes` turns one target into row recipes (one per point,
//      or one for an integral target), reading the looked-up values to get the
//      transform and kind derivatives right;
//   3. `assemble_analytic_jacobian` sums the deposits along the recipes and maps
//      films to parameters.
// Rows that cannot be expressed (phase targets, colour demands) make the whole
// Jacobian unavailable; the driver then differences.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/synthesis/merit.hpp"  // CurveId and its texts

namespace corlith {

// Curve codes as MeritSpec's CurveId numbers them (Rs 0, Rp 1, Ru 2, Ts 3,
// Tp 4, Tu 5, As 6, Ap 7, Au 8, RBs 9 ... ABu 17).
namespace curve_codes {
inline constexpr std::uint8_t Rs = 0, Rp = 1, Ru = 2, Ts = 3, Tp = 4, Tu = 5, As = 6, Ap = 7, Au = 8;
inline constexpr std::uint8_t RBs = 9, RBp = 10, RBu = 11, TBs = 12, TBp = 13, TBu = 14, ABs = 15, ABp = 16,
                              ABu = 17;
}  // namespace curve_codes

// How a target's value is made of simulated curves: constant + sum of
// coefficient x curve. Direct curves: one term (+1), constant 0; absorptance:
// R and T of the same side and polarisation, each -1, constant 1.
struct CurveTerm {
    std::uint8_t curve;
    double coefficient;
};
struct CurveTerms {
    double constant = 0.0;
    std::vector<CurveTerm> terms;
};
CurveTerms curve_terms(std::uint8_t curve);

// Where a target point reads the simulated grid: one grid index, or the
// interval [index, index + 1] at a fraction. The same choice the residuals make.
struct PointLookup {
    bool interpolated = false;
    std::size_t index = 0;
    double fraction = 0.0;
};

// Lookups of every target point against the simulated wavelengths: direct
// (index l + i) when the target's wavelengths equal a run of the grid from l bit
// for bit, else interpolated with a forward cursor (ends held). The target must
// overlap the grid (see `target_overlaps_grid`).
std::vector<PointLookup> target_point_lookups(std::span<const double> sim_wavelengths,
                                              std::span<const double> target_wavelengths);

// Whether a target contributes residuals at all.
bool target_overlaps_grid(std::span<const double> sim_wavelengths, std::span<const double> target_wavelengths);

// d value / d O of the scoring kinds 'e' 0, 'a' 1, 'b' 2, 'r' 3, 'c' 4 at the
// difference O, tolerance X and band half-width N.
double kind_derivative(std::uint8_t kind, double o, double x, double n);

// d O / d H of the transforms Linear 0, Log 1, Phase 2, Complex 3.
double transform_derivative(std::uint8_t transform, double h, double norm_factor);

// One stored contribution to a residual row: coefficient x d curve / d film at
// grid point angle x n_wavelengths + wavelength.
struct DepositEntry {
    std::size_t angle;
    std::size_t wavelength;
    double coefficient;
    std::uint8_t curve;
};
using RowRecipe = std::vector<DepositEntry>;

// Appends the entries of one residual point scaled by s: nothing when s is 0 or
// there are no terms; one entry per term (two, split by the fraction, for an
// interpolated lookup), each only when its coefficient is not 0 (NaN counts).
void push_deposits(RowRecipe& recipe, const CurveTerms& terms, std::size_t angle, const PointLookup& lookup,
                   double scale);

// One target as the recipes see it.
struct TargetView {
    std::span<const double> wavelengths;
    std::span<const double> normalized;
    std::span<const double> tolerances;
    std::span<const double> band;  // may be shorter than the target (missing points are 0)
    double norm_factor = 1.0;
    double weight = 1.0;
    std::optional<double> count_norm;
    bool integral = false;
    std::uint8_t kind = 0;
    std::uint8_t transform = 0;
};

// Row recipes kept in one list of entries, row r being entries
// [ends[r - 1], ends[r]): a Jacobian's recipes without an allocation per row,
// and reusable from one Jacobian to the next.
struct FlatRecipes {
    std::vector<DepositEntry> entries;
    std::vector<std::size_t> ends;

    std::size_t size() const { return ends.size(); }
    void clear() {
        entries.clear();
        ends.clear();
    }
    std::span<const DepositEntry> row(std::size_t r) const {
        const std::size_t begin = r == 0 ? 0 : ends[r - 1];
        return {entries.data() + begin, ends[r] - begin};
    }
};

// Appends the row recipes of one non-phase target read at angle index a from
// the runs `runs(curve)` (the n_wavelengths values of that curve at angle a, or
// an empty span when the simulation lacks the curve) of a simulation on `sim_wavelengths`: one recipe per
// point, one for an integral target, none when the target misses the grid.
// An absent curve run is the error "missing curve {}" naming `curve`.
template <class Runs>
Status append_target_recipes(const TargetView& target, std::uint8_t curve, const Runs& runs,
                             std::span<const double> sim_wavelengths, std::size_t angle,
                             std::vector<RowRecipe>& out);
template <class Runs>
Status append_target_recipes(const TargetView& target, std::uint8_t curve, const Runs& runs,
                             std::span<const double> sim_wavelengths, std::size_t angle, FlatRecipes& out);

// Film-to-parameter map of the refinement: each parameter is one film row, or
// a span of rows with weights (row j receives weight_j x value).
struct ParamFilms {
    std::vector<std::size_t> films;
    std::vector<double> weights;  // empty for a single row
};

// The flat film list (the films of all parameters in parameter order) the
// deposits must be simulated for.
std::vector<std::size_t> flat_parameter_films(std::span<const ParamFilms> params);

// The deposit matrices of a simulation with parameter films: n_points x n_par
// each, row-major by grid point.
struct DepositView {
    std::span<const double> d_rs, d_rp, d_ts, d_tp;
    std::size_t n_points = 0;
    std::size_t n_par = 0;
};

// Sums the deposits along every recipe and maps films to parameters into jac
// (recipes.size() x params.size(), row-major). Unpolarised curves (Ru, Tu) take
// the mean of their s and p deposits.
Status assemble_analytic_jacobian(std::span<const RowRecipe> recipes, const DepositView& deposits,
                                  std::span<const ParamFilms> params, std::size_t n_wavelengths, RealBuf& jac);
// The same over flat recipes.
Status assemble_flat_jacobian(const FlatRecipes& recipes, const DepositView& deposits,
                              std::span<const ParamFilms> params, std::size_t n_wavelengths, RealBuf& jac);

// ---------------------------------------------------------------------------

namespace jacobian_detail {
// The looked-up value of one run at one point, exactly as the residuals read it.
double looked_up(std::span<const double> run, const PointLookup& lk);

// Where the recipes of a target go, a row at a time: open() gives the entry
// list the row's entries are pushed to, close() ends the row.
struct NestedRows {
    std::vector<RowRecipe>& rows;
    RowRecipe& open() { return rows.emplace_back(); }
    void close() {}
};
struct FlatRows {
    FlatRecipes& flat;
    RowRecipe& open() { return flat.entries; }
    void close() { flat.ends.push_back(flat.entries.size()); }
};

template <class Runs, class Rows>
Status append_target_rows(const TargetView& t, std::uint8_t curve, const Runs& runs, std::span<const double> sim_wl,
                          std::size_t angle, Rows out);
}  // namespace jacobian_detail

template <class Runs>
Status append_target_recipes(const TargetView& t, std::uint8_t curve, const Runs& runs,
                             std::span<const double> sim_wl, std::size_t angle, std::vector<RowRecipe>& out) {
    return jacobian_detail::append_target_rows(t, curve, runs, sim_wl, angle, jacobian_detail::NestedRows{out});
}

template <class Runs>
Status append_target_recipes(const TargetView& t, std::uint8_t curve, const Runs& runs,
                             std::span<const double> sim_wl, std::size_t angle, FlatRecipes& out) {
    return jacobian_detail::append_target_rows(t, curve, runs, sim_wl, angle, jacobian_detail::FlatRows{out});
}

template <class Runs, class Rows>
Status jacobian_detail::append_target_rows(const TargetView& t, std::uint8_t curve, const Runs& runs,
                                           std::span<const double> sim_wl, std::size_t angle, Rows out) {
    const CurveTerms terms = curve_terms(curve);
    std::vector<std::span<const double>> term_runs;
    for (const CurveTerm& term : terms.terms) {
        std::span<const double> run = runs(term.curve);
        if (run.empty()) return Err{std::string("missing curve ") + curve_text(static_cast<CurveId>(curve))};
        term_runs.push_back(run);
    }
    if (!target_overlaps_grid(sim_wl, t.wavelengths)) return ok_status();
    const std::vector<PointLookup> lookups = target_point_lookups(sim_wl, t.wavelengths);
    const std::size_t m = t.wavelengths.size();
    const double k = std::sqrt(t.weight / t.count_norm.value_or(1.0));
    std::vector<double> o(m), g(m);
    double sum_o = 0.0, sum_x = 0.0, sum_n = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        double h = terms.constant;
        for (std::size_t q = 0; q < terms.terms.size(); ++q)
            h += terms.terms[q].coefficient * jacobian_detail::looked_up(term_runs[q], lookups[i]);
        if (t.transform == 1)
            o[i] = std::log10(std::fmax(h, 1e-12)) * t.norm_factor - t.normalized[i];
        else
            o[i] = h * t.norm_factor - t.normalized[i];
        g[i] = transform_derivative(t.transform, h, t.norm_factor);
        const double n_i = i < t.band.size() ? t.band[i] : 0.0;
        if (t.integral) {
            sum_o += o[i];
            sum_x += t.tolerances[i];
            sum_n += n_i;
        } else {
            push_deposits(out.open(), terms, angle, lookups[i],
                          kind_derivative(t.kind, o[i], t.tolerances[i], n_i) * k * g[i]);
            out.close();
        }
    }
    if (t.integral) {
        const double dm = static_cast<double>(m);
        const double h = kind_derivative(t.kind, sum_o / dm, std::fmax(sum_x / dm, 1e-300), sum_n / dm);
        RowRecipe& row = out.open();
        for (std::size_t i = 0; i < m; ++i) push_deposits(row, terms, angle, lookups[i], g[i] * h * k / dm);
        out.close();
    }
    return ok_status();
}

}  // namespace corlith
