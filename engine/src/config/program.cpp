/*
 * Turns the JSON text of a program document into a LoadedProgram, and reads such text from disk.
 * Control runs in three steps: parse_program_text builds the JSON tree, gate checks kind, version
 * and top-level keys and reduces the document to a kind plus a payload, and load_sections reads
 * that payload section by section. Later sections look things up in earlier ones, so materials and
 * groups are read before structures, and structures before the architect chain. Failures come back
 * as Err values and the first one ends the load. The section readers take an optional prefix,
 * which goes in front of the names they store and look up. When the caller gives up its document,
 * payload parts and material number lists are moved instead of copied.
 */
#include "config/program.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "config/program_rows.hpp"
#include "config/record_io.hpp"

namespace corlith {

namespace {

// Joins the two parts with no separator, so the prefix has to bring its own: "lab/" and "SiO2"
// give "lab/SiO2". Without a prefix the name comes back unchanged.
std::string prefixed(Prefix prefix, std::string_view name) {
    std::string out;
    if (prefix) {
        out.reserve(prefix->size() + name.size());
        out.append(*prefix);
    }
    out.append(name);
    return out;
}

// The prefixed name when the provider knows it, else the plain name when it
// knows that, else nothing.
std::optional<std::string> resolve_material(const MaterialProvider& provider, Prefix prefix, std::string_view code) {
    // The prefixed name is tried first, so where the provider holds both "lab/SiO2" and "SiO2", a
    // load under "lab/" gets its own entry.
    std::string candidate = prefixed(prefix, code);
    if (provider.contains(candidate)) return candidate;
    if (provider.contains(code)) return std::string(code);
    return std::nullopt;
}

// Document kinds, in the order the refusal message lists them. The kind "structure" is singular
// while the section is "structures", so a lone structure document never matches that section and
// load_sections handles it in a branch of its own.
constexpr std::array<std::string_view, 5> KINDS_LISTED = {"materials", "groups", "structure", "architect",
                                                          "program"};
// Names allowed inside the "sections" mapping of a program. "design" and "environments" are not
// document kinds, so the gate admits them only as parts of a program.
constexpr std::array<std::string_view, 6> SECTIONS = {"materials", "groups", "structures",
                                                      "architect", "design", "environments"};

// The arrays are static because the returned span points into them after the call ends. A kind
// that matches none of the tests gets the architect keys, so the caller must have checked it
// against KINDS_LISTED first, as gate does.
std::span<const std::string_view> own_keys(std::string_view kind) {
    static constexpr std::array<std::string_view, 1> program = {"sections"};
    static constexpr std::array<std::string_view, 1> groups = {"groups"};
    static constexpr std::array<std::string_view, 1> materials = {"materials"};
    static constexpr std::array<std::string_view, 3> structure = {"label", "layers", "groups"};
    static constexpr std::array<std::string_view, 2> architect = {"structures", "blocks"};
    if (kind == "program") return program;
    if (kind == "groups") return groups;
    if (kind == "materials") return materials;
    if (kind == "structure") return structure;
    return architect;
}

bool is_envelope_key(std::string_view key) {
    return key == "kind" || key == "name" || key == "schema_version";
}

std::string join(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out.append(names[i]);
    }
    return out;
}

std::optional<std::uint64_t> schema_version_of(const Json& doc) {
    auto it = doc.find("schema_version");
    if (it == doc.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() == 0) return 0;  // -0
    return std::nullopt;
}

// Handles documents with no "kind" key, which skip the version and unknown-key checks of gate.
// "materials" is tested first, so a document that also has "layers" becomes a materials document.
// A bare layer list is given the label "stack", and an empty group list if it has none, so that it
// has the keys of a structure payload.
Result<GatedDocument> rewrap_legacy(const Json& doc) {
    if (auto m = doc.find("materials"); m != doc.end()) return GatedDocument{"materials", std::nullopt, *m};
    if (auto l = doc.find("layers"); l != doc.end()) {
        Json payload = Json::object();
        payload["label"] = "stack";
        payload["layers"] = *l;
        auto g = doc.find("groups");
        payload["groups"] = g != doc.end() ? *g : Json::array();
        return GatedDocument{"structure", std::nullopt, std::move(payload)};
    }
    return Err{"legacy document needs 'materials' or 'layers' at top level."};
}

std::string version_message(std::string_view found) {
    return fmt::format("program schema_version {} unsupported (this code reads {}..={}).", found,
                       PROGRAM_SCHEMA_OLDEST, PROGRAM_SCHEMA_NEWEST);
}

}  // namespace

