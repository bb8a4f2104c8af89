#include "materials/kk.hpp"

#include <fftw3.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/format.hpp"

namespace corlith {

namespace {

// The process-wide plan pair. FFTW's planner is not thread-safe but executing
// a plan is, so the plans are made once (under the magic-static guard) and
// then only executed, each call on its own buffers through the new-array
// interface. FFTW_ESTIMATE keeps the chosen algorithm, and so every rounding,
// the same from one process to the next.
struct FftPlans {
    fftw_plan forward = nullptr;  // r2c, KK_FFT_LEN real -> KK_FFT_LEN/2 + 1 bins
    fftw_plan inverse = nullptr;  // c2r, unnormalised
    std::size_t length = KK_FFT_LEN;
};

// Transform buffers are engine buffers (64-byte aligned, so at least the SIMD
// alignment the plans were made for, which the new-array execute functions
// require), reused by the allocator rather than mapped afresh for each call.
struct AlignedFree {
    void operator()(void* p) const { buffer_free(p); }
};
using RealFftBuf = std::unique_ptr<double[], AlignedFree>;
using BinFftBuf = std::unique_ptr<fftw_complex[], AlignedFree>;

constexpr std::size_t BINS = KK_FFT_LEN / 2 + 1;

RealFftBuf alloc_real(std::size_t n) {
    return RealFftBuf(static_cast<double*>(buffer_alloc(n * sizeof(double))));
}
BinFftBuf alloc_bins(std::size_t n) {
    return BinFftBuf(static_cast<fftw_complex*>(buffer_alloc(n * sizeof(fftw_complex))));
}

const FftPlans& fft_plans() {
    static const FftPlans plans = [] {
        FftPlans p;
        const int m = static_cast<int>(KK_FFT_LEN);
        RealFftBuf real = alloc_real(KK_FFT_LEN);
        BinFftBuf bins = alloc_bins(BINS);
        p.forward = fftw_plan_dft_r2c_1d(m, real.get(), bins.get(), FFTW_ESTIMATE);
        if (!p.forward) fault("rfft");
        p.inverse = fftw_plan_dft_c2r_1d(m, bins.get(), real.get(), FFTW_ESTIMATE);
        if (!p.inverse) fault("irfft");
        return p;
    }();
    return plans;
}

}  // namespace

RealBuf kk_grid() {
    RealBuf grid(GRID_N);
    for (std::size_t i = 0; i < GRID_N; ++i) grid[i] = kk_grid_energy(i);
    return grid;
}

RealBuf kk_fft(std::span<const double> eps2, double eps_inf) {
    CORLITH_ENSURE(eps2.size() == GRID_N, "kk_fft expects GRID_N samples");
    const FftPlans& plans = fft_plans();
    constexpr std::size_t N = GRID_N;
    const std::size_t M = plans.length;

    // Odd extension of eps2, antisymmetric about N + 1/2, upper half zero
    // padding so the circular transform does not wrap onto the samples.
    RealFftBuf x = alloc_real(M);
    x[0] = 0.0;
    std::fill(x.get() + 2 * N + 1, x.get() + M, 0.0);
    for (std::size_t i = 0; i < N; ++i) {
        x[N + 1 + i] = eps2[i];
        x[N - i] = -eps2[i];
    }

    BinFftBuf bins = alloc_bins(M / 2 + 1);
    fftw_execute_dft_r2c(plans.forward, x.get(), bins.get());

    // Hilbert multiplier -i sgn(k); bins 0 and M/2 must be real for c2r.
    bins[0][0] = 0.0;
    bins[0][1] = 0.0;
    for (std::size_t k = 1; k <= M / 2; ++k) {
        const double re = bins[k][0];
        const double im = bins[k][1];
        bins[k][0] = im;
        bins[k][1] = -re;
    }
    bins[M / 2][1] = 0.0;

    RealFftBuf y = alloc_real(M);
    fftw_execute_dft_c2r(plans.inverse, bins.get(), y.get());

    const double scale = static_cast<double>(M);
    RealBuf eps1(N);
    for (std::size_t i = 0; i < N; ++i) eps1[i] = eps_inf - y[N + 1 + i] / scale;
    return eps1;
}

double interp_linear_clamped(double x, std::span<const double> xs, std::span<const double> ys) {
    CORLITH_ENSURE(!xs.empty(), "interp_linear_clamped: empty abscissae");
    CORLITH_ENSURE(ys.size() >= xs.size(), "interp_linear_clamped: fewer ordinates than abscissae");
    // A NaN target has no place on the axis; every comparison below would be
    // false and the search would land before the first segment.
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t last = xs.size() - 1;
    if (x <= xs[0]) return ys[0];
    if (x >= xs[last]) return ys[last];
    if (last == 0) return ys[0];  // a single NaN abscissa: nothing to interpolate

    std::size_t size = xs.size();
    std::size_t base = 0;
    while (size > 1) {
        const std::size_t half = size / 2;
        if (xs[base + half] <= x) base += half;
        size -= half;
    }
    std::size_t i = xs[base] <= x ? base + 1 : base;
    // Only NaN abscissae can bring i outside 1..last; stay inside the arrays
    // (the result is then NaN through the NaN abscissa).
    i = std::clamp<std::size_t>(i, 1, last);
    return ((x - xs[i - 1]) * (ys[i] - ys[i - 1])) / (xs[i] - xs[i - 1]) + ys[i - 1];
}

namespace kk_detail {

RealBuf target_energies(StridedView<double> wavelengths) {
    RealBuf e(wavelengths.size);
    for (std::size_t j = 0; j < wavelengths.size; ++j) e[j] = HC_EV_NM / wavelengths[j];
    return e;
}

std::optional<std::string> range_error(std::span<const double> energies) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (double e : energies) {
        // NaN compares false and never replaces a number.
        if (e < lo) lo = e;
        if (e > hi) hi = e;
    }
    const double e_first = kk_grid_energy(0);
    const double e_last = kk_grid_energy(GRID_N - 1);
    if (lo < e_first || hi > e_last) {
        return fmt::format("target energies [{}, {}] eV exceed KK grid [{}, {}] eV", fmt_fixed(lo, 4),
                           fmt_fixed(hi, 4), fmt_fixed(e_first, 4), fmt_fixed(e_last, 4));
    }
    return std::nullopt;
}

ComplexBuf assemble_nk(std::span<const double> energies, std::span<const double> eps2_t,
                       std::span<const double> grid, std::span<const double> eps1_grid) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    ComplexBuf out(energies.size());
    for (std::size_t j = 0; j < energies.size(); ++j) {
        const double e = energies[j];
        if (std::isnan(e)) {
            // A NaN wavelength has no energy on the grid: n and k are both NaN.
            out[j] = cplx{nan, nan};
            continue;
        }
        const double eps1 = interp_linear_clamped(e, grid, eps1_grid);
        out[j] = principal_sqrt(eps1, eps2_t[j]);
    }
    return out;
}

}  // namespace kk_detail

}  // namespace corlith
