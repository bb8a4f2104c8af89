/*
 * Builds thin-film stacks from a design request and keeps several environments that share one
 * design in step. The rows become film entries, the library becomes spectra by code, and both go
 * through stack_parts_from_rows into one template stack per environment. The resulting
 * EnvironmentSet ties them together: slots[k][e] is the span index of design layer k in
 * environment e, and layouts[e] records where fixed films and segments lie. Environment 0 is the
 * reference, so assembly copies its thicknesses into the other templates. The editing functions
 * change templates, slots and design layers together, since a stale index in one would route a
 * layer to the wrong film.
 */
#include "smatrix/synthesis/environments.hpp"

#include "common/format.hpp"
#include "config/program_rows.hpp"
#include "structure/specs.hpp"
#include "structure/validation.hpp"

#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace corlith {

namespace {

// An index past the spans means the routing table and the stack disagree, so it goes to fault,
// whereas bad input is answered with an Err.
const Span& span_at(const DesignStack& s, std::size_t idx) {
    if (idx >= s.spans.size())
        fault("environment slot " + u(idx) + " lies past the " + u(s.spans.size()) + " spans");
    return s.spans[idx];
}

// The material of a span's bulk row (a span whose bulk is empty has none).
const std::string& bulk_material(const DesignStack& s, const Span& span) {
    // The function returns a reference, so the empty name has to outlive the call; a local string
    // would leave the caller with a dangling one.
    static const std::string none;
    if (span.bulk_start >= span.end) return none;
    return s.films[span.bulk_start].material_name();
}

// Compares by content, because equal names may sit in separate shared strings. The pointer test
// comes first and also makes two null handles equal; one null handle against a real text is
// unequal, even if that text is empty.
bool same_text(const SharedText& a, const SharedText& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

// A film of 0 nm where an ambient or substrate row was meant: a row left
// without its layer_type is read as a film (layer_type 1), and the stack then
// takes the default boundary in its place without a word.
const char kBoundaryRowsNeedTypes[] =
    "ambient and substrate rows need \"layer_type\": 0 and \"layer_type\": 2";

// At least one flag must be true: with both false the last return would still name the substrate.
// Both callers keep to this, one by testing the flags first and the other by passing a flag and
// its negation.
std::string default_boundaries_text(bool no_ambient, bool no_substrate) {
    if (no_ambient && no_substrate) return "the default ambient (n = 1) and substrate (n = 1.52)";
    if (no_ambient) return "the default ambient (n = 1)";
    return "the default substrate (n = 1.52)";
}

// Looks at the rows as written, before any default boundary is filled in, so a false result for
// type 0 or 2 means that boundary_from_rows will use its default index.
bool has_layer_type(const std::vector<DesignEntry>& entries, std::int32_t type) {
    for (const DesignEntry& e : entries)
        if (e.row.layer_type == type) return true;
    return false;
}

// Every fixed film of 0 nm of an environment: it changes nothing, and is most
// likely an ambient or substrate row missing its layer_type.
std::vector<std::string> zero_fixed_film_warnings(const std::string& env,
                                                  const std::vector<DesignEntry>& entries,
                                                  const NameSet& fixed_names) {
    // The two flags describe the whole environment and not the row at hand, so they are worked out
    // once and reused in the message of each film of 0 nm.
    std::vector<std::string> out;
    const bool no_ambient = !has_layer_type(entries, 0);
    const bool no_substrate = !has_layer_type(entries, 2);
    for (const DesignEntry& e : entries) {
        // fixed_names holds the generated names of fixed film rows alone, so design films and
        // boundary rows are passed over. The comparison with 0.0 is exact: a film of 0.001 nm
        // draws no warning.
        if (!fixed_names.count(e.name) || e.row.thickness_nm != 0.0) continue;
        std::string w = env + ": fixed row " + quote_text(e.name) + " (material_code " +
                        quote_text(e.row.material_code) + ") is a film of 0 nm and changes nothing - " +
                        kBoundaryRowsNeedTypes;
        // The second half of the message is added when a boundary row really is absent. With both
        // rows present the film of 0 nm is still reported, but no default index is involved.
        if (no_ambient || no_substrate)
            w += std::string("; this environment has ") +
                 (no_ambient && no_substrate ? "neither" : no_ambient ? "no ambient row" : "no substrate row") +
                 ", so it takes " + default_boundaries_text(no_ambient, no_substrate);
        out.push_back(std::move(w));
    }
    return out;
}

// The flat structure's outermost films of 0 nm on a side that has no boundary
// row. Films of 0 nm are a legitimate start elsewhere (the refinement may grow
// them), so only the place where a forgotten ambient or substrate row lands is
// looked at.
std::vector<std::string> zero_outer_film_warnings(const std::vector<DesignEntry>& entries) {
    // Holds positions in entries and not the films themselves, so the message can give the
    // structure row as the user counts it, boundary rows included.
    std::vector<std::size_t> films;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].row.layer_type == 1) films.push_back(i);
    std::vector<std::string> out;
    if (films.empty()) return out;
    // The ambient flag picks the wording and also, through its negation, which default is quoted,
    // so one call speaks of one side.
    auto warn = [&](std::size_t i, const char* side, bool ambient) {
        out.push_back("film " + quote_text(entries[i].name) + " (structure row " + u(i) + ") is 0 nm thick at the " +
                      side + " side of a structure without " + (ambient ? "an ambient" : "a substrate") +
                      " row - " + kBoundaryRowsNeedTypes + "; the design takes " +
                      default_boundaries_text(ambient, !ambient) + " there");
    };
    // Rows run from the ambient side to the substrate side, so the first film faces the ambient
    // and the last the substrate. The last != first test leaves a lone film to the ambient check,
    // so it is not reported twice. With films of 0, 50 and 0 nm and no boundary rows, both ends
    // are reported; with 50, 0 and 50 nm, neither is.
    const std::size_t first = films.front(), last = films.back();
    if (!has_layer_type(entries, 0) && entries[first].row.thickness_nm == 0.0) warn(first, "ambient", true);
    if (!has_layer_type(entries, 2) && entries[last].row.thickness_nm == 0.0 && last != first)
        warn(last, "substrate", false);
    return out;
}

}  // namespace

// ---- flat design from a request -------------------------------------------------

Result<ComplexBuf> nk_for_code(const NkTable& nk_table, const std::string& code) {
    // Hands back a copy of the stored spectrum, so callers may move from the result without
    // emptying the table. The error carries the bare code, and callers add their own context where
    // it is needed.
    auto it = nk_table.find(code);
    if (it == nk_table.end()) return Err{"material code " + quote_text(code) + " not found in library"};
    return it->second;
}

