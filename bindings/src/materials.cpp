// The _materials submodule: the dispersion models and mixing rules as plain
// array functions. Each call converts its arguments, copies the arrays into
// private buffers, runs one engine core without the interpreter lock and
// returns a new complex128 array holding a copy of the core's values.
#include "shell.hpp"

#include <cstring>
#include <string>

#include "materials/cody_lorentz.hpp"
#include "materials/common.hpp"
#include "materials/ema.hpp"
#include "materials/table.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"

namespace corlith::py {
namespace {

// ---- argument conversion and copies -------------------------------------------------

// An array argument of exact dtype and dimensions. A byte-swapped array has the
// right type number but would be read as garbage, so it is refused like any
// other dtype.
template <class T>
ArrayArg<T> array_arg(const Args& a, std::size_t i, int ndim) {
    ArrayArg<T> arr = to_array<T>(a, i, ndim);
    auto* np_arr = reinterpret_cast<PyArrayObject*>(arr.array.get());
    if (!PyArray_ISNOTSWAPPED(np_arr))
        throw PyError(PyExc_TypeError, std::string("argument '") + a.name(i) + "': expected an array of dtype " +
                                           NpyType<T>::name + " in native byte order");
    return arr;
}

template <class T>
std::optional<ArrayArg<T>> opt_array_arg(const Args& a, std::size_t i, int ndim) {
    if (!a.has(i) || a[i] == Py_None) return std::nullopt;
    return array_arg<T>(a, i, ndim);
}

// Arrays with elements must be one aligned block (C or Fortran order); the
// copy then holds the elements in logical order.
template <class T>
void require_block(const ArrayArg<T>& arr) {
    if (!arr.block_ok()) fault("array must be contiguous (C or Fortran order) and aligned");
}

template <class T>
Buffer<T> copy_vector(const ArrayArg<T>& arr) {
    require_block(arr);
    if (arr.size() > 0 && arr.c_contiguous()) {
        Buffer<T> out(arr.size());
        std::memcpy(out.data(), arr.data, out.size() * sizeof(T));
        return out;
    }
    return arr.copy();
}

RealBuf copy_real_array(const ArrayArg<double>& arr) { return copy_vector(arr); }
ComplexBuf copy_complex_array(const ArrayArg<cplx>& arr) { return copy_vector(arr); }

OwnedMatrix copy_oscillator_matrix(const ArrayArg<double>& arr) {
    require_block(arr);
    OwnedMatrix m;
    m.rows = arr.len(0);
    m.cols = arr.len(1);
    m.data = arr.copy();
    CORLITH_ENSURE(m.data.size() == m.rows * m.cols, "oscillator shape");
    return m;
}

// A matrix whose rows are narrower than the model reads is refused before any
// core sees it.
void require_columns(const OwnedMatrix& m, const char* name, std::size_t need) {
    if (m.rows > 0 && m.cols < need)
        throw PyError(PyExc_ValueError, std::string(name) + " needs an (N, " + std::to_string(need) +
                                            ") array, got (" + std::to_string(m.rows) + ", " +
                                            std::to_string(m.cols) + ")");
}

// The two phases of a mixture are combined point by point, so they must match.
void require_same_length(const char* fn, const char* a_name, const ComplexBuf& a,
                         const char* b_name, const ComplexBuf& b) {
    if (a.size() != b.size())
        throw PyError(PyExc_ValueError, std::string(fn) + ": " + a_name + " and " + b_name +
                                            " must have the same length, got " +
                                            std::to_string(a.size()) + " and " +
                                            std::to_string(b.size()));
}

Ref complex_result_array(const ComplexBuf& values) {
    return copy_array<cplx>(std::span<const cplx>(values.data(), values.size()),
                            {static_cast<Py_ssize_t>(values.size())});
}

Ref complex_result(Result<ComplexBuf>&& r) {
    if (!r) throw PyError(PyExc_ValueError, r.error());
    return complex_result_array(*r);
}

StridedView<double> view(const RealBuf& b) { return contiguous_view(std::span<const double>(b)); }

// A new complex128 result array that a per-wavelength model writes into
// directly (without the lock: no other code can see the array yet).
struct OutArray {
    Ref array;
    NkOut values;
};

OutArray new_result_array(std::size_t n) {
    ensure_numpy();
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    Ref arr = check(PyArray_SimpleNew(1, dims, NPY_CDOUBLE));
    auto* data = static_cast<cplx*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    return OutArray{std::move(arr), NkOut(data, n)};
}

// Evaluates a per-wavelength model over the copied grid into a new array.
template <class Fill>
Ref model_result(const RealBuf& wl, Fill&& fill) {
    OutArray out = new_result_array(wl.size());
    run_without_lock([&] { fill(view(wl), out.values); });
    return std::move(out.array);
}

// The same for the Sellmeier models, whose evaluated curve is then checked.
template <class Fill>
Ref sellmeier_result(const RealBuf& wl, const double* p, Fill&& fill) {
    OutArray out = new_result_array(wl.size());
    auto why = run_without_lock([&] {
        fill(view(wl), out.values);
        return check_sellmeier(view(wl), out.values, p[0], p[1], p[2], p[3], p[4], p[5]);
    });
    if (why) throw PyError(PyExc_ValueError, *why);
    return std::move(out.array);
}

// ---- model functions -------------------------------------------------------------

constexpr ArgSpec kCauchy = arg_spec(nullptr, "cauchy_nk", 4, "wavelength_nm", "a", "b", "c");
Ref py_cauchy_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double p[3] = {to_f64(a, 1), to_f64(a, 2), to_f64(a, 3)};
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    return model_result(wl, [&](StridedView<double> w, NkOut o) { cauchy_nk(w, p[0], p[1], p[2], o); });
}

constexpr ArgSpec kCauchyUrbach = arg_spec(nullptr, "cauchy_urbach_nk", 7, "wavelength_nm", "a", "b",
                                           "c", "alpha0", "eu", "lambda_g");
Ref py_cauchy_urbach_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    double p[6];
    for (int i = 0; i < 6; ++i) p[i] = to_f64(a, i + 1);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    return model_result(wl, [&](StridedView<double> w, NkOut o) {
        cauchy_urbach_nk(w, p[0], p[1], p[2], p[3], p[4], p[5], o);
    });
}

