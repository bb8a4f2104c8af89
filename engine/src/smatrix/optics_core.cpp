#include "smatrix/optics_core.hpp"

#include <cmath>
#include <limits>

#include "common/parallel.hpp"

namespace corlith {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kOutputNames[REQ_BIT_COUNT] = {
    "Rs", "Rp", "Ts", "Tp", "R_avg", "T_avg", "A_s", "A_p", "A_avg", "Psi_R", "Psi_T",
    "Delta_R", "Delta_T", "DOP_R", "DOP_T", "Diattenuation_R", "Diattenuation_T", "S0_R", "S1_R",
    "S2_R", "S3_R", "S0_T", "S1_T", "S2_T", "S3_T", "phi_rs", "phi_rp", "phi_ts", "phi_tp",
    "rs_c", "rp_c", "ts_c", "tp_c", "cross_R", "cross_T", "Retardance_R", "Retardance_T", "",
    "", "", "", "phi_rbs", "phi_rbp", "phi_tbs", "phi_tbp", "rbs_c", "rbp_c", "tbs_c", "tbp_c",
    "PDts", "PDtp"};

inline double phase(cplx z) { return std::atan2(z.imag(), z.real()); }

// Attenuation of one pass through an incoherent row. The root of cos(theta) is
// taken in polar form with a non-negative imaginary part; a negative or NaN
// exponent (a gain row) neither attenuates nor amplifies.
double incoherent_attenuation(cplx n, cplx n_recip, cplx nsin_fi, double d, double lam) {
    const cplx st = cmul(nsin_fi, n_recip);
    const cplx z = cplx(1.0, 0.0) - cmul(st, st);
    const double r = std::sqrt(std::abs(z));
    const double half = std::arg(z) * 0.5;
    cplx c(r * std::cos(half), r * std::sin(half));
    if (c.imag() < 0.0) c = -c;
    const double x = cmul(n, c).imag() * d * kTwoPi / lam;
    return x > 0.0 ? std::exp(-2.0 * x) : 1.0;
}

inline RealBlock intensities_of(const BlockSMatrix& b) {
    return {b.R_front, b.T_back, b.T_fwd, b.R_back};
}

inline CrossSMatrix cross_of(const BlockSMatrix& s, const BlockSMatrix& p) {
    return {cmul(p.r_front, std::conj(s.r_front)), cmul(p.t_back, std::conj(s.t_back)),
            cmul(p.t_fwd, std::conj(s.t_fwd)), cmul(p.r_back, std::conj(s.r_back))};
}

}  // namespace

const char* request_output_name(unsigned k) { return k < REQ_BIT_COUNT ? kOutputNames[k] : ""; }

SolveFlags solve_flags(std::uint64_t m) {
    SolveFlags f;
    f.need_cross = (m & NEEDS_CROSS) != 0;
    f.need_s = f.need_cross || (m & NEEDS_S) != 0;
    f.need_p = f.need_cross || (m & NEEDS_P) != 0;
    f.need_amplitudes = f.need_cross || (m & NEEDS_AMPLITUDES) != 0;
    return f;
}

