// `_smatrix` synthesis classes and functions: the refinement settings `LmConfig`
// and `available_optimizers`, the design-run settings `PipelineConfig` and
// `NeedleCycleConfig`, the run report dictionaries, the design runs
// (`run_design`, `run_design_environments`) with their film, group and seed
// inputs, `assemble_design` and the reusable `NeedlePipeline`.
#include "synthesis_pipeline.hpp"
#include "synthesis_merit.hpp"
#include "synthesis_stack.hpp"
#include "structure_py.hpp"

#include "common/format.hpp"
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
        "optimizer: the backend that runs the refinement. This build runs two:\n"
        "  \"builtin\" (the default): bounded Levenberg-Marquardt; the only backend with bounds of its own,\n"
        "    so a thickness may end exactly on a bound (how the design loop learns that a film wants\n"
        "    removing).\n"
        "  \"trf\": trust-region reflective (Branch-Coleman-Li), the reference method for bounded least\n"
        "    squares; iterates stay strictly inside the bounds, so a thickness ends one unit in the last\n"
        "    place off a bound; lambda_init, lambda_up, lambda_down and damping have no effect on it.\n"
        "Three more names are recognised but not implemented in this source tree, and no build option\n"
        "adds them: \"minpack_lm\" (an unbounded MINPACK-family Levenberg-Marquardt on an interior\n"
        "reparametrisation, a reference to compare against), \"argmin_gauss_newton\" (an undamped\n"
        "Gauss-Newton baseline) and \"argmin_trust_region\" (a general-purpose trust region on the\n"
        "Gauss-Newton model, without a convergence test of its own). LmConfig refuses them with a ValueError\n"
        "that says so and names the backends this build runs; a refinement never falls back silently to\n"
        "another solver. `available_optimizers()` lists the names this build runs.",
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

// A TypeError "failed to extract field <record>.<key>" whose cause is the
// conversion's own error. An interrupt, an exit request or the extension's
// fault is no conversion error: it passes unchanged.
PyError field_error(const std::string& field, PyError cause) {
    if (!PyErr_GivenExceptionMatches(cause.type(), PyExc_Exception)) return cause;
    cause.raise();
    PyObject* underlying = compat::fetch_raised();
    const std::string text = "failed to extract field " + field;
    Ref exc = check(PyObject_CallFunction(PyExc_TypeError, "s", text.c_str()));
    PyException_SetCause(exc.get(), underlying);  // takes the reference
    return PyError::from_object(std::move(exc));
}

// Item access with a str key; a failed access is its own error (KeyError for a
// dict without the key), never a field error.
Ref mapping_item(PyObject* obj, const char* key) {
    Ref k = to_py(std::string_view(key));
    return check(PyObject_GetItem(obj, k.get()));
}

// Looks `key` up on `mapping` (its own error if that fails) and converts the
// value, a conversion error becoming the field error of <record>.<key>.
template <class F>
auto field(PyObject* mapping, const char* record, const char* key, F&& convert) -> decltype(convert(nullptr)) {
    Ref v = mapping_item(mapping, key);
    try {
        return convert(v.get());
    } catch (PyError& e) {
        throw field_error(std::string(record) + "." + key, std::move(e));
    }
}

// `nk_b`: a sequence (not a str) of (n, k) 2-tuples.
ComplexBuf nk_pairs(PyObject* obj) {
    std::vector<Ref> items = sequence_items(obj);
    ComplexBuf out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* t = items[i].get();
        if (!PyTuple_Check(t)) throw type_mismatch(t, "tuple");
        const Py_ssize_t n = PyTuple_GET_SIZE(t);
        if (n != 2)
            throw PyError(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
        out[i] = cplx(as_f64(PyTuple_GET_ITEM(t, 0)), as_f64(PyTuple_GET_ITEM(t, 1)));
    }
    return out;
}

