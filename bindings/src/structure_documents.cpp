// gate_document and validate_targets, the native checks of a program document
// and of a target-set document, and the error values of the load_program result
// builder.
#include "structure_documents.hpp"

#include <string>

#include "config/program.hpp"
#include "config/record_io.hpp"
#include "structure_py.hpp"
#include "smatrix/synthesis/color_merit.hpp"
#include "smatrix/synthesis/targets.hpp"

namespace corlith::py {
namespace {

constexpr ArgSpec kValidateTargets = arg_spec(nullptr, "validate_targets", 1, "request_json");
// Checks in three stages, each relying on the one before: the text is read into a target set, its
// rows are checked, then each color target is compiled. The first problem found is raised as an
// error, and None means that all stages passed.
Ref fn_validate_targets(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    auto set = read_target_set(text);
    if (!set) throw PyError(PyExc_ValueError, "invalid target set: " + set.error());
    if (auto problem = check_target_rows(*set)) throw PyError(PyExc_ValueError, *problem);
    // The compiled demand is thrown away; compiling is done for the error it gives when a color
    // target cannot be turned into a demand.
    for (const ColorTargetJson& c : set->color) value_or_raise(compile_color_demand(c));
    return none();
}

// Not a local or a temporary: a Python function object keeps a pointer to its method definition,
// so the definition has to live as long as the module's functions.
PyMethodDef kValidateTargetsDef = {
    "validate_targets", CORLITH_FASTCALL(kValidateTargets, fn_validate_targets), METH_FASTCALL | METH_KEYWORDS,
    "validate_targets(request_json)\n--\n\n"
    "Validate a target-set document natively (thin hook for the\n"
    "dataclass holders; the authoritative checks run at ingestion)."};

constexpr ArgSpec kGateDocument = arg_spec(nullptr, "gate_document", 1, "request_json");
// Parses the text, gates the parsed value, then writes the payload back to text, so the caller
// receives JSON and not Python containers. Parse errors and gate errors each raise before any part
// of the tuple is built.
Ref fn_gate_document(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    Json value = value_or_raise(parse_program_text(text));
    GatedDocument gated = value_or_raise(gate_program_document(value));
    std::string payload;
    payload.reserve(128);
    payload = gated.payload.dump();  // compact, keys in byte order
    // A document without a name gives None, while a name that is present but empty gives an empty
    // str, so callers can tell the two apart.
    return new_tuple({to_py(std::string_view(gated.kind)),
                      gated.name ? to_py(std::string_view(*gated.name)) : none(),
                      to_py(std::string_view(payload))});
}

// The tuple order promised in this text, kind, name, payload, is the one fn_gate_document builds;
// change both together.
PyMethodDef kGateDocumentDef = {
    "gate_document", CORLITH_FASTCALL(kGateDocument, fn_gate_document), METH_FASTCALL | METH_KEYWORDS,
    "gate_document(request_json)\n--\n\n"
    "Gate a program document (JSON text) natively: version, kind,\n"
    "unknown keys, sections presence. Returns `(kind, name, payload)`\n"
    "with payload as JSON text for the caller to parse."};

}  // namespace

// Kept apart from the gate_document registration so that register_structure can place each
// function at its own entry number.
void register_structure_target_checks(PyObject* module) { add_function(module, &kValidateTargetsDef); }

void register_structure_gate_document(PyObject* module) { add_function(module, &kGateDocumentDef); }

// Returns the error and does not throw it; the caller writes the throw, as
// build_load_program_result does.
PyError missing_materials_error() { return PyError(PyExc_ValueError, "load_program: missing materials"); }

PyError design_section_error(std::string_view reader_error) {
    return PyError(PyExc_ValueError, "program section 'design': " + std::string(reader_error));
}

PyError environments_section_error(std::string_view reader_error) {
    return PyError(PyExc_ValueError, "program section 'environments': " + std::string(reader_error));
}

// Shared by the design and environments sections of a loaded program; section appears in the error
// text alone and does not affect what is written.
Ref json_value_to_text(const Json& value, std::string_view section) {
    std::string text;
    text.reserve(128);
    try {
        // dump throws when a string in the value is not valid UTF-8. Without the catch a C++
        // exception of the JSON library would leave here in place of a ValueError that names the
        // section.
        text = value.dump();
    } catch (const Json::exception& e) {
        throw PyError(PyExc_ValueError, "program section '" + std::string(section) + "': " + e.what());
    }
    return to_py(std::string_view(text));
}

// ---- program loading -------------------------------------------------------------

namespace {

// The UTF-8 form of a str argument, read in place: it lives as long as the
// argument. Lone surrogates raise the interpreter's UnicodeEncodeError unchanged.
std::string_view text_argument(const Args& a, std::size_t i) {
    PyObject* o = a[i];
    if (!PyUnicode_Check(o)) throw argument_error(a.name(i), type_mismatch(o, "str"));
    Py_ssize_t n = 0;
    // The interpreter keeps the UTF-8 form inside the str object, so no copy is made and nothing
    // is to be freed. The length is taken from n, so a text with a NUL character in it is not cut
    // short.
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) throw PyError::fetch();
    return {c, static_cast<std::size_t>(n)};
}

// The prefix argument: absent or None is no prefix; an empty text changes no name.
Prefix prefix_of(const std::optional<std::string>& prefix) {
    // Prefix("") and no prefix are kept as different values up to the loader.
    return prefix ? Prefix(*prefix) : std::nullopt;
}

// Consumes the map: each group value is moved into a cell of its own, so no two Group objects in
// the dict share state, even if their values are equal.
Ref new_group_dict(GroupValues&& groups) {
    Ref d = new_dict();
    for (auto& [name, group] : groups) dict_set(d.get(), name, group_class().make(GroupCell(std::move(group))));
    return d;
}

}  // namespace

