// Evaluation of interpolators on target grids: the per-row kernel and the driver
// that checks the range, resolves the sorted hint and spreads the work.
//
// Every loop here is bounded by the array it indexes, whatever the targets hold:
// a wrong sorted hint or NaN targets change results, never the memory touched.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "common/buffers.hpp"
#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"
#include "interpolate/interpolate.hpp"

namespace corlith::interp {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two float64 lanes (SSE2, part of every x86-64 target).
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));  // lane masks of v2d compares

// A single row is evaluated on the calling thread below this many targets.
constexpr std::size_t kParallelTargets = 8192;
constexpr std::size_t kMinChunk = 1024;

// The knots and one row of values, with the end quantities every rule reads.
struct Row {
    const double* x;
    const double* y;
    std::size_t n;
    double x0, xL;

    Row(std::span<const double> xs, std::span<const double> ys)
        : x(xs.data()), y(ys.data()), n(xs.size()), x0(xs.front()), xL(xs.back()) {}

    // Interval o with x[o] <= t < x[o+1] for t inside (x0, xL); NaN ends in the
    // last interval. This is the count of inner knots x[1 .. n-2] that are not above
    // t, which is where plain bisection (lo = 0, hi = n - 1, lo = mid unless
    // x[mid] > t) lands; it is found here with selects instead of branches so that
    // shuffled targets cost no mispredictions. Only ever reads x[1 .. n-2].
    std::size_t bsearch(double t) const {
        std::size_t len = n - 2;
        if (len == 0) return 0;
        const double* base = x + 1;
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half] > t ? base : base + half;
            len -= half;
        }
        return static_cast<std::size_t>(base - (x + 1)) + (base[0] > t ? 0 : 1);
    }

    // Slope of the first and last knot interval (0 for a zero width).
    double first_secant() const {
        const double w = x[1] - x[0];
        return w == 0.0 ? 0.0 : (y[1] - y[0]) / w;
    }
    double last_secant() const {
        const double w = xL - x[n - 2];
        return w == 0.0 ? 0.0 : (y[n - 1] - y[n - 2]) / w;
    }

    // Values outside the range for the methods without knot slopes.
    double end_secant_below(double t, Extrapolation e) const {
        switch (e) {
            case Extrapolation::Linear: {
                const double w = x[1] - x0;
                if (w == 0.0) return y[0];
                return y[0] + ((t - x0) * (y[1] - y[0])) / w;
            }
            case Extrapolation::Clamp: return y[0];
            case Extrapolation::Error: break;
        }
        return t == x0 ? y[0] : kNaN;
    }
    double end_secant_above(double t, Extrapolation e) const {
        switch (e) {
            case Extrapolation::Linear: {
                const double w = xL - x[n - 2];
                if (w == 0.0) return y[n - 1];
                return y[n - 1] + ((t - xL) * (y[n - 1] - y[n - 2])) / w;
            }
            case Extrapolation::Clamp: return y[n - 1];
            case Extrapolation::Error: break;
        }
        return t == xL ? y[n - 1] : kNaN;
    }

    // Walk cursor for a target t <= xL (or NaN, which never moves it): the cursor only
    // moves forward, and since x[n-1] = xL is not below t it stops at the last
    // interval at the latest. When targets are sparser than knots the cursor first
    // skips four intervals at a time (t above x[o+4] means the unit steps would pass
    // x[o+1 .. o+4] too, so the stop is the same).
    template <bool Sparse>
    void walk(std::size_t& o, double t) const {
        if constexpr (Sparse) {
            while (o + 5 < n && t > x[o + 4]) o += 4;
        }
        while (t > x[o + 1]) ++o;
    }

    // bsearch for c targets at once, four in lockstep: the number of halving steps
    // depends on n only, so four independent chains run side by side.
    void bsearch_many(const double* t, std::size_t* seg, std::size_t c) const {
        const std::size_t len0 = n - 2;
        std::size_t k = 0;
        if (len0 > 0) {
            const double* a = x + 1;
            for (; k + 4 <= c; k += 4) {
                const double t0 = t[k], t1 = t[k + 1], t2 = t[k + 2], t3 = t[k + 3];
                std::size_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
                for (std::size_t len = len0; len > 1;) {
                    const std::size_t half = len / 2;
                    b0 = a[b0 + half] > t0 ? b0 : b0 + half;
                    b1 = a[b1 + half] > t1 ? b1 : b1 + half;
                    b2 = a[b2 + half] > t2 ? b2 : b2 + half;
                    b3 = a[b3 + half] > t3 ? b3 : b3 + half;
                    len -= half;
                }
                seg[k] = b0 + (a[b0] > t0 ? 0 : 1);
                seg[k + 1] = b1 + (a[b1] > t1 ? 0 : 1);
                seg[k + 2] = b2 + (a[b2] > t2 ? 0 : 1);
                seg[k + 3] = b3 + (a[b3] > t3 ? 0 : 1);
            }
        }
        for (; k < c; ++k) seg[k] = bsearch(t[k]);
    }
};

