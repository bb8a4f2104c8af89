/*
 * Turns parsed document rows into engine records, stopping at the first problem with an error
 * text. A group row and a material definition each yield a new object, while a layer row is
 * written onto a layer the caller already holds. Integer codes become enumeration values through
 * converters whose error text is passed on behind a prefix. Physical values are copied without
 * range checks.
 */
#include "config/program_rows.hpp"

#include <cmath>

#include "common/format.hpp"

namespace corlith {

namespace {

ErrorParams params_of(const ErrorParamsCfg& c) { return to_error_params(c); }

// JSON numbers cannot hold NaN or infinity, so such entries become null and keep their slot:
// wavelengths 400, 500 with values 1.5, NaN give [[400.0, 500.0], [1.5, null]].
Json table_json(const TabData& t) {
    Json w = Json::array();
    Json v = Json::array();
    for (double x : t.wavelengths) w.push_back(std::isfinite(x) ? Json(x) : Json(nullptr));
    for (double x : t.values) v.push_back(std::isfinite(x) ? Json(x) : Json(nullptr));
    return Json::array({std::move(w), std::move(v)});
}

}  // namespace

Result<Group> group_from_row(const GroupRow& row) {
    const std::string name = quote_text(row.name);
    // The copy loops further down index 6 and 7 entries without looking at the sizes again, so
    // both length checks must come first.
    if (row.error_mask.size() != 6) return Err{"group " + name + ": error_mask needs 6 entries"};
    if (row.optimization_mask.size() != 7)
        return Err{"group " + name + ": optimization_mask needs 7 binary entries"};
    for (std::int32_t v : row.optimization_mask)
        if (v != 0 && v != 1) return Err{"group " + name + ": optimization_mask must be binary"};
    // The order here must match the types[0] to types[5] assignments below, since only the
    // position ties a converted code to its field.
    const std::int32_t codes[6] = {row.thickness_error_type,   row.n_error_type,
                                   row.k_error_type,           row.inh_delta_error_type,
                                   row.roughness_error_type,   row.interface_error_type};
    ErrorType types[6];
    for (int i = 0; i < 6; ++i) {
        auto t = error_type_from_int(codes[i]);
        if (!t) return Err{"group " + name + ": " + t.error()};
        types[i] = *t;
    }
    Group g(row.name);
    g.thick_factor = row.thick_factor;
    g.thick_summand = row.thick_summand;
    g.n_factor = row.n_factor;
    g.k_factor = row.k_factor;
    g.inh_delta_summand = row.inh_delta_summand;
    g.roughness_summand = row.roughness_summand;
    g.interface_summand = row.interface_summand;
    for (int i = 0; i < 6; ++i) g.error_mask[static_cast<std::size_t>(i)] = row.error_mask[static_cast<std::size_t>(i)];
    for (int i = 0; i < 7; ++i)
        g.optimization_mask[static_cast<std::size_t>(i)] = row.optimization_mask[static_cast<std::size_t>(i)];
    g.thickness_error_type = types[0];
    g.n_error_type = types[1];
    g.k_error_type = types[2];
    g.inh_delta_error_type = types[3];
    g.roughness_error_type = types[4];
    g.interface_error_type = types[5];
    g.thickness_error_params = params_of(row.thickness_error_params);
    g.inh_delta_error_params = params_of(row.inh_delta_error_params);
    g.roughness_error_params = params_of(row.roughness_error_params);
    g.interface_error_params = params_of(row.interface_error_params);
    g.n_error_params = params_of(row.n_error_params);
    g.k_error_params = params_of(row.k_error_params);
    return g;
}

Result<MaterialSpec> material_spec_from_def(const MaterialDef& def) {
    MaterialSpec spec;
    spec.model = def.model == "TableMaterial" ? std::string("Table") : def.model;
    // Parameters that are not an object are replaced by an empty one, because the string-key
    // writes below need an object.
    spec.params = def.params.is_object() ? def.params : Json::object();
    if (spec.model == "Table") {
        if (!def.n_data) return Err{"TableMaterial requires n_data"};
        spec.params["n_data"] = table_json(*def.n_data);
        // Without k_data in the definition, a "k_data" entry already in the parameters stays;
        // n_data overwrites its entry.
        if (def.k_data) spec.params["k_data"] = table_json(*def.k_data);
    }
    return spec;
}

Status layer_from_row(Layer& layer, const LayerRow& row) {
    layer.coherent = row.coherent;
    layer.roughness = row.roughness_nm;
    auto rt = roughness_type_from_int(row.rough_type);
    // An unknown code returns after coherent and roughness were written, so a failed call leaves
    // the layer partly updated.
    if (!rt) return Err{"rough_type: " + rt.error()};
    layer.rough_type = *rt;
    layer.inh_delta = row.inh_delta;
    layer.interface_thickness = row.interface_thickness_nm;
    layer.inhomogen = row.inhomogen;
    layer.interface = row.interface;
    layer.optimize = row.optimize;
    layer.needle = row.needle;
    layer.gradient = row.gradient;
    return ok_status();
}

}  // namespace corlith
