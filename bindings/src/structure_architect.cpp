// Architect objects of _structure: a chain of blocks over shared structure
// cells carrying one material provider for the whole coating; its state
// document, solving inputs, material baking and global layer indexing.
#include "structure_py.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/format.hpp"
#include "structure/architect.hpp"
#include "structure/bake.hpp"
#include "structure/expansion.hpp"
#include "structure/state.hpp"
#include "structure/validation.hpp"

namespace corlith::py {

// Value held by each Python Architect object. Each block in the chain holds a structure cell that
// other blocks may hold too, so changing layers through one block changes them for each block on
// the same cell. Replacing the chain's entries needs an exclusive borrow of this value; editing
// layers goes through the cells' own guards.
struct ArchitectValue {
    Chain chain;
    // Checked for emptiness before use: solving and material baking refuse an empty provider,
    // while validation and sub-layer counting go on without one.
    Ref materials;  // the carried provider, or empty
};

PyClass<ArchitectValue>& architect_class();

namespace {

// Prefix for error texts and the source label given to emitted warnings.
constexpr const char* kLabel = "Corlith_Architect";

// Turns a failed core status into a Python ValueError carrying the core's message; success falls
// through.
void check_status_or_raise(const Status& s) {
    if (!s) throw PyError(PyExc_ValueError, s.error());
}

// The id is the cell's address as an integer, so two blocks report the same id exactly when they
// share one cell. It identifies a cell only while that cell is alive, because memory may be reused
// afterwards.
std::uint64_t core_id_of(const StructureCell& cell) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cell.id()));
}

}  // namespace

// Raises when the core's verdict on the issues is an error; otherwise returns the texts that
// solve_chain emits as warnings.
std::vector<std::string> check_architect_issues(std::vector<ValidationIssue> issues) {
    return value_or_raise(chain_issue_verdict(std::move(issues)));
}

