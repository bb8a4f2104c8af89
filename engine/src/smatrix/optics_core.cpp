/*
 * Turns a layer stack into reflectances, transmittances, phases and polarisation values for each
 * point of an angle and wavelength grid. A request mask becomes flags, coherent blocks of rows are
 * solved by a scalar or a lane kernel, and PointCascade joins the blocks as intensities across the
 * incoherent rows. Both engines alternate add_block and attenuate from the first row to the last,
 * then call finish. PointBatches has a shortcut for stacks that are a single block with only
 * intensities asked. The responses are then spread into one buffer per output, indexed by angle *
 * n_wavs + wavelength. The remaining functions differentiate, fold or check whole buffers of such
 * values.
 */
#include "smatrix/optics_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/parallel.hpp"
#include "smatrix/coherent_lanes.hpp"

namespace corlith {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Indexed by request bit, so the empty strings hold the places of bits 37 to 40 and must stay. A
// new bit needs its name at the same position; an initialiser left short would leave null pointers
// at the end.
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
double incoherent_row_attenuation(cplx n, cplx n_recip, cplx nsin_fi, double d, double lam) {
    // Snell's law: n * sin(theta) is the same in every row, so dividing the incident value by this
    // row's index gives its complex sine.
    const cplx st = cmul(nsin_fi, n_recip);
    const cplx z = cplx(1.0, 0.0) - cmul(st, st);
    const double r = std::sqrt(std::abs(z));
    const double half = std::arg(z) * 0.5;
    cplx c(r * std::cos(half), r * std::sin(half));
    // Both signs are square roots of z. For z = -1 the argument is pi or -pi depending on the sign
    // of the zero imaginary part, giving c near i or -i; the flip makes both i, so an evanescent
    // row attenuates either way.
    if (c.imag() < 0.0) c = -c;
    // The factor 2 in the exponent turns amplitude decay into intensity decay. With Im(n * c) =
    // 0.01, d = 100 and lam = 500, x is about 0.01257 and the result about 0.975. A lossless row
    // below total reflection has x = 0 and returns exactly 1. Thickness and wavelength must share
    // a unit.
    const double x = cmul(n, c).imag() * d * kTwoPi / lam;
    return x > 0.0 ? std::exp(-2.0 * x) : 1.0;
}

// Positional: front reflection, back transmission, forward transmission, back reflection. cross_of
// keeps the same order, so a swap here would feed the cascade a back value as a front one.
inline RealBlock intensities_of(const BlockSMatrix& b) {
    return {b.R_front, b.T_back, b.T_fwd, b.R_back};
}

// Each entry is p times the conjugate of s, so its phase is the p phase minus the s phase and its
// size is the product of the two moduli.
inline CrossSMatrix cross_of(const BlockSMatrix& s, const BlockSMatrix& p) {
    return {cmul(p.r_front, std::conj(s.r_front)), cmul(p.t_back, std::conj(s.t_back)),
            cmul(p.t_fwd, std::conj(s.t_fwd)), cmul(p.r_back, std::conj(s.r_back))};
}

}  // namespace

const char* request_output_name(unsigned k) { return k < REQ_BIT_COUNT ? kOutputNames[k] : ""; }

// A cross product needs the amplitudes of both polarisations, so need_cross switches the other
// three on, and later code relies on that. A mask with only REQ_RS sets need_s alone; REQ_R_AVG
// sets need_s and need_p.
SolveFlags solve_flags(std::uint64_t m) {
    SolveFlags f;
    f.need_cross = (m & NEEDS_CROSS) != 0;
    f.need_s = f.need_cross || (m & NEEDS_S) != 0;
    f.need_p = f.need_cross || (m & NEEDS_P) != 0;
    f.need_amplitudes = f.need_cross || (m & NEEDS_AMPLITUDES) != 0;
    return f;
}

