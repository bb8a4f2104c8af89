// `_smatrix` synthesis classes: the refinement settings `LmConfig` and the
// `available_optimizers` function, the design-run settings `PipelineConfig` and
// `NeedleCycleConfig`.
#include "synthesis_pipeline.hpp"
#include "synthesis_merit.hpp"
#include "synthesis_stack.hpp"

#include "config/record_io.hpp"
#include "smatrix/synthesis/driver.hpp"
#include "smatrix/synthesis/multi_env.hpp"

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
    dict_set_backend(d.get(), optimizer_backend_text(r.backend));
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
        dict_set_insertion(d.get(),
                           insertion_to_dict(ins.film_idx, ins.depth_into_layer_nm,
                                             ins.material ? std::string_view(*ins.material) : std::string_view()));
    } else {
        dict_set_insertion(d.get(), none());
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
    dict_set_stack(d.get(), design_stack_class().make(std::move(stack)));
    return d;
}


// ---- run_design -------------------------------------------------------------------

namespace {

// A TypeError "argument '<arg>': failed to extract field <record>.<key>" whose
// cause is the conversion's own error.
PyError field_error(const char* arg, const std::string& field, PyError cause) {
    cause.raise();
    PyObject* underlying = compat::fetch_raised();
    const std::string text = std::string("argument '") + arg + "': failed to extract field " + field;
    Ref exc = check(PyObject_CallFunction(PyExc_TypeError, "s", text.c_str()));
    PyException_SetCause(exc.get(), underlying);  // takes the reference
    return PyError::from_object(std::move(exc));
}

// Item access with a str key: a missing key is the access's own error (KeyError
// for a dict), a TypeError is reported under the argument's name.
Ref mapping_item(PyObject* obj, const char* key, const char* arg) {
    Ref k = to_py(std::string_view(key));
    PyObject* v = PyObject_GetItem(obj, k.get());
    if (!v) throw argument_error(arg, PyError::fetch());
    return Ref::steal(v);
}

template <class F>
auto field(const char* record, const char* key, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (PyError& e) {
        throw field_error("films", std::string(record) + "." + key, std::move(e));
    }
}

bool strict_bool(PyObject* o) {
    if (PyBool_Check(o)) return o == Py_True;
    return as_bool(o);  // NumPy booleans; anything else is refused there
}

GradientInput gradient_input(PyObject* g) {
    GradientInput out;
    const char* rec = "PyGradientInput";
    out.material_a = field(rec, "material_a", [&] { return as_str(mapping_item(g, "material_a", "films").get()); });
    out.material_b = field(rec, "material_b", [&] { return as_str(mapping_item(g, "material_b", "films").get()); });
    out.nk_b = field(rec, "nk_b", [&] {
        const auto v = extract_complex_sequence_argument(mapping_item(g, "nk_b", "films").get(), "nk_b");
        return ComplexBuf(v.begin(), v.end());
    });
    out.mode = field(rec, "mode", [&] {
        auto m = gradient_mode_from_value(python_to_json(mapping_item(g, "mode", "films").get()));
        if (!m) throw PyError(PyExc_ValueError, m.error());
        return *m;
    });
    Ref sub = Ref();
    {
        Ref k = to_py(std::string_view("sublayers"));
        PyObject* v = PyObject_GetItem(g, k.get());
        if (v) sub = Ref::steal(v);
        else if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
        else throw argument_error("films", PyError::fetch());
    }
    if (sub && sub.get() != Py_None)
        out.sublayers = field(rec, "sublayers", [&] {
            const std::uint64_t n = as_u64(sub.get());
            if (n > 4294967295u) throw PyError(PyExc_OverflowError, "out of range for an unsigned 32-bit integer");
            return static_cast<std::uint32_t>(n);
        });
    out.ema = field(rec, "ema", [&] {
        auto m = mix_rule_from_value(python_to_json(mapping_item(g, "ema", "films").get()));
        if (!m) throw PyError(PyExc_ValueError, m.error());
        return *m;
    });
    return out;
}

std::vector<FilmInput> extract_film_inputs(PyObject* obj) {
    std::vector<Ref> items;
    try {
        items = sequence_argument_items(obj);
    } catch (PyError& e) {
        throw argument_error("films", std::move(e));
    }
    std::vector<FilmInput> films;
    const char* rec = "PyFilmInput";
    for (const Ref& item : items) {
        PyObject* f = item.get();
        // The item access fails with its own error (KeyError for a missing key);
        // only the conversion of the value is a field error.
        auto get = [&](const char* key) { return mapping_item(f, key, "films"); };
        FilmInput in;
        in.name = field(rec, "name", [&, v = get("name")] { return as_str(v.get()); });
        // A strided or reversed view carries the same index values as its
        // contiguous twin: it is read through a private copy of any layout.
        in.nk = field(rec, "nk", [&, v = get("nk")] { return as_array<cplx>(v.get(), 1).copy(); });
        in.d_nm = field(rec, "d_nm", [&, v = get("d_nm")] { return as_f64(v.get()); });
        in.coherent = field(rec, "coherent", [&, v = get("coherent")] { return strict_bool(v.get()); });
        in.roughness = field(rec, "roughness", [&, v = get("roughness")] { return as_f64(v.get()); });
        in.rough_type = field(rec, "rough_type", [&, item = get("rough_type")] {
            const std::int64_t v = as_i64(item.get());
            if (v < INT32_MIN || v > INT32_MAX)
                throw PyError(PyExc_OverflowError, "out of range for a signed 32-bit integer");
            return static_cast<std::uint64_t>(v);
        });
        in.inhomogen = field(rec, "inhomogen", [&, v = get("inhomogen")] { return strict_bool(v.get()); });
        in.inh_delta = field(rec, "inh_delta", [&, v = get("inh_delta")] { return as_f64(v.get()); });
        in.interface = field(rec, "interface", [&, v = get("interface")] { return strict_bool(v.get()); });
        in.interface_thickness =
            field(rec, "interface_thickness", [&, v = get("interface_thickness")] { return as_f64(v.get()); });
        in.optimize = field(rec, "optimize", [&, v = get("optimize")] { return strict_bool(v.get()); });
        in.needle = field(rec, "needle", [&, v = get("needle")] { return strict_bool(v.get()); });
        Ref k = to_py(std::string_view("gradient"));
        PyObject* g = PyObject_GetItem(f, k.get());
        if (!g) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw argument_error("films", PyError::fetch());
            PyErr_Clear();
        } else {
            Ref gr = Ref::steal(g);
            if (gr.get() != Py_None) {
                try {
                    in.gradient = gradient_input(gr.get());
                } catch (PyError& e) {
                    throw field_error("films", "PyFilmInput.gradient", std::move(e));
                }
            }
        }
        films.push_back(std::move(in));
    }
    return films;
}

