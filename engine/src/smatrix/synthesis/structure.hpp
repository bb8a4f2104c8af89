// The design stack: the flat, editable form of a coating that synthesis works
// on. A fixed ambient row, film rows (top first) and a fixed substrate row,
// every row carrying its complex index on the simulation grid, plus a partition
// of the film rows into spans (logical films) with one recipe slot per span
// from which a thickness-dependent profile can be rebuilt.
//
// Rows share their material text and index buffer with their copies; recipe
// slots are immutable snapshots shared between copies of a stack, so copying a
// stack copies records, never spectra.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "structure/group.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"
#include "structure/validation.hpp"

namespace corlith {

using SharedText = std::shared_ptr<const std::string>;
using SharedNk = std::shared_ptr<const ComplexBuf>;

SharedText share_text(std::string text);
SharedNk share_nk(ComplexBuf nk);
SharedNk share_nk(std::span<const cplx> nk);

// One row of a design stack. The row enforces nothing; the stack does.
struct LayerSpec {
    SharedText material;
    SharedNk nk;
    double thickness = 0.0;
    bool coherent = true;
    std::int32_t rough_type = 0;
    double rough_val = 0.0;
    bool optimize = true;
    bool needle = true;

    const std::string& material_name() const;
    std::size_t nk_len() const { return nk ? nk->size() : 0; }
    std::span<const cplx> nk_values() const {
        return nk ? std::span<const cplx>(nk->data(), nk->size()) : std::span<const cplx>();
    }
};

// Optical gain (Im(n) < 0 at some wavelength) in a row entering the synthesis
// side, which the solver would refuse only later, if at all: "{row} has Im(n) =
// {} at wavelength index {} ({} of {} wavelengths). " and the solver's
// explanation of its refusal; nothing when no value has Im(n) < 0.
std::optional<std::string> gain_refusal(std::string_view row, std::span<const cplx> nk);

LayerSpec make_layer_spec(std::string material, ComplexBuf nk, double thickness,
                          bool coherent = true, std::int32_t rough_type = 0, double rough_val = 0.0,
                          bool optimize = true, bool needle = true);

// One logical film: the half-open run [start, end) of film rows. `slice` marks
// a leading interface row (never optimise- or needle-flagged); the film's bulk
// starts at `bulk_start` (start + 1 with a slice, else start).
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t logical = 0;
    bool slice = false;
    std::size_t bulk_start = 0;

    std::size_t rows() const { return end - start; }
    bool operator==(const Span&) const = default;
};

// "Span { start: 0, end: 1, logical: 0, slice: false, bulk_start: 0 }"
std::string span_debug(const Span& span);

// What is needed to rebuild a span's rows at a new thickness: the design layer
// it was expanded from and everything its expansion read.
struct SpanRecipe {
    Layer layer;
    std::optional<std::uint64_t> seed;
    bool apply_errors = false;
    ComplexBuf nk;                    // the layer's own index on the grid
    RealBuf wavelengths;
    std::optional<ComplexBuf> prev_nk;  // the preceding design layer's index
    std::shared_ptr<const GroupValues> groups;
    std::shared_ptr<const MaterialProvider> provider;
    double total_nm = 0.0;            // row sum when built or last refreshed
    bool layer_flag = false;          // the expander's interface flag for this layer
};

// A recipe slot: null when the span's rows do not follow from a design layer.
using RecipeSlot = std::shared_ptr<const SpanRecipe>;

enum class ThinLayerPolicy : std::uint8_t { Remove = 0, ClampUpFinal = 1, ClampUpAlways = 2 };

Result<ThinLayerPolicy> parse_thin_layer_policy(std::string_view text);
const char* thin_layer_policy_name(ThinLayerPolicy policy);

struct ClampReport {
    // "{material} ({thickness:.1} nm)", with more decimals where one would not
    // read as under the floor
    std::vector<std::string> spans_removed;
    std::size_t spans_capped = 0;
    std::size_t rows_removed = 0;
};

// The flattened stack in the solver's layout: rows = ambient, films, substrate;
// indices wavelength-major (wavelength j, row i at j * n_rows + i).
struct StackArrays {
    ComplexBuf indices;
    RealBuf thicknesses;
    IntBuf incoherent_flags;
    IntBuf rough_types;
    RealBuf rough_vals;
    std::size_t n_rows = 0;
};

// Spectra by material name (or library code), one value per grid point.
using NkTable = std::map<std::string, ComplexBuf, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

struct DesignStack {
    LayerSpec ambient;
    std::vector<LayerSpec> films;
    LayerSpec substrate;
    std::vector<Span> spans;
    std::vector<RecipeSlot> recipes;
    std::size_t num_wavs = 0;

    // One single-row span per film, no recipes.
    static Result<DesignStack> create(LayerSpec ambient, LayerSpec substrate,
                                      std::vector<LayerSpec> films);
    // The validated assembly every constructor ends in.
    static Result<DesignStack> from_parts(LayerSpec ambient, LayerSpec substrate,
                                          std::vector<LayerSpec> films, std::vector<Span> spans,
                                          std::vector<RecipeSlot> recipes);

    // Expands design layers (groups, index scaling, roughness, interface
    // slices, profiles) into rows, one span per layer; graded and gradient
    // films that are neither optimised nor background become homogeneous with
    // a warning each. Warnings ride on the result.
    static Result<DesignStack> from_design(LayerSpec ambient, LayerSpec substrate,
                                           const std::vector<Layer>& films, const NkTable& nk,
                                           const GroupValues& groups,
                                           std::span<const double> wavelengths,
                                           const NameSet& background);

