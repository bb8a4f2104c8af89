// Small dense kernels of the thickness refinement: unpivoted Householder QR with
// one right-hand side carried along, the two triangular solves, the damped
// Levenberg-Marquardt step in QR form, and the damped normal equations
// (Cholesky, with partial-pivoting elimination as fallback).
//
// Matrices are row-major: entry (i, j) of a rows x cols matrix sits at
// i * cols + j. A Jacobian has one row per residual (thousands) and one column
// per refined thickness (a handful to a few dozen), so everything here is
// serial and O(m n^2) at worst. Kernels allocate their own work buffers (or
// take the caller's, in the overloads for loops) and leave their inputs alone
// unless they say they work in place. Failures are
// error texts that start with the kernel's name; the callers decide what a
// failure means.
#pragma once

#include <cstddef>
#include <span>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith {

// A pivot below this magnitude (or not finite) counts as singular.
inline constexpr double kSingularPivot = 1e-300;

// Work buffers of householder_qr, for callers that factorise in a loop.
struct QrWork {
    RealBuf v, t, pad;
};

// Factorises A (m x n, m >= n) in place into R (upper triangle of the first n
// rows, zeros below the diagonal) and applies the same reflections to b, which
// ends as Q^T b. No column pivoting.
Status householder_qr(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols);
Status householder_qr(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols,
                      QrWork& work);

// R x = rhs for the upper-triangular R stored with row stride n.
Result<RealBuf> back_substitute(std::span<const double> r, std::span<const double> rhs, std::size_t n);
// The same into x (n entries).
Status back_substitute(std::span<const double> r, std::span<const double> rhs, std::size_t n,
                       std::span<double> x);

// R^T y = rhs for the same R.
Result<RealBuf> forward_substitute_transpose(std::span<const double> r, std::span<const double> rhs,
                                             std::size_t n);
// The same into y (n entries).
Status forward_substitute_transpose(std::span<const double> r, std::span<const double> rhs, std::size_t n,
                                    std::span<double> y);

// Least-squares solution of [R; diag(e)] x = [rhs; 0] for the upper triangle
// of R (n x n, stride n) and e (n entries): the factor of the stacked 2n x n
// matrix goes into the first n rows of s (stride n, upper triangle), the
// solution into x. The error is householder_qr's or back_substitute's. The
// buffers are kept between calls; e and u are spare ones for the caller's
// inputs (damped_step_qr builds its own there).
struct StackedWork {
    RealBuf s, rhs, x, e, u;
    QrWork qr;
};
Status solve_stacked_triangular(std::span<const double> r, std::span<const double> rhs,
                                std::span<const double> e, std::size_t n, StackedWork& work);

// Least-squares solution of [R; sqrt(lambda) diag(d)] x = [-qtr; 0], that is
// (R^T R + lambda diag(d)^2) x = -R^T qtr without forming R^T R.
Result<RealBuf> damped_step_qr(std::span<const double> r, std::span<const double> qtr,
                               std::span<const double> d, double lambda, std::size_t n);
// The same with the caller's buffers: the step ends in work.x.
Status damped_step_qr(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                      double lambda, std::size_t n, StackedWork& work);

// (J^T J + lambda diag(d)^2) x = -g for J (m x n).
Result<RealBuf> solve_normal_equations(std::span<const double> j, std::span<const double> g,
                                       std::span<const double> d, double lambda, std::size_t m,
                                       std::size_t n);

// The normal equations in parts, for callers that solve them for several
// dampings with one Jacobian: the Gram matrix J^T J once, then one damped
// solve per damping. solve_normal_equations is the two in a row.
struct NormalWork {
    RealBuf a, l, y, x, rhs;
};

// gram = J^T J (n x n, both triangles), accumulated row by row.
void gram_matrix(std::span<const double> j, std::size_t m, std::size_t n, RealBuf& gram);

// (gram + lambda diag(d)^2) x = -g into w.x; the error of solve_normal_equations.
Status solve_damped_gram(std::span<const double> gram, std::span<const double> g, std::span<const double> d,
                         double lambda, std::size_t n, NormalWork& w);

// The same step through the m x m system of a Jacobian with fewer rows than
// columns: with K = J diag(d)^-2 J^T and (K + lambda I) z = r, the step
// x = -diag(d)^-2 J^T z solves (J^T J + lambda diag(d)^2) x = -J^T r.
// scaled_row_gram forms K once per Jacobian; solve_damped_dual writes x into
// w.x and returns false when K + lambda I does not factorise (the caller then
// solves the n x n system).
void scaled_row_gram(std::span<const double> j, std::span<const double> d, std::size_t m, std::size_t n,
                     RealBuf& kernel);
bool solve_damped_dual(std::span<const double> kernel, std::span<const double> j, std::span<const double> r,
                       std::span<const double> d, double lambda, std::size_t m, std::size_t n, NormalWork& w);

// out1 and out2 (m x n each, the first m rows of a longer matrix allowed) both
// get J diag(d), and col_sq (n entries) the sums of their squared columns over
// the rows in row order.
void scale_columns(std::span<const double> j, std::span<const double> d, std::size_t m, std::size_t n,
                   std::span<double> out1, std::span<double> out2, std::span<double> col_sq);

// out = J s (m entries), each a row dot product taken left to right.
void mat_vec(std::span<const double> j, std::span<const double> s, std::size_t m, std::size_t n,
             std::span<double> out);

// out = J^T v (n entries), accumulated row by row in row order.
void mat_t_vec(std::span<const double> j, std::span<const double> v, std::size_t m, std::size_t n,
               std::span<double> out);

}  // namespace corlith