GradientInput gradient_input(PyObject* g) {
    const char* rec = "PyGradientInput";
    GradientInput out;
    out.material_a = field(g, rec, "material_a", as_str);
    out.material_b = field(g, rec, "material_b", as_str);
    out.nk_b = field(g, rec, "nk_b", nk_pairs);
    out.mode = field(g, rec, "mode", parse_gradient_mode);
    // A count that cannot be looked up at all counts as absent, like None.
    Ref sub = optional_item(g, "sublayers");
    if (sub && sub.get() != Py_None) {
        try {
            const std::uint64_t n = as_u64(sub.get());
            if (n > 4294967295u) throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
            out.sublayers = static_cast<std::uint32_t>(n);
        } catch (PyError& e) {
            throw field_error(std::string(rec) + ".sublayers", std::move(e));
        }
    }
    out.ema = field(g, rec, "ema", mix_rule_from_python);
    return out;
}

FilmInput film_input(PyObject* f) {
    const char* rec = "PyFilmInput";
    FilmInput in;
    // Flags take a bool or a NumPy bool (as_bool), never an int.
    in.name = field(f, rec, "name", as_str);
    // The values are copied here, from a view of any layout (a strided or
    // reversed view carries the same values as its contiguous twin): the run
    // works with the interpreter lock released, while other threads may write
    // the caller's array.
    in.nk = field(f, rec, "nk", [](PyObject* v) { return as_array<cplx>(v, 1).copy(); });
    in.d_nm = field(f, rec, "d_nm", as_f64);
    in.coherent = field(f, rec, "coherent", as_bool);
    in.roughness = field(f, rec, "roughness", as_f64);
    in.rough_type = field(f, rec, "rough_type", [](PyObject* v) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(as_i32(v)));
    });
    in.inhomogen = field(f, rec, "inhomogen", as_bool);
    in.inh_delta = field(f, rec, "inh_delta", as_f64);
    in.interface = field(f, rec, "interface", as_bool);
    in.interface_thickness = field(f, rec, "interface_thickness", as_f64);
    in.optimize = field(f, rec, "optimize", as_bool);
    in.needle = field(f, rec, "needle", as_bool);
    // Any failed lookup of "gradient" counts as no gradient, like None.
    Ref g = optional_item(f, "gradient");
    if (g && g.get() != Py_None) {
        try {
            in.gradient = gradient_input(g.get());
        } catch (PyError& e) {
            throw field_error("PyFilmInput.gradient", std::move(e));
        }
    }
    return in;
}

}  // namespace

namespace {

// A film mapping that lacks keys is refused naming all of them at once, with
// the film's place in the list: a bare KeyError('coherent') says neither.
void check_film_keys(PyObject* f, std::size_t index, const char* function) {
    static constexpr const char* kRequired[] = {"name",      "nk",        "d_nm",      "coherent",
                                                "roughness", "rough_type", "inhomogen", "inh_delta",
                                                "interface", "interface_thickness", "optimize", "needle"};
    std::string missing;
    for (const char* key : kRequired) {
        Ref k = to_py(std::string_view(key));
        Ref v = Ref::steal(PyObject_GetItem(f, k.get()));
        if (v) continue;
        // Only an absent key is collected; any other failure of the lookup is
        // the item access's own error, raised as it is.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError::fetch();
        PyErr_Clear();
        missing += (missing.empty() ? "'" : ", '") + std::string(key) + "'";
    }
    if (!missing.empty())
        throw PyError(PyExc_KeyError, std::string(function) + ": film " + std::to_string(index) +
                                          " lacks the key(s) " + missing);
}

}  // namespace

std::vector<FilmInput> extract_film_inputs(PyObject* obj, const char* function) {
    try {
        std::vector<FilmInput> films;
        for (const Ref& item : sequence_items(obj)) {
            check_film_keys(item.get(), films.size(), function);
            films.push_back(film_input(item.get()));
        }
        return films;
    } catch (PyError& e) {
        throw argument_error("films", std::move(e));
    }
}

namespace {

// `groups`: a dict of str to `Group` objects of `_structure`; each group's
// current settings are copied (on the thread that owns the group), so later
// changes to the objects do not reach the run.
GroupValues extract_groups(PyObject* obj) {
    GroupValues out;
    for (auto& [name, group] : extract_group_map_argument(obj, "groups")) {
        try {
            out.insert_or_assign(name, group_class().shared(group.get())->snapshot());
        } catch (PyError& e) {
            throw argument_error("groups", std::move(e));
        }
    }
    return out;
}

// What stops a run from the interpreter's side: Ctrl-C (or any exception a
// signal handler raises) and KeyboardInterrupt or SystemExit raised in the
// callback. The run ends at the next cycle boundary, finishes its final pass
// and the exception is raised to the caller once it has stopped.
struct RunInterrupt {
    Ref exception;  // touched only with the interpreter lock held

