// Compiled once per instruction set by Highway's foreach_target; HWY_ONCE holds
// the dispatching entry point.
#include "smatrix/synthesis/linalg_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/synthesis/linalg_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
constexpr std::size_t kN = hn::MaxLanes(D());

// The columns a row pass holds in registers at once: kBlock whole vectors.
// Wider matrices are done a block of columns at a time, each block over all
// the rows, so each column's sum still runs over the rows in order.
constexpr std::size_t kBlock = 4;

// The sums of column i's reflection over the rows below its diagonal, for a
// column picked up on its own (the first one, or the one after a column whose
// reflection vanished): t_c = sum v_k p(k, c) over rows i+1 .. m-1 of the
// padded copy p (stride ns), in row order, for the kV vectors of columns from
// c0.
template <std::size_t kV>
HWY_INLINE void SumBlock(const double* p, std::size_t ns, const double* v, std::size_t i, std::size_t m,
                         std::size_t c0, double* t) {
    const D d;
    V acc[kV];
    for (std::size_t q = 0; q < kV; ++q) acc[q] = hn::Zero(d);
    for (std::size_t k = i + 1; k < m; ++k) {
        const V vv = hn::Set(d, v[k]);
        const double* row = p + k * ns + c0;
        for (std::size_t q = 0; q < kV; ++q) acc[q] = hn::Add(acc[q], hn::Mul(vv, hn::Load(d, row + q * kN)));
    }
    for (std::size_t q = 0; q < kV; ++q) hn::Store(acc[q], d, t + c0 + q * kN);
}

// The scalar sums one pass of column i's reflection gathers for column i + 1,
// over the rows below that column's diagonal in row order: of the squares of
// its entries x_k and of x_k b_k.
struct NextSums {
    double sq = 0.0, dot = 0.0;
};

// The pass of column i over rows i .. m-1: p(k, c) -= t_c v_k for the kV
// vectors of columns from c0 (t is 0 outside columns i+1 .. n-1, which so keep
// their values). In the same pass, each updated row below the next column's
// diagonal adds x_k p(k, c) to the next column's sums, which replace the
// block's t when it is done, so that column needs no pass of its own. The lead
// block holds column i + 1: it picks that column up as updated (x into vn) and
// so runs first; the other blocks read vn.
template <std::size_t kV, bool kLead>
HWY_INLINE void UpdateBlock(double* p, std::size_t ns, const double* b, const double* v, double* vn,
                            std::size_t i, std::size_t m, std::size_t c0, double* t, NextSums& next) {
    const D d;
    V tv[kV], acc[kV];
    for (std::size_t q = 0; q < kV; ++q) {
        tv[q] = hn::Load(d, t + c0 + q * kN);
        acc[q] = hn::Zero(d);
    }
    // Rows i and i + 1 (there is a column after i, so m > i + 1) add nothing
    // to the next column's sums.
    const std::size_t j0 = i + 1;
    for (std::size_t k = i; k < j0 + 1; ++k) {
        const V vv = hn::Set(d, v[k]);
        double* row = p + k * ns;
        for (std::size_t q = 0; q < kV; ++q) {
            double* at = row + c0 + q * kN;
            hn::Store(hn::Sub(hn::Load(d, at), hn::Mul(tv[q], vv)), d, at);
        }
    }
    if constexpr (kLead) vn[j0] = p[j0 * ns + j0];
    // The next column's entry is taken from its lane of the updated first
    // vector, spread over all lanes in one permutation.
    const hn::RebindToSigned<D> di;
    const auto next_lane = hn::IndicesFromVec(d, hn::Set(di, static_cast<std::int64_t>(j0 - c0)));
    double sq = 0.0, dot = 0.0;
    for (std::size_t k = i + 2; k < m; ++k) {
        const V vv = hn::Set(d, v[k]);
        double* row = p + k * ns + c0;
        std::size_t q0 = 0;
        V xv;
        if constexpr (kLead) {
            const V updated = hn::Sub(hn::Load(d, row), hn::Mul(tv[0], vv));
            hn::Store(updated, d, row);
            xv = hn::TableLookupLanes(updated, next_lane);
            const double x = hn::GetLane(xv);
            vn[k] = x;
            sq += x * x;
            dot += x * b[k];
            acc[0] = hn::Add(acc[0], hn::Mul(xv, updated));
            q0 = 1;
        } else {
            xv = hn::Set(d, vn[k]);
        }
        for (std::size_t q = q0; q < kV; ++q) {
            double* at = row + q * kN;
            const V updated = hn::Sub(hn::Load(d, at), hn::Mul(tv[q], vv));
            hn::Store(updated, d, at);
            acc[q] = hn::Add(acc[q], hn::Mul(xv, updated));
        }
    }
    for (std::size_t q = 0; q < kV; ++q) hn::Store(acc[q], d, t + c0 + q * kN);
    if constexpr (kLead) {
        next.sq = sq;
        next.dot = dot;
    }
}

