// The flat optimisation targets of a design (MeritSpec), the simulated curves
// they are scored against (SimCurves), and the residuals and merit.
//
// A spec holds key groups (an angle of incidence and an optical channel), target
// rows bound to a key group and an environment, and colour demands. Every row
// that enters a spec has passed push_target's checks, so the scoring code does
// not check rows again. Target sample arrays are shared immutable buffers:
// cloning a spec (every context and refinement problem does) copies no samples.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/synthesis/color_merit.hpp"

namespace corlith {

// ---------------------------------------------------------------------------
// Vocabulary

// One optical channel. Codes 0..8 are front incidence, 9..17 back incidence.
enum class CurveId : std::uint8_t {
    Rs = 0, Rp, Ru, Ts, Tp, Tu, As, Ap, Au,
    RBs, RBp, RBu, TBs, TBp, TBu, ABs, ABp, ABu,
};
inline constexpr std::size_t kCurveCount = 18;
// The curve status of a key group whose every needed row was present.
inline constexpr std::uint8_t kCurvesPresent = 255;

std::optional<CurveId> parse_curve_id(std::string_view text);
const char* curve_text(CurveId c);
inline std::uint8_t curve_code(CurveId c) { return static_cast<std::uint8_t>(c); }
inline bool is_front_curve(CurveId c) { return curve_code(c) <= 8; }
// Only the s and p reflectances and transmittances carry a phase.
bool curve_has_phase(CurveId c);
// Whether the stack simulation fills what a target on this curve reads: front
// intensities (unpolarised ones as the mean of s and p, absorptances from R and
// T) and the front transmission phases. Back-side curves and reflection phases
// are never simulated, so a target on them could only ever score as missing.
bool simulation_fills(CurveId c, bool phase);

enum class TargetKind : std::uint8_t { E = 0, A = 1, B = 2, R = 3, C = 4 };
enum class TargetTransform : std::uint8_t { Linear = 0, Log = 1, Phase = 2, Complex = 3 };

std::optional<TargetKind> parse_target_kind(std::string_view text);
std::optional<TargetTransform> parse_target_transform(std::string_view text);

// A weight or a pass count a target row may carry: finite and not negative.
inline bool finite_nonneg(double x) { return std::isfinite(x) && x >= 0.0; }

using SharedReal = std::shared_ptr<const RealBuf>;
using SharedComplex = std::shared_ptr<const ComplexBuf>;

inline SharedReal share(RealBuf v) { return std::make_shared<const RealBuf>(std::move(v)); }
inline SharedComplex share(ComplexBuf v) { return std::make_shared<const ComplexBuf>(std::move(v)); }

// ---------------------------------------------------------------------------
// The spec

struct KeyGroup {
    double angle = 0.0;  // degrees
    CurveId curve = CurveId::Rs;
};

struct MeritTarget {
    std::uint32_t key_idx = 0;
    std::uint32_t env_idx = 0;
    SharedReal wavelengths;  // nm
    SharedReal normalized;   // target values in the units of `transform`
    SharedReal tolerances;
    TargetKind kind = TargetKind::E;
    TargetTransform transform = TargetTransform::Linear;
    double norm_factor = 1.0;
    SharedReal band;  // empty, or one half-width per point
    bool phase = false;
    std::optional<double> differential_passes;
    double weight = 1.0;
    std::optional<double> count_norm;
    bool integral = false;

    std::size_t points() const { return wavelengths ? wavelengths->size() : 0; }
    std::size_t band_points() const { return band ? band->size() : 0; }
};

struct MeritSpec {
    std::vector<KeyGroup> keys;
    std::vector<MeritTarget> targets;
    std::vector<ColorDemand> color_demands;
    std::vector<std::string> roster;
    std::size_t n_envs = 1;

