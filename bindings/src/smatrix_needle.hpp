// `_smatrix`: the needle-gradient and mode-analysis faces. The Solver methods and
// module functions are defined in smatrix_needle.cpp; smatrix.cpp lists them in
// its method and function tables through the two macros below.
#pragma once

#include "shell.hpp"

namespace corlith::py {

// Solver methods.
inline constexpr ArgSpec kSolverLandscapeArgs =
    arg_spec("Solver", "landscape", 5, "real_range", "imag_range", "points_real", "points_imag",
             "pol", "wavelength", "wav_index");
// The number after the name counts the required arguments: guess and pol must be given, the other
// five may be left out. `solver_refine_mode` reads them by position, guess at 0 to max_iter at 6,
// so the order here and the indices there must change together.
inline constexpr ArgSpec kSolverRefineModeArgs =
    arg_spec("Solver", "refine_mode", 2, "guess", "pol", "wavelength", "wav_index", "step", "tol",
             "max_iter");
// Unlike in the other mode methods, pol is optional here. It stands at position 5, after the
// search settings, and the body falls back to 0 for it.
inline constexpr ArgSpec kSolverFindEigenmodesArgs =
    arg_spec("Solver", "find_eigenmodes", 2, "real_range", "imag_range", "points",
             "median_factor", "refine", "pol", "wavelength", "wav_index");
// points_per_layer is read at position 4 and is 50 when left out. It decides the size of the
// returned lists, so the body checks it against memory before computing.
inline constexpr ArgSpec kSolverFieldProfileArgs =
    arg_spec("Solver", "field_profile", 2, "n_eff", "pol", "wavelength", "wav_index",
             "points_per_layer");
// Positions 4 to 25, targets_r to host_mask, are read by the shared `convert_needle_tail`, which
// is told to start at 4. gain_shift_phi comes after them at 26 and is read by the method itself. A
// name added before or inside the run shifts the later indices, and the tail is shared with
// needle_engine.
inline constexpr ArgSpec kSolverNeedleGradientArgs = arg_spec(
    "Solver", "needle_gradient", 3, "needle_n_per_wav", "z_grid", "requested", "incoherent_flags",
    "targets_r", "weights_r", "targets_t", "weights_t", "targets_a", "weights_a", "targets_phi",
    "weights_phi", "targets_tb", "weights_tb", "targets_rb", "weights_rb", "targets_ab",
    "weights_ab", "grads_r", "grads_t", "start_idx", "end_idx", "channel", "calc_s", "calc_p",
    "host_mask", "gain_shift_phi");

// Each of these five methods begins by taking the shared borrow of `self`, which also checks its
// type, and holds it until it returns.
Ref solver_landscape(PyObject* self, Args& a);
Ref solver_refine_mode(PyObject* self, Args& a);
Ref solver_find_eigenmodes(PyObject* self, Args& a);
Ref solver_field_profile(PyObject* self, Args& a);
// The only one of the five that releases the interpreter lock, around the engine run; other Python
// threads can proceed meanwhile, while the borrow on the solver remains.
Ref solver_needle_gradient(PyObject* self, Args& a);

// Module functions.
inline constexpr ArgSpec kScanLandscapeArgs =
    arg_spec(nullptr, "scan_landscape", 12, "n_stack", "thicknesses", "rough_types", "rough_vals",
             "lam", "pol", "real_min", "real_max", "imag_min", "imag_max", "points_real",
             "points_imag");
// All four arguments are required. landscape is two-dimensional with imaginary values along the
// rows, and the two value lists may be any sequence of numbers except a str.
inline constexpr ArgSpec kFindLocalMinimaArgs =
    arg_spec(nullptr, "find_local_minima", 4, "landscape", "real_vals", "imag_vals",
             "median_factor");
// x0 must be a tuple of exactly two numbers, the real and the imaginary start; a list is refused.
// No argument has a default, in contrast to refine_mode, where step, tol and max_iter do.
inline constexpr ArgSpec kNelderMeadArgs =
    arg_spec(nullptr, "nelder_mead", 10, "n_stack", "thicknesses", "rough_types", "rough_vals",
             "lam", "pol", "x0", "step", "tol", "max_iter");
// Shares its Python name with the Solver method but not its argument order: here n_eff is at
// position 5, after the stack and lam, and points_per_layer is required.
inline constexpr ArgSpec kFieldProfileArgs =
    arg_spec(nullptr, "field_profile", 8, "n_stack", "thicknesses", "rough_types", "rough_vals",
             "lam", "n_eff", "pol", "points_per_layer");
// The first ten arguments are required. The optional incoherent_flags follows at 10 and the shared
// tail starts at 11 and ends with host_mask at 32, in the same order as for
// Solver.needle_gradient. There is no gain_shift_phi.
inline constexpr ArgSpec kNeedleEngineArgs = arg_spec(
    nullptr, "needle_engine", 10, "wavls", "sin_theta_arr", "n_layers", "n_stack_cache",
    "thicknesses", "rough_types", "rough_vals", "needle_n_per_wav", "z_grid", "requested",
    "incoherent_flags", "targets_r", "weights_r", "targets_t", "weights_t", "targets_a",
    "weights_a", "targets_phi", "weights_phi", "targets_tb", "weights_tb", "targets_rb",
    "weights_rb", "targets_ab", "weights_ab", "grads_r", "grads_t", "start_idx", "end_idx",
    "channel", "calc_s", "calc_p", "host_mask");

// The five module functions share the signature of the methods so that one macro can register both
// kinds; their bodies do not use `module`. Of these, scan_landscape and needle_engine copy their
// arrays and release the interpreter lock for the computation.
Ref scan_landscape_py(PyObject* module, Args& a);
Ref find_local_minima_py(PyObject* module, Args& a);
Ref nelder_mead_py(PyObject* module, Args& a);
Ref field_profile_py(PyObject* module, Args& a);
Ref needle_engine_py(PyObject* module, Args& a);

}  // namespace corlith::py