// Evaluates the whole library on the given wavelengths, including materials that no row uses, so
// one bad entry refuses the request. The table is tied to that grid and has to be rebuilt for
// another.
Result<NkTable> nk_table_from_library(const std::vector<MaterialDef>& library,
                                      std::span<const double> wavelengths) {
    NkTable table;
    for (const MaterialDef& def : library) {
        auto spec = material_spec_from_def(def);
        if (!spec) return Err{spec.error()};
        // Checked before evaluation, and prefixed here with the material's name because the
        // returned reason is used as a bare text.
        if (auto why = table_wavelength_error(*spec)) return Err{"material " + quote_text(def.name) + ": " + *why};
        auto nk = evaluate_material_spec(*spec, wavelengths);
        if (!nk) return Err{nk.error()};
        // The code is the key if there is one, otherwise the name. A material with code "H" and
        // name "X" is therefore found under "H" and not under "X". When two entries end up with
        // the same key, the later one replaces the earlier.
        table.insert_or_assign(def.code ? *def.code : def.name, std::move(*nk));
    }
    return table;
}

// Converts the rows one by one and stops at the first that fails. A repeated name is not an error:
// the later row's values replace the earlier ones.
Result<GroupValues> group_map_from_rows(const std::vector<GroupRow>& rows) {
    GroupValues groups;
    for (const GroupRow& row : rows) {
        auto g = group_from_row(row);
        if (!g) return Err{g.error()};
        groups.insert_or_assign(row.name, std::move(*g));
    }
    return groups;
}

// The result is keyed by host, while the spectrum comes from the code the host maps to. The hosts
// themselves are not looked up here, so an entry for a host that no film uses passes.
Result<ContrastMap> contrast_map_from_request(const std::map<std::string, std::string>& contrast,
                                              const NkTable& nk_table) {
    ContrastMap map;
    for (const auto& [host, code] : contrast) {
        auto nk = nk_for_code(nk_table, code);
        // The bare lookup text reads like a film row's; say which entry of
        // "contrast" named the code.
        if (!nk)
            return Err{nk.error() + " (it is the seed material that \"contrast\" gives host " + quote_text(host) +
                       "; add " + quote_text(code) + " to \"library\" or map the host to a code the library has)"};
        // The seed takes its name from the host and its spectrum from the mapped code: host "H"
        // mapped to "L" gives a spec named "H_seed" with the spectrum of "L". The nk buffer can be
        // moved because nk_for_code returned a copy.
        map.insert_or_assign(host, make_layer_spec(host + "_seed", std::move(*nk), 0.0, true, 0, 0.0,
                                                   true, true));
    }
    return map;
}

// Writes the flags onto the layer in key order and leaves fields without a flag as they were.
// Because std::map sorts its keys, "rough_val" is applied before "roughness", so the latter wins
// when both are given. On an error the earlier flags are already written, so a caller must drop
// the layer, as stack_parts_from_rows does by returning.
Status apply_film_flags(Layer& layer, const std::map<std::string, Json>& flags) {
    for (const auto& [key, value] : flags) {
        const std::string q = quote_text(key);
        // The JSON type is tested before the value is read and nothing is converted: 1 or "true"
        // is refused where a boolean is expected.
        auto boolean = [&](bool& field) -> Status {
            if (!value.is_boolean()) return Err{"flag " + q + " must be a boolean"};
            field = value.get<bool>();
            return ok_status();
        };
        // Accepts JSON integers as well as decimals, so 5 and 5.0 give the same field value.
        // Finiteness and range are not tested here.
        auto number = [&](double& field) -> Status {
            if (!value.is_number()) return Err{"flag " + q + " must be a number"};
            field = value.get<double>();
            return ok_status();
        };
        Status st = ok_status();
        if (key == "coherent") st = boolean(layer.coherent);
        else if (key == "optimize") st = boolean(layer.optimize);
        else if (key == "needle") st = boolean(layer.needle);
        else if (key == "inhomogen") st = boolean(layer.inhomogen);
        else if (key == "interface") st = boolean(layer.interface);
        else if (key == "roughness" || key == "rough_val") st = number(layer.roughness);
        else if (key == "inh_delta") st = number(layer.inh_delta);
        else if (key == "interface_thickness") st = number(layer.interface_thickness);
        else if (key == "rough_type") {
            // Stays empty unless the value is an integer that fits 32 bits, so the later cast
            // cannot wrap. For example, 3000000000 is refused instead of turning negative, and 2.0
            // is refused because JSON holds it as a floating-point number.
            std::optional<std::int64_t> code;
            if (value.is_number_unsigned()) {
                // Unsigned values come first because the JSON library counts them as integers too.
                // Read as signed 64-bit, a value above that range would turn negative and could
                // slip past the limits.
                const auto v = value.get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    code = static_cast<std::int64_t>(v);
            } else if (value.is_number_integer()) {
                const auto v = value.get<std::int64_t>();
                if (v >= std::numeric_limits<std::int32_t>::min() &&
                    v <= std::numeric_limits<std::int32_t>::max())
                    code = v;
            }
            // Covers both a value that is no integer and one outside the 32-bit range. Whether the
            // number is a known roughness type is decided in the next step, which gives its own
            // reason.
            if (!code) return Err{"flag " + q + " must be an integer"};
            auto rt = roughness_type_from_int(static_cast<std::int32_t>(*code));
            if (!rt) return Err{"flag " + q + ": " + rt.error()};
            layer.rough_type = *rt;
        } else {
            return Err{"unknown film flag " + q};
        }
        // Stops at the first bad flag, so the message names one key even if several are wrong.
        if (!st) return st;
    }
    return ok_status();
}

// Collects films that are graded or inhomogeneous and have both design flags off;
// DesignStack::from_design receives the names. The set works by name and not by film, so when two
// films share a name, one qualifying film is enough to put it in.
NameSet background_names(const std::vector<Layer>& layers) {
    NameSet names;
    for (const Layer& L : layers)
        if ((L.inhomogen || L.gradient) && !L.optimize && !L.needle) names.insert(L.material_name);
    return names;
}