// ---- gate ------------------------------------------------------------------------

Result<Json> parse_program_text(std::string_view text) {
    JsonReader reader(text, PROGRAM_MAX_DEPTH);
    auto value = reader.read_value();
    if (!value) return Err{"program: invalid JSON: " + value.error()};
    if (auto end = reader.finish(); !end) return Err{"program: invalid JSON: " + end.error()};
    return std::move(*value);
}

namespace {

// With `owned` (the same value as `doc`), the payload is moved out of it once
// every check has passed instead of being copied.
Result<GatedDocument> gate(const Json& doc, Json* owned) {
    // The cast is sound only because `owned` points to the same object as `doc` and that object is
    // not const. With `owned` null the part is copied and the document stays whole.
    auto take = [owned](const Json& part) -> Json { return owned ? std::move(const_cast<Json&>(part)) : part; };
    if (!doc.is_object()) return Err{"document top level must be a mapping."};
    auto kind_it = doc.find("kind");
    if (kind_it == doc.end()) return rewrap_legacy(doc);
    if (!kind_it->is_string()) return Err{"program kind must be a string."};
    const std::string& kind = kind_it->get_ref<const std::string&>();
    if (std::find(KINDS_LISTED.begin(), KINDS_LISTED.end(), kind) == KINDS_LISTED.end())
        return Err{fmt::format("program kind {} unknown (expected one of {}).", quote_text(kind),
                               join(KINDS_LISTED))};

    // The version is tested before the keys, so a document from a newer build that also has keys
    // unknown here gets the advice to upgrade, not a complaint about its keys.
    const auto version = schema_version_of(doc);
    if (!version) return Err{version_message("None")};
    if (*version == 0) return Err{version_message("Some(0)")};
    if (*version > PROGRAM_SCHEMA_NEWEST)
        return Err{fmt::format(
            "program schema_version {} unsupported (this code reads {}..={}); refusing a program written by a "
            "newer build - upgrade corlith to read it.",
            *version, PROGRAM_SCHEMA_OLDEST, PROGRAM_SCHEMA_NEWEST)};

    // Keys that belong to neither the envelope nor the kind are collected and reported together,
    // so one refusal names them all. A "groups" document that also has "layers" is refused here.
    const auto allowed = own_keys(kind);
    std::string unknown;
    for (const auto& [key, value] : doc.items()) {
        if (is_envelope_key(key) || std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += quote_text(key);
    }
    if (!unknown.empty()) return Err{"unknown top-level keys: [" + unknown + "]."};

    GatedDocument out;
    out.kind = kind;
    if (kind == "program") {
        auto s = doc.find("sections");
        if (s == doc.end() || !s->is_object()) return Err{"program document needs a 'sections' mapping."};
        out.payload = take(*s);
    } else if (kind == "groups" || kind == "materials") {
        auto s = doc.find(kind);
        // A missing list counts as an empty one, so a materials or groups document with only its
        // envelope loads with no rows. The "sections" mapping of a program has no such default.
        out.payload = s != doc.end() ? take(*s) : Json::array();
    } else {
        out.payload = Json::object();
        // Only keys that are present are carried over; a missing "layers" or "blocks" is left to
        // the section readers. Envelope keys are skipped, so "name" has not been moved away when
        // it is read below.
        for (const auto& [key, value] : doc.items())
            if (!is_envelope_key(key)) out.payload[key] = take(value);
    }
    if (auto n = doc.find("name"); n != doc.end() && n->is_string()) out.name = n->get<std::string>();
    return out;
}

}  // namespace

// Passing null makes gate copy the payload, so the caller's document is left unchanged.
Result<GatedDocument> gate_program_document(const Json& doc) { return gate(doc, nullptr); }

// ---- sections --------------------------------------------------------------------

const Json::array_t* section_items(const Json& section) {
    // Null means "not a list", which is different from an empty list: callers refuse the first and
    // read the second as no rows. The pointer refers into `section` and is valid only as long as
    // that value is.
    return section.is_array() ? section.get_ptr<const Json::array_t*>() : nullptr;
}

Result<GroupValues> read_groups_section(const Json& section, Prefix prefix) {
    const auto* items = section_items(section);
    if (!items) return Err{"groups section must be a list."};
    GroupValues groups;
    for (const Json& item : *items) {
        auto row = group_row_from_value(item);
        if (!row) return Err{"group: invalid section: " + row.error()};
        // The row is renamed before the group is built, so group_from_row and the map key see the
        // same prefixed name. When two rows share a name, the later one replaces the earlier.
        if (prefix) row->name = prefixed(prefix, row->name);
        auto group = group_from_row(*row);
        if (!group) return Err{group.error()};
        groups.insert_or_assign(row->name, std::move(*group));
    }
    return groups;
}

namespace {

// The two number lists of a material item's table (the field `key`, or the
// element at `place` of the array form), in the form a Table spec keeps them:
// every element a float, null where not finite, as [[wavelengths], [values]].
// Taken out of a document the caller gives up, in place of a rebuilt copy;
// false (nothing taken) unless the lists found have the record's lengths.
bool take_table(Json& item, std::string_view key, std::size_t place, const TabData& read, Json& out) {
    // The item may be a mapping, searched by `key`, or an array, indexed by `place`. The table
    // inside it likewise comes as a mapping with "wavelengths" and "values" or as an array of
    // exactly two lists.
    Json* table = nullptr;
    if (auto* members = item.get_ptr<Json::object_t*>()) {
        if (auto it = members->find(key); it != members->end()) table = &it->second;
    } else if (auto* elements = item.get_ptr<Json::array_t*>()) {
        if (place < elements->size()) table = &(*elements)[place];
    }
    if (!table) return false;
    Json* lists[2] = {nullptr, nullptr};
    if (auto* members = table->get_ptr<Json::object_t*>()) {
        auto w = members->find("wavelengths");
        auto v = members->find("values");
        if (w == members->end() || v == members->end()) return false;
        lists[0] = &w->second;
        lists[1] = &v->second;
    } else if (auto* elements = table->get_ptr<Json::array_t*>()) {
        if (elements->size() != 2) return false;
        lists[0] = &(*elements)[0];
        lists[1] = &(*elements)[1];
    } else {
        return false;
    }
    // Both lists are checked before either is changed, so a false result leaves the item as it was
    // and the caller can still build the spec from its record.
    const std::size_t lengths[2] = {read.wavelengths.size(), read.values.size()};
    for (int k = 0; k < 2; ++k)
        if (!lists[k]->is_array() || lists[k]->size() != lengths[k]) return false;
    for (Json* list : lists)
        for (Json& x : *list->get_ptr<Json::array_t*>()) {
            // Finite floats stay as they are. Other numbers are rewritten in place, so an integer
            // 5 becomes the float 5.0.
            if (const auto* f = x.get_ptr<const Json::number_float_t*>(); f && std::isfinite(*f)) continue;
            const double d = x.get<double>();
            x = std::isfinite(d) ? Json(d) : Json(nullptr);
        }
    out = Json::array();
    auto& pair = *out.get_ptr<Json::array_t*>();
    pair.reserve(2);
    pair.push_back(std::move(*lists[0]));
    pair.push_back(std::move(*lists[1]));
    return true;
}

// With `owned`, the section is a document the caller gives up: a Table
// material's number lists move from it into the spec.
Result<SpecProvider> read_materials(const Json& section, std::span<const double> wavelengths, Prefix prefix,
                                    bool owned) {
    const auto* items = section_items(section);
    if (!items) return Err{"materials section must be a list."};
    MaterialEntries entries;
    for (const Json& item : *items) {
        auto def = material_def_from_value(item);
        if (!def) return Err{"material: invalid section: " + def.error()};
        // The code is the lookup key when there is one, otherwise the name. Under the prefix
        // "lab/", a material named "Silica" with code "S1" is stored as "lab/S1", and without a
        // code as "lab/Silica". A repeated key replaces the earlier entry.
        std::string key = prefixed(prefix, def->code ? *def->code : def->name);
        MaterialDef& d = *def;
        // Place of n_data and k_data in the array form of a material item.
        constexpr std::size_t N_DATA_PLACE = 4, K_DATA_PLACE = 5;
        Json n_table, k_table;
        // The record was read from the item beforehand and still has its own numbers. If n_data is
        // taken but k_data then fails its check, `moved` is false and the spec is built from the
        // untouched record, so nothing is lost.
        const bool moved = owned && d.model == "TableMaterial" && d.n_data &&
                           take_table(const_cast<Json&>(item), "n_data", N_DATA_PLACE, *d.n_data, n_table) &&
                           (!d.k_data || take_table(const_cast<Json&>(item), "k_data", K_DATA_PLACE, *d.k_data, k_table));
        if (moved) {
            // The lists are in n_table and k_table; the record keeps none.
            d.n_data.emplace();
            // The field is emptied but stays present, so the spec is still built as one with
            // k_data and the test further down still holds.
            if (d.k_data) d.k_data.emplace();
        }
        auto spec = material_spec_from_def(d);
        if (!spec) return Err{spec.error()};
        if (moved) {
            spec->params["n_data"] = std::move(n_table);
            if (d.k_data) spec->params["k_data"] = std::move(k_table);
        }
        // This has to follow the move of the tables into the spec, since until then a moved
        // material has only empty lists to check.
        if (auto why = table_wavelength_error(*spec)) return Err{"material " + quote_text(d.name) + ": " + *why};
        entries.insert_or_assign(std::move(key), MaterialEntry(std::move(*spec)));
    }
    return SpecProvider::create(std::move(entries), RealBuf(wavelengths.begin(), wavelengths.end()));
}

}  // namespace

Result<SpecProvider> read_materials_section(const Json& section, std::span<const double> wavelengths,
                                            Prefix prefix) {
    // Passing false keeps the number lists in the caller's section, which it may go on using.
    return read_materials(section, wavelengths, prefix, false);
}

Result<StructureCfg> read_structure_cfg(const Json& value) {
    auto cfg = structure_cfg_from_value(value);
    if (!cfg) return Err{"structure: invalid section: " + cfg.error()};
    return std::move(*cfg);
}

Result<Structure> structure_from_cfg(const StructureCfg& record, const MaterialProvider* provider,
                                     const GroupValues& library_groups, Prefix prefix) {
    // The provider is tested before any layer, so even a structure with no layers is refused
    // without one. load_sections counts on this when it passes null for standalone structure and
    // architect documents.
    if (!provider) return Err{"structure section needs materials: no provider given."};
    Structure s;
    s.layer_list.reserve(record.layers.size());
    for (const LayerRow& row : record.layers) {
        auto material = resolve_material(*provider, prefix, row.material_code);
        if (!material)
            return Err{"material code " + quote_text(prefixed(prefix, row.material_code)) + " not found in provider"};
        auto type = layer_type_from_int(row.layer_type);
        if (!type) return Err{type.error()};
        Layer layer;
        layer.material_name = std::move(*material);
        layer.thickness = row.thickness_nm;
        layer.layer_type = *type;
        // Runs after name, thickness and type are set and before the gradient test below, because
        // nothing else here gives the layer a gradient.
        if (auto st = layer_from_row(layer, row); !st) return Err{st.error()};
        // A gradient's materials are names in the same provider as the layer's
        // own: resolve them the same way, so a prefixed load stays expandable.
        // A name the provider does not know is kept as written (the checks of
        // the expansion report it).
        if (layer.gradient) {
            for (std::string* name : {&layer.gradient->material_a, &layer.gradient->material_b})
                if (auto found = resolve_material(*provider, prefix, *name)) *name = std::move(*found);
        }
        s.layer_list.push_back(std::move(layer));
    }
    // Library groups go in first and the structure's own groups second, so on equal names the
    // structure's own group wins. Library keys are used as given, having been prefixed when they
    // were read, while the structure's group names get the prefix here.
    for (const auto& [key, group] : library_groups) s.group_dict.insert_or_assign(key, GroupCell(group));
    for (const GroupRow& row : record.groups) {
        GroupRow keyed = row;
        keyed.name = prefixed(prefix, row.name);
        auto group = group_from_row(keyed);
        if (!group) return Err{group.error()};
        s.group_dict.insert_or_assign(keyed.name, GroupCell(std::move(*group)));
    }
    return s;
}

Result<Structure> read_structure_section(const Json& payload, const MaterialProvider* provider,
                                         const GroupValues& library_groups, Prefix prefix) {
    auto cfg = read_structure_cfg(payload);
    if (!cfg) return Err{cfg.error()};
    return structure_from_cfg(*cfg, provider, library_groups, prefix);
}

Result<std::map<std::string, Structure>> read_named_structures_section(const Json& section,
                                                                       const MaterialProvider* provider,
                                                                       const GroupValues& library_groups,
                                                                       Prefix prefix) {
    const auto* items = section_items(section);
    if (!items) return Err{"structures section must be a list."};
    std::map<std::string, Structure> out;
    for (const Json& item : *items) {
        auto cfg = read_structure_cfg(item);
        if (!cfg) return Err{cfg.error()};
        std::string label = prefixed(prefix, cfg->label);
        // Unlike materials and groups, where the later row wins, a repeated label is an error. It
        // is tested on the prefixed label, before the structure is built.
        if (out.count(label)) return Err{"duplicate structure label '" + label + "'."};
        auto s = structure_from_cfg(*cfg, provider, library_groups, prefix);
        if (!s) return Err{s.error()};
        out.emplace(std::move(label), std::move(*s));
    }
    return out;
}

Result<Chain> read_architect_section(const Json& payload, const StructureCells& structures, Prefix prefix) {
    const Json::array_t* blocks = nullptr;
    if (payload.is_object())
        if (auto b = payload.find("blocks"); b != payload.end()) blocks = section_items(*b);
    if (!blocks) return Err{"architect section needs 'blocks'."};
    Chain chain;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        auto cfg = block_cfg_from_value((*blocks)[i]);
        if (!cfg) return Err{"block: invalid section: " + cfg.error()};
        // A block must name its structure under the prefix. There is no fallback to the plain name
        // as there is for materials, so under "lab/" a block that says "mirror" finds only
        // "lab/mirror".
        std::string reference = prefixed(prefix, cfg->structure);
        auto cell = structures.find(reference);
        if (cell == structures.end())
            return Err{fmt::format("architect block {}: unknown structure label '{}'.", i, reference)};
        // The count is tested before the cast to an unsigned type below, where -1 would turn into
        // 18446744073709551615 repeats. Block numbers in the messages start at 0.
        if (cfg->repeat_count < 1) return Err{fmt::format("architect block {}: repeat_count must be >= 1.", i)};
        auto kind = block_kind_from_int(cfg->kind);
        if (!kind) return Err{fmt::format("architect block {}: {}", i, kind.error())};
        // An empty label stays empty; prefixing it would give unlabelled blocks the bare prefix,
        // such as "lab/", as their label.
        std::string label = cfg->label.empty() ? std::string() : prefixed(prefix, cfg->label);
        auto pushed = architect_push_block(chain, cell->second, cfg->inverted,
                                           static_cast<std::uint64_t>(cfg->repeat_count), std::move(label), *kind);
        if (!pushed) return Err{pushed.error()};
    }
    return chain;
}

