// Test-only module: runs the refinement driver on residuals computed by a
// Python callable, so that pytest can hold it against scipy.optimize on the
// same residuals, bounds and start. Built with CORLITH_TESTS only.
#include <tbb/task_arena.h>

#include "shell.hpp"
#include "smatrix/core_engine.hpp"
#include "smatrix/solver.hpp"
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

// A residual problem computed wholly in the engine: Rs and Rp of a Solver
// stack (films = rows 1 .. n-2 take the parameters) against a target, divided
// by a tolerance. Stands in for the evaluation context in the driver bench.
struct SolverProblem {
    const Solver* base;
    std::uint64_t requested;
    std::span<const double> target;
    double tol;

    Status residuals(std::span<const double> x, RealBuf& out) const {
        Solver s;
        s.wavelengths = base->wavelengths;
        s.sin_theta = base->sin_theta;
        s.n_stack = base->n_stack;
        s.n_recip_stack = base->n_recip_stack;
        s.thicknesses = base->thicknesses;
        s.incoherent_flags = base->incoherent_flags;
        s.rough_types = base->rough_types;
        s.rough_vals = base->rough_vals;
        s.n_layers = base->n_layers;
        s.coherence_mode = base->coherence_mode;
        for (std::size_t k = 0; k < x.size(); ++k) s.thicknesses[k + 1] = x[k];
        Result<SolveResult> r = solve_requested(s, requested);
        if (!r) return Err{r.error()};
        out.clear();
        for (const char* key : {"Rs", "Rp"})
            for (auto& [name, buf] : r->real)
                if (name == key) out.insert(out.end(), buf.begin(), buf.end());
        if (out.size() != target.size()) return Err{"solver problem: target length differs from Rs and Rp"};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = (out[i] - target[i]) / tol;
        return ok_status();
    }
};

constexpr ArgSpec kSolverLeastSquares =
    arg_spec(nullptr, "solver_least_squares", 10, "wavelengths", "angles", "indices", "thicknesses", "requested",
             "target", "tol", "x0", "lb", "ub", "optimizer");

// solver_least_squares(wavelengths, angles, indices, thicknesses, requested, target, tol, x0, lb, ub,
//                      optimizer="builtin") -> (x, report), finite-difference driver
Ref solver_least_squares(PyObject*, Args& a) {
    Buffer<double> wl = to_array<double>(a, 0, 1).copy();
    Buffer<double> ang = to_array<double>(a, 1, 1).copy();
    Buffer<cplx> idx = to_array<cplx>(a, 2, 1).copy();
    Buffer<double> thick = to_array<double>(a, 3, 1).copy();
    const std::uint64_t requested = to_u64(a, 4);
    Buffer<double> target = to_array<double>(a, 5, 1).copy();
    const double tol = to_f64(a, 6);
    Buffer<double> x0 = to_array<double>(a, 7, 1).copy();
    Buffer<double> lb = to_array<double>(a, 8, 1).copy();
    Buffer<double> ub = to_array<double>(a, 9, 1).copy();
    LmConfig cfg = value_or_raise(make_lm_config(200, 100000, 1e-12, 1e-12, 1e-10, 1e-3, 5.0, 3.0, "gain_ratio", true,
                                                 "fd", to_str_or(a, 10, "builtin")));
    Solver base = value_or_raise(build_solver(wl, ang, false, idx, thick.size(), std::span<const double>(thick),
                                              std::nullopt, std::nullopt, std::nullopt, 0));
    SolverProblem problem{&base, requested, target, tol};
    Result<LmOutcome> out = run_without_lock([&] { return bounded_least_squares_fd(problem, x0, lb, ub, cfg); });
    LmOutcome o = value_or_raise(std::move(out));
    return new_tuple({vector_to_array(o.x), lm_report_to_dict(o.report)});
}

PyMethodDef functions[] = {
    {"solver_least_squares", CORLITH_FASTCALL(kSolverLeastSquares, solver_least_squares),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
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