// ---- linear and cubic Hermite (pchip, makima) ------------------------------------
//
// Knots reach the kernel validated (finite, strictly increasing), so no interval has
// zero width and the piece formulas divide unconditionally.

// The piece formulas, written once for a scalar and for a two-lane vector: a lane
// performs the same IEEE operations in the same order as the scalar, so a target gives
// the same bits whether it is evaluated alone or paired with a neighbour (NaN results
// aside, which the kernel makes uniform).
template <class V>
inline V linear_formula(V t, V xa, V xb, V ya, V yb) {
    const V u = (t - xa) / (xb - xa);
    return (1.0 - u) * ya + u * yb;
}

template <class V>
inline V secant_formula(V xa, V xb, V ya, V yb) {
    return (yb - ya) / (xb - xa);
}

template <class V>
inline V hermite_formula(V t, V xa, V xb, V ya, V yb, V sa, V sb) {
    const V hw = xb - xa;
    const V u = (t - xa) / hw;
    const V u2 = u * u;
    const V u3 = u2 * u;
    const V h00 = 2.0 * u3 - 3.0 * u2 + 1.0;
    const V h10 = u3 - 2.0 * u2 + u;
    const V h01 = 3.0 * u2 - 2.0 * u3;
    const V h11 = u3 - u2;
    return (h10 * hw * sa + h00 * ya) + h01 * yb + h11 * hw * sb;
}

template <class V>
inline V hermite_slope_formula(V t, V xa, V xb, V ya, V yb, V sa, V sb) {
    const V hw = xb - xa;
    const V u = (t - xa) / hw;
    const V u2 = u * u;
    const V c = 6.0 * u2 - 6.0 * u;
    return (((3.0 * u2 - 4.0 * u + 1.0) * hw * sa + c * ya) - c * yb + (3.0 * u2 - 2.0 * u) * hw * sb) / hw;
}

inline v2d pick(const double* a, std::size_t i0, std::size_t i1) { return v2d{a[i0], a[i1]}; }

// Evaluators of interval o at t, one target (`one`) or two (`two`).
struct LinearValue {
    const Row& r;
    double one(std::size_t o, double t) const { return linear_formula(t, r.x[o], r.x[o + 1], r.y[o], r.y[o + 1]); }
    v2d two(std::size_t o0, std::size_t o1, v2d t) const {
        return linear_formula(t, pick(r.x, o0, o1), pick(r.x, o0 + 1, o1 + 1), pick(r.y, o0, o1),
                              pick(r.y, o0 + 1, o1 + 1));
    }
};

struct LinearSlope {
    const Row& r;
    double one(std::size_t o, double) const { return secant_formula(r.x[o], r.x[o + 1], r.y[o], r.y[o + 1]); }
    v2d two(std::size_t o0, std::size_t o1, v2d) const {
        return secant_formula(pick(r.x, o0, o1), pick(r.x, o0 + 1, o1 + 1), pick(r.y, o0, o1),
                              pick(r.y, o0 + 1, o1 + 1));
    }
};

template <bool Slope>
struct HermitePiece {
    const Row& r;
    const double* s;
    double one(std::size_t o, double t) const {
        if constexpr (Slope) {
            return hermite_slope_formula(t, r.x[o], r.x[o + 1], r.y[o], r.y[o + 1], s[o], s[o + 1]);
        } else {
            return hermite_formula(t, r.x[o], r.x[o + 1], r.y[o], r.y[o + 1], s[o], s[o + 1]);
        }
    }
    v2d two(std::size_t o0, std::size_t o1, v2d t) const {
        const v2d xa = pick(r.x, o0, o1), xb = pick(r.x, o0 + 1, o1 + 1);
        const v2d ya = pick(r.y, o0, o1), yb = pick(r.y, o0 + 1, o1 + 1);
        const v2d sa = pick(s, o0, o1), sb = pick(s, o0 + 1, o1 + 1);
        if constexpr (Slope) {
            return hermite_slope_formula(t, xa, xb, ya, yb, sa, sb);
        } else {
            return hermite_formula(t, xa, xb, ya, yb, sa, sb);
        }
    }
};

