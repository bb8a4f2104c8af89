// validate_targets, the native check of a target-set document without
// compiling it, and the error values of the load_program result builder.
#include "structure_documents.hpp"

#include <string>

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

}  // namespace

void register_structure_target_checks(PyObject* module) { add_function(module, &kValidateTargetsDef); }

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
