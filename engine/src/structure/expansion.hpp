// Expansion of an ordered sequence of layers into the flat rows the optical
// solver reads: material lookup through a provider, group factors and
// summands, optional error draws, mixed interface rows, graded and gradient
// sublayers, and the roughness of each layer carried to its first row.
//
// An expansion is a pure function of its inputs and the generator. Where it
// draws, it runs in one fixed order on one generator (a seed reproduces a
// realisation); only draw-free arithmetic (mixing) may run on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "common/rng.hpp"
#include "materials/common.hpp"
#include "structure/group.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"

namespace corlith {

struct Solver;

// A copy of a layer and whether it comes from an inverted chain block.
struct FlatLayer {
    Layer layer;
    bool flipped = false;
};

// Which realisation is asked for. Nominal rows: no seed, perturb false.
struct DrawSpec {
    std::optional<std::uint64_t> seed;
    bool perturb = false;
};

// The rows of one expanded layer: [start, end) including its interface row,
// its position in the input, the first row after the interface row (start
// when there is none), and whether an interface row was made.
struct RowSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t logical = 0;
    std::size_t bulk_start = 0;
    bool slice = false;

    bool operator==(const RowSpan&) const = default;
};

// The flat solver rows. Indices are row-major: all wavelengths of row 0, then
// of row 1, ... (the solver's own wavelength-major table is made once, by
// solver_from_arrays).
struct SolverArrays {
    RealBuf thicknesses;                    // nm, one per row
    ComplexBuf indices;                     // n_rows x n_wavelengths
    std::vector<std::uint8_t> incoherent_flags;
    std::vector<std::int32_t> rough_types;  // RoughnessType codes
    RealBuf rough_vals;                     // nm
    std::size_t n_wavelengths = 0;
    std::vector<RowSpan> spans;             // one per input layer

    std::size_t n_rows() const { return thicknesses.size(); }
    std::span<const cplx> row(std::size_t r) const {
        return {indices.data() + r * n_wavelengths, n_wavelengths};
    }
};

struct ExpansionResult {
    SolverArrays arrays;
    // Per input layer: its n/k after the group factors and before any draw.
    std::vector<NkArray> layer_nk;
    // Per input layer: (interface_used, source layer position).
    std::vector<std::pair<bool, std::size_t>> interface_source;
};

// The full expansion. Refusals: an empty sequence, a provider refusal (its text
// unchanged), a provider answer of the wrong length, a gradient finding or end
// material refusal, a sublayer count too large to allocate.
Result<ExpansionResult> expand_layers(std::span<const FlatLayer> layers, const MaterialProvider& provider,
                                      std::span<const double> wavelengths, const GroupValues& groups,
                                      const DrawSpec& draw);

Result<SolverArrays> expand_to_solver_arrays(std::span<const FlatLayer> layers, const MaterialProvider& provider,
                                             std::span<const double> wavelengths, const GroupValues& groups,
                                             const DrawSpec& draw);

// What one layer's rows are built from: the values phase one reached for it
// and, for a flipped layer whose interface comes from the layer before it, that
// layer's values.
struct LayerRowInput {
    const Layer* layer = nullptr;
    const Group* group = nullptr;  // the layer's group (or a default group)
    bool flipped = false;
    std::size_t logical = 0;
    NkArray nk;                    // after the group factors
    double thickness = 0.0;        // after the group factor and summand
    bool interface_used = false;
    // The layer the interface row and roughness come from when flipped and
    // interface_used (the previous one); the layer itself otherwise.
    const Layer* source = nullptr;
    const Group* source_group = nullptr;
    double source_thickness = 0.0;                  // its stored thickness
    std::pair<std::size_t, std::size_t> source_body{0, 0};  // its body rows
    const NkArray* prev_nk = nullptr;               // the previous layer's n/k after draws
};

// What the expansion keeps of a layer once its rows are appended.
struct LayerRowOutput {
    double thickness = 0.0;  // after draws and the floor
    NkArray nk;              // after draws, before grading
    std::pair<std::size_t, std::size_t> body{0, 0};
};

// Appends one layer's rows (and its span) to `out`, whose n_wavelengths must be
// set (in.nk holds one value per wavelength). `rng` is read only when
// `draw.perturb` is set. Gradient end materials are resolved through the
// provider and `groups`. On a refusal `out` is left exactly as it was.
Result<LayerRowOutput> expand_layer_rows(SolverArrays& out, LayerRowInput in, const MaterialProvider& provider,
                                         std::span<const double> wavelengths, const GroupValues& groups,
                                         const DrawSpec& draw, ChaCha12Rng* rng);

// ---- graded and gradient sublayers --------------------------------------------

// From the layer's raw thickness and fields: 1 unless inhomogen and thickness > 0;
// else the graded count of the effective grading strength (wraps to 0 at the top).
std::uint32_t graded_sublayer_count(const Layer& layer);

// A sum of a layer value and its group summand as the expansion and the film
// bake both apply it to the interface thickness and the grading strength:
// floored at 0 (NaN gives 0).
double summand_floor0(double value, double summand);

// n/k of an effective-medium mixture: inclusion at volume fraction f in host.
NkArray mix_gradient_index(const MixRule& rule, std::span<const cplx> inclusion, std::span<const cplx> host,
                           double f);

// The n/k of a gradient end material: its provider curve with its own group's
// factors and, when perturbing, its own n and k draws.
Result<NkArray> material_row_indices(std::string_view name, const Layer& layer, const MaterialProvider& provider,
                                     std::span<const double> wavelengths, const GroupValues& groups,
                                     const DrawSpec& draw, ChaCha12Rng* rng);

// ---- hand-off to the solver ------------------------------------------------------

// A Solver over the expanded rows: the one transpose from row-major to the
// solver's wavelength-major table happens here.
Result<Solver> solver_from_arrays(const SolverArrays& arrays, std::span<const double> wavelengths,
                                  std::span<const double> sin_theta, std::uint32_t coherence_mode);

}  // namespace corlith
