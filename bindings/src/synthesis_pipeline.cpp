// `_smatrix` synthesis classes: the refinement settings `LmConfig` and the
// `available_optimizers` function, the design-run settings `PipelineConfig` and
// `NeedleCycleConfig`.
#include "synthesis_pipeline.hpp"
#include "synthesis_stack.hpp"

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

// ---- PipelineConfig and NeedleCycleConfig ----------------------------------

constexpr ArgSpec kPipelineConfigNewArgs = arg_spec(
    "PipelineConfig", "__new__", 0, "max_film_layers", "max_total_thickness_nm", "max_macro_cycles",
    "merit_target", "clamp_min_nm", "clamp_max_nm", "needles_per_cycle", "enable_cleanup", "cleanup_min_nm",
    "cleanup_max_removals", "enable_inflate", "inflate_addon_qwot", "inflate_reference_wl", "inflate_max_layers",
    "stagnation_window", "stagnation_gradient_tol", "stagnation_oscillation_ratio",
    "stagnation_divergence_count", "thin_layer_policy");

Ref pipeline_config_new(PyTypeObject* type, Args& a) {
    // Every argument is converted, in signature order, before the policy is read;
    // the rest is checked when a run or a pipeline is built from the record.
    PipelineConfig c;
    c.max_film_layers = to_u64_or(a, 0, c.max_film_layers);
    c.max_total_thickness_nm = to_f64_or(a, 1, c.max_total_thickness_nm);
    c.max_macro_cycles = to_u64_or(a, 2, c.max_macro_cycles);
    c.merit_target = to_f64_or(a, 3, c.merit_target);
    c.clamp_min_nm = to_f64_or(a, 4, c.clamp_min_nm);
    c.clamp_max_nm = to_f64_or(a, 5, c.clamp_max_nm);
    c.needles_per_cycle = to_u64_or(a, 6, c.needles_per_cycle);
    c.enable_cleanup = to_bool_or(a, 7, c.enable_cleanup);
    c.cleanup_min_nm = to_opt_f64(a, 8);
    c.cleanup_max_removals = to_opt_u64(a, 9);
    c.enable_inflate = to_bool_or(a, 10, c.enable_inflate);
    c.inflate_addon_qwot = to_f64_or(a, 11, c.inflate_addon_qwot);
    c.inflate_reference_wl = to_f64_or(a, 12, c.inflate_reference_wl);
    c.inflate_max_layers = to_opt_u64(a, 13);
    c.stagnation_window = to_u64_or(a, 14, c.stagnation_window);
    c.stagnation_gradient_tol = to_f64_or(a, 15, c.stagnation_gradient_tol);
    c.stagnation_oscillation_ratio = to_f64_or(a, 16, c.stagnation_oscillation_ratio);
    c.stagnation_divergence_count = to_u64_or(a, 17, c.stagnation_divergence_count);
    const std::string policy = to_str_or(a, 18, "remove");
    c.thin_layer_policy = value_or_raise(parse_thin_layer_policy(policy));
    return pipeline_config_class().make(std::move(c), type);
}

std::string pipeline_config_repr_py(PyObject* self) {
    return pipeline_config_repr(*pipeline_config_class().shared(self));
}

PyType_Slot kPipelineConfigSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kPipelineConfigNewArgs, pipeline_config_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<pipeline_config_repr_py>)},
    {0, nullptr},
};

constexpr ArgSpec kNeedleCycleConfigNewArgs =
    arg_spec("NeedleCycleConfig", "__new__", 0, "max_needles", "convergence_threshold", "needle_seed_thickness_nm",
             "scan_step_nm", "refold_per_cycle");

Ref needle_cycle_config_new(PyTypeObject* type, Args& a) {
    const std::uint64_t max_needles = to_u64_or(a, 0, 10);
    const double convergence_threshold = to_f64_or(a, 1, 1e-4);
    const double seed = to_f64_or(a, 2, 5.0);
    const double step = to_f64_or(a, 3, 2.0);
    const bool refold = to_bool_or(a, 4, true);
    NeedleCycleConfig c =
        value_or_raise(make_needle_cycle_config(max_needles, convergence_threshold, seed, step, refold));
    return needle_cycle_config_class().make(std::move(c), type);
}

std::string needle_cycle_config_repr_py(PyObject* self) {
    return needle_cycle_config_repr(*needle_cycle_config_class().shared(self));
}

PyType_Slot kNeedleCycleConfigSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kNeedleCycleConfigNewArgs, needle_cycle_config_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<needle_cycle_config_repr_py>)},
    {0, nullptr},
};

