// Per-point optics of a Solver: the point engine (coherent blocks joined by an
// intensity cascade across incoherent rows), the observables written from one
// point's response, the dispersion and differential-phase passes over whole
// buffers, and the energy-conservation residual.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/solver.hpp"

namespace corlith {

// ---- request bits ------------------------------------------------------------
// A SolverRequest is a 64-bit mask; bit k selects one observable. Bits 51..63
// are ignored.
enum : unsigned {
    REQ_RS = 0, REQ_RP, REQ_TS, REQ_TP, REQ_R_AVG, REQ_T_AVG, REQ_A_S, REQ_A_P, REQ_A_AVG,
    REQ_PSI_R, REQ_PSI_T, REQ_DELTA_R, REQ_DELTA_T, REQ_DOP_R, REQ_DOP_T, REQ_DIATT_R,
    REQ_DIATT_T, REQ_S0_R, REQ_S1_R, REQ_S2_R, REQ_S3_R, REQ_S0_T, REQ_S1_T, REQ_S2_T,
    REQ_S3_T, REQ_PHI_RS, REQ_PHI_RP, REQ_PHI_TS, REQ_PHI_TP, REQ_RS_C, REQ_RP_C, REQ_TS_C,
    REQ_TP_C, REQ_CROSS_R, REQ_CROSS_T, REQ_RET_R, REQ_RET_T, REQ_DISP_RS, REQ_DISP_RP,
    REQ_DISP_TS, REQ_DISP_TP, REQ_PHI_RBS, REQ_PHI_RBP, REQ_PHI_TBS, REQ_PHI_TBP, REQ_RBS_C,
    REQ_RBP_C, REQ_TBS_C, REQ_TBP_C, REQ_PD_TS, REQ_PD_TP,
    REQ_BIT_COUNT  // 51
};

inline constexpr std::uint64_t bit(unsigned k) { return std::uint64_t{1} << k; }

inline constexpr std::uint64_t NEEDS_S = 0x2AAA0AA678775ULL;
inline constexpr std::uint64_t NEEDS_P = 0x55541546787BAULL;
inline constexpr std::uint64_t NEEDS_CROSS = 0x1E01987800ULL;
inline constexpr std::uint64_t NEEDS_AMPLITUDES = 0x7FFE1FE000000ULL;

// Name of the output of a request bit ("" for the dispersion bits 37..40,
// which give four arrays each).
const char* request_output_name(unsigned bit_index);
// True for the bits whose output is complex.
inline constexpr bool is_complex_output(unsigned k) {
    return (k >= REQ_RS_C && k <= REQ_CROSS_T) || (k >= REQ_RBS_C && k <= REQ_TBP_C);
}

// What the point engine computes, derived once per solve from the mask.
struct SolveFlags {
    bool need_s = false;
    bool need_p = false;
    bool need_cross = false;
    bool need_amplitudes = false;
};
SolveFlags solve_flags(std::uint64_t requested);

// ---- point engine ------------------------------------------------------------
struct PointResponse {
    // Amplitudes of the first coherent block.
    cplx rs, rp, ts, tp, rbs, rbp, tbs, tbp;
    cplx cross_R, cross_T;
    // Intensities of the whole stack after the cascade.
    double Rs, Rp, Ts, Tp;
};

// Response of the stack at point p (angle p / n_wavs, wavelength p % n_wavs).
// Pure function of the read-only solver; allocates nothing.
PointResponse solve_point(const Solver& solver, std::size_t p, const SolveFlags& flags);

// Responses of points p0 .. p0 + count - 1 (count <= kLaneBatch) in lockstep
// through the lane kernel, into out[0 .. count). Each point's result is the
// same whichever batch it is solved in.
void solve_points(const Solver& solver, std::size_t p0, std::size_t count, const SolveFlags& flags,
                  PointResponse* out);

// The same for many batches of one solve: what depends only on the Solver and
// the request is checked and derived once. Results are solve_points' bits.
// Reads the Solver, which must outlive it; any number of threads may use one.
class PointBatches {
public:
    PointBatches(const Solver& solver, const SolveFlags& flags);

