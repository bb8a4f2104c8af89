// `_smatrix.SmatrixContext`: the evaluation context of the design pipeline as a
// Python class of its own, to simulate, score and refine any DesignStack.
#include <tuple>

#include "shell.hpp"
#include "smatrix/synthesis/evaluator.hpp"
#include "synthesis_context.hpp"
#include "synthesis_merit.hpp"
#include "synthesis_pipeline.hpp"
#include "synthesis_stack.hpp"

namespace corlith::py {

namespace {

// Lets Python simulate, score and refine stacks on a grid fixed at construction. The constructor
// clones the MeritSpec and copies both grid arrays, so later changes to the caller's objects do
// not reach the context. The methods borrow the context, then the stack, refuse gain, and solve
// without the interpreter lock while both borrows are still held. Simulating and scoring only
// read, so they share both objects; the two refining methods go through run_optimize, which takes
// the context exclusively.
PyClass<SmatrixContext>& context_class();

constexpr ArgSpec kContextNewArgs = arg_spec("SmatrixContext", "__new__", 3, "spec", "angles_deg", "wavelengths",
                                      "clamp_min", "clamp_max", "lm", "thin_layer_policy");

// Checks run from the cheap to the costly: argument types, grid layout and size, clamp limits,
// policy name, and last the engine's own create. The Python object is made only after all of them,
// so a failure leaves no half-built context.
Ref context_new(PyTypeObject* type, Args& a) {
    Shared<MeritSpec> spec;
    try {
        spec = merit_spec_class().shared(a[0]);
    } catch (PyError& e) {
        throw argument_error("spec", std::move(e));
    }
    ArrayArg<double> angles = to_array<double>(a, 1, 1);
    ArrayArg<double> wavelengths = to_array<double>(a, 2, 1);
    const double clamp_min = to_f64_or(a, 3, 2.0);
    const double clamp_max = to_f64_or(a, 4, 1000.0);
    const LmConfig lm = lm_config_argument(a, 5);
    const std::string policy_text = to_str_or(a, 6, "remove");
    // This comes before copy() reads the values below; both grids have to be contiguous blocks.
    if (!angles.block_ok() || !wavelengths.block_ok()) throw not_contiguous_error();
    if (angles.size() == 0 || wavelengths.size() == 0)
        throw PyError(PyExc_ValueError, "angles/wavelengths must be non-empty");
    // Stated as the negation of the valid case so that NaN is refused too, since comparisons with
    // NaN are false. Limits of 0 and 1000 pass; 2 and 2 are refused because the range would be
    // empty.
    if (!(clamp_min >= 0.0 && clamp_max > clamp_min))
        throw PyError(PyExc_ValueError, "need 0 <= clamp_min < clamp_max");
    const ThinLayerPolicy policy = value_or_raise(parse_thin_layer_policy(policy_text));
    SmatrixContext ctx = value_or_raise(SmatrixContext::create(clone_merit_spec(*spec), angles.copy(),
                                                               wavelengths.copy(), clamp_min, clamp_max, lm,
                                                               policy));
    // The grid is fixed here, so what it cannot score is said once, here. A
    // grid the merit cannot read at all is refused by the scoring methods
    // instead; the context still simulates on it.
    if (ctx.grid_scorable)
        emit_warnings("SmatrixContext", grid_coverage_warnings(ctx.spec, ctx.angles_deg, ctx.wavelengths));
    return context_class().make(std::move(ctx), type);
}

// The stack of a reading method, under a shared borrow; a refining method
// takes it through extract_stack_argument, exclusively. Every method refuses a
// stack with optical gain before solving it (one assembled from arrays may
// carry a gain substrate).
Shared<DesignStack> shared_stack_argument(PyObject* obj) {
    try {
        return design_stack_class().shared(obj);
    } catch (PyError& e) {
        throw argument_error("stack", std::move(e));
    }
}

constexpr ArgSpec kSimulateArgs = arg_spec("SmatrixContext", "simulate", 1, "stack");
constexpr ArgSpec kEvaluateArgs = arg_spec("SmatrixContext", "evaluate_merit", 1, "stack");
constexpr ArgSpec kOptimizeArgs = arg_spec("SmatrixContext", "optimize_thicknesses", 1, "stack");
constexpr ArgSpec kOptimizeReportArgs = arg_spec("SmatrixContext", "optimize_thicknesses_report", 1, "stack");

Ref context_simulate(PyObject* self, Args& a) {
    auto ctx = context_class().shared(self);
    auto stack = shared_stack_argument(a[0]);
    // The gain test runs with the interpreter lock held, so its exception can be raised directly
    // and no solve is started.
    value_or_raise(refuse_gain(*stack));
    // The lambda may touch native values only, because the Python API must not be used while the
    // lock is released. The two borrows outlive it and keep other threads from changing the
    // context or the stack during the solve. An error is carried in the Result and raised once the
    // lock is held again.
    Result<SimCurves> sim = run_without_lock([&] { return ctx->simulate(*stack); });
    SimCurves curves = value_or_raise(std::move(sim));
    return sim_curves_class().make(std::move(curves));
}

Ref context_evaluate(PyObject* self, Args& a) {
    auto ctx = context_class().shared(self);
    auto stack = shared_stack_argument(a[0]);
    value_or_raise(refuse_gain(*stack));
    Result<double> m = run_without_lock([&] { return ctx->evaluate_merit(*stack); });
    return to_py(value_or_raise(std::move(m)));
}

// Common body of both refining methods. The stack is borrowed exclusively because its thicknesses
// are rewritten in place, and `operation` tells the engine which Python method was called. The
// optional half of the result may be empty, so callers must test it before reading a report.
std::pair<double, std::optional<LmOutcome>> run_optimize(PyObject* self, Args& a, std::string_view operation) {
    auto ctx = context_class().exclusive(self);
    auto stack = extract_stack_argument(a[0]);
    value_or_raise(refuse_gain(*stack));
    auto r = run_without_lock([&] { return ctx->optimize_thicknesses(*stack, false, operation); });
    return value_or_raise(std::move(r));
}

Ref context_optimize(PyObject* self, Args& a) {
    return to_py(run_optimize(self, a, "SmatrixContext.optimize_thicknesses").first);
}

Ref context_optimize_report(PyObject* self, Args& a) {
    auto [merit, outcome] = run_optimize(self, a, "SmatrixContext.optimize_thicknesses_report");
    // Without an outcome the report is None, so the tuple still has two entries and Python callers
    // can unpack it in either case.
    Ref report = outcome ? lm_report_to_dict(outcome->report) : none();
    return new_tuple({to_py(merit), std::move(report)});
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kContextNewArgs, context_new>)},
    {0, nullptr},
};