// `groups`: a dict of str to `Group` objects of `_structure`. This build has no
// Python `Group` class yet, so only an empty dict can pass.
GroupValues extract_groups(PyObject* obj) {
    if (!PyDict_Check(obj)) throw argument_error("groups", type_mismatch(obj, "PyDict"));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) throw argument_error("groups", type_mismatch(key, "PyString"));
        throw argument_error("groups", type_mismatch(value, "Group"));
    }
    return GroupValues{};
}

// The progress bridge: the callback is called with the lock taken; a callback
// that raises ends the run (its exception is reported to sys.unraisablehook
// unless it is a KeyboardInterrupt, so that its traceback is not lost).
ProgressHook progress_bridge(PyObject* callback) {
    if (!callback) return {};
    return [callback](std::uint64_t k, const PhaseRecord& record) {
        return with_lock([&]() -> bool {
            EntryGuard held;
            try {
                Ref phase = phase_record_to_dict(record);
                Ref n = to_py(k);
                Ref r = Ref::steal(PyObject_CallFunctionObjArgs(callback, n.get(), phase.get(), nullptr));
                if (r) return true;
                if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_Clear();
                else PyErr_WriteUnraisable(callback);
                return false;
            } catch (...) {
                raise_current_exception();
                PyErr_Clear();
                return false;
            }
        });
    };
}

