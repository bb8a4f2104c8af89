// The _materials submodule: the dispersion models and mixing rules as plain
// array functions. Each call converts its arguments, copies the arrays into
// private buffers, runs one engine core without the interpreter lock and
// returns a new complex128 array of the core's values, never a view of an
// argument or of an engine buffer.
#include "shell.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "materials/cody_lorentz.hpp"
#include "materials/common.hpp"
#include "materials/ema.hpp"
#include "materials/table.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"

namespace corlith::py {
namespace {

using Grid = StridedView<double>;

// ---- private copies of the array arguments --------------------------------------
// A call converts all its arguments first, in signature order; only then are the
// arrays copied, in the same order, each reference dropped right after its copy.
// The cores run on the copies alone, so Python may change or free the arguments
// while the lock is released.

// An array with elements must be one aligned block (C or Fortran order); the copy
// holds its elements in logical (C) order.
template <class T>
Buffer<T> take_copy(ArrayArg<T>& arr) {
    arr.require_intact();  // the conversions since it was taken may have run Python code
    // A stepped view such as x[::2] with several elements has gaps between them and stops here
    // instead of being packed silently.
    if (!arr.block_ok()) fault("array must be contiguous (C or Fortran order) and aligned");
    Buffer<T> out;
    // A C-ordered block already lies in logical order and can be copied in one go. A
    // Fortran-ordered one goes through copy(), which reorders it: a 2 x 3 array stored as a d b e
    // c f comes out as a b c d e f. Empty arrays take that branch too, so memcpy is never called
    // for zero elements.
    if (arr.size() > 0 && arr.c_contiguous()) {
        out.resize(arr.size());
        std::memcpy(out.data(), arr.data, out.size() * sizeof(T));
    } else {
        out = arr.copy();
    }
    // The caller's ArrayArg no longer holds an array after this. Anything needed from it, such as
    // its lengths, has to be read before the call.
    arr.array.reset();
    return out;
}

// A table argument (parameter i) as a row-major matrix. Rows narrower than the
// model reads are refused here, so no core is ever handed one.
OwnedMatrix take_table(ArrayArg<double>& arr, const Args& a, std::size_t i, std::size_t need) {
    OwnedMatrix m;
    // Both lengths are read before take_copy, which drops the array they come from.
    m.rows = arr.len(0);
    m.cols = arr.len(1);
    m.data = take_copy(arr);
    CORLITH_ENSURE(m.data.size() == m.rows * m.cols, "oscillator shape");
    // A table with no rows passes whatever its width, so a model can be called with no terms at
    // all. Extra columns pass as well. With need 4, a (2, 3) table for osc is refused with "osc
    // needs an (N, 4) array, got (2, 3)".
    if (m.rows > 0 && m.cols < need)
        throw PyError(PyExc_ValueError, std::string(a.name(i)) + " needs an (N, " + std::to_string(need) +
                                            ") array, got (" + std::to_string(m.rows) + ", " +
                                            std::to_string(m.cols) + ")");
    return m;
}

// Parameters first .. first + N - 1 as numbers, converted in order.
template <std::size_t N>
std::array<double, N> numbers(const Args& a, std::size_t first) {
    std::array<double, N> p{};
    // One at a time and in ascending order, so that with several bad numbers the error is about
    // the first. For N = 3 and first = 1 this reads parameters 1, 2 and 3 into p[0], p[1] and
    // p[2].
    for (std::size_t i = 0; i < N; ++i) p[i] = to_f64(a, first + i);
    return p;
}

// ---- results -------------------------------------------------------------------------

Ref complex_result_array(const ComplexBuf& values) {
    // The values are copied into a new one-dimensional array, so the engine's buffer may be freed
    // as soon as this returns.
    return copy_array<cplx>(std::span<const cplx>(values.data(), values.size()),
                            {static_cast<Py_ssize_t>(values.size())});
}

// A core that may refuse its input: the refusal text becomes a ValueError.
template <class Run>
Ref checked_result(Run&& run) {
    // The run happens without the interpreter lock, so it must not touch Python objects. A refusal
    // comes back as text inside the Result, and the Python exception is made from it only after
    // the lock is held again.
    Result<ComplexBuf> r = run_without_lock(std::forward<Run>(run));
    if (!r) throw PyError(PyExc_ValueError, r.error());
    return complex_result_array(*r);
}

// A per-wavelength model writes straight into a new complex128 array (without
// the lock: no other code can see the array yet). With `sellmeier` (B1, C1, B2,
// C2, B3, C3) the evaluated curve is checked, and a non-finite index is refused
// with its explanation instead of being returned.
template <class Fill>
Ref model_result(const RealBuf& wl, Fill&& fill, const double* sellmeier = nullptr) {
    ensure_numpy();
    npy_intp dims[1] = {static_cast<npy_intp>(wl.size())};
    // The new array's memory is not initialised, so fill has to write every one of the wl.size()
    // points; a skipped point would return garbage to Python.
    Ref arr = check(PyArray_SimpleNew(1, dims, NPY_CDOUBLE));
    // A window onto the array's own memory, which owns nothing. It stays valid because arr holds
    // the array until the function ends.
    const NkOut out(static_cast<cplx*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()))),
                    wl.size());
    const Grid grid = contiguous_view(wl);
    // Raising needs the interpreter lock, so the lambda hands the refusal text out as a value. An
    // empty optional means the curve is accepted.
    auto why = run_without_lock([&]() -> std::optional<std::string> {
        fill(grid, out);
        if (sellmeier == nullptr) return std::nullopt;
        const double* p = sellmeier;
        // The check runs after fill because it examines the finished curve, and inside the same
        // lock-free stretch. It reads exactly six numbers from the pointer, so the array behind it
        // must hold at least that many, with the B and C values first.
        return check_sellmeier(grid, out, p[0], p[1], p[2], p[3], p[4], p[5]);
    });
    // When this throws, arr goes out of scope and the filled array is released, so the caller
    // never sees the refused values.
    if (why) throw PyError(PyExc_ValueError, *why);
    return arr;
}