    // Raises the kept exception, if any (lock held).
    void raise_if_any() {
        if (exception) throw PyError::from_object(std::move(exception));
    }
};

// The progress bridge, called after every recorded cycle: it takes the lock
// briefly to run pending signal handlers, so that Ctrl-C reaches a run with
// or without a callback, and calls the callback. An ordinary exception from
// the callback ends the run as a user abort (its traceback goes to
// sys.unraisablehook, so that it is not lost).
ProgressHook progress_bridge(PyObject* callback, RunInterrupt& interrupt) {
    return [callback, &interrupt](std::uint64_t k, const PhaseRecord& record) {
        return with_lock([&]() -> bool {
            EntryGuard held;
            try {
                if (PyErr_CheckSignals() < 0) {
                    interrupt.exception = Ref::steal(compat::fetch_raised());
                    return false;
                }
                if (!callback) return true;
                Ref phase = phase_record_to_dict(record);
                Ref n = to_py(k);
                Ref r = Ref::steal(PyObject_CallFunctionObjArgs(callback, n.get(), phase.get(), nullptr));
                if (r) return true;
                if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit))
                    interrupt.exception = Ref::steal(compat::fetch_raised());
                else
                    PyErr_WriteUnraisable(callback);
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

// The first eight arguments of `run_design` and `assemble_design`, converted in
// signature order.
struct AssemblyArgs {
    std::vector<cplx> ambient;
    std::string ambient_name;
    std::vector<cplx> substrate;
    std::string substrate_name;
    std::vector<FilmInput> films;
    GroupValues groups;
    std::vector<SeedInput> seeds;
    ArrayArg<double> wavelengths;
};

AssemblyArgs assembly_args(const Args& a, const char* function) {
    AssemblyArgs in;
    in.ambient = extract_complex_sequence_argument(a[0], "ambient_nk");
    in.ambient_name = to_str(a, 1);
    in.substrate = extract_complex_sequence_argument(a[2], "substrate_nk");
    in.substrate_name = to_str(a, 3);
    in.films = extract_film_inputs(a[4], function);
    in.groups = extract_groups(a[5]);
    for (Seed& sd : extract_seeds_argument(a[6]))
        in.seeds.push_back(SeedInput{std::move(sd.first), std::move(sd.second),
                                     ComplexBuf(sd.values.begin(), sd.values.end())});
    in.wavelengths = to_array<double>(a, 7, 1);
    return in;
}

// The optional progress callback (None or absent: no callback). An object that
// cannot be called is refused here, rather than ending the run after its first
// cycle as if the caller had aborted it.
PyObject* callback_argument(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return nullptr;
    if (!PyCallable_Check(a[i]))
        throw PyError(PyExc_TypeError, std::string("argument '") + a.name(i) + "': '" + Py_TYPE(a[i])->tp_name +
                                           "' object is not callable");
    return a[i];
}

// The arguments both run functions end with, in this order: spec, pipeline_config,
// needle_config, lm, callback (None or absent settings take their defaults).
struct RunArguments {
    Shared<MeritSpec> spec;
    std::optional<PipelineConfig> cfg;
    std::optional<NeedleCycleConfig> needle;
    std::optional<LmConfig> lm;
    PyObject* callback = nullptr;
};

RunArguments run_arguments(const Args& a, std::size_t spec_idx) {
    RunArguments r;
    try {
        r.spec = merit_spec_class().shared(a[spec_idx]);
    } catch (PyError& e) {
        throw argument_error("spec", std::move(e));
    }
    const auto given = [&](std::size_t i) { return a.has(i) && a[i] != Py_None; };
    if (given(spec_idx + 1)) r.cfg = pipeline_config_argument(a, spec_idx + 1);
    if (given(spec_idx + 2)) r.needle = needle_cycle_config_argument(a, spec_idx + 2);
    if (given(spec_idx + 3)) r.lm = lm_config_argument(a, spec_idx + 3);
    r.callback = callback_argument(a, spec_idx + 4);
    return r;
}

Ref fn_run_design(PyObject*, Args& a) {
    AssemblyArgs in = assembly_args(a, "run_design");
    ArrayArg<double> angles = to_array<double>(a, 8, 1);
    const RunArguments r = run_arguments(a, 9);
    // The run reads the grids with the interpreter lock released, when any other
    // thread may give the caller's arrays other memory: it reads copies.
    const std::span<const double> wl_view = in.wavelengths.span();
    const std::span<const double> an_view = angles.span();
    const RealBuf wl_copy(wl_view.begin(), wl_view.end());
    const RealBuf an_copy(an_view.begin(), an_view.end());
    const std::span<const double> wl(wl_copy.data(), wl_copy.size());
    const std::span<const double> an(an_copy.data(), an_copy.size());
    const MeritSpec& sp = *r.spec;
    RunInterrupt interrupt;
    const ProgressHook hook = progress_bridge(r.callback, interrupt);
    auto outcome = run_without_lock([&] {
        return driver::run_design(in.ambient_name, ComplexBuf(in.ambient.begin(), in.ambient.end()),
                                  in.substrate_name, ComplexBuf(in.substrate.begin(), in.substrate.end()), in.films,
                                  in.groups, in.seeds, wl, an, sp, r.cfg, r.needle, r.lm, hook);
    });
    interrupt.raise_if_any();
    driver::DesignRun run = value_or_raise(std::move(outcome));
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
    const RunArguments r = run_arguments(a, 3);
    // The request is read before the grids' layout is looked at.
    auto request = read_design_request(request_json);
    if (!request) throw PyError(PyExc_ValueError, "run_design_environments: invalid request: " + request.error());
    const std::span<const double> wl_view = wavelengths.span();
    const std::span<const double> an_view = angles.span();
    // The run reads the grids with the interpreter lock released, when any other
    // thread may give the caller's arrays other memory: it reads copies.
    const RealBuf wl_copy(wl_view.begin(), wl_view.end());
    const RealBuf an_copy(an_view.begin(), an_view.end());
    const std::span<const double> wl(wl_copy.data(), wl_copy.size());
    const std::span<const double> an(an_copy.data(), an_copy.size());
    // The grid is refused before the compile evaluates anything on it, or
    // announces anything about it.
    value_or_raise(check_design_grid("run_design_environments", wl, an));
    auto built = build_environments(*request, wl);
    if (!built) throw PyError(PyExc_ValueError, built.error());
    std::vector<std::string> notes = std::move(built.warnings());
    EnvironmentBuild build = std::move(*built);
    const MeritSpec& sp = *r.spec;
    // The compile's warnings, and what the run cannot do as asked (targets or
    // angles the grid does not hold, seeds that can never be inserted), are
    // announced before anything runs; a warning turned into an error ends the
    // call here.
    for (std::string& w : grid_coverage_warnings(sp, an, wl)) notes.push_back(std::move(w));
    for (std::string& w : seed_warnings(build.set.templates.at(0), build.contrast,
                                        r.cfg.value_or(PipelineConfig{}), "contrast"))
        notes.push_back(std::move(w));
    emit_warnings("run_design_environments", notes);
    RunInterrupt interrupt;
    const ProgressHook hook = progress_bridge(r.callback, interrupt);
    auto outcome = run_without_lock([&] {
        return run_environments(std::move(build), wl, an, sp, r.cfg, r.needle, r.lm, hook);
    });
    interrupt.raise_if_any();
    EnvironmentRun run = value_or_raise(std::move(outcome));
    emit_warnings("run_design_environments", run.report.warnings);
    return run_report_to_dict(run.report, std::move(run.stack));
}

PyMethodDef kRunFunctions[] = {
    {"run_design", CORLITH_FASTCALL(kRunDesignArgs, fn_run_design), METH_FASTCALL | METH_KEYWORDS,
     "run_design(ambient_nk, ambient_name, substrate_nk, substrate_name, films, groups, seeds, wavelengths, "
     "angles_deg, spec, pipeline_config=None, needle_config=None, lm=None, callback=None)\n--\n\n"
     "End-to-end needle design run over evaluated arrays: the stack is assembled from the films, the demands of\n"
     "`spec` are folded and the macro loop runs until a budget, the merit target, a stagnation verdict or the\n"
     "cycle limit ends it. `callback(macro_cycle, phase_dict)` is called after every cycle; if it raises, the run\n"
     "ends as \"USER_ABORT\" and still returns its report. KeyboardInterrupt and SystemExit (raised by the\n"
     "callback, or Ctrl-C during the run) end the run at the next cycle boundary and are raised once it has\n"
     "stopped. The assembly's warnings (dropped ambient absorption, homogenised graded films) are re-emitted as\n"
     "Python warnings, and so is what the run cannot do as asked: targets with no point on the grid, key angles\n"
     "that are not simulated, seeds that can never be inserted. Returns the run report with the best design the\n"
     "run met (preferring designs within the layer and thickness budgets, given the same final pass, which\n"
     "does not refine a design beyond a budget it kept) as a `DesignStack` under \"stack\"; a design returned\n"
     "beyond a budget, when the run met none within, is said in a warning after the run."},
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
     "other than \"remove\". The compile's warnings, and what the run cannot do as asked (as in `run_design`),\n"
     "are re-emitted before the run. `callback` behaves as in `run_design`. Returns the run report; \"stack\" is\n"
     "the design with environment 0's surroundings, chosen and warned about as in `run_design`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---- assemble_design ------------------------------------------------------------

namespace {

constexpr ArgSpec kAssembleDesignArgs =
    arg_spec(nullptr, "assemble_design", 8, "ambient_nk", "ambient_name", "substrate_nk", "substrate_name", "films",
             "groups", "seeds", "wavelengths");

// The assembly step of a design run alone, with the interpreter lock held: the
// seeds are checked before anything is assembled.
Ref fn_assemble_design(PyObject*, Args& a) {
    AssemblyArgs in = assembly_args(a, "assemble_design");
    if (in.wavelengths.size() != 0 && !in.wavelengths.block_ok()) throw not_contiguous_error();
    const std::span<const double> wl = in.wavelengths.span();
    ContrastMap contrast = value_or_raise(contrast_map_from_seeds(in.seeds, wl.size()));
    auto stack = assemble_stack(ComplexBuf(in.ambient.begin(), in.ambient.end()), std::move(in.ambient_name),
                                ComplexBuf(in.substrate.begin(), in.substrate.end()), std::move(in.substrate_name),
                                in.films, in.groups, wl);
    if (!stack) throw PyError(PyExc_ValueError, stack.error());
    emit_warnings("assemble_design", stack.warnings());
    Ref map = new_dict();
    for (const auto& [host, seed] : contrast) dict_set(map.get(), host, layer_spec_object(seed));
    Ref stack_obj = design_stack_class().make(std::move(*stack));
    return new_tuple({std::move(stack_obj), std::move(map)});
}

PyMethodDef kAssembleDesign[] = {
    {"assemble_design", CORLITH_FASTCALL(kAssembleDesignArgs, fn_assemble_design), METH_FASTCALL | METH_KEYWORDS,
     "assemble_design(ambient_nk, ambient_name, substrate_nk, substrate_name, films, groups, seeds, wavelengths)"
     "\n--\n\n"
     "A thin layer over `driver::assemble_stack`: the assembly path of a design run over evaluated layers, without\n"
     "the run. Takes the first eight arguments of `run_design` in the same forms and returns (stack, contrast_map):\n"
     "the assembled `DesignStack` and a dict from host material name to its seed `LayerSpec` template, ready to\n"
     "build a `NeedlePipeline`. The assembly's warnings are re-emitted as Python warnings."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- NeedlePipeline -------------------------------------------------------------

// Everything a pipeline object owns, copied at construction: the engine pipeline
// (validated settings, its own stack, the folded demands, the stagnation
// detector, the needle settings, the contrast map) and what each run builds
// its evaluation context from.
struct PipelineObject {
    NeedlePipeline pipeline;
    MeritSpec spec;
    RealBuf angles_deg;
    RealBuf wavelengths;
    LmConfig lm;
};

PyClass<PipelineObject>& needle_pipeline_class();

constexpr ArgSpec kNeedlePipelineNewArgs =
    arg_spec("NeedlePipeline", "__new__", 5, "stack", "spec", "angles_deg", "wavelengths", "contrast",
             "pipeline_config", "needle_config", "lm");
constexpr ArgSpec kNeedlePipelineRunArgs = arg_spec("NeedlePipeline", "run", 0, "callback");

template <class T>
Shared<T> shared_argument(PyClass<T>& cls, const Args& a, std::size_t i) {
    try {
        return cls.shared(a[i]);
    } catch (PyError& e) {
        throw argument_error(a.name(i), std::move(e));
    }
}

// `contrast`: a dict of host material name to `LayerSpec` template, copied.
std::vector<std::pair<std::string, LayerSpec>> contrast_argument(PyObject* obj) {
    try {
        if (!PyDict_Check(obj)) throw type_mismatch(obj, "dict");
        std::vector<std::pair<std::string, LayerSpec>> out;
        // The entries are taken first, so that nothing the reads below run can
        // change the dict under the walk.
        Ref items = check(PyDict_Items(obj));
        for (const Ref& kv : sequence_items(items.get())) {
            std::string host = as_str(PyTuple_GET_ITEM(kv.get(), 0));
            out.emplace_back(std::move(host), *layer_spec_class().shared(PyTuple_GET_ITEM(kv.get(), 1)));
        }
        return out;
    } catch (PyError& e) {
        throw argument_error("contrast", std::move(e));
    }
}

Ref needle_pipeline_new(PyTypeObject* type, Args& a) {
    Shared<DesignStack> stack = shared_argument(design_stack_class(), a, 0);
    Shared<MeritSpec> spec = shared_argument(merit_spec_class(), a, 1);
    ArrayArg<double> angles = to_array<double>(a, 2, 1);
    ArrayArg<double> wavelengths = to_array<double>(a, 3, 1);
    std::vector<std::pair<std::string, LayerSpec>> templates = contrast_argument(a[4]);
    PipelineConfig cfg = pipeline_config_argument(a, 5);
    const NeedleCycleConfig needle = needle_cycle_config_argument(a, 6);
    const LmConfig lm = lm_config_argument(a, 7);

    if (angles.size() != 0 && !angles.block_ok()) throw not_contiguous_error();
    if (wavelengths.size() == 0) throw PyError(PyExc_ValueError, "angles/wavelengths must be non-empty");
    if (!wavelengths.block_ok()) throw not_contiguous_error();
    if (angles.size() == 0) throw PyError(PyExc_ValueError, "angles/wavelengths must be non-empty");
    // The pipeline keeps its own grids, copied before any Python code runs
    // again: a warning's filters and hooks may give the caller's arrays other
    // memory and free the old.
    const std::span<const double> an_view = angles.span();
    const std::span<const double> wl_view = wavelengths.span();
    RealBuf an_copy(an_view.begin(), an_view.end());
    RealBuf wl_copy(wl_view.begin(), wl_view.end());
    const std::span<const double> an(an_copy.data(), an_copy.size());
    const std::span<const double> wl(wl_copy.data(), wl_copy.size());
    // Every run of the pipeline scores on this grid.
    value_or_raise(check_design_grid("NeedlePipeline", wl, an));
    if (stack->num_wavs != wl.size())
        throw PyError(PyExc_ValueError, "stack grid " + std::to_string(stack->num_wavs) + " != " +
                                            std::to_string(wl.size()) + " wavelengths");
    // A stack assembled from arrays may carry a gain substrate, and its
    // contrast map gain seeds: every run would solve them, so they are refused
    // before the pipeline exists, as the other run doors refuse them.
    value_or_raise(refuse_gain(*stack));

    ContrastMap contrast;
    for (auto& [host, seed] : templates) {
        const std::size_t n = seed.nk_values().size();
        if (n != wl.size())
            throw PyError(PyExc_ValueError, "contrast '" + host + "': nk length " + std::to_string(n) + " != " +
                                                std::to_string(wl.size()) + " wavelengths");
        contrast.insert_or_assign(std::move(host), std::move(seed));
    }
    value_or_raise(refuse_gain(contrast));
    FoldedNeedleInputs folded = value_or_raise(fold_environment_inputs(*spec, an, wl));
    DesignStack own = *stack;
    NeedlePipeline pipeline = value_or_raise(
        NeedlePipeline::create(std::move(own), std::move(folded), cfg, needle, std::move(contrast)));
    // Every run of the pipeline works on this grid with these seeds, so what
    // they cannot do is said once, here.
    std::vector<std::string> notes = grid_coverage_warnings(*spec, an, wl);
    for (std::string& w : seed_warnings(pipeline.stack, pipeline.contrast, pipeline.config, "contrast"))
        notes.push_back(std::move(w));
    emit_warnings("NeedlePipeline", notes);
    PipelineObject value{std::move(pipeline), clone_merit_spec(*spec), std::move(an_copy), std::move(wl_copy), lm};
    return needle_pipeline_class().make(std::move(value), type);
}

// One run on the pipeline's own stack, which keeps the design for the next run.
Ref needle_pipeline_run(PyObject* self, Args& a) {
    auto held = needle_pipeline_class().exclusive(self);
    PyObject* callback = callback_argument(a, 0);
    PipelineObject& p = *held;
    const PipelineConfig& cfg = p.pipeline.config;
    SmatrixContext ctx = value_or_raise(SmatrixContext::create(clone_merit_spec(p.spec), p.angles_deg,
                                                               p.wavelengths, cfg.clamp_min_nm, cfg.clamp_max_nm,
                                                               p.lm, cfg.thin_layer_policy));
    p.pipeline.detector.samples.clear();
    RunInterrupt interrupt;
    const ProgressHook hook = progress_bridge(callback, interrupt);
    auto outcome = run_without_lock([&] { return p.pipeline.run(ctx, hook); });
    interrupt.raise_if_any();
    RunReport report = value_or_raise(std::move(outcome));
    emit_warnings("NeedlePipeline.run", report.warnings);
    return run_report_to_dict(report, p.pipeline.stack);
}

std::string needle_pipeline_repr(PyObject* self) {
    auto p = needle_pipeline_class().shared(self);
    const DesignStack& s = p->pipeline.stack;
    return "NeedlePipeline(DesignStack(films=" + std::to_string(s.film_count()) +
           ", total=" + fmt_fixed(s.total_thickness(), 2) + "nm))";
}

PyType_Slot kNeedlePipelineSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kNeedlePipelineNewArgs, needle_pipeline_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<needle_pipeline_repr>)},
    {0, nullptr},
};

PyMethodDef kNeedlePipelineMethods[] = {
    {"run", CORLITH_FASTCALL(kNeedlePipelineRunArgs, needle_pipeline_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, callback=None)\n--\n\n"
     "Runs the macro loop from the pipeline's current stack and returns the run report, whose \"stack\" is a\n"
     "copy of the designed stack; the pipeline keeps the design for the next run. `callback(macro_cycle,\n"
     "phase_dict)` is called after every cycle; if it raises, the run ends as \"USER_ABORT\" and still returns\n"
     "its report. KeyboardInterrupt and SystemExit (raised by the callback, or Ctrl-C during the run) end the\n"
     "run at the next cycle boundary and are raised once it has stopped; the pipeline keeps the design. The\n"
     "design is chosen as in `run_design`, and a design beyond a budget is said in a warning after the run."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass<PipelineObject>& needle_pipeline_class() {
    static PyClass<PipelineObject> cls(
        "NeedlePipeline",
        "NeedlePipeline(stack, spec, angles_deg, wavelengths, contrast, pipeline_config=None, needle_config=None, "
        "lm=None)\n--\n\n"
        "Continuous iterative needle synthesis, built once from a `DesignStack`, a `MeritSpec` and a grid and run\n"
        "as often as wanted. The needle demands are folded internally (all quantities: R, T and A, their back-side\n"
        "siblings and the per-channel phases). `contrast` maps each host material name to a seed `LayerSpec`\n"
        "template; only its index on the grid matters, the seed itself is built fresh. Everything is copied at\n"
        "construction.",
        ClassKind::Plain, kNeedlePipelineSlots, kNeedlePipelineMethods, kNoGetSet);
    return cls;
}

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

void register_assemble_design(PyObject* module) { add_functions(module, kAssembleDesign); }

void register_needle_pipeline(PyObject* module) { add_class(module, needle_pipeline_class()); }

}  // namespace corlith::py