// ---- loader ----------------------------------------------------------------------

namespace {

const Json* find_section(const Json& sections, std::string_view key) {
    auto it = sections.find(key);
    return it == sections.end() ? nullptr : &*it;
}

Status store_structures(LoadedProgram& out, const Json& section, const MaterialProvider* provider,
                        Prefix prefix) {
    // Uses out.groups as the library, so the groups section has to be loaded by now. Nothing is
    // stored in `out` unless the whole section reads without error.
    auto named = read_named_structures_section(section, provider, out.groups, prefix);
    if (!named) return Err{named.error()};
    for (auto& [label, s] : *named) out.structures.insert_or_assign(label, StructureCell(std::move(s)));
    return ok_status();
}

}  // namespace

namespace {

// With `owned`, `gated` is a document the caller gives up (its parts may move
// into the program).
Result<LoadedProgram> load_sections(const GatedDocument& gated, std::span<const double> wavelengths, Prefix prefix,
                                    bool owned) {
    const Json& sections = gated.payload;
    // A standalone document of another kind reads as a program with one
    // section, its payload.
    auto section = [&gated](std::string_view key) -> const Json* {
        // The returned pointers refer into gated.payload, which therefore has to outlive the
        // reading of the sections.
        if (gated.kind == "program") return find_section(gated.payload, key);
        return key == gated.kind ? &gated.payload : nullptr;
    };

    // Unknown sections are looked for before any section is read, and all of them are named in one
    // message.
    if (gated.kind == "program") {
        std::string unknown;
        for (const auto& [key, value] : sections.items()) {
            if (std::find(SECTIONS.begin(), SECTIONS.end(), key) != SECTIONS.end()) continue;
            if (!unknown.empty()) unknown += ", ";
            unknown += key;
        }
        if (!unknown.empty())
            return Err{fmt::format("program section(s) {} unknown (expected one of {}) - refusing rather than "
                                   "dropping a payload this build does not read.",
                                   unknown, join(SECTIONS))};
    }

    LoadedProgram out;
    out.name = gated.name;

    if (const Json* m = section("materials")) {
        auto provider = read_materials(*m, wavelengths, prefix, owned);
        if (!provider) return Err{provider.error()};
        out.materials.emplace(std::move(*provider));
    }
    if (const Json* d = section("design")) {
        auto design = design_segments_from_value(*d);
        if (!design) return Err{"program section 'design': " + design.error()};
        out.design = std::move(*design);
    }
    if (const Json* e = section("environments")) {
        auto envs = environments_from_value(*e);
        if (!envs) return Err{"program section 'environments': " + envs.error()};
        out.environments = std::move(*envs);
    }
    // The test is on content, not on presence: an environments section that reads as empty counts
    // as missing, and an empty design needs no environments.
    if (!out.design.empty() && out.environments.empty())
        return Err{"program section 'design' is defined but 'environments' is not - a design segment is only "
                   "reachable through an environment that references it."};
    if (const Json* g = section("groups")) {
        auto groups = read_groups_section(*g, prefix);
        if (!groups) return Err{groups.error()};
        out.groups = std::move(*groups);
    }

    // Points into `out`, so it is taken only after the materials are in place. It is null when
    // there is no materials section; an empty structures list still loads then, but the first
    // structure in a list is refused.
    const MaterialProvider* provider = out.materials ? &*out.materials : nullptr;
    if (gated.kind == "structure") {
        // Such a document carries no materials, so the reader refuses it.
        auto s = read_structure_section(gated.payload, nullptr, out.groups, prefix);
        CORLITH_ENSURE(!s.ok(), "a structure was built without a material provider");
        return Err{s.error()};
    } else if (const Json* st = section("structures")) {
        if (auto done = store_structures(out, *st, provider, prefix); !done) return Err{done.error()};
    }
    if (gated.kind == "architect") {
        // The payload of an architect document holds both "structures" and "blocks". The
        // structures are read with a null provider, so any entry in that list is refused for lack
        // of materials.
        const Json* st = gated.payload.is_object() ? find_section(gated.payload, "structures") : nullptr;
        if (!st) return Err{"standalone architect document needs 'structures' + 'blocks'."};
        if (auto done = store_structures(out, *st, nullptr, prefix); !done) return Err{done.error()};
    }
    // For an architect document this is the whole payload, of which the reader looks only at
    // "blocks". It comes after the structures because each block is looked up in out.structures.
    if (const Json* a = section("architect")) {
        auto chain = read_architect_section(*a, out.structures, prefix);
        if (!chain) return Err{chain.error()};
        out.architect = std::move(*chain);
    }
    return out;
}

}  // namespace

