// The library's entry: the seven module definitions and init entries, and the
// execution step of the aggregate module `_corlith`.
#include "shell.hpp"

// Names the interpolate bindings give the aggregate module (pickling support).
int register_interpolate_in_aggregate(PyObject* aggregate) __attribute__((weak));

namespace corlith::py {

namespace {

// Fn is a reference to one of the pointer variables below, not a function, so the null test reads
// the pointer when the module is executed. A null pointer leaves the module without its contents
// but still counts as success.
template <int (*&Fn)(PyObject*)>
void run_register(PyObject* module) {
    // Comes before the registration function because NumPy's C API goes through a table of
    // pointers that has to be loaded before the first array call.
    ensure_numpy();
    // A negative return follows the C API convention that a Python exception is already set. It is
    // moved into a PyError so that it travels on as a C++ exception.
    if (Fn && Fn(module) < 0) throw PyError::fetch();
}

// Weak functions are only addressable through a pointer variable.
int (*p_color)(PyObject*) = &::register_color;
int (*p_interpolate)(PyObject*) = &::register_interpolate;
int (*p_smatrix)(PyObject*) = &::register_smatrix;
int (*p_structure)(PyObject*) = &::register_structure;
int (*p_spectralweave)(PyObject*) = &::register_spectralweave;
int (*p_materials)(PyObject*) = &::register_materials;

void exec_color(PyObject* m) { run_register<p_color>(m); }
void exec_interpolate(PyObject* m) { run_register<p_interpolate>(m); }
void exec_smatrix(PyObject* m) { run_register<p_smatrix>(m); }
void exec_structure(PyObject* m) { run_register<p_structure>(m); }
void exec_spectralweave(PyObject* m) { run_register<p_spectralweave>(m); }
void exec_materials(PyObject* m) { run_register<p_materials>(m); }
// Declared ahead of its body to break a circle: the slot table needs this function as a template
// argument, while the body needs the submodule cells, which point to definitions made from the
// slot tables.
void exec_corlith(PyObject* m);

PyModuleDef_Slot slots_corlith[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_corlith>)}, {0, nullptr}};
PyModuleDef_Slot slots_color[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_color>)}, {0, nullptr}};
PyModuleDef_Slot slots_interpolate[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_interpolate>)}, {0, nullptr}};
PyModuleDef_Slot slots_smatrix[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_smatrix>)}, {0, nullptr}};
PyModuleDef_Slot slots_structure[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_structure>)}, {0, nullptr}};
PyModuleDef_Slot slots_spectralweave[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_spectralweave>)}, {0, nullptr}};
PyModuleDef_Slot slots_materials[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_materials>)}, {0, nullptr}};

// The size of 0 means no per-module state, and multi-phase initialisation needs it to be
// non-negative. The definition keeps the three pointers as given, so they must outlive it; the
// callers pass literals and namespace-scope arrays.
PyModuleDef make_def(const char* name, const char* doc, PyModuleDef_Slot* slots) {
    PyModuleDef d = {PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return d;
}

PyModuleDef def_corlith = make_def(
    "_corlith",
    "corlith native engine: thin-film optics (S-matrix solver, needle synthesis), materials,\n"
    "colorimetry, interpolation and spectral weaving.",
    slots_corlith);
PyModuleDef def_color = make_def("_color", "Register the colorimetry submodule (`corlith._corlith._color`).", slots_color);
PyModuleDef def_interpolate =
    make_def("_interpolate", "Register the interpolation submodule (`corlith._corlith._interpolate`).", slots_interpolate);
PyModuleDef def_smatrix =
    make_def("_smatrix", "Register the S-matrix engine submodule (`corlith._corlith._smatrix`).", slots_smatrix);
PyModuleDef def_structure = make_def(
    "_structure",
    "Native thin-film stack model: Layer/Group providers, two-phase\n"
    "expansion into SolverArrays, and the Structure/Architect composers.\n"
    "First-class home of the model \xe2\x80\x94 the Python `corlith.structure` package\n"
    "re-exports these classes and adds provider plumbing around them.",
    slots_structure);
PyModuleDef def_spectralweave = make_def(
    "_spectralweave", "Register the spectral-weaving submodule (`corlith._corlith._spectralweave`).", slots_spectralweave);
PyModuleDef def_materials =
    make_def("_materials", "Register the dispersion-models submodule (`corlith._corlith._materials`).", slots_materials);

// A submodule is created once per process and shared by every import of the
// aggregate module; its definition serves one interpreter only.
struct SubmoduleCell {
    explicit SubmoduleCell(PyModuleDef* d) : def(d) {}
    PyModuleDef* def;
    // The ID of the interpreter that claimed this cell, or -1 while nobody has.
    std::atomic<std::int64_t> interpreter{-1};
    OnceCell module;
};

SubmoduleCell cell_color{&def_color};
SubmoduleCell cell_interpolate{&def_interpolate};
SubmoduleCell cell_smatrix{&def_smatrix};
SubmoduleCell cell_structure{&def_structure};
SubmoduleCell cell_spectralweave{&def_spectralweave};
SubmoduleCell cell_materials{&def_materials};

Ref simple_namespace() {
    static PyObject* cls = nullptr;  // kept for the life of the process
    // The static is set only after both calls succeed, so a failed import of types leaves it null
    // and the next call tries again.
    if (!cls) {
        Ref types = check(PyImport_ImportModule("types"));
        cls = check(PyObject_GetAttrString(types.get(), "SimpleNamespace")).release();
    }
    return Ref::borrow(cls);
}

Ref make_submodule(SubmoduleCell& cell) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    // The ID call reports failure as -1, which is also the cell's "unclaimed" mark, so an error
    // must be raised before the value reaches the exchange below.
    if (id == -1 && PyErr_Occurred()) throw PyError::fetch();
    std::int64_t expected = -1;
    // The first import, say from interpreter 0, finds -1 and stores 0. A later one from
    // interpreter 0 fails the exchange, but expected then holds 0 and equals id, so it goes on.
    // Interpreter 1 also gets 0 in expected, which differs from its id, and is refused. The claim
    // stays even if creating the module then fails.
    if (!cell.interpreter.compare_exchange_strong(expected, id) && expected != id)
        throw PyError(PyExc_ImportError,
                      "corlith._corlith supports one interpreter per process; it was first imported by another "
                      "interpreter");
    return Ref::borrow(cell.module.get_or_init([&cell] {
        // Creating a module from a definition needs a spec object, from which the name is read. No
        // import finder is involved here, so a SimpleNamespace with just a name attribute takes
        // the spec's place.
        Ref ns_cls = simple_namespace();
        Ref kwargs = new_dict();
        dict_set(kwargs.get(), "name", to_py(std::string_view(cell.def->m_name)));
        Ref empty = check(PyTuple_New(0));
        Ref spec = check(PyObject_Call(ns_cls.get(), empty.get(), kwargs.get()));
        Ref mod = check(PyModule_FromDefAndSpec2(cell.def, spec.get(), PYTHON_ABI_VERSION));
        if (!PyModule_Check(mod.get())) throw type_mismatch(mod.get(), "PyModule");
        // Creating the module does not run its Py_mod_exec slot. Running it here means the cell
        // receives a module that is already filled.
        check_status(PyModule_ExecDef(mod.get(), cell.def));
        return mod;
    }));
}

