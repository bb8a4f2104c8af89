// Structure objects of _structure (a shared cell of layers and group cells
// plus the carried provider), the SolverArrays they expand to, and the bridge
// functions that solve expanded arrays.
#include "structure_py.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/format.hpp"
#include "smatrix.hpp"
#include "smatrix/optics_core.hpp"
#include "structure/expansion.hpp"
#include "structure/validation.hpp"
#include "config/record_io.hpp"
#include "structure/bake.hpp"
#include "structure/state.hpp"

namespace corlith::py {


// An argument left out (null) and None both give an empty map, so structure_new can pass a[1]
// without testing for it. Each Group object is borrowed just long enough to copy its cell handle.
// The copy refers to the same group, so a later edit through that Python object shows in the
// structure too.
GroupMap extract_group_dict(PyObject* obj, const char* param) {
    GroupMap out;
    if (obj == nullptr || obj == Py_None) return out;
    for (auto& [name, group] : extract_group_map_argument(obj, param)) {
        try {
            out.insert_or_assign(name, GroupCell(*group_class().shared(group.get())));
        } catch (PyError& e) {
            // A value of the wrong type fails inside shared(), whose error does not name the
            // argument. It is rethrown under param, the caller's name for the dict.
            throw argument_error(param, std::move(e));
        }
    }
    return out;
}

void dict_set_structure(PyObject* dict, std::string_view key, StructureCell cell, Ref materials) {
    Ref k = to_py(key);
    Ref obj = structure_class().make(PyStructureValue{std::move(cell), std::move(materials)});
    // PyDict_SetItem takes its own references to key and value, so k and obj can release theirs
    // when the function ends.
    check_status(PyDict_SetItem(dict, k.get(), obj.get()));
}

namespace {

// The number is how many leading arguments must be given, here none. The order of the names fixes
// the positions used as a[0], a[1] and a[2] in structure_new.
constexpr ArgSpec kStructNew = arg_spec("Structure", "__new__", 0, "layer_list", "group_dict", "materials");

// All arguments are converted before the object exists, so a bad layer or group leaves nothing
// half built. The layers are copied in, the groups are shared by cell, and the provider is kept as
// a plain reference whose type is not looked at until something takes a snapshot of it.
Ref structure_new(PyTypeObject* type, Args& a) {
    Structure s;
    if (a.has(0) && a[0] != Py_None) {
        std::vector<Ref> items;
        try {
            items = sequence_argument_items(a[0]);
        } catch (PyError& e) {
            throw argument_error("layer_list", std::move(e));
        }
        // Each item goes through layer_arg, so a wrong item anywhere in the sequence is reported
        // as an error in layer_list. The structure gets copies, and later edits to the caller's
        // Layer objects do not reach it.
        for (const Ref& it : items) s.layer_list.push_back(layer_arg(it.get(), "layer_list"));
    }
    s.group_dict = extract_group_dict(a[1], "group_dict");
    PyStructureValue v{StructureCell(std::move(s)), {}};
    if (a.has(2) && a[2] != Py_None) v.materials = Ref::borrow(a[2]);
    // Passing type on lets a Python subclass of Structure get an instance of itself from this
    // constructor.
    return structure_class().make(std::move(v), type);
}

// The temporary read hold lasts to the end of the full expression, so the cell is still held while
// size() is taken.
std::size_t structure_len(PyObject* self) { return read_cell(structure_class().shared(self)->cell)->layer_list.size(); }

std::int64_t struct_index_arg(const Args& a, std::size_t i) { return to_i64(a, i); }

// Returns a copy, so changing the result does not change the structure; replace_layer is the way
// to store it back. With 3 layers, -1 becomes 2, while -4 becomes -1 and is refused. The refusal
// here is a ValueError, whereas remove_layer and replace_layer raise IndexError.
Ref structure_getitem(PyObject* self, PyObject* key) {
    auto h = structure_class().shared(self);
    std::int64_t idx;
    try {
        idx = as_i64(key);
    } catch (PyError& e) {
        // The key is converted before the cell is taken, because turning an object into an integer
        // may run Python code that uses this same structure.
        throw argument_error("idx", std::move(e));
    }
    auto s = read_cell(h->cell);
    const auto n = static_cast<std::int64_t>(s->layer_list.size());
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) value_error("layer index out of range");
    Layer copy = s->layer_list[static_cast<std::size_t>(idx)];
    return layer_class().make(std::move(copy));
}

// Builds a new list of new Layer objects in layer order. The caller must keep its read hold for
// the whole call, since s is walked by reference.
Ref layers_list(const Structure& s) {
    std::vector<Ref> items;
    for (const Layer& l : s.layer_list) {
        Layer copy = l;
        items.push_back(layer_class().make(std::move(copy)));
    }
    return new_list(std::move(items));
}

// The iterator runs over a list built once at the start. Layers added or removed during the loop
// are therefore not seen by it, and no hold on the cell outlasts this call.
Ref structure_iter(PyObject* self) {
    auto h = structure_class().shared(self);
    Ref list = layers_list(*read_cell(h->cell));
    return check(PyObject_GetIter(list.get()));
}
Ref structure_layer_list(PyObject* self) {
    auto h = structure_class().shared(self);
    return layers_list(*read_cell(h->cell));
}

// In these specs the number counts the required leading arguments. A name beyond that count is
// optional, like rng in error_inputs with its count of 0.
constexpr ArgSpec kAppend = arg_spec("Structure", "append_layer", 1, "layer");
constexpr ArgSpec kInsert = arg_spec("Structure", "insert_layer", 2, "index", "layer");
constexpr ArgSpec kRemove = arg_spec("Structure", "remove_layer", 1, "index");
constexpr ArgSpec kReplace = arg_spec("Structure", "replace_layer", 2, "index", "layer");
constexpr ArgSpec kInsertGroup = arg_spec("Structure", "insert_group", 2, "name", "group");
constexpr ArgSpec kGroupFor = arg_spec("Structure", "get_group_for_material", 1, "material_name");
constexpr ArgSpec kSetOptMask = arg_spec("Structure", "set_optimization_mask", 2, "group_name", "mask");
constexpr ArgSpec kReplaceMat = arg_spec("Structure", "replace_material", 2, "old", "new");
constexpr ArgSpec kSetSilent = arg_spec("Structure", "set_materials_silent", 1, "value");
constexpr ArgSpec kStructErrorInputs = arg_spec("Structure", "error_inputs", 0, "rng");

Ref structure_append(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    Layer l = layer_arg(a[0], "layer");
    // The layer is converted before the write hold begins, so a bad argument fails with the
    // structure untouched. The hold ends with this statement.
    write_cell(h->cell)->layer_list.push_back(std::move(l));
    return none();
}
Ref structure_insert(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    std::int64_t idx = struct_index_arg(a, 0);
    Layer l = layer_arg(a[1], "layer");
    auto s = write_cell(h->cell);
    const auto n = static_cast<std::int64_t>(s->layer_list.size());
    if (idx < 0) idx += n;
    // Clamping follows the addition of n, so no index is refused. With 3 layers, -1 becomes 2 and
    // inserts before the last layer, -10 becomes -7 and then 0, and 9 becomes 3, which appends.
    idx = std::clamp<std::int64_t>(idx, 0, n);
    s->layer_list.insert(s->layer_list.begin() + idx, std::move(l));
    return none();
}
Ref structure_remove(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    // The index is kept as the caller gave it, so that the error can quote -4 and not the shifted
    // -1.
    const std::int64_t given = struct_index_arg(a, 0);
    Layer out;
    {
        auto s = write_cell(h->cell);
        const auto n = static_cast<std::int64_t>(s->layer_list.size());
        const std::int64_t idx = given < 0 ? given + n : given;
        if (idx < 0 || idx >= n)
            throw PyError(PyExc_IndexError, fmt::format("remove_layer: index {} out of bounds ({} layers)", given, n));
        // The layer is moved out first and the emptied slot erased after it. The enclosing block
        // then ends the write hold, so the Python object for the result is made with the cell
        // free.
        out = std::move(s->layer_list[static_cast<std::size_t>(idx)]);
        s->layer_list.erase(s->layer_list.begin() + idx);
    }
    return layer_class().make(std::move(out));
}
Ref structure_replace(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    const std::int64_t given = struct_index_arg(a, 0);
    Layer l = layer_arg(a[1], "layer");
    auto s = write_cell(h->cell);
    const auto n = static_cast<std::int64_t>(s->layer_list.size());
    // Index rules are those of remove_layer: negatives count from the end once, and anything still
    // outside 0 to n-1 is an IndexError. Nothing is clamped, unlike in insert_layer, since there
    // must be an existing layer to overwrite.
    const std::int64_t idx = given < 0 ? given + n : given;
    if (idx < 0 || idx >= n)
        throw PyError(PyExc_IndexError, fmt::format("replace_layer: index {} out of bounds ({} layers)", given, n));
    s->layer_list[static_cast<std::size_t>(idx)] = std::move(l);
    return none();
}
// The group is stored by its cell and not by value, so the caller's Group object and the structure
// go on sharing it. A group already under that name is replaced in this structure only; other
// holders of the old cell keep it.
Ref structure_insert_group(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    std::string name = to_str(a, 0);
    GroupCell cell = [&] {
        try {
            return *group_class().shared(a[1]);
        } catch (PyError& e) {
            throw argument_error("group", std::move(e));
        }
    }();
    write_cell(h->cell)->group_dict.insert_or_assign(std::move(name), std::move(cell));
    return none();
}
Ref structure_group_for(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    std::string name = to_str(a, 0);
    // The lookup yields a Group by value, which is then wrapped in a cell of its own. Edits to the
    // returned object do not reach the structure unless it is put back with insert_group.
    Group g = group_for_material(read_cell(h->cell)->group_dict, name);
    return group_class().make(GroupCell(std::move(g)));
}
// All checks come before the single write at the end, so a refused mask leaves the group as it
// was. The sequence is read out fully before the cell is taken, because item conversion may run
// Python code.
Ref structure_set_opt_mask(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    std::string name = to_str(a, 0);
    std::vector<std::int32_t> mask;
    try {
        for (const Ref& it : sequence_argument_items(a[1])) {
            const std::int64_t x = as_i64(it.get());
            if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
                throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
            mask.push_back(static_cast<std::int32_t>(x));
        }
    } catch (PyError& e) {
        throw argument_error("mask", std::move(e));
    }
    // The length must be settled here, since the copy at the end writes mask.size() entries into
    // the group's mask without a bound of its own.
    if (mask.size() != 7) value_error("optimization_mask must have 7 entries.");
    auto s = write_cell(h->cell);
    for (std::int32_t m : mask)
        if (static_cast<std::uint32_t>(m) > 1)
            value_error("set_optimization_mask: mask must be 7 binary entries (see OptMask).");
    auto it = s->group_dict.find(name);
    if (it == s->group_dict.end()) value_error(fmt::format("set_optimization_mask: unknown group '{}'.", name));
    // The group has its own cell, held for writing inside the hold on the structure. Since clones
    // share group cells, the new mask also shows in each structure and Group object on this cell.
    auto g = it->second.write();
    std::copy(mask.begin(), mask.end(), g->optimization_mask.begin());
    return none();
}
// Renames the material in every layer that matches exactly and returns how many matched. Layers
// are counted even when old and new are the same name. The keys of group_dict are not touched, so
// a group stored under the old name stays there.
Ref structure_replace_material(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    std::string old_name = to_str(a, 0);
    std::string new_name = to_str(a, 1);
    std::uint64_t changed = 0;
    auto s = write_cell(h->cell);
    for (Layer& l : s->layer_list)
        if (l.material_name == old_name) {
            l.material_name = new_name;
            ++changed;
        }
    return to_py(changed);
}
// Layers are copied by value and the provider reference is carried over. After a clone,
// append_layer on one structure leaves the other alone, but set_optimization_mask on one changes
// both, because the group is common to them.
Ref structure_clone(PyObject* self) {
    auto h = structure_class().shared(self);
    Structure copy;
    {
        auto s = read_cell(h->cell);
        copy.layer_list = s->layer_list;
        copy.group_dict = s->group_dict;  // the same group cells, shared
    }
    // The read hold on the source has ended by now, so the new object is created with no cell in
    // use.
    return structure_class().make(PyStructureValue{StructureCell(std::move(copy)), h->materials});
}
// The number is made from the cell's identity, not from the Python object. Two Structure objects
// on one cell report the same value, and a clone, having a new cell, reports another. It is
// meaningful for comparison only while the cells compared are alive.
Ref structure_core_id(PyObject* self) {
    auto h = structure_class().shared(self);
    return to_py(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h->cell.id())));
}
Ref structure_get_materials(PyObject* self) {
    auto h = structure_class().shared(self);
    return h->materials ? h->materials : none();
}
// The warning is for replacing one provider by a different object or by None. Setting the first
// provider, or the same object again, is silent. It is sent before the store, so an exception
// raised out of it leaves the old provider in place.
void structure_set_materials(PyObject* self, PyObject* v) {
    auto h = structure_class().exclusive(self);
    if (h->materials && h->materials.get() != v)
        emit_warnings("Corlith_Structure",
                      {"overwriting the material provider; same names may now resolve differently."});
    h->materials = v == Py_None ? Ref() : Ref::borrow(v);
}
// Stores just as the materials setter does, with None clearing the provider, but sends no warning
// when one is overwritten.
Ref structure_set_materials_silent(PyObject* self, Args& a) {
    auto h = structure_class().exclusive(self);
    h->materials = a[0] == Py_None ? Ref() : Ref::borrow(a[0]);
    return none();
}
// The dict is new on every access, so adding or deleting keys in it does not change the structure.
// The Group objects in it sit on the structure's own cells, so edits to those do.
Ref structure_group_dict(PyObject* self) {
    auto h = structure_class().shared(self);
    Ref d = new_dict();
    auto s = read_cell(h->cell);
    for (const auto& [key, cell] : s->group_dict) dict_set_group(d.get(), key, cell);
    return d;
}

