// gate_document and validate_targets, the native checks of a program document
// and of a target-set document, and the error values of the load_program result
// builder.
#include "structure_documents.hpp"

#include <string>

#include "config/program.hpp"
#include "smatrix/synthesis/color_merit.hpp"
#include "smatrix/synthesis/targets.hpp"

namespace corlith::py {
namespace {

constexpr ArgSpec kValidateTargets = arg_spec(nullptr, "validate_targets", 1, "request_json");
Ref fn_validate_targets(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    auto set = read_target_set(text);
    if (!set) throw PyError(PyExc_ValueError, "invalid target set: " + set.error());
    if (auto problem = check_target_rows(*set)) throw PyError(PyExc_ValueError, *problem);
    for (const ColorTargetJson& c : set->color) value_or_raise(compile_color_demand(c));
    return none();
}

PyMethodDef kValidateTargetsDef = {
    "validate_targets", CORLITH_FASTCALL(kValidateTargets, fn_validate_targets), METH_FASTCALL | METH_KEYWORDS,
    "validate_targets(request_json)\n--\n\n"
    "Validate a target-set document natively (thin hook for the\n"
    "dataclass holders; the authoritative checks run at ingestion)."};

constexpr ArgSpec kGateDocument = arg_spec(nullptr, "gate_document", 1, "request_json");
Ref fn_gate_document(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    Json value = value_or_raise(parse_program_text(text));
    GatedDocument gated = value_or_raise(gate_program_document(value));
    std::string payload;
    payload.reserve(128);
    payload = gated.payload.dump();  // compact, keys in byte order
    return new_tuple({to_py(std::string_view(gated.kind)),
                      gated.name ? to_py(std::string_view(*gated.name)) : none(),
                      to_py(std::string_view(payload))});
}

PyMethodDef kGateDocumentDef = {
    "gate_document", CORLITH_FASTCALL(kGateDocument, fn_gate_document), METH_FASTCALL | METH_KEYWORDS,
    "gate_document(request_json)\n--\n\n"
    "Gate a program document (JSON text) natively: version, kind,\n"
    "unknown keys, sections presence. Returns `(kind, name, payload)`\n"
    "with payload as JSON text for the caller to parse."};

}  // namespace

void register_structure_target_checks(PyObject* module) { add_function(module, &kValidateTargetsDef); }

void register_structure_gate_document(PyObject* module) { add_function(module, &kGateDocumentDef); }

PyError missing_materials_error() { return PyError(PyExc_ValueError, "load_program: missing materials"); }

PyError design_section_error(std::string_view reader_error) {
    return PyError(PyExc_ValueError, "program section 'design': " + std::string(reader_error));
}

PyError environments_section_error(std::string_view reader_error) {
    return PyError(PyExc_ValueError, "program section 'environments': " + std::string(reader_error));
}

Ref json_value_to_text(const Json& value, std::string_view section) {
    std::string text;
    text.reserve(128);
    try {
        text = value.dump();
    } catch (const Json::exception& e) {
        throw PyError(PyExc_ValueError, "program section '" + std::string(section) + "': " + e.what());
    }
    return to_py(std::string_view(text));
}

}  // namespace corlith::py
