// Test-only module: runs the refinement driver on residuals computed by a
// Python callable, so that pytest can hold it against scipy.optimize on the
// same residuals, bounds and start. Built with CORLITH_TESTS only.
#include <tbb/task_arena.h>

#include "shell.hpp"
#include "synthesis_pipeline.hpp"

using namespace corlith;
using namespace corlith::py;

namespace {

// The text of the Python exception currently set (taken off the interpreter).
std::string take_exception_text() {
    PyError e = PyError::fetch();
    if (!e.object()) return e.message();
    Ref s = Ref::steal(PyObject_Str(e.object().get()));
    if (!s) {
        PyErr_Clear();
        return "exception";
    }
    return as_str(s.get());
}

Ref vector_to_array(std::span<const double> x) {
    return copy_array<double>(x, {static_cast<Py_ssize_t>(x.size())});
}

struct PyProblem {
    PyObject* fun;
    PyObject* jac;  // may be None

    // A Python residual that itself runs parallel engine work (a Solver) waits
    // there with the lock released; isolation keeps this thread from picking up
    // another Jacobian column meanwhile and re-entering Python underneath the
    // suspended call.
    Status residuals(std::span<const double> x, RealBuf& out) const {
        return tbb::this_task_arena::isolate([&] { return call_residuals(x, out); });
    }

    Status call_residuals(std::span<const double> x, RealBuf& out) const {
        return with_lock([&]() -> Status {
            EntryGuard held;
            try {
                Ref arr = vector_to_array(x);
                Ref res = Ref::steal(PyObject_CallOneArg(fun, arr.get()));
                if (!res) return Err{take_exception_text()};
                ArrayArg<double> a = as_array<double>(res.get(), 1);
                out.resize(a.len());
                for (std::size_t i = 0; i < a.len(); ++i) out[i] = a.at(i);
                return ok_status();
            } catch (const PyError& e) {
                e.raise();
                return Err{take_exception_text()};
            }
        });
    }

    Result<std::optional<std::size_t>> analytic_jacobian(std::span<const double> x, RealBuf& j) const {
        return with_lock([&]() -> Result<std::optional<std::size_t>> {
            EntryGuard held;
            try {
                Ref arr = vector_to_array(x);
                Ref res = Ref::steal(PyObject_CallOneArg(jac, arr.get()));
                if (!res) return Err{take_exception_text()};
                if (res.get() == Py_None) return std::optional<std::size_t>();
                ArrayArg<double> a = as_array<double>(res.get(), 2);
                Buffer<double> c = a.copy();
                j.assign(c.begin(), c.end());
                return std::optional<std::size_t>(a.len(0));
            } catch (const PyError& e) {
                e.raise();
                return Err{take_exception_text()};
            }
        });
    }
};

constexpr ArgSpec kLeastSquares =
    arg_spec(nullptr, "least_squares", 4, "fun", "x0", "lb", "ub", "jac", "optimizer", "damping", "max_iterations",
             "max_evals", "ftol", "xtol", "gtol", "gtol_scale_invariant");

// least_squares(fun, x0, lb, ub, jac=None, optimizer="builtin", ...) -> (x, report)
// With jac (a callable giving an m x n array, or None for "not available") the
// analytic driver runs, otherwise the finite-difference one.
Ref least_squares(PyObject*, Args& a) {
    PyObject* fun = a[0];
    Buffer<double> x0 = to_array<double>(a, 1, 1).copy();
    Buffer<double> lb = to_array<double>(a, 2, 1).copy();
    Buffer<double> ub = to_array<double>(a, 3, 1).copy();
    PyObject* jac = a.has(4) ? a[4] : Py_None;
    LmConfig cfg = value_or_raise(make_lm_config(
        to_u64_or(a, 7, 200), to_u64_or(a, 8, 100000), to_f64_or(a, 9, 1e-12), to_f64_or(a, 10, 1e-12),
        to_f64_or(a, 11, 1e-10), 1e-3, 5.0, 3.0, to_str_or(a, 6, "gain_ratio"), to_bool_or(a, 12, true),
        jac == Py_None ? "fd" : "analytic", to_str_or(a, 5, "builtin")));
    PyProblem problem{fun, jac};
    Result<LmOutcome> out = run_without_lock([&] {
        return jac == Py_None ? bounded_least_squares_fd(problem, x0, lb, ub, cfg)
                              : bounded_least_squares_analytic(problem, x0, lb, ub, cfg);
    });
    LmOutcome o = value_or_raise(std::move(out));
    return new_tuple({vector_to_array(o.x), lm_report_to_dict(o.report)});
}

PyMethodDef functions[] = {
    {"least_squares", CORLITH_FASTCALL(kLeastSquares, least_squares), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

void exec_probe(PyObject* m) {
    ensure_numpy();
    add_functions(m, functions);
}

PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_probe>)},
                                  {0, nullptr}};
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_refine_probe", nullptr, 0, nullptr, probe_slots, nullptr, nullptr,
                         nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__refine_probe() {
    return PyModuleDef_Init(&probe_def);
}
