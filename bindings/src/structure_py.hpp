// Shared pieces of the _structure bindings (structure*.cpp).
#pragma once

#include "shell.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "structure/group.hpp"
#include "structure/structure.hpp"
#include "structure/architect.hpp"
#include "structure/expansion.hpp"
#include "structure/validation.hpp"
#include "structure/weaver.hpp"

namespace corlith::py {

// A property setter's conversion: its errors name the argument "v".
template <class F>
auto convert_v(PyObject* v, F&& f) -> decltype(f(v)) {
    try {
        return f(v);
    } catch (PyError& e) {
        throw argument_error("v", std::move(e));
    }
}

// An integer code of 32 bits; a wider integer is an OverflowError, never cut.
inline std::int32_t as_i32(PyObject* v) {
    const std::int64_t x = as_i64(v);
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
        throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::int32_t>(x);
}

// A structure cell taken by a binding. Python code may run while a call holds
// the cell (a warning hook during the solving inputs), and may try to use the
// same structure again: that conflict is the borrow RuntimeError, as for the
// objects themselves, not the engine's broken-invariant fault.
inline StructureCell::Ref read_cell(const StructureCell& cell) {
    if (!cell.can_read()) throw PyError(PyExc_RuntimeError, "Already mutably borrowed");
    return cell.read();
}
inline StructureCell::RefMut write_cell(const StructureCell& cell) {
    if (!cell.can_write()) throw PyError(PyExc_RuntimeError, "Already borrowed");
    return cell.write();
}

PyClass<Layer>& layer_class();
PyClass<GroupHandle>& group_class();

[[noreturn]] inline void value_error(std::string text) { throw PyError(PyExc_ValueError, std::move(text)); }

// A Layer argument (a copy of the object's layer); a wrong type names the argument.
inline Layer layer_arg(PyObject* o, const char* name) {
    try {
        return *layer_class().shared(o);
    } catch (PyError& e) {
        throw argument_error(name, std::move(e));
    }
}
// WeaverProvider: the provider snapshot reads the core value under a shared borrow.
PyClass<WeaverMaterialProvider>& weaver_provider_class();

// A Python Structure: a shared structure cell plus the object's own carried provider.
struct PyStructureValue {
    StructureCell cell;
    Ref materials;  // the carried provider, or empty
};
PyClass<PyStructureValue>& structure_class();
PyClass<SolverArrays>& solver_arrays_class();

// `groups` / `library_groups`: a dict (a subclass counts) of str keys to
// `Group` objects. Each value is the Python object itself (a new reference);
// no borrow is taken and the thread is not checked here: the caller does that
// when it reads the group. Errors name the argument ("argument '<name>': ...").
using GroupObjectMap = std::unordered_map<std::string, Ref>;
GroupObjectMap extract_group_map_argument(PyObject* obj, const char* name);
// Stores under key a new `Group` object on the cell (the key object is made
// first; nothing is stored when the object cannot be made).
void dict_set_group(PyObject* dict, std::string_view key, GroupCell cell);
// Likewise a new `Structure` object on the cell, carrying materials (empty: none).
void dict_set_structure(PyObject* dict, std::string_view key, StructureCell cell, Ref materials);

// Architect objects from an engine chain and its carried provider (empty: none).
Ref new_architect_object(Chain chain, Ref materials);
void dict_set_architect(PyObject* dict, Chain chain, Ref materials);
// The findings of a chain check: the warning texts in order, or ValueError
// "Corlith_Architect invalid:\n" with every error text, one per line.
std::vector<std::string> check_architect_issues(std::vector<ValidationIssue> issues);

// The layer check of every construction and checked change: its errors raise
// one ValueError (texts joined by a space), its warnings go to warnings.warn
// with stacklevel 3.
void lint_layer_or_raise(const Layer& layer);

// A dict of str -> Group objects (None: empty), each group's cell copied; a
// wrong type is the TypeError "argument '<param>': ...".
GroupMap extract_group_dict(PyObject* obj, const char* param);

// mapping[key] by item; empty when the lookup fails with an ordinary exception
// (KeyboardInterrupt, SystemExit and the fault exception propagate).
Ref optional_item(PyObject* mapping, const char* key);
std::optional<double> optional_float_item(PyObject* mapping, const char* key);

GradientMode parse_gradient_mode(PyObject* obj);
MixRule mix_rule_from_python(PyObject* value);
std::optional<GradientSpec> parse_layer_gradient(PyObject* value, const char* param);

Json layer_state_value(const Layer& layer);
std::map<std::string, Json> props_to_json_map(PyObject* props);
Layer layer_from_state_value(const Json& state);

}  // namespace corlith::py

#include <span>
#include <string>
#include <vector>

#include "structure/providers.hpp"

namespace corlith::py {

PyClass<DictProvider>& dict_provider_class();
PyClass<SpecProvider>& spec_provider_class();

// One Python material value (nk array, spec dict, object with model/params or
// with .nk) as a provider entry.
MaterialEntry read_provider_values(PyObject* value, const std::string& name);
NkArray read_nk_array(PyObject* value, const std::string& name);
// Any provider object copied into a plain engine provider (lock held; a Python
// provider is called here and never later).
DictProvider snapshot_provider(PyObject* provider, const std::vector<std::string>& names);
RealBuf resolve_provider_grid(const DictProvider& snapshot);
// `materials`: a `SpecProvider` of the calling thread under a shared borrow for
// as long as the handle lives ("Already mutably borrowed" unchanged; a wrong
// type is "argument 'materials': ...").
Shared<SpecProvider> extract_materials_argument(PyObject* obj);
RealBuf copy_grid_span(std::span<const double> values);

}  // namespace corlith::py
