// `_smatrix`: the Solver class, the array-level solve, the single-block and
// Redheffer kernels, the request-mask builders and the energy check.
#include "smatrix.hpp"
#include "synthesis_context.hpp"
#include "synthesis_merit.hpp"
#include "smatrix_needle.hpp"
#include "synthesis_pipeline.hpp"
#include "synthesis_stack.hpp"

#include <string>

#include "smatrix/coherent_block.hpp"
#include "smatrix/core_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"

namespace corlith::py {

namespace {

// ---------------------------------------------------------------------------
// Solve results
// ---------------------------------------------------------------------------

// A 1-D array over the engine buffer (no copy) viewed as (n_angles, n_wavs).
template <class T>
Ref grid_array(Buffer<T>&& buf, std::size_t n_angles, std::size_t n_wavs) {
    // Newshape on contiguous one-dimensional data returns a view that keeps its own reference to
    // the base array, so letting go of `flat` at return does not free the buffer. The element
    // count must equal n_angles times n_wavs: 2 angles and 3 wavelengths need exactly 6 values,
    // otherwise NumPy reports an error and `check` deals with the null result.
    Ref flat = take_array<T>(std::move(buf));
    npy_intp dims[2] = {static_cast<npy_intp>(n_angles), static_cast<npy_intp>(n_wavs)};
    PyArray_Dims shape = {dims, 2};
    return check(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_ANYORDER));
}

}  // namespace

// Consumes the result: each buffer is moved into the array that Python receives, so `res` must not
// be read for data afterwards. It makes Python objects, so callers run it only once the
// interpreter lock is held again, after the solve has returned.
Ref solve_result_to_dict(SolveResult&& res) {
    Ref dict = new_dict();
    const std::size_t na = res.n_angles, nw = res.n_wavs;
    // The row and column counts are saved before the moves, and every array in the dict gets the
    // same (n_angles, n_wavs) shape. Keys are the names the engine put in the result.
    for (auto& [name, buf] : res.real) dict_set(dict.get(), name, grid_array(std::move(buf), na, nw));
    for (auto& [name, buf] : res.complex) dict_set(dict.get(), name, grid_array(std::move(buf), na, nw));
    for (auto& set : res.dispersion) {
        // Selects one of four key tables by label. The last branch has no test of its own, so a
        // label other than R_s, R_p or T_s is filed under the T_p keys. A new kind of channel
        // needs its own branch and table here.
        const char* const* keys;
        static constexpr const char* kRs[] = {"GD_R_s", "GDD_R_s", "TOD_R_s", "FOD_R_s"};
        static constexpr const char* kRp[] = {"GD_R_p", "GDD_R_p", "TOD_R_p", "FOD_R_p"};
        static constexpr const char* kTs[] = {"GD_T_s", "GDD_T_s", "TOD_T_s", "FOD_T_s"};
        static constexpr const char* kTp[] = {"GD_T_p", "GDD_T_p", "TOD_T_p", "FOD_T_p"};
        if (set.label == "R_s")
            keys = kRs;
        else if (set.label == "R_p")
            keys = kRp;
        else if (set.label == "T_s")
            keys = kTs;
        else
            keys = kTp;
        // Table positions 0 to 3 must stay in the order gd, gdd, tod, fod. For the label R_s, for
        // instance, `set.gdd` lands under GDD_R_s.
        dict_set(dict.get(), keys[0], grid_array(std::move(set.gd), na, nw));
        dict_set(dict.get(), keys[1], grid_array(std::move(set.gdd), na, nw));
        dict_set(dict.get(), keys[2], grid_array(std::move(set.tod), na, nw));
        dict_set(dict.get(), keys[3], grid_array(std::move(set.fod), na, nw));
    }
    return dict;
}

