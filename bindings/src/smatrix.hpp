// The `_smatrix` submodule: what other binding files of the submodule need from
// smatrix.cpp (the Solver class object, to borrow a Solver in their methods).
#pragma once

#include "shell.hpp"
#include "smatrix/core_engine.hpp"
#include "smatrix/solver.hpp"

namespace corlith::py {

// The Python class `Solver`; `solver_class().shared(self)` type-checks and
// takes the shared borrow every Solver method holds for its call.
PyClass<Solver>& solver_class();

// The result dictionary of a solve (one array per requested output, taking
// over the engine buffers).
Ref solve_result_to_dict(SolveResult&& res);

}  // namespace corlith::py