// Evaluates the targets two at a time. A pair for which `common(t0, t1)` holds is
// located by `locate` (t0 first) and evaluated in one call of piece.two; every other
// target goes through `one`, in order.
template <class Common, class Locate, class One, class Piece>
void in_pairs(std::span<const double> t, std::span<double> out, Common&& common, Locate&& locate, One&& one,
              const Piece& piece) {
    const std::size_t m = t.size();
    std::size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        const double t0 = t[j], t1 = t[j + 1];
        if (common(t0, t1)) {
            const std::size_t o0 = locate(t0);
            const std::size_t o1 = locate(t1);
            const v2d v = piece.two(o0, o1, v2d{t0, t1});
            out[j] = v[0];
            out[j + 1] = v[1];
        } else {
            out[j] = one(t0);
            out[j + 1] = one(t1);
        }
    }
    if (j < m) out[j] = one(t[j]);
}

// Sorted values, one pass: the walk cursor moves with the targets.
template <bool Sparse, class Outside, class Piece>
void walk_targets_as(const Row& r, std::span<const double> t, std::span<double> out, Outside& outside,
                     Piece& piece) {
    std::size_t o = 0;
    auto walk = [&](double tj) {
        r.walk<Sparse>(o, tj);
        return o;
    };
    // Below and above are strict here, so a target on an end knot is walked to the
    // end interval; NaN is neither and stays where the cursor is.
    auto one = [&](double tj) {
        if (tj < r.x0) return outside(tj, true);
        if (tj > r.xL) return outside(tj, false);
        return piece.one(walk(tj), tj);
    };
    // The common case: both inside and neither NaN.
    auto inside = [&](double t0, double t1) {
        return (r.x0 <= t0) & (t0 <= r.xL) & (r.x0 <= t1) & (t1 <= r.xL);
    };
    in_pairs(t, out, inside, walk, one, piece);
}

template <class Outside, class Piece>
void walk_targets(const Row& r, std::span<const double> t, std::span<double> out, Outside&& outside,
                  Piece&& piece) {
    if (t.size() < r.n) {
        walk_targets_as<true>(r, t, out, outside, piece);
    } else {
        walk_targets_as<false>(r, t, out, outside, piece);
    }
}

// A bucket index over the knot span for locating many unsorted targets: bucket(v)
// is monotone in v, so every inner knot in an earlier bucket than t lies below t and
// every one in a later bucket lies above it; only the knots sharing t's bucket need
// comparing. The interval found is exactly the one bisection finds.
class BucketIndex {
public:
    explicit BucketIndex(const Row& r) : r_(r) {
        const std::size_t inner = r.n - 2;
        if (r.n < 16 || inner > 0xFFFFFFFFu) return;
        // Twice as many buckets as inner knots keeps buckets small on uneven knots.
        buckets_ = 2 * std::bit_ceil(inner);
        scale_ = static_cast<double>(buckets_) / (r.xL - r.x0);
        top_ = static_cast<double>(buckets_ - 1);
        if (!(scale_ > 0.0) || !std::isfinite(scale_)) return;
        // Count the inner knots per bucket, then prefix-sum the counts into the first
        // knot of each bucket (no data-dependent branches).
        first_.assign(buckets_ + 1, 0);
        for (std::size_t k = 0; k < inner; ++k) ++first_[bucket(r.x[1 + k]) + 1];
        std::uint32_t widest = 0;
        for (std::size_t b = 1; b <= buckets_; ++b) {
            widest = std::max(widest, first_[b]);
            first_[b] += first_[b - 1];
        }
        widest_ = widest;
        // The inner knots again, followed by kFew copies of xL: locate_inside reads up
        // to kFew knots from a bucket's first without a bound check.
        padded_.assign(r.x + 1, r.x + 1 + inner);
        padded_.insert(padded_.end(), kFew, r.xL);
        usable_ = true;
    }

    bool usable() const { return usable_; }
    // Every bucket holds at most kFew inner knots, so locate_inside needs no branch.
    bool few() const { return widest_ <= kFew; }