namespace {

// ---------------------------------------------------------------------------
// Solver
// ---------------------------------------------------------------------------

constexpr ArgSpec kSolverNewArgs =
    arg_spec("Solver", "__new__", 4, "wavelengths", "angles", "indices", "n_layers", "thicknesses",
             "incoherent_flags", "roughness_types", "roughness_values", "coherence_mode",
             "angles_in_radians");
// The number is the count of required arguments: solve has one, while the constructor above needs
// four and leaves the other six optional.
constexpr ArgSpec kSolveArgs = arg_spec("Solver", "solve", 1, "requested");

// An owned copy of an optional per-row array; the array must be one block.
template <class T>
std::optional<Buffer<T>> owned_copy(const std::optional<ArrayArg<T>>& arr) {
    // An omitted argument stays nullopt, which differs from an empty array: that one becomes an
    // engaged optional holding a buffer of length zero. The distinction is carried through
    // `view_of` to the builder.
    if (!arr) return std::nullopt;
    std::span<const T> s = arr->span();
    return Buffer<T>(s.begin(), s.end());
}

// Borrows from the buffer without copying, so the optional passed in has to outlive the span. The
// constructor meets this by keeping the copies as locals until build_solver has returned.
template <class T>
std::optional<std::span<const T>> view_of(const std::optional<Buffer<T>>& buf) {
    if (!buf) return std::nullopt;
    return std::span<const T>(buf->data(), buf->size());
}

// Does the whole construction in `__new__`: converts the arguments by position, builds the engine
// object, then wraps it. The positions 0 to 9 must agree with the names in kSolverNewArgs. Nothing
// is wrapped if a conversion or the build fails, so Python never sees a half-built Solver.
Ref solver_new(PyTypeObject* type, Args& a) {
    ArrayArg<double> wavelengths = to_array<double>(a, 0, 1);
    ArrayArg<double> angles = to_array<double>(a, 1, 1);
    ArrayArg<cplx> indices = to_array<cplx>(a, 2, 1);
    const std::uint64_t n_layers = to_u64(a, 3);
    auto thick = to_opt_array<double>(a, 4, 1);
    auto flags = to_opt_array<std::int32_t>(a, 5, 1);
    auto rtypes = to_opt_array<std::int32_t>(a, 6, 1);
    auto rvals = to_opt_array<double>(a, 7, 1);
    // Read as a signed value with 0 as the default, then passed on as unsigned, so -1 reaches
    // build_solver as 4294967295.
    const std::int32_t mode = to_i32_or(a, 8, 0);
    const bool radians = to_bool_or(a, 9, false);

    // Optional arrays are copied (and checked) before the required ones are viewed.
    auto thick_c = owned_copy(thick);
    // The four copies are made in argument order, so when several optional arrays are unusable the
    // earliest of them is the one reported.
    auto flags_c = owned_copy(flags);
    auto rtypes_c = owned_copy(rtypes);
    auto rvals_c = owned_copy(rvals);
    auto wl = wavelengths.span();
    auto an = angles.span();
    auto ix = indices.span();

    // The builder hands back either a Solver or an error. The error is turned into a Python
    // exception here, before `make` is reached.
    Solver s = value_or_raise(build_solver(wl, an, radians, ix, n_layers, view_of(thick_c),
                                           view_of(flags_c), view_of(rtypes_c), view_of(rvals_c),
                                           static_cast<std::uint32_t>(mode)));
    // The type Python asked for is passed along, because `__new__` may be called for a type other
    // than the one in solver_class().
    return solver_class().make(std::move(s), type);
}

// Runs the calculation for the bits set in `requested`. All reading of Python objects comes before
// the lock is released and all building of arrays comes after it is taken back; only the numeric
// work lies between.
Ref solver_solve(PyObject* self, Args& a) {
    auto s = solver_class().shared(self);
    const std::uint64_t mask = to_u64(a, 0);
    // `rec` refers to the object held by `s`, so `s` has to stay in scope until the lambda below
    // has finished. Other Python threads can run during that time.
    const Solver& rec = *s;
    // The lambda must not touch Python objects or raise Python errors, since the lock is not held
    // inside it. A failure therefore comes back inside the Result and is raised on the next line.
    Result<SolveResult> res = run_without_lock([&] { return solve_requested(rec, mask); });
    return solve_result_to_dict(value_or_raise(std::move(res)));
}

Ref solver_n_angles(PyObject* self) {
    auto s = solver_class().shared(self);
    return to_py(static_cast<std::uint64_t>(s->n_angles()));
}

Ref solver_n_wavs(PyObject* self) {
    auto s = solver_class().shared(self);
    return to_py(static_cast<std::uint64_t>(s->n_wavs()));
}

// `__new__` is the only slot filled in, so no separate initialiser is defined to change a Solver
// after construction. The zero entry ends the table.
PyType_Slot kSolverSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kSolverNewArgs, solver_new>)},
    {0, nullptr},
};