// ---- expansion ------------------------------------------------------------------

// The names are copied out and the cell released before a provider is asked
// for them: a provider's Python code may use this very structure meanwhile.
std::vector<std::string> layer_names(const Structure& s) {
    std::vector<std::string> names;
    names.reserve(s.layer_list.size());
    // Names follow the layer order and repeat when layers share a material: layers of A, B, A give
    // three entries.
    for (const Layer& l : s.layer_list) names.push_back(l.material_name);
    return names;
}

// Work goes from Python to plain data and back. The provider is copied into an engine snapshot,
// the layers and groups are validated and copied under one read hold, the expansion runs on those
// copies without the lock, and the outcome is turned into a SolverArrays object or an exception.
Ref expand(PyObject* self, const DrawSpec& draw) {
    auto h = structure_class().shared(self);
    std::vector<std::string> names = layer_names(*read_cell(h->cell));
    if (!h->materials) value_error("No material provider set.");
    // A Python provider is called here, with the lock held, and never again.
    DictProvider snap = snapshot_provider(h->materials.get(), names);
    RealBuf grid = resolve_provider_grid(snap);
    std::vector<FlatLayer> layers;
    GroupValues groups;
    {
        // The cell is read again, because the provider's code ran after the names were taken. One
        // hold covers both the checks and the copies, so the rows that were validated are the rows
        // that get expanded. A warning hook that tries to change this structure meanwhile gets the
        // "Already borrowed" error.
        auto s = read_cell(h->cell);
        std::vector<ValidationIssue> issues = structure_nominal_rows(*s, &snap);
        // Errors among the findings raise here, before any warning is sent and before any
        // expansion starts. What comes back on success is the warning texts alone.
        std::vector<std::string> warnings = value_or_raise(check_structure_issues(issues));
        emit_warnings("Corlith_Structure", warnings);
        layers.reserve(s->layer_list.size());
        for (const Layer& l : s->layer_list) layers.push_back(FlatLayer{l, false});
        // Groups live in cells that other objects may change, so their values are copied out here.
        // The part that runs without the lock then reads no cell at all.
        groups = snapshot_groups(s->group_dict);
    }
    // Other Python threads may run during this call, so the lambda uses local engine data only and
    // must not touch a Python object. A failure comes back as a Result and is raised by
    // value_or_raise below, once the lock is held again.
    Result<SolverArrays> arrays = run_without_lock(
        [&] { return expand_to_solver_arrays(layers, snap, std::span<const double>(grid), groups, draw); });
    return solver_arrays_class().make(value_or_raise(std::move(arrays)));
}