namespace {

// ---------------------------------------------------------------------------
// Chain helpers

// Material names of the distinct structures, layer order, first appearance kept.
std::vector<std::string> chain_material_names(const Chain& chain) {
    std::vector<std::string> names;
    // The set only answers whether a name was met before; the vector keeps the order. Layers A, B,
    // A give A, B.
    std::unordered_set<std::string> seen;
    for (const StructureCell& cell : unique_block_structures(chain)) {
        // The read guard lasts for one loop pass, so no structure is still held when the names are
        // handed to the provider snapshot.
        auto s = read_cell(cell);
        for (const Layer& l : s->layer_list)
            if (seen.insert(l.material_name).second) names.push_back(l.material_name);
    }
    return names;
}

// The chain bakes take every structure of the chain exclusively.
void require_chain_writable(const Chain& chain) {
    // Checked for the whole chain before a bake begins, so a structure borrowed elsewhere raises
    // here instead of partway through. Guards taken by the caller on these cells must be released
    // first.
    for (const StructureCell& cell : unique_block_structures(chain))
        if (!cell.can_write()) throw PyError(PyExc_RuntimeError, "Already borrowed");
}

// A provider copy limited to the chain's materials, together with the wavelength grid resolved
// from that same copy. Keep the two paired, since expansion receives both.
struct Snapshot {
    DictProvider provider;
    RealBuf grid;
};

// Requires a carried provider and raises ValueError without one. Only names used by the chain's
// layers are requested from it.
Snapshot architect_snapshot_of(const ArchitectValue& a) {
    if (!a.materials) value_error("No material provider set.");
    DictProvider snap = snapshot_provider(a.materials.get(), chain_material_names(a.chain));
    // The grid must be resolved before the snapshot is moved into the result on the next line.
    RealBuf grid = resolve_provider_grid(snap);
    return Snapshot{std::move(snap), std::move(grid)};
}

// Combines the group maps of all blocks into one set of values. A conflict is raised with the
// architect label in front of the core's explanation.
GroupValues merged_groups_or_raise(const Chain& chain) {
    auto merged = merge_block_groups(chain);
    if (!merged) value_error(std::string(kLabel) + " invalid:\n" + merged.error());
    return std::move(*merged);
}

// Reads a block, layer or solver index. The conversion is unsigned, and the range check matters
// where size_t is 32 bits wide: there 4294967296 would otherwise narrow to 0 and silently address
// the first entry.
std::size_t arch_index_arg(const Args& a, std::size_t i) {
    const std::uint64_t v = to_u64(a, i);
    if (v > std::numeric_limits<std::size_t>::max())
        throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::size_t>(v);
}

// Valid indexes run from 0 to size - 1, so an empty chain refuses every index. The reference
// points into the chain and is valid only while the caller keeps its borrow and leaves the chain
// unchanged.
const ArchitectBlock& block_at(const Chain& chain, std::size_t index) {
    if (index >= chain.size()) value_error("Block index out of range");
    return chain[index];
}

// Translates a chain-wide layer index into a block number and a position in that block's
// layer_list; a failed lookup becomes a Python exception. Callers use both numbers directly as
// subscripts, so they must keep the chain borrowed and look up again after any edit.
GlobalLocation locate_or_raise(const Chain& chain, std::size_t global) {
    return value_or_raise(locate_global_index(chain, global));
}

// ---------------------------------------------------------------------------
// Construction, blocks, provider

constexpr ArgSpec kArchNew = arg_spec("Architect", "__new__", 0, "materials");
// An omitted argument and an explicit None both leave the provider empty. The type is passed on
// because tp_new receives the subclass when a subclass is being instantiated.
Ref architect_new(PyTypeObject* type, Args& a) {
    ArchitectValue v;
    if (a.has(0) && a[0] != Py_None) v.materials = Ref::borrow(a[0]);
    return architect_class().make(std::move(v), type);
}

// Counts blocks, not layers or repeats. Because this backs Python's len, an Architect without
// blocks is also false in a boolean test.
std::size_t architect_len(PyObject* self) { return architect_class().shared(self)->chain.size(); }

// The number after the method name is how many leading arguments are required. The readers in the
// function body address arguments by their position in this list, so inserting a name means
// renumbering those reads.
constexpr ArgSpec kAddStructure =
    arg_spec("Architect", "add_structure", 1, "structure", "inverted", "repeat", "label", "kind");
// Appends a block that shares the given structure's cell, so later edits to that structure show up
// in the chain. The architect is borrowed exclusively because its chain grows.
Ref architect_add_structure(PyObject* self, Args& a) {
    if (!structure_class().is_instance(a[0])) throw argument_error("structure", type_mismatch(a[0], "Structure"));
    const bool inverted = to_bool_or(a, 1, false);
    const std::uint64_t repeat = to_u64_or(a, 2, 1);
    std::string label = to_str_or(a, 3, "");
    const std::int32_t kind_code = to_i32_or(a, 4, 0);
    auto h = architect_class().exclusive(self);
    const BlockKind kind = value_or_raise(block_kind_from_int(kind_code));
    if (repeat == 0) value_error("repeat_count must be >= 1");
    // The two branches differ in how the structure object is borrowed: handing it a provider
    // changes the object and needs exclusive access, while only reading its cell needs shared
    // access.
    if (h->materials) {
        // The architect's provider becomes the structure's.
        Exclusive<PyStructureValue> s;
        // Only the borrow sits inside the try, so a structure in use elsewhere is reported as a
        // problem with that argument, while errors from the push keep their own text.
        try {
            s = structure_class().exclusive(a[0]);
        } catch (PyError& e) {
            throw argument_error("structure", std::move(e));
        }
        check_status_or_raise(architect_push_block(h->chain, s->cell, inverted, repeat, std::move(label), kind));
        // Done after the push succeeded, so a refused block leaves the structure's previous
        // provider in place.
        s->materials = h->materials;
    } else {
        Shared<PyStructureValue> s;
        try {
            s = structure_class().shared(a[0]);
        } catch (PyError& e) {
            throw argument_error("structure", std::move(e));
        }
        check_status_or_raise(architect_push_block(h->chain, s->cell, inverted, repeat, std::move(label), kind));
    }
    return none();
}

// Returns one tuple per block in chain order. The last item is the same integer code that
// add_structure and from_state accept for kind.
Ref architect_blocks_info(PyObject* self) {
    auto h = architect_class().shared(self);
    std::vector<Ref> out;
    out.reserve(h->chain.size());
    for (const ArchitectBlock& b : h->chain)
        out.push_back(new_tuple({to_py(core_id_of(b.structure)), to_py(b.inverted), to_py(b.repeat_count),
                                 to_py(std::string_view(b.label)),
                                 to_py_i64(static_cast<std::int64_t>(b.kind))}));
    return new_list(std::move(out));
}

constexpr ArgSpec kBlockIndex = arg_spec("Architect", "block_core_id", 1, "index");
Ref architect_block_core_id(PyObject* self, Args& a) {
    const std::size_t index = arch_index_arg(a, 0);
    auto h = architect_class().shared(self);
    return to_py(core_id_of(block_at(h->chain, index).structure));
}

constexpr ArgSpec kCloneIndex = arg_spec("Architect", "clone_structure", 1, "index");
// Gives one block its own structure. With blocks on cells A, A, cloning index 1 leaves the first
// block on A and moves the second to a new cell, so later layer edits no longer affect both. The
// block's core id changes as well.
Ref architect_clone_structure(PyObject* self, Args& a) {
    const std::size_t index = arch_index_arg(a, 0);
    auto h = architect_class().exclusive(self);
    // Called for its range check alone; it returns a const reference, while the block has to be
    // modified below.
    block_at(h->chain, index);
    ArchitectBlock& b = h->chain[index];
    // Layers are copied; the group map is copied entry by entry, each entry
    // still sharing its group cell.
    StructureCell copy(Structure(*read_cell(b.structure)));
    // The read guard on the old cell ended with the previous statement, so the block can let go of
    // that cell here.
    b.structure = std::move(copy);
    return none();
}

// Each returned object wraps an existing cell, so edits made through it reach the chain. The
// objects start without a provider, even when the architect carries one.
Ref architect_unique_structures(PyObject* self) {
    auto h = architect_class().shared(self);
    std::vector<Ref> out;
    for (const StructureCell& cell : unique_block_structures(h->chain))
        out.push_back(structure_class().make(PyStructureValue{cell, {}}));
    return new_list(std::move(out));
}

Ref architect_get_materials(PyObject* self) {
    auto h = architect_class().shared(self);
    return h->materials ? h->materials : none();
}

// Replaces only the architect's own provider; structures added earlier keep the one they were
// given at that time.
void architect_set_materials(PyObject* self, PyObject* value) {
    auto h = architect_class().exclusive(self);
    // The comparison is by object identity. Setting the first provider or the same object again is
    // silent, while a different object, or None over an existing provider, gives the warning.
    if (h->materials && h->materials.get() != value)
        emit_warnings(kLabel, {"overwriting the material provider; same names may now resolve differently."});
    // None means no provider.
    h->materials = value == Py_None ? Ref() : Ref::borrow(value);
}

// ---------------------------------------------------------------------------
// Whole-chain edits

Ref architect_bake_films(PyObject* self) {
    // A shared borrow is enough because the chain's list of blocks stays as it is; the bake works
    // on the structures behind the cells.
    auto h = architect_class().shared(self);
    require_chain_writable(h->chain);
    // The namespace qualifier is needed: the unqualified name would find this wrapper, which hides
    // the core function of the same name.
    return to_py(static_cast<std::uint64_t>(value_or_raise(corlith::architect_bake_films(h->chain))));
}

constexpr ArgSpec kPrune = arg_spec("Architect", "prune_thin_layers", 0, "min_thickness");
// Removes layers below the bound from each distinct structure and returns how many were dropped. A
// structure used by several blocks is visited once, so its removed layers are counted once.
Ref architect_prune_thin_layers(PyObject* self, Args& a) {
    const double min_thickness = to_f64_or(a, 0, 0.001);
    // A NaN bound would keep nothing, emptying every structure (shared ones too).
    if (std::isnan(min_thickness)) value_error("prune_thin_layers: min_thickness must be a number, got NaN.");
    auto h = architect_class().shared(self);
    std::uint64_t removed = 0;
    for (const StructureCell& cell : unique_block_structures(h->chain)) {
        auto s = write_cell(cell);
        auto& layers = s->layer_list;
        const std::size_t before = layers.size();
        // The negated comparison also drops layers whose thickness is NaN. With the default bound
        // 0.001, a layer of exactly 0.001 stays and one of 0.0005 goes.
        std::erase_if(layers, [&](const Layer& l) { return !(l.thickness >= min_thickness); });
        removed += before - layers.size();
    }
    return to_py(removed);
}

// Reports issues as a list of strings instead of raising them, with warnings marked by a prefix.
// This differs from solve_chain, which stops on a failing verdict.
Ref architect_validate(PyObject* self) {
    auto h = architect_class().shared(self);
    std::optional<DictProvider> snap;
    // Without a provider the optional stays empty and validate_chain gets a null pointer, so the
    // chain can be checked before materials are assigned.
    if (h->materials) snap = snapshot_provider(h->materials.get(), chain_material_names(h->chain));
    std::vector<Ref> out;
    for (const ValidationIssue& f : validate_chain(h->chain, snap ? &*snap : nullptr))
        out.push_back(to_py(std::string_view(f.warning ? "warning: " + f.message : f.message)));
    return new_list(std::move(out));
}

// ---------------------------------------------------------------------------
// State document

Ref architect_get_state(PyObject* self) {
    // The document describes structures and blocks only. The carried provider is left out, which
    // is why from_state takes materials as a separate argument.
    auto h = architect_class().shared(self);
    const auto cells = unique_block_structures(h->chain);
    // Maps cell identity to its index in the structures array, so shared structures are written
    // once. Blocks on cells A, B, A store structures A, B and the references 0, 1, 0.
    std::unordered_map<const void*, std::uint64_t> position;
    Json structures = Json::array();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        position.emplace(cells[i].id(), i);
        structures.push_back(structure_to_state(*read_cell(cells[i])));
    }
    Json blocks = Json::array();
    for (const ArchitectBlock& b : h->chain) {
        Json o = Json::object();
        // Both lists come from the same borrowed chain, so each block's cell is expected in the
        // map; at would throw for a missing one instead of inventing index 0.
        o["structure_ref"] = position.at(b.structure.id());
        o["inverted"] = b.inverted;
        o["repeat_count"] = b.repeat_count;
        o["label"] = b.label;
        o["kind"] = static_cast<std::int64_t>(b.kind);
        blocks.push_back(std::move(o));
    }
    Json doc = Json::object();
    doc["schema_version"] = STATE_SCHEMA_VERSION;
    doc["structures"] = std::move(structures);
    doc["blocks"] = std::move(blocks);
    return json_to_python(doc);
}

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    // The unsigned case comes first so that values above the signed 64-bit maximum are read
    // without passing through a signed type. A signed -1 and a floating 2.0 both give no value.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// An absent key takes the default; a present key that is not a non-negative