// Expands to one initializer of a Python method table. The flags have to match the calling
// convention of the wrapper: positional values in a C array plus a tuple of keyword names. In
// `doc`, the text up to the `--` line is what Python shows as the signature. It is written by
// hand, so a changed argument or default must be updated there as well as in the spec and the
// body. The lists below have no comma after their last entry; the table that uses them supplies
// it.
#define CORLITH_NEEDLE_ENTRY(name, spec, body, doc) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS, doc}

// Entries of the Solver method table, in registration order.
#define CORLITH_SOLVER_NEEDLE_METHODS                                                              \
    CORLITH_NEEDLE_ENTRY("landscape", ::corlith::py::kSolverLandscapeArgs,                         \
                         ::corlith::py::solver_landscape,                                          \
                         "landscape($self, real_range, imag_range, points_real, points_imag, pol, " \
                         "wavelength=None, wav_index=None)\n--\n\n"                                \
                         "Scan `|1/r(n_eff)|^2` over an effective-index box.\n"                    \
                         "Returns `(real_vals, imag_vals, flat imag-major values)`."),             \
    CORLITH_NEEDLE_ENTRY("refine_mode", ::corlith::py::kSolverRefineModeArgs,                      \
                         ::corlith::py::solver_refine_mode,                                        \
                         "refine_mode($self, guess, pol, wavelength=None, wav_index=None, "        \
                         "step=1e-3, tol=1e-9, max_iter=200)\n--\n\n"                              \
                         "Nelder-Mead refine of one eigenmode guess \xe2\x86\x92 `(n_eff, value)`."), \
    CORLITH_NEEDLE_ENTRY("find_eigenmodes", ::corlith::py::kSolverFindEigenmodesArgs,              \
                         ::corlith::py::solver_find_eigenmodes,                                    \
                         "find_eigenmodes($self, real_range, imag_range, points=..., "             \
                         "median_factor=0.1, refine=True, pol=0, wavelength=None, "                \
                         "wav_index=None)\n--\n\n"                                                 \
                         "Scan, locate minima, optionally refine each \xe2\x86\x92 eigenmode list."), \
    CORLITH_NEEDLE_ENTRY("field_profile", ::corlith::py::kSolverFieldProfileArgs,                  \
                         ::corlith::py::solver_field_profile,                                      \
                         "field_profile($self, n_eff, pol, wavelength=None, wav_index=None, "      \
                         "points_per_layer=50)\n--\n\n"                                            \
                         "`|E(z)|` profile dict parts for one eigenmode."),                        \
    CORLITH_NEEDLE_ENTRY(                                                                          \
        "needle_gradient", ::corlith::py::kSolverNeedleGradientArgs,                               \
        ::corlith::py::solver_needle_gradient,                                                     \
        "needle_gradient($self, needle_n_per_wav, z_grid, requested, incoherent_flags=None, "      \
        "targets_r=None, weights_r=None, targets_t=None, weights_t=None, targets_a=None, "         \
        "weights_a=None, targets_phi=None, weights_phi=None, targets_tb=None, weights_tb=None, "   \
        "targets_rb=None, weights_rb=None, targets_ab=None, weights_ab=None, grads_r=None, "       \
        "grads_t=None, start_idx=0, end_idx=None, channel=0, calc_s=True, calc_p=True, "          \
        "host_mask=None, gain_shift_phi=0.0)\n--\n\n")

