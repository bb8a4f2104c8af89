// validate_targets: the native check of a target-set document, without
// compiling it.
#include "structure_targets.hpp"

#include "smatrix/synthesis/color_merit.hpp"
#include "smatrix/synthesis/targets.hpp"

namespace corlith::py {
namespace {

// Parses a target-set document, checks its rows and compiles its colour demands, raising a Python
// exception at the first problem and returning None when everything passes. The steps run in that
// order because the row and colour checks both read the parsed set.
constexpr ArgSpec kValidateTargets = arg_spec(nullptr, "validate_targets", 1, "request_json");
Ref fn_validate_targets(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    auto set = read_target_set(text);
    if (!set) throw PyError(PyExc_ValueError, "invalid target set: " + set.error());
    if (auto problem = check_target_rows(*set)) throw PyError(PyExc_ValueError, *problem);
    // Each colour demand is compiled only to bring out its error; the compiled result is dropped.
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

}  // namespace corlith::py