    // Same result as Row::bsearch for t inside (x0, xL) or NaN (a NaN lands in the last
    // bucket, where every comparison counts it as above, giving the last interval).
    std::size_t locate(double t) const {
        const std::size_t b = bucket(t);
        std::size_t lo = first_[b];
        std::size_t hi = first_[b + 1];
        const double* a = r_.x + 1;  // inner knots
        while (hi - lo > 0) {  // bisection on the bucket's knots [lo, hi)
            const std::size_t mid = lo + (hi - lo) / 2;
            if (a[mid] > t) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }

    // locate for t strictly inside (x0, xL) when few(): the knots of t's bucket are
    // a[lo], a[lo + 1], ... (at most kFew of them); the ones after them lie above t and
    // count nothing, so a fixed number of comparisons settles the interval.
    std::size_t locate_inside(double t) const {
        const std::size_t lo = first_[bucket(t)];
        const double* a = padded_.data() + lo;
        std::size_t o = lo;
        for (std::size_t i = 0; i < kFew; ++i) o += static_cast<std::size_t>(a[i] <= t);
        return o;
    }

private:
    static constexpr std::size_t kFew = 4;

    std::size_t bucket(double v) const {
        const double q = (v - r_.x0) * scale_;
        return static_cast<std::size_t>(q < top_ ? q : top_);
    }

    const Row& r_;
    std::size_t buckets_ = 0;
    double scale_ = 0.0;
    double top_ = 0.0;  // the last bucket, as a double
    std::size_t widest_ = 0;
    std::vector<std::uint32_t> first_;
    std::vector<double> padded_;
    bool usable_ = false;
};

// Unsorted values and all derivatives. Below and above include the end knots here.
template <class Outside, class Piece>
void search_targets(const Row& r, std::span<const double> t, std::span<double> out, Outside&& outside,
                    Piece&& piece) {
    const std::size_t m = t.size();
    // The index costs O(n) to build; it pays off once there are enough targets.
    std::optional<BucketIndex> index;
    if (m >= r.n / 4) {
        index.emplace(r);
        if (!index->usable()) index.reset();
    }
    if (index && index->few()) {
        // One pass: targets strictly inside the range (so not NaN) are located
        // without branches.
        const BucketIndex& ix = *index;
        auto one = [&](double tj) {
            if (tj <= r.x0) return outside(tj, true);
            if (tj >= r.xL) return outside(tj, false);
            return piece.one(ix.locate(tj), tj);
        };
        auto inside = [&](double t0, double t1) {
            return (r.x0 < t0) & (t0 < r.xL) & (r.x0 < t1) & (t1 < r.xL);
        };
        in_pairs(t, out, inside, [&](double tj) { return ix.locate_inside(tj); }, one, piece);
        return;
    }
    // Otherwise targets in blocks: those inside the range are gathered, located
    // together (four bisections in lockstep, or the index), then evaluated in pairs.
    constexpr std::size_t kCap = 256;
    std::size_t at[kCap], seg[kCap];
    double tv[kCap];
    for (std::size_t j0 = 0; j0 < m; j0 += kCap) {
        const std::size_t j1 = std::min(m, j0 + kCap);
        std::size_t c = 0;
        for (std::size_t j = j0; j < j1; ++j) {
            const double tj = t[j];
            if (tj <= r.x0) {
                out[j] = outside(tj, true);
            } else if (tj >= r.xL) {
                out[j] = outside(tj, false);
            } else {
                at[c] = j;
                tv[c] = tj;
                ++c;
            }
        }
        if (index) {
            for (std::size_t k = 0; k < c; ++k) seg[k] = index->locate(tv[k]);
        } else {
            r.bsearch_many(tv, seg, c);
        }
        std::size_t k = 0;
        for (; k + 2 <= c; k += 2) {
            const v2d v = piece.two(seg[k], seg[k + 1], v2d{tv[k], tv[k + 1]});
            out[at[k]] = v[0];
            out[at[k + 1]] = v[1];
        }
        if (k < c) out[at[k]] = piece.one(seg[k], tv[k]);
    }
}

void linear_values(const Row& r, std::span<const double> t, std::span<double> out, bool sorted,
                   Extrapolation e) {
    auto outside = [&](double tj, bool below) {
        return below ? r.end_secant_below(tj, e) : r.end_secant_above(tj, e);
    };
    const LinearValue piece{r};
    if (sorted) {
        walk_targets(r, t, out, outside, piece);
    } else {
        search_targets(r, t, out, outside, piece);
    }
}

void linear_derivs(const Row& r, std::span<const double> t, std::span<double> out) {
    const double below = r.first_secant();
    const double above = r.last_secant();
    search_targets(
        r, t, out, [&](double, bool is_below) { return is_below ? below : above; }, LinearSlope{r});
}

// The linear continuation of the Hermite methods follows the end slopes.
inline double hermite_below(const Row& r, const double* s, double t, Extrapolation e) {
    switch (e) {
        case Extrapolation::Linear: return (t - r.x0) * s[0] + r.y[0];
        case Extrapolation::Clamp: return r.y[0];
        case Extrapolation::Error: break;
    }
    return t == r.x0 ? r.y[0] : kNaN;
}

inline double hermite_above(const Row& r, const double* s, double t, Extrapolation e) {
    switch (e) {
        case Extrapolation::Linear: return (t - r.xL) * s[r.n - 1] + r.y[r.n - 1];
        case Extrapolation::Clamp: return r.y[r.n - 1];
        case Extrapolation::Error: break;
    }
    return t == r.xL ? r.y[r.n - 1] : kNaN;
}

void hermite_values(const Row& r, const double* s, std::span<const double> t, std::span<double> out,
                    bool sorted, Extrapolation e) {
    auto outside = [&](double tj, bool below) {
        return below ? hermite_below(r, s, tj, e) : hermite_above(r, s, tj, e);
    };
    const HermitePiece<false> piece{r, s};
    if (sorted) {
        walk_targets(r, t, out, outside, piece);
    } else {
        search_targets(r, t, out, outside, piece);
    }
}

void hermite_derivs(const Row& r, const double* s, std::span<const double> t, std::span<double> out) {
    search_targets(
        r, t, out, [&](double, bool below) { return below ? s[0] : s[r.n - 1]; }, HermitePiece<true>{r, s});
}

// ---- Floater-Hormann -----------------------------------------------------------

// Barycentric value at one target inside the range (or NaN). The sums run over the
// knots in ascending order.
inline double fh_value(const Row& r, const double* w, double t) {
    double num = 0.0, den = 0.0;
    for (std::size_t j = 0; j < r.n; ++j) {
        const double diff = t - r.x[j];
        if (diff == 0.0) return r.y[j];
        const double q = w[j] / diff;
        den += q;
        num += q * r.y[j];
    }
    return den == 0.0 ? 0.0 : num / den;
}

// Eight targets at once on two-lane vectors: per target the same operations in the
// same order as fh_value (IEEE division, multiplication and addition give the same
// bits in a vector lane), with eight independent chains to hide the division
// latency. The caller only passes targets that hit no knot exactly.
inline void fh_value8(const Row& r, const double* w, const double* t, double* out) {
    v2d tv[4], num[4], den[4];
    for (int l = 0; l < 4; ++l) {
        tv[l] = v2d{t[2 * l], t[2 * l + 1]};
        num[l] = v2d{0.0, 0.0};
        den[l] = v2d{0.0, 0.0};
    }
    for (std::size_t j = 0; j < r.n; ++j) {
        const v2d xj = {r.x[j], r.x[j]};
        const v2d wj = {w[j], w[j]};
        const v2d yj = {r.y[j], r.y[j]};
        for (int l = 0; l < 4; ++l) {
            const v2d q = wj / (tv[l] - xj);
            den[l] += q;
            num[l] += q * yj;
        }
    }
    for (int l = 0; l < 4; ++l) {
        for (int k = 0; k < 2; ++k) {
            out[2 * l + k] = den[l][k] == 0.0 ? 0.0 : num[l][k] / den[l][k];
        }
    }
}

void fh_values(const Row& r, const double* w, std::span<const double> t, std::span<double> out,
               Extrapolation e) {
    const std::size_t m = t.size();
    // Targets inside the range that hit no knot are gathered in groups of eight.
    double tb[8];
    std::size_t jb[8];
    int nb = 0;
    auto flush = [&] {
        double vb[8];
        if (nb == 8) {
            fh_value8(r, w, tb, vb);
        } else {
            for (int k = 0; k < nb; ++k) vb[k] = fh_value(r, w, tb[k]);
        }
        for (int k = 0; k < nb; ++k) out[jb[k]] = vb[k];
        nb = 0;
    };
    for (std::size_t j = 0; j < m; ++j) {
        const double tj = t[j];
        if (tj < r.x0) {
            out[j] = r.end_secant_below(tj, e);
        } else if (tj > r.xL) {
            out[j] = r.end_secant_above(tj, e);
        } else {
            // A target on a knot takes that knot's value (the barycentric sums would
            // divide by zero there).
            const std::size_t o = r.bsearch(tj);
            if (r.x[o] == tj) {
                out[j] = r.y[o];
            } else if (r.x[o + 1] == tj) {
                out[j] = r.y[o + 1];
            } else {
                tb[nb] = tj;
                jb[nb] = j;
                if (++nb == 8) flush();
            }
        }
    }
    flush();
}

// ---- Sprague -----------------------------------------------------------------------

// Barycentric weights of a window of six knots: 1 / prod_{j != k} (x[k] - x[j]),
// formed by dividing 1.0 by each difference in turn.
inline void window_weights(const double* xw, double* om) {
    for (int k = 0; k < 6; ++k) {
        double v = 1.0;
        for (int j = 0; j < 6; ++j) {
            if (j != k) v /= (xw[k] - xw[j]);
        }
        om[k] = v;
    }
}

inline std::size_t window_start(std::size_t c, std::size_t n) {
    if (c == 0) c = 1;
    const std::size_t lo = c >= 3 ? c - 3 : 0;
    return std::min(lo, n - 6);
}

inline double window_barycentric(const double* xw, const double* yw, const double* om, double t) {
    for (int k = 0; k < 6; ++k) {
        if (t - xw[k] == 0.0) return yw[k];
    }
    double num = 0.0, den = 0.0;
    for (int k = 0; k < 6; ++k) {
        const double q = om[k] / (t - xw[k]);
        num += q * yw[k];
        den += q;
    }
    return den == 0.0 ? 0.0 : num / den;
}

inline double window_lagrange(const double* xw, const double* yw, double t) {
    double sum = 0.0;
    for (int k = 0; k < 6; ++k) {
        double p = 1.0;
        for (int j = 0; j < 6; ++j) {
            if (j != k) p *= (t - xw[j]) / (xw[k] - xw[j]);
        }
        sum += yw[k] * p;
    }
    return sum;
}

// Number of knots <= t (t inside the range or NaN).
inline std::size_t count_le(const Row& r, double t) {
    std::size_t size = r.n, base = 0;
    while (size > 1) {
        const std::size_t half = size / 2;
        base = t >= r.x[base + half] ? base + half : base;
        size -= half;
    }
    return t >= r.x[base] ? base + 1 : base;
}

void sprague_values(const Row& r, bool robust, std::span<const double> t, std::span<double> out,
                    bool sorted, Extrapolation e) {
    const std::size_t m = t.size();
    const std::size_t n = r.n;
    std::size_t c = 0;
    std::size_t cached = n;  // window start the weights belong to (n: none yet)
    double om[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < m; ++j) {
        const double tj = t[j];
        if (tj <= r.x0) {
            out[j] = r.end_secant_below(tj, e);
            continue;
        }
        if (tj >= r.xL) {
            out[j] = r.end_secant_above(tj, e);
            continue;
        }
        if (sorted) {
            while (c < n && tj >= r.x[c]) ++c;
            const std::size_t start = window_start(c, n);
            if (start != cached) {
                window_weights(r.x + start, om);
                cached = start;
            }
            out[j] = window_barycentric(r.x + start, r.y + start, om, tj);
        } else {
            const std::size_t start = window_start(count_le(r, tj), n);
            if (robust) {
                double omu[6];
                window_weights(r.x + start, omu);
                out[j] = window_barycentric(r.x + start, r.y + start, omu, tj);
            } else {
                out[j] = window_lagrange(r.x + start, r.y + start, tj);
            }
        }
    }
}

// ---- whole-target-list checks ---------------------------------------------------------

// Chunk length for a list of m targets on the pool (a one-row evaluation uses the
// same cut).
std::size_t chunk_length(std::size_t m) {
    const auto threads =
        std::max<std::size_t>(1, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
    return std::max(kMinChunk, (m + threads - 1) / threads);
}

// Position of the first target that is NaN or outside [x0, xL], or t.size().
// Large lists are scanned in chunks on the pool; the smallest hit wins, so the
// answer is the same as a front-to-back scan.
std::size_t first_outside(std::span<const double> t, double x0, double xL) {
    const std::size_t m = t.size();
    auto scan = [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
            if (std::isnan(t[j]) || x0 > t[j] || t[j] > xL) return j;
        }
        return m;
    };
    if (m < kParallelTargets) return scan(0, m);
    const std::size_t chunk = chunk_length(m);
    const std::size_t chunks = (m + chunk - 1) / chunk;
    std::vector<std::size_t> hits(chunks, m);
    parallel_for(chunks, 2, [&](std::size_t k) { hits[k] = scan(k * chunk, std::min(m, (k + 1) * chunk)); });
    return *std::min_element(hits.begin(), hits.end());
}

// Whether every t[j+1] >= t[j] (a NaN anywhere makes the list unsorted; fewer than
// two targets count as sorted). Blocks are tested without early exit inside them so
// the comparisons vectorise; large lists are tested in chunks on the pool.
bool ascending(std::span<const double> t) {
    const std::size_t m = t.size();
    if (m < 2) return true;
    const double* d = t.data();
    auto pairs_ok = [d](std::size_t b, std::size_t e) {  // pairs (j, j + 1), b <= j < e
        for (std::size_t b0 = b; b0 < e; b0 += 1024) {
            const std::size_t e0 = std::min(e, b0 + 1024);
            v2l fine = {-1, -1};
            std::size_t j = b0;
            for (; j + 2 <= e0; j += 2) {
                v2d lo, hi;
                std::memcpy(&lo, d + j, sizeof lo);
                std::memcpy(&hi, d + j + 1, sizeof hi);
                fine &= hi >= lo;  // all ones where ordered (NaN compares false)
            }
            bool ok = fine[0] != 0 && fine[1] != 0;
            for (; j < e0; ++j) ok = ok && d[j + 1] >= d[j];
            if (!ok) return false;
        }
        return true;
    };
    if (m < kParallelTargets) return pairs_ok(0, m - 1);
    const std::size_t chunk = chunk_length(m);
    const std::size_t chunks = (m - 1 + chunk - 1) / chunk;
    std::vector<unsigned char> ok(chunks, 1);
    parallel_for(chunks, 2, [&](std::size_t k) {
        ok[k] = pairs_ok(k * chunk, std::min(m - 1, (k + 1) * chunk)) ? 1 : 0;
    });
    return std::all_of(ok.begin(), ok.end(), [](unsigned char v) { return v != 0; });
}

}  // namespace

