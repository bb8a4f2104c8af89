// The merit side of `_smatrix`: SimCurves, MeritSpec, compile_merit_spec,
// reference_rotation and rotate_rows.
//
// Both classes own one engine value and keep a borrow counter (many readers or
// one writer). Neither can be read back from Python: a spec is only counted and
// scored, a simulation only filled and scored.
#include "synthesis_merit.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/format.hpp"
#include "smatrix/synthesis/merit.hpp"
#include "smatrix/synthesis/needle_pass.hpp"
#include "smatrix/synthesis/targets.hpp"

namespace corlith::py {

namespace {

// Turns Python arguments into MeritSpec and SimCurves values, scores one against the other, and
// folds a spec into needle targets. A caller registers keys, appends targets that refer to them by
// index, fills a simulation with rows, then asks for the merit or the residuals. Both scoring
// methods first check the grid, warn about scalar reference indices and confirm that one
// simulation is enough. Array input is copied into engine buffers, and rows are stored angle by
// angle, with wavelength running fastest.
PyClass<SimCurves>& sim_class();

// ---------------------------------------------------------------------------
// Shared helpers

CurveId parse_curve_id_or_raise(const std::string& text) {
    // Callers use the returned id to select storage slots, so an unknown text has to end here as a
    // ValueError rather than as a special value.
    if (auto c = parse_curve_id(text)) return *c;
    throw PyError(PyExc_ValueError,
                  fmt::format("Invalid curve id '{}' (use Rs/Rp/Ru/Ts/Tp/Tu, As/Ap/Au, RBs/RBp/RBu/TBs/TBp/TBu, "
                              "ABs/ABp/ABu)",
                              text));
}

// None or absent: [1.0]; anything float() converts: [value]; a 1-D float64
// array: a copy of it.
RealBuf extract_reference_index(PyObject* obj) {
    // Tested before anything else, because a null pointer must not reach the NumPy and Python
    // calls below. An omitted index therefore equals 1.0.
    if (!obj || obj == Py_None) return RealBuf{1.0};
    // A 1-D array is read as an array straight away: converting a one-element
    // array with float() gives the same value but warns on recent NumPy.
    const bool one_d_array = PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 1;
    // Numbers and zero-dimensional arrays take this path: the integer 1 becomes [1.0].
    if (!one_d_array) {
        double v = PyFloat_AsDouble(obj);
        // PyFloat_AsDouble returns -1.0 on failure but also for a genuine -1.0, so only a pending
        // exception tells the two apart.
        if (!(v == -1.0 && PyErr_Occurred())) return RealBuf{v};
        // The failed conversion is not final yet, and the array attempt must not start with an
        // exception pending.
        PyErr_Clear();
    }
    ArrayArg<double> arr;
    try {
        arr = as_array<double>(obj, 1);
    } catch (const PyError&) {
        // The array reader's own message would speak of arrays only; this one names both accepted
        // forms.
        throw PyError(PyExc_TypeError, "reference indices accept a float or a 1-D float array");
    }
    std::span<const double> s = arr.span();
    // An empty array yields an empty buffer here. The length is left to the callers, which know
    // how many wavelengths there are.
    return RealBuf(s.begin(), s.end());
}

// Only builds the text, leaving the throw to the caller. Three indices on a grid of five
// wavelengths give the lengths 3 and 5 and the advice to supply 1 or 5.
std::string reference_length_problem(const char* name, std::size_t len, std::size_t nw) {
    return fmt::format("{} has length {}, but the grid has {} wavelengths - supply length 1 (constant medium) or {}",
                       name, len, nw, nw);
}

// Engine values outlive the call, while a span only looks into the memory of a Python array, so
// stored data has to be copied through here.
template <class T>
Buffer<T> copy_span(std::span<const T> s) {
    return Buffer<T>(s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// SimCurves

constexpr ArgSpec kSimNew =
    arg_spec("SimCurves", "__new__", 2, "angles", "wavelengths", "total_d", "n_front", "n_back");

// Fills a new simulation with copies of both grids and then sets the reference indices of the two
// sides. Rows are added later with set_curve and set_complex. Whether the grid can be scored is
// not decided here but by the methods that read the simulation.
Ref sim_new(PyTypeObject* type, Args& a) {
    ArrayArg<double> angles = to_array<double>(a, 0, 1);
    ArrayArg<double> wavelengths = to_array<double>(a, 1, 1);
    const double total_d = to_f64_or(a, 2, 0.0);
    PyObject* n_front = a.has(3) ? a[3] : nullptr;
    PyObject* n_back = a.has(4) ? a[4] : nullptr;
    std::span<const double> an = angles.span();
    std::span<const double> wl = wavelengths.span();
    RealBuf front_re = extract_reference_index(n_front);
    RealBuf back_re = extract_reference_index(n_back);
    // A reference index's float() may have run Python code after the views were taken.
    angles.require_intact();
    wavelengths.require_intact();
    SimCurves sim = new_sim_curves(copy_span(an), copy_span(wl), total_d);
    const std::size_t nw = wl.size();
    // One value stands for a constant medium, otherwise there must be one per wavelength. With
    // five wavelengths, lengths 1 and 5 pass and 3 is refused.
    if (front_re.size() != 1 && front_re.size() != nw)
        throw PyError(PyExc_ValueError, reference_length_problem("n_front_re", front_re.size(), nw));
    if (back_re.size() != 1 && back_re.size() != nw)
        throw PyError(PyExc_ValueError, reference_length_problem("n_back_re", back_re.size(), nw));
    sim.n_front_re = share(std::move(front_re));
    sim.n_back_re = share(std::move(back_re));
    return sim_class().make(std::move(sim), type);
}

// The length a row must have: 3 angles and 5 wavelengths make 15 values, with angle i and
// wavelength j at i * 5 + j.
std::size_t grid_points(const SimCurves& s) { return s.n_angles() * s.n_wavelengths(); }

constexpr ArgSpec kSetCurve = arg_spec("SimCurves", "set_curve", 2, "curve_id", "values");
// The row is stored only after the id and the length have been checked, so a refused call keeps
// the row that was there before. A second call with the same id replaces the first row.
Ref sim_set_curve(PyObject* self, Args& a) {
    auto sim = sim_class().exclusive(self);
    const std::string id = to_str(a, 0);
    ArrayArg<double> values = to_array<double>(a, 1, 1);
    const CurveId c = parse_curve_id_or_raise(id);
    RealBuf row = copy_span(values.span());
    const std::uint8_t code = curve_code(c);
    // Front and back ids each span nine codes, and the last three of each group are absorption.
    // Code 15 gives 15 % 9 = 6 and is refused, while code 9 gives 0 and goes on. Storing such a
    // row would add a second source for a value that is derived from the other curves.
    if (code % 9 >= 6)
        throw PyError(PyExc_ValueError,
                      fmt::format("absorption id '{}': absorptance derives from companions, nothing to store", id));
    if (row.size() != grid_points(*sim))
        throw PyError(PyExc_ValueError,
                      fmt::format("curve '{}': {} entries != {} grid points.", id, row.size(), grid_points(*sim)));
    // Absorption is already ruled out, so codes 0 to 5 are front curves and index their slot
    // directly. What remains are back curves, and the dereference of back_index relies on the
    // refusal above.
    if (code <= 5) sim->front[code] = share(std::move(row));
    else sim->back[*back_index(c)] = share(std::move(row));
    return none();
}

constexpr ArgSpec kSetComplex = arg_spec("SimCurves", "set_complex", 2, "curve_id", "values");
// Works like set_curve but keeps amplitudes, whose phase is needed, and so accepts fewer ids. The
// length is tested before the kind of id, so a row that is wrong in both respects is reported for
// its length.
Ref sim_set_complex(PyObject* self, Args& a) {
    auto sim = sim_class().exclusive(self);
    const std::string id = to_str(a, 0);
    ArrayArg<cplx> values = to_array<cplx>(a, 1, 1);
    const CurveId c = parse_curve_id_or_raise(id);
    ComplexBuf row = copy_span(values.span());
    if (row.size() != grid_points(*sim))
        throw PyError(PyExc_ValueError, fmt::format("complex curve '{}': {} entries != {} grid points.", id,
                                                    row.size(), grid_points(*sim)));
    const std::uint8_t code = curve_code(c);
    // These four codes are the front ids Rs, Rp, Ts and Tp, and the code itself is the slot. Codes
    // 2 and 5, which are Ru and Tu, carry no single phase and end in the last branch together with
    // front absorption.
    if (code == 0 || code == 1 || code == 3 || code == 4) {
        sim->front_complex[code] = share(std::move(row));
    } else if (auto slot = back_complex_slot(c)) {
        sim->back_complex[*slot] = share(std::move(row));
    } else if (code >= 9) {
        throw PyError(PyExc_ValueError, fmt::format("complex row for '{}': back-phase needs s/p keys", id));
    } else {
        throw PyError(PyExc_ValueError, fmt::format("complex row for '{}': phase needs s/p R/T keys", id));
    }
    return none();
}

PyMethodDef kSimMethods[] = {
    {"set_curve", CORLITH_FASTCALL(kSetCurve, sim_set_curve), METH_FASTCALL | METH_KEYWORDS,
     "set_curve($self, curve_id, values)\n--\n\nStore an intensity row (n_angles x n_wavs values, angle-major)."},
    {"set_complex", CORLITH_FASTCALL(kSetComplex, sim_set_complex), METH_FASTCALL | METH_KEYWORDS,
     "set_complex($self, curve_id, values)\n--\n\nStore a complex amplitude row (n_angles x n_wavs values, "
     "angle-major)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSimSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kSimNew, sim_new>)},
    {0, nullptr},
};

// One class object, built on the first call, serves construction, borrowing and registration. The
// declaration at the top lets sim_new use it before this definition.
PyClass<SimCurves>& sim_class() {
    static PyClass<SimCurves> cls("SimCurves",
                                  "SimCurves(angles, wavelengths, total_d=0.0, n_front=None, n_back=None)\n--\n\n"
                                  "Simulated rows on the solver grid.",
                                  ClassKind::Plain, kSimSlots, kSimMethods, nullptr);
    return cls;
}

// Reports a wrong type or a failed borrow under the name of the argument at position i. The shared
// borrow lasts as long as the returned handle, so callers must keep it until they have finished
// reading the simulation.
Shared<SimCurves> sim_argument(const Args& a, std::size_t i) {
    try {
        return sim_class().shared(a[i]);
    } catch (PyError& e) {
        throw argument_error(a.name(i), std::move(e));
    }
}

// ---------------------------------------------------------------------------
// MeritSpec

PyClass<MeritSpec>& spec_class();

constexpr ArgSpec kSpecNew = arg_spec("MeritSpec", "__new__", 0);
Ref spec_new(PyTypeObject* type, Args&) { return spec_class().make(new_merit_spec(), type); }

constexpr ArgSpec kAddKey = arg_spec("MeritSpec", "add_key", 2, "angle", "curve_id");
Ref spec_add_key(PyObject* self, Args& a) {
    auto spec = spec_class().exclusive(self);
    const double angle = to_f64(a, 0);
    const std::string id = to_str(a, 1);
    const CurveId c = parse_curve_id_or_raise(id);
    // This index is what add_target expects as key_idx, so keys have to be registered before their
    // targets.
    return to_py(static_cast<std::uint64_t>(spec->add_key(angle, c)));
}

constexpr ArgSpec kAddTarget =
    arg_spec("MeritSpec", "add_target", 7, "key_idx", "wavelengths", "normalized", "tolerances", "kind", "transform",
             "norm_factor", "band", "phase", "differential_passes", "weight", "count_norm", "integral");
// Every argument is converted and the whole target assembled before the spec is changed, so an
// error on the way adds nothing. The order of the indices here must follow the order of the names
// in kAddTarget.
Ref spec_add_target(PyObject* self, Args& a) {
    auto spec = spec_class().exclusive(self);
    const std::uint64_t key_idx = to_u64(a, 0);
    // The index is stored in 32 bits. Without this test 4294967296 would wrap to 0 and attach the
    // target to the first key group.
    if (key_idx > 4294967295u)
        throw PyError(PyExc_OverflowError, "argument 'key_idx': out of range for an unsigned 32-bit integer");
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    ArrayArg<double> normalized = to_array<double>(a, 2, 1);
    ArrayArg<double> tolerances = to_array<double>(a, 3, 1);
    const std::string kind = to_str(a, 4);
    const std::string transform = to_str(a, 5);
    const double norm_factor = to_f64(a, 6);
    std::optional<ArrayArg<double>> band = to_opt_array<double>(a, 7, 1);
    const bool phase = to_bool_or(a, 8, false);
    // Kept optional because presence has a meaning of its own: a given 0.0 still marks a
    // differential demand, while an omitted value does not.
    const std::optional<double> passes = to_opt_f64(a, 9);
    const double weight = to_f64_or(a, 10, 1.0);
    const std::optional<double> count_norm = to_opt_f64(a, 11);
    const bool integral = to_bool_or(a, 12, false);

    std::span<const double> wl_s = wl.span();
    std::span<const double> norm_s = normalized.span();
    std::span<const double> tol_s = tolerances.span();
    // An omitted band becomes an empty one, so the copying below needs no special case.
    std::span<const double> band_s = band ? band->span() : std::span<const double>{};

    const auto k = parse_target_kind(kind);
    if (!k) throw PyError(PyExc_ValueError, fmt::format("Invalid kind '{}' (use 'e', 'a', 'b', 'r' or 'c')", kind));
    const auto tr = parse_target_transform(transform);
    if (!tr)
        throw PyError(PyExc_ValueError,
                      fmt::format("Invalid transform '{}' (use 'linear', 'log', 'phase' or 'complex')", transform));

    MeritTarget t;
    t.key_idx = static_cast<std::uint32_t>(key_idx);
    // Targets added from Python all go to environment 0, which fits merit and residuals, as these
    // score a single simulation.
    t.env_idx = 0;
    t.wavelengths = share(copy_span(wl_s));
    t.normalized = share(copy_span(norm_s));
    t.tolerances = share(copy_span(tol_s));
    t.band = share(copy_span(band_s));
    t.kind = *k;
    t.transform = *tr;
    t.norm_factor = norm_factor;
    t.phase = phase;
    t.differential_passes = passes;
    t.weight = weight;
    t.count_norm = count_norm;
    t.integral = integral;
    // The engine has the last word on the assembled target, and its refusal is raised as a Python
    // exception.
    value_or_raise(spec->push_target(std::move(t)));
    return none();
}

// The notice that a differential-phase demand is scored against a single
// reference index: the engine cannot know whether the medium is dispersive.
void warn_scalar_reference_index(const MeritSpec& spec, const SimCurves& sim) {
    // Notes first which sides carry a differential demand, then looks only at the indices of those
    // sides. A scalar index on a side without such a demand therefore causes no warning.
    bool front = false, back = false;
    for (const MeritTarget& t : spec.targets) {
        // Tests whether the value is present, not whether it is non-zero.
        if (!t.differential_passes) continue;
        // Relies on key_idx naming an existing key of this spec.
        if (is_front_curve(spec.keys[t.key_idx].curve)) front = true;
        else back = true;
    }
    std::string items;
    // A length of 1 is all that is left of a scalar once the simulation has been built. If both
    // sides qualify, they are joined into one warning instead of two.
    if (front && sim.n_front_re->size() == 1) items = "n_front=" + fmt_plain((*sim.n_front_re)[0]);
    if (back && sim.n_back_re->size() == 1) {
        if (!items.empty()) items += ", ";
        items += "n_back=" + fmt_plain((*sim.n_back_re)[0]);
    }
    if (items.empty()) return;
    const std::string text = fmt::format(
        "differential-phase demand with a scalar reference index ({}) - if the incidence or exit medium is "
        "dispersive, supply the per-wavelength array (SimCurves n_front/n_back or apply_reference_rotation)",
        items);
    // A negative return means that a warning filter turned the warning into an exception. That
    // exception is already pending and has to be passed on, which also stops the scoring.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PyError::fetch();
}

// merit and residuals score exactly one simulation: a spec of several
// environments, or reference indices that do not fit the grid, are refused as
// input rather than treated as a broken invariant.
void check_one_simulation(const MeritSpec& spec, const SimCurves& sim, const char* label) {
    // The simulation is viewed as a span of one element, without copying it. The label puts the
    // name of the scoring function into the message.
    if (auto problem = env_sims_problem(spec, std::span<const SimCurves>(&sim, 1), label))
        throw PyError(PyExc_ValueError, *problem);
}

constexpr ArgSpec kSpecMerit = arg_spec("MeritSpec", "merit", 2, "sim", "missing_penalty");
// Both borrows are held from here to the end. The warning below may run Python code, but that code
// cannot change the spec or the simulation between the checks and the scoring.
Ref spec_merit(PyObject* self, Args& a) {
    auto spec = spec_class().shared(self);
    auto sim = sim_argument(a, 0);
    const double penalty = to_f64(a, 1);
    // A simulation may be made on any grid; only one the lookup can read is scored.
    value_or_raise(check_sim_grid("MeritSpec.merit", *sim));
    warn_scalar_reference_index(*spec, *sim);
    check_one_simulation(*spec, *sim, "merit_multi");
    // Plain references for the lambda, so that it uses native values only while the interpreter
    // lock is released.
    const MeritSpec& sp = *spec;
    const SimCurves& sc = *sim;
    const double m = run_without_lock([&] { return merit_multi(sp, std::span<const SimCurves>(&sc, 1), penalty); });
    return to_py(m);
}

constexpr ArgSpec kResiduals = arg_spec("MeritSpec", "residuals", 1, "sim");
// Follows the same checks as merit but takes no penalty: a vector has no place for a missing
// curve, so one is reported as an error instead. The calculation runs with the interpreter lock
// held.
Ref spec_residuals(PyObject* self, Args& a) {
    auto spec = spec_class().shared(self);
    auto sim = sim_argument(a, 0);
    value_or_raise(check_sim_grid("MeritSpec.residuals", *sim));
    warn_scalar_reference_index(*spec, *sim);
    check_one_simulation(*spec, *sim, "residuals_multi");
    RealBuf out;
    // The status has two uses: it is either kCurvesPresent or the code of the curve that is
    // missing, which is why it can be cast to a CurveId for the message.
    const std::uint8_t st = residuals_multi(*spec, std::span<const SimCurves>(&*sim, 1), out);
    if (st != kCurvesPresent)
        throw PyError(PyExc_ValueError,
                      fmt::format("missing curve for demand {}", curve_text(static_cast<CurveId>(st))));
    return take_array<double>(std::move(out));
}

// Needs no simulation, so a caller can size its storage before anything has been simulated.
Ref spec_n_residuals(PyObject* self) {
    auto spec = spec_class().shared(self);
    return to_py(static_cast<std::uint64_t>(spec->n_residuals()));
}

PyMethodDef kSpecMethods[] = {
    {"add_key", CORLITH_FASTCALL(kAddKey, spec_add_key), METH_FASTCALL | METH_KEYWORDS,
     "add_key($self, angle, curve_id)\n--\n\nRegister a key group (angle in degrees, curve id); returns its index."},
    {"add_target", CORLITH_FASTCALL(kAddTarget, spec_add_target), METH_FASTCALL | METH_KEYWORDS,
     "add_target($self, key_idx, wavelengths, normalized, tolerances, kind, transform, norm_factor, band=None, "
     "phase=False, differential_passes=None, weight=1.0, count_norm=None, integral=False)\n--\n\n"
     "Append a target row to a key group."},
    {"merit", CORLITH_FASTCALL(kSpecMerit, spec_merit), METH_FASTCALL | METH_KEYWORDS,
     "merit($self, sim, missing_penalty)\n--\n\nSum of squared residuals against one simulation; a key group "
     "whose curve is missing adds missing_penalty."},
    {"residuals", CORLITH_FASTCALL(kResiduals, spec_residuals), METH_FASTCALL | METH_KEYWORDS,
     "residuals($self, sim)\n--\n\nThe residual vector against one simulation."},
    {"n_residuals", CORLITH_NOARGS(spec_n_residuals), METH_NOARGS,
     "n_residuals($self)\n--\n\nLength of the residual vector."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSpecSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kSpecNew, spec_new>)},
    {0, nullptr},
};

PyClass<MeritSpec>& spec_class() {
    static PyClass<MeritSpec> cls("MeritSpec",
                                  "MeritSpec()\n--\n\nFlat optimization targets (see `MeritSpec` in the core).",
                                  ClassKind::Plain, kSpecSlots, kSpecMethods, nullptr);
    return cls;
}

// ---------------------------------------------------------------------------
// Module functions

constexpr ArgSpec kCompile = arg_spec(nullptr, "compile_merit_spec", 1, "request_json");
// Reading the JSON and compiling the set are separate stages, and only an error of the first gets
// the prefix with the function's name. The result is an ordinary MeritSpec, so add_key and
// add_target work on it as well.
Ref fn_compile_merit_spec(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    auto set = read_target_set(text);
    if (!set) throw PyError(PyExc_ValueError, "compile_merit_spec: invalid request: " + set.error());
    MeritSpec spec = value_or_raise(compile_merit_spec(*set));
    return spec_class().make(std::move(spec));
}

constexpr ArgSpec kRotateRows = arg_spec(nullptr, "rotate_rows", 2, "rows", "rot");
// Multiplies each entry by the factor of its wavelength and returns a new array, leaving both
// inputs unchanged.
Ref fn_rotate_rows(PyObject*, Args& a) {
    const auto rows = number_sequence_argument<cplx>(a[0], "rows");
    const auto rot = number_sequence_argument<cplx>(a[1], "rot");
    // Reading rot item by item may run Python code (an item's __complex__):
    // rows read in place is checked again before its values are read.
    rows.require_intact();
    const std::size_t r = rows.size(), w = rot.size();
    // The zero test comes first because r % 0 is undefined. Six entries with three factors are two
    // full rows and pass; seven are refused. Empty rows with at least one factor pass and give an
    // empty result.
    if (w == 0 || r % w != 0)
        throw PyError(PyExc_ValueError, fmt::format("rotate_rows: {} entries not a multiple of {} wavelengths.", r, w));
    // The size of the output is checked before the buffer for it is allocated.
    require_memory("rotate_rows", r, sizeof(cplx));
    ComplexBuf out(r);
    // The factor index k % w starts again with each row: with three wavelengths, entry 4 is the
    // second value of the second row and takes rot[1].
    for (std::size_t k = 0; k < r; ++k) {
        const double re = rows[k].real(), im = rows[k].imag();
        const double c = rot[k % w].real(), d = rot[k % w].imag();
        // The complex product written out. For the value 1 + 2i and the factor i, the real part is
        // 1 * 0 - 2 * 1 = -2 and the imaginary part is 1 * 1 + 2 * 0 = 1.
        out[k] = cplx(re * c - im * d, re * d + im * c);
    }
    return take_array<cplx>(std::move(out));
}

// ---------------------------------------------------------------------------
// build_needle_targets

void targets_weights_dict(PyObject* result, std::string_view key, NeedleTargetPair&& pair) {
    // The pair is used up: its buffers move into the two arrays, so the caller must not read it
    // afterwards.
    Ref d = new_dict();
    dict_set_short_key(d.get(), "targets", take_array<double>(std::move(pair.targets)));
    dict_set_short_key(d.get(), "weights", take_array<double>(std::move(pair.weights)));
    dict_set(result, key, std::move(d));
}

constexpr ArgSpec kBuildNeedleTargets =
    arg_spec(nullptr, "build_needle_targets", 3, "spec", "angles", "wavelengths", "sim");
// Folds the demands into one dict of arrays. The simulation is optional, and both borrows stay in
// place until the dict has been built.
Ref fn_build_needle_targets(PyObject*, Args& a) {
    Shared<MeritSpec> spec;
    try {
        spec = spec_class().shared(a[0]);
    } catch (PyError& e) {
        throw argument_error(a.name(0), std::move(e));
    }
    ArrayArg<double> angles_arr = to_array<double>(a, 1, 1);
    ArrayArg<double> wavelengths_arr = to_array<double>(a, 2, 1);
    Shared<SimCurves> sim;
    // None counts the same as leaving the argument out, so Python code can pass its own default
    // through.
    const bool has_sim = a.has(3) && a[3] != Py_None;
    if (has_sim) sim = sim_argument(a, 3);
    const std::span<const double> angles_view = angles_arr.span();
    // The fold runs without the interpreter lock, when another thread may write to the caller's
    // arrays, so both grids are copied into local buffers first.
    RealBuf angles(angles_view.begin(), angles_view.end());
    const std::span<const double> wavelengths_view = wavelengths_arr.span();
    RealBuf wavelengths(wavelengths_view.begin(), wavelengths_view.end());
    // The fold places each demand at the grid point its lookup finds, and with
    // a sim reads the simulated values the same way: both grids must be readable.
    value_or_raise(check_design_grid("build_needle_targets", wavelengths, angles, GridNames{"wavelengths", "angles"}));
    // Reference indices come with the simulation, so without one there is nothing to warn about.
    if (has_sim) {
        value_or_raise(check_sim_grid("build_needle_targets", *sim));
        warn_scalar_reference_index(*spec, *sim);
    }
    const MeritSpec& sp = *spec;
    // A null pointer tells the fold that there are no simulated values. Otherwise it stays valid
    // because `sim` keeps its borrow beyond the fold.
    const SimCurves* sc = has_sim ? &*sim : nullptr;
    SpectralInputs in = value_or_raise(run_without_lock([&] {
        return build_needle_targets(sp, angles, wavelengths, sc);
    }));
    // From here on the results are moved out of `in` one by one, so each of its buffers may be
    // used only once.
    Ref out = new_dict();
    targets_weights_dict(out.get(), "r", std::move(in.r));
    targets_weights_dict(out.get(), "t", std::move(in.t));
    targets_weights_dict(out.get(), "a", std::move(in.a));
    targets_weights_dict(out.get(), "rb", std::move(in.rb));
    targets_weights_dict(out.get(), "tb", std::move(in.tb));
    targets_weights_dict(out.get(), "ab", std::move(in.ab));
    dict_set_short_key(out.get(), "grads_r", take_array<double>(std::move(in.grads_r)));
    dict_set_short_key(out.get(), "grads_t", take_array<double>(std::move(in.grads_t)));
    // The phase entries get their own loop because each carries a gain_shift next to the targets
    // and weights, which targets_weights_dict does not write.
    for (std::size_t c = 0; c < 4; ++c) {
        NeedleTargetPair& pair = in.phi(c);
        Ref d = new_dict();
        dict_set_short_key(d.get(), "targets", take_array<double>(std::move(pair.targets)));
        dict_set_short_key(d.get(), "weights", take_array<double>(std::move(pair.weights)));
        dict_set_float(d.get(), "gain_shift", in.gain_shift[c]);
        dict_set_owned_key(out.get(), "phi" + std::to_string(c), std::move(d));
    }
    return out;
}

constexpr ArgSpec kReferenceRotation =
    arg_spec(nullptr, "reference_rotation", 2, "wavelengths", "angle_deg", "n_inc", "total_d", "passes");
// Gives one factor of magnitude 1 per wavelength, with the phase -2 * pi * passes * n * total_d *
// cos(angle) / wavelength. The result has the form that rotate_rows takes as `rot`. With passes =
// 0 the phase is zero and the factor is 1.
Ref fn_reference_rotation(PyObject*, Args& a) {
    ArrayArg<double> wavelengths = to_array<double>(a, 0, 1);
    const double angle_deg = to_f64(a, 1);
    PyObject* n_inc = a.has(2) ? a[2] : nullptr;
    const double total_d = to_f64_or(a, 3, 0.0);
    const double passes = to_f64_or(a, 4, 1.0);
    // Read before the view of the wavelengths is taken, because float() on the index may run
    // Python code.
    const RealBuf n = extract_reference_index(n_inc);
    std::span<const double> wl = wavelengths.span();
    const std::size_t nw = wl.size();
    // On a grid of one wavelength a single value is already the full per-wavelength array, so
    // nothing is announced. An omitted n_inc counts as the scalar 1.0 and is announced like any
    // other.
    if (passes != 0.0 && n.size() == 1 && nw != 1) {
        const std::string text = fmt::format(
            "reference_rotation: scalar reference index n_inc={} for a differential rotation (passes={}) - if the "
            "incidence medium is dispersive, pass the per-wavelength array (length {})",
            fmt_plain(n[0]), fmt_plain(passes), nw);
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PyError::fetch();
        // The warning machinery runs Python code (filters, showwarning).
        wavelengths.require_intact();
    }
    // Has to be tested separately: with an empty grid the lengths 0 and 0 would agree and pass the
    // test below.
    if (n.empty())
        throw PyError(PyExc_ValueError,
                      "reference_rotation: n_inc is empty - supply length 1 (constant medium) or one value per "
                      "wavelength");
    if (n.size() != 1 && n.size() != nw)
        throw PyError(PyExc_ValueError,
                      fmt::format("reference_rotation: n_inc has length {}, but the grid has {} wavelengths - supply "
                                  "length 1 (constant medium) or {}",
                                  n.size(), nw, nw));
    constexpr double kPi = 3.141592653589793;
    // The cosine takes radians, hence the factor pi / 180. An angle of 60 degrees gives 0.5, which
    // halves the phase.
    const double c = std::cos(angle_deg * 0.017453292519943295);
    ComplexBuf out(nw);
    if (n.size() == 1) {
        // With a constant index only the division depends on the wavelength, so the rest is
        // computed once. For n = 1, total_d = 100, passes = 1, angle 0 and wavelength 400, the
        // phase is -2 * pi * 100 / 400 = -pi / 2 and the factor is -i.
        const double common = total_d * ((2.0 * passes) * -kPi * n[0]) * c;
        for (std::size_t j = 0; j < nw; ++j) {
            const double phi = common / wl[j];
            out[j] = cplx(std::cos(phi), std::sin(phi));
        }
    } else {
        for (std::size_t j = 0; j < nw; ++j) {
            // The same phase with the index of each wavelength; the minus sign sits on the cosine
            // here and on pi above. Regrouping the products can change the last bits of the result
            // through rounding.
            const double phi = ((n[j] * (2.0 * passes * kPi)) * total_d) * -c / wl[j];
            out[j] = cplx(std::cos(phi), std::sin(phi));
        }
    }
    return take_array<cplx>(std::move(out));
}

PyMethodDef kMeritFunctions[] = {
    {"build_needle_targets", CORLITH_FASTCALL(kBuildNeedleTargets, fn_build_needle_targets),
     METH_FASTCALL | METH_KEYWORDS,
     "build_needle_targets(spec, angles, wavelengths, sim=None)\n--\n\n"
     "Fold the demands of a single-environment `MeritSpec` into the needle targets of the grid (angles in\n"
     "degrees x wavelengths in nm): a dict with \"r\", \"t\", \"a\", \"rb\", \"tb\", \"ab\" (each {\"targets\",\n"
     "\"weights\"}), the colour gradients \"grads_r\" and \"grads_t\", and \"phi0\" .. \"phi3\" (each {\"targets\",\n"
     "\"weights\", \"gain_shift\"}). Arrays hold one value per grid point, angle-major (angle i, wavelength j at\n"
     "i * len(wavelengths) + j), laid out as the needle-gradient functions take their inputs. Without `sim` the\n"
     "demands fold in the conservative two-sided form and colour demands are left out; with it the fold is\n"
     "linearised around the simulated values. Empty grids are refused, and so are grids (the arguments' or\n"
     "sim's) whose wavelengths are not finite, positive and strictly increasing or whose angles are not finite."},
    {"reference_rotation", CORLITH_FASTCALL(kReferenceRotation, fn_reference_rotation),
     METH_FASTCALL | METH_KEYWORDS,
     "reference_rotation(wavelengths, angle_deg, n_inc=None, total_d=0.0, passes=1.0)\n--\n\n"
     "Reference-rotation factors exp(-i*ref) of differential-phase demands, one per wavelength. n_inc is a float "
     "(broadcast to every wavelength) or a per-wavelength float array; a scalar index on a differential rotation "
     "is announced with a warning (once per call site through Python's warning deduplication), because the engine "
     "cannot know the medium it was not given."},
    {"compile_merit_spec", CORLITH_FASTCALL(kCompile, fn_compile_merit_spec), METH_FASTCALL | METH_KEYWORDS,
     "compile_merit_spec(request_json)\n--\n\nCompile a target set given as JSON into a native `MeritSpec`."},
    {"rotate_rows", CORLITH_FASTCALL(kRotateRows, fn_rotate_rows), METH_FASTCALL | METH_KEYWORDS,
     "rotate_rows(rows, rot)\n--\n\nApply per-wavelength rotation factors to flat rows; returns the rotated rows."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Other bindings reach the classes through these two functions. They return the same objects that
// are registered below, so a spec made in Python is accepted by the SmatrixContext constructor.
PyClass<MeritSpec>& merit_spec_class() { return spec_class(); }
PyClass<SimCurves>& sim_curves_class() { return sim_class(); }

void register_synthesis_merit_classes(PyObject* module) {
    add_class(module, sim_class());
    add_class(module, spec_class());
}

void register_synthesis_merit_functions(PyObject* module) {
    // The loop stops at the entry whose name is null, so new functions go before it. Python keeps
    // pointers to these entries, which is why the table has static storage.
    for (PyMethodDef* def = kMeritFunctions; def->ml_name; ++def) add_function(module, def);
}

}  // namespace corlith::py