// integer is refused (it would otherwise point at structure 0 or repeat once).
std::uint64_t block_count_field(const Json& block, std::size_t i, const char* field, std::uint64_t def) {
    // A block that is not an object has no fields, so it takes the default like an absent key;
    // callers need not test the type first.
    if (!block.is_object()) return def;
    auto it = block.find(field);
    if (it == block.end()) return def;
    auto v = non_negative_integer(*it);
    if (!v)
        value_error(fmt::format("from_state: block {} has an invalid {} {} (expected a non-negative integer).", i,
                                field, describe_json_value(*it)));
    return *v;
}

constexpr ArgSpec kFromState = arg_spec("Architect", "from_state", 1, "state", "materials");
// Rebuilds an architect from the document written by get_state. Structures are read first because
// blocks refer to them by index, and the Python object is made only after each block was accepted,
// so a bad document yields an exception and no partial architect.
Ref architect_from_state(PyObject*, Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("state", type_mismatch(a[0], "PyDict"));
    Ref materials;
    if (a.has(1) && a[1] != Py_None) materials = Ref::borrow(a[1]);
    const Json doc = python_to_json(a[0]);
    check_status_or_raise(check_schema_version(doc, kLabel));

    std::vector<StructureCell> cells;
    if (auto it = doc.find("structures"); it != doc.end()) {
        if (!it->is_array()) value_error("Corlith_Architect: 'structures' must be an array.");
        StateStructureReader reader(*it);
        // The reader yields one structure at a time and signals the end with an empty value; a
        // structure that cannot be read raises and stops the load.
        for (;;) {
            auto next = value_or_raise(reader.next());
            if (!next) break;
            cells.push_back(std::move(*next));
        }
    }
    auto bit = doc.find("blocks");
    // Unlike structures, which may be absent, the blocks array is required, though it may be
    // empty.
    if (bit == doc.end() || !bit->is_array()) value_error("Corlith_Architect: 'blocks' must be an array.");

    Chain chain;
    for (std::size_t i = 0; i < bit->size(); ++i) {
        const Json& b = (*bit)[i];
        const std::uint64_t ref = block_count_field(b, i, "structure_ref", 0);
        // If no structures were read, even the default reference 0 fails here. The check also
        // makes the later subscript and the narrowing to size_t valid.
        if (ref >= cells.size()) value_error(fmt::format("from_state: block {} has out-of-range structure_ref {}.", i, ref));
        std::int32_t kind_code = 0;
        bool inverted = false;
        std::string label;
        if (b.is_object()) {
            // A kind that is missing or not an integer keeps the default 0; only integer values
            // are checked against the accepted codes.
            if (auto k = b.find("kind"); k != b.end() && k->is_number_integer()) {
                const std::string shown = k->dump();
                // The full-width value is tested before it is narrowed to 32 bits. Otherwise
                // 4294967296 would wrap to 0 and pass as a valid kind. Signed and unsigned numbers
                // are read through their own type for the same reason.
                const bool valid = k->is_number_unsigned() ? k->get<std::uint64_t>() <= 1
                                                           : (k->get<std::int64_t>() == 0 || k->get<std::int64_t>() == 1);
                if (!valid) value_error(fmt::format("BlockKind: invalid discriminant {} (valid: 0, 1).", shown));
                kind_code = k->is_number_unsigned() ? static_cast<std::int32_t>(k->get<std::uint64_t>())
                                                    : static_cast<std::int32_t>(k->get<std::int64_t>());
            }
            if (auto v = b.find("inverted"); v != b.end() && v->is_boolean()) inverted = v->get<bool>();
            if (auto v = b.find("label"); v != b.end() && v->is_string()) label = v->get<std::string>();
        }
        const BlockKind kind = value_or_raise(block_kind_from_int(kind_code));
        const std::uint64_t repeat = block_count_field(b, i, "repeat_count", 1);
        // Blocks with the same reference receive the same cell, which restores the sharing that
        // the saved chain had.
        check_status_or_raise(
            architect_push_block(chain, cells[static_cast<std::size_t>(ref)], inverted, repeat, std::move(label), kind));
    }
    return architect_class().make(ArchitectValue{std::move(chain), std::move(materials)});
}

