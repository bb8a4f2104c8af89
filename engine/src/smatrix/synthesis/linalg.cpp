#include "smatrix/synthesis/linalg.hpp"

#include <algorithm>
#include <cmath>

#include "smatrix/synthesis/linalg_lanes.hpp"

namespace corlith {
namespace {

bool pivot_usable(double p) { return std::isfinite(p) && std::fabs(p) >= kSingularPivot; }

// Below this many columns the copy into the lanes' padded rows costs more than
// the lanes save.
constexpr std::size_t kLanesMinColumns = 4;

// One Householder reflection of column i of a (n columns), without lanes: the
// rows it touches are row_at(0) = i and row_at(1) .. row_at(count - 1) below it,
// in that order; v holds their entries of column i (v[0] the diagonal) and sq
// the sum of squares of v[1..], taken in row order. Every sum runs over the rows
// below the diagonal in order, the diagonal row's term added last, as the lanes
// take them. Writes alpha on the diagonal and zeros below it, reflects b and the
// columns right of i; false for a degenerate or non-finite column.
template <class RowAt>
bool reflect_column(double* a, double* b, std::size_t n, std::size_t i, std::size_t count, const RowAt& row_at,
                    double* v, double* t, double sq) {
    const double diag = v[0];
    const double s = diag * diag + sq;
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    const double alpha = diag >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
    const double v0 = diag - alpha;
    v[0] = v0;
    const double w = v0 * v0 + sq;
    a[i * n + i] = alpha;
    for (std::size_t p = 1; p < count; ++p) a[row_at(p) * n + i] = 0.0;
    if (!(w > 0.0)) return true;
    double dot = 0.0;
    for (std::size_t p = 1; p < count; ++p) dot += v[p] * b[row_at(p)];
    const double tb = 2.0 * (dot + v0 * b[i]) / w;
    for (std::size_t p = 0; p < count; ++p) b[row_at(p)] -= tb * v[p];
    const std::size_t j0 = i + 1;
    if (j0 == n) return true;
    for (std::size_t j = j0; j < n; ++j) t[j] = 0.0;
    for (std::size_t p = 1; p < count; ++p) {
        const double vp = v[p];
        const double* row = a + row_at(p) * n;
        for (std::size_t j = j0; j < n; ++j) t[j] += vp * row[j];
    }
    const double* row_i = a + i * n;
    for (std::size_t j = j0; j < n; ++j) t[j] = 2.0 * (t[j] + v0 * row_i[j]) / w;
    for (std::size_t p = 0; p < count; ++p) {
        const double vp = v[p];
        double* row = a + row_at(p) * n;
        for (std::size_t j = j0; j < n; ++j) row[j] -= t[j] * vp;
    }
    return true;
}

// The factorisation without lanes, for narrow matrices: the lanes' arithmetic
// in the same order, over the contiguous rows i .. m-1 of each column.
bool householder_rows(std::span<double> a, std::span<double> b, std::size_t m, std::size_t n, RealBuf& v,
                      RealBuf& t) {
    for (std::size_t i = 0; i < n; ++i) {
        const double sq = pick_up_column(a.data(), n, m, i, v.data());
        if (!reflect_column(a.data(), b.data(), n, i, m - i, [i](std::size_t p) { return i + p; }, v.data() + i,
                            t.data(), sq))
            return false;
    }
    return true;
}

}  // namespace

Status householder_qr(std::span<double> a, std::span<double> b, std::size_t m, std::size_t n, QrWork& w) {
    if (m < n) return Err{"householder_qr: fewer rows than columns"};
    CORLITH_ENSURE(a.size() >= m * n && b.size() >= m, "householder_qr: buffer smaller than its shape");
    if (n == 0) return ok_status();
    // The reflections are applied a row at a time: the products of every later
    // column with v are summed over the rows below the diagonal in row order and
    // the diagonal row's term added last, as a column-wise dot product taken in
    // that order sums them, so the result is the same, but the inner loops run
    // over contiguous rows (in SIMD lanes across the columns).
    if (n < kLanesMinColumns) {
        if (w.v.size() < m) w.v.resize(m);
        if (w.t.size() < n) w.t.resize(n);
        if (!householder_rows(a, b, m, n, w.v, w.t)) return Err{"householder_qr: degenerate or non-finite column"};
        return ok_status();
    }
    if (w.v.size() < 2 * m) w.v.resize(2 * m);
    if (w.t.size() < n + kLinalgPad) w.t.resize(n + kLinalgPad);
    if (w.pad.size() < linalg_pad_size(m, n)) w.pad.resize(linalg_pad_size(m, n));
    if (!householder_qr_lanes(a.data(), b.data(), m, n, w.v.data(), w.t.data(), w.pad.data()))
        return Err{"householder_qr: degenerate or non-finite column"};
    return ok_status();
}

Status householder_qr(std::span<double> a, std::span<double> b, std::size_t m, std::size_t n) {
    QrWork w;
    return householder_qr(a, b, m, n, w);
}

Status back_substitute(std::span<const double> r, std::span<const double> rhs, std::size_t n,
                       std::span<double> x) {
    CORLITH_ENSURE(r.size() >= n * n && rhs.size() >= n && x.size() >= n,
                   "back_substitute: buffer smaller than its shape");
    for (std::size_t b = n; b-- > 0;) {
        double d = rhs[b];
        for (std::size_t j = b + 1; j < n; ++j) d -= r[b * n + j] * x[j];
        const double p = r[b * n + b];
        if (!pivot_usable(p)) return Err{"back_substitute: singular triangular factor"};
        x[b] = d / p;
    }
    return ok_status();
}

Result<RealBuf> back_substitute(std::span<const double> r, std::span<const double> rhs, std::size_t n) {
    RealBuf x(n, 0.0);
    if (Status st = back_substitute(r, rhs, n, x); !st) return Err{st.error()};
    return x;
}

Status forward_substitute_transpose(std::span<const double> r, std::span<const double> rhs, std::size_t n,
                                    std::span<double> y) {
    CORLITH_ENSURE(r.size() >= n * n && rhs.size() >= n && y.size() >= n,
                   "forward_substitute_transpose: buffer smaller than its shape");
    for (std::size_t i = 0; i < n; ++i) {
        double acc = rhs[i];
        for (std::size_t j = 0; j < i; ++j) acc -= r[j * n + i] * y[j];
        const double p = r[i * n + i];
        if (!pivot_usable(p)) return Err{"forward_substitute_transpose: singular triangular factor"};
        y[i] = acc / p;
    }
    return ok_status();
}

Result<RealBuf> forward_substitute_transpose(std::span<const double> r, std::span<const double> rhs,
                                             std::size_t n) {
    RealBuf y(n, 0.0);
    if (Status st = forward_substitute_transpose(r, rhs, n, y); !st) return Err{st.error()};
    return y;
}

namespace {

bool all_finite(const double* p, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(p[k])) return false;
    return true;
}

// householder_qr of the stacked S = [R; diag(e)] (2n x n, R upper triangular)
// and rhs, visiting in column i only the rows that can hold anything there: top
// row i and bottom rows n .. n+i, the sums, as householder_qr takes them, over
// the bottom rows in row order with top row i's term last. The top rows below i
// are R's rows, zero left of their diagonal until their own column comes; a
// bottom row past n+i still holds its diagonal entry alone. The rows left out
// hold exact zeros in column i, so with finite entries their terms add nothing
// to any sum and their updates subtract zeros: the factor and rhs are the ones
// the whole factorisation gives (up to the sign of zero entries). Only the
// upper triangle of the first n rows is the factor; the rest is left as it is.
bool stacked_qr(double* s, double* rhs, std::size_t n, double* v, double* t) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t count = i + 2;
        const auto row_at = [i, n](std::size_t p) { return p == 0 ? i : n + p - 1; };
        for (std::size_t p = 0; p < count; ++p) v[p] = s[row_at(p) * n + i];
        double sq = 0.0;
        for (std::size_t p = 1; p < count; ++p) sq += v[p] * v[p];
        if (!reflect_column(s, rhs, n, i, count, row_at, v, t, sq)) return false;
    }
    return true;
}

}  // namespace