// Uses the first row alone, and of that row just the material code; the caller has already refused
// a second one. The spec's name comes from the argument, so a row does not rename the boundary.
Result<LayerSpec> boundary_from_rows(const NkTable& nk_table, std::size_t n_wavelengths,
                                     const std::vector<const LayerRow*>& rows,
                                     const std::string& name, double default_index) {
    ComplexBuf spectrum;
    if (!rows.empty()) {
        auto nk = nk_for_code(nk_table, rows.front()->material_code);
        if (!nk) return Err{nk.error()};
        spectrum = std::move(*nk);
    } else {
        // The default boundary has a constant real index and no absorption, repeated once per
        // wavelength so that it is as long as a tabulated spectrum.
        spectrum.assign(n_wavelengths, cplx(default_index, 0.0));
    }
    return boundary_layer_spec(name, std::move(spectrum));
}

// Splits the entries by layer type, resolves the two boundaries and turns the film rows into
// layers in their given order. That order matters: build_environments counts film positions the
// same way and later matches them against the spans. Flat designs and environments both pass
// through here, so their rows follow the same rules.
Result<StackParts> stack_parts_from_rows(const std::vector<DesignEntry>& entries,
                                         const StackPartsContext& ctx) {
    // The nk table must be set, as it is used without a test. The two flag maps may be null, which
    // skips their step.
    const NkTable& table = *ctx.nk_table;
    std::vector<const LayerRow*> ambient_rows, substrate_rows;
    std::vector<const DesignEntry*> film_entries;
    for (const DesignEntry& e : entries) {
        switch (e.row.layer_type) {
            case 0: ambient_rows.push_back(&e.row); break;
            case 1: film_entries.push_back(&e); break;
            case 2: substrate_rows.push_back(&e.row); break;
            default: return Err{"layer_type must be 0, 1 or 2 (got " + std::to_string(e.row.layer_type) + ")"};
        }
    }
    // Boundary rows are picked by type and not by place, so an ambient row in the middle of the
    // list still becomes the ambient. A second one would leave the choice open and is refused.
    if (ambient_rows.size() > 1) return Err{"at most one ambient (layer_type=0) row"};
    if (substrate_rows.size() > 1) return Err{"at most one substrate (layer_type=2) row"};
    const std::size_t n = ctx.wavelengths.size();
    auto ambient = boundary_from_rows(table, n, ambient_rows, ctx.ambient_name, 1.0);
    if (!ambient) return Err{ambient.error()};
    auto substrate = boundary_from_rows(table, n, substrate_rows, ctx.substrate_name, 1.52);
    if (!substrate) return Err{substrate.error()};

    StackParts parts{std::move(*ambient), std::move(*substrate), {}, {}};
    // One material code may fill several films: the code names one library
    // entry, so its films share one spectrum in the nk table.
    for (const DesignEntry* e : film_entries) {
        const LayerRow& row = e->row;
        // Looks up the entry's name and not its material code, since the layer carries that name
        // into from_design, where the same table supplies the spectrum. For a fixed row this is
        // the generated name, which build_environments must have put into the table beforehand.
        // The spectrum found here is dropped; the lookup serves to report a missing code early.
        if (auto nk = nk_for_code(table, e->name); !nk) return Err{nk.error()};
        Layer layer;
        layer.material_name = e->name;
        layer.thickness = row.thickness_nm;
        // Three sources are applied in turn: the flags common to all films, then the row, then the
        // flags for this material code. Whatever a later one writes replaces the earlier value, so
        // changing the order would change which setting wins.
        if (ctx.film_flags) {
            if (Status st = apply_film_flags(layer, *ctx.film_flags); !st) return Err{st.error()};
        }
        if (Status st = layer_from_row(layer, row); !st) return Err{st.error()};
        if (ctx.per_film_flags) {
            // Keyed by material code, so an entry meant for a design film also reaches fixed rows
            // of that material, in whichever environment they appear.
            auto own = ctx.per_film_flags->find(row.material_code);
            if (own != ctx.per_film_flags->end()) {
                // A fixed row had optimize and needle forced to false, but the flags applied below
                // come last and could switch them on again. They are therefore inspected first. An
                // explicit false is harmless and passes, as do all other keys.
                if (ctx.fixed_names.count(e->name)) {
                    for (const char* key : {"optimize", "needle"}) {
                        auto v = own->second.find(key);
                        if (v == own->second.end()) continue;
                        // The type has to be tested here as well as in apply_film_flags, because
                        // the JSON library throws when a value that is no boolean is read as one.
                        if (!v->second.is_boolean())
                            return Err{"flag " + quote_text(key) + " must be a boolean"};
                        if (v->second.get<bool>())
                            return Err{
                                "per_film_flags[" + quote_text(row.material_code) + "][" +
                                quote_text(key) + "] = true would make " + quote_text(e->name) +
                                " a free variable, and it is a FIXED surrounding row - surroundings "
                                "are not design variables, and an override cannot undo the row "
                                "schema that forced both flags false. Put the flag on the design "
                                "film you meant, or move this film into a design segment so every "
                                "environment shares it."};
                    }
                }
                if (Status st = apply_film_flags(layer, own->second); !st) return Err{st.error()};
            }
        }
        // Every film row is judged as an array-built film is, gradient or
        // not: a blocking finding refuses the design here, with its row named,
        // instead of surfacing later as an expansion failure or a bad row.
        auto findings = validate_layer(layer, "film " + quote_text(row.material_code));
        // Blocking findings end the build; what remains becomes warnings. The messages are moved
        // out after this test, as it still needs the findings intact.
        if (auto err = blocking_issues_error(findings, ctx.label)) return Err{*err};
        for (ValidationIssue& w : findings) parts.warnings.push_back(std::move(w.message));
        parts.films.push_back(std::move(layer));
    }
    return parts;
}

// Builds the stack for a request without environments. Library spectra come first because the rows
// and the contrast map both look codes up in them.
Result<DesignBuild> build_design(const DesignRequest& request, std::span<const double> wavelengths) {
    auto table = nk_table_from_library(request.library, wavelengths);
    if (!table) return Err{table.error()};
    std::vector<DesignEntry> entries;
    entries.reserve(request.structure.layers.size());
    // In a flat design the entry's name is its material code, so no extra table entries are
    // needed. Two rows with the same code also share the name.
    for (const LayerRow& row : request.structure.layers) entries.push_back({row.material_code, row});
    StackPartsContext ctx;
    // The context borrows the table, the flag maps and the wavelengths, so it must not outlive
    // this call.
    ctx.nk_table = &*table;
    ctx.film_flags = &request.film_flags;
    ctx.per_film_flags = &request.per_film_flags;
    ctx.ambient_name = request.ambient_name;
    ctx.substrate_name = request.substrate_name;
    ctx.wavelengths = wavelengths;
    ctx.label = "build_design";
    auto parts = stack_parts_from_rows(entries, ctx);
    if (!parts) return Err{parts.error()};
    auto contrast = contrast_map_from_request(request.contrast, *table);
    if (!contrast) return Err{contrast.error()};
    auto groups = group_map_from_rows(request.structure.groups);
    if (!groups) return Err{groups.error()};
    // Taken from the finished layers and not from the rows, because the flags may have changed
    // inhomogen, optimize or needle in the meantime.
    const NameSet background = background_names(parts->films);
    auto stack = DesignStack::from_design(std::move(parts->ambient), std::move(parts->substrate),
                                          parts->films, *table, *groups, wavelengths, background);
    if (!stack) return Err{stack.error()};
    // Warnings are ordered by where they arise: suspicious rows first, then film validation, then
    // stack assembly.
    std::vector<std::string> warnings = zero_outer_film_warnings(entries);
    for (std::string& w : parts->warnings) warnings.push_back(std::move(w));
    for (std::string& w : stack.warnings()) warnings.push_back(std::move(w));
    return Result<DesignBuild>(DesignBuild{std::move(*stack), std::move(*contrast)}, std::move(warnings));
}

