// The Householder factorisation's passes over the rows in SIMD lanes across
// the columns, dispatched at run time to the widest instruction set the
// machine has.
//
// The lanes change nothing in the arithmetic: every column's sums are still
// taken over the rows in row order, one product and one addition at a time
// (no fused multiply-add), and every update is one product and one
// subtraction, so each instruction set gives the bits of the scalar code.
#pragma once

#include <cstddef>

namespace corlith {

// Entries c .. m-1 of column c of a (row stride `stride`) into v at the same
// indices; returns the sum of squares of those below the diagonal (rows
// c+1 .. m-1), taken in row order.
inline double pick_up_column(const double* a, std::size_t stride, std::size_t m, std::size_t c, double* v) {
    v[c] = a[c * stride + c];
    double s = 0.0;
    for (std::size_t k = c + 1; k < m; ++k) {
        const double x = a[k * stride + c];
        v[k] = x;
        s += x * x;
    }
    return s;
}

// Row padding of the work copy: rows of a multiple of this many entries.
inline constexpr std::size_t kLinalgPad = 8;

// Entries of the work buffer `pad` of householder_qr_lanes.
inline constexpr std::size_t linalg_pad_size(std::size_t m, std::size_t n) {
    return m * ((n + kLinalgPad - 1) / kLinalgPad * kLinalgPad) + kLinalgPad;
}

// The reflections of the factorisation of A (m x n, row-major, m >= n, n >= 1)
// applied in place to A and b, with work buffers v (2m entries), t (n rounded
// up to kLinalgPad entries) and pad (linalg_pad_size entries); false when a
// column is degenerate or not finite (A and b are then partly transformed).
// The caller checks the shape.
//
// Each column's sums run over the rows below its diagonal in row order, and
// the diagonal row's term is added last: the pass that applies a column's
// reflection gathers the sums of the next column on its way.
bool householder_qr_lanes(double* a, double* b, std::size_t m, std::size_t n, double* v, double* t, double* pad);

// out1 = out2 = J diag(d) (J m x n, row-major) and col_sq_c = the sum over the
// rows, in row order, of (J(k, c) d_c)^2.
void scale_columns_lanes(const double* j, const double* d, std::size_t m, std::size_t n, double* out1,
                         double* out2, double* col_sq);

// out = J^T v (n entries), accumulated over the rows in row order.
void mat_t_vec_lanes(const double* j, const double* v, std::size_t m, std::size_t n, double* out);

}  // namespace corlith