Status solve_stacked_triangular(std::span<const double> r, std::span<const double> rhs,
                                std::span<const double> e, std::size_t n, StackedWork& w) {
    CORLITH_ENSURE(r.size() >= n * n && rhs.size() >= n && e.size() >= n,
                   "solve_stacked_triangular: buffer smaller than its shape");
    w.s.assign(2 * n * n, 0.0);
    w.rhs.resize(2 * n);
    w.x.resize(n);
    if (w.qr.v.size() < 2 * n) w.qr.v.resize(2 * n);
    if (w.qr.t.size() < n) w.qr.t.resize(n);
    double* s = w.s.data();
    bool finite = all_finite(rhs.data(), n) && all_finite(e.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* ri = r.data() + i * n;
        std::copy(ri + i, ri + n, s + i * n + i);
        s[(n + i) * n + i] = e[i];
        finite = finite && all_finite(ri + i, n - i);
        w.rhs[i] = rhs[i];
        w.rhs[n + i] = 0.0;
    }
    // Non-finite entries would turn the skipped zero terms into NaN: the whole
    // factorisation then says what they do.
    if (!finite) {
        if (Status st = householder_qr(w.s, w.rhs, 2 * n, n, w.qr); !st) return st;
    } else if (!stacked_qr(s, w.rhs.data(), n, w.qr.v.data(), w.qr.t.data())) {
        return Err{"householder_qr: degenerate or non-finite column"};
    }
    return back_substitute(w.s, w.rhs, n, w.x);
}