// b_k -= tb v_k for rows i .. m-1.
HWY_INLINE void ReflectB(double* b, const double* v, std::size_t i, std::size_t m, double tb) {
    const D d;
    const V tbv = hn::Set(d, tb);
    std::size_t k = i;
    for (; k + kN <= m; k += kN) hn::StoreU(hn::Sub(hn::LoadU(d, b + k), hn::Mul(tbv, hn::LoadU(d, v + k))), d, b + k);
    for (; k < m; ++k) b[k] -= tb * v[k];
}

// Calls f.template operator()<kV>() for the runtime count 1 <= nv <= kBlock.
template <class F>
HWY_INLINE void WithVectors(std::size_t nv, const F& f) {
    static_assert(kBlock == 4, "the cases below cover up to four vectors");
    switch (nv) {
        case 1: return f.template operator()<1>();
        case 2: return f.template operator()<2>();
        case 3: return f.template operator()<3>();
        default: return f.template operator()<4>();
    }
}

// The column blocks of the columns from i + 1 on: calls f(q, nv, c0) for each
// block, from the one that holds column i + 1.
template <class F>
HWY_INLINE void ForTrailingBlocks(std::size_t i, std::size_t ns, const F& f) {
    const std::size_t c_first = (i + 1) / kN * kN;
    const std::size_t nv_all = (ns - c_first) / kN;
    const std::size_t n_blocks = (nv_all + kBlock - 1) / kBlock;
    for (std::size_t q = 0; q < n_blocks; ++q)
        f(q, q + 1 < n_blocks ? kBlock : nv_all - q * kBlock, c_first + q * kBlock * kN);
}

}  // namespace