namespace {

void kernel_body(MethodKind kind, bool robust, std::span<const double> targets, std::span<const double> x,
                 std::span<const double> y, std::span<const double> slopes, std::span<const double> weights,
                 std::span<double> out, bool derivative, bool sorted, Extrapolation extrap) {
    const Row r(x, y);

    auto values = [&](std::span<const double> t, std::span<double> o) {
        switch (kind) {
            case MethodKind::Linear: linear_values(r, t, o, sorted, extrap); break;
            case MethodKind::Hermite: hermite_values(r, slopes.data(), t, o, sorted, extrap); break;
            case MethodKind::FloaterHormann: fh_values(r, weights.data(), t, o, extrap); break;
            case MethodKind::Sprague: sprague_values(r, robust, t, o, sorted, extrap); break;
        }
    };

    switch (kind) {
        case MethodKind::Hermite:
            CORLITH_ENSURE(slopes.size() == x.size(), "hermite slopes missing");
            break;
        case MethodKind::FloaterHormann:
            CORLITH_ENSURE(weights.size() == x.size(), "Floater-Hormann weights missing");
            break;
        case MethodKind::Sprague:
            CORLITH_ENSURE(x.size() >= 6, "Sprague window needs 6 knots");
            break;
        case MethodKind::Linear: break;
    }

    if (!derivative) {
        values(targets, out);
        return;
    }
    switch (kind) {
        case MethodKind::Linear: linear_derivs(r, targets, out); return;
        case MethodKind::Hermite: hermite_derivs(r, slopes.data(), targets, out); return;
        case MethodKind::FloaterHormann:
        case MethodKind::Sprague: break;
    }
    // Central difference with a step fixed by the knot span, not by the target.
    const std::size_t m = targets.size();
    const double hd = 1e-6 * std::max(std::fabs(r.xL - r.x0), 1.0);
    RealBuf tp(m), tm(m), vm(m);
    for (std::size_t j = 0; j < m; ++j) {
        tp[j] = targets[j] + hd;
        tm[j] = targets[j] - hd;
    }
    values(tp, out);
    values(tm, vm);
    const double inv = 1.0 / (2.0 * hd);
    for (std::size_t j = 0; j < m; ++j) out[j] = (out[j] - vm[j]) * inv;
}

}  // namespace