Status damped_step_qr(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                      double lambda, std::size_t n, StackedWork& w) {
    CORLITH_ENSURE(r.size() >= n * n && qtr.size() >= n && d.size() >= n,
                   "damped_step_qr: buffer smaller than its shape");
    const double sl = std::sqrt(lambda);
    w.e.resize(n);
    w.u.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        w.e[i] = d[i] * sl;
        w.u[i] = -qtr[i];
    }
    return solve_stacked_triangular(r, w.u, w.e, n, w);
}

Result<RealBuf> damped_step_qr(std::span<const double> r, std::span<const double> qtr,
                               std::span<const double> d, double lambda, std::size_t n) {
    StackedWork w;
    if (Status st = damped_step_qr(r, qtr, d, lambda, n, w); !st) return Err{st.error()};
    return std::move(w.x);
}

void gram_matrix(std::span<const double> j, std::size_t m, std::size_t n, RealBuf& a) {
    CORLITH_ENSURE(j.size() >= m * n, "gram_matrix: buffer smaller than its shape");
    a.assign(n * n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = j.data() + i * n;
        for (std::size_t k = 0; k < n; ++k) {
            const double rk = row[k];
            double* ak = a.data() + k * n;
            for (std::size_t l = k; l < n; ++l) ak[l] += row[l] * rk;
        }
    }
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = k + 1; l < n; ++l) a[l * n + k] = a[k * n + l];
}

