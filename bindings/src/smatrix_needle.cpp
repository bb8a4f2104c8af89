// `_smatrix`: needle gradients (Solver.needle_gradient, needle_engine) and mode
// analysis (the Solver mode methods and the array-level mode functions).
#include "smatrix_needle.hpp"

#include <string>
#include <utility>

#include "common/checked.hpp"
#include "smatrix.hpp"
#include "smatrix/solver.hpp"
#include "smatrix/solver_modes.hpp"
#include "smatrix/solver_needle.hpp"

namespace corlith::py {

namespace {

// A private copy of an array that must be one contiguous, aligned block.
template <class T>
Buffer<T> owned_block(const ArrayArg<T>& arr) {
    if (!arr.block_ok()) throw not_contiguous_error();
    return arr.copy();
}

// Packs the bools into bytes of exactly 0 or 1, the element type the needle inputs take, so [True,
// False, True] becomes {1, 0, 1}. A plain copy as in `owned_block` would leave the elements as
// bool.
Buffer<std::uint8_t> owned_mask(const ArrayArg<bool>& arr) {
    arr.require_intact();  // the conversions since it was taken may have run Python code
    if (!arr.block_ok()) throw not_contiguous_error();
    Buffer<std::uint8_t> out(arr.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = arr.at(i) ? 1 : 0;
    return out;
}

// Keeps "not given" apart from "given but empty": no buffer yields nullopt, a buffer of length 0
// yields a span of length 0. The span only borrows, so the buffer must outlive whatever receives
// it.
template <class T>
std::optional<std::span<const T>> view(const std::optional<Buffer<T>>& b) {
    if (!b) return std::nullopt;
    return std::span<const T>(b->data(), b->size());
}

// ---------------------------------------------------------------------------
// Needle gradients
// ---------------------------------------------------------------------------

// The needle arguments shared by Solver.needle_gradient and needle_engine, as
// converted Python values and then as owned copies.
struct NeedleArgs {
    // `needle` and `z` are optional only so the struct can be created before the arguments are
    // read. Both callers must set them, since `copy_needle_args` dereferences them without a test.
    std::optional<ArrayArg<cplx>> needle;
    std::optional<ArrayArg<double>> z;
    std::uint64_t requested = 0;
    std::optional<ArrayArg<std::int32_t>> flags;
    // Filled by argument position, from targets_r at index 0 to grads_t at index 15.
    // `fill_needle_inputs` relies on the same order to name them.
    std::array<std::optional<ArrayArg<double>>, 16> opt;
    std::uint64_t start_idx = 0;
    // Left empty when the caller gives no end; the engine receives it that way, no default is
    // worked out here.
    std::optional<std::uint64_t> end_idx;
    std::uint64_t channel = 0;
    bool calc_s = true, calc_p = true;
    std::optional<ArrayArg<bool>> host_mask;
};

// Owns the memory that the engine inputs point into, so an object of this type must live until
// `needle_gradient` has returned. An optional array that was not passed stays empty here too.
struct NeedleCopies {
    ComplexBuf needle;
    RealBuf z;
    std::optional<IntBuf> flags;
    std::optional<Buffer<std::uint8_t>> host_mask;
    std::array<std::optional<RealBuf>, 16> opt;
};

// Converts the needle arguments from position `first_opt` (the first of the
// sixteen optional arrays) onwards; the three leading ones are read by the caller.
void convert_needle_tail(const Args& a, std::size_t first_opt, NeedleArgs& n) {
    // The positions follow from `first_opt`. Solver.needle_gradient passes 4: the arrays take 4 to
    // 19, t is 20, and host_mask is read at 25. needle_engine passes 11: the arrays take 11 to 26,
    // t is 27, and host_mask is read at 32. The argument specs in the header must keep these names
    // in one unbroken run.
    for (std::size_t k = 0; k < 16; ++k) n.opt[k] = to_opt_array<double>(a, first_opt + k, 1);
    const std::size_t t = first_opt + 16;
    n.start_idx = to_u64_or(a, t, 0);
    n.end_idx = to_opt_u64(a, t + 1);
    n.channel = to_u64_or(a, t + 2, 0);
    n.calc_s = to_bool_or(a, t + 3, true);
    n.calc_p = to_bool_or(a, t + 4, true);
    n.host_mask = to_opt_array<bool>(a, t + 5, 1);
}

// Call this after the last argument has been converted and while the interpreter lock is held. A
// conversion may run Python code that writes to an array already taken, and once the lock is
// released other threads may do so; the copies keep the engine's input fixed from here on.
NeedleCopies copy_needle_args(const NeedleArgs& n) {
    NeedleCopies c;
    c.needle = owned_block(*n.needle);
    c.z = owned_block(*n.z);
    if (n.flags) c.flags = owned_block(*n.flags);
    if (n.host_mask) c.host_mask = owned_mask(*n.host_mask);
    for (std::size_t k = 0; k < 16; ++k)
        if (n.opt[k]) c.opt[k] = owned_block(*n.opt[k]);
    return c;
}

// Sets the inputs that both entry points treat alike. The wavelengths, the stack tables, the
// incoherent flags and gain_shift_phi are left to the caller, because the two take them from
// different places. The optional arrays become views into `c`, which therefore has to outlive
// `in`.
void fill_needle_inputs(NeedleGradientInputs& in, const NeedleArgs& n, const NeedleCopies& c) {
    in.needle_n_per_wav = c.needle;
    in.z_grid = c.z;
    in.requested = n.requested;
    // Slot k receives `opt[k]`, so this order must equal the order of the sixteen names in both
    // argument specs; index 4, for instance, is targets_a. All slots have the same type, so two
    // swapped entries would still compile and would feed the engine the wrong array.
    OptReal* slots[16] = {&in.targets_r,  &in.weights_r,  &in.targets_t,   &in.weights_t,
                          &in.targets_a,  &in.weights_a,  &in.targets_phi, &in.weights_phi,
                          &in.targets_tb, &in.weights_tb, &in.targets_rb,  &in.weights_rb,
                          &in.targets_ab, &in.weights_ab, &in.grads_r,     &in.grads_t};
    for (std::size_t k = 0; k < 16; ++k) *slots[k] = view(c.opt[k]);
    in.start_idx = n.start_idx;
    in.end_idx = n.end_idx;
    in.channel = n.channel;
    in.calc_s = n.calc_s;
    in.calc_p = n.calc_p;
    in.host_mask = view(c.host_mask);
}

// Consumes the outputs: each value buffer is moved into a two-dimensional array with one row per
// point and one column per z position, stored under the engine's name for it.
Ref needle_outputs_to_dict(NeedleGradientOutputs&& out) {
    Ref dict = new_dict();
    const auto rows = static_cast<Py_ssize_t>(out.n_points);
    const auto cols = static_cast<Py_ssize_t>(out.n_z);
    for (auto& [name, values] : out.outputs) {
        // The array is given its shape on trust, so the length is compared first: 3 points and 5 z
        // positions need exactly 15 values. With a shorter buffer, Python could index past its
        // end.
        CORLITH_ENSURE(values.size() == out.n_points * out.n_z, "needle output of the wrong size");
        dict_set(dict.get(), name, take_array(std::move(values), {rows, cols}));
    }
    return dict;
}

}  // namespace

// Reads the arguments, copies the arrays, runs the engine without the interpreter lock and builds
// the dictionary once the lock is held again. The borrow `s` lasts for the whole call, which
// matters because the solver's own tables are read in place, not copied.
Ref solver_needle_gradient(PyObject* self, Args& a) {
    auto s = solver_class().shared(self);
    NeedleArgs n;
    n.needle = to_array<cplx>(a, 0, 1);
    n.z = to_array<double>(a, 1, 1);
    n.requested = to_u64(a, 2);
    n.flags = to_opt_array<std::int32_t>(a, 3, 1);
    convert_needle_tail(a, 4, n);
    // gain_shift_phi follows the shared tail, at 26, and is read before the copies because its
    // conversion may run Python code.
    const double gain_shift_phi = to_f64_or(a, 26, 0.0);
    const NeedleCopies c = copy_needle_args(n);

    const Solver& rec = *s;
    // The body runs without the interpreter lock, so it must not touch Python objects; it uses
    // only the copies, plain numbers and the borrowed solver. A failure is returned as a value and
    // is raised as a Python exception only after the lock has been taken back.
    auto res = run_without_lock([&] {
        NeedleGradientInputs in;
        in.wavls = rec.wavelengths;
        in.sin_theta_arr = rec.sin_theta;
        in.n_layers = rec.n_layers;
        in.n_stack_cache = rec.n_stack_cache();
        in.thicknesses = rec.thicknesses;
        in.rough_types = rec.rough_types;
        in.rough_vals = rec.rough_vals;
        // Without caller flags the solver's own (0/1) flags describe the stack.
        in.incoherent_flags = c.flags ? std::span<const std::int32_t>(*c.flags)
                                      : std::span<const std::int32_t>(rec.incoherent_flags);
        fill_needle_inputs(in, n, c);
        in.gain_shift_phi = gain_shift_phi;
        return needle_gradient(in);
    });
    return needle_outputs_to_dict(value_or_raise(std::move(res)));
}

// The same engine as the Solver method, with the stack described by arguments instead of a Solver.
// There is no object to borrow, so each table is copied before the lock is released.
Ref needle_engine_py(PyObject*, Args& a) {
    ArrayArg<double> wavls = to_array<double>(a, 0, 1);
    ArrayArg<double> sines = to_array<double>(a, 1, 1);
    const std::int32_t n_layers = to_i32(a, 2);
    ArrayArg<double> cache = to_array<double>(a, 3, 1);
    ArrayArg<double> thick = to_array<double>(a, 4, 1);
    ArrayArg<std::int32_t> rtypes = to_array<std::int32_t>(a, 5, 1);
    ArrayArg<double> rvals = to_array<double>(a, 6, 1);
    NeedleArgs n;
    n.needle = to_array<cplx>(a, 7, 1);
    n.z = to_array<double>(a, 8, 1);
    n.requested = to_u64(a, 9);
    n.flags = to_opt_array<std::int32_t>(a, 10, 1);
    convert_needle_tail(a, 11, n);

    // The copies start only after the last conversion, the needle tail included, so Python code
    // run by a conversion cannot alter them.
    const RealBuf wl = owned_block(wavls);
    const RealBuf st = owned_block(sines);
    const RealBuf nc = owned_block(cache);
    const RealBuf th = owned_block(thick);
    const IntBuf rt = owned_block(rtypes);
    const RealBuf rv = owned_block(rvals);
    const NeedleCopies c = copy_needle_args(n);

    auto res = run_without_lock([&] {
        NeedleGradientInputs in;
        in.wavls = wl;
        in.sin_theta_arr = st;
        // A negative count widens to a huge one that the length checks refuse.
        in.n_layers = static_cast<std::uint64_t>(static_cast<std::int64_t>(n_layers));
        in.n_stack_cache = nc;
        in.thicknesses = th;
        in.rough_types = rt;
        in.rough_vals = rv;
        // Flags that were not passed stay absent here, while the Solver method falls back on the
        // solver's own flags.
        in.incoherent_flags = view(c.flags);
        fill_needle_inputs(in, n, c);
        // This function has no such argument; 0.0 equals the default of the Solver method.
        in.gain_shift_phi = 0.0;
        return needle_gradient(in);
    });
    return needle_outputs_to_dict(value_or_raise(std::move(res)));
}

// ---------------------------------------------------------------------------
// Mode analysis: shared conversions
// ---------------------------------------------------------------------------

namespace {

// A tuple of exactly two items, each converted by `conv`.
template <class T, class F>
std::pair<T, T> to_pair(const Args& a, std::size_t i, F conv) {
    // The whole body sits inside the try so that a wrong type, a wrong length and a failing item
    // are all reported with the argument's name.
    try {
        PyObject* o = a[i];
        if (!PyTuple_Check(o)) throw type_mismatch(o, "tuple");
        const Py_ssize_t len = PyTuple_GET_SIZE(o);
        if (len != 2)
            throw PyError(PyExc_ValueError,
                          "expected tuple of length 2, but got tuple of length " + std::to_string(len));
        // A braced list is evaluated left to right, so the first item is converted first and its
        // error wins if both are bad. The item pointers are borrowed from the tuple, which cannot
        // be resized from Python code while `conv` runs.
        return {conv(PyTuple_GET_ITEM(o, 0)), conv(PyTuple_GET_ITEM(o, 1))};
    } catch (PyError& e) {
        throw argument_error(a.name(i), std::move(e));
    }
}

Ref float_list(std::span<const double> v) {
    std::vector<Ref> items;
    items.reserve(v.size());
    for (double x : v) items.push_back(to_py(x));
    return new_list(std::move(items));
}

Ref complex_list(std::span<const cplx> v) {
    std::vector<Ref> items;
    items.reserve(v.size());
    for (const cplx& x : v) items.push_back(to_py(x));
    return new_list(std::move(items));
}

// Python callers unpack this tuple by position, so the order z, e_abs, layer_start, layer_end,
// layer_n is part of the interface.
Ref profile_to_tuple(const FieldProfile& f) {
    return new_tuple({float_list(f.z), float_list(f.e_abs), float_list(f.layer_start),
                      float_list(f.layer_end), complex_list(f.layer_n)});
}

// The profile as five lists. Its size comes from the caller's points_per_layer:
// a count that overflows is a ValueError, one whose lists cannot fit in memory a
// MemoryError, both before anything is allocated.
Ref field_profile_result(const ModeStack& stack, cplx n_eff, std::uint64_t ppl) {
    const std::size_t samples = value_or_raise(field_profile_samples(stack, ppl));
    // z and e_abs: two values per sample (checked_mul: samples may be near 2^64)
    const auto values = checked_mul(samples, 2);
    // For 300 samples this asks for room for 600 values, each counted as a native double plus its
    // Python list entry. If doubling overflows, SIZE_MAX stands in, so the request stays too large
    // instead of wrapping round to a small one that would pass.
    require_memory("field_profile", values.value_or(SIZE_MAX), sizeof(double) + kListFloatBytes);
    return profile_to_tuple(value_or_raise(compute_field_profile(stack, n_eff, ppl)));
}

// The size of a landscape from the caller's point counts: ValueError when it
// overflows, MemoryError when its values (`each` bytes apiece with their
// Python form) cannot fit in memory.
void check_landscape_size(const char* fn, std::uint64_t pr, std::uint64_t pi, std::size_t each) {
    const auto count = landscape_value_count(pr, pi);
    if (!count) throw PyError(PyExc_ValueError, std::string(fn) + ": points_real x points_imag overflows");
    require_memory(fn, *count, each);
}

// The values stay one flat list in which the real index runs fastest: with 3 real points, the
// value at imaginary index 1 and real index 2 is item 1 * 3 + 2 = 5. The array-level scan returns
// the same order as a two-dimensional array.
Ref scan_to_tuple(const LandscapeScan& s) {
    return new_tuple({float_list(s.real_vals), float_list(s.imag_vals), float_list(s.values)});
}

// The stack tables of the array-level mode functions, checked against n_stack
// so that no kernel reads past a table.
struct StackViews {
    // The spans borrow from arrays or copies held by the caller, which must keep them alive and
    // unchanged while a kernel runs.
    std::span<const cplx> n;
    std::span<const double> thick;
    std::span<const std::int32_t> rtypes;
    std::span<const double> rvals;
};

// Only tables that are too short are refused; extra entries are accepted. The thickness count is
// passed separately because the kernels differ: for 4 rows of n_stack the scan and nelder_mead are
// content with 3 thicknesses, while field_profile asks for 4.
void check_rows(const char* fn, const StackViews& v, std::size_t thick_rows) {
    const std::size_t rows = v.n.size();
    auto need = [&](const char* name, std::size_t have, std::size_t want) {
        if (have < want)
            throw PyError(PyExc_ValueError, std::string(fn) + ": " + name + " has " +
                                                std::to_string(have) + " entries but n_stack has " +
                                                std::to_string(rows) + " rows");
    };
    need("thicknesses", v.thick.size(), thick_rows);
    need("rough_types", v.rtypes.size(), rows);
    need("rough_vals", v.rvals.size(), rows);
}

}  // namespace

// ---------------------------------------------------------------------------
// Solver mode methods (the interpreter lock stays held)
// ---------------------------------------------------------------------------

Ref solver_landscape(PyObject* self, Args& a) {
    auto s = solver_class().shared(self);
    const auto re = to_pair<double>(a, 0, as_f64);
    const auto im = to_pair<double>(a, 1, as_f64);
    const std::uint64_t pr = to_u64(a, 2);
    const std::uint64_t pi = to_u64(a, 3);
    const std::int32_t pol = to_i32(a, 4);
    const auto wavelength = to_opt_f64(a, 5);
    const auto wav_index = to_opt_u64(a, 6);
    // Must come before the scan, which allocates the grid. Each value is counted twice, as a
    // double in the scan and as a Python float in the returned list.
    check_landscape_size("landscape", pr, pi, sizeof(double) + kListFloatBytes);
    const LandscapeScan scan = value_or_raise(landscape_at_wavelength(
        *s, re.first, re.second, im.first, im.second, pr, pi, pol, wavelength, wav_index));
    return scan_to_tuple(scan);
}

Ref solver_refine_mode(PyObject* self, Args& a) {
    auto s = solver_class().shared(self);
    const cplx guess = to_complex(a, 0);
    const std::int32_t pol = to_i32(a, 1);
    const auto wavelength = to_opt_f64(a, 2);
    const auto wav_index = to_opt_u64(a, 3);
    // The defaults 1e-3, 1e-9 and 200 are repeated as literals in `solver_find_eigenmodes` and in
    // the docstring; change them together.
    const double step = to_f64_or(a, 4, 1e-3);
    const double tol = to_f64_or(a, 5, 1e-9);
    const std::uint64_t max_iter = to_u64_or(a, 6, 200);
    const NeffRefinement r = value_or_raise(refine_eigenmode(
        *s, guess.real(), guess.imag(), pol, wavelength, wav_index, step, tol, max_iter));
    return new_tuple({to_py(cplx(r.re, r.im)), to_py(r.value)});
}

// Scans the box, picks the minima of the grid and, unless `refine` is false, uses each minimum as
// the starting guess of a refinement. With `refine` false the grid positions themselves are
// returned, so their precision is that of the point spacing.
Ref solver_find_eigenmodes(PyObject* self, Args& a) {
    auto s = solver_class().shared(self);
    const auto re = to_pair<double>(a, 0, as_f64);
    const auto im = to_pair<double>(a, 1, as_f64);
    // Without `points` the grid is 200 x 200 = 40,000 values, which the size check below counts at
    // 16 bytes each, 640,000 bytes in all.
    const auto points = a.has(2) ? to_pair<std::uint64_t>(a, 2, as_u64)
                                 : std::pair<std::uint64_t, std::uint64_t>{200, 200};
    const double median_factor = to_f64_or(a, 3, 0.1);
    const bool refine = to_bool_or(a, 4, true);
    const std::int32_t pol = to_i32_or(a, 5, 0);
    const auto wavelength = to_opt_f64(a, 6);
    const auto wav_index = to_opt_u64(a, 7);
    // The scan stays native; the minima search sorts a copy of its values.
    check_landscape_size("find_eigenmodes", points.first, points.second, 2 * sizeof(double));

    const LandscapeScan scan = value_or_raise(landscape_at_wavelength(
        *s, re.first, re.second, im.first, im.second, points.first, points.second, pol,
        wavelength, wav_index));
    // The real count goes before the imaginary one, matching a grid whose real index runs fastest.
    // Swapped counts would go unnoticed on a square grid and misplace the minima on others.
    const auto minima = value_or_raise(locate_landscape_minima(
        scan.values, points.first, points.second, scan.real_vals, scan.imag_vals, median_factor));
    std::vector<cplx> modes;
    modes.reserve(minima.size());
    // The result keeps the order of the minima and has one entry for each. Refined results are not
    // merged, so two minima that converge to one point give two entries. A refinement that returns
    // an error ends the whole call with an exception, and the modes found so far are dropped.
    for (const auto& [mre, mim] : minima) {
        if (!refine) {
            modes.emplace_back(mre, mim);
            continue;
        }
        const NeffRefinement r = value_or_raise(
            refine_eigenmode(*s, mre, mim, pol, wavelength, wav_index, 0.001, 1e-9, 200));
        modes.emplace_back(r.re, r.im);
    }
    return complex_list(modes);
}

Ref solver_field_profile(PyObject* self, Args& a) {
    auto s = solver_class().shared(self);
    const cplx n_eff = to_complex(a, 0);
    const std::int32_t pol = to_i32(a, 1);
    const auto wavelength = to_opt_f64(a, 2);
    const auto wav_index = to_opt_u64(a, 3);
    const std::uint64_t ppl = to_u64_or(a, 4, 50);
    // Settles the optional wavelength and index into one index column and its wavelength. `rw` and
    // the borrow `s` both last until the profile is finished, so the stack built from them stays
    // valid.
    const ResolvedWavelength rw = value_or_raise(resolve_wavelength(*s, wavelength, wav_index));
    const ModeStack stack{rw.column, s->thicknesses, s->rough_types, s->rough_vals, rw.lambda, pol};
    return field_profile_result(stack, n_eff, ppl);
}

// ---------------------------------------------------------------------------
// Array-level mode functions
// ---------------------------------------------------------------------------

Ref scan_landscape_py(PyObject*, Args& a) {
    ArrayArg<cplx> n_stack = to_array<cplx>(a, 0, 1);
    ArrayArg<double> thick = to_array<double>(a, 1, 1);
    ArrayArg<std::int32_t> rtypes = to_array<std::int32_t>(a, 2, 1);
    ArrayArg<double> rvals = to_array<double>(a, 3, 1);
    const double lam = to_f64(a, 4);
    const std::int32_t pol = to_i32(a, 5);
    const double real_min = to_f64(a, 6), real_max = to_f64(a, 7);
    const double imag_min = to_f64(a, 8), imag_max = to_f64(a, 9);
    const std::uint64_t pr = to_u64(a, 10);
    const std::uint64_t pi = to_u64(a, 11);

    // The scan runs without the interpreter lock, when other Python threads may write to the
    // caller's arrays, so it works on copies.
    const ComplexBuf n = owned_block(n_stack);
    const RealBuf th = owned_block(thick);
    const IntBuf rt = owned_block(rtypes);
    const RealBuf rv = owned_block(rvals);
    check_landscape_size("scan_landscape", pr, pi, sizeof(double) + kListFloatBytes);
    // The product has a value here, since the size check above has already thrown if it overflows;
    // that is why it is dereferenced without a test.
    const auto cells = checked_mul(pr, pi);
    // An empty stack is an error only if there is something to evaluate. With points_real 0 and
    // points_imag 5 the product is 0 and the call goes on.
    if (n.empty() && *cells != 0) throw PyError(PyExc_ValueError, "scan_landscape: n_stack is empty");
    // The test for an empty stack also protects the subtraction: size() is unsigned, so 0 - 1
    // would wrap to a huge thickness count.
    if (!n.empty()) check_rows("scan_landscape", {n, th, rt, rv}, n.size() - 1);

    const ModeStack stack{n, th, rt, rv, lam, pol};
    LandscapeScan scan = run_without_lock(
        [&] { return scan_neff_landscape(stack, real_min, real_max, imag_min, imag_max, pr, pi); });
    Ref rl = float_list(scan.real_vals);
    Ref il = float_list(scan.imag_vals);
    // One row per imaginary value, one column per real value: 3 real and 2 imaginary points give
    // the shape (2, 3). The buffer is moved into the array, so `scan.values` must not be read
    // after this.
    Ref grid = take_array<double>(std::move(scan.values),
                                  {static_cast<Py_ssize_t>(pi), static_cast<Py_ssize_t>(pr)});
    return new_tuple({std::move(rl), std::move(il), std::move(grid)});
}

namespace {

std::vector<double> to_real_sequence(const Args& a, std::size_t i) {
    try {
        PyObject* o = a[i];
        // A str is a Python sequence too; it is refused as a whole here instead of being taken
        // apart into characters.
        if (PyUnicode_Check(o)) throw type_mismatch(o, "Sequence");
        // The items are held while they are converted: an item's __float__ may
        // empty the caller's list.
        const std::vector<Ref> items = sequence_items(o);
        std::vector<double> out;
        out.reserve(items.size());
        for (const Ref& x : items) out.push_back(as_f64(x.get()));
        return out;
    } catch (PyError& e) {
        throw argument_error(a.name(i), std::move(e));
    }
}

}  // namespace

Ref find_local_minima_py(PyObject*, Args& a) {
    ArrayArg<double> land = to_array<double>(a, 0, 2);
    const std::vector<double> real_vals = to_real_sequence(a, 1);
    const std::vector<double> imag_vals = to_real_sequence(a, 2);
    const double median_factor = to_f64(a, 3);
    // Rows are imaginary values and columns real ones, the layout `scan_landscape` returns, so its
    // grid can be passed in directly. The search takes the real count first, hence `cols` before
    // `rows` in the call below.
    const std::size_t rows = land.len(0), cols = land.len(1);
    // Copied after both sequences are converted, since an item's __float__ may write to the
    // landscape. There is no `block_ok` test as in `owned_block`, so this function does not itself
    // refuse a sliced or transposed array.
    const RealBuf values = land.copy();
    auto res = locate_landscape_minima(values, cols, rows, real_vals, imag_vals, median_factor);
    if (!res) throw PyError(PyExc_ValueError, "find_local_minima: " + res.error());
    std::vector<Ref> items;
    items.reserve(res->size());
    for (const auto& [re, im] : *res) items.push_back(new_tuple({to_py(re), to_py(im)}));
    return new_list(std::move(items));
}

// Works directly on the caller's arrays without copying them, which depends on the interpreter
// lock staying held during the search.
Ref nelder_mead_py(PyObject*, Args& a) {
    ArrayArg<cplx> n_stack = to_array<cplx>(a, 0, 1);
    ArrayArg<double> thick = to_array<double>(a, 1, 1);
    ArrayArg<std::int32_t> rtypes = to_array<std::int32_t>(a, 2, 1);
    ArrayArg<double> rvals = to_array<double>(a, 3, 1);
    const double lam = to_f64(a, 4);
    const std::int32_t pol = to_i32(a, 5);
    // These three are converted ahead of x0, although they follow it in the argument list. Only
    // the x0 conversion then comes after the views, and a bad `step` is reported before a bad x0.
    const double step = to_f64(a, 7);
    const double tol = to_f64(a, 8);
    const std::uint64_t max_iter = to_u64(a, 9);
    const StackViews v{n_stack.span(), thick.span(), rtypes.span(), rvals.span()};
    const auto x0 = to_pair<double>(a, 6, as_f64);
    // x0's conversion may have run Python code after the views were taken.
    n_stack.require_intact();
    thick.require_intact();
    rtypes.require_intact();
    rvals.require_intact();
    if (v.n.empty()) throw PyError(PyExc_ValueError, "nelder_mead: n_stack is empty");
    // The stack is known not to be empty here, so the subtraction cannot wrap.
    check_rows("nelder_mead", v, v.n.size() - 1);
    const ModeStack stack{v.n, v.thick, v.rtypes, v.rvals, lam, pol};
    const NeffRefinement r = nelder_mead_neff(stack, x0.first, x0.second, step, tol, max_iter);
    // Three separate floats, unlike `solver_refine_mode`, which joins the first two into one
    // complex number.
    return new_tuple({to_py(r.re), to_py(r.im), to_py(r.value)});
}

Ref field_profile_py(PyObject*, Args& a) {
    ArrayArg<cplx> n_stack = to_array<cplx>(a, 0, 1);
    ArrayArg<double> thick = to_array<double>(a, 1, 1);
    ArrayArg<std::int32_t> rtypes = to_array<std::int32_t>(a, 2, 1);
    ArrayArg<double> rvals = to_array<double>(a, 3, 1);
    const double lam = to_f64(a, 4);
    const cplx n_eff = to_complex(a, 5);
    const std::int32_t pol = to_i32(a, 6);
    const std::uint64_t ppl = to_u64(a, 7);
    // The views are taken after the last conversion, so the arrays need no second `require_intact`
    // as in `nelder_mead_py`.
    const StackViews v{n_stack.span(), thick.span(), rtypes.span(), rvals.span()};
    // Fewer than two rows is refused by the profile itself, with its own text.
    if (v.n.size() >= 2) check_rows("field_profile", v, v.n.size());
    const ModeStack stack{v.n, v.thick, v.rtypes, v.rvals, lam, pol};
    return field_profile_result(stack, n_eff, ppl);
}

}  // namespace corlith::py