namespace {

// The cascade of one point over its coherent blocks: intensities through the
// incoherent rows, the p-s cross products, and the first block's amplitudes.
// The one-point and the lockstep engines feed it the same blocks.
class PointCascade {
public:
    PointCascade(const SolveFlags& fl, CoherenceMode mode) : fl_(fl), mode_(mode) {
        // What was not computed must read as NaN rather than as a plausible number. When
        // amplitudes are asked they start at zero instead, so a polarisation left out then shows
        // zero amplitudes but still NaN intensities.
        out_.rs = out_.rp = out_.ts = out_.tp = out_.rbs = out_.rbp = out_.tbs = out_.tbp =
            cplx(kNaN, kNaN);
        out_.cross_R = out_.cross_T = cplx(0.0, 0.0);
        out_.Rs = out_.Rp = out_.Ts = out_.Tp = kNaN;
        if (fl.need_amplitudes) {
            out_.rs = out_.rp = out_.ts = out_.tp = out_.rbs = out_.rbp = out_.tbs = out_.tbp =
                cplx(0.0, 0.0);
        }
    }

    void add_block(const BlockSMatrix& bs, const BlockSMatrix& bp) {
        if (fl_.need_s) acc_s_ = join(acc_s_, intensities_of(bs));
        if (fl_.need_p) acc_p_ = join(acc_p_, intensities_of(bp));
        // Amplitudes are taken from the first block only, because phase is not carried across an
        // incoherent row. The intensities, in contrast, go on accumulating over the whole stack.
        if (first_ && fl_.need_amplitudes) {
            if (fl_.need_s) {
                out_.rs = bs.r_front;
                out_.ts = bs.t_fwd;
                out_.rbs = bs.r_back;
                out_.tbs = bs.t_back;
            }
            if (fl_.need_p) {
                out_.rp = bp.r_front;
                out_.tp = bp.t_fwd;
                out_.rbp = bp.r_back;
                out_.tbp = bp.t_back;
            }
        }
        if (fl_.need_cross) {
            // The coherency-matrix mode cascades the cross terms with the same kind of product as
            // the intensities, so reflections between blocks count. The other modes just multiply
            // the forward transmissions, which leaves those reflections out.
            if (mode_ == CoherenceMode::CoherencyMatrix)
                acc_x_ = redheffer_product_cross(acc_x_, cross_of(bs, bp));
            else
                running_ = cmul(running_, cmul(bp.t_fwd, std::conj(bs.t_fwd)));
        }
        // Must come last: join and the amplitude copy above both test first_ for the block being
        // added.
        first_ = false;
    }

    // The flagged row between two blocks absorbs on each pass, without phase.
    void attenuate(double att) {
        // Light leaving through the back crosses the row once, while back reflection crosses it
        // twice, hence att * att. With att = 0.5, tf = 0.8 becomes 0.4 and rb = 0.2 becomes 0.05.
        // Front reflection so far never enters the row and is left alone.
        for (RealBlock* acc : {&acc_s_, &acc_p_}) {
            acc->tb = acc->tb * att;
            acc->tf = acc->tf * att;
            acc->rb = acc->rb * att * att;
        }
        if (fl_.need_cross) {
            if (mode_ == CoherenceMode::CoherencyMatrix) {
                acc_x_.db = acc_x_.db * att;
                acc_x_.df = acc_x_.df * att;
                acc_x_.cb = acc_x_.cb * att * att;
            } else {
                running_ = running_ * att;
            }
        }
    }

    // Copies the accumulators into the response. Without a preceding add_block the accumulators
    // hold only their starting values, so callers do that solely when no polarisation is asked,
    // where the intensities stay NaN.
    PointResponse finish() {
        if (fl_.need_cross) {
            if (mode_ == CoherenceMode::CoherencyMatrix) {
                out_.cross_R = acc_x_.cf;
                out_.cross_T = acc_x_.df;
            } else {
                // Outside the coherency-matrix mode the reflected cross term is that of the first
                // block alone. It reads the stored amplitudes, which are there because need_cross
                // implies need_amplitudes.
                out_.cross_R = cmul(out_.rp, std::conj(out_.rs));
                out_.cross_T = running_;
            }
        }
        if (fl_.need_s) {
            out_.Rs = acc_s_.rf;
            out_.Ts = acc_s_.tf;
        }
        if (fl_.need_p) {
            out_.Rp = acc_p_.rf;
            out_.Tp = acc_p_.tf;
        }
        return out_;
    }

private:
    // The cascade so far then block b. Behind the first block the cascade is
    // the identity, and the product with it gives b's own values (times one,
    // plus zero) whenever they are finite: that product is skipped.
    RealBlock join(const RealBlock& acc, const RealBlock& b) const {
        // Multiplying an infinity by the identity's zeros yields NaN, so a block with a value that
        // is not finite has to take the real product to give the same result as the full cascade.
        if (first_ && std::isfinite(b.rf) && std::isfinite(b.tb) && std::isfinite(b.tf) && std::isfinite(b.rb))
            return b;
        return redheffer_product_real(acc, b);
    }

