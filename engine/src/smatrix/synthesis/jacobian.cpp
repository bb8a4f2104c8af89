/*
 * Turns thickness derivatives of simulated curves into the Jacobian of the refinement residuals. A
 * target's curve is split into simulated terms, its wavelengths are mapped to grid points, and the
 * slopes of its kind and transform scale the entries pushed for each row. The assembly then sums
 * deposits along those entries and folds film columns into parameter columns. The functions keep
 * no state between calls, but they depend on a common order: deposit columns must follow the flat
 * film list, and the overlap test must come before the lookups.
 */
#include "smatrix/synthesis/jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace corlith {

CurveTerms curve_terms(std::uint8_t curve) {
    using namespace curve_codes;
    // Absorptance = 1 - R - T of the same side and polarisation.
    struct Pair {
        std::uint8_t a, r, t;
    };
    static constexpr Pair absorptance[] = {{As, Rs, Ts}, {Ap, Rp, Tp}, {Au, Ru, Tu},
                                           {ABs, RBs, TBs}, {ABp, RBp, TBp}, {ABu, RBu, TBu}};
    // A curve outside the table passes through as its own single term, even if no deposits exist
    // for it; the assembly reports that case. As becomes 1 - Rs - Ts.
    for (const Pair& p : absorptance)
        if (p.a == curve) return CurveTerms{1.0, {{p.r, -1.0}, {p.t, -1.0}}};
    return CurveTerms{0.0, {{curve, 1.0}}};
}

// Takes the first and last values as the extremes, so both lists must ascend. Touching ends count
// as overlap: a target over 400 to 500 nm meets a grid starting at 500.
bool target_overlaps_grid(std::span<const double> sim, std::span<const double> target) {
    if (target.empty() || sim.empty()) return false;
    if (target.front() > sim.back()) return false;
    if (sim.front() > target.back()) return false;
    return true;
}

// Neither list may be empty, since the first target wavelength is read at once;
// target_overlaps_grid rules that out beforehand.
std::vector<PointLookup> target_point_lookups(std::span<const double> sim, std::span<const double> target) {
    const std::size_t n = sim.size(), m = target.size();
    std::vector<PointLookup> out(m);
    // l = the number of simulated wavelengths strictly below the first target one.
    const std::size_t l =
        static_cast<std::size_t>(std::lower_bound(sim.begin(), sim.end(), target.front()) - sim.begin());
    // The length test comes first so that the bitwise comparison stays inside the grid. One
    // differing bit sends the whole target to interpolation.
    bool direct = l + m <= n;
    for (std::size_t i = 0; direct && i < m; ++i)
        if (std::memcmp(&sim[l + i], &target[i], sizeof(double)) != 0) direct = false;
    if (direct) {
        for (std::size_t i = 0; i < m; ++i) out[i] = PointLookup{false, l + i, 0.0};
        return out;
    }
    // The cursor only moves forward, which is why targets must ascend. On a grid of 400, 410, 420,
    // a target at 415 stops at index 1 with fraction 0.5; one at exactly 420 also stays at index
    // 1, with fraction 1, so index + 1 remains a valid point.
    std::size_t j = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double lam = target[i];
        while (j + 1 < n && lam > sim[j + 1]) ++j;
        // Past the last grid point, or on a grid of one point, the end value is held instead of
        // extrapolated.
        if (j + 1 >= n) {
            out[i] = PointLookup{false, n - 1, 0.0};
        } else if (lam < sim[j]) {
            out[i] = PointLookup{false, j, 0.0};
        } else {
            const double s0 = sim[j], s1 = sim[j + 1];
            // Nearly coincident grid points would make the division blow up, so the lower one is
            // read directly.
            if (std::fabs(s1 - s0) < 1e-14)
                out[i] = PointLookup{false, j, 0.0};
            else
                out[i] = PointLookup{true, j, (lam - s0) / (s1 - s0)};
        }
    }
    return out;
}

double jacobian_detail::looked_up(std::span<const double> run, const PointLookup& lk) {
    if (!lk.interpolated) return run[lk.index];
    return run[lk.index] + lk.fraction * (run[lk.index + 1] - run[lk.index]);
}