// The models whose arguments are the grid and N numbers.
template <std::size_t N, class Fill>
Ref scalar_model(Args& a, Fill&& fill, bool sellmeier = false) {
    auto wl_arg = to_array<double>(a, 0, 1);
    // The numbers are converted before the grid is copied because a conversion may run an object's
    // __float__, and that code could alter the array. Copying afterwards gives the core the
    // contents as they stand once all arguments have been read.
    const std::array<double, N> p = numbers<N>(a, 1);
    const RealBuf wl = take_copy(wl_arg);
    // The fill lambda and the sellmeier pointer both refer to p in this frame. That holds because
    // model_result finishes its run before it returns.
    return model_result(wl, [&](Grid w, NkOut o) { fill(w, p, o); }, sellmeier ? p.data() : nullptr);
}

// The models whose arguments are (wavelength_nm, osc, eps_inf), osc needing at
// least `width` columns.
template <class Finish>
Ref osc_model(Args& a, std::size_t width, Finish&& finish) {
    // This keeps the signature order of grid, table, number. A call with a bad osc and a bad
    // eps_inf is therefore refused for osc.
    auto wl_arg = to_array<double>(a, 0, 1);
    auto osc_arg = to_array<double>(a, 1, 2);
    const double eps_inf = to_f64(a, 2);
    const RealBuf wl = take_copy(wl_arg);
    const OwnedMatrix osc = take_table(osc_arg, a, 1, width);
    // finish receives a view into osc and a reference to wl, both local to this function, so it
    // must complete its work before returning. It also picks the result path: model_result for
    // cores that write in place, checked_result for cores that may refuse.
    return finish(wl, osc.view(), eps_inf);
}

// ---- model functions -------------------------------------------------------------

constexpr ArgSpec kCauchy = arg_spec(nullptr, "cauchy_nk", 4, "wavelength_nm", "a", "b", "c");
// N must equal the number of parameters after the grid in the ArgSpec. Here the spec has four
// parameters, so N is 3 and p[0], p[1], p[2] are a, b, c.
Ref py_cauchy_nk(PyObject*, Args& a) {
    return scalar_model<3>(a, [](Grid w, const auto& p, NkOut o) { cauchy_nk(w, p[0], p[1], p[2], o); });
}

constexpr ArgSpec kCauchyUrbach = arg_spec(nullptr, "cauchy_urbach_nk", 7, "wavelength_nm", "a", "b",
                                           "c", "alpha0", "eu", "lambda_g");
Ref py_cauchy_urbach_nk(PyObject*, Args& a) {
    return scalar_model<6>(a, [](Grid w, const auto& p, NkOut o) {
        cauchy_urbach_nk(w, p[0], p[1], p[2], p[3], p[4], p[5], o);
    });
}