HWY_NOINLINE bool HouseholderLanes(double* a, double* b, std::size_t m, std::size_t n, double* v, double* t,
                                   double* pad) {
    // The rows are copied into a buffer whose rows start on a vector boundary
    // and are padded with zero columns to whole vectors: every vector a pass
    // touches is then aligned and whole. A vector starts left of column i + 1
    // where that is not on a boundary; t is 0 in the columns outside
    // i + 1 .. n-1, so they keep their values.
    //
    // Column i's reflection is set up from sums over the rows below its
    // diagonal (gathered by the pass of column i - 1, or by a pass of their
    // own) with the diagonal row's term added last: the one pass per column
    // then both applies a reflection and sums for the next.
    const D d;
    const std::size_t ns = (n + kLinalgPad - 1) / kLinalgPad * kLinalgPad;
    double* p = pad;
    while (reinterpret_cast<std::uintptr_t>(p) % (kN * sizeof(double)) != 0) ++p;
    for (std::size_t k = 0; k < m; ++k) {
        double* row = p + k * ns;
        const double* src = a + k * n;
        for (std::size_t c = 0; c < ns; c += kN) hn::Store(hn::Zero(d), d, row + c);
        for (std::size_t c = 0; c < n; ++c) row[c] = src[c];
    }
    double* vn = v + m;  // the next column's v
    // Column i's sums below the diagonal: of squares, with b, and with the
    // later columns (in t).
    double sq = 0.0, dot = 0.0;
    auto sums_of_column = [&](std::size_t i) {
        sq = pick_up_column(p, ns, m, i, v);
        dot = 0.0;
        for (std::size_t k = i + 1; k < m; ++k) dot += v[k] * b[k];
        ForTrailingBlocks(i, ns, [&](std::size_t, std::size_t nv, std::size_t c0) {
            WithVectors(nv, [&]<std::size_t kV>() HWY_ATTR { SumBlock<kV>(p, ns, v, i, m, c0, t); });
        });
    };

    bool ok = true;
    std::size_t done = 0;  // columns factorised
    sums_of_column(0);
    for (std::size_t i = 0; i < n; ++i) {
        const double diag = v[i];
        const double s = diag * diag + sq;
        if (!(s > 0.0) || !std::isfinite(s)) {
            ok = false;
            break;
        }
        done = i + 1;
        const double alpha = diag >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        const double vi = diag - alpha;
        v[i] = vi;
        // |vi| >= sqrt(s): nothing cancels here.
        const double w = vi * vi + sq;
        const double* row_i = p + i * ns;
        const std::size_t j0 = i + 1;
        const std::size_t c_first = j0 / kN * kN;
        if (w > 0.0) {
            const double tb = 2.0 * (dot + vi * b[i]) / w;
            ReflectB(b, v, i, m, tb);
        }
        if (j0 == n) {
            p[i * ns + i] = alpha;
            break;
        }
        if (!(w > 0.0)) {
            p[i * ns + i] = alpha;
            sums_of_column(j0);
            continue;
        }
        for (std::size_t j = c_first; j < j0; ++j) t[j] = 0.0;
        for (std::size_t j = j0; j < n; ++j) t[j] = 2.0 * (t[j] + vi * row_i[j]) / w;
        for (std::size_t j = n; j < ns; ++j) t[j] = 0.0;
        p[i * ns + i] = alpha;
        // The next column's sums go into t as each block has read its own t.
        NextSums next;
        ForTrailingBlocks(i, ns, [&](std::size_t q, std::size_t nv, std::size_t c0) {
            WithVectors(nv, [&]<std::size_t kV>() HWY_ATTR {
                if (q == 0)
                    UpdateBlock<kV, true>(p, ns, b, v, vn, i, m, c0, t, next);
                else
                    UpdateBlock<kV, false>(p, ns, b, v, vn, i, m, c0, t, next);
            });
        });
        sq = next.sq;
        dot = next.dot;
        std::swap(v, vn);
    }
    // Below the diagonal the factorisation leaves zeros; the passes leave
    // those entries as they were (t is 0 there), so they are written here.
    // With every column done, the rows past the factor's are zero throughout:
    // one fill for those.
    const std::size_t rows_kept = ok ? done : m;
    for (std::size_t k = 0; k < rows_kept; ++k) {
        const double* row = p + k * ns;
        double* dst = a + k * n;
        const std::size_t lo = std::min(k, done);
        for (std::size_t c = 0; c < lo; ++c) dst[c] = 0.0;
        for (std::size_t c = lo; c < n; ++c) dst[c] = row[c];
    }
    std::fill(a + rows_kept * n, a + m * n, 0.0);
    return ok;
}

// Calls f.template operator()<kV, kOverlap>(c0) for the column blocks of rows
// of n >= kN entries that are read, not written, by the pass: kBlock whole
// vectors from column c0 each, the last block with what is left and, where n
// is not a whole number of vectors, one more vector that ends with the row
// (its columns before that get the same bits again).
template <class F>
HWY_INLINE void ForColumnBlocks(std::size_t n, const F& f) {
    const std::size_t full = n / kN;
    const bool overlap = n % kN != 0;
    const std::size_t n_blocks = (full + kBlock - 1) / kBlock;
    for (std::size_t q = 0; q < n_blocks; ++q) {
        const bool last = q + 1 == n_blocks;
        const std::size_t c0 = q * kBlock * kN;
        WithVectors(last ? full - q * kBlock : kBlock, [&]<std::size_t kV>() HWY_ATTR {
            if (last && overlap)
                f.template operator()<kV, true>(c0);
            else
                f.template operator()<kV, false>(c0);
        });
    }
}

// Scaled columns: for every row, x = J(k, c) d_c into both outputs, and the
// column sums of x^2 over the rows in row order; rows narrower than a vector
// one column at a time.
template <std::size_t kV, bool kOverlap>
HWY_INLINE void ScaleBlock(const double* j, const double* dsc, std::size_t m, std::size_t n, std::size_t c0,
                           double* out1, double* out2, double* col_sq) {
    const D d;
    V dv[kV + 1], acc[kV + 1];
    for (std::size_t q = 0; q < kV; ++q) {
        dv[q] = hn::LoadU(d, dsc + c0 + q * kN);
        acc[q] = hn::Zero(d);
    }
    const std::size_t ct = n - kN;
    if constexpr (kOverlap) {
        dv[kV] = hn::LoadU(d, dsc + ct);
        acc[kV] = hn::Zero(d);
    }
    for (std::size_t k = 0; k < m; ++k) {
        const double* row = j + k * n;
        for (std::size_t q = 0; q < kV; ++q) {
            const std::size_t c = c0 + q * kN;
            const V x = hn::Mul(hn::LoadU(d, row + c), dv[q]);
            hn::StoreU(x, d, out1 + k * n + c);
            hn::StoreU(x, d, out2 + k * n + c);
            acc[q] = hn::Add(acc[q], hn::Mul(x, x));
        }
        if constexpr (kOverlap) {
            const V x = hn::Mul(hn::LoadU(d, row + ct), dv[kV]);
            hn::StoreU(x, d, out1 + k * n + ct);
            hn::StoreU(x, d, out2 + k * n + ct);
            acc[kV] = hn::Add(acc[kV], hn::Mul(x, x));
        }
    }
    if constexpr (kOverlap) hn::StoreU(acc[kV], d, col_sq + ct);
    for (std::size_t q = 0; q < kV; ++q) hn::StoreU(acc[q], d, col_sq + c0 + q * kN);
}