// Turns a loaded program into the result dict and consumes it on the way. All seven keys are set
// whatever the document holds, with None for an absent name, materials, architect, design or
// environments; groups and structures are dicts that may be empty.
Ref build_load_program_result(LoadedProgram&& program) {
    Ref d = new_dict();
    dict_set(d.get(), "name", program.name ? to_py(std::string_view(*program.name)) : none());
    dict_set(d.get(), "materials",
             program.materials ? spec_provider_class().make(std::move(*program.materials)) : none());
    // Moving out of an optional leaves it engaged with a moved-from value; the reset makes program
    // say plainly that it no longer has materials.
    program.materials.reset();
    // The loaded program's own group values: the structures hold cells of their own.
    dict_set(d.get(), "groups", new_group_dict(std::move(program.groups)));

    // Every structure carries the very provider object stored above.
    Ref materials = dict_get_by_text(d.get(), "materials");
    // An absent key is an error, but a key holding None is the normal case of a program without
    // materials, handled on the next line.
    if (!materials) throw missing_materials_error();
    // None becomes an empty reference, so the structures below carry no provider instead of
    // carrying the None object.
    if (materials.get() == Py_None) materials.reset();
    Ref structures = new_dict();
    // The cell moves into the Structure while the materials reference is copied for each one, so
    // all structures of the result share a single provider object.
    for (auto& [label, cell] : program.structures)
        dict_set(structures.get(), label, structure_class().make(PyStructureValue{std::move(cell), materials}));
    dict_set(d.get(), "structures", std::move(structures));

    // The architect is passed with an empty second reference, whether or not the program has
    // materials.
    dict_set(d.get(), "architect",
             program.architect ? new_architect_object(std::move(*program.architect), Ref()) : none());
    // An empty segment gives None and not the text of an empty JSON value, so callers test for
    // None to learn that there is no design. Environments follow the same rule.
    dict_set(d.get(), "design",
             program.design.empty() ? none() : json_value_to_text(design_segment_to_value(program.design), "design"));
    dict_set(d.get(), "environments",
             program.environments.empty()
                 ? none()
                 : json_value_to_text(environments_to_value(program.environments), "environments"));
    return d;
}