    SolveFlags fl_;
    CoherenceMode mode_;
    PointResponse out_;
    RealBlock acc_s_, acc_p_;
    CrossSMatrix acc_x_;
    // Product of the p-s forward transmissions and the row attenuations; it starts at one because
    // it is only ever multiplied.
    cplx running_{1.0, 0.0};
    bool first_ = true;
};

// Last row of the coherent block that starts at row `start`: the next flagged
// row strictly inside the stack, or the substrate.
std::size_t block_end(const Solver& sv, std::size_t start) {
    // The flagged row ends one block and starts the next. With five rows and row 2 flagged, start
    // 0 gives 2 and start 2 gives 4, the last row. Flags on the first and last rows have no
    // effect. For a start before the last row the result is larger than start, which is what lets
    // the callers' loops end.
    const std::size_t last = sv.n_layers - 1;
    if (static_cast<CoherenceMode>(sv.coherence_mode) == CoherenceMode::FullyCoherent) return last;
    for (std::size_t k = start + 1; k < last; ++k)
        if (sv.incoherent_flags[k] == 1) return k;
    return last;
}

// Guards the raw pointers handed to the kernels, which carry no sizes of their own in the lane
// tables. Index tables hold one entry per row, or rows * n_wavs when the stack is dispersive. A
// wavelength count of zero is refused here, before callers divide by it.
void check_shape(const Solver& sv) {
    const std::size_t L = sv.n_layers;
    const std::size_t entries = sv.dispersive ? L * sv.n_wavs() : L;
    CORLITH_ENSURE(sv.n_wavs() > 0 && L >= 2, "solve_point: point out of range");
    CORLITH_ENSURE(sv.n_stack.size() == entries && sv.n_recip_stack.size() == entries &&
                       sv.thicknesses.size() == L && sv.incoherent_flags.size() == L &&
                       sv.rough_types.size() == L && sv.rough_vals.size() == L,
                   "solve_point: solver tables do not match its shape");
}

}  // namespace

PointResponse solve_point(const Solver& sv, std::size_t p, const SolveFlags& fl) {
    check_shape(sv);
    const std::size_t n_wavs = sv.n_wavs();
    const std::size_t L = sv.n_layers;
    CORLITH_ENSURE(p / n_wavs < sv.n_angles(), "solve_point: point out of range");
    const std::size_t a = p / n_wavs, w = p % n_wavs;
    const auto mode = static_cast<CoherenceMode>(sv.coherence_mode);
    PointCascade cascade(fl, mode);
    // With no polarisation asked there is nothing to solve, and the starting values are the
    // answer.
    if (!fl.need_s && !fl.need_p) return cascade.finish();

    const double lam = sv.wavelengths[w];
    const ComplexBuf n = sv.column(w), nr = sv.recip_column(w);
    // Conserved through the stack, so one value per point serves every block and every incoherent
    // row.
    const cplx nsin_fi = n[0] * sv.sin_theta[a];
    // The tables point into n and nr as well as into the solver, so both local columns must stay
    // alive until the loop ends.
    const BlockTables tables{{n.data(), L}, {nr.data(), L}, {sv.thicknesses.data(), L},
                             {sv.rough_vals.data(), L}, {sv.rough_types.data(), L}};
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = block_end(sv, start);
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
        cascade.add_block(bs, bp);
        if (end == L - 1) break;
        // The block solve ends at the flagged row's front face and the next one starts from that
        // row, so its thickness enters the point only here. Attenuating after add_block and before
        // the next one keeps the row between the two blocks.
        cascade.attenuate(incoherent_row_attenuation(n[end], nr[end], nsin_fi, sv.thicknesses[end], lam));
        start = end;
    }
    return cascade.finish();
}