constexpr ArgSpec kSellmeier = arg_spec(nullptr, "sellmeier_nk", 7, "wavelength_nm", "b1", "c1",
                                        "b2", "c2", "b3", "c3");
Ref py_sellmeier_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    double p[6];
    for (int i = 0; i < 6; ++i) p[i] = to_f64(a, i + 1);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    return sellmeier_result(wl, p, [&](StridedView<double> w, NkOut o) {
        sellmeier_nk(w, p[0], p[1], p[2], p[3], p[4], p[5], o);
    });
}

constexpr ArgSpec kSellmeierUrbach =
    arg_spec(nullptr, "sellmeier_urbach_nk", 10, "wavelength_nm", "b1", "c1", "b2", "c2", "b3", "c3",
             "alpha0", "eu", "lambda_g");
Ref py_sellmeier_urbach_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    double p[9];
    for (int i = 0; i < 9; ++i) p[i] = to_f64(a, i + 1);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    return sellmeier_result(wl, p, [&](StridedView<double> w, NkOut o) {
        sellmeier_urbach_nk(w, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], o);
    });
}

constexpr ArgSpec kLorentz = arg_spec(nullptr, "lorentz_nk", 3, "wavelength_nm", "osc", "eps_inf");
Ref py_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    auto osc_arg = array_arg<double>(a, 1, 2);
    const double eps_inf = to_f64(a, 2);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    OwnedMatrix osc = copy_oscillator_matrix(osc_arg);
    osc_arg.array.reset();
    require_columns(osc, "osc", 3);
    return model_result(wl, [&](StridedView<double> w, NkOut o) { lorentz_nk(w, osc.view(), eps_inf, o); });
}

constexpr ArgSpec kDrude = arg_spec(nullptr, "drude_nk", 4, "wavelength_nm", "omega_p", "gamma", "eps_inf");
Ref py_drude_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double p[3] = {to_f64(a, 1), to_f64(a, 2), to_f64(a, 3)};
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    return model_result(wl, [&](StridedView<double> w, NkOut o) { drude_nk(w, p[0], p[1], p[2], o); });
}

