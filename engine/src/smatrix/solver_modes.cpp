/*
 * Finds and inspects the modes of a layer stack through 1/|r|^2 as a function of a complex
 * effective index: a mode makes the front reflection grow without limit, so it shows up as a
 * minimum. A scan maps this value over a grid, locate_landscape_minima picks candidate points from
 * such a map, a Nelder-Mead search refines a candidate, and compute_field_profile samples the
 * field at a given effective index. The entry points that take a Solver first resolve one
 * wavelength, then build a ModeStack that views the resolved column, which must therefore stay
 * alive during the call.
 */
#include "smatrix/solver_modes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <optional>
#include <string>

#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/needle_operator.hpp"
#include "smatrix/solver.hpp"

namespace corlith {
namespace {

// The stack with its reciprocals and bound, computed once per scan or refinement.
struct PreparedStack {
    // Not owned: the ModeStack must outlive this record. `recips` follows the order of its
    // indices, and `bound` serves the refinement, not the scan.
    const ModeStack* stack;
    std::vector<cplx> recips;
    double bound = 0.0;
};

// The principal square root in polar form (special-cased on the axes), turned
// so that its imaginary part is not negative: the field decays into every row.
cplx decaying_polar_root(cplx w) {
    const double a = w.real(), b = w.imag();
    cplx r;
    // Exact results on the real axis, with no stray part from rounding in the sine or cosine: -4
    // gives exactly 2i. A negative zero imaginary part also lands here.
    if (b == 0.0) {
        r = a >= 0.0 ? cplx(std::sqrt(a), 0.0) : cplx(0.0, std::sqrt(-a));
    } else if (a == 0.0) {
        // For a purely imaginary value both parts of the root have size sqrt(|b| / 2): 8i gives 2
        // + 2i.
        const double x = std::sqrt(std::fabs(b) / 2.0);
        r = cplx(x, b > 0.0 ? x : -x);
    } else {
        // Square root of the modulus, half the angle: 3 + 4i has modulus 5 and root 2 + i.
        const double m = std::sqrt(std::hypot(a, b));
        const double t = std::atan2(b, a) / 2.0;
        r = cplx(m * std::cos(t), m * std::sin(t));
    }
    // Negation yields the other square root, so the real part may turn negative: 3 - 4i has
    // principal root 2 - i and returns -2 + i.
    return r.imag() < 0.0 ? -r : r;
}

PreparedStack prepare(const ModeStack& s) {
    PreparedStack p{&s, {}, mode_index_bound(s.n)};
    p.recips.resize(s.n.size());
    // The Solver's own form of 1/n, so a scan and a solve see the same rows.
    for (std::size_t j = 0; j < s.n.size(); ++j) p.recips[j] = recip_hypot(s.n[j]);
    return p;
}

// 1/|r_front|^2 of the whole stack at invariant beta, no bound test.
double inverse_reflectance(const PreparedStack& p, cplx beta) {
    const ModeStack& s = *p.stack;
    // Besides having no reflection, an empty stack would make the last row number below wrap
    // around.
    if (s.n.empty()) return kModeSentinel;
    const BlockTables t{s.n, p.recips, s.thicknesses, s.rough_vals, s.rough_types};
    const std::size_t end = s.n.size() - 1;
    // Rows 0 to `end` are treated as a single coherent block. Polarisation 0 selects s; any other
    // value selects p.
    const BlockSMatrix b = s.pol == 0 ? solve_coherent_block_s(0, end, t, s.lambda, beta)
                                      : solve_coherent_block_p(0, end, t, s.lambda, beta);
    const cplx r = b.r_front;
    // A NaN must not escape: it would break the ordering that the simplex search sorts by.
    if (!std::isfinite(r.imag()) || !std::isfinite(r.real())) return kModeSentinel;
    const double m = std::hypot(r.real(), r.imag());
    // Also keeps a zero reflection from being divided by. For larger values, |r| = 10 gives 0.01
    // and |r| = 0.5 gives 4.
    if (m < 1e-15) return kModeSentinel;
    return (1.0 / m) * (1.0 / m);
}

double objective(const PreparedStack& p, double re, double im) {
    const double f = p.bound;
    // Each part is limited separately, so the permitted region is a square. The finiteness tests
    // are needed because a NaN compares false against the bound.
    if (!std::isfinite(re) || std::fabs(im) > f || !std::isfinite(im) || std::fabs(re) > f)
        return kModeSentinel;
    return inverse_reflectance(p, cplx(re, im));
}

}  // namespace

// Three times the largest |n|: a row of 3 + 4i has modulus 5 and allows 15. A NaN modulus never
// compares greater and is passed over; an empty stack gives 0.
double mode_index_bound(std::span<const cplx> n) {
    double m = 0.0;
    for (const cplx& v : n) {
        const double a = std::hypot(v.real(), v.imag());
        if (a > m) m = a;
    }
    return 3.0 * m;
}

// An explicit index wins over a wavelength. With neither, the choice is unambiguous just for a
// grid of one wavelength, and other grids are refused.
Result<ResolvedWavelength> resolve_wavelength(const Solver& solver,
                                              std::optional<double> wavelength,
                                              std::optional<std::uint64_t> wav_index) {
    const std::size_t n_wavs = solver.n_wavs();
    std::size_t idx = 0;
    if (wav_index) {
        // Compared at 64 bits before the value is narrowed to an index.
        if (*wav_index >= n_wavs) return Err{"wav_index " + std::to_string(*wav_index) + " out of range."};
        idx = static_cast<std::size_t>(*wav_index);
    } else if (wavelength) {
        // The conditional avoids reading an empty grid, whose error is returned after the loop.
        double best = std::fabs(solver.wavelengths.empty() ? 0.0 : solver.wavelengths[0] - *wavelength);
        for (std::size_t i = 1; i < n_wavs; ++i) {
            const double d = std::fabs(solver.wavelengths[i] - *wavelength);
            // Strict comparison, so the earlier entry wins a tie: 505 on a grid of 500 and 510
            // picks index 0.
            if (d < best) {
                best = d;
                idx = i;
            }
        }
        if (n_wavs == 0) return Err{"specify wavelength or wav_index (grid has 0 wavelengths)."};
    } else if (n_wavs != 1) {
        return Err{"specify wavelength or wav_index (grid has " + std::to_string(n_wavs) + " wavelengths)."};
    }
    ResolvedWavelength r;
    r.index = idx;
    r.lambda = solver.wavelengths[idx];
    // Copied into the result, which gives the callers' ModeStack an owner for the indices it
    // views.
    const ComplexBuf col = solver.column(idx);
    r.column.assign(col.begin(), col.end());
    return r;
}

// Prepares the stack again on each call; repeated evaluations are cheaper through one shared
// PreparedStack, as in nelder_mead_neff.
double inverse_reflectance_objective(double re, double im, const ModeStack& stack) {
    return objective(prepare(stack), re, im);
}

// Minimises over (re, im) with a triangle of three points, replacing the worst one on each pass.
// The result carries no sign of whether the tolerance or the iteration limit ended the search.
NeffRefinement nelder_mead_neff(const ModeStack& stack, double re0, double im0, double step,
                                double tol, std::uint64_t max_iter) {
    const PreparedStack ps = prepare(stack);
    const double f = ps.bound;
    // Keeps trial points inside the square that objective() accepts: with a bound of 6, 7.2
    // becomes 6. Non-finite coordinates are caught first, since clamping leaves a NaN unchanged.
    auto sanit = [f](double x) { return std::isfinite(x) ? std::clamp(x, -f, f) : 0.0; };
    // The imaginary leg is a tenth of the real one: a start at (2, 0) with step 0.1 gives (2, 0),
    // (2.1, 0) and (2, 0.01).
    std::array<std::array<double, 2>, 3> p = {{{sanit(re0), sanit(im0)},
                                               {sanit(re0 + step), sanit(im0)},
                                               {sanit(re0), sanit(im0 + 0.1 * step)}}};
    std::array<double, 3> v{};
    for (int i = 0; i < 3; ++i) v[i] = objective(ps, p[i][0], p[i][1]);

    std::uint64_t iter = 0;
    for (;;) {
        std::array<int, 3> o = {0, 1, 2};
        // Sorts slot numbers, not points. Being stable, it lets the lower slot win equal values,
        // so ties resolve the same way on each run.
        std::stable_sort(o.begin(), o.end(), [&](int a, int b) { return v[a] < v[b]; });
        const int b = o[0], m = o[1], w = o[2];
        const std::array<double, 2> c = {(p[b][0] + p[m][0]) * 0.5, (p[b][1] + p[m][1]) * 0.5};
        // Mirrors the worst point through the midpoint of the other two. Along one axis, midpoint
        // 2.0 and worst 1.8 give 2.2.
        const std::array<double, 2> xr = {sanit(c[0] + (c[0] - p[w][0])), sanit(c[1] + (c[1] - p[w][1]))};
        const double fr = objective(ps, xr[0], xr[1]);
        if (fr < v[b]) {
            // The direction paid off, so go twice as far (2.4 in that example). The longer step is
            // kept just when it beats the reflected point.
            const std::array<double, 2> xe = {sanit(c[0] + 2.0 * (xr[0] - c[0])), sanit(c[1] + 2.0 * (xr[1] - c[1]))};
            const double fe = objective(ps, xe[0], xe[1]);
            if (fe < fr) {
                p[w] = xe;
                v[w] = fe;
            } else {
                p[w] = xr;
                v[w] = fr;
            }
        } else if (fr < v[m]) {
            p[w] = xr;
            v[w] = fr;
        } else {
            // Halfway from the midpoint back to the worst point, 1.9 in that example. This side is
            // used even if the reflected value was slightly better than the worst.
            const std::array<double, 2> xc = {sanit(c[0] + 0.5 * (p[w][0] - c[0])), sanit(c[1] + 0.5 * (p[w][1] - c[1]))};
            const double fc = objective(ps, xc[0], xc[1]);
            if (fc < v[w]) {
                p[w] = xc;
                v[w] = fc;
            } else {
                // No trial helped, so the triangle shrinks by half towards its best point, which
                // keeps its place and value. Midpoints of points within the bound stay within it,
                // so no clamping is needed.
                for (int s = 0; s < 3; ++s) {
                    if (s == b) continue;
                    p[s] = {p[b][0] + 0.5 * (p[s][0] - p[b][0]), p[b][1] + 0.5 * (p[s][1] - p[b][1])};
                    v[s] = objective(ps, p[s][0], p[s][1]);
                }
            }
        }
        auto dist = [&](int a, int bb) { return std::hypot(p[a][0] - p[bb][0], p[a][1] - p[bb][1]); };
        const double size = dist(0, 1) + dist(1, 2) + dist(2, 0);
        // The perimeter is tested before the iteration limit, so at least one pass runs even with
        // max_iter at 0.
        if (size < tol) break;
        ++iter;
        if (iter >= max_iter) break;
    }
    // The ranking `o` predates the last replacement, so the best point has to be found afresh.
    int best = 0;
    for (int s = 1; s < 3; ++s)
        if (v[s] < v[best]) best = s;
    return {p[best][0], p[best][1], v[best]};
}

Result<NeffRefinement> refine_eigenmode(const Solver& solver, double re0, double im0,
                                        std::int32_t pol, std::optional<double> wavelength,
                                        std::optional<std::uint64_t> wav_index, double step,
                                        double tol, std::uint64_t max_iter) {
    auto rw = resolve_wavelength(solver, wavelength, wav_index);
    if (!rw) return Err{rw.error()};
    const ModeStack s{rw->column, solver.thicknesses, solver.rough_types, solver.rough_vals,
                      rw->lambda, pol};
    return nelder_mead_neff(s, re0, im0, step, tol, max_iter);
}

// Evenly spaced with both ends included: 1 to 2 in 5 points has spacing 0.25. A count of 0 gives
// an empty axis, and `last` may lie below `first`.
RealBuf landscape_axis(double first, double last, std::size_t count) {
    RealBuf axis(count);
    // A single point has no spacing; it sits at the start of its range.
    if (count == 1) {
        axis[0] = first;
        return axis;
    }
    const double span = last - first;
    const double div = static_cast<double>(count - 1);
    for (std::size_t i = 0; i < count; ++i) axis[i] = static_cast<double>(i) * span / div + first;
    return axis;
}

// Counts the doubles of a whole scan, map plus both axes: 3 by 4 points need 12 + 7 = 19. Empty
// when any step overflows.
std::optional<std::size_t> landscape_value_count(std::size_t points_real, std::size_t points_imag) {
    const auto grid = checked_mul(points_real, points_imag);
    if (!grid) return std::nullopt;
    const auto axes = checked_add(points_real, points_imag);
    if (!axes) return std::nullopt;
    return checked_add(*grid, *axes);
}

LandscapeScan scan_neff_landscape(const ModeStack& stack, double real_min, double real_max,
                                  double imag_min, double imag_max, std::size_t points_real,
                                  std::size_t points_imag) {
    const auto count = landscape_value_count(points_real, points_imag);
    // Rejects oversized scans before anything is allocated, and ensures that the plain product on
    // the next line cannot wrap.
    if (!count || !fits_in_memory(*count, sizeof(double))) throw std::bad_alloc();
    const std::size_t total = points_real * points_imag;
    const PreparedStack ps = prepare(stack);
    LandscapeScan out;
    out.real_vals = landscape_axis(real_min, real_max, points_real);
    out.imag_vals = landscape_axis(imag_min, imag_max, points_imag);
    out.values.resize(total);
    const double* rv = out.real_vals.data();
    const double* iv = out.imag_vals.data();
    double* dst = out.values.data();
    parallel_for(total, 1, [&](std::size_t k) {
        // The real axis runs fastest: with 4 real points, k = 6 is column 2 of row 1. Each k
        // writes its own slot, so the workers need no locking.
        const std::size_t ir = k % points_real, ii = k / points_real;
        // Evaluated without the bound test, so a range chosen beyond the bound still gets computed
        // values.
        dst[k] = inverse_reflectance(ps, cplx(rv[ir], iv[ii]));
    });
    return out;
}

Result<LandscapeScan> landscape_at_wavelength(const Solver& solver, double real_min,
                                              double real_max, double imag_min, double imag_max,
                                              std::size_t points_real, std::size_t points_imag,
                                              std::int32_t pol, std::optional<double> wavelength,
                                              std::optional<std::uint64_t> wav_index) {
    auto rw = resolve_wavelength(solver, wavelength, wav_index);
    if (!rw) return Err{rw.error()};
    const ModeStack s{rw->column, solver.thicknesses, solver.rough_types, solver.rough_vals,
                      rw->lambda, pol};
    return scan_neff_landscape(s, real_min, real_max, imag_min, imag_max, points_real, points_imag);
}

// Columns follow the real axis and rows the imaginary one, as in a scan's value array. Points come
// back in row order, not sorted by depth.
Result<std::vector<std::pair<double, double>>> locate_landscape_minima(
    std::span<const double> values, std::size_t n_cols, std::size_t n_rows,
    std::span<const double> real_vals, std::span<const double> imag_vals, double median_factor) {
    const auto cells = checked_mul(n_cols, n_rows);
    if (!cells || values.size() < *cells)
        return Err{"landscape holds fewer values than its " + std::to_string(n_rows) + " x " +
                   std::to_string(n_cols) + " grid"};
    // The median needs a total order; a NaN would make the sort meaningless.
    if (values.size() >= 2)
        for (std::size_t i = 0; i < values.size(); ++i)
            if (std::isnan(values[i]))
                return Err{"landscape value " + std::to_string(i) + " is not a number"};
    double median = 0.0;
    if (!values.empty()) {
        std::vector<double> sorted(values.begin(), values.end());
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
        median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
    }
    const double threshold = median_factor * median;
    std::vector<std::pair<double, double>> out;
    if (n_cols < 2) return out;
    for (std::size_t j = 0; j < n_rows; ++j) {
        // The outer columns are skipped because they lack a neighbour on one side. Writing the
        // limit as k + 1 avoids a subtraction that could wrap.
        for (std::size_t k = 1; k + 1 < n_cols; ++k) {
            const double d = values[j * n_cols + k];
            // Negated so that a NaN threshold, from a NaN factor, rejects each cell.
            if (!(d < threshold)) continue;
            bool is_min = true;
            // Unlike the outer columns, the first and last rows do take part, with the
            // neighbourhood clipped to the grid: five neighbours instead of eight.
            const std::size_t r0 = j == 0 ? 0 : j - 1, r1 = std::min(j + 1, n_rows - 1);
            for (std::size_t r = r0; r <= r1 && is_min; ++r)
                for (std::size_t c = k - 1; c <= k + 1; ++c) {
                    if (r == j && c == k) continue;
                    // Strictly lower than each neighbour, so a plateau of equal values yields no
                    // minimum.
                    if (!(d < values[r * n_cols + c])) {
                        is_min = false;
                        break;
                    }
                }
            if (!is_min) continue;
            // Axis lengths are checked when a minimum needs a coordinate, so a short axis matters
            // just for cells beyond its end.
            if (k >= real_vals.size())
                return Err{"real_vals has no entry for landscape column " + std::to_string(k)};
            if (j >= imag_vals.size())
                return Err{"imag_vals has no entry for landscape row " + std::to_string(j)};
            out.emplace_back(real_vals[k], imag_vals[j]);
        }
    }
    return out;
}

namespace {
// Films thicker than 1e-12 nm are sampled; the ambient and the substrate never.
bool sampled_film(const ModeStack& stack, std::size_t l) { return stack.thicknesses[l] > 1e-12; }
}  // namespace

Result<std::size_t> field_profile_samples(const ModeStack& stack, std::uint64_t points_per_layer) {
    const std::size_t n = stack.n.size();
    if (n < 2) return Err{"field profile needs at least 2 layers"};
    if (points_per_layer == 0) return Err{"field profile needs points_per_layer of at least 1"};
    // The per-row tables may be longer than the stack, but not shorter.
    CORLITH_ENSURE(stack.thicknesses.size() >= n && stack.rough_types.size() >= n &&
                       stack.rough_vals.size() >= n,
                   "field profile: per-row table shorter than the stack");
    std::size_t films = 0;
    for (std::size_t l = 1; l + 1 < n; ++l) films += sampled_film(stack, l) ? 1 : 0;
    // Returns before the product is formed, so a huge points_per_layer is accepted when there is
    // nothing to sample.
    if (films == 0) return std::size_t{0};
    const auto per_film = checked_add(points_per_layer, 1);
    // Both faces of a film are sampled, hence the extra point: 50 points per layer over 3 films
    // gives 153.
    const auto samples = per_film ? checked_mul(*per_film, films) : std::nullopt;
    if (!samples)
        return Err{"field profile: (points_per_layer + 1) x " + std::to_string(films) +
                   " films overflows a 64-bit count (points_per_layer = " + std::to_string(points_per_layer) + ")"};
    return *samples;
}

Result<FieldProfile> compute_field_profile(const ModeStack& stack, cplx n_eff,
                                           std::uint64_t points_per_layer) {
    const auto samples = field_profile_samples(stack, points_per_layer);
    if (!samples) return Err{samples.error()};
    // Two doubles per sample: the position and the field magnitude.
    if (!fits_in_memory(*samples, 2 * sizeof(double))) throw std::bad_alloc();
    const std::size_t n = stack.n.size();
    // The sweeps from the ambient down and from the substrate up are those of the
    // needle block cache over the whole stack, with n_eff as the invariant:
    // fwd[l] is everything above row l, bwd[l] everything below it.
    NeedleBlockCache c;
    c.n.assign(stack.n.begin(), stack.n.end());
    c.cos_theta.resize(n);
    c.kz.resize(n);
    const double k0 = kTwoPi / stack.lambda;
    for (std::size_t j = 0; j < n; ++j) {
        // Snell's law: n_eff / n is the sine in this row, and the cosine follows from it. With
        // n_eff = 1.5, a row of index 2 has cosine 0.661 and carries a propagating wave; a row of
        // index 1 has 1.118i, so its field is evanescent.
        const cplx q = cmul(n_eff, recip_hypot(stack.n[j]));
        const cplx ct = decaying_polar_root(cplx(1.0, 0.0) - cmul(q, q));
        c.cos_theta[j] = ct;
        const cplx kz = k0 * cmul(stack.n[j], ct);
        // The product of index and cosine can have a negative imaginary part even though the
        // cosine does not; the absolute value makes the wave decay with depth.
        c.kz[j] = cplx(kz.real(), std::fabs(kz.imag()));
    }
    // Reads the indices, cosines and kz set above and provides the `fwd` and `bwd` blocks used
    // below, so it has to run between the two loops.
    sweep_needle_block(c, 0, n - 1, stack.thicknesses.first(n), stack.rough_vals, stack.rough_types,
                       stack.lambda, stack.pol);
    FieldProfile out;
    out.z.reserve(*samples);
    out.e_abs.reserve(*samples);
    const double ppl = static_cast<double>(points_per_layer);
    // Depth counts from the top of the first sampled film; skipped films add nothing to it.
    double z0 = 0.0;
    for (std::size_t l = 1; l + 1 < n; ++l) {
        if (!sampled_film(stack, l)) continue;
        const double d = stack.thicknesses[l];
        const cplx phi = c.kz[l] * d;  // kz already carries |Im|
        // Multiplying x + iy by i gives -y + ix, so this is exp(i phi), one passage through the
        // film.
        const cplx e = std::exp(cplx(-phi.imag(), phi.real()));
        // Reflection from everything below, carried up to the film's top face by a round trip,
        // hence the squared phase factor.
        const cplx r_low = cmul(cmul(e, e), c.bwd[l].r_front);
        const cplx r_up = c.fwd[l].r_back;
        const cplx t_up = c.fwd[l].t_fwd;
        // Sums the endless bounces between the two sides. With r_up = 0.5 and r_low = 0.4 it is
        // 0.8, so the downward wave is 1.25 times t_up. It can vanish at a resonance, and the
        // floor below keeps the quotient defined.
        cplx den = cplx(1.0, 0.0) - cmul(r_up, r_low);
        if (std::hypot(den.real(), den.imag()) < 1e-100) den = cplx(1e-100, 1e-100);
        const cplx a = t_up / den;
        const cplx b = cmul(r_low, a);
        const double dz = d / ppl;
        // points_per_layer + 1 samples, both faces included: with a film to
        // sample, field_profile_samples checked that this count does not wrap.
        const std::uint64_t per_film = points_per_layer + 1;
        for (std::uint64_t v = 0; v < per_film; ++v) {
            const double z_loc = static_cast<double>(v) * dz;
            const double zeta = z_loc / d;
            const cplx ip = cplx(-phi.imag(), phi.real()) * zeta;  // i phi zeta
            // `b` already contains the round trip, so the growing factor exp(-ip) leaves a net
            // upward wave that weakens as it rises.
            const cplx f = cmul(a, std::exp(ip)) + cmul(b, std::exp(-ip));
            out.z.push_back(z0 + z_loc);
            out.e_abs.push_back(std::hypot(f.real(), f.imag()));
        }
        out.layer_start.push_back(z0);
        out.layer_end.push_back(z0 + d);
        out.layer_n.push_back(stack.n[l]);
        // The next film starts where this one ends, so an interface between two sampled films
        // appears twice in `z`, once from each side.
        z0 = z0 + d;
    }
    double h = 0.0;
    for (double x : out.e_abs)
        if (x > h) h = x;
    // One peak scales all films, so their relative strengths survive and the largest sample
    // becomes 1. An all-zero profile is left alone instead of being divided by zero.
    if (h > 0.0)
        for (double& x : out.e_abs) x /= h;
    return out;
}

}  // namespace corlith