PointBatches::PointBatches(const Solver& sv, const SolveFlags& fl)
    : sv_(sv), fl_(fl), mode_(static_cast<CoherenceMode>(sv.coherence_mode)) {
    check_shape(sv);
    const std::size_t L = sv.n_layers;
    n_points_ = sv.n_wavs() * sv.n_angles();
    tables_ = LaneTables{sv.n_stack.data(), sv.n_recip_stack.data(), sv.row_stride(), sv.thicknesses.data(),
                         sv.rough_vals.data(), sv.rough_types.data(), L};
    // The shortcut needs a polarisation, no amplitudes, no cross terms and a first block that
    // reaches the last row. Adding an output that reads any other part of a block means extending
    // this test.
    front_only_ = (fl.need_s || fl.need_p) && !fl.need_amplitudes && !fl.need_cross && block_end(sv, 0) == L - 1;
    // Taken from a cascade that saw no block, so fields nobody asked for hold the same fill values
    // on the shortcut as on the full path.
    empty_ = PointCascade(fl, mode_).finish();
}

// Points run through all wavelengths of one angle before the next angle: with 500 wavelengths,
// point 1003 is angle 2, wavelength 3.
std::pair<std::size_t, std::size_t> PointBatches::angle_and_wavelength(std::size_t p) const {
    const std::size_t n_wavs = sv_.n_wavs();
    // A 64-bit divide takes several times as long as a 32-bit one.
    if (p <= UINT32_MAX && n_wavs <= UINT32_MAX) {
        const auto q = static_cast<std::uint32_t>(p), n = static_cast<std::uint32_t>(n_wavs);
        return {q / n, q % n};
    }
    return {p / n_wavs, p % n_wavs};
}