namespace {

// Cholesky of the n x n matrix a into the lower triangle of l; false when a
// pivot falls to 1e-300 or below or is not finite.
bool cholesky(std::span<const double> a, std::size_t n, RealBuf& l) {
    l.assign(n * n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        double e = a[c * n + c];
        const double* lc_row = l.data() + c * n;
        for (std::size_t k = 0; k < c; ++k) e -= lc_row[k] * lc_row[k];
        if (e <= kSingularPivot || !std::isfinite(e)) return false;
        const double lc = std::sqrt(e);
        l[c * n + c] = lc;
        for (std::size_t u = c + 1; u < n; ++u) {
            const double* lu_row = l.data() + u * n;
            double acc = a[u * n + c];
            for (std::size_t k = 0; k < c; ++k) acc -= lu_row[k] * lc_row[k];
            l[u * n + c] = acc / lc;
        }
    }
    return true;
}

// L L^T x = rhs with the factor of `cholesky`.
void cholesky_solve(std::span<const double> l, std::span<const double> rhs, std::size_t n, RealBuf& y,
                    RealBuf& x) {
    y.assign(n, 0.0);
    x.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double acc = rhs[i];
        for (std::size_t k = 0; k < i; ++k) acc -= l[i * n + k] * y[k];
        y[i] = acc / l[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
        double acc = y[i];
        for (std::size_t k = i + 1; k < n; ++k) acc -= l[k * n + i] * x[k];
        x[i] = acc / l[i * n + i];
    }
}

}  // namespace

Status solve_damped_gram(std::span<const double> gram, std::span<const double> g, std::span<const double> d,
                         double lambda, std::size_t n, NormalWork& w) {
    CORLITH_ENSURE(gram.size() >= n * n && g.size() >= n && d.size() >= n,
                   "solve_damped_gram: buffer smaller than its shape");
    RealBuf& a = w.a;
    a.assign(gram.begin(), gram.begin() + static_cast<std::ptrdiff_t>(n * n));
    for (std::size_t k = 0; k < n; ++k) a[k * n + k] += lambda * d[k] * d[k];
    w.rhs.resize(n);
    for (std::size_t i = 0; i < n; ++i) w.rhs[i] = -g[i];
    if (cholesky(a, n, w.l)) {
        cholesky_solve(w.l, w.rhs, n, w.y, w.x);
        return ok_status();
    }

    // Fallback: Gaussian elimination with partial pivoting on [A | -g].
    const std::size_t wd = n + 1;
    RealBuf& aug = w.l;
    aug.assign(n * wd, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) aug[r * wd + c] = a[r * n + c];
        aug[r * wd + n] = -g[r];
    }
    for (std::size_t v = 0; v < n; ++v) {
        std::size_t piv = v;
        double best = std::fabs(aug[v * wd + v]);
        for (std::size_t r = v + 1; r < n; ++r) {
            const double mag = std::fabs(aug[r * wd + v]);
            if (mag > best) {
                best = mag;
                piv = r;
            }
        }
        // A NaN pivot never passes the test below either.
        if (!(best >= kSingularPivot)) return Err{"singular normal-equation system"};
        if (piv != v)
            for (std::size_t c = 0; c < wd; ++c) std::swap(aug[v * wd + c], aug[piv * wd + c]);
        for (std::size_t r = v + 1; r < n; ++r) {
            const double f = aug[r * wd + v] / aug[v * wd + v];
            if (f == 0.0) continue;
            for (std::size_t c = v; c < wd; ++c) aug[r * wd + c] -= f * aug[v * wd + c];
        }
    }
    RealBuf& x = w.x;
    x.assign(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double acc = aug[i * wd + n];
        for (std::size_t k = i + 1; k < n; ++k) acc -= aug[i * wd + k] * x[k];
        x[i] = acc / aug[i * wd + i];
    }
    return ok_status();
}