// ---- environments ---------------------------------------------------------------

namespace {

// Gives a fixed row the shape of a design row, so that both pass through stack_parts_from_rows. A
// field added to both row types must be copied here too, or fixed films would silently keep its
// default.
LayerRow row_of_fixed(const FixedLayerRow& f) {
    LayerRow r;
    r.material_code = f.material_code;
    r.thickness_nm = f.thickness_nm;
    r.coherent = f.coherent;
    r.roughness_nm = f.roughness_nm;
    r.rough_type = f.rough_type;
    r.inhomogen = f.inhomogen;
    r.inh_delta = f.inh_delta;
    r.interface = f.interface;
    r.interface_thickness_nm = f.interface_thickness_nm;
    r.optimize = f.optimize;
    r.needle = f.needle;
    r.layer_type = f.layer_type;
    r.gradient = f.gradient;
    return r;
}

// Presents a flat design as a set with one environment and one segment, both called "default", so
// that callers can handle both kinds of request alike. Each span becomes one design layer routed
// to itself, and films that are not optimized are included.
Result<EnvironmentBuild> flat_environment(const DesignRequest& request,
                                          std::span<const double> wavelengths) {
    auto built = build_design(request, wavelengths);
    if (!built) return Err{built.error()};
    EnvironmentBuild out;
    DesignStack& stack = built->stack;
    auto segment = share_text("default");
    for (std::size_t j = 0; j < stack.spans.size(); ++j) {
        const Span& sp = stack.spans[j];
        // The layer is named after the first bulk row. If the bulk is empty, bulk_start equals the
        // end of the span and would point at another film, so the span's first row is taken
        // instead.
        const std::size_t bulk = sp.bulk_start < sp.end ? sp.bulk_start : sp.start;
        out.set.design_layers.push_back(DesignLayer{stack.films[bulk].material, segment, sp.logical});
        // With a single environment the routing is the identity: layer j sits in span j.
        out.set.slots.push_back({j});
    }
    out.set.roster = {"default"};
    // One segment entry stands for all spans, as segment_place counts the design layers of a
    // segment and not its layout entries.
    out.set.layouts = {{segment}};
    // The stack moves last, because the loop above still reads its spans and films through the
    // reference.
    out.set.templates.push_back(std::move(stack));
    out.contrast = std::move(built->contrast);
    return Result<EnvironmentBuild>(std::move(out), std::move(built.warnings()));
}

}  // namespace