HWY_NOINLINE void ScaleColumnsLanes(const double* j, const double* dsc, std::size_t m, std::size_t n,
                                    double* out1, double* out2, double* col_sq) {
    if (n < kN) {
        for (std::size_t c = 0; c < n; ++c) col_sq[c] = 0.0;
        for (std::size_t k = 0; k < m; ++k)
            for (std::size_t c = 0; c < n; ++c) {
                const double x = j[k * n + c] * dsc[c];
                out1[k * n + c] = x;
                out2[k * n + c] = x;
                col_sq[c] += x * x;
            }
        return;
    }
    ForColumnBlocks(n, [&]<std::size_t kV, bool kOverlap>(std::size_t c0) HWY_ATTR {
        ScaleBlock<kV, kOverlap>(j, dsc, m, n, c0, out1, out2, col_sq);
    });
}

// J^T v: out_c = the sum over the rows, in row order, of v_k J(k, c).
template <std::size_t kV, bool kOverlap>
HWY_INLINE void MatTBlock(const double* j, const double* vec, std::size_t m, std::size_t n, std::size_t c0,
                          double* out) {
    const D d;
    V acc[kV + 1];
    for (std::size_t q = 0; q <= kV; ++q) acc[q] = hn::Zero(d);
    const std::size_t ct = n - kN;
    for (std::size_t k = 0; k < m; ++k) {
        const double* row = j + k * n;
        const V vv = hn::Set(d, vec[k]);
        for (std::size_t q = 0; q < kV; ++q) acc[q] = hn::Add(acc[q], hn::Mul(vv, hn::LoadU(d, row + c0 + q * kN)));
        if constexpr (kOverlap) acc[kV] = hn::Add(acc[kV], hn::Mul(vv, hn::LoadU(d, row + ct)));
    }
    if constexpr (kOverlap) hn::StoreU(acc[kV], d, out + ct);
    for (std::size_t q = 0; q < kV; ++q) hn::StoreU(acc[q], d, out + c0 + q * kN);
}

HWY_NOINLINE void MatTVecLanes(const double* j, const double* vec, std::size_t m, std::size_t n, double* out) {
    if (n < kN) {
        for (std::size_t c = 0; c < n; ++c) out[c] = 0.0;
        for (std::size_t k = 0; k < m; ++k)
            for (std::size_t c = 0; c < n; ++c) out[c] += vec[k] * j[k * n + c];
        return;
    }
    ForColumnBlocks(n, [&]<std::size_t kV, bool kOverlap>(std::size_t c0) HWY_ATTR {
        MatTBlock<kV, kOverlap>(j, vec, m, n, c0, out);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(HouseholderLanes);
HWY_EXPORT(ScaleColumnsLanes);
HWY_EXPORT(MatTVecLanes);

void mat_t_vec_lanes(const double* j, const double* v, std::size_t m, std::size_t n, double* out) {
    HWY_DYNAMIC_DISPATCH(MatTVecLanes)(j, v, m, n, out);
}

void scale_columns_lanes(const double* j, const double* d, std::size_t m, std::size_t n, double* out1,
                         double* out2, double* col_sq) {
    HWY_DYNAMIC_DISPATCH(ScaleColumnsLanes)(j, d, m, n, out1, out2, col_sq);
}

bool householder_qr_lanes(double* a, double* b, std::size_t m, std::size_t n, double* v, double* t, double* pad) {
    return HWY_DYNAMIC_DISPATCH(HouseholderLanes)(a, b, m, n, v, t, pad);
}

}  // namespace corlith
#endif  // HWY_ONCE