// Fills all kLaneBatch lanes even for a short batch: lanes from count on repeat the last real
// point, so the kernel sees valid input in each, and callers read only the first count results.
// The range test comes before any table is indexed.
void PointBatches::set_up(std::size_t a, std::size_t w, std::size_t count, LaneBatch& batch,
                          std::size_t* w_of) const {
    const std::size_t n_wavs = sv_.n_wavs();
    CORLITH_ENSURE(count >= 1 && count <= kLaneBatch && a < sv_.n_angles() && w < n_wavs &&
                       a * n_wavs + w + count <= n_points_,
                   "solve_points: batch out of range");
    batch.count = count;
    const double* const wl = sv_.wavelengths.data();
    const cplx* const n0 = sv_.n_stack.data();  // row 0 comes first in either layout
    const bool dispersive = sv_.dispersive;
    // Staying within one angle means a single sine for all lanes and consecutive wavelengths,
    // which allows the simple loops below.
    if (w + count <= n_wavs) {
        // One angle: lane i takes wavelength w + i, spare lanes the last one.
        const double sin_a = sv_.sin_theta[a];
        const std::size_t last = count - 1;
        if (count == kLaneBatch) {
            for (std::size_t i = 0; i < kLaneBatch; ++i) batch.lam[i] = wl[w + i];
        } else {
            for (std::size_t i = 0; i < kLaneBatch; ++i) batch.lam[i] = wl[w + std::min(i, last)];
        }
        if (dispersive) {
            // As the complex product with a real factor forms them.
            const double* const n = reinterpret_cast<const double*>(n0 + w);
            if (count == kLaneBatch) {
                for (std::size_t i = 0; i < kLaneBatch; ++i) {
                    batch.nsin_re[i] = n[2 * i] * sin_a;
                    batch.nsin_im[i] = n[2 * i + 1] * sin_a;
                    batch.offset[i] = w + i;
                }
                // Offsets are exactly w, w + 1 and so on only in a full batch. A short one repeats
                // its last offset and has to be marked Gather.
                batch.layout = LaneLayout::Contiguous;
            } else {
                for (std::size_t i = 0; i < kLaneBatch; ++i) {
                    const std::size_t j = std::min(i, last);
                    batch.nsin_re[i] = n[2 * j] * sin_a;
                    batch.nsin_im[i] = n[2 * j + 1] * sin_a;
                    batch.offset[i] = w + j;
                }
                batch.layout = LaneLayout::Gather;
            }
        } else {
            // Without dispersion the index does not depend on the wavelength, so each lane shares
            // one value and offset 0; only the wavelengths differ.
            const double re = n0[0].real() * sin_a, im = n0[0].imag() * sin_a;
            for (std::size_t i = 0; i < kLaneBatch; ++i) {
                batch.nsin_re[i] = re;
                batch.nsin_im[i] = im;
                batch.offset[i] = 0;
            }
            batch.layout = LaneLayout::Broadcast;
        }
        if (w_of)
            for (std::size_t i = 0; i < kLaneBatch; ++i) w_of[i] = w + std::min(i, last);
        return;
    }
    // Across the end of an angle's wavelengths: walk (angle, wavelength).
    for (std::size_t i = 0; i < kLaneBatch; ++i) {
        // Steps only for lanes 1 to count - 1, so spare lanes keep the last point. With 5
        // wavelengths, starting at angle 0, wavelength 3 with count 4, the lanes are (0,3), (0,4),
        // (1,0), (1,1), and the rest repeat (1,1). The range test above keeps the angle within the
        // grid.
        if (i > 0 && i < count && ++w == n_wavs) {
            w = 0;
            ++a;
        }
        if (w_of) w_of[i] = w;
        const cplx nsin_fi = sv_.index(w, 0) * sv_.sin_theta[a];
        batch.lam[i] = wl[w];
        batch.nsin_re[i] = nsin_fi.real();
        batch.nsin_im[i] = nsin_fi.imag();
        batch.offset[i] = sv_.entry(w, 0);
    }
    batch.layout = dispersive ? LaneLayout::Gather : LaneLayout::Broadcast;
}

namespace {

// A front-only block as the cascade takes it: its other entries are zero.
BlockSMatrix front_block(const LaneFront& f, int pol, std::size_t i) {
    // Index 0 of the polarisation is s and 1 is p. The zeros are not reported: this form is used
    // only when neither amplitudes nor cross terms are asked.
    const cplx z(0.0, 0.0);
    return {z, z, z, z, f.R[pol][i], 0.0, f.T[pol][i], 0.0};
}

// Behind the identity the cascade hands a block's finite intensities through
// as they are; other points go through the cascade.
bool passes_through(const LaneFront& f, const SolveFlags& fl, std::size_t i) {
    // Values of a polarisation that was not asked for are not read, so they cannot send a point
    // down the slower way.
    return (!fl.need_s || (std::isfinite(f.R[0][i]) && std::isfinite(f.T[0][i]))) &&
           (!fl.need_p || (std::isfinite(f.R[1][i]) && std::isfinite(f.T[1][i])));
}

}  // namespace

// Lane i of a front-only result the cascade's way, as a point whose values are
// not all finite takes it.
PointResponse PointBatches::front_through_cascade(const LaneFront& f, std::size_t i) const {
    // An empty block stands in for a polarisation not asked for; add_block ignores it because the
    // flags are the same.
    PointCascade cascade(fl_, mode_);
    cascade.add_block(fl_.need_s ? front_block(f, 0, i) : BlockSMatrix{},
                      fl_.need_p ? front_block(f, 1, i) : BlockSMatrix{});
    return cascade.finish();
}

void PointBatches::responses(std::size_t p0, std::size_t count, PointResponse* out) const {
    const auto [a, w] = angle_and_wavelength(p0);
    responses_at(a, w, count, out);
}