// The two public expansions differ only in their DrawSpec: this one gives no seed and false,
// error_inputs gives the caller's optional seed and true.
Ref structure_solver_inputs(PyObject* self) { return expand(self, DrawSpec{std::nullopt, false}); }
Ref structure_error_inputs(PyObject* self, Args& a) {
    {
        auto h = structure_class().shared(self);  // thread and type before the seed
    }
    const std::optional<std::uint64_t> seed = to_opt_u64(a, 0);
    return expand(self, DrawSpec{seed, true});
}
// Works without a provider too: the engine then gets a null provider and an empty grid. Unlike
// expand, it neither validates the structure nor sends warnings.
Ref structure_total_sub_layers(PyObject* self) {
    auto h = structure_class().shared(self);
    std::optional<DictProvider> snap;
    RealBuf grid;
    if (h->materials) {
        std::vector<std::string> names = layer_names(*read_cell(h->cell));
        snap = snapshot_provider(h->materials.get(), names);
        // A count does not require a grid, so a failure to resolve one falls back to an empty
        // grid. The provider snapshot is taken outside this try, and its errors still reach the
        // caller.
        try {
            grid = resolve_provider_grid(*snap);
        } catch (PyError&) {
            grid = RealBuf();
        }
    }
    auto s = read_cell(h->cell);
    // The call takes a Structure, so it picks the engine function of the same name. The binding
    // takes a PyObject*, so this is not recursion.
    return to_py(static_cast<std::uint64_t>(
        structure_total_sub_layers(*s, snap ? &*snap : nullptr, std::span<const double>(grid))));
}
// Only the positions are handed to Python; the layer paired with each one is dropped. The entries
// come from the engine function of the same name, chosen by its Structure argument.
Ref structure_optimization_entries(PyObject* self) {
    auto h = structure_class().shared(self);
    std::vector<Ref> out;
    for (const auto& [pos, layer] : structure_optimization_entries(*read_cell(h->cell)))
        out.push_back(to_py(static_cast<std::uint64_t>(pos)));
    return new_list(std::move(out));
}

// ---- state, validation, baking, single-rule functions ----------------------------


std::string finding_text(const ValidationIssue& i) { return i.warning ? "warning: " + i.message : i.message; }