constexpr ArgSpec kSellmeier = arg_spec(nullptr, "sellmeier_nk", 7, "wavelength_nm", "b1", "c1",
                                        "b2", "c2", "b3", "c3");
// The final true turns on the check of the curve. It relies on the parameters being in the order
// b1, c1, b2, c2, b3, c3, the order in which model_result passes p[0] to p[5] on.
Ref py_sellmeier_nk(PyObject*, Args& a) {
    return scalar_model<6>(
        a, [](Grid w, const auto& p, NkOut o) { sellmeier_nk(w, p[0], p[1], p[2], p[3], p[4], p[5], o); },
        true);
}

constexpr ArgSpec kSellmeierUrbach =
    arg_spec(nullptr, "sellmeier_urbach_nk", 10, "wavelength_nm", "b1", "c1", "b2", "c2", "b3", "c3",
             "alpha0", "eu", "lambda_g");
// The six Sellmeier numbers come first here as well, so the same check works on the longer array.
// The Urbach numbers in p[6] to p[8] go to the fill function alone.
Ref py_sellmeier_urbach_nk(PyObject*, Args& a) {
    return scalar_model<9>(
        a,
        [](Grid w, const auto& p, NkOut o) {
            sellmeier_urbach_nk(w, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], o);
        },
        true);
}

constexpr ArgSpec kLorentz = arg_spec(nullptr, "lorentz_nk", 3, "wavelength_nm", "osc", "eps_inf");
// The 3 is the smallest accepted column count of osc, one column each for E0, Gamma and f.
Ref py_lorentz_nk(PyObject*, Args& a) {
    return osc_model(a, 3, [](const RealBuf& wl, MatrixView osc, double eps_inf) {
        return model_result(wl, [&](Grid w, NkOut o) { lorentz_nk(w, osc, eps_inf, o); });
    });
}

constexpr ArgSpec kDrude = arg_spec(nullptr, "drude_nk", 4, "wavelength_nm", "omega_p", "gamma", "eps_inf");
Ref py_drude_nk(PyObject*, Args& a) {
    return scalar_model<3>(a, [](Grid w, const auto& p, NkOut o) { drude_nk(w, p[0], p[1], p[2], o); });
}

constexpr ArgSpec kDrudeLorentz = arg_spec(nullptr, "drude_lorentz_nk", 5, "wavelength_nm", "omega_p",
                                           "gamma_d", "eps_inf", "osc");
// The table comes last in this signature, after three numbers, so osc_model does not fit. The
// steps are written out to keep both the conversions and the copies in signature order.
Ref py_drude_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = to_array<double>(a, 0, 1);
    const auto p = numbers<3>(a, 1);  // omega_p, gamma_d, eps_inf
    auto osc_arg = to_array<double>(a, 4, 2);
    const RealBuf wl = take_copy(wl_arg);
    // The 4 is the position of osc in the signature, used to name it in an error, and the 3 is the
    // number of columns it needs.
    const OwnedMatrix osc = take_table(osc_arg, a, 4, 3);
    return model_result(wl, [&](Grid w, NkOut o) { drude_lorentz_nk(w, p[0], p[1], p[2], osc.view(), o); });
}

constexpr ArgSpec kCodyLorentz = arg_spec(nullptr, "cody_lorentz_nk", 6, "wavelength_nm", "eg", "et",
                                          "eu", "osc", "eps_inf");
// Here osc sits between the numbers, so eps_inf is converted on its own after it. In the
// take_table call the first 4 is the parameter's position and the second its least width; they are
// equal by chance.
Ref py_cody_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = to_array<double>(a, 0, 1);
    const auto p = numbers<3>(a, 1);  // eg, et, eu
    auto osc_arg = to_array<double>(a, 4, 2);
    const double eps_inf = to_f64(a, 5);
    const RealBuf wl = take_copy(wl_arg);
    const OwnedMatrix osc = take_table(osc_arg, a, 4, 4);
    // This core returns its own buffer or a refusal, so it goes through checked_result, and a bad
    // parameter set becomes a ValueError instead of an array.
    return checked_result(
        [&] { return cody_lorentz_nk(contiguous_view(wl), p[0], p[1], p[2], osc.view(), eps_inf); });
}