void PointBatches::responses_at(std::size_t a, std::size_t w, std::size_t count, PointResponse* out) const {
    if (!fl_.need_s && !fl_.need_p) {
        // This path returns before set_up, so it repeats the same range test to refuse the same
        // batches.
        CORLITH_ENSURE(count >= 1 && count <= kLaneBatch && a < sv_.n_angles() && w < sv_.n_wavs() &&
                           a * sv_.n_wavs() + w + count <= n_points_,
                       "solve_points: batch out of range");
        for (std::size_t i = 0; i < count; ++i) out[i] = empty_;
        return;
    }
    LaneBatch batch;
    std::size_t w_of[kLaneBatch];
    set_up(a, w, count, batch, w_of);
    const std::size_t L = sv_.n_layers;
    if (front_only_) {
        LaneFront f;
        solve_front_lanes(0, L - 1, tables_, batch, fl_.need_s, fl_.need_p, f);
        for (std::size_t i = 0; i < count; ++i) {
            // Starting from empty_ gives the fields the kernel did not compute their fill values.
            PointResponse& o = out[i];
            if (passes_through(f, fl_, i)) {
                o = empty_;
                if (fl_.need_s) {
                    o.Rs = f.R[0][i];
                    o.Ts = f.T[0][i];
                }
                if (fl_.need_p) {
                    o.Rp = f.R[1][i];
                    o.Tp = f.T[1][i];
                }
            } else {
                o = front_through_cascade(f, i);
            }
        }
        return;
    }
    // The kernel overwrites every lane it returns; one scratch per thread spares
    // re-initialising it for every batch.
    static thread_local LaneBlocks blocks;
    std::optional<PointCascade> cascades[kLaneBatch];
    for (std::size_t i = 0; i < count; ++i) cascades[i].emplace(fl_, mode_);
    std::size_t start = 0;
    for (;;) {
        // Incoherent flags belong to rows, not to wavelengths, so all lanes have the same block
        // boundaries and can move in step.
        const std::size_t end = block_end(sv_, start);
        solve_coherent_block_lanes(start, end, tables_, batch, fl_.need_s, fl_.need_p, blocks);
        for (std::size_t i = 0; i < count; ++i) cascades[i]->add_block(blocks.s[i], blocks.p[i]);
        if (end == L - 1) break;
        for (std::size_t i = 0; i < count; ++i) {
            // The attenuation is per lane, since index, wavelength and angle may all differ
            // between lanes. w_of supplies the lane's own wavelength index when a batch crosses
            // into the next angle.
            const std::size_t w = w_of[i];
            const cplx nsin_fi(batch.nsin_re[i], batch.nsin_im[i]);
            cascades[i]->attenuate(incoherent_row_attenuation(sv_.index(w, end), sv_.recip(w, end), nsin_fi,
                                                          sv_.thicknesses[end], batch.lam[i]));
        }
        start = end;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = cascades[i]->finish();
}

void PointBatches::intensities(std::size_t p0, std::size_t count, double* rs, double* rp, double* ts,
                               double* tp) const {
    const auto [a, w] = angle_and_wavelength(p0);
    intensities_at(a, w, count, rs, rp, ts, tp);
}

void PointBatches::intensities_at(std::size_t a, std::size_t w, std::size_t count, double* rs, double* rp,
                                  double* ts, double* tp) const {
    const BatchAt one{a, w, count};
    intensities_run({&one, 1}, rs, rp, ts, tp);
}

void PointBatches::intensities_run(std::span<const BatchAt> run, double* rs, double* rp, double* ts,
                                   double* tp) const {
    // An unasked polarisation has no result to write, so its outputs must be null. This also means
    // that a request with no polarisation writes nothing here.
    CORLITH_ENSURE((fl_.need_s || (!rs && !ts)) && (fl_.need_p || (!rp && !tp)),
                   "solve_points: an intensity of a polarisation not asked for");
    CORLITH_ENSURE(run.size() <= kRun, "solve_points: run of batches too long");
    // Output pointers are bases of the whole grid, so p is the global point number, not a position
    // in the batch or run.
    auto put = [&](std::size_t p, const PointResponse& r) {
        if (rs) rs[p] = r.Rs;
        if (rp) rp[p] = r.Rp;
        if (ts) ts[p] = r.Ts;
        if (tp) tp[p] = r.Tp;
    };
    // The general route solves each batch in turn through the cascade and keeps only the four
    // intensities of each response.
    if (!front_only_) {
        PointResponse resp[kLaneBatch];
        for (const BatchAt& x : run) {
            responses_at(x.angle, x.wavelength, x.count, resp);
            const std::size_t p0 = x.angle * sv_.n_wavs() + x.wavelength;
            for (std::size_t i = 0; i < x.count; ++i) put(p0 + i, resp[i]);
        }
        return;
    }
    LaneBatch batches[kRun];
    LaneFront f[kRun];
    FrontOutputs dst[kRun];
    for (std::size_t j = 0; j < run.size(); ++j) {
        const BatchAt& x = run[j];
        set_up(x.angle, x.wavelength, x.count, batches[j], nullptr);
        const std::size_t p0 = x.angle * sv_.n_wavs() + x.wavelength;
        // Shifted to the batch's first point so that the kernel can write results straight into
        // the caller's arrays. The null test comes before the addition, so an output not wanted
        // stays null.
        dst[j].R[0] = rs ? rs + p0 : nullptr;
        dst[j].R[1] = rp ? rp + p0 : nullptr;
        dst[j].T[0] = ts ? ts + p0 : nullptr;
        dst[j].T[1] = tp ? tp + p0 : nullptr;
    }
    solve_front_lanes(0, sv_.n_layers - 1, tables_, std::span<const LaneBatch>(batches, run.size()), fl_.need_s,
                      fl_.need_p, f, dst);
    for (std::size_t j = 0; j < run.size(); ++j) {
        // The values written by the kernel stand for a finite batch. Otherwise the whole batch is
        // written again from f; lanes that are finite come out unchanged because join hands them
        // through.
        if (f[j].finite) continue;
        // Some lane is not finite: the cascade's way for every lane of the batch.
        const std::size_t p0 = run[j].angle * sv_.n_wavs() + run[j].wavelength;
        for (std::size_t i = 0; i < run[j].count; ++i) put(p0 + i, front_through_cascade(f[j], i));
    }
}

// Each call repeats the constructor's checks and block search, so a loop over many batches is
// cheaper with one PointBatches kept outside it.
void solve_points(const Solver& sv, std::size_t p0, std::size_t count, const SolveFlags& fl,
                  PointResponse* out) {
    PointBatches(sv, fl).responses(p0, count, out);
}

// Spreads one response over the buffers that exist. The dispersion bits 37 to 40 and the two
// differential-phase bits are not written here. Values from a polarisation that was not solved
// arrive as NaN and carry through the sums and ratios.
void write_point_observables(const PointResponse& r, std::size_t i, const OutputBuffers& out) {
    CORLITH_ENSURE(i < out.n_points, "observables writer: point beyond the buffers");
    const auto& R = out.real;
    const auto& C = out.complex;
    const double Rs = r.Rs, Rp = r.Rp, Ts = r.Ts, Tp = r.Tp;
    const cplx XR = r.cross_R, XT = r.cross_T;
    // Subtracting from 0 / adding 0 turns a -0 into +0 at the atan2 branch cut.
    const double S0R = Rs + Rp, S1R = Rp - Rs;
    // With XR = 0.02 + 0i, S2_R is -0.04 and S3_R is +0, so Delta_R is +pi; a plain factor of -2
    // would give -0 and flip it to -pi.
    const double S2R = 0.0 - 2.0 * XR.real(), S3R = 0.0 - 2.0 * XR.imag();
    const double S0T = Ts + Tp, S1T = Tp - Ts;
    const double S2T = 2.0 * XT.real() + 0.0, S3T = 2.0 * XT.imag() + 0.0;
    auto dop = [](double s0, double s1, double s2, double s3) {
        // The small term keeps a channel without light at 0 instead of 0 / 0. Rounding can lift a
        // fully polarised ratio slightly above 1, hence the cap.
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
    // Below the threshold the ratio is meaningless, so Psi is set to pi/2 and Delta to 0. A NaN Rs
    // fails the comparison and gives NaN, not pi/2. With Rs = 0.04 and Rp = 0.01, Psi is
    // atan(0.5), about 0.464 rad.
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
    // This is the phase of the cross term itself, while Delta_R uses its negated parts: a positive
    // real XR gives a retardance of 0 and a Delta_R of pi. In transmission there is no such sign
    // change.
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
    // Chunks may run at once because index i touches only element i of each buffer.
    parallel_chunks(responses.size(), 513, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) write_point_observables(responses[i], i, out);
    });
}