// Runs the same checks as expand but returns the findings as text and does not raise for them.
// Warnings carry the prefix "warning: ", errors have none, and an empty list means there were no
// findings. Without a provider the checks run with a null one.
Ref structure_validate(PyObject* self) {
    auto h = structure_class().shared(self);
    std::optional<DictProvider> snap;
    if (h->materials) {
        std::vector<std::string> names = layer_names(*read_cell(h->cell));
        snap = snapshot_provider(h->materials.get(), names);
    }
    std::vector<ValidationIssue> issues = structure_nominal_rows(*read_cell(h->cell), snap ? &*snap : nullptr);
    std::vector<Ref> out;
    // The string from finding_text is a temporary that lives to the end of this statement, so the
    // view on it stays valid while to_py reads it.
    for (const ValidationIssue& i : issues) out.push_back(to_py(std::string_view(finding_text(i))));
    return new_list(std::move(out));
}

// The state is built from the layers and groups only. The carried provider is not part of it,
// which is why from_state takes materials as a separate argument. The read hold ends once doc is
// built, before any Python object is made from it.
Ref structure_get_state(PyObject* self) {
    auto h = structure_class().shared(self);
    Json doc = structure_to_state(*read_cell(h->cell));
    return json_to_python(doc);
}

// Registered as a static method, so the first parameter is unused. The dict is converted and
// parsed in full before an object is made, and a state the engine refuses raises without leaving a
// partial Structure.
Ref structure_from_state_py(PyObject*, Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("state", type_mismatch(a[0], "PyDict"));
    Ref materials = a.has(1) && a[1] != Py_None ? Ref::borrow(a[1]) : Ref();
    Json doc = python_to_json(a[0]);
    Structure s = value_or_raise(corlith::structure_from_state(doc));
    return structure_class().make(PyStructureValue{StructureCell(std::move(s)), std::move(materials)});
}

Ref structure_bake_films_py(PyObject* self) {
    auto h = structure_class().shared(self);
    // No provider is asked for anything here, so a single write hold can cover the whole bake.
    // bake_materials has to split its holds because it calls a provider.
    auto s = write_cell(h->cell);
    return to_py(static_cast<std::uint64_t>(value_or_raise(structure_bake_films(*s))));
}

// The order matters: the wavelengths are checked and copied, the provider is called with the cell
// free, and only then is the cell taken for writing. The provider carried by this object is left
// as it was; the new specs are returned to the caller in a provider of their own.
Ref structure_bake_materials_py(PyObject* self, Args& a) {
    auto h = structure_class().shared(self);
    ArrayArg<double> wl = to_array<double>(a, 0, 1);
    if (wl.size() == 0) value_error("bake_materials: wavelengths must be non-empty.");
    if (!wl.block_ok()) throw not_contiguous_error();
    // The grid is copied because the provider's Python code runs next and could change the
    // caller's array. The same values must serve the whole bake.
    RealBuf grid = wl.copy();
    if (!h->materials) value_error("bake_materials: no material provider set.");
    std::vector<std::string> names_used = layer_names(*read_cell(h->cell));
    DictProvider snap = snapshot_provider(h->materials.get(), names_used);
    TargetShelf shelf;
    BakeNameMap names;
    {
        // The hold spans just the engine call. The dict and the provider are built from names and
        // shelf afterwards, when the structure can be used again.
        auto s = write_cell(h->cell);
        names = value_or_raise(structure_bake_materials(*s, std::span<const double>(grid), snap, shelf));
    }
    Ref map = new_dict();
    for (const auto& [o, n] : names) dict_set(map.get(), o, to_py(std::string_view(n)));
    MaterialEntries entries;
    // The specs are moved out of the shelf, so after this loop only shelf.grid is still used, and
    // it is moved on the next line.
    for (auto& [name, spec] : shelf.specs) entries.insert_or_assign(name, MaterialEntry(std::move(spec)));
    Ref provider = dict_provider_class().make(DictProvider(std::move(entries), std::move(shelf.grid)));
    return new_tuple({std::move(map), std::move(provider)});
}

constexpr ArgSpec kStructFromState = arg_spec("Structure", "from_state", 1, "state", "materials");
constexpr ArgSpec kStructBakeMaterials = arg_spec("Structure", "bake_materials", 1, "wavelengths");

constexpr ArgSpec kApplyError = arg_spec(nullptr, "apply_error", 3, "value", "error_type", "params", "seed");
constexpr ArgSpec kCheckSchema = arg_spec(nullptr, "check_schema_version", 2, "state", "what");

// Arguments are converted and checked before any random number is drawn, so a refused call does
// not advance the thread's generator.
Ref apply_error(PyObject*, Args& a) {
    const double value = to_f64(a, 0);
    const std::int32_t code = to_i32(a, 1);
    if (!PyDict_Check(a[2])) throw argument_error("params", type_mismatch(a[2], "PyDict"));
    const std::optional<std::uint64_t> seed = to_opt_u64(a, 3);
    const ErrorType t = value_or_raise(error_type_from_int(code));
    Json v = python_to_json(a[2]);
    Result<ErrorParams> p = error_params_from_value(v);
    if (!p) value_error(fmt::format("apply_error: malformed params ({})", p.error()));
    if (seed) {
        // A seeded call starts a new generator each time, so the same seed and arguments give the
        // same value. Without a seed the thread's generator moves on from call to call and results
        // differ.
        ChaCha12Rng rng = ChaCha12Rng::from_seed(*seed);
        return to_py(draw_error(value, t, *p, rng));
    }
    return to_py(draw_error(value, t, *p, thread_rng()));
}

Ref check_schema_version_py(PyObject*, Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("state", type_mismatch(a[0], "PyDict"));
    const std::string what = to_str(a, 1);
    Ref key = to_py(std::string_view("schema_version"));
    // PyObject_GetItem is used, not the direct dict lookup, so a dict subclass with its own
    // __getitem__ or __missing__ is respected. A KeyError counts as a missing tag, the same as
    // None; any other exception is passed on.
    Ref v = Ref::steal(PyObject_GetItem(a[0], key.get()));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError::fetch();
        PyErr_Clear();
    }
    if (!v || v.get() == Py_None) value_error(fmt::format("{}: missing schema_version tag (malformed state).", what));
    std::uint64_t version = 0;
    // In Python bool is a subclass of int, so True would pass PyLong_Check and be read as version
    // 1. It has to be ruled out by name.
    bool ok = PyLong_Check(v.get()) && !PyBool_Check(v.get());
    if (ok) {
        version = PyLong_AsUnsignedLongLong(v.get());
        // The failure value of the conversion is also a valid number, so only the pending
        // exception tells them apart. A negative such as -1, or anything of 2**64 and up, ends
        // here; it is cleared and reported with the same text as a non-integer.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
        }
    }
    // The version must also fit 32 bits: 4294967295 goes on to the engine check, 4294967296 is
    // refused here.
    if (!ok || version > 4294967295ULL) value_error(fmt::format("{}: schema_version must be an integer.", what));
    // The engine check receives a small document holding just the tag, so the rest of the state,
    // which may be large, is not converted.
    Json doc = Json::object();
    doc["schema_version"] = version;
    if (Status s = check_schema_version(doc, what); !s) value_error(s.error());
    return none();
}