    std::uint32_t add_key(double angle, CurveId curve);
    Status push_target(MeritTarget target);
    Status set_n_envs(std::size_t n);
    Status set_roster(const std::vector<std::string>& names);
    Status push_color_demand(ColorDemand demand);
    std::size_t n_residuals() const;
};

inline MeritSpec new_merit_spec() { return MeritSpec{}; }
MeritSpec clone_merit_spec(const MeritSpec& spec);

// The first (row position, curve) of a spec whose row reads a curve the stack
// simulation never fills (see simulation_fills).
struct UnfilledCurve {
    std::size_t target;
    CurveId curve;
    bool phase;
};
std::optional<UnfilledCurve> first_unfilled_curve(const MeritSpec& spec);

// ---------------------------------------------------------------------------
// Simulated curves of one environment on one grid. Every row holds
// n_angles x n_wavelengths values, angle-major. An absent row was not simulated.
struct SimCurves {
    SharedReal angles;       // degrees
    SharedReal wavelengths;  // nm
    SharedReal n_front_re;   // one value, or one per wavelength
    SharedReal n_back_re;
    double total_d = 0.0;
    std::array<SharedReal, 9> front;              // Rs .. Au (absorptances never stored)
    std::array<SharedReal, 6> back;               // RBs .. TBu at code - 9
    std::array<SharedComplex, 6> front_complex;   // Rs .. Tu
    std::array<SharedComplex, 4> back_complex;    // RBs, RBp, TBs, TBp

    std::size_t n_angles() const { return angles ? angles->size() : 0; }
    std::size_t n_wavelengths() const { return wavelengths ? wavelengths->size() : 0; }
};

// Empty rows on the given grid, reference indices [1.0].
SimCurves new_sim_curves(RealBuf angles, RealBuf wavelengths, double total_d = 0.0);

// Slot of a back intensity curve (RBs..TBu) and of a complex row, or none.
std::optional<std::size_t> back_index(CurveId c);
std::optional<std::size_t> back_complex_slot(CurveId c);

// ---------------------------------------------------------------------------
// Residuals and merit

// The residuals of one key group in one environment, appended to out. Returns
// kCurvesPresent, or the code of the first curve found missing (residuals
// appended before that stay in out).
std::uint8_t group_residuals(const MeritSpec& spec, const SimCurves& sim, std::uint32_t key_idx,
                             std::uint32_t env_idx, RealBuf& out);

// The text of the consistency check of a list of simulations against a spec, or
// none when it passes. check_env_sims turns it into a fault; callers that take
// the simulations from a user refuse with it instead.
std::optional<std::string> env_sims_problem(const MeritSpec& spec, std::span<const SimCurves> sims,
                                            std::string_view label);
void check_env_sims(const MeritSpec& spec, std::span<const SimCurves> sims, std::string_view label);

// The index of the value nearest to x (the first of equals); 0 for an empty
// list. Keys find their angle on a simulated grid this way.
std::size_t nearest_index(std::span<const double> values, double x);

// One simulation per environment, in environment order. residuals_multi clears
// out and returns the status of the first key group with a missing curve (the
// vector is partial then) or kCurvesPresent.
std::uint8_t residuals_multi(const MeritSpec& spec, std::span<const SimCurves> sims, RealBuf& out);
double merit_multi(const MeritSpec& spec, std::span<const SimCurves> sims, double missing_penalty);

// The grid a design is scored on, as the merit's lookup reads it: finite,
// positive wavelengths in strictly increasing order and finite angles. Any
// other grid scores targets against the wrong wavelengths or gives a NaN merit
// (a wavelength of 0 simulates NaN; a negative one means nothing physical), so
// every operation that scores, folds or designs refuses it: "{operation}:
// wavelengths must be finite, positive and strictly increasing (got ... at
// index i)" or "{operation}: angles_deg must be finite (got ... at index i)",
// naming the first bad value. `names` are the words a refusal uses for the two
// arrays: the names of the arguments they came from. An empty grid passes
// here; the operations refuse it themselves.
struct GridNames {
    std::string_view wavelengths = "wavelengths";
    std::string_view angles = "angles_deg";
};
Status check_design_grid(std::string_view operation, std::span<const double> wavelengths,
                         std::span<const double> angles_deg, GridNames names = {});

// The same check of the grid a simulation was made on, when a caller hands in
// the simulation itself (its argument `sim`): "{operation}: sim wavelengths
// must be ..." or "{operation}: sim angles must be finite ...".
Status check_sim_grid(std::string_view operation, const SimCurves& sim);

// What a spec asks of a simulation grid that the grid cannot give, as warning
// texts (at most one per kind): targets the merit skips (every point beyond
// the same end of the simulated wavelengths), targets with points beyond the
// grid that the merit scores at the grid's edge value (some points inside, or
// points beyond both ends), and key groups with demands whose angle is not one
// of the simulated angles (scored at the nearest one). A scored point beyond
// an end by rounding only counts as on it. Empty when the grid serves the
// spec. The grid is one that check_design_grid passes.
std::vector<std::string> grid_coverage_warnings(const MeritSpec& spec, std::span<const double> angles_deg,
                                                std::span<const double> wavelengths);

}  // namespace corlith