constexpr ArgSpec kDrudeLorentz = arg_spec(nullptr, "drude_lorentz_nk", 5, "wavelength_nm", "omega_p",
                                           "gamma_d", "eps_inf", "osc");
Ref py_drude_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double p[3] = {to_f64(a, 1), to_f64(a, 2), to_f64(a, 3)};
    auto osc_arg = array_arg<double>(a, 4, 2);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    OwnedMatrix osc = copy_oscillator_matrix(osc_arg);
    osc_arg.array.reset();
    require_columns(osc, "osc", 3);
    return model_result(wl, [&](StridedView<double> w, NkOut o) {
        drude_lorentz_nk(w, p[0], p[1], p[2], osc.view(), o);
    });
}

constexpr ArgSpec kCodyLorentz = arg_spec(nullptr, "cody_lorentz_nk", 6, "wavelength_nm", "eg", "et",
                                          "eu", "osc", "eps_inf");
Ref py_cody_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double eg = to_f64(a, 1);
    const double et = to_f64(a, 2);
    const double eu = to_f64(a, 3);
    auto osc_arg = array_arg<double>(a, 4, 2);
    const double eps_inf = to_f64(a, 5);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    OwnedMatrix osc = copy_oscillator_matrix(osc_arg);
    osc_arg.array.reset();
    require_columns(osc, "osc", 4);
    auto r = run_without_lock(
        [&] { return cody_lorentz_nk(view(wl), eg, et, eu, osc.view(), eps_inf); });
    return complex_result(std::move(r));
}

constexpr ArgSpec kFbInterband = arg_spec(nullptr, "fb_interband_nk", 3, "wavelength_nm", "n_inf", "ib");
Ref py_fb_interband_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double n_inf = to_f64(a, 1);
    auto ib_arg = array_arg<double>(a, 2, 2);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    OwnedMatrix ib = copy_oscillator_matrix(ib_arg);
    ib_arg.array.reset();
    require_columns(ib, "ib", 4);
    return model_result(wl, [&](StridedView<double> w, NkOut o) { fb_interband_nk(w, n_inf, ib.view(), o); });
}

constexpr ArgSpec kFbMetal = arg_spec(nullptr, "fb_metal_nk", 4, "wavelength_nm", "n_inf", "fe", "ib");
Ref py_fb_metal_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double n_inf = to_f64(a, 1);
    auto fe_arg = array_arg<double>(a, 2, 1);
    auto ib_arg = array_arg<double>(a, 3, 2);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    RealBuf fe = copy_real_array(fe_arg);
    fe_arg.array.reset();
    OwnedMatrix ib = copy_oscillator_matrix(ib_arg);
    ib_arg.array.reset();
    if (fe.size() < 3)
        throw PyError(PyExc_ValueError,
                      "fe needs 3 values (A_fe, B_fe, C_fe), got " + std::to_string(fe.size()));
    require_columns(ib, "ib", 4);
    return model_result(wl, [&](StridedView<double> w, NkOut o) {
        fb_metal_nk(w, n_inf, std::span<const double>(fe), ib.view(), o);
    });
}

constexpr ArgSpec kUbf = arg_spec(nullptr, "ubf_nk", 3, "wavelength_nm", "osc", "eps_inf");
Ref py_ubf_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    auto osc_arg = array_arg<double>(a, 1, 2);
    const double eps_inf = to_f64(a, 2);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    OwnedMatrix osc = copy_oscillator_matrix(osc_arg);
    osc_arg.array.reset();
    require_columns(osc, "osc", 6);
    auto r = run_without_lock([&] { return ubf_nk(view(wl), osc.view(), eps_inf); });
    return complex_result(std::move(r));
}

constexpr ArgSpec kTaucLorentz =
    arg_spec(nullptr, "tauc_lorentz_nk", 4, "wavelength_nm", "eg", "osc", "eps_inf");
Ref py_tauc_lorentz_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double eg = to_f64(a, 1);
    auto osc_arg = array_arg<double>(a, 2, 2);
    const double eps_inf = to_f64(a, 3);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    OwnedMatrix osc = copy_oscillator_matrix(osc_arg);
    osc_arg.array.reset();
    require_columns(osc, "osc", 3);
    auto r = run_without_lock([&] { return tauc_lorentz_nk(view(wl), eg, osc.view(), eps_inf); });
    return complex_result(std::move(r));
}

