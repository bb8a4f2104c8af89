// Shared pieces of the dispersion models: the NkArray result type, photon
// energy, the principal complex square root, the per-wavelength evaluation
// scheme, and the closed-form and oscillator model cores.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "common/buffers.hpp"
#include "common/parallel.hpp"
#include "common/result.hpp"

namespace corlith {

// One complex refractive index n + ik per wavelength, in grid order.
using NkArray = ComplexBuf;

// Photon energy in eV of a wavelength in nm is HC_EV_NM / lambda (always a
// division, never a multiplication by a reciprocal).
inline constexpr double HC_EV_NM = 1239.8419843320028;

// Grid size from which the per-wavelength models run on the pool.
inline constexpr std::size_t MATERIAL_PARALLEL_THRESHOLD = 4096;

// A read-only two-dimensional float64 view (element strides, not bytes):
// oscillator and interband tables, one row per term.
struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;
    double operator()(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                    static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    // The first W entries of row i: the columns a model reads, in order.
    template <std::size_t W>
    std::array<double, W> row(std::size_t i) const {
        std::array<double, W> r;
        for (std::size_t j = 0; j < W; ++j) r[j] = (*this)(i, j);
        return r;
    }
};

// A table with rows but fewer than `need` columns is a broken invariant: the
// callers guarantee the width (the MaterialSpec readers build full rows, the
// Python functions refuse narrower ones), and a core must never read past a row.
void require_table_columns(const MatrixView& m, std::size_t need, const char* what);

// A contiguous row-major matrix owned by its holder.
struct OwnedMatrix {
    RealBuf data;
    std::size_t rows = 0;
    std::size_t cols = 0;
    MatrixView view() const {
        return MatrixView{data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }
};

inline StridedView<double> contiguous_view(std::span<const double> s) {
    return StridedView<double>{s.data(), s.size(), 1};
}

// Principal square root of a permittivity eps = a + ib: n >= 0 and k carrying
// the sign of b. Zero parts are treated exactly so that -4 + 0i gives 2i and
// -4 - 0i gives -2i; everything else goes through the polar form.
inline cplx principal_sqrt(double a, double b) {
    if (b == 0.0) {
        if (!std::signbit(a)) return {std::sqrt(a), b};
        return {0.0, std::copysign(std::sqrt(-a), b)};
    }
    if (a == 0.0) {
        const double s = std::sqrt(std::fabs(b) * 0.5);
        return {s, std::copysign(s, b)};
    }
    const double r = std::hypot(a, b);
    const double theta = std::atan2(b, a);
    const double m = std::sqrt(r);
    return {m * std::cos(theta * 0.5), m * std::sin(theta * 0.5)};
}

// Evaluates point(lambda) at every wavelength of the view into out (as many
// elements as the view): on the calling thread below the threshold, as an
// indexed map over the pool from it. Element i always comes from wavelength i
// with the same arithmetic, so both branches give the same bits.
template <class F>
void eval_per_wavelength_into(StridedView<double> wl, cplx* out, F&& point) {
    const std::size_t n = wl.size;
    if (n < MATERIAL_PARALLEL_THRESHOLD) {
        for (std::size_t i = 0; i < n; ++i) out[i] = point(wl[i]);
        return;
    }
    CORLITH_ENSURE(wl.stride == 1, "contiguous view");
    const double* w = wl.data;
    parallel_chunks(n, MATERIAL_PARALLEL_THRESHOLD, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = point(w[i]);
    });
}

// The per-wavelength models come in two forms: one returning a new NkArray and
// one writing into a caller's buffer of wl.size elements (so a caller that owns
// the final storage saves a copy).
using NkOut = std::span<cplx>;

// ---- closed-form models ----------------------------------------------------

NkArray konstant_nk(StridedView<double> wl, double n, double k);
void konstant_nk(StridedView<double> wl, double n, double k, NkOut out);
NkArray cauchy_nk(StridedView<double> wl, double a, double b, double c);
void cauchy_nk(StridedView<double> wl, double a, double b, double c, NkOut out);
NkArray cauchy_urbach_nk(StridedView<double> wl, double a, double b, double c, double alpha0,
                         double eu, double lambda_g);
void cauchy_urbach_nk(StridedView<double> wl, double a, double b, double c, double alpha0,
                      double eu, double lambda_g, NkOut out);
NkArray sellmeier_nk(StridedView<double> wl, double b1, double c1, double b2, double c2,
                     double b3, double c3);
void sellmeier_nk(StridedView<double> wl, double b1, double c1, double b2, double c2, double b3,
                  double c3, NkOut out);
NkArray sellmeier_urbach_nk(StridedView<double> wl, double b1, double c1, double b2, double c2,
                            double b3, double c3, double alpha0, double eu, double lambda_g);
void sellmeier_urbach_nk(StridedView<double> wl, double b1, double c1, double b2, double c2,
                         double b3, double c3, double alpha0, double eu, double lambda_g,
                         NkOut out);

// Explains the first non-finite n of a Sellmeier evaluation (which pole, which
// side of a resonance), or nothing when every n is finite.
std::optional<std::string> check_sellmeier(StridedView<double> wl, std::span<const cplx> nk,
                                           double b1, double c1, double b2, double c2, double b3,
                                           double c3);

// ---- oscillator models -----------------------------------------------------
// osc rows are (E0, Gamma, f); ib rows are (Eg, A, B, C); fe is (A_fe, B_fe, C_fe).
// Narrow tables fault once there is a wavelength to evaluate; an fe of fewer
// than three values faults on entry.

NkArray lorentz_nk(StridedView<double> wl, MatrixView osc, double eps_inf);
void lorentz_nk(StridedView<double> wl, MatrixView osc, double eps_inf, NkOut out);
NkArray drude_nk(StridedView<double> wl, double omega_p, double gamma, double eps_inf);
void drude_nk(StridedView<double> wl, double omega_p, double gamma, double eps_inf, NkOut out);
NkArray drude_lorentz_nk(StridedView<double> wl, double omega_p, double gamma_d, double eps_inf,
                         MatrixView osc);
void drude_lorentz_nk(StridedView<double> wl, double omega_p, double gamma_d, double eps_inf,
                      MatrixView osc, NkOut out);
NkArray fb_interband_nk(StridedView<double> wl, double n_inf, MatrixView ib);
void fb_interband_nk(StridedView<double> wl, double n_inf, MatrixView ib, NkOut out);
NkArray fb_metal_nk(StridedView<double> wl, double n_inf, std::span<const double> fe,
                    MatrixView ib);
void fb_metal_nk(StridedView<double> wl, double n_inf, std::span<const double> fe, MatrixView ib,
                 NkOut out);

}  // namespace corlith