PointResponse solve_point(const Solver& sv, std::size_t p, const SolveFlags& fl) {
    const std::size_t n_wavs = sv.n_wavs();
    const std::size_t L = sv.n_layers;
    CORLITH_ENSURE(n_wavs > 0 && L >= 2 && p / n_wavs < sv.n_angles(), "solve_point: point out of range");
    const std::size_t a = p / n_wavs, w = p % n_wavs;
    CORLITH_ENSURE(sv.n_stack.size() >= (w + 1) * L && sv.n_recip_stack.size() >= (w + 1) * L &&
                       sv.thicknesses.size() == L && sv.incoherent_flags.size() == L &&
                       sv.rough_types.size() == L && sv.rough_vals.size() == L,
                   "solve_point: solver tables do not match its shape");

    PointResponse out;
    out.rs = out.rp = out.ts = out.tp = out.rbs = out.rbp = out.tbs = out.tbp = cplx(kNaN, kNaN);
    out.cross_R = out.cross_T = cplx(0.0, 0.0);
    out.Rs = out.Rp = out.Ts = out.Tp = kNaN;
    if (!fl.need_s && !fl.need_p) return out;

    const double lam = sv.wavelengths[w];
    const cplx* n = sv.n_stack.data() + w * L;
    const cplx* nr = sv.n_recip_stack.data() + w * L;
    const cplx nsin_fi = n[0] * sv.sin_theta[a];
    const BlockTables tables{sv.indices_at(w), sv.recips_at(w),
                             {sv.thicknesses.data(), L},
                             {sv.rough_vals.data(), L},
                             {sv.rough_types.data(), L}};
    const std::size_t last = L - 1;
    const auto mode = static_cast<CoherenceMode>(sv.coherence_mode);

    RealBlock acc_s, acc_p;
    CrossSMatrix acc_x;
    cplx running{1.0, 0.0};
    bool first = true;
    if (fl.need_amplitudes) {
        out.rs = out.rp = out.ts = out.tp = out.rbs = out.rbp = out.tbs = out.tbp = cplx(0.0, 0.0);
    }

    std::size_t start = 0;
    for (;;) {
        std::size_t end = last;
        if (mode != CoherenceMode::FullyCoherent) {
            for (std::size_t k = start + 1; k < last; ++k) {
                if (sv.incoherent_flags[k] == 1) {
                    end = k;
                    break;
                }
            }
        }
        BlockSMatrix bs, bp;
        if (fl.need_s && fl.need_p) {
            const BlockSMatrixSP sp = solve_coherent_block_sp(start, end, tables, lam, nsin_fi);
            bs = sp.s;
            bp = sp.p;
        } else if (fl.need_s) {
            bs = solve_coherent_block_s(start, end, tables, lam, nsin_fi);
        } else {
            bp = solve_coherent_block_p(start, end, tables, lam, nsin_fi);
        }
        if (fl.need_s) acc_s = redheffer_product_real(acc_s, intensities_of(bs));
        if (fl.need_p) acc_p = redheffer_product_real(acc_p, intensities_of(bp));

        if (first && fl.need_amplitudes) {
            if (fl.need_s) {
                out.rs = bs.r_front;
                out.ts = bs.t_fwd;
                out.rbs = bs.r_back;
                out.tbs = bs.t_back;
            }
            if (fl.need_p) {
                out.rp = bp.r_front;
                out.tp = bp.t_fwd;
                out.rbp = bp.r_back;
                out.tbp = bp.t_back;
            }
        }
        if (fl.need_cross) {
            if (mode == CoherenceMode::CoherencyMatrix)
                acc_x = redheffer_product_cross(acc_x, cross_of(bs, bp));
            else
                running = cmul(running, cmul(bp.t_fwd, std::conj(bs.t_fwd)));
        }
        first = false;
        if (end == last) break;

        // The flagged row between two blocks absorbs on each pass, without phase.
        const double att = incoherent_attenuation(n[end], nr[end], nsin_fi, sv.thicknesses[end], lam);
        for (RealBlock* acc : {&acc_s, &acc_p}) {
            acc->tb = acc->tb * att;
            acc->tf = acc->tf * att;
            acc->rb = acc->rb * att * att;
        }
        if (fl.need_cross) {
            if (mode == CoherenceMode::CoherencyMatrix) {
                acc_x.db = acc_x.db * att;
                acc_x.df = acc_x.df * att;
                acc_x.cb = acc_x.cb * att * att;
            } else {
                running = running * att;
            }
        }
        start = end;
    }

    if (fl.need_cross) {
        if (mode == CoherenceMode::CoherencyMatrix) {
            out.cross_R = acc_x.cf;
            out.cross_T = acc_x.df;
        } else {
            out.cross_R = cmul(out.rp, std::conj(out.rs));
            out.cross_T = running;
        }
    }
    if (fl.need_s) {
        out.Rs = acc_s.rf;
        out.Ts = acc_s.tf;
    }
    if (fl.need_p) {
        out.Rp = acc_p.rf;
        out.Tp = acc_p.tf;
    }
    return out;
}