// ---------------------------------------------------------------------------
// Solving inputs and material baking

Ref solve_chain(PyObject* self, const DrawSpec& draw) {
    // Common path for nominal and perturbed inputs; the draw settings are the only difference. The
    // borrow is held to the end, so the chain cannot be exclusively borrowed while the layers are
    // expanded.
    auto h = architect_class().shared(self);
    Snapshot snap = architect_snapshot_of(*h);
    // Validation precedes merging and flattening, so a failing chain is reported with its
    // collected issues, and warnings are emitted before the expansion starts.
    const auto warnings = check_architect_issues(validate_chain(h->chain, &snap.provider));
    if (!warnings.empty()) emit_warnings(kLabel, warnings);
    GroupValues groups = merged_groups_or_raise(h->chain);
    auto flat = value_or_raise(flatten_chain(h->chain, snap.grid.size()));
    // The flattened layers, snapshot, grid and groups are all prepared beforehand, so the work
    // done without the lock reads these locals and not the chain. The outcome is unwrapped on the
    // next line, after the lock is held again, because an error there becomes a Python exception.
    auto expanded = run_without_lock([&] { return expand_layers(flat, snap.provider, snap.grid, groups, draw); });
    auto result = value_or_raise(std::move(expanded));
    return solver_arrays_class().make(std::move(result.arrays));
}