constexpr ArgSpec kKonstant = arg_spec(nullptr, "konstant_nk", 3, "wavelength_nm", "n", "k");
Ref py_konstant_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    const double n = to_f64(a, 1);
    const double k = to_f64(a, 2);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    return model_result(wl, [&](StridedView<double> w, NkOut o) { konstant_nk(w, n, k, o); });
}

constexpr ArgSpec kTable = arg_spec(nullptr, "table_nk", 3, "wavelength_nm", "grid_wl", "n_vals",
                                    "k_vals", "n_factor", "k_factor");
Ref py_table_nk(PyObject*, Args& a) {
    auto wl_arg = array_arg<double>(a, 0, 1);
    auto grid_arg = array_arg<double>(a, 1, 1);
    auto n_arg = array_arg<double>(a, 2, 1);
    auto k_arg = opt_array_arg<double>(a, 3, 1);
    const double n_factor = to_f64_or(a, 4, 1.0);
    const double k_factor = to_f64_or(a, 5, 1.0);
    RealBuf wl = copy_real_array(wl_arg);
    wl_arg.array.reset();
    RealBuf grid = copy_real_array(grid_arg);
    grid_arg.array.reset();
    RealBuf n_vals = copy_real_array(n_arg);
    n_arg.array.reset();
    std::optional<RealBuf> k_vals;
    if (k_arg) {
        k_vals = copy_real_array(*k_arg);
        k_arg->array.reset();
    }
    auto r = run_without_lock([&] {
        std::optional<TableK> k;
        if (k_vals) k = TableK{std::span<const double>(*k_vals), std::nullopt};
        return table_nk(view(wl), grid, n_vals, k, n_factor, k_factor);
    });
    return complex_result(std::move(r));
}

// ---- mixing rules ------------------------------------------------------------------

struct Phases {
    ComplexBuf a;
    ComplexBuf b;
};

// Converts the two index arrays (parameters 0 and 1), then the fraction when
// the rule takes one, and copies them; conversion order follows the signature.
Phases read_phases(const char* fn, Args& a, double* f) {
    auto a_arg = array_arg<cplx>(a, 0, 1);
    auto b_arg = array_arg<cplx>(a, 1, 1);
    if (f) *f = to_f64(a, 2);
    Phases p;
    p.a = copy_complex_array(a_arg);
    a_arg.array.reset();
    p.b = copy_complex_array(b_arg);
    b_arg.array.reset();
    require_same_length(fn, a.name(0), p.a, a.name(1), p.b);
    return p;
}

template <const char* Fn, ComplexBuf (*Rule)(CplxSpan, CplxSpan, double)>
Ref py_simple_rule(PyObject*, Args& a) {
    double f = 0.0;
    Phases p = read_phases(Fn, a, &f);
    ComplexBuf r = run_without_lock([&] { return Rule(p.a, p.b, f); });
    return complex_result_array(r);
}

constexpr char kLichteneckerName[] = "ema_lichtenecker";
constexpr char kLooyengaName[] = "ema_looyenga";
constexpr char kMaxwellGarnettName[] = "ema_maxwell_garnett";
constexpr ArgSpec kLichtenecker = arg_spec(nullptr, kLichteneckerName, 3, "n_i", "n_h", "f");
constexpr ArgSpec kLooyenga = arg_spec(nullptr, kLooyengaName, 3, "n_i", "n_h", "f");
constexpr ArgSpec kMaxwellGarnett = arg_spec(nullptr, kMaxwellGarnettName, 3, "n_i", "n_h", "f");

constexpr ArgSpec kBruggeman =
    arg_spec(nullptr, "ema_bruggeman", 3, "n_i", "n_h", "f", "max_iter", "tol");