void interpolate_kernel(MethodKind kind, bool robust, std::span<const double> targets,
                        std::span<const double> x, std::span<const double> y,
                        std::span<const double> slopes, std::span<const double> weights,
                        std::span<double> out, bool derivative, bool sorted,
                        Extrapolation extrap) {
    CORLITH_ENSURE(out.size() == targets.size(), "interpolate_kernel: output length differs from targets");
    CORLITH_ENSURE(x.size() >= 2 && y.size() == x.size(), "interpolate_kernel: knots and values differ");
    if (targets.empty()) return;
    kernel_body(kind, robust, targets, x, y, slopes, weights, out, derivative, sorted, extrap);
    // Targets are evaluated one by one or in vector lanes depending on where a chunk
    // starts, and the sign and payload of a NaN depend on operand order. Every NaN
    // result leaves as the one quiet NaN, so the path never shows in the bits.
    double* o = out.data();
    const std::size_t m = out.size();
    std::size_t j = 0;
    const v2d nan2 = {kNaN, kNaN};
    for (; j + 2 <= m; j += 2) {
        v2d v;
        std::memcpy(&v, o + j, sizeof v);
        v = v == v ? v : nan2;
        std::memcpy(o + j, &v, sizeof v);
    }
    if (j < m && o[j] != o[j]) o[j] = kNaN;
}