Ref architect_solver_inputs(PyObject* self) { return solve_chain(self, DrawSpec{}); }

constexpr ArgSpec kArchErrorInputs = arg_spec("Architect", "error_inputs", 0, "rng");
Ref architect_error_inputs(PyObject* self, Args& a) {
    // Without an rng argument the seed stays empty; perturbation is switched on either way.
    DrawSpec draw;
    draw.perturb = true;
    draw.seed = to_opt_u64(a, 0);
    return solve_chain(self, draw);
}

// Counts sub-layers even when the provider is missing or gives no usable grid, so it does not need
// a chain that is ready to solve.
Ref architect_total_sub_layers(PyObject* self) {
    auto h = architect_class().shared(self);
    std::optional<DictProvider> snap;
    RealBuf grid;
    if (h->materials) {
        // This call stays outside the try: failing to take the snapshot is raised to the caller,
        // and only a failing grid is tolerated.
        snap = snapshot_provider(h->materials.get(), chain_material_names(h->chain));
        try {
            grid = resolve_provider_grid(*snap);
        } catch (PyError&) {
            grid.clear();  // an unresolved grid only means a layer-by-layer count
        }
    }
    return to_py(static_cast<std::uint64_t>(
        corlith::architect_total_sub_layers(h->chain, snap ? &*snap : nullptr, grid)));
}

constexpr ArgSpec kArchBakeMaterials = arg_spec("Architect", "bake_materials", 1, "wavelengths");
// Bakes at the caller's wavelengths, not at the provider's own grid. Returns a dictionary of old
// to new material names and a new provider holding the baked entries; the architect's carried
// provider is not replaced here.
Ref architect_bake_materials(PyObject* self, Args& a) {
    auto arr = to_array<double>(a, 0, 1);
    const auto w = arr.span();
    if (w.empty()) value_error("bake_materials: wavelengths must be non-empty.");
    RealBuf grid(w.begin(), w.end());
    auto h = architect_class().shared(self);
    // Taken before the bake, while the layers still carry the old names the provider is asked for.
    Snapshot snap = architect_snapshot_of(*h);
    TargetShelf shelf;
    // A copy, because the same grid is passed to the bake and finally moved into the returned
    // provider.
    shelf.grid = grid;
    require_chain_writable(h->chain);
    BakeNameMap names = value_or_raise(corlith::architect_bake_materials(h->chain, grid, snap.provider, shelf));
    Ref map = new_dict();
    for (const auto& [old_name, new_name] : names) dict_set_text(map.get(), old_name, new_name);
    MaterialEntries entries;
    // Specs are moved out of the shelf, which is not used again; should a name repeat, the later
    // entry wins.
    for (auto& [name, spec] : shelf.specs) entries.insert_or_assign(name, MaterialEntry(std::move(spec)));
    Ref provider = dict_provider_class().make(DictProvider(std::move(entries), std::move(grid)));
    return new_tuple({std::move(map), std::move(provider)});
}

// ---------------------------------------------------------------------------
// Global indexing and optimisation entries

Ref architect_global_layer_count(PyObject* self) {
    auto h = architect_class().shared(self);
    // An empty result means the count does not fit, which large repeat counts can cause; it is
    // raised instead of returning a wrapped number.
    auto total = chain_logical_layers(h->chain);
    if (!total) value_error("Corlith_Architect: the chain's number of logical layers overflows; lower a repeat_count.");
    return to_py(static_cast<std::uint64_t>(*total));
}

constexpr ArgSpec kGetAt = arg_spec("Architect", "get_layer_at_global", 1, "global_idx");
Ref architect_get_layer_at_global(PyObject* self, Args& a) {
    const std::size_t g = arch_index_arg(a, 0);
    auto h = architect_class().shared(self);
    const GlobalLocation at = locate_or_raise(h->chain, g);
    // The layer is copied while the temporary read guard lives, until the end of this statement.
    // Setting the thickness of the returned object therefore leaves the chain as it is.
    Layer copy = read_cell(h->chain[at.block].structure)->layer_list[at.local];
    return layer_class().make(std::move(copy));
}

constexpr ArgSpec kMapGlobal = arg_spec("Architect", "map_global_index_to_layer", 1, "global_idx");
// Returns the block number and the position in that block's structure, without touching the layer
// itself.
Ref architect_map_global(PyObject* self, Args& a) {
    const std::size_t g = arch_index_arg(a, 0);
    auto h = architect_class().shared(self);
    const GlobalLocation at = locate_or_raise(h->chain, g);
    return new_tuple({to_py(static_cast<std::uint64_t>(at.block)), to_py(static_cast<std::uint64_t>(at.local))});
}