double kind_derivative(std::uint8_t kind, double o, double x, double n) {
    // A NaN difference stays NaN here, so the kinds that multiply by the sign pass it on.
    const double sign = std::isnan(o) ? o : (std::signbit(o) ? -1.0 : 1.0);
    switch (kind) {
        case 0: return 1.0 / x;
        case 1: return o < 0.0 ? 1.0 / x : 0.0;
        case 2: return o > 0.0 ? 1.0 / x : 0.0;
        // Flat inside the band, which falls back to the tolerance when no positive half-width is
        // given. With x = 0.5, n = 0 and o = -2, the band is 0.5 and the slope is -1 / 0.5 = -2.
        case 3: {
            const double i = n > 0.0 ? n : x;
            return i >= std::fabs(o) ? 0.0 : sign / x;
        }
        // Linear inside the band with slope 1 / n; beyond it, the slope of sqrt(z * z + 1), where
        // z is the excess over the band in tolerances. For o = 3, n = 1, x = 2, z is 1 and the
        // slope is about 0.354.
        case 4: {
            if (n <= 0.0) return 1.0 / x;
            if (n >= std::fabs(o)) return 1.0 / n;
            const double z = (std::fabs(o) - n) / x;
            return sign * z / (std::sqrt(z * z + 1.0) * x);
        }
        default: fault("kind_derivative: invalid kind code");
    }
}

double transform_derivative(std::uint8_t transform, double h, double norm_factor) {
    switch (transform) {
        case 0:
        case 3: return norm_factor;
        // The slope of log10, the constant being ln 10. At or below 1e-12 the residual uses a
        // floored value that no longer moves with h, so the slope is 0.
        case 1: return h > 1e-12 ? norm_factor / (h * 2.302585092994046) : 0.0;
        case 2: return 1.0;
        default: fault("transform_derivative: invalid transform code");
    }
}

void push_deposits(RowRecipe& recipe, const CurveTerms& terms, std::size_t angle, const PointLookup& lk,
                   double scale) {
    if (scale == 0.0 || terms.terms.empty()) return;
    for (const CurveTerm& t : terms.terms) {
        if (!lk.interpolated) {
            const double c = t.coefficient * scale;
            if (c != 0.0 || std::isnan(c)) recipe.push_back({angle, lk.index, c, t.curve});
            continue;
        }
        // Splits the contribution between the two neighbouring grid points. Scale 2, coefficient
        // -1 and fraction 0.25 give -1.5 at the index and -0.5 at the next. Zeros are dropped, but
        // NaN is kept so that it reaches the Jacobian instead of vanishing.
        const double c0 = t.coefficient * scale * (1.0 - lk.fraction);
        const double c1 = t.coefficient * scale * lk.fraction;
        if (c0 != 0.0 || std::isnan(c0)) recipe.push_back({angle, lk.index, c0, t.curve});
        if (c1 != 0.0 || std::isnan(c1)) recipe.push_back({angle, lk.index + 1, c1, t.curve});
    }
}

// Position in this list is the deposit column, and the assembly walks the parameters in the same
// order, so neither order may change alone.
std::vector<std::size_t> flat_parameter_films(std::span<const ParamFilms> params) {
    std::vector<std::size_t> out;
    for (const ParamFilms& p : params) out.insert(out.end(), p.films.begin(), p.films.end());
    return out;
}