Ref py_ema_bruggeman(PyObject*, Args& a) {
    auto i_arg = array_arg<cplx>(a, 0, 1);
    auto h_arg = array_arg<cplx>(a, 1, 1);
    const double f = to_f64(a, 2);
    const std::uint64_t max_iter = to_u64_or(a, 3, 100);
    const double tol = to_f64_or(a, 4, 1e-9);
    ComplexBuf n_i = copy_complex_array(i_arg);
    i_arg.array.reset();
    ComplexBuf n_h = copy_complex_array(h_arg);
    h_arg.array.reset();
    require_same_length("ema_bruggeman", "n_i", n_i, "n_h", n_h);
    ComplexBuf r = run_without_lock([&] { return ema_bruggeman(n_i, n_h, f, max_iter, tol); });
    return complex_result_array(r);
}

constexpr ArgSpec kMoriTanaka = arg_spec(nullptr, "ema_mori_tanaka", 3, "n_i", "n_h", "f", "l");
Ref py_ema_mori_tanaka(PyObject*, Args& a) {
    auto i_arg = array_arg<cplx>(a, 0, 1);
    auto h_arg = array_arg<cplx>(a, 1, 1);
    const double f = to_f64(a, 2);
    const double l = to_f64_or(a, 3, 0.3333333333333333);
    ComplexBuf n_i = copy_complex_array(i_arg);
    i_arg.array.reset();
    ComplexBuf n_h = copy_complex_array(h_arg);
    h_arg.array.reset();
    require_same_length("ema_mori_tanaka", "n_i", n_i, "n_h", n_h);
    ComplexBuf r = run_without_lock([&] { return ema_mori_tanaka(n_i, n_h, f, l); });
    return complex_result_array(r);
}

constexpr ArgSpec kPowerLaw = arg_spec(nullptr, "ema_power_law", 3, "n_i", "n_h", "f", "alpha");
Ref py_ema_power_law(PyObject*, Args& a) {
    auto i_arg = array_arg<cplx>(a, 0, 1);
    auto h_arg = array_arg<cplx>(a, 1, 1);
    const double f = to_f64(a, 2);
    const double alpha = to_f64_or(a, 3, 0.5);
    ComplexBuf n_i = copy_complex_array(i_arg);
    i_arg.array.reset();
    ComplexBuf n_h = copy_complex_array(h_arg);
    h_arg.array.reset();
    require_same_length("ema_power_law", "n_i", n_i, "n_h", n_h);
    ComplexBuf r = run_without_lock([&] { return ema_power_law(n_i, n_h, f, alpha); });
    return complex_result_array(r);
}

constexpr ArgSpec kRoughness = arg_spec(nullptr, "ema_roughness", 2, "n_bottom", "n_top");
Ref py_ema_roughness(PyObject*, Args& a) {
    Phases p = read_phases("ema_roughness", a, nullptr);
    ComplexBuf r = run_without_lock([&] { return ema_looyenga(p.a, p.b, 0.5); });
    return complex_result_array(r);
}

constexpr ArgSpec kEpsToNk = arg_spec(nullptr, "eps_to_nk", 1, "eps");
Ref py_eps_to_nk(PyObject*, Args& a) {
    auto e_arg = array_arg<cplx>(a, 0, 1);
    ComplexBuf eps = copy_complex_array(e_arg);
    e_arg.array.reset();
    NkArray r = run_without_lock([&] { return eps_to_nk(eps); });
    return complex_result_array(r);
}

// ---- registration ----------------------------------------------------------------

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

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
     CORLITH_FASTCALL(kLichtenecker, (py_simple_rule<kLichteneckerName, ema_lichtenecker>)), kCall,
     "ema_lichtenecker(n_i, n_h, f)\n--\n\n"},
    {"ema_looyenga", CORLITH_FASTCALL(kLooyenga, (py_simple_rule<kLooyengaName, ema_looyenga>)),
     kCall, "ema_looyenga(n_i, n_h, f)\n--\n\n"},
    {"ema_maxwell_garnett",
     CORLITH_FASTCALL(kMaxwellGarnett, (py_simple_rule<kMaxwellGarnettName, ema_maxwell_garnett>)),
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

void materials_exec(PyObject* module) { add_functions(module, kMaterialFunctions); }

}  // namespace
}  // namespace corlith::py

int register_materials(PyObject* module) {
    return corlith::py::module_exec_entry<corlith::py::materials_exec>(module);
}
