// `_smatrix` synthesis classes: the refinement settings `LmConfig` and the
// `available_optimizers` function.
#include "synthesis_pipeline.hpp"

#include <string>

namespace corlith::py {

namespace {

constexpr ArgSpec kLmConfigNewArgs =
    arg_spec("LmConfig", "__new__", 0, "max_iterations", "max_evals", "ftol", "xtol", "gtol", "lambda_init",
             "lambda_up", "lambda_down", "damping", "gtol_scale_invariant", "jacobian", "optimizer");

Ref lm_config_new(PyTypeObject* type, Args& a) {
    // Every argument is converted, in signature order, before any check.
    const std::uint64_t max_iterations = to_u64_or(a, 0, 200);
    const std::uint64_t max_evals = to_u64_or(a, 1, 100000);
    const double ftol = to_f64_or(a, 2, 1e-12);
    const double xtol = to_f64_or(a, 3, 1e-12);
    const double gtol = to_f64_or(a, 4, 1e-10);
    const double lambda_init = to_f64_or(a, 5, 1e-3);
    const double lambda_up = to_f64_or(a, 6, 5.0);
    const double lambda_down = to_f64_or(a, 7, 3.0);
    const std::string damping = to_str_or(a, 8, "gain_ratio");
    const bool scale_invariant = to_bool_or(a, 9, true);
    const std::string jacobian = to_str_or(a, 10, "analytic");
    const std::string optimizer = to_str_or(a, 11, "builtin");
    LmConfig cfg = value_or_raise(make_lm_config(max_iterations, max_evals, ftol, xtol, gtol, lambda_init,
                                                 lambda_up, lambda_down, damping, scale_invariant, jacobian,
                                                 optimizer));
    return lm_config_class().make(std::move(cfg), type);
}

std::string lm_config_repr_py(PyObject* self) { return lm_config_repr(*lm_config_class().shared(self)); }

PyType_Slot kLmConfigSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kLmConfigNewArgs, lm_config_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<lm_config_repr_py>)},
    {0, nullptr},
};

PyMethodDef kLmConfigMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyGetSetDef kLmConfigGetSet[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

Ref available_optimizers(PyObject*) {
    std::vector<Ref> names;
    for (OptimizerBackend b : kAllBackends)
        if (backend_available(b)) names.push_back(to_py(std::string_view(optimizer_backend_text(b))));
    return new_list(std::move(names));
}

PyMethodDef kAvailableOptimizers[] = {
    {"available_optimizers", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(available_optimizers)), METH_NOARGS,
     "available_optimizers()\n--\n\n"
     "The optimizer names that `LmConfig(optimizer=...)` accepts in this build, in backend order. "
     "Ask this rather than guess: the other backend names are recognised but refused when an "
     "`LmConfig` is built."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyClass<LmConfig>& lm_config_class() {
    static PyClass<LmConfig> cls(
        "LmConfig",
        "LmConfig(max_iterations=200, max_evals=100000, ftol=1e-12, xtol=1e-12, gtol=1e-10, lambda_init=1e-3, "
        "lambda_up=5.0, lambda_down=3.0, damping=\"gain_ratio\", gtol_scale_invariant=True, "
        "jacobian=\"analytic\", optimizer=\"builtin\")\n--\n\n"
        "Settings of a thickness refinement (bounded least squares over the optimize-flagged films).\n\n"
        "damping: \"gain_ratio\" scales the damping by how well the linear model predicted the cost\n"
        "reduction of a step; \"fixed\" multiplies it by lambda_up after a rejected step and divides it\n"
        "by lambda_down after an accepted one.\n"
        "jacobian: \"analytic\" uses the analytic Jacobian where the stack allows it (finite differences\n"
        "otherwise); \"fd\" uses central finite differences throughout.\n"
        "optimizer:\n"
        "  \"builtin\": bounded Levenberg-Marquardt; the only backend with bounds of its own, so a\n"
        "    thickness may end exactly on a bound (how the design loop learns that a film wants removing).\n"
        "  \"minpack_lm\": an unbounded MINPACK-family Levenberg-Marquardt on an interior\n"
        "    reparametrisation, a reference to compare against.\n"
        "  \"trf\": trust-region reflective (Branch-Coleman-Li), the reference method for bounded least\n"
        "    squares; iterates stay strictly inside the bounds, so a thickness ends one unit in the last\n"
        "    place off a bound; lambda_init, lambda_up, lambda_down and damping have no effect on it.\n"
        "  \"argmin_gauss_newton\": an undamped Gauss-Newton baseline.\n"
        "  \"argmin_trust_region\": a general-purpose trust region on the Gauss-Newton model, without a\n"
        "    convergence test of its own.\n"
        "Naming a backend that this build does not include raises ValueError with the instruction to\n"
        "rebuild with it; it never falls back silently to another solver. `available_optimizers()`\n"
        "lists the names this build runs.",
        ClassKind::Plain, kLmConfigSlots, kLmConfigMethods, kLmConfigGetSet);
    return cls;
}

LmConfig lm_config_argument(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return LmConfig{};
    if (!lm_config_class().is_instance(a[i]))
        throw argument_error(a.name(i), type_mismatch(a[i], "LmConfig"));
    return *lm_config_class().shared(a[i]);
}

Ref lm_report_to_dict(const LmReport& r) {
    Ref d = new_dict();
    dict_set_int(d.get(), "iterations", r.iterations);
    dict_set_int(d.get(), "evals", r.evals);
    dict_set_float(d.get(), "cost", r.cost);
    dict_set_text(d.get(), "termination", termination_text(r.termination));
    dict_set_float(d.get(), "gain_ratio", r.gain_ratio);
    dict_set_int(d.get(), "analytic_jacobians", r.analytic_jacobians);
    dict_set_text(d.get(), "backend", optimizer_backend_text(r.backend));
    return d;
}

void register_lm_config(PyObject* module) {
    add_class(module, lm_config_class());
    add_functions(module, kAvailableOptimizers);
}

}  // namespace corlith::py