constexpr ArgSpec kFbInterband = arg_spec(nullptr, "fb_interband_nk", 3, "wavelength_nm", "n_inf", "ib");
Ref py_fb_interband_nk(PyObject*, Args& a) {
    auto wl_arg = to_array<double>(a, 0, 1);
    // n_inf stands between the two arrays in the signature and is converted there. Both arrays are
    // copied only after the last conversion.
    const double n_inf = to_f64(a, 1);
    auto ib_arg = to_array<double>(a, 2, 2);
    const RealBuf wl = take_copy(wl_arg);
    const OwnedMatrix ib = take_table(ib_arg, a, 2, 4);
    return model_result(wl, [&](Grid w, NkOut o) { fb_interband_nk(w, n_inf, ib.view(), o); });
}

constexpr ArgSpec kFbMetal = arg_spec(nullptr, "fb_metal_nk", 4, "wavelength_nm", "n_inf", "fe", "ib");
Ref py_fb_metal_nk(PyObject*, Args& a) {
    auto wl_arg = to_array<double>(a, 0, 1);
    const double n_inf = to_f64(a, 1);
    auto fe_arg = to_array<double>(a, 2, 1);
    auto ib_arg = to_array<double>(a, 3, 2);
    const RealBuf wl = take_copy(wl_arg);
    const RealBuf fe = take_copy(fe_arg);
    // Tested before ib is copied, so a short fe is reported ahead of a narrow ib. This is a lower
    // bound only: an fe with four values passes and is handed on whole.
    if (fe.size() < 3)
        throw PyError(PyExc_ValueError,
                      "fe needs 3 values (A_fe, B_fe, C_fe), got " + std::to_string(fe.size()));
    const OwnedMatrix ib = take_table(ib_arg, a, 3, 4);
    return model_result(wl, [&](Grid w, NkOut o) { fb_metal_nk(w, n_inf, fe, ib.view(), o); });
}

constexpr ArgSpec kUbf = arg_spec(nullptr, "ubf_nk", 3, "wavelength_nm", "osc", "eps_inf");
Ref py_ubf_nk(PyObject*, Args& a) {
    // Each osc row must have at least 6 columns. The inner lambda captures wl and osc by
    // reference, which is sound because checked_result runs it to the end before osc_model's
    // copies go away.
    return osc_model(a, 6, [](const RealBuf& wl, MatrixView osc, double eps_inf) {
        return checked_result([&] { return ubf_nk(contiguous_view(wl), osc, eps_inf); });
    });
}

constexpr ArgSpec kTaucLorentz =
    arg_spec(nullptr, "tauc_lorentz_nk", 4, "wavelength_nm", "eg", "osc", "eps_inf");
// eg comes before the table, so this cannot use osc_model either. The table is parameter 2 and
// needs at least 3 columns.
Ref py_tauc_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = to_array<double>(a, 0, 1);
    const double eg = to_f64(a, 1);
    auto osc_arg = to_array<double>(a, 2, 2);
    const double eps_inf = to_f64(a, 3);
    const RealBuf wl = take_copy(wl_arg);
    const OwnedMatrix osc = take_table(osc_arg, a, 2, 3);
    return checked_result([&] { return tauc_lorentz_nk(contiguous_view(wl), eg, osc.view(), eps_inf); });
}

constexpr ArgSpec kKonstant = arg_spec(nullptr, "konstant_nk", 3, "wavelength_nm", "n", "k");
// The grid still matters for a constant index, as its length sets the length of the result.
Ref py_konstant_nk(PyObject*, Args& a) {
    return scalar_model<2>(a, [](Grid w, const auto& p, NkOut o) { konstant_nk(w, p[0], p[1], o); });
}

// Only the first three parameters are required. The body supplies 1.0 for a missing n_factor or
// k_factor and passes a missing k_vals on as absent.
constexpr ArgSpec kTable = arg_spec(nullptr, "table_nk", 3, "wavelength_nm", "grid_wl", "n_vals",
                                    "k_vals", "n_factor", "k_factor");