// Entries of the module function table, in registration order.
#define CORLITH_NEEDLE_FUNCTIONS                                                                   \
    CORLITH_NEEDLE_ENTRY("scan_landscape", ::corlith::py::kScanLandscapeArgs,                      \
                         ::corlith::py::scan_landscape_py,                                         \
                         "scan_landscape(n_stack, thicknesses, rough_types, rough_vals, lam, pol, " \
                         "real_min, real_max, imag_min, imag_max, points_real, points_imag)"       \
                         "\n--\n\n"),                                                              \
    CORLITH_NEEDLE_ENTRY("find_local_minima", ::corlith::py::kFindLocalMinimaArgs,                 \
                         ::corlith::py::find_local_minima_py,                                      \
                         "find_local_minima(landscape, real_vals, imag_vals, median_factor)"       \
                         "\n--\n\n"),                                                              \
    CORLITH_NEEDLE_ENTRY("nelder_mead", ::corlith::py::kNelderMeadArgs,                            \
                         ::corlith::py::nelder_mead_py,                                            \
                         "nelder_mead(n_stack, thicknesses, rough_types, rough_vals, lam, pol, "   \
                         "x0, step, tol, max_iter)\n--\n\n"),                                      \
    CORLITH_NEEDLE_ENTRY("field_profile", ::corlith::py::kFieldProfileArgs,                        \
                         ::corlith::py::field_profile_py,                                          \
                         "field_profile(n_stack, thicknesses, rough_types, rough_vals, lam, "      \
                         "n_eff, pol, points_per_layer)\n--\n\n"),                                 \
    CORLITH_NEEDLE_ENTRY(                                                                          \
        "needle_engine", ::corlith::py::kNeedleEngineArgs, ::corlith::py::needle_engine_py,        \
        "needle_engine(wavls, sin_theta_arr, n_layers, n_stack_cache, thicknesses, rough_types, "  \
        "rough_vals, needle_n_per_wav, z_grid, requested, incoherent_flags=None, targets_r=None, " \
        "weights_r=None, targets_t=None, weights_t=None, targets_a=None, weights_a=None, "         \
        "targets_phi=None, weights_phi=None, targets_tb=None, weights_tb=None, targets_rb=None, "  \
        "weights_rb=None, targets_ab=None, weights_ab=None, grads_r=None, grads_t=None, "          \
        "start_idx=0, end_idx=None, channel=0, calc_s=True, calc_p=True, host_mask=None)"          \
        "\n--\n\n")