// "ImportError: text", the way the traceback's last line reads.
std::string describe(const PyError& e) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(e.type());
    std::string name = tp ? tp->tp_name : "Error";
    if (!e.object()) return name + ": " + e.message();
    // Taking the text runs the exception's own __str__, which may raise in turn. That second error
    // is cleared, and the type name alone is returned.
    Ref s = Ref::steal(PyObject_Str(e.object().get()));
    if (!s) {
        PyErr_Clear();
        return name;
    }
    return name + ": " + as_str(s.get());
}

Ref build_profile_body(PyObject*) {
#ifdef CORLITH_DEBUG_ASSERTS
    return to_py(std::string_view("debug"));
#else
    return to_py(std::string_view("release"));
#endif
}

PyMethodDef build_profile_def = {
    "build_profile", CORLITH_NOARGS(build_profile_body), METH_NOARGS,
    "build_profile()\n--\n\n"
    "Report the build profile the extension was compiled with: \"release\" or \"debug\".\n\n"
    "Benchmarks use it to refuse running against an unoptimised build. The answer follows\n"
    "whether internal debug assertions are switched on (which is what timings depend on),\n"
    "not the name of the build configuration."};

void exec_corlith(PyObject* m) {
    ensure_numpy();
    for (SubmoduleCell* cell :
         {&cell_color, &cell_interpolate, &cell_smatrix, &cell_structure, &cell_spectralweave, &cell_materials}) {
        Ref sub;
        // Just the making of the submodule is covered, so an error from add_named_object passes
        // through unchanged. An import from a second interpreter reads "failed to wrap pymodule:
        // ImportError: corlith._corlith supports one interpreter per process; ...".
        try {
            sub = make_submodule(*cell);
        } catch (PyError& e) {
            fault("failed to wrap pymodule: " + describe(e));
        }
        add_named_object(m, sub.get());
    }
    Ref f = make_module_function(&build_profile_def, m);
    add_named_object(m, f.get());
    // The function is declared weak, so its address is null when the interpolate bindings are not
    // linked in. The address is tested first, and the step is then skipped.
    if (&::register_interpolate_in_aggregate && ::register_interpolate_in_aggregate(m) < 0) throw PyError::fetch();
}

}  // namespace
}  // namespace corlith::py

// The loader looks the entry up by its exact name, hence C linkage and default visibility.
// PyModuleDef_Init hands back the definition, not a module; the import machinery then creates the
// module and runs its slots.
#define CORLITH_INIT(name, def) \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() { return PyModuleDef_Init(&corlith::py::def); }

// A submodule imported through its own entry does not pass through its SubmoduleCell, so it is a
// different module object from the one the aggregate holds.
CORLITH_INIT(_corlith, def_corlith)
CORLITH_INIT(_color, def_color)
CORLITH_INIT(_interpolate, def_interpolate)
CORLITH_INIT(_smatrix, def_smatrix)
CORLITH_INIT(_structure, def_structure)
CORLITH_INIT(_spectralweave, def_spectralweave)
CORLITH_INIT(_materials, def_materials)