// Length is filled in for both the mapping and the sequence protocol, so PyMapping_Size and
// PySequence_Size both work. The zero entry ends the table for CPython.
PyType_Slot kStructSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kStructNew, structure_new>)},
    {Py_mp_length, reinterpret_cast<void*>(&len_entry<structure_len>)},
    {Py_sq_length, reinterpret_cast<void*>(&len_entry<structure_len>)},
    CORLITH_GETITEM_SLOTS(structure_getitem),
    {Py_tp_iter, reinterpret_cast<void*>(&iter_entry<structure_iter>)},
    {0, nullptr},
};

// The text before "--" in each docstring is what CPython exposes as the signature, so it must be
// kept in step with the matching ArgSpec. The flags must likewise fit the entry macro: METH_NOARGS
// with CORLITH_NOARGS, fastcall with keywords for the rest.
PyMethodDef kStructMethods[] = {
    {"append_layer", CORLITH_FASTCALL(kAppend, structure_append), METH_FASTCALL | METH_KEYWORDS,
     "append_layer($self, layer)\n--\n\nAppend a copy of `layer` (the wrapper's merge path)."},
    {"insert_layer", CORLITH_FASTCALL(kInsert, structure_insert), METH_FASTCALL | METH_KEYWORDS,
     "insert_layer($self, index, layer)\n--\n\nInsert a layer at `index` (list semantics: negatives count back,\n"
     "out-of-range clamps \xe2\x80\x94 mirrors the legacy `list.insert`)."},
    {"remove_layer", CORLITH_FASTCALL(kRemove, structure_remove), METH_FASTCALL | METH_KEYWORDS,
     "remove_layer($self, index)\n--\n\nRemove + return the layer at `index` (negatives ok; IndexError)."},
    {"replace_layer", CORLITH_FASTCALL(kReplace, structure_replace), METH_FASTCALL | METH_KEYWORDS,
     "replace_layer($self, index, layer)\n--\n\nReplace the layer at `index` (negatives ok; IndexError)."},
    {"insert_group", CORLITH_FASTCALL(kInsertGroup, structure_insert_group), METH_FASTCALL | METH_KEYWORDS,
     "insert_group($self, name, group)\n--\n\nInsert/replace a group (wrapper merge path)."},
    {"get_group_for_material", CORLITH_FASTCALL(kGroupFor, structure_group_for), METH_FASTCALL | METH_KEYWORDS,
     "get_group_for_material($self, material_name)\n--\n\nIndependent group copy (default identity when unlisted)."},
    {"set_optimization_mask", CORLITH_FASTCALL(kSetOptMask, structure_set_opt_mask), METH_FASTCALL | METH_KEYWORDS,
     "set_optimization_mask($self, group_name, mask)\n--\n\n"},
    {"replace_material", CORLITH_FASTCALL(kReplaceMat, structure_replace_material), METH_FASTCALL | METH_KEYWORDS,
     "replace_material($self, old, new)\n--\n\n"},
    {"clone", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_clone)), METH_NOARGS, "clone($self)\n--\n\n"},
    {"core_id", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_core_id)), METH_NOARGS,
     "core_id($self)\n--\n\nCore identity (wrapper shell matching across clone boundaries)."},
    {"set_materials_silent", CORLITH_FASTCALL(kSetSilent, structure_set_materials_silent),
     METH_FASTCALL | METH_KEYWORDS, "set_materials_silent($self, value)\n--\n\n"},
    {"solver_inputs", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_solver_inputs)), METH_NOARGS,
     "solver_inputs($self)\n--\n\n"},
    {"error_inputs", CORLITH_FASTCALL(kStructErrorInputs, structure_error_inputs), METH_FASTCALL | METH_KEYWORDS,
     "error_inputs($self, rng=None)\n--\n\n"},
    {"total_sub_layers", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_total_sub_layers)), METH_NOARGS,
     "total_sub_layers($self)\n--\n\n"},
    {"optimization_entries", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_optimization_entries)),
     METH_NOARGS, "optimization_entries($self)\n--\n\n"},
    {"validate", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_validate)), METH_NOARGS,
     "validate($self)\n--\n\n"},
    {"get_state", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_get_state)), METH_NOARGS,
     "get_state($self)\n--\n\n"},
    {"from_state", CORLITH_FASTCALL(kStructFromState, structure_from_state_py), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_state(state, materials=None)\n--\n\n"},
    {"bake_films", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(structure_bake_films_py)), METH_NOARGS,
     "bake_films($self)\n--\n\n"},
    {"bake_materials", CORLITH_FASTCALL(kStructBakeMaterials, structure_bake_materials_py), METH_FASTCALL | METH_KEYWORDS,
     "bake_materials($self, wavelengths)\n--\n\nBake n/k into fresh Table specs: returns (old->new, target shelf).\n"
     "The thin wrapper pours the new specs back into the carried Python\nprovider (it knows that provider's concrete "
     "type)."},
    {nullptr, nullptr, 0, nullptr},
};