constexpr ArgSpec kRunDesignArgs =
    arg_spec(nullptr, "run_design", 10, "ambient_nk", "ambient_name", "substrate_nk", "substrate_name", "films",
             "groups", "seeds", "wavelengths", "angles_deg", "spec", "pipeline_config", "needle_config", "lm",
             "callback");

Ref fn_run_design(PyObject*, Args& a) {
    const std::vector<cplx> ambient = extract_complex_sequence_argument(a[0], "ambient_nk");
    const std::string ambient_name = to_str(a, 1);
    const std::vector<cplx> substrate = extract_complex_sequence_argument(a[2], "substrate_nk");
    const std::string substrate_name = to_str(a, 3);
    const std::vector<FilmInput> films = extract_film_inputs(a[4]);
    const GroupValues groups = extract_groups(a[5]);
    std::vector<Seed> seed_args = extract_seeds_argument(a[6]);
    ArrayArg<double> wavelengths = to_array<double>(a, 7, 1);
    ArrayArg<double> angles = to_array<double>(a, 8, 1);
    Shared<MeritSpec> spec;
    try {
        spec = merit_spec_class().shared(a[9]);
    } catch (PyError& e) {
        throw argument_error("spec", std::move(e));
    }
    const std::optional<PipelineConfig> cfg =
        a.has(10) && a[10] != Py_None ? std::optional(pipeline_config_argument(a, 10)) : std::nullopt;
    const std::optional<NeedleCycleConfig> needle =
        a.has(11) && a[11] != Py_None ? std::optional(needle_cycle_config_argument(a, 11)) : std::nullopt;
    const std::optional<LmConfig> lm =
        a.has(12) && a[12] != Py_None ? std::optional(lm_config_argument(a, 12)) : std::nullopt;
    PyObject* callback = a.has(13) && a[13] != Py_None ? a[13] : nullptr;
    if (callback && !PyCallable_Check(callback))
        throw PyError(PyExc_TypeError, std::string("argument 'callback': '") + Py_TYPE(callback)->tp_name +
                                           "' object is not callable");
    std::vector<SeedInput> seeds;
    for (Seed& sd : seed_args)
        seeds.push_back(SeedInput{std::move(sd.first), std::move(sd.second),
                                  ComplexBuf(sd.values.begin(), sd.values.end())});
    const std::span<const double> wl = wavelengths.span();
    const std::span<const double> an = angles.span();
    const MeritSpec& sp = *spec;
    const ProgressHook hook = progress_bridge(callback);
    driver::DesignRun run = value_or_raise(run_without_lock([&] {
        return driver::run_design(ambient_name, ComplexBuf(ambient.begin(), ambient.end()), substrate_name,
                                  ComplexBuf(substrate.begin(), substrate.end()), films, groups, seeds, wl, an, sp,
                                  cfg, needle, lm, hook);
    }));
    emit_warnings("run_design", run.warnings);
    return run_report_to_dict(run.report, std::move(run.stack));
}

// ---- run_design_environments --------------------------------------------------------

constexpr ArgSpec kRunDesignEnvironmentsArgs =
    arg_spec(nullptr, "run_design_environments", 4, "request_json", "wavelengths", "angles_deg", "spec",
             "pipeline_config", "needle_config", "lm", "callback");