// Works in three passes: it numbers the design layers, plans the rows of each environment, and
// then assembles a stack per plan. The plans are completed first because the stacks draw on a
// table that the planning pass extends with the fixed rows' names.
Result<EnvironmentBuild> build_environments(const DesignRequest& request,
                                            std::span<const double> wavelengths) {
    if (request.environments.empty()) {
        if (!request.design.empty())
            return Err{"\"design\" segments are defined but \"environments\" is empty - a design "
                       "segment is only reachable through an environment that references it"};
        return flat_environment(request, wavelengths);
    }
    if (!request.structure.layers.empty())
        return Err{"structure.layers must be empty when \"environments\" is set (the shared films "
                   "live in \"design\" segments, the surroundings in each environment's fixed "
                   "segments) - got " + u(request.structure.layers.size()) + " rows"};
    if (request.design.empty())
        return Err{"\"environments\" is set but no \"design\" segments are defined - there would be "
                   "no shared parameters to optimize"};
    // Names must be unique because they prefix the generated names of fixed rows. Two environments
    // of one name would write different materials under the same key of the combined table.
    NameSet env_names;
    for (const EnvironmentCfg& env : request.environments) {
        if (env.name.empty()) return Err{"environment names must be non-empty"};
        if (!env_names.insert(env.name).second)
            return Err{"duplicate environment name " + quote_text(env.name)};
    }

    EnvironmentSet set;
    std::map<std::string, std::string> declared_by;  // film -> first segment
    std::map<std::pair<std::string, std::size_t>, std::size_t> layer_at;  // (segment, i) -> k
    // This loop fixes the number k of each design layer, by segment and then by row.
    // insert_segment_seed finds its place by comparing segment names with <, so the segments have
    // to come in ascending name order.
    for (const auto& [seg_name, seg] : request.design) {
        if (seg.layers.empty())
            return Err{"design segment " + quote_text(seg_name) +
                       " is empty - a segment with no layers contributes no shared parameters"};
        // One shared string serves all layers of the segment and, through segment_names, the
        // layouts as well.
        auto seg_text = share_text(seg_name);
        for (std::size_t i = 0; i < seg.layers.size(); ++i) {
            const LayerRow& row = seg.layers[i];
            if (row.layer_type != 1)
                return Err{"design segment " + quote_text(seg_name) + " layer " + u(i) +
                           ": layer_type must be 1 (film) - half-spaces belong to an environment's "
                           "fixed segments, not to the shared design"};
            // emplace keeps the first entry when the code is already there, so the iterator then
            // points at the earlier segment for the message. A code repeated within one segment is
            // caught the same way.
            auto [it, fresh] = declared_by.emplace(row.material_code, seg_name);
            if (!fresh)
                return Err{"design film " + quote_text(row.material_code) + " is defined by both segment " +
                           quote_text(it->second) + " and segment " + quote_text(seg_name) +
                           " - design film names are global (they ARE the cross-environment "
                           "parameter identity), so each design row needs a material_code of its own, within "
                           "a segment and across segments. To use one material twice, copy its \"library\" "
                           "entry under a second code (for example " + quote_text(row.material_code + "_2") +
                           ") and give that code to the second row (\"contrast\" and \"per_film_flags\" are "
                           "keyed by the code too)"};
            // The size before the push is the index the new layer gets, so these two lines must
            // stay in this order.
            layer_at[{seg_name, i}] = set.design_layers.size();
            set.design_layers.push_back(DesignLayer{share_text(row.material_code), seg_text, i});
        }
    }

    auto library = nk_table_from_library(request.library, wavelengths);
    if (!library) return Err{library.error()};
    auto groups = group_map_from_rows(request.structure.groups);
    if (!groups) return Err{groups.error()};
    // The library stays as it is for looking up the codes users wrote, while this copy also takes
    // the generated names. A fixed row can therefore not refer to another row's generated name as
    // its material.
    NkTable combined = *library;

    const std::size_t n_layers = set.design_layers.size();
    struct EnvPlan {
        std::vector<DesignEntry> entries;
        NameSet fixed_names;
        std::vector<std::size_t> positions;  // per design layer: its film position
        std::vector<SharedText> layout;
    };
    // Gives each segment name its shared text. Empty segments were refused above, so every defined
    // segment has a layer here and the later at() finds its name.
    std::map<std::string, SharedText> segment_names;
    for (const DesignLayer& l : set.design_layers) segment_names.emplace(*l.segment, l.segment);
    std::vector<EnvPlan> plans;
    plans.reserve(request.environments.size());
    for (const EnvironmentCfg& env : request.environments) {
        EnvPlan plan;
        // Positions count films in stack order, fixed and design alike, leaving out boundary rows.
        // For an ambient row, one fixed film and a segment of two films, the fixed film is 0 and
        // the design films are 1 and 2.
        std::vector<std::optional<std::size_t>> position(n_layers);
        std::map<std::string, std::size_t> refs;
        std::size_t counter = 0;
        const std::string qenv = quote_text(env.name);
        for (std::size_t s = 0; s < env.stack.size(); ++s) {
            const EnvSegmentCfg& seg = env.stack[s];
            // The flags are equal when both are set or neither is, so one comparison catches both
            // mistakes.
            if (seg.layers.has_value() == seg.design.has_value())
                return Err{"environment " + qenv + " segment " + u(s) +
                           ": exactly one of \"layers\" or \"design\" must be set"};
            if (seg.layers) {
                for (std::size_t i = 0; i < seg.layers->size(); ++i) {
                    const FixedLayerRow& fixed = (*seg.layers)[i];
                    // Built from environment, segment and row, so that two fixed films of one
                    // material stay distinct. Row 1 of segment 0 in environment "air" becomes
                    // "air.fixed[0][1]".
                    std::string auto_name = env.name + ".fixed[" + u(s) + "][" + u(i) + "]";
                    if (fixed.optimize || fixed.needle)
                        return Err{quote_text(auto_name) +
                                   ": optimize/needle must be false - surroundings are not design "
                                   "variables"};
                    LayerRow row = row_of_fixed(fixed);
                    row.optimize = false;
                    row.needle = false;
                    // Only films take a position and a layout entry, as boundary rows do not
                    // become spans. The null layout entry stands for one fixed film. A row of a
                    // type other than 0, 1 or 2 also passes this point and is refused in
                    // stack_parts_from_rows.
                    if (row.layer_type == 1) {
                        plan.fixed_names.insert(auto_name);
                        plan.layout.push_back(nullptr);
                        ++counter;
                    }
                    plan.entries.push_back({std::move(auto_name), std::move(row)});
                }
                continue;
            }
            const std::string& name = *seg.design;
            auto seg_it = request.design.find(name);
            if (seg_it == request.design.end()) {
                std::string known;
                for (const auto& [k, v] : request.design) known += (known.empty() ? "" : ", ") + quote_text(k);
                return Err{"environment " + qenv + " segment " + u(s) + ": unknown design segment " +
                           quote_text(name) + " (known: " + known + ")"};
            }
            ++refs[name];
            // One layout entry covers the whole segment, however many films it has. The number of
            // films is looked up when needed, so the layout stays valid when seeds add layers to
            // the segment.
            plan.layout.push_back(segment_names.at(name));
            for (std::size_t i = 0; i < seg_it->second.layers.size(); ++i) {
                auto k = layer_at.find({name, i});
                if (k == layer_at.end()) fault("every design row has its design layer");
                // A second reference to the same segment would overwrite these positions; the
                // reference count checked after the loop refuses that case before they are used.
                position[k->second] = counter++;
                const LayerRow& row = seg_it->second.layers[i];
                plan.entries.push_back({row.material_code, row});
            }
        }
        for (const auto& [seg_name, seg] : request.design) {
            // Indexing creates a zero for a segment that was never referenced, which makes the
            // missing case show up as a count of 0.
            const std::size_t count = refs[seg_name];
            if (count == 0)
                return Err{"environment " + qenv + " does not reference design segment " +
                           quote_text(seg_name) +
                           " - every environment must reference each design segment exactly once"};
            if (count > 1)
                return Err{"environment " + qenv + " references design segment " + quote_text(seg_name) +
                           " " + u(count) +
                           " times - every environment must reference each design segment exactly once"};
        }
        for (const auto& p : position) {
            // Cannot happen for any request: each segment was just found to be referenced once,
            // and a reference fills in all of its layers.
            if (!p) fault("every design layer has a film position in every environment");
            plan.positions.push_back(*p);
        }
        for (const DesignEntry& e : plan.entries) {
            // Design rows carry their code as name and were copied in with the library. The other
            // rows need their own entry, because stack_parts_from_rows looks films up by entry
            // name.
            if (e.name == e.row.material_code) continue;
            auto nk = nk_for_code(*library, e.row.material_code);
            if (!nk) return Err{nk.error()};
            combined.insert_or_assign(e.name, std::move(*nk));
        }
        plans.push_back(std::move(plan));
    }
    // A design code shaped like a generated name could have had its spectrum overwritten in the
    // combined table by a fixed row. The check stands before the table is used for contrast or
    // stacks.
    for (const DesignLayer& l : set.design_layers)
        if (l.film->find(".fixed[") != std::string::npos)
            return Err{"design film " + quote_text(*l.film) +
                       " collides with the auto-naming scheme for surroundings "
                       "({env}.fixed[{seg}][{i}]) - rename the material"};

    auto contrast = contrast_map_from_request(request.contrast, combined);
    if (!contrast) return Err{contrast.error()};

    std::vector<std::string> warnings;
    // Sized in advance for all layers and environments, because the loop below fills it column by
    // column, one environment at a time.
    set.slots.assign(n_layers, std::vector<std::size_t>(request.environments.size()));
    for (std::size_t e = 0; e < request.environments.size(); ++e) {
        const std::string& env_name = request.environments[e].name;
        EnvPlan& plan = plans[e];
        StackPartsContext ctx;
        ctx.nk_table = &combined;
        ctx.film_flags = &request.film_flags;
        ctx.per_film_flags = &request.per_film_flags;
        // Lets stack_parts_from_rows recognize the fixed films, so that a per-film flag cannot
        // free one of them.
        ctx.fixed_names = plan.fixed_names;
        ctx.ambient_name = request.ambient_name;
        ctx.substrate_name = request.substrate_name;
        ctx.wavelengths = wavelengths;
        ctx.label = "build_environments";
        auto parts = stack_parts_from_rows(plan.entries, ctx);
        if (!parts) return Err{"environment " + quote_text(env_name) + ": " + parts.error()};
        // These texts already begin with the environment's name, while the two kinds added below
        // still need it as a prefix.
        for (std::string& w : zero_fixed_film_warnings(env_name, plan.entries, plan.fixed_names))
            warnings.push_back(std::move(w));
        const NameSet background = background_names(parts->films);
        auto stack = DesignStack::from_design(std::move(parts->ambient), std::move(parts->substrate),
                                              parts->films, combined, *groups, wavelengths, background);
        if (!stack) return Err{"environment " + quote_text(env_name) + ": " + stack.error()};
        for (const std::string& w : parts->warnings) warnings.push_back(env_name + ": " + w);
        for (const std::string& w : stack.warnings()) warnings.push_back(env_name + ": " + w);
        // Translates a film position into a span index. The two are not assumed equal: the span is
        // searched by the logical index it carries, and a design film without a span ends the
        // build instead of being routed to a neighbour.
        for (std::size_t k = 0; k < n_layers; ++k) {
            const std::size_t pos = plan.positions[k];
            std::optional<std::size_t> found;
            for (std::size_t j = 0; j < stack->spans.size(); ++j)
                if (stack->spans[j].logical == pos) {
                    found = j;
                    break;
                }
            if (!found)
                return Err{"environment " + quote_text(env_name) + ": design film " +
                           quote_text(*set.design_layers[k].film) + " lost its span at assembly (authoring index " +
                           u(pos) + ")"};
            set.slots[k][e] = *found;
        }
        // Roster, templates and layouts grow together, so one index e addresses the same
        // environment in all three and in each row of slots.
        set.roster.push_back(env_name);
        set.templates.push_back(std::move(*stack));
        set.layouts.push_back(std::move(plan.layout));
    }
    return Result<EnvironmentBuild>(EnvironmentBuild{std::move(set), std::move(*contrast)},
                                    std::move(warnings));
}