Ref py_table_nk(PyObject*, Args& a) {
    auto wl_arg = to_array<double>(a, 0, 1);
    auto grid_arg = to_array<double>(a, 1, 1);
    auto n_arg = to_array<double>(a, 2, 1);
    auto k_arg = to_opt_array<double>(a, 3, 1);
    const double n_factor = to_f64_or(a, 4, 1.0);
    const double k_factor = to_f64_or(a, 5, 1.0);
    const RealBuf wl = take_copy(wl_arg);
    const RealBuf grid = take_copy(grid_arg);
    const RealBuf n_vals = take_copy(n_arg);
    // Stays empty when k_vals was not given, which the core can tell apart from an array with no
    // elements. A given array is copied last, in signature order.
    std::optional<RealBuf> k_vals;
    if (k_arg) k_vals = take_copy(*k_arg);
    return checked_result([&] {
        std::optional<TableK> k;
        if (k_vals) k = TableK{*k_vals, std::nullopt};
        return table_nk(contiguous_view(wl), grid, n_vals, k, n_factor, k_factor);
    });
}

// ---- mixing rules ------------------------------------------------------------------

// Parameters 0 and 1 are the two phases' index arrays, combined point by point,
// so their lengths must agree. read_numbers converts the parameters after them
// (before any array is copied) into a tuple; rule gets both copies and those
// numbers, in signature order.
template <class ReadNumbers, class Rule>
Ref mix_function(Args& a, ReadNumbers&& read_numbers, Rule&& rule) {
    auto first_arg = to_array<cplx>(a, 0, 1);
    auto second_arg = to_array<cplx>(a, 1, 1);
    // Run after both arrays are converted and before either is copied. Moving it below the copies
    // would let a __float__ change an array already taken, and would change which bad argument is
    // reported first.
    const auto nums = read_numbers();
    const ComplexBuf first = take_copy(first_arg);
    const ComplexBuf second = take_copy(second_arg);
    // There is no broadcasting, so a length of 1 against 5 is refused too. For ema_looyenga with 3
    // and 4 points the text reads "ema_looyenga: n_i and n_h must have the same length, got 3 and
    // 4".
    if (first.size() != second.size())
        throw PyError(PyExc_ValueError, std::string(a.spec->name) + ": " + a.name(0) + " and " + a.name(1) +
                                            " must have the same length, got " +
                                            std::to_string(first.size()) + " and " +
                                            std::to_string(second.size()));
    return complex_result_array(run_without_lock([&] {
        // The tuple is unpacked into trailing arguments: Bruggeman's three numbers give
        // rule(first, second, f, max_iter, tol), and an empty tuple gives rule(first, second). The
        // tuple's element order must therefore match the rule's parameters.
        return std::apply([&](auto... x) { return rule(CplxSpan(first), CplxSpan(second), x...); }, nums);
    }));
}

// The rules whose only number is the fraction f.
template <ComplexBuf (*Rule)(CplxSpan, CplxSpan, double)>
Ref py_fraction_rule(PyObject*, Args& a) {
    // The rule is a template argument, so each one yields its own function with the plain (self,
    // args) shape that the method table needs.
    return mix_function(a, [&] { return std::tuple{to_f64(a, 2)}; }, Rule);
}

constexpr ArgSpec kLichtenecker = arg_spec(nullptr, "ema_lichtenecker", 3, "n_i", "n_h", "f");
constexpr ArgSpec kLooyenga = arg_spec(nullptr, "ema_looyenga", 3, "n_i", "n_h", "f");
constexpr ArgSpec kMaxwellGarnett = arg_spec(nullptr, "ema_maxwell_garnett", 3, "n_i", "n_h", "f");

constexpr ArgSpec kBruggeman =
    arg_spec(nullptr, "ema_bruggeman", 3, "n_i", "n_h", "f", "max_iter", "tol");
// The braces matter: elements of a braced list are evaluated from left to right, so f is converted
// before max_iter and tol. A make_tuple call would leave that order open. The defaults 100 and
// 1e-9 are repeated in the method's signature text and must change together with it.
Ref py_ema_bruggeman(PyObject*, Args& a) {
    return mix_function(
        a, [&] { return std::tuple{to_f64(a, 2), to_u64_or(a, 3, 100), to_f64_or(a, 4, 1e-9)}; },
        ema_bruggeman);
}

constexpr ArgSpec kMoriTanaka = arg_spec(nullptr, "ema_mori_tanaka", 3, "n_i", "n_h", "f", "l");
// The default l is one third, the depolarisation factor of a sphere. It is written out again in
// the signature text below, so the two have to stay equal.
Ref py_ema_mori_tanaka(PyObject*, Args& a) {
    return mix_function(
        a, [&] { return std::tuple{to_f64(a, 2), to_f64_or(a, 3, 0.3333333333333333)}; }, ema_mori_tanaka);
}

