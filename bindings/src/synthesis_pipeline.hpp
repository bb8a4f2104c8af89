// The synthesis side of `_smatrix` (design runs, pipelines, stacks, contexts and
// their settings): what other binding files need from synthesis_pipeline.cpp.
#pragma once

#include "shell.hpp"
#include "smatrix/synthesis/pipeline.hpp"
#include "smatrix/synthesis/thick_opt.hpp"

namespace corlith::py {

// The Python class `LmConfig`: a fixed settings record. Consumers copy it:
//   LmConfig cfg = *lm_config_class().shared(obj);
PyClass<LmConfig>& lm_config_class();

// The record of an optional `lm` argument: None or absent gives the defaults,
// anything but an LmConfig is "argument '<name>': ..." TypeError.
LmConfig lm_config_argument(const Args& a, std::size_t i);

// The refinement report as Python sees it: "iterations", "evals", "cost",
// "termination", "gain_ratio", "analytic_jacobians", "backend", in this order.
Ref lm_report_to_dict(const LmReport& report);

// Registers `LmConfig` and `available_optimizers`, in this order, at their
// place in the `_smatrix` registration.
void register_lm_config(PyObject* module);

// The Python classes `PipelineConfig` and `NeedleCycleConfig`: fixed settings
// records, copied by their consumers.
PyClass<PipelineConfig>& pipeline_config_class();
PyClass<NeedleCycleConfig>& needle_cycle_config_class();

// The record of an optional settings argument: None or absent gives the
// defaults, another type is "argument '<name>': ..." TypeError.
PipelineConfig pipeline_config_argument(const Args& a, std::size_t i);
NeedleCycleConfig needle_cycle_config_argument(const Args& a, std::size_t i);

// The dictionary forms of a run's records, keys in their fixed order; an absent
// optional is None, an empty clamp report leaves its key out. Called with the
// interpreter lock held; a failure is thrown as the pending Python error.
Ref clamp_report_to_dict(const ClampReport& report);
Ref insertion_to_dict(std::uint64_t film_idx, double depth_into_layer_nm, std::string_view material);
Ref phase_record_to_dict(const PhaseRecord& record);
// The run report with the final stack as a new `DesignStack` object.
Ref run_report_to_dict(const RunReport& report, DesignStack stack);

// The `films` argument of the design runs: one record per film mapping, in
// sequence order, each film's index values copied. A TypeError reaches Python
// as "argument 'films': ..."; missing keys raise one KeyError naming `function`,
// the film's index and every missing key.
std::vector<FilmInput> extract_film_inputs(PyObject* obj, const char* function);

// Registers `run_design` and `run_design_environments`, in this order.
void register_run_functions(PyObject* module);
// Registers `assemble_design`.
void register_assemble_design(PyObject* module);
// Registers `NeedlePipeline`.
void register_needle_pipeline(PyObject* module);

// Registers `PipelineConfig` and `NeedleCycleConfig`, in this order.
void register_pipeline_settings(PyObject* module);

}  // namespace corlith::py
