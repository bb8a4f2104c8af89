// The needle pass: the merit demands folded into per-point targets and weights
// (the form the needle operator reads), and the scan that scores candidate seed
// depths inside the needle-flagged films of a design stack.
//
// Grid buckets are angle-major: angle i, wavelength j sits at i * n_wavs + j.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/synthesis/merit.hpp"
#include "smatrix/synthesis/structure.hpp"

namespace corlith {

// ---------------------------------------------------------------------------
// Demand folding

// After the fold `targets` holds the weight-averaged target where the summed
// weight is above 0, else 0.
struct NeedleTargetPair {
    RealBuf targets;
    RealBuf weights;
};

// The demands of a fold split by the polarisation of their curves. The scan
// reads these: an s or p demand acts on its own branch only, an unpolarised one
// on both with the error of the mean of the two branches' values, so that a
// needle value is the merit's slope at any angle. Index [i][pol]: i runs over
// r, t, a, rb, tb, ab, phi0 .. phi3 (pairs) or grads_r, grads_t (grads); pol is
// kPolS, kPolP or kPolU.
inline constexpr std::size_t kPolS = 0, kPolP = 1, kPolU = 2;
struct PolarisedFold {
    std::array<std::array<NeedleTargetPair, 3>, 10> pairs;
    std::array<std::array<RealBuf, 3>, 2> grads;
};

// The pairs hold every demand of a family together (the form a caller reads);
// `polarised`, which every fold fills, splits them by polarisation. Inputs
// without it (made by hand) apply each pair to every branch the scan runs.
struct SpectralInputs {
    NeedleTargetPair r, t, a, rb, tb, ab;
    NeedleTargetPair phi0, phi1, phi2, phi3;
    RealBuf grads_r, grads_t;
    std::array<double, 4> gain_shift{0.0, 0.0, 0.0, 0.0};
    std::optional<PolarisedFold> polarised;

    const NeedleTargetPair& phi(std::size_t channel) const;
    NeedleTargetPair& phi(std::size_t channel);

    // The demands of environment `env` folded onto the grid, linearised around
    // `sim` when one is given (nullptr: the conservative two-sided form).
    static Result<SpectralInputs> from_spec(const MeritSpec& spec, std::span<const double> angles_deg,
                                            std::span<const double> wavelengths, const SimCurves* sim,
                                            std::uint32_t env);
};

struct FoldedNeedleInputs {
    RealBuf wavelengths;
    RealBuf sin_theta;
    std::vector<SpectralInputs> inputs;  // one per environment
    MeritSpec spec;
    RealBuf angles_deg;
};

// Every environment folded without a simulation.
Result<FoldedNeedleInputs> fold_environment_inputs(const MeritSpec& spec, std::span<const double> angles_deg,
                                                   std::span<const double> wavelengths);

// The single-environment fold.
Result<SpectralInputs> build_needle_targets(const MeritSpec& spec, std::span<const double> angles_deg,
                                            std::span<const double> wavelengths, const SimCurves* sim);

// Linear interpolation of ys over increasing xs, held at the end values.
double clamped_lerp(std::span<const double> xs, std::span<const double> ys, double x);

// ---------------------------------------------------------------------------
// Needle scan

struct NeedleLocus {
    std::size_t film_idx = 0;
    double depth_into_layer_nm = 0.0;
    double z = 0.0;  // from the top of the first film
};

// The stack's two outer faces, where a seed is a new film rather than a split
// of its neighbour: the top of the first film (against the ambient) and the
// bottom of the last (against the substrate).
struct OuterFaces {
    bool top = false;
    bool bottom = false;
};

// Candidate depths inside every needle-flagged film whose span ends right after
// it, at whole multiples of scan_step_nm strictly inside the film. A step that
// is not positive is a broken invariant (the settings refuse it first); a step
// so small that the loci would not fit in memory throws MemoryRefused before
// anything of their size is allocated.
//
// The outer faces asked for in `faces` come as loci too, at depth 0 of the first
// film and at the full thickness of the last, when that film is a needle-flagged
// single-row film; inner faces never do (a seed there only thickens a neighbour).
Result<std::vector<NeedleLocus>> needle_scan_positions(std::span<const LayerSpec> films,
                                                       std::span<const Span> spans, double scan_step_nm,
                                                       OuterFaces faces = {});

// Whether a locus lies on one of the stack's outer faces rather than inside its film.
bool is_face_locus(const NeedleLocus& locus, std::span<const LayerSpec> films);

std::vector<double> locus_depths(std::span<const NeedleLocus> loci);

struct NeedleBlockScanInputs {
    std::span<const double> n_stack_cache;  // (re, im) per (wavelength, row), wavelength-major
    std::span<const double> thicknesses;
    std::span<const std::int32_t> rough_types;
    std::span<const double> rough_vals;
    std::span<const double> wavls;
    std::span<const double> sin_theta_arr;
    std::span<const cplx> needle_n_per_wav;
    std::size_t n_layers = 0;
    std::size_t start_idx = 0;
    std::size_t end_idx = 0;
    const SpectralInputs* inputs = nullptr;
    bool calc_s = true;
    bool calc_p = true;
    OuterFaces faces;  // outer faces scanned besides the interior loci
};

struct NeedleBlockScan {
    std::vector<NeedleLocus> loci;
    std::vector<double> p_values;
};

// Needle value of every locus: grid points on the pool, summed in point order
// (the same values for any number of threads).
Result<NeedleBlockScan> scan_needle_block(const NeedleBlockScanInputs& in, std::span<const LayerSpec> films,
                                          std::span<const Span> spans, double scan_step_nm);

// The same for loci the caller laid out (`in.faces` is not read): only their
// depths from the top of the first film enter the values.
Result<NeedleBlockScan> scan_needle_loci(const NeedleBlockScanInputs& in, std::vector<NeedleLocus> loci);

}  // namespace corlith