Result<LoadedProgram> load_program_sections(const GatedDocument& gated, std::span<const double> wavelengths,
                                            Prefix prefix) {
    return load_sections(gated, wavelengths, prefix, false);
}

Result<LoadedProgram> load_program_json_prefixed(std::string_view text, std::span<const double> wavelengths,
                                                 Prefix prefix) {
    auto doc = parse_program_text(text);
    if (!doc) return Err{doc.error()};
    // The same document is passed twice, the second time as the owned one, so the payload can move
    // out of it. After this call `doc` must not be read for its contents.
    auto gated = gate(*doc, &*doc);
    if (!gated) return Err{gated.error()};
    // The gated document holds its own payload by now, so what is left of the parsed one can go
    // before the sections are read. The payload is released only after load_sections, which works
    // through pointers into it.
    release_json(*doc);
    auto loaded = load_sections(*gated, wavelengths, prefix, true);
    release_json(gated->payload);
    return loaded;
}

Result<std::string> read_program_file(const std::string& path) {
    auto refuse = [&](std::string_view why) { return Err{fmt::format("program: cannot read {}: {}", path, why)}; };
    auto os_error = [&](int code) { return refuse(fmt::format("{} (os error {})", std::strerror(code), code)); };
    // The C library would stop the name at the NUL and open another file.
    if (path.find('\0') != std::string::npos) return refuse(std::strerror(EINVAL));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string text;
    // One buffer sized from the file when it has a size; pipes and the like grow it.
    struct stat st {};
    // The size is only a hint for the first allocation. If fstat fails or the file is not a
    // regular one, the loop below still reads up to the end of the stream.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    while (true) {
        // `used` counts the bytes read, while text.size() is the room available. At least 65536
        // free bytes are kept before each read: after a first read of 100 bytes into a 65536-byte
        // buffer only 65436 are free, so it grows to at least 65636. As the room is never zero, a
        // read of 0 bytes can only mean the end of the input.
        if (text.size() - used < (1u << 16)) text.resize(std::max<std::size_t>(text.capacity(), used + (1u << 16)));
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again with
            // `used` unchanged.
            if (errno == EINTR) continue;
            // Saved before close, which may itself change errno and hide the real cause.
            const int e = errno;
            ::close(fd);
            return os_error(e);
        }
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the spare room; without this the text would end in the zero bytes that resize
    // added. The UTF-8 check then covers only what was read.
    text.resize(used);
    if (!valid_utf8(text)) return refuse("stream did not contain valid UTF-8");
    return text;
}

}  // namespace corlith