Ref fn_run_design_environments(PyObject*, Args& a) {
    const std::string request_json = to_str(a, 0);
    ArrayArg<double> wavelengths = to_array<double>(a, 1, 1);
    ArrayArg<double> angles = to_array<double>(a, 2, 1);
    Shared<MeritSpec> spec;
    try {
        spec = merit_spec_class().shared(a[3]);
    } catch (PyError& e) {
        throw argument_error("spec", std::move(e));
    }
    const std::optional<PipelineConfig> cfg =
        a.has(4) && a[4] != Py_None ? std::optional(pipeline_config_argument(a, 4)) : std::nullopt;
    const std::optional<NeedleCycleConfig> needle =
        a.has(5) && a[5] != Py_None ? std::optional(needle_cycle_config_argument(a, 5)) : std::nullopt;
    const std::optional<LmConfig> lm =
        a.has(6) && a[6] != Py_None ? std::optional(lm_config_argument(a, 6)) : std::nullopt;
    PyObject* callback = a.has(7) && a[7] != Py_None ? a[7] : nullptr;
    if (callback && !PyCallable_Check(callback))
        throw PyError(PyExc_TypeError, std::string("argument 'callback': '") + Py_TYPE(callback)->tp_name +
                                           "' object is not callable");
    // The request is read before the grids' layout is looked at.
    auto request = read_design_request(request_json);
    if (!request) throw PyError(PyExc_ValueError, "run_design_environments: invalid request: " + request.error());
    const std::span<const double> wl = wavelengths.span();
    const std::span<const double> an = angles.span();
    auto built = build_environments(*request, wl);
    if (!built) throw PyError(PyExc_ValueError, built.error());
    // Announced before anything runs; a warning turned into an error ends the call here.
    emit_warnings("run_design_environments", built.warnings());
    EnvironmentBuild build = std::move(*built);
    const MeritSpec& sp = *spec;
    const ProgressHook hook = progress_bridge(callback);
    EnvironmentRun run = value_or_raise(run_without_lock([&] {
        return run_environments(std::move(build), wl, an, sp, cfg, needle, lm, hook);
    }));
    return run_report_to_dict(run.report, std::move(run.stack));
}

PyMethodDef kRunFunctions[] = {
    {"run_design", CORLITH_FASTCALL(kRunDesignArgs, fn_run_design), METH_FASTCALL | METH_KEYWORDS,
     "run_design(ambient_nk, ambient_name, substrate_nk, substrate_name, films, groups, seeds, wavelengths, "
     "angles_deg, spec, pipeline_config=None, needle_config=None, lm=None, callback=None)\n--\n\n"
     "End-to-end needle design run over evaluated arrays: the stack is assembled from the films, the demands of\n"
     "`spec` are folded and the macro loop runs until a budget, the merit target, a stagnation verdict or the\n"
     "cycle limit ends it. `callback(macro_cycle, phase_dict)` is called after every cycle; if it raises, the run\n"
     "ends as \"USER_ABORT\" and still returns its report. The assembly's warnings (dropped ambient absorption,\n"
     "homogenised graded films) are re-emitted as Python warnings. Returns the run report with the final\n"
     "`DesignStack` under \"stack\"."},
    {"run_design_environments", CORLITH_FASTCALL(kRunDesignEnvironmentsArgs, fn_run_design_environments),
     METH_FASTCALL | METH_KEYWORDS,
     "run_design_environments(request_json, wavelengths, angles_deg, spec, pipeline_config=None, "
     "needle_config=None, lm=None, callback=None)\n--\n\n"
     "Multi-environment design run: `request_json` is a serialized design request (the document that\n"
     "`DesignStack.design_from_config` takes, plus its \"design\" segments and \"environments\" roster). One\n"
     "shared design is refined and grown by needles against every environment at once. A request without\n"
     "environments compiles to one environment named \"default\"; `spec` must carry the same number of\n"
     "environments (and, when it has a roster, the same names in the same order). With several environments\n"
     "the run needs a `PipelineConfig` with enable_cleanup=False, enable_inflate=False and a thin_layer_policy\n"
     "other than \"remove\". The compile's warnings are re-emitted before the run. `callback` behaves as in\n"
     "`run_design`. Returns the run report; \"stack\" is the design with environment 0's surroundings."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_run_functions(PyObject* module) { add_functions(module, kRunFunctions); }

void register_pipeline_settings(PyObject* module) {
    add_class(module, pipeline_config_class());
    add_class(module, needle_cycle_config_class());
}

void register_lm_config(PyObject* module) {
    add_class(module, lm_config_class());
    add_functions(module, kAvailableOptimizers);
}

}  // namespace corlith::py
