// Test-only module: holds the engine's SIMD lane kernels to a narrower
// instruction set than this machine's widest, through Highway's own runtime
// switch, so that one machine runs the tests as an AVX2, SSE4 or NEON machine
// would. The dispatch state lives in Highway's shared library, which the
// extension and this module share in one process; nothing is rebuilt. Built
// with CORLITH_TESTS only, never installed.
#include <hwy/targets.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "shell.hpp"

using namespace corlith;
using namespace corlith::py;

namespace {

// The instruction sets the lane kernels can dispatch to here (compiled into
// this build and run by this CPU), widest first: Highway numbers its targets so
// that a wider one has the lower bit. Asking Highway detects the CPU again and
// points the dispatch at everything it runs, disabled sets included, so the
// dispatch is pointed back at what is left.
std::int64_t dispatchable() {
    const std::int64_t supported = hwy::SupportedTargets();
    hwy::GetChosenTarget().Update(supported);
    return supported & HWY_TARGETS;
}

Ref targets(PyObject*) {
    std::vector<Ref> names;
    for (std::int64_t left = dispatchable(); left != 0; left &= left - 1)
        names.push_back(to_py(std::string_view(hwy::TargetName(left & -left))));
    return new_list(std::move(names));
}

// narrow(name): the kernels dispatch from now on to `name` or a narrower set,
// never to a wider one; returns the name of the set they now dispatch to.
Ref narrow(PyObject*, Args& a) {
    const std::string want = to_str(a, 0);
    std::int64_t bit = 0;
    std::string names;  // the ones that work, for the refusal
    for (std::int64_t left = dispatchable(); left != 0; left &= left - 1) {
        const char* name = hwy::TargetName(left & -left);
        if (want == name) bit = left & -left;
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    if (bit == 0)
        throw PyError(PyExc_ValueError, "narrow: " + want +
                                            " is not an instruction set this build dispatches to here; it dispatches "
                                            "to " + names + " (widest first; the names are case-sensitive)");
    hwy::DisableTargets(bit - 1);  // every wider set
    const std::int64_t now = dispatchable();
    return to_py(std::string_view(hwy::TargetName(now & -now)));
}
constexpr ArgSpec kNarrow = arg_spec(nullptr, "narrow", 1, "name");

PyMethodDef functions[] = {
    {"targets", CORLITH_NOARGS(targets), METH_NOARGS, "targets()\n--\n\n"},
    {"narrow", CORLITH_FASTCALL(kNarrow, narrow), METH_FASTCALL | METH_KEYWORDS, "narrow(name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

void exec_probe(PyObject* m) { add_functions(m, functions); }

PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_probe>)}, {0, nullptr}};
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_simd_probe", nullptr, 0, nullptr, probe_slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__simd_probe() { return PyModuleDef_Init(&probe_def); }
