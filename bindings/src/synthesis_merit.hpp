// The merit classes and functions of `_smatrix` (SimCurves, MeritSpec,
// compile_merit_spec, reference_rotation, rotate_rows), for the solver
// module's registration and for the synthesis bindings that take a spec or a
// simulation as an argument.
#pragma once

#include "shell.hpp"

namespace corlith {
struct MeritSpec;
struct SimCurves;
}  // namespace corlith

namespace corlith::py {

PyClass<MeritSpec>& merit_spec_class();
PyClass<SimCurves>& sim_curves_class();

// SimCurves, then MeritSpec.
void register_synthesis_merit_classes(PyObject* module);
// reference_rotation, compile_merit_spec, rotate_rows.
void register_synthesis_merit_functions(PyObject* module);

}  // namespace corlith::py