PyMethodDef kMethods[] = {
    {"simulate", CORLITH_FASTCALL(kSimulateArgs, context_simulate), METH_FASTCALL | METH_KEYWORDS,
     "simulate($self, stack)\n--\n\nSimulate the stack on the fixed grid."},
    {"evaluate_merit", CORLITH_FASTCALL(kEvaluateArgs, context_evaluate), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_merit($self, stack)\n--\n\nThe merit of the stack against the context's MeritSpec."},
    {"optimize_thicknesses", CORLITH_FASTCALL(kOptimizeArgs, context_optimize), METH_FASTCALL | METH_KEYWORDS,
     "optimize_thicknesses($self, stack)\n--\n\nRefine the optimize-flagged thicknesses in place; returns the "
     "merit."},
    {"optimize_thicknesses_report", CORLITH_FASTCALL(kOptimizeReportArgs, context_optimize_report),
     METH_FASTCALL | METH_KEYWORDS,
     "optimize_thicknesses_report($self, stack)\n--\n\nAs optimize_thicknesses; returns (merit, report)."},
    {nullptr, nullptr, 0, nullptr},
};

// No property table is given, so the spec and the grids held by a context cannot be read back from
// Python.
PyClass<SmatrixContext>& context_class() {
    static PyClass<SmatrixContext> cls(
        "SmatrixContext",
        "SmatrixContext(spec, angles_deg, wavelengths, clamp_min=2.0, clamp_max=1000.0, lm=None, "
        "thin_layer_policy=\"remove\")\n--\n\n"
        "The solver-and-merit context of the design pipeline, usable standalone for simulate, "
        "evaluate_merit and optimize_thicknesses on any DesignStack.",
        ClassKind::Plain, kSlots, kMethods, nullptr);
    return cls;
}

}  // namespace

// The first use of context_class builds the type, and the methods later borrow through that same
// object.
void register_smatrix_context(PyObject* module) { add_class(module, context_class()); }

}  // namespace corlith::py
