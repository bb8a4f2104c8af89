#include "smatrix/core_engine.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "common/buffers.hpp"
#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "smatrix/coherent_lanes.hpp"

namespace corlith {

namespace {

// Below this many row evaluations (points x rows) a solve stays on the calling
// thread: the pool's fork-join costs more than the work.
constexpr std::size_t kParallelRowWork = 256;

constexpr unsigned kRealOrder[] = {
    REQ_RS,      REQ_RP,      REQ_TS,      REQ_TP,      REQ_R_AVG,   REQ_T_AVG,  REQ_A_S,
    REQ_A_P,     REQ_A_AVG,   REQ_PSI_R,   REQ_PSI_T,   REQ_DELTA_R, REQ_DELTA_T, REQ_DOP_R,
    REQ_DOP_T,   REQ_DIATT_R, REQ_DIATT_T, REQ_S0_R,    REQ_S1_R,    REQ_S2_R,   REQ_S3_R,
    REQ_S0_T,    REQ_S1_T,    REQ_S2_T,    REQ_S3_T,    REQ_RET_R,   REQ_RET_T,  REQ_PHI_RS,
    REQ_PHI_RP,  REQ_PHI_TS,  REQ_PHI_TP,  REQ_PHI_RBS, REQ_PHI_RBP, REQ_PHI_TBS, REQ_PHI_TBP};

constexpr unsigned kComplexOrder[] = {REQ_RS_C,  REQ_RP_C,  REQ_TS_C,    REQ_TP_C,   REQ_RBS_C,
                                      REQ_RBP_C, REQ_TBS_C, REQ_TBP_C, REQ_CROSS_R, REQ_CROSS_T};

struct DispersionChannel {
    unsigned bit;
    unsigned phase_bit;
    const char* label;
};
constexpr DispersionChannel kDispersion[] = {
    {REQ_DISP_RS, REQ_PHI_RS, "R_s"},
    {REQ_DISP_RP, REQ_PHI_RP, "R_p"},
    {REQ_DISP_TS, REQ_PHI_TS, "T_s"},
    {REQ_DISP_TP, REQ_PHI_TP, "T_p"},
};

}  // namespace

Result<SolveResult> solve_requested(const Solver& sv, std::uint64_t m) {
    if (m == 0) return Err{"empty request mask: select at least one observable"};
    const SolveFlags flags = solve_flags(m);
    const std::size_t n_wavs = sv.n_wavs(), n_angles = sv.n_angles();
    const auto n_points_opt = checked_mul(n_wavs, n_angles);
    if (!n_points_opt) throw std::bad_alloc();
    const std::size_t n_points = *n_points_opt;
    auto has = [m](unsigned k) { return (m & bit(k)) != 0; };

    // Buffers: one per requested output, plus the phase and transmission
    // buffers that only a later pass reads. Their length is the caller's grid:
    // all of them together are refused before any is allocated when they
    // cannot fit in memory.
    enum : std::uint8_t { kNone, kReal, kComplex };
    std::array<std::uint8_t, 64> buffer{};
    for (unsigned k = 0; k < REQ_BIT_COUNT; ++k) {
        const bool pass_only = k == REQ_DISP_RS || k == REQ_DISP_RP || k == REQ_DISP_TS ||
                               k == REQ_DISP_TP || k == REQ_PD_TS || k == REQ_PD_TP;
        if (!has(k) || pass_only) continue;
        buffer[k] = is_complex_output(k) ? kComplex : kReal;
    }
    for (const auto& ch : kDispersion)
        if (has(ch.bit) && buffer[ch.phase_bit] == kNone) buffer[ch.phase_bit] = kReal;
    if (has(REQ_PD_TS) && buffer[REQ_TS_C] == kNone) buffer[REQ_TS_C] = kComplex;
    if (has(REQ_PD_TP) && buffer[REQ_TP_C] == kNone) buffer[REQ_TP_C] = kComplex;
    std::size_t point_bytes = 0;
    for (std::uint8_t b : buffer) point_bytes += b == kComplex ? sizeof(cplx) : b == kReal ? sizeof(double) : 0;
    require_memory("solve of " + std::to_string(n_angles) + " angles x " + std::to_string(n_wavs) + " wavelengths",
                   n_points, point_bytes, "grid points");

    std::array<RealBuf, 64> real;
    std::array<ComplexBuf, 64> cx;
    OutputBuffers out;
    out.n_points = n_points;
    for (unsigned k = 0; k < 64; ++k) {
        if (buffer[k] == kReal) {
            real[k].assign(n_points, 0.0);
            out.real[k] = real[k].data();
        } else if (buffer[k] == kComplex) {
            cx[k].assign(n_points, cplx(0.0, 0.0));
            out.complex[k] = cx[k].data();
        }
    }

    // Points: each point's response is written straight into its slots, so no
    // per-point record array is held and nothing is allocated per point.
    const bool any_output = [&] {
        for (unsigned k = 0; k < 64; ++k)
            if (out.real[k] || out.complex[k]) return true;
        return false;
    }();
    // Points go through the lane kernel in batches of consecutive points. With
    // indices per wavelength, a batch holds wavelengths of one angle and the
    // angles of one run of wavelengths follow one another, so the batch's rows
    // of the index table are read from memory once and then from cache.
    if (any_output && n_points > 0) {
        const bool by_wavelength = sv.dispersive && n_angles > 1;
        const std::size_t per_angle = n_wavs / kLaneBatch + (n_wavs % kLaneBatch != 0);
        const std::size_t n_batches =
            by_wavelength ? per_angle * n_angles : n_points / kLaneBatch + (n_points % kLaneBatch != 0);
        const auto work = checked_mul(n_points, sv.n_layers);
        // Small solves, and any solve when the pool has one worker, stay on
        // the calling thread in one chunk (a chunk's scratch is a batch's).
        const bool alone = (work && *work < kParallelRowWork) || pool_has_one_worker();
        const std::size_t threshold = alone ? n_batches + 1 : 2;
        // Only the four intensities asked: write them without the general writer.
        const bool plain = (m & ~std::uint64_t{0xF}) == 0;
        const PointBatches batches(sv, flags);
        // Batches k = b .. e - 1 in order, each by the angle and wavelength of
        // its first point and its size: the grid is walked, not divided per batch.
        auto each_batch = [&](std::size_t b, std::size_t e, auto&& body) {
            if (by_wavelength) {
                std::size_t run = b / n_angles, a = b % n_angles;
                for (std::size_t k = b; k < e; ++k) {
                    const std::size_t w0 = run * kLaneBatch;
                    body(a, w0, std::min(kLaneBatch, n_wavs - w0));
                    if (++a == n_angles) {
                        a = 0;
                        ++run;
                    }
                }
            } else {
                std::size_t a = (b * kLaneBatch) / n_wavs, w = (b * kLaneBatch) % n_wavs;
                for (std::size_t k = b; k < e; ++k) {
                    body(a, w, std::min(kLaneBatch, n_points - k * kLaneBatch));
                    for (w += kLaneBatch; w >= n_wavs; w -= n_wavs) ++a;
                }
            }
        };
        if (plain) {
            // In runs, so that each batch's first rows are prepared while the
            // one before it finishes.
            parallel_chunks(n_batches, threshold, [&](std::size_t b, std::size_t e) {
                PointBatches::BatchAt run[PointBatches::kRun];
                std::size_t n = 0;
                auto flush = [&] {
                    batches.intensities_run({run, n}, out.real[REQ_RS], out.real[REQ_RP], out.real[REQ_TS],
                                            out.real[REQ_TP]);
                    n = 0;
                };
                each_batch(b, e, [&](std::size_t a, std::size_t w, std::size_t count) {
                    run[n++] = {a, w, count};
                    if (n == PointBatches::kRun) flush();
                });
                if (n > 0) flush();
            });
        } else {
            parallel_chunks(n_batches, threshold, [&](std::size_t b, std::size_t e) {
                PointResponse resp[kLaneBatch];
                each_batch(b, e, [&](std::size_t a, std::size_t w, std::size_t count) {
                    batches.responses_at(a, w, count, resp);
                    const std::size_t p0 = a * n_wavs + w;
                    for (std::size_t i = 0; i < count; ++i) write_point_observables(resp[i], p0 + i, out);
                });
            });
        }
    }

    SolveResult res;
    res.n_angles = n_angles;
    res.n_wavs = n_wavs;

    // Dispersion over angular frequency.
    bool any_disp = false;
    for (const auto& ch : kDispersion) any_disp = any_disp || has(ch.bit);
    if (any_disp) {
        RealBuf omega(n_wavs);
        for (std::size_t w = 0; w < n_wavs; ++w) omega[w] = kOmegaPerInverseNm / sv.wavelengths[w];
        for (const auto& ch : kDispersion) {
            if (!has(ch.bit)) continue;
            DispersionArrays d = dispersion_pass(real[ch.phase_bit], omega, n_angles, n_wavs);
            res.dispersion.push_back(DispersionSet{ch.label, std::move(d.gd), std::move(d.gdd),
                                                   std::move(d.tod), std::move(d.fod)});
        }
    }

    // Differential phases against the ambient-medium reference.
    std::vector<std::pair<std::string, RealBuf>> pd;
    const std::pair<unsigned, unsigned> pd_bits[] = {{REQ_PD_TS, REQ_TS_C}, {REQ_PD_TP, REQ_TP_C}};
    for (const auto& [pbit, tbit] : pd_bits) {
        if (!has(pbit)) continue;
        CORLITH_ENSURE(out.complex[tbit] != nullptr,
                       pbit == REQ_PD_TS ? "ts_c buffer exists whenever REQ_PD_TS is requested"
                                         : "tp_c buffer exists whenever REQ_PD_TP is requested");
        RealBuf ambient(n_wavs);
        for (std::size_t w = 0; w < n_wavs; ++w) ambient[w] = sv.index(w, 0).real();
        double interior = -0.0;
        for (std::size_t l = 1; l + 1 < sv.n_layers; ++l) interior += sv.thicknesses[l];
        pd.emplace_back(request_output_name(pbit),
                        differential_phase_pass(cx[tbit], sv.wavelengths, sv.sin_theta, interior,
                                                ambient, n_wavs));
    }

    for (unsigned k : kRealOrder)
        if (has(k)) res.real.emplace_back(request_output_name(k), std::move(real[k]));
    for (auto& entry : pd) res.real.push_back(std::move(entry));
    for (unsigned k : kComplexOrder)
        if (has(k)) res.complex.emplace_back(request_output_name(k), std::move(cx[k]));
    return res;
}

}  // namespace corlith