// Produces the stack of each environment for the current state of the design, which has the form
// of environment 0. All routes are checked before any thickness is copied, and the set itself is
// not changed.
Result<std::vector<DesignStack>> assemble_environment_stacks(const EnvironmentSet& set,
                                                             const DesignStack& design) {
    if (set.templates.empty()) fault("an environment set has at least one template");
    const std::size_t k_envs = set.templates.size();
    const std::string& env0 = set.roster.at(0);
    // Slots hold span indices, so a span added or removed in the design alone would shift what
    // they point at. Comparing the counts first catches this before the indices are used.
    if (design.spans.size() != set.templates[0].spans.size())
        return Err{"environment '" + env0 + "': the design stack now has " + u(design.spans.size()) +
                   " spans, compiled with " + u(set.templates[0].spans.size()) +
                   " - under K > 1 the only structural move is `insert_seed`, which splits every "
                   "environment's template at once, so a mismatch here is a driver or caller gap, "
                   "not a pending feature"};
    for (std::size_t k = 0; k < set.design_layers.size(); ++k) {
        const DesignLayer& layer = set.design_layers[k];
        const auto& slot = set.slots.at(k);
        // The design is always read through the environment 0 slot, while the template is read
        // through its own. The loop includes environment 0, which checks the design against the
        // template it came from.
        const Span& d = span_at(design, slot.at(0));
        for (std::size_t e = 0; e < k_envs; ++e) {
            const DesignStack& tpl = set.templates[e];
            const Span& t = span_at(tpl, slot.at(e));
            const std::string& film = layer.film ? *layer.film : std::string();
            const std::string& segment = layer.segment ? *layer.segment : std::string();
            // Thicknesses are copied row by row, so a span must have as many rows in each
            // environment. A film of 3 rows in one and 2 in another has no matching partner for
            // its last row.
            if (t.rows() != d.rows())
                return Err{"design film '" + film + "' (segment '" + segment + "') is " +
                           u(d.rows()) + " row(s) in environment '" + env0 + "' and " +
                           u(t.rows()) + " in '" + set.roster[e] +
                           "' - the shared design must expand identically everywhere"};
            // The materials are first compared as shared texts, which needs a bulk row on both
            // sides. The fallback compares names and also lets two spans with empty bulks agree,
            // as both then give the empty name.
            const bool same = (t.bulk_start < t.end && d.bulk_start < d.end &&
                               same_text(tpl.films[t.bulk_start].material,
                                         design.films[d.bulk_start].material)) ||
                              bulk_material(tpl, t) == bulk_material(design, d);
            if (!same)
                return Err{"design film '" + film + "' (segment '" + segment +
                           "') routes to material '" + bulk_material(design, d) +
                           "' in environment '" + env0 + "' but '" + bulk_material(tpl, t) +
                           "' in '" + set.roster[e] +
                           "' - the routing table and the stacks have drifted apart"};
        }
    }
    std::vector<DesignStack> out;
    out.reserve(k_envs);
    // Environment 0 is the design itself, so it is copied whole and the loop starts at 1.
    out.push_back(design);
    for (std::size_t e = 1; e < k_envs; ++e) {
        DesignStack copy = set.templates[e];
        for (std::size_t k = 0; k < set.design_layers.size(); ++k) {
            // Plain indexing is enough here, since span_at has already checked these same indices
            // above.
            const Span& d = design.spans[set.slots[k][0]];
            const Span& t = copy.spans[set.slots[k][e]];
            // Design films take over their thicknesses, while the fixed films keep the template's.
            // If a design span starts at row 0 and its counterpart at row 3, with 2 rows each,
            // rows 3 and 4 receive the thicknesses of rows 0 and 1.
            for (std::size_t l = 0; l < d.rows() && l < t.rows(); ++l) {
                const std::size_t row = t.start + l;
                if (row >= copy.films.size()) return Err{"film_idx " + u(row) + " out of range"};
                copy.films[row].thickness = design.films[d.start + l].thickness;
            }
        }
        out.push_back(std::move(copy));
    }
    return out;
}