PyMethodDef kNoMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyGetSetDef kNoGetSet[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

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

PyClass<PipelineConfig>& pipeline_config_class() {
    static PyClass<PipelineConfig> cls(
        "PipelineConfig",
        "PipelineConfig(max_film_layers=40, max_total_thickness_nm=5000.0, max_macro_cycles=50, merit_target=0.0, "
        "clamp_min_nm=2.0, clamp_max_nm=1000.0, needles_per_cycle=3, enable_cleanup=True, cleanup_min_nm=None, "
        "cleanup_max_removals=None, enable_inflate=False, inflate_addon_qwot=2.0, inflate_reference_wl=550.0, "
        "inflate_max_layers=None, stagnation_window=5, stagnation_gradient_tol=1e-4, "
        "stagnation_oscillation_ratio=0.75, stagnation_divergence_count=3, thin_layer_policy=\"remove\")\n--\n\n"
        "Settings of a design run's macro loop: the layer and thickness budgets, the merit target (checked\n"
        "only when above 0), the clamp floor and ceiling, the needle insertions per cycle, the clean-up and\n"
        "inflate steps, the stagnation detector and the thin-layer policy (\"remove\", \"clamp_up_final\"\n"
        "or \"clamp_up_always\").\n\n"
        "The constructor checks the argument types and the policy name only; the values are validated when\n"
        "a run or a pipeline is built from the object. cleanup_min_nm=None falls back to clamp_min_nm.",
        ClassKind::Plain, kPipelineConfigSlots, kNoMethods, kNoGetSet);
    return cls;
}

PyClass<NeedleCycleConfig>& needle_cycle_config_class() {
    static PyClass<NeedleCycleConfig> cls(
        "NeedleCycleConfig",
        "NeedleCycleConfig(max_needles=10, convergence_threshold=1e-4, needle_seed_thickness_nm=5.0, "
        "scan_step_nm=2.0, refold_per_cycle=True)\n--\n\n"
        "Settings of the needle step: the insertions per step, the predicted gain below which it stops,\n"
        "the seed thickness, the spacing of the candidate depths and whether the demands are folded again\n"
        "against a fresh simulation before every insertion. needle_seed_thickness_nm and scan_step_nm must\n"
        "be finite and > 0.\n\n"
        "A design run replaces max_needles by PipelineConfig.needles_per_cycle in every macro cycle, so\n"
        "within a run max_needles has no effect.",
        ClassKind::Plain, kNeedleCycleConfigSlots, kNoMethods, kNoGetSet);
    return cls;
}

PipelineConfig pipeline_config_argument(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return PipelineConfig{};
    if (!pipeline_config_class().is_instance(a[i]))
        throw argument_error(a.name(i), type_mismatch(a[i], "PipelineConfig"));
    return *pipeline_config_class().shared(a[i]);
}

NeedleCycleConfig needle_cycle_config_argument(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return NeedleCycleConfig{};
    if (!needle_cycle_config_class().is_instance(a[i]))
        throw argument_error(a.name(i), type_mismatch(a[i], "NeedleCycleConfig"));
    return *needle_cycle_config_class().shared(a[i]);
}

// ---- run reports ----------------------------------------------------------------

Ref clamp_report_to_dict(const ClampReport& report) {
    Ref d = new_dict();
    std::vector<Ref> removed;
    removed.reserve(report.spans_removed.size());
    for (const std::string& text : report.spans_removed) removed.push_back(to_py(std::string_view(text)));
    dict_set_list(d.get(), "spans_removed", std::move(removed));
    dict_set_int(d.get(), "spans_capped", report.spans_capped);
    dict_set_int(d.get(), "rows_removed", report.rows_removed);
    return d;
}

Ref insertion_to_dict(std::uint64_t film_idx, double depth_into_layer_nm, std::string_view material) {
    Ref d = new_dict();
    dict_set_int(d.get(), "film_idx", film_idx);
    dict_set_float(d.get(), "depth_into_layer_nm", depth_into_layer_nm);
    dict_set_text(d.get(), "material", material);
    return d;
}

namespace {

Ref needle_step_to_dict(const NeedleStepRecord& r) {
    Ref d = new_dict();
    dict_set_int(d.get(), "cycle", r.cycle);
    dict_set_float(d.get(), "merit_before", r.merit_before);
    dict_set_float(d.get(), "merit_after", r.merit_after);
    dict_set_optional_float(d.get(), "best_p", r.best_p);
    dict_set_optional_float(d.get(), "predicted_improvement", r.predicted_improvement);
    dict_set_int(d.get(), "layer_count", r.layer_count);
    if (r.insertion) {
        const NeedleInsertion& ins = *r.insertion;
        dict_set_object(d.get(), "insertion",
                        insertion_to_dict(ins.film_idx, ins.depth_into_layer_nm,
                                          ins.material ? std::string_view(*ins.material) : std::string_view()));
    } else {
        dict_set_object(d.get(), "insertion", none());
    }
    return d;
}

Ref cleanup_to_dict(const CleanupRecord& r) {
    Ref d = new_dict();
    dict_set_float(d.get(), "merit_before", r.merit_before);
    dict_set_float(d.get(), "merit_after", r.merit_after);
    dict_set_int(d.get(), "layers_before", r.layers_before);
    dict_set_int(d.get(), "layers_after", r.layers_after);
    dict_set_int(d.get(), "layers_removed_thin", r.layers_removed_thin);
    dict_set_int(d.get(), "layers_merged", r.layers_merged);
    return d;
}

Ref inflate_to_dict(const InflateRecord& r) {
    Ref d = new_dict();
    dict_set_float(d.get(), "merit_before", r.merit_before);
    dict_set_float(d.get(), "merit_after", r.merit_after);
    dict_set_float(d.get(), "total_thickness_before", r.total_thickness_before);
    dict_set_float(d.get(), "total_thickness_after", r.total_thickness_after);
    dict_set_int(d.get(), "layer_count", r.layer_count);
    dict_set_float(d.get(), "addon_qwot", r.addon_qwot);
    dict_set_float(d.get(), "reference_wavelength", r.reference_wavelength);
    return d;
}

// An empty clamp report is left out rather than set to None.
void set_clamp_report(PyObject* d, const std::optional<ClampReport>& report) {
    if (report && !clamp_report_empty(*report)) dict_set_object(d, "clamp_report", clamp_report_to_dict(*report));
}

}  // namespace

Ref phase_record_to_dict(const PhaseRecord& r) {
    Ref d = new_dict();
    dict_set_int(d.get(), "macro_cycle", r.macro_cycle);
    dict_set_float(d.get(), "mf_after_needle", r.mf_after_needle);
    dict_set_optional_float(d.get(), "mf_after_cleanup", r.mf_after_cleanup);
    dict_set_optional_float(d.get(), "mf_after_inflate", r.mf_after_inflate);
    dict_set_float(d.get(), "mf_end", r.mf_end);
    dict_set_int(d.get(), "layer_count", r.layer_count);
    dict_set_float(d.get(), "total_thickness_nm", r.total_thickness_nm);
    std::vector<Ref> steps;
    steps.reserve(r.needle_results.size());
    for (const NeedleStepRecord& step : r.needle_results) steps.push_back(needle_step_to_dict(step));
    dict_set_list(d.get(), "needle_results", std::move(steps));
    dict_set_object(d.get(), "cleanup", r.cleanup ? cleanup_to_dict(*r.cleanup) : none());
    dict_set_object(d.get(), "inflate", r.inflate ? inflate_to_dict(*r.inflate) : none());
    set_clamp_report(d.get(), r.clamp_report);
    return d;
}

Ref run_report_to_dict(const RunReport& r, DesignStack stack) {
    Ref d = new_dict();
    dict_set_text(d.get(), "termination", pipeline_termination_text(r.termination));
    dict_set_float(d.get(), "final_mf", r.final_mf);
    dict_set_int(d.get(), "final_layer_count", r.final_layer_count);
    dict_set_float(d.get(), "final_total_thickness_nm", r.final_total_thickness_nm);
    dict_set_optional_text(d.get(), "stagnation_detail", r.stagnation_detail);
    std::vector<Ref> phases;
    phases.reserve(r.phases.size());
    for (const PhaseRecord& p : r.phases) phases.push_back(phase_record_to_dict(p));
    dict_set_list(d.get(), "phases", std::move(phases));
    set_clamp_report(d.get(), r.clamp_report);
    dict_set_object(d.get(), "stack", design_stack_class().make(std::move(stack)));
    return d;
}

void register_pipeline_settings(PyObject* module) {
    add_class(module, pipeline_config_class());
    add_class(module, needle_cycle_config_class());
}

void register_lm_config(PyObject* module) {
    add_class(module, lm_config_class());
    add_functions(module, kAvailableOptimizers);
}

}  // namespace corlith::py