namespace {

// The assembly over n_rows recipes, row r's entries being row_entries(r).
template <class RowEntries>
Status assemble_rows(std::size_t n_rows, const RowEntries& row_entries, const DepositView& dep,
                     std::span<const ParamFilms> params, std::size_t n_wavelengths, RealBuf& jac) {
    using namespace curve_codes;
    std::size_t covered = 0;
    for (const ParamFilms& p : params) covered += p.films.size();
    const std::size_t n_par = dep.n_par;
    // Only the counts can be compared here; matching film order remains the caller's duty.
    if (covered != n_par)
        return Err{fmt::format("analytic jacobian: the parameter map covers {} row(s), but the deposits cover {} - "
                               "the flat list and the map disagree",
                               covered, n_par)};
    // When no parameter has weights, parameters and deposit columns coincide, and rows can be
    // summed straight into jac without scratch space.
    bool one_film_each = true;
    for (const ParamFilms& p : params) {
        if (n_rows > 0)
            CORLITH_ENSURE(!p.weights.empty() || p.films.size() == 1, "a single-row parameter covers one film");
        one_film_each = one_film_each && p.weights.empty();
    }
    const std::size_t n_params = params.size();
    // Every entry is written below.
    jac.resize(n_rows * n_params);
    RealBuf scratch(one_film_each ? 0 : n_par);
    for (std::size_t r = 0; r < n_rows; ++r) {
        // With one film per parameter the films' sums are the row itself.
        double* acc = one_film_each ? jac.data() + r * n_params : scratch.data();
        std::fill(acc, acc + n_par, 0.0);
        for (const DepositEntry& e : row_entries(r)) {
            // Unpolarised intensities are the means of s and p, and so are their derivatives.
            const double* first = nullptr;
            const double* second = nullptr;
            double weight = 1.0;
            switch (e.curve) {
                case Rs: first = dep.d_rs.data(); break;
                case Rp: first = dep.d_rp.data(); break;
                case Ts: first = dep.d_ts.data(); break;
                case Tp: first = dep.d_tp.data(); break;
                case Ru: first = dep.d_rs.data(), second = dep.d_rp.data(), weight = 0.5; break;
                case Tu: first = dep.d_ts.data(), second = dep.d_tp.data(), weight = 0.5; break;
                // Absorptance was already split into R and T by curve_terms, so what arrives here
                // has no deposits, such as the RB and TB curves. As jac is already resized and
                // perhaps partly filled, its contents count only on an ok status.
                default:
                    return Err{fmt::format("analytic jacobian: no deposits for curve {} (row {})",
                                           curve_text(static_cast<CurveId>(e.curve)), r)};
            }
            // Grid points run through all wavelengths of one angle before the next: angle 2,
            // wavelength 5 with 100 wavelengths is point 205. The bound is checked before a
            // deposit row is addressed.
            const std::size_t g = e.angle * n_wavelengths + e.wavelength;
            if (g >= dep.n_points)
                return Err{fmt::format("analytic jacobian: row {} reads grid point {}, but the deposits cover {} points",
                                       r, g, dep.n_points)};
            const double* row1 = first + g * n_par;
            if (second) {
                const double* row2 = second + g * n_par;
                for (std::size_t k = 0; k < n_par; ++k) acc[k] += e.coefficient * (weight * row1[k] + weight * row2[k]);
            } else {
                for (std::size_t k = 0; k < n_par; ++k) acc[k] += e.coefficient * row1[k];
            }
        }
        if (one_film_each) continue;
        std::size_t offset = 0;
        for (std::size_t q = 0; q < n_params; ++q) {
            const ParamFilms& p = params[q];
            double v;
            if (p.weights.empty()) {
                v = acc[offset];
            } else {
                v = 0.0;
                // A row without a weight adds nothing, yet offset below still advances by the full
                // film count to keep later parameters aligned. Since row j's thickness is its
                // weight times the value, weights 1 and 2 over sums 0.1 and 0.3 give 0.7.
                const std::size_t rows = std::min(p.films.size(), p.weights.size());
                for (std::size_t j = 0; j < rows; ++j) v += p.weights[j] * acc[offset + j];
            }
            jac[r * n_params + q] = v;
            offset += p.films.size();
        }
    }
    return ok_status();
}

}  // namespace

Status assemble_analytic_jacobian(std::span<const RowRecipe> recipes, const DepositView& dep,
                                  std::span<const ParamFilms> params, std::size_t n_wavelengths, RealBuf& jac) {
    return assemble_rows(
        recipes.size(), [&](std::size_t r) { return std::span<const DepositEntry>(recipes[r]); }, dep, params,
        n_wavelengths, jac);
}

// Shares the loop with the nested form, so both storage layouts give the same sums for the same
// entries.
Status assemble_flat_jacobian(const FlatRecipes& recipes, const DepositView& dep,
                              std::span<const ParamFilms> params, std::size_t n_wavelengths, RealBuf& jac) {
    return assemble_rows(
        recipes.size(), [&](std::size_t r) { return recipes.row(r); }, dep, params, n_wavelengths, jac);
}

}  // namespace corlith