// The text before the `--` line in each doc string is what Python exposes as the call signature,
// so it should be kept in step with the matching argument spec. `$self` marks the bound instance.
// The null entry ends the table and must stay last.
PyMethodDef kSolverMethods[] = {
    {"solve", CORLITH_FASTCALL(kSolveArgs, solver_solve), METH_FASTCALL | METH_KEYWORDS,
     "solve($self, requested)\n--\n\n"},
    // The needle and mode methods (landscape, refine_mode, find_eigenmodes,
    // field_profile, needle_gradient, in this order) are defined in
    // smatrix_needle.cpp.
    CORLITH_SOLVER_NEEDLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes the attribute read-only: assigning to n_angles or n_wavs raises
// AttributeError.
PyGetSetDef kSolverGetSet[] = {
    {"n_angles", &getter_entry<solver_n_angles>, nullptr, "", nullptr},
    {"n_wavs", &getter_entry<solver_n_wavs>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// core_engine
// ---------------------------------------------------------------------------

constexpr ArgSpec kCoreEngineArgs =
    arg_spec(nullptr, "core_engine", 10, "wavls", "sin_theta_arr", "n_layers", "n_stack_cache",
             "thicknesses", "incoherent_flags", "rough_types", "rough_vals", "coherence_mode",
             "requested");

// One-shot counterpart of the class: it takes sines instead of angles, requires all ten arguments,
// builds a temporary Solver and sends it through the same solve_requested call. The result dict
// therefore has the same form as that of Solver.solve.
Ref core_engine(PyObject*, Args& a) {
    ArrayArg<double> wavls = to_array<double>(a, 0, 1);
    ArrayArg<double> sines = to_array<double>(a, 1, 1);
    const std::int32_t n_layers = to_i32(a, 2);
    ArrayArg<double> cache = to_array<double>(a, 3, 1);
    ArrayArg<double> thick = to_array<double>(a, 4, 1);
    ArrayArg<std::int32_t> flags = to_array<std::int32_t>(a, 5, 1);
    ArrayArg<std::int32_t> rtypes = to_array<std::int32_t>(a, 6, 1);
    ArrayArg<double> rvals = to_array<double>(a, 7, 1);
    const std::int32_t mode = to_i32(a, 8);
    const std::uint64_t mask = to_u64(a, 9);

    // These spans only borrow from the ArrayArg locals above, which must stay alive while the
    // solver is being built.
    auto wl = wavls.span();
    auto st = sines.span();
    auto nc = cache.span();
    auto th = thick.span();
    auto fl = flags.span();
    auto rt = rtypes.span();
    auto rv = rvals.span();

    // A negative count or mode becomes a huge unsigned value that the checks refuse.
    const auto rows = static_cast<std::uint64_t>(static_cast<std::int64_t>(n_layers));
    // With n_layers = -1 the sign is extended first, giving 18446744073709551615 rows. A mode of
    // -1 arrives as 4294967295.
    Solver rec = value_or_raise(solver_from_kernel_arrays(wl, st, nc, rows, th, fl, rt, rv,
                                                          static_cast<std::uint32_t>(mode)));
    // `rec` is local to this call and no Python object refers to it, so other threads cannot reach
    // it while the lock is released.
    Result<SolveResult> res = run_without_lock([&] { return solve_requested(rec, mask); });
    return solve_result_to_dict(value_or_raise(std::move(res)));
}

// ---------------------------------------------------------------------------
// Single block, Redheffer products, roughness factor
// ---------------------------------------------------------------------------

constexpr ArgSpec kWArgs = arg_spec(nullptr, "w_function", 2, "q", "rough_type");
// Eight required scalars, four for each block. Within a block the order is front reflection,
// backward transmission, forward transmission, back reflection. The converter works by position,
// so reordering names here would change what each keyword means.
constexpr ArgSpec kRedhefferFieldArgs =
    arg_spec(nullptr, "redheffer_product_complex_field", 8, "r_a_front", "t_a_back", "t_a_fwd",
             "r_a_back", "r_b_front", "t_b_back", "t_b_fwd", "r_b_back");
constexpr ArgSpec kRedhefferRealArgs =
    arg_spec(nullptr, "redheffer_product_real", 8, "ra_rf", "ra_tb", "ra_tf", "ra_rb", "rb_rf",
             "rb_tb", "rb_tf", "rb_rb");
// The names differ from those of the other two products, but the positions are used in the same
// way: the first four fill block a and the last four fill block b.
constexpr ArgSpec kRedhefferCrossArgs =
    arg_spec(nullptr, "redheffer_product_cross", 8, "a_cf", "a_db", "a_df", "a_cb", "b_cf", "b_db",
             "b_df", "b_cb");
constexpr ArgSpec kBlockFieldsArgs =
    arg_spec(nullptr, "solve_coherent_block_fields", 9, "start_idx", "end_idx", "n_stack",
             "d_stack", "rough_vals", "rough_types", "lam", "nsin_fi", "pol");

Ref w_function_py(PyObject*, Args& a) {
    const cplx q = to_complex(a, 0);
    const std::int32_t code = to_i32(a, 1);
    return to_py(w_function(q, code));
}

// The three Redheffer products: eight scalars (block a, then block b) in, the
// combined block out as a 4-tuple in the same field order.
template <class Block, auto convert, Block (*product)(const Block&, const Block&)>
Ref redheffer_py(PyObject*, Args& a) {
    // The element type follows from the converter: real numbers for to_f64, complex ones for
    // to_complex. One body can thus serve all three products.
    decltype(convert(a, 0)) v[8];
    // Arguments are converted from first to last, so the first bad one is the one reported.
    for (std::size_t i = 0; i < 8; ++i) v[i] = convert(a, i);
    // v[0] to v[3] fill block a and v[4] to v[7] fill block b, so v[3] and v[4] are the two
    // reflections that face each other at the join. Both the braces and the unpacking depend on
    // Block declaring its four members in the order rf, tb, tf, rb.
    const auto [rf, tb, tf, rb] = product({v[0], v[1], v[2], v[3]}, {v[4], v[5], v[6], v[7]});
    return new_tuple({to_py(rf), to_py(tb), to_py(tf), to_py(rb)});
}

// Each alias fixes the block type, the scalar converter and the product together. The three must
// agree, as the converted values initialise the block members directly.
constexpr auto redheffer_real_py = redheffer_py<RealBlock, to_f64, redheffer_product_real>;
constexpr auto redheffer_cross_py = redheffer_py<CrossSMatrix, to_complex, redheffer_product_cross>;
constexpr auto redheffer_field_py =
    redheffer_py<AmpBlock, to_complex, redheffer_product_complex_field>;

// Exposes the solve of one coherent block, rows `start` to `end` of the stack tables. The
// interpreter lock stays held throughout, unlike in the two array-level solves.
Ref block_fields_py(PyObject*, Args& a) {
    const std::int32_t start = to_i32(a, 0);
    const std::int32_t end = to_i32(a, 1);
    ArrayArg<cplx> n_stack = to_array<cplx>(a, 2, 1);
    ArrayArg<double> d_stack = to_array<double>(a, 3, 1);
    ArrayArg<double> rough_vals = to_array<double>(a, 4, 1);
    ArrayArg<std::int32_t> rough_types = to_array<std::int32_t>(a, 5, 1);
    const double lam = to_f64(a, 6);
    const cplx nsin_fi = to_complex(a, 7);
    const std::int32_t pol = to_i32(a, 8);
    auto ns = n_stack.span();
    auto ds = d_stack.span();
    auto rv = rough_vals.span();
    auto rt = rough_types.span();
    // Negative rows become row numbers past the end of every table.
    const auto row = [](std::int32_t i) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(i)); };
    // A start of -2 becomes 18446744073709551614 after sign extension, so it cannot be taken for a
    // valid row. The solver's error, if there is one, is raised before any field of `b` is read.
    const BlockSMatrix b =
        value_or_raise(solve_coherent_block_fields(row(start), row(end), ns, ds, rv, rt, lam, nsin_fi, pol));
    // Returns eight values: the four lower-case fields, then their upper-case partners in the same
    // order. Callers unpack by position, so the order is part of the interface.
    return new_tuple({to_py(b.r_front), to_py(b.t_back), to_py(b.t_fwd), to_py(b.r_back),
                      to_py(b.R_front), to_py(b.T_back), to_py(b.T_fwd), to_py(b.R_back)});
}

// ---------------------------------------------------------------------------
// Request-mask builders
// ---------------------------------------------------------------------------

constexpr ArgSpec kRtArgs = arg_spec(nullptr, "solver_rt_request", 1, "pol");
constexpr ArgSpec kEllipsArgs = arg_spec(nullptr, "solver_ellipsometry_request", 1, "transmission");
constexpr ArgSpec kStokesArgs =
    arg_spec(nullptr, "solver_stokes_request", 2, "reflection", "transmission");
constexpr ArgSpec kDispArgs = arg_spec(nullptr, "solver_dispersion_request", 4, "reflection",
                                       "transmission", "s_pol", "p_pol");
constexpr ArgSpec kPdArgs = arg_spec(nullptr, "solver_differential_phase_request", 2, "s_pol", "p_pol");
constexpr ArgSpec kEnergyArgs =
    arg_spec(nullptr, "solver_energy_conservation", 4, "rs", "rp", "ts", "tp");

// Turns a polarization letter into request bits. The match is exact and case-sensitive: "s"
// selects RS and TS, "u" selects both polarizations, and "S" or an empty string raises ValueError.
Ref rt_request(PyObject*, Args& a) {
    const std::string pol = to_str(a, 0);
    std::uint64_t mask = 0;
    if (pol == "s")
        mask = bit(REQ_RS) | bit(REQ_TS);
    else if (pol == "p")
        mask = bit(REQ_RP) | bit(REQ_TP);
    else if (pol == "u")
        mask = bit(REQ_RS) | bit(REQ_RP) | bit(REQ_TS) | bit(REQ_TP);
    else
        throw PyError(PyExc_ValueError, "pol must be 's', 'p', or 'u'");
    // The two average bits are added for every accepted letter, so "p" yields four bits: RP, TP,
    // R_AVG and T_AVG.
    return to_py(mask | bit(REQ_R_AVG) | bit(REQ_T_AVG));
}

// The reflection set is always included; the flag only adds the matching transmission set. Each
// side asks for both polarizations along with the derived quantities. Since reflection is always
// present, the mask cannot be empty and no check is needed.
Ref ellipsometry_request(PyObject*, Args& a) {
    const bool transmission = to_bool(a, 0);
    std::uint64_t mask = bit(REQ_RS) | bit(REQ_RP) | bit(REQ_R_AVG) | bit(REQ_PSI_R) |
                         bit(REQ_DELTA_R) | bit(REQ_DOP_R);
    if (transmission)
        mask |= bit(REQ_TS) | bit(REQ_TP) | bit(REQ_T_AVG) | bit(REQ_PSI_T) | bit(REQ_DELTA_T) |
                bit(REQ_DOP_T);
    return to_py(mask);
}

Ref absorption_request(PyObject*) { return to_py(bit(REQ_A_S) | bit(REQ_A_P) | bit(REQ_A_AVG)); }

Ref amplitudes_request(PyObject*) {
    return to_py(bit(REQ_RS_C) | bit(REQ_RP_C) | bit(REQ_TS_C) | bit(REQ_TP_C));
}

// The sides are independent and contribute four Stokes bits each, so selecting both gives eight.
// With neither flag set the mask stays 0, which serves as the test for an empty selection.
Ref stokes_request(PyObject*, Args& a) {
    const bool refl = to_bool(a, 0);
    const bool trans = to_bool(a, 1);
    std::uint64_t mask = 0;
    if (refl) mask |= bit(REQ_S0_R) | bit(REQ_S1_R) | bit(REQ_S2_R) | bit(REQ_S3_R);
    if (trans) mask |= bit(REQ_S0_T) | bit(REQ_S1_T) | bit(REQ_S2_T) | bit(REQ_S3_T);
    if (mask == 0) throw PyError(PyExc_ValueError, "select reflection and/or transmission");
    return to_py(mask);
}

// A channel is requested only when its side and its polarization are both selected. Reflection
// with both polarizations gives DISP_RS and DISP_RP; both sides with s alone gives DISP_RS and
// DISP_TS.
Ref dispersion_request(PyObject*, Args& a) {
    const bool refl = to_bool(a, 0);
    const bool trans = to_bool(a, 1);
    const bool s_pol = to_bool(a, 2);
    const bool p_pol = to_bool(a, 3);
    std::uint64_t mask = 0;
    if (refl && s_pol) mask |= bit(REQ_DISP_RS);
    if (refl && p_pol) mask |= bit(REQ_DISP_RP);
    if (trans && s_pol) mask |= bit(REQ_DISP_TS);
    if (trans && p_pol) mask |= bit(REQ_DISP_TP);
    // Testing the finished mask covers every empty combination, including a side chosen without a
    // polarization, such as reflection = true with s_pol and p_pol both false.
    if (mask == 0) throw PyError(PyExc_ValueError, "select at least one channel for dispersion");
    return to_py(mask);
}

// Takes no side argument because both bits it can set belong to transmission. Choosing neither
// polarization is an error, not an empty request.
Ref differential_phase_request(PyObject*, Args& a) {
    const bool s_pol = to_bool(a, 0);
    const bool p_pol = to_bool(a, 1);
    std::uint64_t mask = 0;
    if (s_pol) mask |= bit(REQ_PD_TS);
    if (p_pol) mask |= bit(REQ_PD_TP);
    if (mask == 0)
        throw PyError(PyExc_ValueError, "select at least one polarization for differential phase");
    return to_py(mask);
}

// ---------------------------------------------------------------------------
// Energy conservation
// ---------------------------------------------------------------------------

// One argument of the energy check: its shape, of any number of dimensions, and
// its elements in row-major order whatever the memory layout.
struct FlatArg {
    // Kept apart from the values because flattening loses it. The energy check uses it to compare
    // the inputs and to give the output its final form.
    std::vector<Py_ssize_t> shape;
    RealBuf values;
};

// Reads one argument into an owned row-major copy. A column-major 2 by 3 array holding rows 1, 2,
// 3 and 4, 5, 6 lies in memory as 1, 4, 2, 5, 3, 6, yet `values` comes out as 1, 2, 3, 4, 5, 6.
FlatArg flat_f64(const Args& a, std::size_t i) {
    // Must come first: the PyArray calls below go through NumPy's function table, which has to be
    // loaded before use.
    ensure_numpy();
    // Anything but an ndarray is refused by the usual conversion, with its name.
    if (!PyArray_Check(a[i])) (void)to_array<double>(a, i, -1);
    auto* arr = reinterpret_cast<PyArrayObject*>(a[i]);
    FlatArg f;
    // Taken from the original array, before the ravel makes it one-dimensional. A zero-dimensional
    // array gives an empty shape, which the caller then rejects.
    f.shape.assign(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr));
    Ref ravel = check(PyArray_Ravel(arr, NPY_CORDER));  // a view when already C-ordered
    try {
        // The copy is needed because `ravel` is released at return and may be only a view of the
        // caller's array.
        f.values = as_array<double>(ravel.get(), 1).copy();
    } catch (PyError& e) {
        // The conversion above sees just the flattened array, so the argument's name is added to
        // the error here.
        throw argument_error(a.name(i), std::move(e));
    }
    return f;
}