void write_point_observables(const PointResponse& r, std::size_t i, const OutputBuffers& out) {
    CORLITH_ENSURE(i < out.n_points, "observables writer: point beyond the buffers");
    const auto& R = out.real;
    const auto& C = out.complex;
    const double Rs = r.Rs, Rp = r.Rp, Ts = r.Ts, Tp = r.Tp;
    const cplx XR = r.cross_R, XT = r.cross_T;
    // Subtracting from 0 / adding 0 turns a -0 into +0 at the atan2 branch cut.
    const double S0R = Rs + Rp, S1R = Rp - Rs;
    const double S2R = 0.0 - 2.0 * XR.real(), S3R = 0.0 - 2.0 * XR.imag();
    const double S0T = Ts + Tp, S1T = Tp - Ts;
    const double S2T = 2.0 * XT.real() + 0.0, S3T = 2.0 * XT.imag() + 0.0;
    auto dop = [](double s0, double s1, double s2, double s3) {
        const double ratio = std::sqrt(s1 * s1 + s2 * s2 + s3 * s3) / (s0 + 1e-20);
        // A NaN ratio means the channel failed: report NaN, never full polarisation.
        if (std::isnan(ratio)) return ratio;
        return ratio < 1.0 ? ratio : 1.0;
    };

    if (R[REQ_RS]) R[REQ_RS][i] = Rs;
    if (R[REQ_RP]) R[REQ_RP][i] = Rp;
    if (R[REQ_TS]) R[REQ_TS][i] = Ts;
    if (R[REQ_TP]) R[REQ_TP][i] = Tp;
    if (R[REQ_R_AVG]) R[REQ_R_AVG][i] = (Rs + Rp) * 0.5;
    if (R[REQ_T_AVG]) R[REQ_T_AVG][i] = (Ts + Tp) * 0.5;
    if (R[REQ_A_S]) R[REQ_A_S][i] = (1.0 - Rs) - Ts;
    if (R[REQ_A_P]) R[REQ_A_P][i] = (1.0 - Rp) - Tp;
    if (R[REQ_A_AVG]) R[REQ_A_AVG][i] = (1.0 - (Rs + Rp) * 0.5) - (Ts + Tp) * 0.5;
    if (R[REQ_PSI_R]) R[REQ_PSI_R][i] = Rs < 1e-12 ? kHalfPi : std::atan(std::sqrt(Rp / Rs));
    if (R[REQ_PSI_T]) R[REQ_PSI_T][i] = Ts < 1e-20 ? kHalfPi : std::atan(std::sqrt(Tp / Ts));
    if (R[REQ_DELTA_R]) R[REQ_DELTA_R][i] = Rs < 1e-12 ? 0.0 : std::atan2(S3R, S2R);
    if (R[REQ_DELTA_T]) R[REQ_DELTA_T][i] = Ts < 1e-20 ? 0.0 : std::atan2(S3T, S2T);
    if (R[REQ_DOP_R]) R[REQ_DOP_R][i] = dop(S0R, S1R, S2R, S3R);
    if (R[REQ_DOP_T]) R[REQ_DOP_T][i] = dop(S0T, S1T, S2T, S3T);
    if (R[REQ_DIATT_R]) R[REQ_DIATT_R][i] = S1R / (S0R + 1e-20);
    if (R[REQ_DIATT_T]) R[REQ_DIATT_T][i] = S1T / (S0T + 1e-20);
    if (R[REQ_S0_R]) R[REQ_S0_R][i] = S0R;
    if (R[REQ_S1_R]) R[REQ_S1_R][i] = S1R;
    if (R[REQ_S2_R]) R[REQ_S2_R][i] = S2R;
    if (R[REQ_S3_R]) R[REQ_S3_R][i] = S3R;
    if (R[REQ_S0_T]) R[REQ_S0_T][i] = S0T;
    if (R[REQ_S1_T]) R[REQ_S1_T][i] = S1T;
    if (R[REQ_S2_T]) R[REQ_S2_T][i] = S2T;
    if (R[REQ_S3_T]) R[REQ_S3_T][i] = S3T;
    if (R[REQ_PHI_RS]) R[REQ_PHI_RS][i] = phase(r.rs);
    if (R[REQ_PHI_RP]) R[REQ_PHI_RP][i] = phase(r.rp);
    if (R[REQ_PHI_TS]) R[REQ_PHI_TS][i] = phase(r.ts);
    if (R[REQ_PHI_TP]) R[REQ_PHI_TP][i] = phase(r.tp);
    if (C[REQ_RS_C]) C[REQ_RS_C][i] = r.rs;
    if (C[REQ_RP_C]) C[REQ_RP_C][i] = r.rp;
    if (C[REQ_TS_C]) C[REQ_TS_C][i] = r.ts;
    if (C[REQ_TP_C]) C[REQ_TP_C][i] = r.tp;
    if (C[REQ_CROSS_R]) C[REQ_CROSS_R][i] = XR;
    if (C[REQ_CROSS_T]) C[REQ_CROSS_T][i] = XT;
    if (R[REQ_RET_R]) R[REQ_RET_R][i] = phase(XR);
    if (R[REQ_RET_T]) R[REQ_RET_T][i] = phase(XT);
    if (R[REQ_PHI_RBS]) R[REQ_PHI_RBS][i] = phase(r.rbs);
    if (R[REQ_PHI_RBP]) R[REQ_PHI_RBP][i] = phase(r.rbp);
    if (R[REQ_PHI_TBS]) R[REQ_PHI_TBS][i] = phase(r.tbs);
    if (R[REQ_PHI_TBP]) R[REQ_PHI_TBP][i] = phase(r.tbp);
    if (C[REQ_RBS_C]) C[REQ_RBS_C][i] = r.rbs;
    if (C[REQ_RBP_C]) C[REQ_RBP_C][i] = r.rbp;
    if (C[REQ_TBS_C]) C[REQ_TBS_C][i] = r.tbs;
    if (C[REQ_TBP_C]) C[REQ_TBP_C][i] = r.tbp;
}