constexpr ArgSpec kMapSolver = arg_spec("Architect", "map_solver_index_to_layer", 1, "solver_idx");
// Finds which layer produced a row of the solver arrays. The chain is expanded again with default
// draw settings, because one layer may cover several rows and the row spans are known only after
// expansion.
Ref architect_map_solver(PyObject* self, Args& a) {
    const std::size_t idx = arch_index_arg(a, 0);
    auto h = architect_class().shared(self);
    Snapshot snap = architect_snapshot_of(*h);
    GroupValues groups = merged_groups_or_raise(h->chain);
    auto flat = value_or_raise(flatten_chain(h->chain, snap.grid.size()));
    auto expanded = value_or_raise(expand_layers(flat, snap.provider, snap.grid, groups, DrawSpec{}));
    for (const RowSpan& r : expanded.arrays.spans) {
        // Spans include their start and exclude their end: a span from 3 to 6 matches indexes 3, 4
        // and 5. The span's logical number is then located like any chain-wide layer index.
        if (r.start <= idx && idx < r.end) {
            const GlobalLocation at = locate_or_raise(h->chain, r.logical);
            return new_tuple(
                {to_py(static_cast<std::uint64_t>(at.block)), to_py(static_cast<std::uint64_t>(at.local))});
        }
    }
    value_error(fmt::format("Solver index {} out of bounds.", idx));
}

constexpr ArgSpec kInsertAt = arg_spec("Architect", "insert_layer_at_global", 2, "global_idx", "layer");
Ref architect_insert_at(PyObject* self, Args& a) {
    const std::size_t g = arch_index_arg(a, 0);
    // Converted before the architect is borrowed, so an unsuitable argument fails without holding
    // anything. The range check on the index is left to the core call below.
    Layer layer = layer_arg(a[1], "layer");
    auto h = architect_class().shared(self);
    check_status_or_raise(edit_layer_at_global(h->chain, g, std::move(layer)));
    return none();
}

constexpr ArgSpec kSplitAt = arg_spec("Architect", "split_layer_at_global", 1, "global_idx", "split_ratio");
// Replaces one layer by two that share its thickness and copy its other properties. A thickness of
// 100 with ratio 0.25 gives 25 followed by 75 in the structure's layer list.
Ref architect_split_at(PyObject* self, Args& a) {
    const std::size_t g = arch_index_arg(a, 0);
    const double ratio = to_f64_or(a, 1, 0.5);
    // Outside [0, 1] one part would get a negative thickness.
    if (!(ratio >= 0.0 && ratio <= 1.0))
        value_error(fmt::format("split_layer_at_global: split_ratio must lie in [0, 1], got {}.", fmt_plain(ratio)));
    auto h = architect_class().shared(self);
    const GlobalLocation at = locate_or_raise(h->chain, g);
    auto s = write_cell(h->chain[at.block].structure);
    auto& layers = s->layer_list;
    // Copies, not references, since the insertion below may move the vector's storage. The second
    // copy is taken before the first is scaled.
    Layer first = layers[at.local];
    Layer second = first;
    const double d = first.thickness;
    first.thickness = ratio * d;
    second.thickness = (1.0 - ratio) * d;
    // The first part takes the original slot and the second goes right after it, so later layers
    // of this structure move up by one position.
    layers[at.local] = std::move(first);
    layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(at.local) + 1, std::move(second));
    return none();
}

constexpr ArgSpec kDuplicateAt = arg_spec("Architect", "duplicate_layer_at_global", 1, "global_idx");
Ref architect_duplicate_at(PyObject* self, Args& a) {
    const std::size_t g = arch_index_arg(a, 0);
    auto h = architect_class().shared(self);
    const GlobalLocation at = locate_or_raise(h->chain, g);
    auto s = write_cell(h->chain[at.block].structure);
    // A separate object is needed because the insertion shifts the elements of the list it was
    // read from. The copy lands in the original's slot and pushes the original one position up.
    Layer copy = s->layer_list[at.local];
    s->layer_list.insert(s->layer_list.begin() + static_cast<std::ptrdiff_t>(at.local), std::move(copy));
    return none();
}

constexpr ArgSpec kRemoveAt = arg_spec("Architect", "remove_layer_at_global", 1, "global_idx");
// Removes the layer from the shared structure, so it disappears from each block using that cell.
// Nothing here keeps a last layer: the structure may end up empty, and its block stays in the
// chain.
Ref architect_remove_at(PyObject* self, Args& a) {
    const std::size_t g = arch_index_arg(a, 0);
    auto h = architect_class().shared(self);
    const GlobalLocation at = locate_or_raise(h->chain, g);
    auto s = write_cell(h->chain[at.block].structure);
    s->layer_list.erase(s->layer_list.begin() + static_cast<std::ptrdiff_t>(at.local));
    return none();
}

// Single source of the block and layer pairs for the two functions below, which keeps their
// results in the same order.
std::vector<std::pair<std::size_t, std::size_t>> entries_or_raise(const Chain& chain) {
    return value_or_raise(architect_optimization_entries(chain));
}