// Formats a shape for error messages: {2, 3} gives "[2, 3]", {5} gives "[5]" and an empty shape
// gives "[]".
std::string shape_text(const std::vector<Py_ssize_t>& shape) {
    std::string s = "[";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d) s += ", ";
        s += std::to_string(shape[d]);
    }
    return s + "]";
}

// Checks that the four arrays line up, runs the check on flat data and returns an array shaped
// like `rs`. Because each input was flattened in row-major order, a given index means the same
// angle and wavelength in all four, even if their memory layouts differ.
Ref energy_conservation_py(PyObject*, Args& a) {
    // Elements of a braced list are evaluated left to right, so with several bad inputs the error
    // names the first of rs, rp, ts, tp.
    FlatArg args[4] = {flat_f64(a, 0), flat_f64(a, 1), flat_f64(a, 2), flat_f64(a, 3)};
    const std::vector<Py_ssize_t>& shape = args[0].shape;
    // Only the rank of `rs` is tested. The loop below requires the others to have an identical
    // shape, which settles their rank too.
    if (shape.size() != 1 && shape.size() != 2)
        throw PyError(PyExc_ValueError,
                      "energy_conservation: expected 1-D (n,) or 2-D (n_angles, n_wavs) arrays, got "
                      "rs with shape " + shape_text(shape));
    static constexpr const char* kNames[] = {"rs", "rp", "ts", "tp"};
    // Whole shapes are compared, not element counts: (2, 3) and (3, 2) both hold 6 values but
    // would pair up different points. The loop starts at 1 because `rs` is the reference, and
    // kNames follows the order of `args` so that the message names the right array.
    for (std::size_t k = 1; k < 4; ++k)
        if (args[k].shape != shape)
            throw PyError(PyExc_ValueError, "energy_conservation: array shapes must match rs " +
                                                shape_text(shape) + ", got " + kNames[k] + " " +
                                                shape_text(args[k].shape));
    RealBuf out = value_or_raise(
        energy_conservation(args[0].values, args[1].values, args[2].values, args[3].values));
    // Only ranks 1 and 2 get this far, so the two returns cover every case and shape[1] exists in
    // the second.
    if (shape.size() == 1) return take_array<double>(std::move(out), {shape[0]});
    return take_array<double>(std::move(out), {shape[0], shape[1]});
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

#define CORLITH_FN(name, spec, body, sig) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS, sig "\n--\n\n"}

// Module functions ahead of the classes, in registration order.
PyMethodDef kKernelFunctions[] = {
    CORLITH_FN("w_function", kWArgs, w_function_py, "w_function(q, rough_type)"),
    CORLITH_FN("redheffer_product_complex_field", kRedhefferFieldArgs, redheffer_field_py,
               "redheffer_product_complex_field(r_a_front, t_a_back, t_a_fwd, r_a_back, "
               "r_b_front, t_b_back, t_b_fwd, r_b_back)"),
    CORLITH_FN("redheffer_product_real", kRedhefferRealArgs, redheffer_real_py,
               "redheffer_product_real(ra_rf, ra_tb, ra_tf, ra_rb, rb_rf, rb_tb, rb_tf, rb_rb)"),
    CORLITH_FN("redheffer_product_cross", kRedhefferCrossArgs, redheffer_cross_py,
               "redheffer_product_cross(a_cf, a_db, a_df, a_cb, b_cf, b_db, b_df, b_cb)"),
    CORLITH_FN("solve_coherent_block_fields", kBlockFieldsArgs, block_fields_py,
               "solve_coherent_block_fields(start_idx, end_idx, n_stack, d_stack, rough_vals, "
               "rough_types, lam, nsin_fi, pol)"),
    CORLITH_FN("core_engine", kCoreEngineArgs, core_engine,
               "core_engine(wavls, sin_theta_arr, n_layers, n_stack_cache, thicknesses, "
               "incoherent_flags, rough_types, rough_vals, coherence_mode, requested)"),
    // The needle and mode functions (scan_landscape, find_local_minima,
    // nelder_mead, field_profile, needle_engine, in this order) are defined in
    // smatrix_needle.cpp.
    CORLITH_NEEDLE_FUNCTIONS,
    {nullptr, nullptr, 0, nullptr},
};

// Module functions after the Solver class, in registration order.
PyMethodDef kRequestFunctions[] = {
    CORLITH_FN("solver_rt_request", kRtArgs, rt_request, "solver_rt_request(pol)"),
    CORLITH_FN("solver_ellipsometry_request", kEllipsArgs, ellipsometry_request,
               "solver_ellipsometry_request(transmission)"),
    {"solver_absorption_request", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(absorption_request)),
     METH_NOARGS, "solver_absorption_request()\n--\n\n"},
    {"solver_amplitudes_request", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(amplitudes_request)),
     METH_NOARGS, "solver_amplitudes_request()\n--\n\n"},
    CORLITH_FN("solver_stokes_request", kStokesArgs, stokes_request,
               "solver_stokes_request(reflection, transmission)"),
    CORLITH_FN("solver_dispersion_request", kDispArgs, dispersion_request,
               "solver_dispersion_request(reflection, transmission, s_pol, p_pol)"),
    CORLITH_FN("solver_differential_phase_request", kPdArgs, differential_phase_request,
               "solver_differential_phase_request(s_pol, p_pol)"),
    CORLITH_FN("solver_energy_conservation", kEnergyArgs, energy_conservation_py,
               "solver_energy_conservation(rs, rp, ts, tp)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef CORLITH_FN

// Pairs a Python-visible name with its mask value. The values are written out by hand in the
// table, so a changed bit has to be updated there as well.
struct NamedConstant {
    const char* name;
    std::uint64_t value;
};

// Registration order, not bit order: NREQ_P and NREQ_P_MB, then bits 7..17,
// then the dispersion-chain orders (bits 2..6).
constexpr NamedConstant kConstants[] = {
    {"NEEDS_CROSS", NEEDS_CROSS}, {"NREQ_P", 0x1},          {"NREQ_P_MB", 0x2},
    {"NREQ_P_T", 0x80},           {"NREQ_P_A", 0x100},      {"NREQ_P_PHI", 0x200},
    {"NREQ_P_MB_T", 0x400},       {"NREQ_P_MB_A", 0x800},   {"NREQ_P_TB", 0x1000},
    {"NREQ_P_RB", 0x2000},        {"NREQ_P_AB", 0x4000},    {"NREQ_P_MB_TB", 0x8000},
    {"NREQ_P_MB_RB", 0x10000},    {"NREQ_P_MB_AB", 0x20000}, {"NREQ_DPHI", 0x4},
    {"NREQ_DGD", 0x8},            {"NREQ_DGDD", 0x10},      {"NREQ_DTOD", 0x20},
    {"NREQ_DFOD", 0x40},
};

}  // namespace

