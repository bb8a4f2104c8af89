// One-dimensional interpolation of one or several signals that share their knots.
//
// Two callers build and evaluate interpolators: the Python class UniInterpolator and
// the weaver material provider. Both go through the two entry points
//
//     uni_interpolator_new   validate the knots and values, fix the method and
//                            precompute what it needs (knot slopes or weights)
//     uni_interpolator_eval  evaluate every row at a list of targets, as values or
//                            first derivatives
//
// An interpolator is immutable once built and may be evaluated from several threads
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith::interp {

// A dense row-major matrix of float64: row r, column i at data[r * cols + i]. Used
// for the values handed in (one row per signal, one column per knot) and for the
// results handed out (one row per signal, one column per target). rows may be 0
// while cols is still meaningful (a 0 x n matrix).
struct RowMatrix {
    RealBuf data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    std::span<const double> row(std::size_t r) const { return {data.data() + r * cols, cols}; }
    std::span<double> row(std::size_t r) { return {data.data() + r * cols, cols}; }
};

// Behaviour outside [x[0], x[n-1]]. The numeric codes are part of the record's
// meaning (0, 1, 2) and must not be renumbered.
enum class Extrapolation : std::uint8_t {
    Linear = 0,  // continue the end piece linearly
    Clamp = 1,   // hold the end value
    Error = 2,   // refuse targets outside the range (or NaN) at evaluation
};

// The text of a mode, as the constructor accepts it and __reduce__ hands it back.
const char* extrapolation_name(Extrapolation e);

// The method family the kernel dispatches on; decided once from the method text.
enum class MethodKind : std::uint8_t { Linear, Hermite, Sprague, FloaterHormann };

// What a method needs beyond the knots and values, computed once at construction.
struct InterpPrecompute {
    enum class Tag : std::uint8_t {
        None = 0,           // "linear", "sprague"
        HermiteSlopes = 1,  // "pchip", "makima": rows x n knot slopes in `values`
        FhWeights = 2,      // "fh", "floater_hormann": n barycentric weights in `values`
    };
    Tag tag = Tag::None;
    RealBuf values;
};

// Whether the caller knows its targets ascend. A hint of Sorted is trusted: targets
// that do not ascend give results from the interval the walk has reached (never a
// read outside the arrays).
enum class SortedHint : std::uint8_t { NotSorted = 0, Sorted = 1, Unknown = 2 };

struct UniInterpolator {
    RealBuf x;                   // knots, n >= 2, finite, strictly increasing
    RowMatrix y;                 // rows x n values, one row per signal
    std::string method;          // lower-cased method name as given ("fh" and
                                 // "floater_hormann" stay distinct)
    MethodKind kind = MethodKind::Linear;
    InterpPrecompute precompute;
    std::uint64_t d = 3;         // Floater-Hormann order, already min(d, n - 1)
    bool robust = false;         // barycentric Sprague form for unsorted targets
    bool y_was_2d = false;       // only decides result shapes at the Python surface
    Extrapolation extrap = Extrapolation::Linear;

    std::size_t n() const { return x.size(); }
    std::size_t rows() const { return y.rows; }
};

// Builds an interpolator. Takes over x and y (y.cols must equal len(x) or the call
// is refused; y.data must hold y.rows * y.cols values, a caller's invariant).
//   method: "linear", "pchip", "makima", "sprague" (n >= 6), "fh" or
//           "floater_hormann", in any letter case
//   robust: Sprague evaluation of unsorted targets in barycentric instead of
//           Lagrange form
//   d:      Floater-Hormann order (stored as min(d, n - 1) for every method)
//   extrap: "linear", "clamp" or "error", in any letter case
// Refusals come back as an error text without prefix.
Result<UniInterpolator> uni_interpolator_new(RealBuf x, RowMatrix y, bool y_was_2d,
                                             std::string_view method, bool robust,
                                             std::uint64_t d, std::string_view extrap);

// Evaluates every row at the targets (any order, NaN and infinities allowed).
// deriv == 0 gives values, any other value the first derivative. The result is a
// rows x targets.size() matrix. The only error is the refusal of a target outside
// the knot range (or NaN) under Extrapolation::Error. Runs on the calling thread for
// one row and fewer than 8192 targets, otherwise on the process-wide pool; the result
// does not depend on which.
Result<RowMatrix> uni_interpolator_eval(const UniInterpolator& ip, std::span<const double> targets,
                                        std::uint64_t deriv, SortedHint hint);

// ---- building blocks, exposed for tests and for callers with their own loops ----

// Knot slopes of the monotone piecewise cubic Hermite interpolant (Fritsch-Butland
// interior rule with the three-point end rule), rows x x.size(), row-major.
RealBuf pchip_slopes(std::span<const double> x, const RowMatrix& y);

// Knot slopes of the modified Akima interpolant, rows x x.size(), row-major.
RealBuf makima_slopes(std::span<const double> x, const RowMatrix& y);

// Barycentric weights of the Floater-Hormann interpolant of order d (d <= n - 1),
// sign pattern +, -, +, ... from knot 0.
RealBuf floater_hormann_weights(std::span<const double> x, std::uint64_t d);

// Evaluates one row over a slice of targets, writing out[j] for every targets[j].
// The knots must be as uni_interpolator_new validates them (at least 2, finite,
// strictly increasing; at least 6 for Sprague). slopes must be that row's slopes for
// the Hermite methods and weights the shared weights for Floater-Hormann (empty
// spans otherwise). `sorted` selects the forward walk for the linear, Hermite and
// Sprague methods and is trusted: targets that do not ascend get results from the
// interval the walk has reached. Keeps no state between calls.
void interpolate_kernel(MethodKind kind, bool robust, std::span<const double> targets,
                        std::span<const double> x, std::span<const double> y,
                        std::span<const double> slopes, std::span<const double> weights,
                        std::span<double> out, bool derivative, bool sorted,
                        Extrapolation extrap);

// Lower-cases a UTF-8 text character by character with the Unicode lower-case
// mapping (bytes that are not valid UTF-8 pass through unchanged).
std::string unicode_lower(std::string_view text);

}  // namespace corlith::interp