Ref architect_optimization_entries_py(PyObject* self) {
    auto h = architect_class().shared(self);
    std::vector<Ref> out;
    for (const auto& [b, l] : entries_or_raise(h->chain))
        out.push_back(new_tuple({to_py(static_cast<std::uint64_t>(b)), to_py(static_cast<std::uint64_t>(l))}));
    return new_list(std::move(out));
}

// Returns layer copies in the order of optimization_entries, so item k here belongs to pair k
// there. Changing the thickness of a returned layer does not write back to the chain.
Ref architect_get_optimization_parameters(PyObject* self) {
    auto h = architect_class().shared(self);
    std::vector<Ref> out;
    for (const auto& [b, l] : entries_or_raise(h->chain)) {
        Layer copy = read_cell(h->chain[b].structure)->layer_list[l];
        out.push_back(layer_class().make(std::move(copy)));
    }
    return new_list(std::move(out));
}

constexpr ArgSpec kSetMask = arg_spec("Architect", "set_optimization_mask", 2, "group_name", "mask");
// Checks the whole mask before borrowing the architect, so invalid input leaves the group
// unchanged. Errors from reading the items are reported under the argument name mask.
Ref architect_set_optimization_mask(PyObject* self, Args& a) {
    const std::string name = to_str(a, 0);
    std::vector<std::int32_t> mask;
    try {
        // A Python string is itself a sequence, so it is refused explicitly instead of being read
        // character by character.
        if (PyUnicode_Check(a[1])) throw type_mismatch(a[1], "Sequence");
        for (const Ref& item : sequence_argument_items(a[1])) {
            const std::int64_t v = as_i64(item.get());
            // Tested before narrowing; otherwise 4294967297 would wrap to 1 and pass the binary
            // check below.
            if (v < INT32_MIN || v > INT32_MAX)
                throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
            mask.push_back(static_cast<std::int32_t>(v));
        }
    } catch (PyError& e) {
        throw argument_error("mask", std::move(e));
    }
    // The exact length also protects the later copy, which writes as many entries as the mask has
    // into the group's array.
    if (mask.size() != 7) value_error("optimization_mask must have 7 entries.");
    for (std::int32_t v : mask)
        if (v != 0 && v != 1) value_error("set_optimization_mask: mask must be 7 binary entries (see OptMask).");
    auto h = architect_class().shared(self);
    // Groups that cannot be merged have no single mask to set.
    if (auto merged = merge_block_groups(h->chain); !merged) value_error(merged.error());
    // Searches the structures in chain order and writes to the first one that has the group;
    // reaching the end of the loop means the name is unknown.
    for (const StructureCell& cell : unique_block_structures(h->chain)) {
        auto s = read_cell(cell);
        auto it = s->group_dict.find(name);
        if (it == s->group_dict.end()) continue;
        // The group lives in its own cell, so writing it needs only read access to the structure.
        // Structures sharing that group cell, such as those split off by clone_structure, see the
        // new mask as well.
        auto g = it->second.write();
        std::copy(mask.begin(), mask.end(), g->optimization_mask.begin());
        return none();
    }
    value_error(fmt::format("set_optimization_mask: unknown group '{}'.", name));
}

Ref architect_carried_snapshot_unused(PyObject* self) {
    auto h = architect_class().shared(self);
    return none();
}

// Table entry for methods that take arguments, positionally or by keyword. In the signature
// strings, the part before the double dash is what Python shows as the text signature.
#define ARCH_FAST(name, spec, body, sig) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS, sig}
#define ARCH_NOARGS(name, body, sig) {name, reinterpret_cast<PyCFunction>(CORLITH_NOARGS(body)), METH_NOARGS, sig}
// The static flag lets from_state be called on the class without an instance, so that function
// ignores its first parameter.
#define ARCH_STATIC(name, spec, body, sig) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, sig}