namespace {

// The number is the count of required arguments: with 2 here, text and wavelengths must be given
// and prefix may be left out. The names after it are in positional order, and the indexes used in
// the function body refer to them.
constexpr ArgSpec kLoadProgram = arg_spec(nullptr, "load_program", 2, "text", "wavelengths", "prefix");
// Converts the arguments in their order, loads, then builds the dict. text and grid are views,
// into the str argument and into wl, so both owners must stay alive until the loader returns.
Ref fn_load_program(PyObject*, Args& a) {
    const std::string_view text = text_argument(a, 0);
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    const std::optional<std::string> prefix = to_opt_str(a, 2);
    const std::span<const double> grid = wl.span();
    return build_load_program_result(value_or_raise(load_program_json_prefixed(text, grid, prefix_of(prefix))));
}

constexpr ArgSpec kLoadProgramFile = arg_spec(nullptr, "load_program_file", 2, "path", "wavelengths", "prefix");
// The same path as load_program with a file read in front. The arguments are converted before the
// file is opened, so a bad wavelengths or prefix argument is reported even when the path is wrong
// too.
Ref fn_load_program_file(PyObject*, Args& a) {
    const std::string_view path = text_argument(a, 0);
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    const std::optional<std::string> prefix = to_opt_str(a, 2);
    const std::span<const double> grid = wl.span();
    std::string text = value_or_raise(read_program_file(std::string(path)));
    auto loaded = load_program_json_prefixed(text, grid, prefix_of(prefix));
    // Swapping with a temporary frees the buffer at once, which clear() need not do. It happens
    // before the Python objects are built, so a large file's text and its objects are not in
    // memory together.
    std::string().swap(text);  // the file's text is not needed past the loader
    // A load error is raised here, after the text has been released, and not at the call above.
    return build_load_program_result(value_or_raise(std::move(loaded)));
}

// A section handed in as a Python value nests no deeper than a document's text may.
Json section_value(PyObject* value) { return python_to_json(value, PROGRAM_MAX_DEPTH); }

constexpr ArgSpec kLoadMaterials = arg_spec(nullptr, "load_materials_section", 2, "items", "wavelengths", "prefix");
// Wavelengths and prefix are converted before the section, so a mistake in them shows up before
// the work of converting items. The result is a new provider object on each call.
Ref fn_load_materials_section(PyObject*, Args& a) {
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    const std::optional<std::string> prefix = to_opt_str(a, 2);
    const Json items = section_value(a[0]);
    const std::span<const double> grid = wl.span();
    return spec_provider_class().make(value_or_raise(read_materials_section(items, grid, prefix_of(prefix))));
}

constexpr ArgSpec kLoadGroups = arg_spec(nullptr, "load_groups_section", 1, "items", "prefix");
// Takes no wavelengths, as groups hold factors and summands, not sampled data. The dict has the
// same form as the groups entry of load_program.
Ref fn_load_groups_section(PyObject*, Args& a) {
    const std::optional<std::string> prefix = to_opt_str(a, 1);
    const Json items = section_value(a[0]);
    return new_group_dict(value_or_raise(read_groups_section(items, prefix_of(prefix))));
}

// The library groups' current values, copied under their keys as given (the
// prefix is not added to them): later edits of the Group objects do not reach
// what is loaded from them, nor the other way round.
GroupValues library_group_values(const GroupObjectMap& groups) {
    GroupValues out;
    for (const auto& [name, group] : groups) {
        try {
            // snapshot copies the value out of the cell, and the shared hold on the Group object
            // ends with this statement.
            out.insert_or_assign(name, group_class().shared(group.get())->snapshot());
        } catch (PyError& e) {
            // Names the argument in the error, which would otherwise not say where the Group that
            // could not be read came from.
            throw argument_error("library_groups", std::move(e));
        }
    }
    return out;
}

// The arguments both structure sections take (the section, materials, library
// groups, prefix), checked in that order: materials, groups, prefix, section.
struct StructureSectionArgs {
    Shared<SpecProvider> materials;  // held for the whole call: the reader resolves the layers' materials against it
    // Values, not Group objects, keyed by the names the caller gave.
    GroupValues library;
    std::optional<std::string> prefix;
    // The section itself, already converted, so the readers work without touching Python objects.
    Json value;
};

// Used by both structure loaders so that they report bad arguments in the same order. The Group
// objects are checked early, but their values are copied last, after the section is converted, so
// a change made to a group during the conversion is still picked up.
StructureSectionArgs structure_section_args(Args& a) {
    StructureSectionArgs s{extract_materials_argument(a[1]), {}, {}, {}};
    const GroupObjectMap groups = extract_group_map_argument(a[2], "library_groups");
    s.prefix = to_opt_str(a, 3);
    s.value = section_value(a[0]);
    s.library = library_group_values(groups);
    return s;
}

constexpr ArgSpec kLoadStructure =
    arg_spec(nullptr, "load_structure_section", 3, "payload", "materials", "library_groups", "prefix");
// Reads one structure and wraps it in a new cell. s must outlive the read, because the reader gets
// a pointer to the provider that s holds.
Ref fn_load_structure_section(PyObject*, Args& a) {
    const StructureSectionArgs s = structure_section_args(a);
    Structure loaded = value_or_raise(read_structure_section(s.value, &*s.materials, s.library, prefix_of(s.prefix)));
    // The empty reference means that this Structure carries no provider object, unlike those built
    // by load_program: materials are used for reading here and are not attached.
    return structure_class().make(PyStructureValue{StructureCell(std::move(loaded)), Ref()});
}

constexpr ArgSpec kLoadNamedStructures =
    arg_spec(nullptr, "load_named_structures_section", 3, "items", "materials", "library_groups", "prefix");
// The many-structure form of the loader above, with the same arguments. Each label gets a
// Structure with its own cell and no provider attached.
Ref fn_load_named_structures_section(PyObject*, Args& a) {
    const StructureSectionArgs s = structure_section_args(a);
    auto loaded =
        value_or_raise(read_named_structures_section(s.value, &*s.materials, s.library, prefix_of(s.prefix)));
    Ref d = new_dict();
    for (auto& [label, structure] : loaded)
        dict_set_structure(d.get(), label, StructureCell(std::move(structure)), Ref());
    return d;
}

constexpr ArgSpec kLoadArchitect = arg_spec(nullptr, "load_architect_section", 2, "payload", "structures", "prefix");
// The structures dict is read first, into owned pairs, then prefix and payload are converted, and
// the cells are taken last. Converting the payload can thus not disturb a walk over the dict, and
// a value of the wrong kind is reported before the payload is looked at.
Ref fn_load_architect_section(PyObject*, Args& a) {
    PyObject* given = a[1];
    if (!PyDict_Check(given)) throw argument_error("structures", type_mismatch(given, "PyDict"));
    // The dictionary's items, each checked for its kind before anything else is read.
    std::vector<std::pair<Ref, Ref>> items;
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next lends its key and value, and the dict must not change during the walk, so
        // the loop does nothing but check and collect.
        while (PyDict_Next(given, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) throw argument_error("structures", type_mismatch(key, "PyString"));
            if (!structure_class().is_instance(value))
                throw argument_error("structures", type_mismatch(value, "Structure"));
            // Takes references of its own, so the pairs stay valid even if the caller's dict
            // changes later in the call.
            items.emplace_back(Ref::borrow(key), Ref::borrow(value));
        }
    }
    const std::optional<std::string> prefix = to_opt_str(a, 2);
    const Json payload = section_value(a[0]);
    // Blocks share the cells of the given objects: edits show through both ways.
    StructureCells cells;
    for (const auto& [key, value] : items) {
        // A lambda, run on the spot, lets cell be initialised from inside a try block while the
        // error still gets the argument's name.
        StructureCell cell = [&] {
            try {
                return structure_class().shared(value.get())->cell;
            } catch (PyError& e) {
                throw argument_error("structures", std::move(e));
            }
        }();
        cells.insert_or_assign(as_str(key.get()), std::move(cell));
    }
    return new_architect_object(value_or_raise(read_architect_section(payload, cells, prefix_of(prefix))), Ref());
}