constexpr ArgSpec kPowerLaw = arg_spec(nullptr, "ema_power_law", 3, "n_i", "n_h", "f", "alpha");
// Without alpha the exponent is 0.5, the value the signature text also shows.
Ref py_ema_power_law(PyObject*, Args& a) {
    return mix_function(a, [&] { return std::tuple{to_f64(a, 2), to_f64_or(a, 3, 0.5)}; }, ema_power_law);
}

constexpr ArgSpec kRoughness = arg_spec(nullptr, "ema_roughness", 2, "n_bottom", "n_top");
Ref py_ema_roughness(PyObject*, Args& a) {
    // A rough interface is a 50:50 Looyenga mixture, the bottom in the inclusion's place.
    return mix_function(a, [] { return std::tuple{}; },
                        [](CplxSpan bottom, CplxSpan top) { return ema_looyenga(bottom, top, 0.5); });
}

constexpr ArgSpec kEpsToNk = arg_spec(nullptr, "eps_to_nk", 1, "eps");
// Takes a single array, so there is no length to compare. The core returns a plain buffer with no
// way to refuse its input.
Ref py_eps_to_nk(PyObject*, Args& a) {
    auto eps_arg = to_array<cplx>(a, 0, 1);
    const ComplexBuf eps = take_copy(eps_arg);
    return complex_result_array(run_without_lock([&] { return eps_to_nk(eps); }));
}

// ---- registration ----------------------------------------------------------------

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

