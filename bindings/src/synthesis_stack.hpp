// `_smatrix`: the design-stack classes `LayerSpec` and `DesignStack`, for the
// other synthesis binding files (contexts and pipelines take and return them).
#pragma once

#include "shell.hpp"
#include "smatrix/synthesis/structure.hpp"

namespace corlith::py {

PyClass<LayerSpec>& layer_spec_class();
PyClass<DesignStack>& design_stack_class();

// A new `LayerSpec` object holding a copy of the row (handles shared).
Ref layer_spec_object(const LayerSpec& row);
// The row of a `LayerSpec` argument, copied under a shared borrow; a wrong type
// is the TypeError "argument '<name>': ...".
LayerSpec layer_spec_argument(PyObject* obj, const char* name);
// Stores under key a new `LayerSpec` object holding a copy of the row (the key
// object is made first; nothing is stored when the object cannot be made).
void dict_set_layer_spec(PyObject* dict, std::string_view key, const LayerSpec& row);
// `stack`: a `DesignStack` held exclusively until the handle goes out of scope
// (RuntimeError "Already borrowed" unchanged; a wrong type is
// "argument 'stack': ...").
Exclusive<DesignStack> extract_stack_argument(PyObject* obj);

// Registers LayerSpec and DesignStack, in this order.
void register_synthesis_stack_classes(PyObject* module);

}  // namespace corlith::py