// The steps are signed, so a descending x needs no special case, but neighbouring x values must
// differ because they are divided by. Fewer than two values give zeros; two values give the same
// slope twice.
RealBuf gradient_nonuniform(std::span<const double> y, std::span<const double> x) {
    const std::size_t n = y.size();
    CORLITH_ENSURE(x.size() >= n, "gradient_nonuniform: abscissa shorter than values");
    RealBuf g(n, 0.0);
    if (n < 2) return g;
    g[0] = (y[1] - y[0]) / (x[1] - x[0]);
    g[n - 1] = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h1 = x[i] - x[i - 1], h2 = x[i + 1] - x[i];
        // Exact for a parabola: with x = 0, 1, 3 and y = 0, 1, 9 the middle slope is 1.5 + 0.5 - 0
        // = 2, while the one-sided ends give 1 and 4.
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
    // Scratch for one unwrapped row; every angle overwrites it in full and starts again from its
    // own first phase.
    RealBuf u(n_wavs);
    const std::span<const double> om = omega.first(n_wavs);
    for (std::size_t a = 0; a < n_angles; ++a) {
        const double* phi = phase_buf.data() + a * n_wavs;
        if (n_wavs > 0) u[0] = phi[0];
        for (std::size_t k = 1; k < n_wavs; ++k) {
            // Brings each step into [-pi, pi) and adds it to the running phase. Going from 3.0 to
            // -3.0 is a step of -6.0, which becomes about 0.283, so the row continues at 3.283.
            // The wavelength grid must be fine enough that the true phase moves by less than pi
            // per sample. A NaN phase makes the rest of its row NaN.
            double d = std::fmod((phi[k] - phi[k - 1]) + kPi, kTwoPi);
            if (d < 0.0) d += kTwoPi;
            u[k] = u[k - 1] + (d - kPi);
        }
        // Each pass differentiates the one before, so the less accurate one-sided end values reach
        // one sample further inward with every order.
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
        // Subtracts the phase that the ambient medium would gain over the same thickness, n *
        // cos(theta) * 2 pi * d / lambda. Wavelength and thickness must share a unit.
        const double v = phi - c * (ambient_index_re[w] * kTwoPi) / wavelengths[w] * interior_thickness;
        // Removes the nearest whole number of turns: v = 7.0 becomes about 0.717 and v = -4.0
        // about 2.283.
        out[i] = v - std::round(v / kTwoPi) * kTwoPi;
    }
    return out;
}

// Mismatched or empty input comes back as an Err value, unlike the passes above, which enforce
// their sizes with CORLITH_ENSURE.
Result<RealBuf> energy_conservation(std::span<const double> rs, std::span<const double> rp,
                                    std::span<const double> ts, std::span<const double> tp) {
    if (rp.size() != rs.size() || ts.size() != rs.size() || tp.size() != rs.size())
        return Err{"energy_conservation: R/T slices must share length"};
    if (rs.empty()) return Err{"energy_conservation: empty input"};
    RealBuf out(rs.size());
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const double es = std::fabs((1.0 - rs[i]) - ts[i]);
        const double ep = std::fabs((1.0 - rp[i]) - tp[i]);
        // The explicit NaN test is needed because es > ep is false when es is NaN, and the p
        // residual would then hide the failed s channel. With Rs = 0.3, Ts = 0.6, Rp = 0.2 and Tp
        // = 0.75 the residuals are about 0.1 and 0.05, and 0.1 is kept.
        out[i] = (std::isnan(es) || std::isnan(ep)) ? kNaN : (es > ep ? es : ep);
    }
    return out;
}

}  // namespace corlith