// The order of the rows is the order of entries 7 to 13 of the module. There is no closing null
// row, because the table is walked by its array size; adding one would register an empty function.
PyMethodDef kLoaderDefs[] = {
    {"load_program", CORLITH_FASTCALL(kLoadProgram, fn_load_program), METH_FASTCALL | METH_KEYWORDS,
     "load_program(text, wavelengths, prefix=None)\n--\n\n"
     "Load a program document (JSON text) into native objects (thin over\n"
     "`config::load_program_json_prefixed`). Returns a dict: `name`,\n"
     "`materials` (SpecProvider), `groups` ({name: Group}), `structures`\n"
     "({label: Structure} with materials attached), `architect?`, and\n"
     "(F2.4) `design` / `environments` as JSON text or `None`."},
    {"load_program_file", CORLITH_FASTCALL(kLoadProgramFile, fn_load_program_file), METH_FASTCALL | METH_KEYWORDS,
     "load_program_file(path, wavelengths, prefix=None)\n--\n\n"
     "Load a program from a JSON file (thin over `config::load_program_file`)."},
    {"load_materials_section", CORLITH_FASTCALL(kLoadMaterials, fn_load_materials_section),
     METH_FASTCALL | METH_KEYWORDS,
     "load_materials_section(items, wavelengths, prefix=None)\n--\n\n"
     "Materials section \u2192 native SpecProvider (prefix-aware)."},
    {"load_groups_section", CORLITH_FASTCALL(kLoadGroups, fn_load_groups_section), METH_FASTCALL | METH_KEYWORDS,
     "load_groups_section(items, prefix=None)\n--\n\n"
     "Groups section \u2192 `{name: Group}` (prefix-aware)."},
    {"load_structure_section", CORLITH_FASTCALL(kLoadStructure, fn_load_structure_section),
     METH_FASTCALL | METH_KEYWORDS,
     "load_structure_section(payload, materials, library_groups, prefix=None)\n--\n\n"
     "Structure section \u2192 native Structure (materials required, prefix-aware).\n"
     "`materials` is a native SpecProvider; library groups pass as natives."},
    {"load_architect_section", CORLITH_FASTCALL(kLoadArchitect, fn_load_architect_section),
     METH_FASTCALL | METH_KEYWORDS,
     "load_architect_section(payload, structures, prefix=None)\n--\n\n"
     "Architect section \u2192 native Architect (blocks reference `structures`)."},
    {"load_named_structures_section", CORLITH_FASTCALL(kLoadNamedStructures, fn_load_named_structures_section),
     METH_FASTCALL | METH_KEYWORDS,
     "load_named_structures_section(items, materials, library_groups, prefix=None)\n--\n\n"
     "Named structures section -> `{label: Structure}` (prefix-aware)."},
};

}  // namespace

void register_structure_loaders(PyObject* module) {
    // Taken by reference, since the function objects go on pointing at the table's rows; a copy
    // made by the loop would be gone after each pass.
    for (PyMethodDef& def : kLoaderDefs) add_function(module, &def);
}

}  // namespace corlith::py