    // As solve_points.
    void responses(std::size_t p0, std::size_t count, PointResponse* out) const;

    // Rs, Rp, Ts, Tp of points p0 .. p0 + count - 1 into element p0 + i of
    // each output that is not null, without forming the rest of a response.
    // An output may be given only for a polarisation the flags ask for.
    void intensities(std::size_t p0, std::size_t count, double* rs, double* rp, double* ts,
                     double* tp) const;

    // The same with the batch's first point given by its angle and wavelength
    // (point angle * n_wavs + wavelength), for callers that walk the grid.
    void responses_at(std::size_t angle, std::size_t wavelength, std::size_t count, PointResponse* out) const;
    void intensities_at(std::size_t angle, std::size_t wavelength, std::size_t count, double* rs, double* rp,
                        double* ts, double* tp) const;

    // intensities_at for each batch of a run of up to kRun, in one pass of the
    // kernel where only front R and T are asked; the same bits as one by one.
    struct BatchAt {
        std::size_t angle, wavelength, count;
    };
    static constexpr std::size_t kRun = 16;
    void intensities_run(std::span<const BatchAt> run, double* rs, double* rp, double* ts, double* tp) const;

private:
    std::pair<std::size_t, std::size_t> angle_and_wavelength(std::size_t p) const;
    // The lanes of a batch; w_of (when not null) gets each lane's wavelength.
    void set_up(std::size_t angle, std::size_t wavelength, std::size_t count, LaneBatch& batch,
                std::size_t* w_of) const;
    PointResponse front_through_cascade(const LaneFront& f, std::size_t i) const;

    const Solver& sv_;
    SolveFlags fl_;
    CoherenceMode mode_;
    LaneTables tables_;
    std::size_t n_points_ = 0;
    // One coherent block whose amplitudes nobody reads: only front R and T.
    bool front_only_ = false;
    // What a point with no polarisation, or through an identity cascade, starts from.
    PointResponse empty_{};
};

// ---- observables writer -------------------------------------------------------
// One pointer per request bit: a buffer of n_points values, or null when the
// output is neither requested nor needed by a later pass.
struct OutputBuffers {
    std::array<double*, 64> real{};
    std::array<cplx*, 64> complex{};
    std::size_t n_points = 0;
};

// Writes every existing buffer's element `i` from one point's response.
void write_point_observables(const PointResponse& r, std::size_t i, const OutputBuffers& out);
// The same over all points (index = point), split over the pool above 512 points.
void write_observables(std::span<const PointResponse> responses, const OutputBuffers& out);

// ---- passes over whole buffers ------------------------------------------------
// Derivative over a non-uniform (possibly descending) abscissa: one-sided first
// differences at the ends, the three-point second-order formula inside.
RealBuf gradient_nonuniform(std::span<const double> y, std::span<const double> x);

struct DispersionArrays {
    RealBuf gd, gdd, tod, fod;
};
// Unwraps each angle row of a phase buffer and differentiates it four times
// over angular frequency.
DispersionArrays dispersion_pass(std::span<const double> phase, std::span<const double> omega,
                                 std::size_t n_angles, std::size_t n_wavs);

// Transmission phase relative to the phase of the same total film thickness of
// ambient medium, folded into [-pi, pi].
RealBuf differential_phase_pass(std::span<const cplx> t, std::span<const double> wavelengths,
                                std::span<const double> sin_theta, double interior_thickness,
                                std::span<const double> ambient_index_re, std::size_t n_wavs);

// ---- energy conservation --------------------------------------------------------
// max(|1 - Rs - Ts|, |1 - Rp - Tp|) per point; a NaN residual makes the point
// NaN, so a failed channel is never reported as conserving energy.
Result<RealBuf> energy_conservation(std::span<const double> rs, std::span<const double> rp,
                                    std::span<const double> ts, std::span<const double> tp);

}  // namespace corlith
