// The execution step of `_structure`: every entry in the order of the module's
// table (which is also the order of __all__). Each binding file registers its
// own entries; a piece not built yet leaves its places empty.
#include "shell.hpp"
#include "structure_documents.hpp"

int register_structure(PyObject* module) {
    //  1-22: apply_error, solve_arrays_fn, Layer, Group, DictProvider, SpecProvider, the load_* functions,
    //        check_schema_version, grids_equal, assert_provider_grid, WeaverProvider and the config classes.
    // 23: validate_targets
    corlith::py::register_structure_target_checks(module);
    // 24: gate_document (with the program-document gate)
    // 25-27: SolverArrays, Structure, Architect
    return 0;
}