// Python reads this table until the entry with a null name, so new methods go before it. Each
// signature string repeats the defaults by hand and must be changed together with the fallback
// values in the function bodies.
PyMethodDef kArchitectMethods[] = {
    ARCH_FAST("add_structure", kAddStructure, architect_add_structure,
              "add_structure($self, structure, inverted=False, repeat=1, label=\"\", kind=0)\n--\n\n"),
    ARCH_NOARGS("blocks_info", architect_blocks_info,
                "blocks_info($self)\n--\n\nPer-block views for the thin wrapper: (core id, inverted, repeat,\nlabel, "
                "kind). Shells are matched by core id wrapper-side."),
    ARCH_FAST("block_core_id", kBlockIndex, architect_block_core_id,
              "block_core_id($self, index)\n--\n\nCore identity of one block's structure (wrapper shell matching)."),
    ARCH_FAST("clone_structure", kCloneIndex, architect_clone_structure, "clone_structure($self, index)\n--\n\n"),
    ARCH_NOARGS("unique_structures", architect_unique_structures,
                "unique_structures($self)\n--\n\nUnique structures as fresh shells sharing the blocks' cores."),
    ARCH_NOARGS("bake_films", architect_bake_films, "bake_films($self)\n--\n\n"),
    ARCH_FAST("prune_thin_layers", kPrune, architect_prune_thin_layers,
              "prune_thin_layers($self, min_thickness=0.001)\n--\n\n"),
    ARCH_NOARGS("validate", architect_validate, "validate($self)\n--\n\n"),
    ARCH_NOARGS("get_state", architect_get_state, "get_state($self)\n--\n\n"),
    ARCH_STATIC("from_state", kFromState, architect_from_state, "from_state(state, materials=None)\n--\n\n"),
    ARCH_NOARGS("solver_inputs", architect_solver_inputs, "solver_inputs($self)\n--\n\n"),
    ARCH_FAST("error_inputs", kArchErrorInputs, architect_error_inputs, "error_inputs($self, rng=None)\n--\n\n"),
    ARCH_NOARGS("total_sub_layers", architect_total_sub_layers, "total_sub_layers($self)\n--\n\n"),
    ARCH_FAST("bake_materials", kArchBakeMaterials, architect_bake_materials,
              "bake_materials($self, wavelengths)\n--\n\nBake n/k into fresh Table specs: returns (old->new, target "
              "shelf).\nThe thin wrapper pours the new specs back into the carried Python\nprovider (it knows that "
              "provider's concrete type)."),
    ARCH_NOARGS("global_layer_count", architect_global_layer_count, "global_layer_count($self)\n--\n\n"),
    ARCH_FAST("get_layer_at_global", kGetAt, architect_get_layer_at_global,
              "get_layer_at_global($self, global_idx)\n--\n\n"),
    ARCH_FAST("map_global_index_to_layer", kMapGlobal, architect_map_global,
              "map_global_index_to_layer($self, global_idx)\n--\n\n"),
    ARCH_FAST("map_solver_index_to_layer", kMapSolver, architect_map_solver,
              "map_solver_index_to_layer($self, solver_idx)\n--\n\n"),
    ARCH_FAST("insert_layer_at_global", kInsertAt, architect_insert_at,
              "insert_layer_at_global($self, global_idx, layer)\n--\n\n"),
    ARCH_FAST("split_layer_at_global", kSplitAt, architect_split_at,
              "split_layer_at_global($self, global_idx, split_ratio=0.5)\n--\n\n"),
    ARCH_FAST("duplicate_layer_at_global", kDuplicateAt, architect_duplicate_at,
              "duplicate_layer_at_global($self, global_idx)\n--\n\n"),
    ARCH_FAST("remove_layer_at_global", kRemoveAt, architect_remove_at,
              "remove_layer_at_global($self, global_idx)\n--\n\n"),
    ARCH_NOARGS("optimization_entries", architect_optimization_entries_py, "optimization_entries($self)\n--\n\n"),
    ARCH_NOARGS("get_optimization_parameters", architect_get_optimization_parameters,
                "get_optimization_parameters($self)\n--\n\n"),
    ARCH_FAST("set_optimization_mask", kSetMask, architect_set_optimization_mask,
              "set_optimization_mask($self, group_name, mask)\n--\n\n"),
    ARCH_NOARGS("carried_snapshot_unused", architect_carried_snapshot_unused,
                "carried_snapshot_unused($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Defining a setter makes materials assignable from Python; the all-null entry ends the table.
PyGetSetDef kArchitectGetSet[] = {
    {"materials", &getter_entry<architect_get_materials>, &setter_entry<architect_set_materials>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Creation happens entirely in the new slot, with no init slot listed here; the zero entry ends
// the list.
PyType_Slot kArchitectSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kArchNew, architect_new>)},
    {Py_mp_length, reinterpret_cast<void*>(&len_entry<architect_len>)},
    {0, nullptr},
};

}  // namespace

// The class object is a function-local static, built on the first call and shared afterwards. The
// slot, method and property tables it is given have static storage, so they outlive its
// construction.
PyClass<ArchitectValue>& architect_class() {
    static PyClass<ArchitectValue> cls("Architect", "Architect(materials=None)\n--\n\n", ClassKind::ThreadBound,
                                       kArchitectSlots, kArchitectMethods, kArchitectGetSet,
                                       "_corlith::structure::PyArchitect");
    return cls;
}

// Gives code that does not know the value type access to the same class object.
ClassBase& architect_class_base() { return architect_class(); }

// Wraps a chain built in C++ without going through the Python constructor. An empty provider
// reference is accepted and means none is carried.
Ref new_architect_object(Chain chain, Ref materials) {
    return architect_class().make(ArchitectValue{std::move(chain), std::move(materials)});
}

// Stores a new Architect under the fixed key architect, replacing any earlier value there.
void dict_set_architect(PyObject* dict, Chain chain, Ref materials) {
    Ref key = to_py(std::string_view("architect"));
    Ref obj = new_architect_object(std::move(chain), std::move(materials));
    // PyDict_SetItem takes its own references to key and value, so the two local ones are released
    // normally at the end of the function.
    check_status(PyDict_SetItem(dict, key.get(), obj.get()));
}

}  // namespace corlith::py
