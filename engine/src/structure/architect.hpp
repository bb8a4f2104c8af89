// Architect chains: one coating stack assembled from reusable structures. A
// chain is an ordered list of blocks; each block lays down the layers of one
// shared structure repeat_count times, first to last or, when inverted, last to
// first. A chain opens and closes with a STACK block (ambient row, films,
// substrate row); FILMS blocks (film rows only) may stand between.
//
// Blocks share their structures (cell identity, never contents): an edit made
// through any holder shows in every block. Per-structure work (group merging,
// structure checks, optimisation entries) runs once per distinct structure.
//
// Repetition counts are mapped arithmetically: a global layer index is located
// by division, never by walking repetitions, and counts are summed with checked
// arithmetic, so a huge repeat_count costs nothing until the chain is flattened
// (which refuses a total it cannot hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "structure/expansion.hpp"
#include "structure/group.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"
#include "structure/validation.hpp"

namespace corlith {

enum class BlockKind : std::int32_t { Stack = 0, Films = 1 };

Result<BlockKind> block_kind_from_int(std::int32_t code);

struct ArchitectBlock {
    StructureCell structure;
    bool inverted = false;
    std::uint64_t repeat_count = 1;
    std::string label;
    BlockKind kind = BlockKind::Stack;
};

using Chain = std::vector<ArchitectBlock>;

// Appends a block; repeat_count 0 is refused ("repeat_count must be >= 1") and
// the chain stays as it was.
Status architect_push_block(Chain& chain, StructureCell structure, bool inverted, std::uint64_t repeat_count,
                            std::string label, BlockKind kind);

// Reads the structures array of an architect state one element at a time:
// the next structure in a new cell, nothing at the end of the array, or the
// structure reader's refusal (which ends the reading).
class StateStructureReader {
public:
    explicit StateStructureReader(const Json& structures) : structures_(structures) {}
    Result<std::optional<StructureCell>> next();

private:
    const Json& structures_;
    std::size_t position_ = 0;
};

// The distinct structures of a chain, by cell, in first-seen order.
std::vector<StructureCell> unique_block_structures(std::span<const ArchitectBlock> blocks);

// The group maps of the distinct structures merged into plain copies; a name
// defined differently in two structures is refused.
Result<GroupValues> merge_block_groups(std::span<const ArchitectBlock> blocks);

// Field-by-field agreement of two groups, floating-point fields by value (a
// NaN never agrees; 0.0 agrees with -0.0).
bool groups_agree(const Group& a, const Group& b);

// The number of logical layers of the chain (sum of repeat_count x layers),
// or nothing when it does not fit in a size_t.
std::optional<std::size_t> chain_logical_layers(std::span<const ArchitectBlock> blocks);

// Copies of every layer of every repetition in chain order, inverted blocks
// last to first with flipped set. A total that overflows or cannot be
// allocated is refused. A chain whose copies, with what expanding them on a
// grid of n_wavelengths holds per layer, cannot fit in memory throws
// MemoryRefused before anything is allocated.
Result<std::vector<FlatLayer>> flatten_chain(std::span<const ArchitectBlock> blocks, std::size_t n_wavelengths = 0);

// Every finding of a chain: the merge, the chain's ends, each block's rows,
// then each distinct structure's own checks (duplicates dropped).
std::vector<ValidationIssue> validate_chain(std::span<const ArchitectBlock> blocks, const MaterialProvider* provider);

// The verdict on a chain's findings: the warnings' messages, or, when any
// finding is an error, "Corlith_Architect invalid:\n" and the errors' messages
// one per line.
Result<std::vector<std::string>> chain_issue_verdict(std::vector<ValidationIssue> issues);

// validate, merge, flatten, expand. Warnings of the checks come back with the
// result; any error refuses with "Corlith_Architect invalid:\n" and the errors.
Result<ExpansionResult> expand_chain(std::span<const ArchitectBlock> blocks, const MaterialProvider& provider,
                                     std::span<const double> wavelengths, const DrawSpec& draw);

// Where a global logical index lies: block, repetition and local layer.
struct GlobalLocation {
    std::size_t block = 0;
    std::uint64_t repetition = 0;
    std::size_t local = 0;
};

// "Global index {} out of bounds (total logical layers: {})" past the end.
Result<GlobalLocation> locate_global_index(std::span<const ArchitectBlock> blocks, std::size_t global);

// Inserts a layer into the structure of the block holding the global index,
// before the local layer found there (so it shows in every repetition).
Status edit_layer_at_global(std::span<const ArchitectBlock> blocks, std::size_t global, Layer layer);

// The solver rows of the chain: from a nominal expansion when a provider is
// given and it succeeds, else counted from the layers alone (saturating at the
// largest size_t). Never fails.
std::size_t architect_total_sub_layers(std::span<const ArchitectBlock> blocks, const MaterialProvider* provider,
                                       std::span<const double> wavelengths);

// (block index, layer index) of every layer offered to thickness optimisation,
// once per distinct structure. Refused with the merge's text when the chain's
// groups cannot be merged (their masks could not be honoured).
Result<std::vector<std::pair<std::size_t, std::size_t>>> architect_optimization_entries(
    std::span<const ArchitectBlock> blocks);

}  // namespace corlith
