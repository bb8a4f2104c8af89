/*
 * Turns a chain of blocks, each a shared structure cell with a direction and a repeat count, into
 * one flat layer sequence and answers questions about that sequence. Expansion runs in a fixed
 * order: the chain is validated, groups with the same name are merged, layers are flattened, and
 * the result goes to expand_layers. Logical layers are numbered across blocks, repetitions and
 * directions, and the locating code maps such a number back to a stored row. Blocks may share a
 * cell, so group merging, nominal checks and optimization entries visit each distinct cell once,
 * while flattening and counting go block by block. Counts are either checked for overflow or
 * saturated, because repeat counts come from the caller.
 */
#include "structure/architect.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/buffers.hpp"
#include "common/checked.hpp"
#include "structure/state.hpp"

namespace corlith {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Saturated at kSizeMax on overflow, so a row count too large to represent stays the largest value
// instead of wrapping to a small one.
std::size_t saturating_add(std::size_t a, std::size_t b) { return checked_add(a, b).value_or(kSizeMax); }
std::size_t saturating_mul(std::size_t a, std::size_t b) { return checked_mul(a, b).value_or(kSizeMax); }

// A repeat count as a size_t factor (saturating on a 32-bit size_t).
std::size_t repeat_as_size(std::uint64_t r) {
    return r > kSizeMax ? kSizeMax : static_cast<std::size_t>(r);
}

// Exact comparison with no tolerance: parameters that differ only by rounding count as different.
bool same_params(const ErrorParams& a, const ErrorParams& b) {
    return a.abs_mean_delta_g == b.abs_mean_delta_g && a.abs_std_dev == b.abs_std_dev &&
           a.rel_mean_delta_g == b.rel_mean_delta_g && a.rel_std_dev == b.rel_std_dev &&
           a.abs_mean_delta_h == b.abs_mean_delta_h && a.abs_variance == b.abs_variance &&
           a.rel_mean_delta_h == b.rel_mean_delta_h && a.rel_variance == b.rel_variance;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

Result<BlockKind> block_kind_from_int(std::int32_t code) {
    if (code == 0) return BlockKind::Stack;
    if (code == 1) return BlockKind::Films;
    return Err{fmt::format("BlockKind: invalid discriminant {} (valid: 0, 1).", code)};
}

// Refuses a zero repeat count and leaves the chain as it was. Later code leans on this: the row
// count in architect_total_sub_layers subtracts one from a block's rows, which would wrap if a
// block had zero repetitions.
Status architect_push_block(Chain& chain, StructureCell structure, bool inverted, std::uint64_t repeat_count,
                            std::string label, BlockKind kind) {
    if (repeat_count == 0) return Err{"repeat_count must be >= 1"};
    chain.push_back(ArchitectBlock{std::move(structure), inverted, repeat_count, std::move(label), kind});
    return ok_status();
}

// Yields one structure per call and an empty optional at the end, which is also the answer when
// the state is not an array. The position moves on only after a successful read; a failed one
// jumps to the end, so the call after an error reports the end rather than trying the same element
// again.
Result<std::optional<StructureCell>> StateStructureReader::next() {
    if (!structures_.is_array() || position_ >= structures_.size()) return std::optional<StructureCell>{};
    auto s = structure_from_state(structures_[position_]);
    if (!s) {
        position_ = structures_.size();  // a refusal ends the reading
        return Err{s.error()};
    }
    ++position_;
    return std::optional<StructureCell>{StructureCell(std::move(*s))};
}

// Distinct cells in order of first appearance, told apart by id() and not by content: two cells
// with equal layers are both kept, while one cell used by three blocks appears once.
std::vector<StructureCell> unique_block_structures(std::span<const ArchitectBlock> blocks) {
    std::vector<StructureCell> out;
    std::unordered_set<const void*> seen;
    for (const ArchitectBlock& b : blocks)
        if (seen.insert(b.structure.id()).second) out.push_back(b.structure);
    return out;
}

// Decides whether two definitions under one name may be merged. Every compared field must be
// exactly equal, so a new field of Group that affects expansion has to be added here, or
// conflicting values would merge silently with the first one winning.
bool groups_agree(const Group& a, const Group& b) {
    return a.group_name == b.group_name && a.thick_factor == b.thick_factor && a.thick_summand == b.thick_summand &&
           a.n_factor == b.n_factor && a.k_factor == b.k_factor && a.inh_delta_summand == b.inh_delta_summand &&
           a.roughness_summand == b.roughness_summand && a.interface_summand == b.interface_summand &&
           a.error_mask == b.error_mask && a.optimization_mask == b.optimization_mask &&
           a.thickness_error_type == b.thickness_error_type && a.n_error_type == b.n_error_type &&
           a.k_error_type == b.k_error_type && a.inh_delta_error_type == b.inh_delta_error_type &&
           a.roughness_error_type == b.roughness_error_type && a.interface_error_type == b.interface_error_type &&
           same_params(a.thickness_error_params, b.thickness_error_params) &&
           same_params(a.inh_delta_error_params, b.inh_delta_error_params) &&
           same_params(a.roughness_error_params, b.roughness_error_params) &&
           same_params(a.interface_error_params, b.interface_error_params) &&
           same_params(a.n_error_params, b.n_error_params) && same_params(a.k_error_params, b.k_error_params);
}

// Collects the groups of all distinct structures by name. The first definition is copied in, and
// later ones must agree with it; the first conflict ends the merge, so only one conflicting name
// is reported at a time.
Result<GroupValues> merge_block_groups(std::span<const ArchitectBlock> blocks) {
    GroupValues merged;
    for (const StructureCell& cell : unique_block_structures(blocks)) {
        auto s = cell.read();
        for (const auto& [name, group_cell] : s->group_dict) {
            auto g = group_cell.read();
            auto it = merged.find(name);
            if (it == merged.end()) {
                merged.emplace(name, *g);
            } else if (!groups_agree(it->second, *g)) {
                return Err{fmt::format("Group name '{}' defined differently in two structures. Cannot merge "
                                       "automatically. Use unique group names or ensure consistency.",
                                       name)};
            }
        }
    }
    return merged;
}

// Sum of layers times repetitions, or nullopt when it does not fit in a size_t. For example, 4
// layers repeated 3 times and then 2 layers once give 4 * 3 + 2 = 14. A block without layers is
// skipped before its repeat count is looked at, so a huge count on an empty structure does not
// fail the chain.
std::optional<std::size_t> chain_logical_layers(std::span<const ArchitectBlock> blocks) {
    std::size_t total = 0;
    for (const ArchitectBlock& b : blocks) {
        const std::size_t layers = b.structure.read()->layer_list.size();
        if (layers == 0) continue;
        if (b.repeat_count > kSizeMax) return std::nullopt;
        auto block_total = checked_mul(layers, static_cast<std::size_t>(b.repeat_count));
        if (!block_total) return std::nullopt;
        auto sum = checked_add(total, *block_total);
        if (!sum) return std::nullopt;
        total = *sum;
    }
    return total;
}

Result<std::vector<FlatLayer>> flatten_chain(std::span<const ArchitectBlock> blocks, std::size_t n_wavelengths) {
    auto total = chain_logical_layers(blocks);
    // The max_size check keeps reserve from throwing std::length_error, which the std::bad_alloc
    // handler below would not catch.
    if (!total || *total > std::vector<FlatLayer>().max_size())
        return Err{"Corlith_Architect: the chain's number of logical layers overflows; lower a repeat_count."};
    // A repeat count is a caller's number: the copies are refused before any
    // of them exists when they cannot fit together with what expanding them
    // holds per layer (its n/k on the grid and at least one row of indices).
    const auto grid_bytes = checked_mul(std::max<std::size_t>(n_wavelengths, 1), 2 * sizeof(cplx));
    // An overflow in either step becomes kSizeMax bytes per layer, so an unrepresentable need is
    // passed on as the largest one and never as a wrapped small number. A zero wavelength count is
    // taken as one.
    const auto per_layer = grid_bytes ? checked_add(sizeof(FlatLayer), *grid_bytes) : std::nullopt;
    require_memory("Corlith_Architect", *total, per_layer.value_or(kSizeMax), "logical layers");
    std::vector<FlatLayer> out;
    try {
        out.reserve(*total);
        for (const ArchitectBlock& b : blocks) {
            auto s = b.structure.read();
            const auto& layers = s->layer_list;
            // Besides having nothing to copy, an empty structure would otherwise spin through the
            // loop below repeat_count times.
            if (layers.empty()) continue;
            for (std::uint64_t k = 0; k < b.repeat_count; ++k) {
                // Inversion reverses the rows inside each repetition, not the order of blocks.
                // Layers A, B, C repeated twice come out as C, B, A, C, B, A, each marked as
                // inverted for the expansion.
                if (b.inverted) {
                    for (auto it = layers.rbegin(); it != layers.rend(); ++it) out.push_back(FlatLayer{*it, true});
                } else {
                    for (const Layer& l : layers) out.push_back(FlatLayer{l, false});
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return Err{fmt::format("Corlith_Architect: the chain's {} logical layers cannot be allocated; lower a "
                               "repeat_count.",
                               *total)};
    }
    return out;
}

// Gathers findings instead of stopping at the first, so the caller sees the problems of all blocks
// together. The result may mix errors and warnings; chain_issue_verdict separates them. The
// provider may be null and is handed on as it is.
std::vector<ValidationIssue> validate_chain(std::span<const ArchitectBlock> blocks, const MaterialProvider* provider) {
    std::vector<ValidationIssue> out;
    if (auto merged = merge_block_groups(blocks); !merged) out.push_back(issue_error(merged.error()));

    if (blocks.empty()) {
        out.push_back(issue_error("Corlith_Architect chain is empty."));
    } else {
        if (blocks.front().kind != BlockKind::Stack) out.push_back(issue_error("Chain must start with a STACK block."));
        if (blocks.back().kind != BlockKind::Stack) out.push_back(issue_error("Chain must end with a STACK block."));
    }

    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ArchitectBlock& b = blocks[i];
        auto s = b.structure.read();
        const auto& layers = s->layer_list;
        const auto finding = [&](const char* text) {
            out.push_back(issue_error(fmt::format("Block {} ('{}'): {}", i, b.label, text)));
        };
        if (layers.empty()) {
            finding("empty structure.");
            continue;
        }
        const auto is_film = [](const Layer& l) { return l.layer_type == LayerType::Film; };
        if (b.kind == BlockKind::Films) {
            // A STACK made only of films passes without half-space rows. As soon as one row is not
            // a film, the structure must run from AMBIENT to SUBSTRATE with only films between.
            if (!std::all_of(layers.begin(), layers.end(), is_film)) finding("FILMS block must hold FILM rows only.");
        } else if (!std::all_of(layers.begin(), layers.end(), is_film)) {
            if (layers.front().layer_type != LayerType::Ambient) finding("STACK must open with an AMBIENT row.");
            if (layers.back().layer_type != LayerType::Substrate) finding("STACK must close with a SUBSTRATE row.");
            // The size test comes first because with a single row begin() + 1 would lie past end()
            // - 1, which is not a valid range.
            if (layers.size() > 2 && !std::all_of(layers.begin() + 1, layers.end() - 1, is_film))
                finding("half-space markers inside the film sequence.");
        }
    }

    // Nominal checks run once per distinct cell, and a finding equal to one already listed is
    // dropped, so the same problem in two structures is reported once.
    for (const StructureCell& cell : unique_block_structures(blocks)) {
        std::vector<ValidationIssue> found = structure_nominal_rows(*cell.read(), provider);
        for (ValidationIssue& f : found)
            if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
    }
    return out;
}

// Any error fails the whole chain with the error messages joined by newlines, and the warnings are
// then dropped. Without errors the warnings become the successful value.
Result<std::vector<std::string>> chain_issue_verdict(std::vector<ValidationIssue> issues) {
    std::vector<std::string> errors, warnings;
    for (ValidationIssue& f : issues) (f.warning ? warnings : errors).push_back(std::move(f.message));
    if (!errors.empty()) return Err{"Corlith_Architect invalid:\n" + join_lines(errors)};
    return warnings;
}

// Warnings from validation come first in the result, followed by those from expand_layers.
Result<ExpansionResult> expand_chain(std::span<const ArchitectBlock> blocks, const MaterialProvider& provider,
                                     std::span<const double> wavelengths, const DrawSpec& draw) {
    auto verdict = chain_issue_verdict(validate_chain(blocks, &provider));
    if (!verdict) return Err{verdict.error()};
    std::vector<std::string> warnings = std::move(*verdict);
    // Merged again because validate_chain reports only a conflict and does not hand back the
    // merged values that expand_layers needs.
    auto merged = merge_block_groups(blocks);
    if (!merged) return Err{"Corlith_Architect invalid:\n" + merged.error()};
    auto flat = flatten_chain(blocks, wavelengths.size());
    if (!flat) return Err{flat.error()};
    auto expanded = expand_layers(*flat, provider, wavelengths, *merged, draw);
    if (!expanded) return Err{expanded.error()};
    for (std::string& w : expanded.warnings()) warnings.push_back(std::move(w));
    return Result<ExpansionResult>(std::move(*expanded), std::move(warnings));
}

// Walks the blocks, keeping the global index at which each one starts, and returns the block, the
// repetition and the row in stored order. With one inverted block of 4 layers and global index 5,
// the offset is 5, the repetition 5 / 4 = 1 and o = 5 % 4 = 1, so the stored row is 4 - 1 - 1 = 2.
// Blocks without layers take up no indices, and skipping them also avoids a division by zero.
Result<GlobalLocation> locate_global_index(std::span<const ArchitectBlock> blocks, std::size_t global) {
    std::size_t start = 0;  // first global index of the current block
    for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
        const ArchitectBlock& b = blocks[bi];
        const std::size_t layers = b.structure.read()->layer_list.size();
        if (layers == 0) continue;
        // When the block's span does not fit in a size_t, every index from
        // `start` on lies inside it.
        auto span = checked_mul(layers, repeat_as_size(b.repeat_count));
        const bool inside = !span || global - start < *span;
        if (global >= start && inside) {
            const std::size_t offset = global - start;
            const std::size_t o = offset % layers;
            return GlobalLocation{bi, offset / layers, b.inverted ? layers - 1 - o : o};
        }
        start += *span;  // cannot overflow: global >= start + span fits
    }
    return Err{fmt::format("Global index {} out of bounds (total logical layers: {})", global, start)};
}

// Inserts the layer into the stored list in front of the located row. The change goes into the
// shared cell, so it shows in every repetition and in every block using that cell, and global
// indices found earlier may no longer point to the same rows.
Status edit_layer_at_global(std::span<const ArchitectBlock> blocks, std::size_t global, Layer layer) {
    auto at = locate_global_index(blocks, global);
    if (!at) return Err{at.error()};
    auto s = blocks[at->block].structure.write();
    s->layer_list.insert(s->layer_list.begin() + static_cast<std::ptrdiff_t>(at->local), std::move(layer));
    return ok_status();
}

// Prefers the row count of a real expansion. Without a provider, or when expansion fails or is
// refused for memory, it falls back to counting from the layers, so an invalid chain still gets a
// number.
std::size_t architect_total_sub_layers(std::span<const ArchitectBlock> blocks, const MaterialProvider* provider,
                                       std::span<const double> wavelengths) {
    if (provider != nullptr && !blocks.empty()) {
        try {
            auto expanded = expand_chain(blocks, *provider, wavelengths, DrawSpec{});
            if (expanded) return expanded->arrays.n_rows();
        } catch (const MemoryRefused&) {
            // too large to expand: counted from the layers like any other chain that does not expand
        }
    }
    // Counted from the layers: a repetition of a block adds its layers' rows
    // and one more per interface flag, except on the chain's very first entry.
    std::size_t total = 0;
    bool first_entry = true;
    for (const ArchitectBlock& b : blocks) {
        auto s = b.structure.read();
        const auto& layers = s->layer_list;
        if (layers.empty()) continue;
        std::size_t per_repetition = 0;
        for (const Layer& l : layers) {
            const std::uint32_t graded = graded_sublayer_count(l);
            per_repetition = saturating_add(per_repetition, graded == 0 ? 1 : graded);
            if (l.interface) per_repetition = saturating_add(per_repetition, 1);
        }
        std::size_t block_rows = saturating_mul(per_repetition, repeat_as_size(b.repeat_count));
        // The first row of the chain has nothing before it, so its interface adds no row. A head
        // with an interface flag plus one plain layer, neither graded, gives 2 + 1 = 3 rows per
        // repetition; repeated twice that is 6, less one is 5. Only the very first repetition
        // loses the row. An inverted block starts with its last stored layer, and a saturated
        // count is left at kSizeMax.
        if (first_entry) {
            const Layer& head = b.inverted ? layers.back() : layers.front();
            if (head.interface && block_rows != kSizeMax) --block_rows;
            first_entry = false;
        }
        total = saturating_add(total, block_rows);
    }
    return total;
}

// Pairs of block index and stored row for the layers to optimize. A cell shared by several blocks
// is listed once, under the first block that uses it, and neither repetition nor inversion affects
// the row number.
Result<std::vector<std::pair<std::size_t, std::size_t>>> architect_optimization_entries(
    std::span<const ArchitectBlock> blocks) {
    auto merged = merge_block_groups(blocks);
    if (!merged) return Err{merged.error()};
    std::unordered_map<const void*, std::size_t> first_block;
    // emplace keeps an existing entry, so each cell stays mapped to its lowest block index.
    for (std::size_t i = 0; i < blocks.size(); ++i) first_block.emplace(blocks[i].structure.id(), i);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const StructureCell& cell : unique_block_structures(blocks)) {
        const std::size_t block = first_block.at(cell.id());
        auto s = cell.read();
        for (std::size_t li = 0; li < s->layer_list.size(); ++li) {
            const Layer& l = s->layer_list[li];
            if (!l.optimize) continue;
            // The group is looked up by the layer's material name. A layer with no such group
            // counts as free to optimize; an existing group can hold it back with a zero in the
            // first mask element.
            auto g = merged->find(l.material_name);
            if (g == merged->end() || g->second.optimization_mask[0] != 0) out.emplace_back(block, li);
        }
    }
    return out;
}

}  // namespace corlith