namespace {

// A layer without a segment counts under the empty name, so the helpers below can group it without
// a null test.
std::string segment_of(const DesignLayer& l) { return l.segment ? *l.segment : ""; }

// How many design layers each segment holds.
std::map<std::string, std::size_t> layers_per_segment(const EnvironmentSet& set) {
    std::map<std::string, std::size_t> n;
    for (const DesignLayer& l : set.design_layers) ++n[segment_of(l)];
    return n;
}

// Each design layer's index within its segment, after an edit.
void renumber_layers(EnvironmentSet& set) {
    std::map<std::string, std::size_t> counts;
    for (DesignLayer& l : set.design_layers) l.index_in_segment = counts[segment_of(l)]++;
}

}  // namespace

// Splits a design layer in every environment into upper part, seed and lower part, which turns one
// span into three. Templates, slots and design layers are all updated, so the set can be assembled
// again with a design stack that was split the same way.
Status insert_seed(EnvironmentSet& set, std::size_t slot, double depth_into_layer_nm,
                   const LayerSpec& seed) {
    const std::size_t n_layers = set.design_layers.size();
    if (slot >= n_layers)
        return Err{"insert_seed: slot " + u(slot) + " of " + u(n_layers) + " does not exist"};
    const std::size_t k_envs = set.templates.size();
    // The bulk rows are looked up for all environments before the first template is split, so an
    // environment without a host is refused while the set is still unchanged.
    std::vector<std::size_t> hosts(k_envs);
    for (std::size_t e = 0; e < k_envs; ++e) {
        if (e >= set.slots[slot].size())
            return Err{"insert_seed: slot " + u(slot) + " has no host in environment " +
                       quote_text(set.roster[e])};
        hosts[e] = span_at(set.templates[e], set.slots[slot][e]).bulk_start;
    }
    const std::vector<std::size_t> host_spans = set.slots[slot];
    // Template thicknesses are placeholders (assembly writes the design's in),
    // so the depth measured on the design's host is cut at the template row.
    for (std::size_t e = 0; e < k_envs; ++e) {
        Status r = set.templates[e].insert_needle_seed(hosts[e], depth_into_layer_nm, seed, true);
        if (!r) return Err{"environment " + quote_text(set.roster[e]) + ": " + r.error()};
    }
    // Spans behind the host move on by two, while the host keeps its index as the upper part. With
    // the host at span 3, the seed gets 4, the lower part 5, and a layer that was at 4 moves to 6.
    for (auto& list : set.slots)
        for (std::size_t e = 0; e < list.size() && e < k_envs; ++e)
            if (list[e] > host_spans[e]) list[e] += 2;

    const DesignLayer host = set.design_layers[slot];
    // Both new layers stay in the host's segment, and the lower part keeps the host's film name,
    // so a name can now occur more than once. The index 0 is provisional until renumber_layers
    // runs.
    DesignLayer seed_layer{seed.material, host.segment, 0};
    DesignLayer second_part{host.film, host.segment, 0};
    std::vector<std::size_t> seed_slots(host_spans.size()), second_slots(host_spans.size());
    for (std::size_t e = 0; e < host_spans.size(); ++e) {
        seed_slots[e] = host_spans[e] + 1;
        second_slots[e] = host_spans[e] + 2;
    }
    auto at = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
    // The new entries go to the same place in design_layers and in slots, because the two lists
    // are matched by index alone.
    set.design_layers.insert(set.design_layers.begin() + at(slot + 1),
                             {std::move(seed_layer), std::move(second_part)});
    set.slots.insert(set.slots.begin() + at(slot + 1), {std::move(seed_slots), std::move(second_slots)});

    renumber_layers(set);
    return ok_status();
}

namespace {

// Puts `seed` into every template at span position at[e] of environment e, and
// records it as design layer `layer` of `segment` (the layers from there on
// move one on).
Status insert_new_layer(EnvironmentSet& set, const std::vector<std::size_t>& at, std::size_t layer,
                        SharedText segment, const LayerSpec& seed) {
    const std::size_t k_envs = set.templates.size();
    // Templates are changed first and the bookkeeping follows, so the slot shifts below describe
    // spans that already exist.
    for (std::size_t e = 0; e < k_envs; ++e)
        if (Status r = set.templates[e].insert_span(at[e], seed); !r)
            return Err{"environment " + quote_text(set.roster[e]) + ": " + r.error()};
    // The span now at the insertion point has moved too, hence >= and a step of one. Inserting at
    // 2 turns slots 1, 2 and 3 into 1, 3 and 4. This must come before the new row is added to
    // slots, or the seed's own entry would be shifted as well.
    for (auto& list : set.slots)
        for (std::size_t e = 0; e < list.size() && e < k_envs; ++e)
            if (list[e] >= at[e]) list[e] += 1;
    set.design_layers.insert(set.design_layers.begin() + static_cast<std::ptrdiff_t>(layer),
                             DesignLayer{seed.material, std::move(segment), 0});
    set.slots.insert(set.slots.begin() + static_cast<std::ptrdiff_t>(layer), at);
    renumber_layers(set);
    return ok_status();
}

}  // namespace

// Places a seed against the top or bottom face of a design layer without cutting it, so one span
// is added instead of two. The seed joins the host's segment.
Status insert_face_seed(EnvironmentSet& set, std::size_t slot, bool bottom, const LayerSpec& seed) {
    const std::size_t n_layers = set.design_layers.size();
    if (slot >= n_layers)
        return Err{"insert_face_seed: slot " + u(slot) + " of " + u(n_layers) + " does not exist"};
    const std::size_t k_envs = set.templates.size();
    std::vector<std::size_t> at(k_envs);
    for (std::size_t e = 0; e < k_envs; ++e) {
        // Both the slot entry and the span it names are checked for all environments before
        // insert_new_layer touches a template.
        if (e >= set.slots[slot].size() || set.slots[slot][e] >= set.templates[e].spans.size())
            return Err{"insert_face_seed: slot " + u(slot) + " has no host in environment " +
                       quote_text(set.roster[e])};
        // The new span sits right after the host (bottom) or takes the host's
        // place and moves the host one on (top).
        at[e] = set.slots[slot][e] + (bottom ? 1 : 0);
    }
    // At the bottom the seed becomes layer slot + 1. At the top it takes the number slot and the
    // host becomes slot + 1, so a caller holding the host's number has to adjust it.
    return insert_new_layer(set, at, bottom ? slot + 1 : slot, set.design_layers[slot].segment, seed);
}