// The wrapper is created on the first call and shared by every later one, so construction, method
// lookups and registration all use the same Python type. C++ guarantees that a local static is
// initialised once, even with concurrent first calls.
PyClass<Solver>& solver_class() {
    static PyClass<Solver> cls(
        "Solver",
        "Solver(wavelengths, angles, indices, n_layers, thicknesses=None, incoherent_flags=None, "
        "roughness_types=None, roughness_values=None, coherence_mode=0, "
        "angles_in_radians=False)\n--\n\n",
        ClassKind::Plain, kSolverSlots, kSolverMethods, kSolverGetSet);
    return cls;
}

}  // namespace corlith::py

// Fills the module in a fixed order, which is also the order in which names are added to it. No
// step's return value is tested here, and 0 is returned once all of them have run.
int register_smatrix(PyObject* module) {
    corlith::py::add_functions(module, corlith::py::kKernelFunctions);
    // The synthesis classes and functions, between the kernel functions and
    // Solver: SimCurves, MeritSpec, (build_needle_targets), reference_rotation,
    // compile_merit_spec, rotate_rows, (run_design, run_design_environments,
    // assemble_design), then
    corlith::py::register_synthesis_merit_classes(module);
    corlith::py::register_synthesis_merit_functions(module);
    corlith::py::register_run_functions(module);  // run_design, run_design_environments
    corlith::py::register_synthesis_stack_classes(module);  // LayerSpec, DesignStack
    corlith::py::register_smatrix_context(module);
    corlith::py::register_lm_config(module);  // LmConfig, available_optimizers
    corlith::py::register_pipeline_settings(module);  // PipelineConfig, NeedleCycleConfig
    // then NeedlePipeline.
    corlith::py::add_class(module, corlith::py::solver_class());
    // These helpers come after the class: they only build masks for Solver.solve or check its
    // output, and none of them needs a Solver instance.
    corlith::py::add_functions(module, corlith::py::kRequestFunctions);
    // Added last, as plain integers on the module, in table order.
    for (const auto& c : corlith::py::kConstants) corlith::py::add_int_constant(module, c.name, c.value);
    return 0;
}