void write_observables(std::span<const PointResponse> responses, const OutputBuffers& out) {
    CORLITH_ENSURE(responses.size() <= out.n_points, "observables writer: more points than buffer");
    parallel_chunks(responses.size(), 513, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) write_point_observables(responses[i], i, out);
    });
}

RealBuf gradient_nonuniform(std::span<const double> y, std::span<const double> x) {
    const std::size_t n = y.size();
    CORLITH_ENSURE(x.size() >= n, "gradient_nonuniform: abscissa shorter than values");
    RealBuf g(n, 0.0);
    if (n < 2) return g;
    g[0] = (y[1] - y[0]) / (x[1] - x[0]);
    g[n - 1] = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h1 = x[i] - x[i - 1], h2 = x[i + 1] - x[i];
        g[i] = h1 / ((h1 + h2) * h2) * y[i + 1] + (h2 - h1) / (h2 * h1) * y[i] -
               h2 / (h1 * (h1 + h2)) * y[i - 1];
    }
    return g;
}

DispersionArrays dispersion_pass(std::span<const double> phase_buf, std::span<const double> omega,
                                 std::size_t n_angles, std::size_t n_wavs) {
    const std::size_t n_points = n_angles * n_wavs;
    CORLITH_ENSURE(phase_buf.size() >= n_points && omega.size() >= n_wavs,
                   "dispersion pass: buffer shorter than the grid");
    DispersionArrays out{RealBuf(n_points, 0.0), RealBuf(n_points, 0.0), RealBuf(n_points, 0.0),
                         RealBuf(n_points, 0.0)};
    RealBuf u(n_wavs);
    const std::span<const double> om = omega.first(n_wavs);
    for (std::size_t a = 0; a < n_angles; ++a) {
        const double* phi = phase_buf.data() + a * n_wavs;
        if (n_wavs > 0) u[0] = phi[0];
        for (std::size_t k = 1; k < n_wavs; ++k) {
            double d = std::fmod((phi[k] - phi[k - 1]) + kPi, kTwoPi);
            if (d < 0.0) d += kTwoPi;
            u[k] = u[k - 1] + (d - kPi);
        }
        RealBuf gd = gradient_nonuniform(u, om);
        RealBuf gdd = gradient_nonuniform(gd, om);
        RealBuf tod = gradient_nonuniform(gdd, om);
        RealBuf fod = gradient_nonuniform(tod, om);
        std::copy(gd.begin(), gd.end(), out.gd.begin() + a * n_wavs);
        std::copy(gdd.begin(), gdd.end(), out.gdd.begin() + a * n_wavs);
        std::copy(tod.begin(), tod.end(), out.tod.begin() + a * n_wavs);
        std::copy(fod.begin(), fod.end(), out.fod.begin() + a * n_wavs);
    }
    return out;
}

RealBuf differential_phase_pass(std::span<const cplx> t, std::span<const double> wavelengths,
                                std::span<const double> sin_theta, double interior_thickness,
                                std::span<const double> ambient_index_re, std::size_t n_wavs) {
    const std::size_t n_points = sin_theta.size() * n_wavs;
    CORLITH_ENSURE(t.size() >= n_points && wavelengths.size() >= n_wavs &&
                       ambient_index_re.size() >= n_wavs,
                   "differential phase pass: table shorter than the grid");
    RealBuf out(n_points);
    for (std::size_t i = 0; i < n_points; ++i) {
        const std::size_t a = i / n_wavs, w = i % n_wavs;
        const double theta = std::asin(sin_theta[a]);
        const double phi = phase(t[i]);
        // Through degrees and back, as the reference phase has always been taken.
        const double c = std::cos(theta * 57.29577951308232 * 0.017453292519943295);
        const double v = phi - c * (ambient_index_re[w] * kTwoPi) / wavelengths[w] * interior_thickness;
        out[i] = v - std::round(v / kTwoPi) * kTwoPi;
    }
    return out;
}

Result<RealBuf> energy_conservation(std::span<const double> rs, std::span<const double> rp,
                                    std::span<const double> ts, std::span<const double> tp) {
    if (rp.size() != rs.size() || ts.size() != rs.size() || tp.size() != rs.size())
        return Err{"energy_conservation: R/T slices must share length"};
    if (rs.empty()) return Err{"energy_conservation: empty input"};
    RealBuf out(rs.size());
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const double es = std::fabs((1.0 - rs[i]) - ts[i]);
        const double ep = std::fabs((1.0 - rp[i]) - tp[i]);
        out[i] = (std::isnan(es) || std::isnan(ep)) ? kNaN : (es > ep ? es : ep);
    }
    return out;
}

}  // namespace corlith