// Only materials has a setter. Assigning to group_dict or layer_list raises AttributeError, and
// since both getters return new containers, appending to s.layer_list has no effect on the
// structure.
PyGetSetDef kStructGetSet[] = {
    {"materials", &getter_entry<structure_get_materials>, &setter_entry<structure_set_materials>, nullptr, nullptr},
    {"group_dict", &getter_entry<structure_group_dict>, nullptr, nullptr, nullptr},
    {"layer_list", &getter_entry<structure_layer_list>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- SolverArrays ---------------------------------------------------------------

template <class T, class Src>
Ref copy_out(const Src& src) {
    // Every access to such an attribute builds a new array, so writing to the result does not
    // alter the SolverArrays. The cast sets the element type Python sees, for example 32-bit
    // integers for rough_types.
    Buffer<T> b(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) b[i] = static_cast<T>(src[i]);
    return take_array<T>(std::move(b));
}

Ref sa_n_rows(PyObject* self) { return to_py(static_cast<std::uint64_t>(solver_arrays_class().shared(self)->n_rows())); }
// The temporary borrow lasts until the full expression ends, so the member passed by reference
// stays valid while it is copied.
Ref sa_thicknesses(PyObject* self) { return copy_out<double>(solver_arrays_class().shared(self)->thicknesses); }
Ref sa_rough_vals(PyObject* self) { return copy_out<double>(solver_arrays_class().shared(self)->rough_vals); }
Ref sa_rough_types(PyObject* self) { return copy_out<std::int32_t>(solver_arrays_class().shared(self)->rough_types); }
Ref sa_flags(PyObject* self) {
    auto sa = solver_arrays_class().shared(self);
    Buffer<std::uint8_t> b(sa->incoherent_flags.size());
    // NumPy stores a bool as one byte that must be 0 or 1, so each flag is reduced to exactly
    // those values.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = sa->incoherent_flags[i] ? 1 : 0;
    const auto n = static_cast<Py_ssize_t>(b.size());
    return take_bool_array(std::move(b), {n});
}
// The flat buffer is row-major, one row per layer and one column per wavelength. With 3 rows and 2
// wavelengths there are 6 values, and row 2 at wavelength 1 is element 2*2+1 = 5.
Ref sa_indices(PyObject* self) {
    auto sa = solver_arrays_class().shared(self);
    ComplexBuf b(sa->indices.size());
    std::copy(sa->indices.begin(), sa->indices.end(), b.begin());
    const auto rows = static_cast<Py_ssize_t>(sa->n_rows());
    const auto nw = static_cast<Py_ssize_t>(sa->n_wavelengths);
    return take_array<cplx>(std::move(b), {rows, nw});
}

PyGetSetDef kSaGetSet[] = {
    {"n_rows", &getter_entry<sa_n_rows>, nullptr, nullptr, nullptr},
    {"thicknesses", &getter_entry<sa_thicknesses>, nullptr, nullptr, nullptr},
    {"indices", &getter_entry<sa_indices>, nullptr, nullptr, nullptr},
    {"incoherent_flags", &getter_entry<sa_flags>, nullptr, nullptr, nullptr},
    {"rough_types", &getter_entry<sa_rough_types>, nullptr, nullptr, nullptr},
    {"rough_vals", &getter_entry<sa_rough_vals>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// SolverArrays adds no slots or methods, only getters; each table here holds just its end marker.
PyType_Slot kSaSlots[] = {{0, nullptr}};
PyMethodDef kSaMethods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- bridge functions ---------------------------------------------------------------

namespace {

constexpr ArgSpec kSolveArrays = arg_spec(nullptr, "solve_arrays_fn", 4, "sa", "wavelengths", "angles", "requested",
                                          "radians", "coherence_mode");
constexpr ArgSpec kGridsEqual = arg_spec(nullptr, "grids_equal", 2, "a", "b");
constexpr ArgSpec kAssertGrid = arg_spec(nullptr, "assert_provider_grid", 3, "grid", "wavelengths", "what");

// Appended to the thin-layer warning in solve_arrays_fn, once for every row that triggers it.
constexpr const char* kThinNote =
    "An incoherent flag says the layer destroys the phase relation between its two surfaces, which needs the "
    "path-length spread across it to exceed the source coherence length L_C = lambda^2 / delta_lambda. A layer "
    "this thin does not, for any source anyone owns. The flag is honoured regardless -- the block sweep splits the "
    "stack wherever it is set, and the split alone changes the answer: a ZERO-thickness flagged layer still "
    "decoheres (measured Rs 0.193432 -> 0.109790), because the join breaks the p-s phase relation whatever the "
    "thickness. Frustrated total internal reflection is the case that bites: a 200 nm flagged air gap past the "
    "critical angle comes back R = 1.000000 exactly -- the thick limit, unconditionally -- where the coherent stack "
    "gives R = 0.763. In practice substrates go incoherent above roughly 50-100 um in the UV-VIS-NIR; below that, "
    "clear the flag and let the layer interfere. This is a warning, not an error: the thin incoherent limit is a "
    "legitimate thing to ask for, as long as it is what you meant to ask for.";
// Closes the ValueError that solve_arrays_fn raises for a cross-channel request in mode 0 on a
// stack with flagged interior layers. It explains a refusal, not a warning.
constexpr const char* kModeANote =
    "Mode A (front_block) takes the p-s cross channel from the FIRST coherent block alone, while the intensities "
    "are totals over every incoherent echo: those are two different stacks, so Delta, DOP, S2/S3, the retardance "
    "and the raw cross terms are not the Stokes vector of the stack that was solved. DOP_R comes back as "
    "|rs_c|^2/Rs instead of 1 for a stack that does not depolarize, and Delta can be tens of degrees out at oblique "
    "incidence. The transmitted cross term is a third object again: a product of per-block t_p*conj(t_s) across "
    "the joins, with no multiple-bounce series. The intensities themselves (Rs, Rp, Ts, Tp, A) are unaffected and "
    "correct. Pass coherence_mode=1 (coherency_matrix) for a cross channel that cascades with the echoes; it "
    "agrees with mode 0 bit-for-bit on the intensities.";

// Checks the shapes, gathers warnings about doubtful stacks, builds a solver and runs it. The
// warnings are returned beside the result and not sent from here, so the caller decides how to
// show them. When an exception is raised, the warnings gathered so far are lost with it.
Ref solve_arrays_fn(PyObject*, Args& a) {
    Shared<SolverArrays> sa;
    try {
        sa = solver_arrays_class().shared(a[0]);
    } catch (PyError& e) {
        throw argument_error("sa", std::move(e));
    }
    ArrayArg<double> wl_arr = to_array<double>(a, 1, 1);
    ArrayArg<double> an_arr = to_array<double>(a, 2, 1);
    const std::uint64_t requested = to_u64(a, 3);
    const bool radians = to_bool_or(a, 4, false);
    const std::int32_t mode = to_i32_or(a, 5, 0);
    // For an empty array the span is made directly, without asking the array for its memory.
    std::span<const double> wl = wl_arr.size() ? wl_arr.span() : std::span<const double>();
    std::span<const double> an = an_arr.size() ? an_arr.span() : std::span<const double>();
    const SolverArrays& s = *sa;
    const std::size_t rows = s.thicknesses.size();
    const std::size_t nw = wl.size();
    // Counts are all that is compared: 4 rows and 3 wavelengths need 12 index values. A different
    // grid with the same number of points passes, and comparing the values is the work of
    // assert_provider_grid. The check must come before the loops below, which index with nw.
    if (s.indices.size() != rows * nw)
        value_error(fmt::format("solve_arrays: provider grid mismatch: solver arrays vs {} layers x {} wavelengths.",
                                rows, nw));
    std::vector<std::string> warnings;
    // The test on rows comes first, so that thicknesses[0] and thicknesses[rows - 1] are not read
    // on an empty or single-row stack.
    if (rows >= 2 && (s.thicknesses[0] != 0.0 || s.thicknesses[rows - 1] != 0.0))
        warnings.emplace_back("solve_arrays: first/last thickness is not 0 (ambient/substrate convention); the "
                              "engine treats row 0/last as half-spaces.");
    std::vector<std::int32_t> flags(rows);
    for (std::size_t i = 0; i < rows; ++i) flags[i] = s.incoherent_flags[i];
    if (rows >= 2 && (flags[0] != 0 || flags[rows - 1] != 0))
        warnings.emplace_back(
            "solve_arrays: an incoherent flag on row 0 or the last row has no effect; those are half-spaces, and the "
            "block sweep never consults their flags. A thick substrate is modelled as an interior layer with a real "
            "thickness, flagged, between the film stack and the exit medium.");
    // Flags matter only on interior rows, and the first and last row are not interior. With fewer
    // than 3 rows there is nothing for either check below to look at.
    if (rows >= 3) {
        // The shortest wavelength is used because a given optical thickness spans the most
        // wavelengths there. For a constant index, a layer that is thin at this point is thin over
        // the whole grid.
        double wl_min = std::numeric_limits<double>::infinity();
        for (double w : wl)
            if (!std::isnan(w) && w < wl_min) wl_min = w;
        if (nw >= 1) {
            // k is the column of the shortest wavelength, and the grid need not be sorted. For
            // 500, 400, 600 the minimum is 400 and k is 1, so row 2 reads indices[2*3 + 1].
            std::size_t k = 0;
            for (std::size_t i = 0; i < nw; ++i)
                if (wl[i] == wl_min) {
                    k = i;
                    break;
                }
            for (std::size_t j = 1; j + 1 < rows; ++j) {
                const double d = s.thicknesses[j];
                // Written as !(d > 0.0) so that a NaN thickness is skipped along with zero and
                // negative ones.
                if (flags[j] == 0 || !(d > 0.0)) continue;
                const double nd = d * s.indices[j * nw + k].real();
                if (nd > 0.0 && nd < 5.0 * wl_min) {
                    // This is the bandwidth at which the coherence length lambda^2 / delta_lambda
                    // equals the round trip 2*n*d. For d = 100, n = 1.5 and a wavelength of 400,
                    // nd is 150, below the limit of 2000; bw is 160000 / 300 = 533.3, reported as
                    // 133% of the wavelength.
                    const double bw = wl_min * wl_min / (2.0 * nd);
                    warnings.push_back(fmt::format(
                        "solve_arrays: incoherent layer at row {} has an optical thickness of {} (n*d) at wavelength "
                        "{}, i.e. {} wavelengths. It would take a source bandwidth of delta_lambda > {} -- {}% of "
                        "the wavelength itself -- for that layer to be incoherent. {}",
                        j, fmt_fixed(nd, 4), fmt_fixed(wl_min, 4), fmt_fixed(nd / wl_min, 3), fmt_fixed(bw, 4),
                        fmt_fixed(100.0 * bw / wl_min, 0), kThinNote));
                }
            }
        }
        // One requested bit from NEEDS_CROSS is enough to trigger the check. The call is refused
        // only if an interior row is flagged as well, and the message lists all such rows, for
        // example "1, 3". Requests for intensities alone go through.
        if (mode == 0 && (requested & NEEDS_CROSS) != 0) {
            std::string list;
            for (std::size_t j = 1; j + 1 < rows; ++j)
                if (flags[j] != 0) list += (list.empty() ? "" : ", ") + std::to_string(j);
            if (!list.empty())
                value_error(fmt::format("solve_arrays: a cross-channel observable was requested under "
                                        "coherence_mode=0 on a stack with incoherent layer(s) at row(s) {}. {}",
                                        list, kModeANote));
        }
    }
    // The rows go to the solver as they are: the widened flags above are the only
    // copy of the arrays' data, and the solver's own table is the one copy it keeps.
    Solver solver = value_or_raise(build_solver(
        wl, an, radians, std::span<const cplx>(s.indices.data(), s.indices.size()), rows,
        std::span<const double>(s.thicknesses.data(), rows), std::span<const std::int32_t>(flags),
        std::span<const std::int32_t>(s.rough_types.data(), rows), std::span<const double>(s.rough_vals.data(), rows),
        static_cast<std::uint32_t>(mode)));
    // The lock is released for the solve, so the lambda uses only the solver and an integer.
    // Errors travel back in the Result and are raised on the next line, with the lock held again.
    Result<SolveResult> res = run_without_lock([&] { return solve_requested(solver, requested); });
    Ref dict = solve_result_to_dict(value_or_raise(std::move(res)));
    std::vector<Ref> w;
    for (const std::string& t : warnings) w.push_back(to_py(std::string_view(t)));
    return new_tuple({std::move(dict), new_list(std::move(w))});
}

// Same length and the same 64-bit pattern at every position. Grids given as
// arrays are compared in place, so comparing a huge grid costs no memory. Two
// views of the same memory with the same stride hold the same values and are
// not walked. A long walk goes in chunks and takes pending signals between
// them, so Ctrl-C ends it; a signal handler is Python code that may give
// either array other memory, so both are checked again after it.
bool same_bits(const NumberSequence<double>& x, const NumberSequence<double>& y) {
    // Comparing bits differs from == in two ways: a NaN equals a NaN with the same bits, and 0.0
    // does not equal -0.0.
    const std::size_t n = x.size();
    if (y.size() != n) return false;
    if (n == 0 || x.same_view(y)) return true;
    // One chunk is 1048576 values, or 8 MiB of each grid. A walk over 2500000 points stops for
    // signals twice, before 1048576 and before 2097152; a grid that fits in one chunk never stops.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (std::size_t start = 0; start < n; start += kChunk) {
        if (start != 0) {
            check_signals();
            x.require_intact();
            y.require_intact();
        }
        const std::size_t end = std::min(n, start + kChunk);
        // The pointers are fetched again for each chunk, as a signal handler may have run since
        // the last one. If both grids are contiguous, one memcmp settles the chunk; if both can at
        // least be read in place, they are walked by stride; otherwise values are fetched one by
        // one.
        const double* xb = x.block();
        const double* yb = y.block();
        if (xb && yb) {
            if (std::memcmp(xb + start, yb + start, (end - start) * sizeof(double)) != 0) return false;
            continue;
        }
        const char* xp = x.in_place_data();
        const char* yp = y.in_place_data();
        if (xp && yp) {
            // Strides are in bytes and may be negative, as in a reversed NumPy view, so the index
            // is made signed before multiplying. memcmp on the raw bytes also puts no demand on
            // alignment.
            const Py_ssize_t sx = x.in_place_stride(), sy = y.in_place_stride();
            for (std::size_t i = start; i < end; ++i) {
                const auto k = static_cast<Py_ssize_t>(i);
                if (std::memcmp(xp + k * sx, yp + k * sy, sizeof(double)) != 0) return false;
            }
            continue;
        }
        for (std::size_t i = start; i < end; ++i) {
            // Used when at least one side cannot be read in place. The values are put in local
            // doubles so that their bytes can be compared as above.
            const double a = x[i], b = y[i];
            if (std::memcmp(&a, &b, sizeof a) != 0) return false;
        }
    }
    return true;
}

// Both grids are read before anything is compared; the item conversions of
// the second may run Python code, so an array read in place as the first is
// checked again before its values are read.
Ref grids_equal(PyObject*, Args& a) {
    const auto x = number_sequence_argument<double>(a[0], "a");
    const auto y = number_sequence_argument<double>(a[1], "b");
    x.require_intact();
    return to_py(same_bits(x, y));
}
// A grid of None means the provider's grid is unknown, and the check passes. The other two
// arguments are converted all the same, so a wrong type in them raises even then.
Ref assert_provider_grid(PyObject*, Args& a) {
    std::optional<NumberSequence<double>> g;
    if (a[0] != Py_None) g = number_sequence_argument<double>(a[0], "grid");
    const auto wl = number_sequence_argument<double>(a[1], "wavelengths");
    std::string what = to_str(a, 2);
    // Converting the wavelengths and the text may have run Python code after grid was taken, so an
    // array read in place is checked again before use.
    if (g) g->require_intact();
    if (g && !same_bits(*g, wl)) {
        // Grids of one length part at some value: the refusal says where.
        std::string where;
        // This second walk happens only on the way to an error. It stops at the first differing
        // value, as soon as where has text. If the lengths differ it does not run, and the message
        // gives the two counts alone.
        for (std::size_t i = 0; where.empty() && g->size() == wl.size() && i < wl.size(); ++i) {
            const double p = (*g)[i], s = wl[i];
            if (std::memcmp(&p, &s, sizeof p) != 0) where = grid_value_difference(i, p, "provider", s, "solver");
        }
        value_error(fmt::format("{}: provider grid does not match the solver grid ({} points vs {}){}; resample the "
                                "material data onto the solver wavelengths first.",
                                what, g->size(), wl.size(), where));
    }
    return none();
}

}  // namespace

PyMethodDef kStructureBridgeFunctions[] = {
    {"solve_arrays_fn", CORLITH_FASTCALL(kSolveArrays, solve_arrays_fn), METH_FASTCALL | METH_KEYWORDS,
     "solve_arrays_fn(sa, wavelengths, angles, requested, radians=False, coherence_mode=0)\n--\n\nSolve pre-expanded "
     "arrays (thin over `solver::solve_arrays`).\nReturns `(result_dict, warnings)`; warnings re-emit as Python "
     "warnings."},
    {"grids_equal", CORLITH_FASTCALL(kGridsEqual, grids_equal), METH_FASTCALL | METH_KEYWORDS,
     "grids_equal(a, b)\n--\n\nBit-exact grid equality (length + raw f64 bits) for bridge checks."},
    {"assert_provider_grid", CORLITH_FASTCALL(kAssertGrid, assert_provider_grid), METH_FASTCALL | METH_KEYWORDS,
     "assert_provider_grid(grid, wavelengths, what)\n--\n\nBridge assert: known provider grids must equal the solver "
     "grid.\n`grid` is None for unknown grids (passes); mismatches refuse."},
    {nullptr, nullptr, 0, nullptr},
};

// The class object is a local static, built on first use and shared by all later calls, so no
// start-up order between files matters. ThreadBound makes shared() check the calling thread as
// well as the type.
PyClass<PyStructureValue>& structure_class() {
    static PyClass<PyStructureValue> cls("Structure",
                                         "Structure(layer_list=None, group_dict=None, materials=None)\n--\n\n",
                                         ClassKind::ThreadBound, kStructSlots, kStructMethods, kStructGetSet,
                                         "_corlith::structure::PyStructure");
    return cls;
}

// The class is Plain, not ThreadBound: it holds finished numbers, with no provider reference and
// no shared cells.
PyClass<SolverArrays>& solver_arrays_class() {
    static PyClass<SolverArrays> cls("SolverArrays", "", ClassKind::Plain, kSaSlots, kSaMethods, kSaGetSet);
    return cls;
}

// These hand out the two classes as their common base, so code that registers classes need not
// know the value types behind them.
ClassBase& structure_class_base() { return structure_class(); }
ClassBase& solver_arrays_class_base() { return solver_arrays_class(); }

PyMethodDef kStructureRuleFunctions[] = {
    {"apply_error", CORLITH_FASTCALL(kApplyError, apply_error), METH_FASTCALL | METH_KEYWORDS,
     "apply_error(value, error_type, params, seed=None)\n--\n\nOne scalar error draw (draw core behind every "
     "`*_error` helper).\n\n`params` is the 8-key error-params dict; `seed = None` draws from the\nthread RNG. "
     "Returns the perturbed value (unfloored \xe2\x80\x94 floors live in\nthe typed helpers, mirroring the core)."},
    {"check_schema_version", CORLITH_FASTCALL(kCheckSchema, check_schema_version_py), METH_FASTCALL | METH_KEYWORDS,
     "check_schema_version(state, what)\n--\n\nRefuse states not written at the current schema version (thin\nover "
     "`version::check_schema_version` \xe2\x80\x94 the single canonical gate)."},
};

}  // namespace corlith::py
