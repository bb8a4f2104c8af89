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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"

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

// What is needed to rebuild a span's rows at a new thickness. The fields that
// tie it to the structure model (design layer, groups, provider, layer flag)
// are filled by construction from a design.
struct SpanRecipe {
    std::optional<std::uint64_t> seed;
    bool apply_errors = false;
    ComplexBuf nk;
    RealBuf wavelengths;
    std::optional<ComplexBuf> prev_nk;
    double total_nm = 0.0;
};

// A recipe slot: null when the span's rows do not follow from a design layer.
using RecipeSlot = std::shared_ptr<const SpanRecipe>;

enum class ThinLayerPolicy : std::uint8_t { Remove = 0, ClampUpFinal = 1, ClampUpAlways = 2 };

Result<ThinLayerPolicy> parse_thin_layer_policy(std::string_view text);
const char* thin_layer_policy_name(ThinLayerPolicy policy);

struct ClampReport {
    std::vector<std::string> spans_removed;  // "{material} ({thickness:.1} nm)"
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
    std::size_t merge_adjacent();
    // `clamp_depth_to_host` serves stacks whose thicknesses are placeholders
    // (environment templates): a finite depth beyond the host row is then cut
    // at the row's faces instead of refused.
    Status insert_needle_seed(std::size_t film_idx, double depth_into_layer_nm, LayerSpec seed,
                              bool clamp_depth_to_host = false);
    Result<ClampReport> clamp_all(double min_nm, double max_nm, ThinLayerPolicy policy,
                                  bool final_pass);
};

StackArrays stack_solver_arrays(const DesignStack& stack);

// When the ambient absorbs anywhere: its real-only copy and the warning that
// announces the dropped absorption. Nothing when every imaginary part is 0.
struct AmbientFix {
    ComplexBuf nk;
    std::string warning;
};
std::optional<AmbientFix> drop_ambient_absorption(std::span<const cplx> nk);

// A caller's text in quoted form: double quotes around it, with quotes,
// backslashes and control characters escaped.
std::string quoted_name(std::string_view text);

}  // namespace corlith