void scaled_row_gram(std::span<const double> j, std::span<const double> d, std::size_t m, std::size_t n,
                     RealBuf& k) {
    CORLITH_ENSURE(j.size() >= m * n && d.size() >= n, "scaled_row_gram: buffer smaller than its shape");
    RealBuf inv(n);
    for (std::size_t c = 0; c < n; ++c) inv[c] = 1.0 / (d[c] * d[c]);
    // Entry (a, b) is the sum over the columns c, in order, of
    // (J(a, c) inv_c) J(b, c). Row a's entries are summed side by side, every
    // b at once for each c, from the columns of J laid out contiguously: the
    // same sums in the same order as one dot product per entry, without the
    // chain of dependent additions a single dot product is.
    RealBuf jt(n * m), acc(m);
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t c = 0; c < n; ++c) jt[c * m + a] = j[a * n + c];
    k.resize(m * m);
    for (std::size_t a = 0; a < m; ++a) {
        const double* ra = j.data() + a * n;
        std::fill(acc.begin() + static_cast<std::ptrdiff_t>(a), acc.end(), 0.0);
        for (std::size_t c = 0; c < n; ++c) {
            const double s = ra[c] * inv[c];
            const double* col = jt.data() + c * m;
            for (std::size_t b = a; b < m; ++b) acc[b] += s * col[b];
        }
        for (std::size_t b = a; b < m; ++b) {
            k[a * m + b] = acc[b];
            k[b * m + a] = acc[b];
        }
    }
}

bool solve_damped_dual(std::span<const double> kernel, std::span<const double> j, std::span<const double> r,
                       std::span<const double> d, double lambda, std::size_t m, std::size_t n, NormalWork& w) {
    CORLITH_ENSURE(kernel.size() >= m * m && j.size() >= m * n && r.size() >= m && d.size() >= n,
                   "solve_damped_dual: buffer smaller than its shape");
    RealBuf& a = w.a;
    a.assign(kernel.begin(), kernel.begin() + static_cast<std::ptrdiff_t>(m * m));
    for (std::size_t i = 0; i < m; ++i) a[i * m + i] += lambda;
    if (!cholesky(a, m, w.l)) return false;
    cholesky_solve(w.l, r, m, w.y, w.rhs);  // z in rhs
    // x = -D^-2 J^T z
    RealBuf& x = w.x;
    x.assign(n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double zi = w.rhs[i];
        const double* row = j.data() + i * n;
        for (std::size_t c = 0; c < n; ++c) x[c] += zi * row[c];
    }
    for (std::size_t c = 0; c < n; ++c) {
        x[c] = -x[c] / (d[c] * d[c]);
        if (!std::isfinite(x[c])) return false;
    }
    return true;
}

Result<RealBuf> solve_normal_equations(std::span<const double> j, std::span<const double> g,
                                       std::span<const double> d, double lambda, std::size_t m,
                                       std::size_t n) {
    CORLITH_ENSURE(j.size() >= m * n && g.size() >= n && d.size() >= n,
                   "solve_normal_equations: buffer smaller than its shape");
    RealBuf gram;
    gram_matrix(j, m, n, gram);
    NormalWork w;
    if (Status st = solve_damped_gram(gram, g, d, lambda, n, w); !st) return Err{st.error()};
    return std::move(w.x);
}

void scale_columns(std::span<const double> j, std::span<const double> d, std::size_t m, std::size_t n,
                   std::span<double> out1, std::span<double> out2, std::span<double> col_sq) {
    CORLITH_ENSURE(j.size() >= m * n && d.size() >= n && out1.size() >= m * n && out2.size() >= m * n &&
                       col_sq.size() >= n,
                   "scale_columns: buffer smaller than its shape");
    scale_columns_lanes(j.data(), d.data(), m, n, out1.data(), out2.data(), col_sq.data());
}

void mat_vec(std::span<const double> j, std::span<const double> s, std::size_t m, std::size_t n,
             std::span<double> out) {
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = j.data() + i * n;
        double acc = 0.0;
        for (std::size_t k = 0; k < n; ++k) acc += row[k] * s[k];
        out[i] = acc;
    }
}

void mat_t_vec(std::span<const double> j, std::span<const double> v, std::size_t m, std::size_t n,
               std::span<double> out) {
    CORLITH_ENSURE(j.size() >= m * n && v.size() >= m && out.size() >= n, "mat_t_vec: buffer smaller than its shape");
    mat_t_vec_lanes(j.data(), v.data(), m, n, out.data());
}

}  // namespace corlith