// Finds the span index at which a segment begins, or the one just past its end for the bottom, by
// adding up the layout. With one fixed film, segment A of two layers, another fixed film and
// segment B of one, A has its top at 1 and its bottom at 3, and B its top at 4. The total of 5
// must equal the span count.
std::optional<std::size_t> segment_place(const EnvironmentSet& set, std::size_t e, const std::string& segment,
                                         bool bottom) {
    if (e >= set.layouts.size() || e >= set.templates.size()) return std::nullopt;
    std::map<std::string, std::size_t> layers_of = layers_per_segment(set);
    std::optional<std::size_t> place;
    std::size_t spans = 0;
    // A null entry counts as one span and a segment as its present number of layers. A segment
    // that has lost all its layers counts as 0 but still has a place, with top and bottom the
    // same.
    for (const SharedText& entry : set.layouts[e]) {
        if (!entry) {
            ++spans;
            continue;
        }
        if (*entry == segment) place = spans + (bottom ? layers_of[*entry] : 0);
        spans += layers_of[*entry];
    }
    // A layout that no longer adds up to the template's spans tells nothing.
    if (spans != set.templates[e].spans.size()) return std::nullopt;
    return place;
}

// Puts a seed at the edge of a segment, without needing a host layer. It therefore also works for
// a segment whose layers have all been removed, as long as the layouts still list it.
Status insert_segment_seed(EnvironmentSet& set, const SharedText& segment, bool bottom, const LayerSpec& seed) {
    const std::size_t k_envs = set.templates.size();
    // All places are found before anything is inserted, so a segment missing from one environment
    // leaves the set unchanged.
    std::vector<std::size_t> at(k_envs);
    for (std::size_t e = 0; e < k_envs; ++e) {
        auto place = segment ? segment_place(set, e, *segment, bottom) : std::nullopt;
        if (!place)
            return Err{"insert_segment_seed: design segment " + quote_text(segment ? *segment : "") +
                       " has no place in environment " + quote_text(set.roster[e])};
        at[e] = *place;
    }
    // The design layers stay grouped by segment, in the segments' order.
    std::size_t layer = 0;
    while (layer < set.design_layers.size() && segment_of(set.design_layers[layer]) < *segment) ++layer;
    // The loop above stops at the segment's first layer, or where it would stand if it has none.
    // For layers A, A, B and the bottom of A, it stops at 0 and the count of 2 leads to index 2,
    // just before B.
    if (bottom) layer += layers_per_segment(set)[*segment];
    return insert_new_layer(set, at, layer, segment, seed);
}

// The indices refer to environment 0 and must be given in ascending order. A span that belongs to
// a design layer goes from all environments, while a fixed film goes from environment 0 alone, as
// other environments have surroundings of their own.
Status remove_environment0_spans(EnvironmentSet& set, std::span<const std::size_t> spans) {
    const std::size_t k_envs = set.templates.size();
    // Latest first, so that the indices still to remove stay valid.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        const std::size_t span0 = *it;
        std::optional<std::size_t> layer;
        // Searches the environment 0 column of the slots; no match means the span is a fixed film.
        for (std::size_t k = 0; k < set.slots.size() && !layer; ++k)
            if (!set.slots[k].empty() && set.slots[k][0] == span0) layer = k;
        for (std::size_t e = 0; e < (layer ? k_envs : 1); ++e) {
            // The design layer may sit at a different index in each environment, so the index is
            // read anew from its slot.
            const std::size_t span = layer ? set.slots[*layer][e] : span0;
            DesignStack& tpl = set.templates[e];
            if (span >= tpl.spans.size())
                return Err{"environment " + quote_text(set.roster[e]) + ": span " + u(span) + " out of range (" +
                           u(tpl.spans.size()) + " spans)"};
            // The row count is read once at the start. The film at the span's start is removed
            // each time, because the rows behind it move up. A span of 3 rows thus takes three
            // removals at the same row.
            for (std::size_t n = tpl.spans[span].rows(); n > 0; --n)
                if (auto gone = tpl.remove_film(tpl.spans[span].start); !gone)
                    return Err{"environment " + quote_text(set.roster[e]) + ": " + gone.error()};
            // Follows the removed span: in this environment the layers behind it move down by one,
            // and those before it stay. The removed layer's own slot is not greater than span, so
            // it keeps its value until it is erased.
            for (auto& list : set.slots)
                if (e < list.size() && list[e] > span) --list[e];
        }
        // A design layer leaves both parallel lists at the same index. The layouts need no change,
        // because they count layers by segment, and the segment's entry stays even when its last
        // layer goes.
        if (layer) {
            set.design_layers.erase(set.design_layers.begin() + static_cast<std::ptrdiff_t>(*layer));
            set.slots.erase(set.slots.begin() + static_cast<std::ptrdiff_t>(*layer));
        } else if (!set.layouts.empty()) {
            // The row goes from environment 0's layout too.
            std::vector<SharedText>& layout = set.layouts[0];
            std::map<std::string, std::size_t> layers_of = layers_per_segment(set);
            // Counts spans from the ambient side until the fixed film is reached. With a fixed
            // film, a segment of two layers and another fixed film, removing span 3 passes 0,
            // skips to 3 and erases the last entry. The loop must end there, because the erase
            // invalidates its iterators.
            std::size_t at = 0;
            for (auto entry = layout.begin(); entry != layout.end(); ++entry) {
                if (*entry) {
                    at += layers_of[**entry];
                } else if (at++ == span0) {
                    layout.erase(entry);
                    break;
                }
            }
        }
    }
    // Once at the end is enough, since the removals above find layers by slot and not by their
    // index in the segment.
    renumber_layers(set);
    return ok_status();
}

// Gives write access without disturbing other holders: if the set is shared, the handle is first
// pointed at its own copy. A null handle gives a null pointer, which callers have to test.
// Pointers obtained from the handle earlier may refer to the old set afterwards, and the use count
// is a sound test only while no other thread copies the handle.
EnvironmentSet* make_environments_mut(SharedEnvironmentSet& handle) {
    if (!handle) return nullptr;
    if (handle.use_count() != 1) handle = std::make_shared<EnvironmentSet>(*handle);
    return handle.get();
}

// Filled with 1 + 0i, the same values that boundary_from_rows gives an ambient without a row.
SharedNk unit_nk_array(std::size_t n) { return share_nk(ComplexBuf(n, cplx(1.0, 0.0))); }

std::string lost_environments_error() { return "joint needle: the context lost its environments"; }

}  // namespace corlith