Result<RowMatrix> uni_interpolator_eval(const UniInterpolator& ip, std::span<const double> targets,
                                        std::uint64_t deriv, SortedHint hint) {
    const std::size_t n = ip.n();
    const std::size_t m = targets.size();
    const std::size_t rows = ip.rows();
    CORLITH_ENSURE(n >= 2 && ip.y.cols == n && ip.y.data.size() == rows * n,
                   "interpolator record is inconsistent");
    const double x0 = ip.x.front();
    const double xL = ip.x.back();

    if (ip.extrap == Extrapolation::Error) {
        const std::size_t j = first_outside(targets, x0, xL);
        if (j < m) {
            return Err{fmt::format(
                "extrap='error': target point {} is {}, outside the knot range [{}, {}]. Use "
                "extrap='linear' or 'clamp' to extend past the data, or restrict the query grid.",
                j, fmt_plain(targets[j]), fmt_plain(x0), fmt_plain(xL))};
        }
    }

    RowMatrix out;
    out.rows = rows;
    out.cols = m;
    // Rows and targets are each as large as the caller's arrays; their product
    // need not be, so it is refused before any of it is allocated.
    require_memory(fmt::format("UniInterpolator: {} targets", m), rows,
                   checked_mul(m, sizeof(double)).value_or(SIZE_MAX), "rows");
    out.data.assign(rows * m, 0.0);
    if (m == 0) return out;

    const bool sorted = hint == SortedHint::Sorted || (hint == SortedHint::Unknown && ascending(targets));

    std::span<const double> weights;
    const bool hermite = ip.kind == MethodKind::Hermite;
    if (hermite) {
        CORLITH_ENSURE(ip.precompute.tag == InterpPrecompute::Tag::HermiteSlopes &&
                           ip.precompute.values.size() == rows * n,
                       "hermite slopes missing");
    } else if (ip.kind == MethodKind::FloaterHormann) {
        CORLITH_ENSURE(ip.precompute.tag == InterpPrecompute::Tag::FhWeights &&
                           ip.precompute.values.size() == n,
                       "Floater-Hormann weights missing");
        weights = ip.precompute.values;
    }
    const bool want_deriv = deriv != 0;
    std::span<const double> xs = ip.x;

    auto run_row = [&](std::size_t r, std::size_t begin, std::size_t end) {
        std::span<const double> slopes;
        if (hermite) slopes = std::span<const double>(ip.precompute.values).subspan(r * n, n);
        interpolate_kernel(ip.kind, ip.robust, targets.subspan(begin, end - begin), xs, ip.y.row(r),
                           slopes, weights, out.row(r).subspan(begin, end - begin), want_deriv,
                           sorted, ip.extrap);
    };

    if (rows == 1) {
        if (m < kParallelTargets) {
            run_row(0, 0, m);
        } else {
            const std::size_t chunk = chunk_length(m);
            const std::size_t chunks = (m + chunk - 1) / chunk;
            parallel_for(chunks, 2, [&](std::size_t k) {
                const std::size_t begin = k * chunk;
                run_row(0, begin, std::min(m, begin + chunk));
            });
        }
    } else {
        parallel_for(rows, 2, [&](std::size_t r) { run_row(r, 0, m); });
    }
    return out;
}

}  // namespace corlith::interp
