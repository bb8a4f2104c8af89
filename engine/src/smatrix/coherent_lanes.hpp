// The coherent-block kernel over a batch of points in lockstep: the same row
// loop as solve_coherent_block_sp, with the points of a batch in SIMD lanes
// (structure of arrays), dispatched at run time to the widest instruction set
// the machine has.
//
// Every lane runs exactly the arithmetic of the one-point kernel, operation for
// operation, except the propagation factor's exp and sincos, which come from
// the vector library (or, in the front-only recursion, from inline vector
// forms of the same accuracy), and the front-only recursion below; the lanes never mix,
// so a point's result never depends on which batch it rides in or which lanes
// sit beside it. A batch shorter than kLaneBatch repeats its last point in the
// spare lanes, whose results are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buffers.hpp"
#include "smatrix/coherent_block.hpp"

namespace corlith {

inline constexpr std::size_t kLaneBatch = 8;

// The row tables of a solve: row l of lane i is at n[offset[i] + l * row_stride].
struct LaneTables {
    const cplx* n = nullptr;
    const cplx* n_recip = nullptr;
    std::size_t row_stride = 1;
    const double* d = nullptr;
    const double* rough_vals = nullptr;
    const std::int32_t* rough_types = nullptr;
    std::size_t rows = 0;
};

// How the lanes' rows sit in the tables.
enum class LaneLayout : std::uint8_t {
    Broadcast,   // every lane reads the same entry (one index per row)
    Contiguous,  // lane i reads the entry after lane i - 1's
    Gather,      // any offsets
};

struct LaneBatch {
    std::size_t count = 0;  // valid lanes, 1..kLaneBatch
    LaneLayout layout = LaneLayout::Gather;
    alignas(64) double lam[kLaneBatch];
    alignas(64) double nsin_re[kLaneBatch];
    alignas(64) double nsin_im[kLaneBatch];
    std::size_t offset[kLaneBatch];
};

// Whether every lane of the batch (its spare ones too) meets the stack at
// normal incidence: with the invariant n sin(theta) exactly 0, cos(theta) is
// exactly 1 in every row, the p admittance n / cos has the s admittance's
// value n cos, and every p amplitude is the s one. The kernels then sweep s
// alone and hand its values to p as well.
inline bool at_normal_incidence(const LaneBatch& b) {
    for (std::size_t i = 0; i < kLaneBatch; ++i)
        if (b.nsin_re[i] != 0.0 || b.nsin_im[i] != 0.0) return false;
    return true;
}

struct LaneBlocks {
    BlockSMatrix s[kLaneBatch];
    BlockSMatrix p[kLaneBatch];
};

// Blocks of rows [start, end] for every lane of the batch, s and/or p
// (at least one). The tables must hold rows 0..end (Fault otherwise).
void solve_coherent_block_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                                const LaneBatch& batch, bool need_s, bool need_p, LaneBlocks& out);

// Front reflectance R_front and forward transmittance T_fwd of every lane of a
// batch, s (index 0) and p (1), side by side.
struct LaneFront {
    alignas(64) double R[2][kLaneBatch];
    alignas(64) double T[2][kLaneBatch];
    bool finite = false;  // every lane's R and T of each polarisation asked for
};

// Where the front values of a batch's points go as well: lane i's to element
// i of each pointer that is not null, for the batch's count of lanes.
struct FrontOutputs {
    double* R[2] = {nullptr, nullptr};
    double* T[2] = {nullptr, nullptr};
};

// R_front and T_fwd of block [start, end] (start < end) for every lane of the
// batch by a lighter recursion than the block's: no other amplitude is formed.
// The polarisations asked (at least one) are written to `out` and to `dst`
// when given, the other is left alone. The tables must hold rows 0..end
// (Fault otherwise).
void solve_front_lanes(std::size_t start, std::size_t end, const LaneTables& t, const LaneBatch& batch,
                       bool need_s, bool need_p, LaneFront& out, const FrontOutputs* dst = nullptr);
// The same for a run of batches, batch j's values to out[j] (and to dst[j]
// when dst is given): each batch's first rows are prepared while the batch
// before it finishes. Every batch gets the bits it gets alone.
void solve_front_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                       std::span<const LaneBatch> batches, bool need_s, bool need_p, LaneFront* out,
                       const FrontOutputs* dst = nullptr);

// Every partial stack of block [start, end] for a batch, s (index 0) and p (1),
// from the same rows, interfaces and star products as the block kernel:
// fwd[pol][lane][j] holds rows start..j down to the top of row j's film
// (j = start + 1..end), bwd[pol][lane][j] rows j..end from below row j's film,
// seen from above (j = start..end - 1). Other entries are left alone; a null
// lane (a spare one) is not stored. Needs start < end and tables holding rows
// 0..end (Fault otherwise).
struct LaneStacks {
    AmpBlock* fwd[2][kLaneBatch] = {};
    AmpBlock* bwd[2][kLaneBatch] = {};
};
void block_partial_stacks_lanes(std::size_t start, std::size_t end, const LaneTables& t,
                                const LaneBatch& batch, const LaneStacks& out);

// The same partial stacks with the lanes side by side, and the rows' waves: a
// complex value of every lane of a batch (real parts, then imaginary parts),
// a two-port of every lane, and one row of a block.
struct LaneCplx {
    alignas(64) double re[kLaneBatch];
    alignas(64) double im[kLaneBatch];
};
inline cplx lane_of(const LaneCplx& a, std::size_t k) { return {a.re[k], a.im[k]}; }
struct LaneAmp {
    LaneCplx r_front, t_back, t_fwd, r_back;
};
inline AmpBlock lane_of(const LaneAmp& a, std::size_t k) {
    return {lane_of(a.r_front, k), lane_of(a.t_back, k), lane_of(a.t_fwd, k), lane_of(a.r_back, k)};
}
struct LaneRow {
    LaneAmp fwd[2];  // s, p: rows start..j down to the top of row j's film (j > start)
    LaneAmp bwd[2];  // s, p: rows j..end from below row j's film, seen from above (j < end);
                     // r_front alone when swept for the back reflections only
    LaneCplx kz;      // with |Im|, so that propagation decays
    LaneCplx eta[2];  // admittances, s and p
    LaneCplx prop;    // exp(i kz d) of a film (start < j < end, d > 1e-12); else left alone
};
// The wave of any index n (one per lane) at the batch's wavelengths and
// invariants, as the sweeps form a row's: kz (Im of either sign) and the s and
// p admittances.
struct LaneWave {
    LaneCplx kz;
    LaneCplx eta[2];
};
void lane_wave(const LaneBatch& batch, const LaneCplx& n, LaneWave& out);

// rows[j] for j = start..end is written (spare lanes repeat the batch's last
// point); the same conditions as block_partial_stacks_lanes. With
// `back_reflection_only` the backward stacks carry r_front alone (the same
// values; their other entries are not written).
void block_partial_stacks_rows(std::size_t start, std::size_t end, const LaneTables& t,
                               const LaneBatch& batch, LaneRow* rows, bool back_reflection_only = false);

}  // namespace corlith