    std::size_t film_count() const { return films.size(); }
    double total_thickness() const;

    // Faults (never refusals) when the span partition or the recipe alignment
    // is broken.
    void check_span_partition() const;

    // Index of the span that holds film row `row` (row < film_count()).
    std::size_t span_of_row(std::size_t row) const;
    // Sum of the span's row thicknesses in row order, starting from -0.0.
    double span_total(const Span& span) const;

    Status set_thickness(std::size_t film_idx, double thickness);
    Result<LayerSpec> remove_film(std::size_t film_idx);
    // Joins runs of neighbouring rows of one material and index. With
    // `keep_fixed` (the merges of a design run) the rows of a run must also
    // agree in their optimize and needle flags: a fixed film keeps its
    // thickness, flags and place beside a designed film of its material.
    std::size_t merge_adjacent(bool keep_fixed = false);
    // `clamp_depth_to_host` serves stacks whose thicknesses are placeholders
    // (environment templates): a finite depth beyond the host row is then cut
    // at the row's faces instead of refused.
    Status insert_needle_seed(std::size_t film_idx, double depth_into_layer_nm, LayerSpec seed,
                              bool clamp_depth_to_host = false);
    // A new film of its own, `row`, as a single-row span at span position
    // `at_span` (0 puts it first, spans.size() last); the spans from there on
    // move one row down and keep their recipes. The row is checked as a seed
    // is: on the stack's grid, coherent, finite, without gain.
    Status insert_span(std::size_t at_span, LayerSpec row);
    // `removed`, when given, receives the indices (before the pass) of the
    // spans the pass took away, in increasing order. With `keep_fixed` (the
    // passes of a design run) a span none of whose rows is refined is left as
    // given: the floor and the ceiling bound what the run designs, not the
    // films it was handed.
    Result<ClampReport> clamp_all(double min_nm, double max_nm, ThinLayerPolicy policy,
                                  bool final_pass, std::vector<std::size_t>* removed = nullptr,
                                  bool keep_fixed = false);
};

// Whether two neighbouring rows are one physical film: one material and the
// same index, whatever their flags (the rows that merge_adjacent joins outside
// a design run; a run's merges keep a fixed film apart from a designed one, yet
// its counts take the two as the one film they are).
bool one_physical_film(const LayerSpec& a, const LayerSpec& b);

StackArrays stack_solver_arrays(const DesignStack& stack);

// Rebuilds, from their recipes, the spans whose profile depends on thickness
// and whose row sum moved away from the recorded total.
Status refresh_profiles(DesignStack& stack);

// ---- assembly from evaluated arrays --------------------------------------------

struct GradientInput {
    std::string material_a;  // the host: the film's own name
    std::string material_b;
    ComplexBuf nk_b;         // the second material on the grid
    GradientMode mode;
    MixRule ema;
    std::optional<std::uint32_t> sublayers;
};

struct FilmInput {
    std::string name;
    ComplexBuf nk;
    double d_nm = 0.0;
    bool coherent = true;
    double roughness = 0.0;
    std::uint64_t rough_type = 0;
    bool inhomogen = false;
    double inh_delta = 0.1;
    bool interface = false;
    double interface_thickness = 0.0;
    bool optimize = true;
    bool needle = true;
    std::optional<GradientInput> gradient;
};

struct SeedInput {
    std::string host;
    std::string material;
    ComplexBuf nk;
};

// Host material name -> seed row template for needles inserted into it.
using ContrastMap = std::map<std::string, LayerSpec, std::less<>>;

// The ambient or substrate row: thickness 0, no roughness, coherent, fixed.
LayerSpec boundary_layer_spec(std::string name, ComplexBuf nk);

// "{context}: {n} blocking issue(s): {a}; {b}" over the blocking findings, or
// nothing when none is blocking.
std::optional<std::string> blocking_issues_error(const std::vector<ValidationIssue>& findings,
                                                 std::string_view context);

Result<DesignStack> assemble_stack(ComplexBuf ambient_nk, std::string ambient_name,
                                   ComplexBuf substrate_nk, std::string substrate_name,
                                   const std::vector<FilmInput>& films, const GroupValues& groups,
                                   std::span<const double> wavelengths);

Result<ContrastMap> contrast_map_from_seeds(const std::vector<SeedInput>& seeds,
                                            std::size_t n_wavelengths);

// The first row of a stack (ambient, films, substrate), or the first seed (of
// a seed list, or of a contrast map in host order), whose index has optical
// gain, refused with gain_refusal's text. Building a stack checks its films;
// the substrate and the seeds are checked by what solves them (the run doors,
// NeedlePipeline, SmatrixContext), since an assembled stack and its contrast
// map may be kept for other uses.
Status refuse_gain(const DesignStack& stack);
Status refuse_gain(const std::vector<SeedInput>& seeds);
Status refuse_gain(const ContrastMap& contrast);

// When the ambient absorbs anywhere: its real-only copy and the warning that
// announces the dropped absorption. Nothing when every imaginary part is 0.
struct AmbientFix {
    ComplexBuf nk;
    std::string warning;
};
std::optional<AmbientFix> drop_ambient_absorption(std::span<const cplx> nk);

}  // namespace corlith