// Each row ties a Python name to an ArgSpec and a function, and the name is written in both the
// row and the spec, so they must agree. CPython takes the text before the "--" line as the call
// signature shown by help(). Function objects keep pointing at their row, so the table must live
// as long as they do; the null row ends it.
PyMethodDef kMaterialFunctions[] = {
    {"cauchy_nk", CORLITH_FASTCALL(kCauchy, py_cauchy_nk), kCall,
     "cauchy_nk(wavelength_nm, a, b, c)\n--\n\n"
     "Cauchy n(lam) = A + B/lam_um^2 + C/lam_um^4, k = 0."},
    {"cauchy_urbach_nk", CORLITH_FASTCALL(kCauchyUrbach, py_cauchy_urbach_nk), kCall,
     "cauchy_urbach_nk(wavelength_nm, a, b, c, alpha0, eu, lambda_g)\n--\n\n"
     "Cauchy n plus Urbach absorption tail k (alpha0, Eu, lambda_g)."},
    {"sellmeier_nk", CORLITH_FASTCALL(kSellmeier, py_sellmeier_nk), kCall,
     "sellmeier_nk(wavelength_nm, b1, c1, b2, c2, b3, c3)\n--\n\n"
     "Up-to-three-term Sellmeier n (B3 = 0 drops the third term), k = 0."},
    {"sellmeier_urbach_nk", CORLITH_FASTCALL(kSellmeierUrbach, py_sellmeier_urbach_nk), kCall,
     "sellmeier_urbach_nk(wavelength_nm, b1, c1, b2, c2, b3, c3, alpha0, eu, lambda_g)\n--\n\n"
     "Sellmeier n plus Urbach absorption tail k."},
    {"lorentz_nk", CORLITH_FASTCALL(kLorentz, py_lorentz_nk), kCall,
     "lorentz_nk(wavelength_nm, osc, eps_inf)\n--\n\n"
     "Lorentz oscillators: osc rows are (E0, Gamma, f) in eV; returns sqrt(eps)."},
    {"drude_nk", CORLITH_FASTCALL(kDrude, py_drude_nk), kCall,
     "drude_nk(wavelength_nm, omega_p, gamma, eps_inf)\n--\n\n"
     "Drude free-carrier model (omega_p, gamma, eps_inf)."},
    {"drude_lorentz_nk", CORLITH_FASTCALL(kDrudeLorentz, py_drude_lorentz_nk), kCall,
     "drude_lorentz_nk(wavelength_nm, omega_p, gamma_d, eps_inf, osc)\n--\n\n"
     "Combined Drude term plus Lorentz oscillators."},
    {"cody_lorentz_nk", CORLITH_FASTCALL(kCodyLorentz, py_cody_lorentz_nk), kCall,
     "cody_lorentz_nk(wavelength_nm, eg, et, eu, osc, eps_inf)\n--\n\n"
     "Cody-Lorentz model with FFT Kramers-Kronig eps1 (may raise on bad params)."},
    {"fb_interband_nk", CORLITH_FASTCALL(kFbInterband, py_fb_interband_nk), kCall,
     "fb_interband_nk(wavelength_nm, n_inf, ib)\n--\n\n"
     "Forouhi-Bloomer interband terms over n_inf."},
    {"fb_metal_nk", CORLITH_FASTCALL(kFbMetal, py_fb_metal_nk), kCall,
     "fb_metal_nk(wavelength_nm, n_inf, fe, ib)\n--\n\n"
     "Forouhi-Bloomer metal: free-electron term plus interband terms."},
    {"ema_lichtenecker",
     CORLITH_FASTCALL(kLichtenecker, py_fraction_rule<ema_lichtenecker>), kCall,
     "ema_lichtenecker(n_i, n_h, f)\n--\n\n"},
    {"ema_looyenga", CORLITH_FASTCALL(kLooyenga, py_fraction_rule<ema_looyenga>),
     kCall, "ema_looyenga(n_i, n_h, f)\n--\n\n"},
    {"ema_maxwell_garnett",
     CORLITH_FASTCALL(kMaxwellGarnett, py_fraction_rule<ema_maxwell_garnett>),
     kCall, "ema_maxwell_garnett(n_i, n_h, f)\n--\n\n"},
    {"ema_bruggeman", CORLITH_FASTCALL(kBruggeman, py_ema_bruggeman), kCall,
     "ema_bruggeman(n_i, n_h, f, max_iter=100, tol=1e-9)\n--\n\n"
     "Bruggeman symmetric-medium permittivity (Newton-Raphson per point)."},
    {"ema_mori_tanaka", CORLITH_FASTCALL(kMoriTanaka, py_ema_mori_tanaka), kCall,
     "ema_mori_tanaka(n_i, n_h, f, l=0.3333333333333333)\n--\n\n"
     "Mori-Tanaka permittivity for ellipsoidal inclusions (depolarisation l)."},
    {"ema_power_law", CORLITH_FASTCALL(kPowerLaw, py_ema_power_law), kCall,
     "ema_power_law(n_i, n_h, f, alpha=0.5)\n--\n\n"
     "Birchak general power-law permittivity with exponent alpha."},
    {"ema_roughness", CORLITH_FASTCALL(kRoughness, py_ema_roughness), kCall,
     "ema_roughness(n_bottom, n_top)\n--\n\n"
     "50:50 roughness interface (Looyenga at f = 0.5)."},
    {"eps_to_nk", CORLITH_FASTCALL(kEpsToNk, py_eps_to_nk), kCall,
     "eps_to_nk(eps)\n--\n\n"
     "\xe2\x88\x9a\xce\xb5 for an array of permittivities (the EMA composition's final step)."},
    {"ubf_nk", CORLITH_FASTCALL(kUbf, py_ubf_nk), kCall,
     "ubf_nk(wavelength_nm, osc, eps_inf)\n--\n\n"
     "UBF monolog-Lorentz model with FFT-KK eps1 (may raise on bad params)."},
    {"tauc_lorentz_nk", CORLITH_FASTCALL(kTaucLorentz, py_tauc_lorentz_nk), kCall,
     "tauc_lorentz_nk(wavelength_nm, eg, osc, eps_inf)\n--\n\n"
     "Tauc-Lorentz model with FFT-KK eps1 (may raise on bad params)."},
    {"konstant_nk", CORLITH_FASTCALL(kKonstant, py_konstant_nk), kCall,
     "konstant_nk(wavelength_nm, n, k)\n--\n\n"
     "Wavelength-independent n + ik."},
    {"table_nk", CORLITH_FASTCALL(kTable, py_table_nk), kCall,
     "table_nk(wavelength_nm, grid_wl, n_vals, k_vals=None, n_factor=1.0, k_factor=1.0)\n--\n\n"
     "Linear table lookup of (n, k) over a wavelength grid, clamped ends, optional scale factors."},
    {nullptr, nullptr, 0, nullptr},
};

// Reports failure by throwing, which is why it is not called directly from outside but through the
// adapter below.
void materials_exec(PyObject* module) { add_functions(module, kMaterialFunctions); }

}  // namespace
}  // namespace corlith::py

// The adapter turns an exception into the integer status of a module execution step. On a negative
// status, run_register in lib.cpp picks the Python exception up again.
int register_materials(PyObject* module) {
    return corlith::py::module_exec_entry<corlith::py::materials_exec>(module);
}
