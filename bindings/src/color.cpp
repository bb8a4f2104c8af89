// `_color`: batch colour-space conversions, chromatic adaptation, colour
// differences, CIE table documents, spectral integration to sRGB and
// PhotometryEngine. Every function keeps the interpreter lock for its whole
// call; only the colour differences fan out to the pool, on plain buffers.
#include <cstring>
#include <span>
#include <string>

#include "shell.hpp"

#include "color/bradford.hpp"
#include "color/convert.hpp"
#include "color/metrics.hpp"
#include "color/photometry.hpp"
#include "color/spectral_srgb.hpp"
#include "color/tables.hpp"

namespace corlith::py {

namespace {

using color::Row2;
using color::Row3;

// ---------------------------------------------------------------------------
// Batch arrays
// ---------------------------------------------------------------------------

// The rows of an accepted (N, K) float64 array, read in place. A misaligned
// (but contiguous) buffer is read through an aligned private copy instead.
template <std::size_t K>
struct RowsIn {
    const std::array<double, K>* rows = nullptr;
    std::size_t n = 0;
    RealBuf aligned_copy;
    std::span<const std::array<double, K>> span() const { return {rows, n}; }
};

inline std::ptrdiff_t element_stride(Py_ssize_t bytes) {
    // A byte stride that is not a whole number of elements is never contiguous.
    return bytes % static_cast<Py_ssize_t>(sizeof(double)) == 0 ? bytes / static_cast<Py_ssize_t>(sizeof(double))
                                                                : PTRDIFF_MIN;
}

template <std::size_t K>
RowsIn<K> rows_input(const ArrayArg<double>& arr) {
    RowsIn<K> in;
    in.n = arr.len(0);
    if (auto err = color::check_rows(K, in.n, arr.len(1), element_stride(arr.strides[0]),
                                     element_stride(arr.strides[1])))
        throw PyError(PyExc_ValueError, *err);
    if (in.n == 0) return in;
    if (reinterpret_cast<std::uintptr_t>(arr.data) % alignof(double) != 0) {
        in.aligned_copy.resize(K * in.n);
        std::memcpy(in.aligned_copy.data(), arr.data, K * in.n * sizeof(double));
        in.rows = reinterpret_cast<const std::array<double, K>*>(in.aligned_copy.data());
    } else {
        in.rows = reinterpret_cast<const std::array<double, K>*>(arr.data);
    }
    return in;
}

// A new zero-filled (N, K) float64 array and its rows, written by the caller.
template <std::size_t K>
std::pair<Ref, std::span<std::array<double, K>>> rows_output(std::size_t n) {
    ensure_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(K)};
    Ref arr = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
    if (!arr) {
        PyErr_Clear();  // NumPy's own error gives way to the fault
        throw Fault("failed to create the result array");
    }
    auto* data = reinterpret_cast<std::array<double, K>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    return {std::move(arr), std::span<std::array<double, K>>(data, n)};
}

// One-dimensional float64 arguments must be one run of values (or hold fewer
// than two); read in place, or through an aligned copy.
struct ValuesIn {
    const double* data = nullptr;
    std::size_t n = 0;
    RealBuf aligned_copy;
    std::span<const double> span() const { return {data, n}; }
};

ValuesIn values_input(const ArrayArg<double>& arr) {
    ValuesIn v;
    v.n = arr.len(0);
    if (v.n >= 2 && arr.strides[0] != static_cast<Py_ssize_t>(sizeof(double)))
        throw PyError(PyExc_ValueError, "Input array must be C-contiguous.");
    if (v.n == 0) return v;
    if (reinterpret_cast<std::uintptr_t>(arr.data) % alignof(double) != 0) {
        v.aligned_copy.resize(v.n);
        std::memcpy(v.aligned_copy.data(), arr.data, v.n * sizeof(double));
        v.data = v.aligned_copy.data();
    } else {
        v.data = reinterpret_cast<const double*>(arr.data);
    }
    return v;
}

// A white triple: any sequence of exactly three numbers (a str is refused).
Row3 float_triple(const Args& a, std::size_t i) {
    PyObject* o = a[i];
    if (PyUnicode_Check(o) || !PySequence_Check(o)) throw argument_error(a.name(i), type_mismatch(o, "Sequence"));
    Py_ssize_t len = PySequence_Size(o);
    if (len < 0) throw argument_error(a.name(i), PyError::fetch());
    if (len != 3)
        throw PyError(PyExc_ValueError, "expected a sequence of length 3 (got " + std::to_string(len) + ")");
    Row3 out;
    for (Py_ssize_t k = 0; k < 3; ++k) {
        try {
            Ref item = check(PySequence_GetItem(o, k));
            out[static_cast<std::size_t>(k)] = as_f64(item.get());
        } catch (PyError& e) {
            throw argument_error(a.name(i), std::move(e));
        }
    }
    return out;
}

// The optional `illuminant` of the CIE conversions: D65 when absent or None.
Row3 white_or_d65(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return color::REF_WHITE_D65;
    return float_triple(a, i);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

using Conv3 = void (*)(std::span<const Row3>, std::span<Row3>);
using Conv3White = void (*)(std::span<const Row3>, const Row3&, std::span<Row3>);
using Conv3Clip = void (*)(std::span<const Row3>, bool, std::span<Row3>);

template <Conv3 Fn>
Ref conv3(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    auto in = rows_input<3>(arr);
    auto [out, rows] = rows_output<3>(in.n);
    Fn(in.span(), rows);
    return std::move(out);
}

template <Conv3White Fn>
Ref conv3_white(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    Row3 white = white_or_d65(a, 1);
    auto in = rows_input<3>(arr);
    auto [out, rows] = rows_output<3>(in.n);
    Fn(in.span(), white, rows);
    return std::move(out);
}

template <Conv3Clip Fn>
Ref conv3_clip(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    bool clip = to_bool_or(a, 1, true);
    auto in = rows_input<3>(arr);
    auto [out, rows] = rows_output<3>(in.n);
    Fn(in.span(), clip, rows);
    return std::move(out);
}

Ref xyz_to_ucs_uv_body(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    auto in = rows_input<3>(arr);
    auto [out, rows] = rows_output<2>(in.n);
    color::xyz_to_ucs_uv(in.span(), rows);
    return std::move(out);
}

template <void (*Fn)(std::span<const Row2>, std::span<Row2>)>
Ref conv2(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    auto in = rows_input<2>(arr);
    auto [out, rows] = rows_output<2>(in.n);
    Fn(in.span(), rows);
    return std::move(out);
}

Ref set_strict_ieee_body(PyObject*, Args& a) {
    if (a.has(0)) (void)to_bool(a, 0);
    return none();
}

// ---------------------------------------------------------------------------
// Chromatic adaptation
// ---------------------------------------------------------------------------

Ref von_kries_body(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    Row3 src = float_triple(a, 1);
    Row3 dst = float_triple(a, 2);
    bool clip = to_bool_or(a, 3, true);
    auto in = rows_input<3>(arr);
    auto [out, rows] = rows_output<3>(in.n);
    color::bradford_adapt(in.span(), src, dst, clip, rows);
    return std::move(out);
}

Ref calc_transform_matrix_body(PyObject*, Args& a) {
    Row3 src = float_triple(a, 0);
    Row3 dst = float_triple(a, 1);
    color::Mat3 m = color::bradford_row_matrix(src, dst);
    RealBuf buf(9);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) buf[3 * i + j] = m[i][j];
    return take_array<double>(std::move(buf), {3, 3});
}

Ref white_point_uv1960_body(PyObject*, Args& a) {
    Row3 w = float_triple(a, 0);
    Row2 uv = color::uv1960(w);
    return new_tuple({to_py(uv[0]), to_py(uv[1])});
}

// ---------------------------------------------------------------------------
// Colour differences
// ---------------------------------------------------------------------------

Ref delta_e_run(const ArrayArg<double>& lab1, const ArrayArg<double>& lab2, color::DeltaE formula,
                const color::DeltaEWeights& w) {
    auto in1 = rows_input<3>(lab1);
    auto in2 = rows_input<3>(lab2);
    auto ok = color::check_broadcast(in1.n, in2.n);
    if (!ok) throw PyError(PyExc_ValueError, ok.error());
    RealBuf values = color::broadcast_delta_e(in1.span(), in2.span(), formula, w);
    return take_array<double>(std::move(values));
}

Ref delta_e_2000_body(PyObject*, Args& a) {
    auto lab1 = to_array<double>(a, 0, 2);
    auto lab2 = to_array<double>(a, 1, 2);
    color::DeltaEWeights w;
    w.ciede2000.k_l = to_f64_or(a, 2, 1.0);
    w.ciede2000.k_c = to_f64_or(a, 3, 1.0);
    w.ciede2000.k_h = to_f64_or(a, 4, 1.0);
    if (to_bool_or(a, 5, false)) w.ciede2000 = color::CIEDE2000_TEXTILES;
    return delta_e_run(lab1, lab2, color::DeltaE::Ciede2000, w);
}

Ref delta_e_1976_body(PyObject*, Args& a) {
    auto lab1 = to_array<double>(a, 0, 2);
    auto lab2 = to_array<double>(a, 1, 2);
    return delta_e_run(lab1, lab2, color::DeltaE::Cie76, {});
}

Ref delta_e_1994_body(PyObject*, Args& a) {
    auto lab1 = to_array<double>(a, 0, 2);
    auto lab2 = to_array<double>(a, 1, 2);
    color::DeltaEWeights w;
    w.cie94 = to_bool_or(a, 2, false) ? color::CIE94_TEXTILES : color::CIE94_GRAPHIC_ARTS;
    return delta_e_run(lab1, lab2, color::DeltaE::Cie94, w);
}

Ref delta_e_cmc_body(PyObject*, Args& a) {
    auto lab1 = to_array<double>(a, 0, 2);
    auto lab2 = to_array<double>(a, 1, 2);
    color::DeltaEWeights w;
    w.cmc.l = to_f64_or(a, 2, 2.0);
    w.cmc.c = to_f64_or(a, 3, 1.0);
    return delta_e_run(lab1, lab2, color::DeltaE::Cmc, w);
}

Ref delta_e_din99_body(PyObject*, Args& a) {
    auto lab1 = to_array<double>(a, 0, 2);
    auto lab2 = to_array<double>(a, 1, 2);
    color::DeltaEWeights w;
    w.din99 = to_bool_or(a, 2, false) ? color::DIN99_TEXTILES : color::Din99Weights{};
    return delta_e_run(lab1, lab2, color::DeltaE::Din99, w);
}

// ---------------------------------------------------------------------------
// Spectral integration and CIE table documents
// ---------------------------------------------------------------------------

Ref spectral_to_srgb_body(PyObject*, Args& a) {
    auto spd = to_array<double>(a, 0, 1);
    auto cmfs = to_array<double>(a, 1, 2);
    auto illum = to_array<double>(a, 2, 1);
    double interval = to_f64(a, 3);
    bool adapt = to_bool_or(a, 4, true);
    auto spd_in = values_input(spd);
    auto cmf_in = rows_input<3>(cmfs);
    auto illum_in = values_input(illum);
    auto rgb = value_or_raise(
        color::spectral_to_srgb(spd_in.span(), cmf_in.span(), illum_in.span(), interval, adapt));
    RealBuf buf(rgb.begin(), rgb.end());
    return take_array<double>(std::move(buf));
}

Ref column_array(const std::vector<double>& values) {
    return take_array<double>(RealBuf(values.begin(), values.end()));
}

Ref parse_cie_tables_body(PyObject*, Args& a) {
    std::string text = to_str(a, 0);
    auto table = value_or_raise(color::parse_cie_tables(text));
    Ref dict = new_dict();
    for (const auto& col : table) dict_set(dict.get(), col.name, column_array(col.values));
    return dict;
}

// Lower-cases through the interpreter's own str.lower, so a column name folds
// exactly as Python folds it (the lock is held for the whole call).
std::string python_lower(std::string_view s) {
    Ref text = check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    Ref lowered = check(PyObject_CallMethod(text.get(), "lower", nullptr));
    return as_str(lowered.get());
}

Ref cie_xyz_triplet_body(PyObject*, Args& a) {
    std::string text = to_str(a, 0);
    auto table = value_or_raise(color::parse_cie_tables(text));
    const color::CieColumn* lambda = nullptr;
    for (const auto& col : table)
        if (col.name == "lambda") lambda = &col;
    if (!lambda) throw PyError(PyExc_ValueError, "CIE table: no 'lambda' column for the XYZ triplet.");
    auto names = value_or_raise(color::xyz_column_names(table, python_lower));
    std::vector<Ref> items{column_array(lambda->values)};
    for (const auto& name : names)
        for (const auto& col : table)
            if (col.name == name) {
                items.push_back(column_array(col.values));
                break;
            }
    return new_tuple(std::move(items));
}

// ---------------------------------------------------------------------------
// PhotometryEngine
// ---------------------------------------------------------------------------

extern PyClass<color::PhotometryEngine> kPhotometryClass;

constexpr ArgSpec kPhotoNewArgs = arg_spec("PhotometryEngine", "__new__", 2, "v_photopic", "v_scotopic", "km_p", "km_s");
constexpr ArgSpec kFluxArgs = arg_spec("PhotometryEngine", "calculate_flux", 1, "spd", "vision", "m", "interval");
constexpr ArgSpec kSpRatioArgs = arg_spec("PhotometryEngine", "calculate_sp_ratio", 2, "spd", "interval");

Ref photometry_new(PyTypeObject* type, Args& a) {
    auto vp = to_array<double>(a, 0, 1);
    auto vs = to_array<double>(a, 1, 1);
    double km_p = to_f64_or(a, 2, color::KM_PHOTOPIC);
    double km_s = to_f64_or(a, 3, color::KM_SCOTOPIC);
    auto vp_in = values_input(vp);
    auto vs_in = values_input(vs);
    auto engine = value_or_raise(color::make_photometry_engine(vp_in.span(), vs_in.span(), km_p, km_s));
    return kPhotometryClass.make(std::move(engine), type);
}

Ref photometry_flux(PyObject* self, Args& a) {
    auto engine = kPhotometryClass.shared(self);
    auto spd = to_array<double>(a, 0, 1);
    std::string vision = to_str_or(a, 1, "photopic");
    double m = to_f64_or(a, 2, 1.0);
    double interval = to_f64_or(a, 3, 1.0);
    auto mode = value_or_raise(color::parse_vision(vision));
    auto spd_in = values_input(spd);
    return to_py(color::calculate_flux(*engine, spd_in.span(), mode, m, interval));
}

Ref photometry_sp_ratio(PyObject* self, Args& a) {
    auto engine = kPhotometryClass.shared(self);
    auto spd = to_array<double>(a, 0, 1);
    double interval = to_f64(a, 1);
    auto spd_in = values_input(spd);
    return to_py(color::calculate_sp_ratio(*engine, spd_in.span(), interval));
}

PyMethodDef kPhotometryMethods[] = {
    {"calculate_flux", CORLITH_FASTCALL(kFluxArgs, photometry_flux), METH_FASTCALL | METH_KEYWORDS,
     "calculate_flux($self, spd, vision=\"photopic\", m=1.0, interval=1.0)\n--\n\n"
     "`vision` is one of \"photopic\", \"scotopic\", \"mesopic\".\n"
     "`m` is the mesopic adaptation factor (1 = photopic, 0 = scotopic)."},
    {"calculate_sp_ratio", CORLITH_FASTCALL(kSpRatioArgs, photometry_sp_ratio), METH_FASTCALL | METH_KEYWORDS,
     "calculate_sp_ratio($self, spd, interval)\n--\n\n"
     "Scotopic-to-photopic flux ratio of an SPD (0.0 when photopic flux vanishes)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kPhotometrySlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kPhotoNewArgs, photometry_new>)},
    {0, nullptr},
};

PyClass<color::PhotometryEngine> kPhotometryClass{
    "PhotometryEngine",
    "PhotometryEngine(v_photopic, v_scotopic, km_p=683.002, km_s=1700.05)\n--\n\n"
    "Photometry engine holding V-lambda and V-prime curves plus efficacy constants.\n"
    "\n"
    "Construct with photopic/scotopic luminous-efficiency vectors (and optional\n"
    "`km_p`/`km_s` efficacies in lm/W), then integrate SPDs to luminous flux.",
    ClassKind::Plain,
    kPhotometrySlots,
    kPhotometryMethods,
    nullptr,
};

// ---------------------------------------------------------------------------
// The function table, in registration order
// ---------------------------------------------------------------------------

#define COLOR_SPEC(var, fname, req, ...) constexpr ArgSpec var = arg_spec(nullptr, fname, req, __VA_ARGS__)
COLOR_SPEC(kSrgbToXyz, "sRGB_to_XYZ", 1, "rgb", "clip");
COLOR_SPEC(kXyzToSrgb, "XYZ_to_sRGB", 1, "xyz", "clip");
COLOR_SPEC(kXyzToLab, "XYZ_to_Lab", 1, "xyz", "illuminant");
COLOR_SPEC(kLabToXyz, "Lab_to_XYZ", 1, "lab", "illuminant");
COLOR_SPEC(kSrgbToLab, "sRGB_to_Lab", 1, "srgb");
COLOR_SPEC(kLabToSrgb, "Lab_to_sRGB", 1, "lab");
COLOR_SPEC(kSrgbToLch, "sRGB_to_LCHab", 1, "srgb");
COLOR_SPEC(kLchToSrgb, "LCHab_to_sRGB", 1, "lch");
COLOR_SPEC(kSrgbToLuv, "sRGB_to_Luv", 1, "srgb");
COLOR_SPEC(kLuvToSrgb, "Luv_to_sRGB", 1, "luv");
COLOR_SPEC(kSrgbToXyy, "sRGB_to_xyY", 1, "srgb");
COLOR_SPEC(kXyyToSrgb, "xyY_to_sRGB", 1, "xyy");
COLOR_SPEC(kClipAbsolute, "clip_absolute", 1, "rgb");
COLOR_SPEC(kStrictIeee, "set_strict_ieee", 0, "enabled");
COLOR_SPEC(kXyzToXyy, "XYZ_to_xyY", 1, "xyz");
COLOR_SPEC(kXyyToXyz, "xyY_to_XYZ", 1, "xyy");
COLOR_SPEC(kLabToLch, "Lab_to_LCHab", 1, "lab");
COLOR_SPEC(kLchToLab, "LCHab_to_Lab", 1, "lch");
COLOR_SPEC(kXyzToLuv, "XYZ_to_Luv", 1, "xyz", "illuminant");
COLOR_SPEC(kLuvToXyz, "Luv_to_XYZ", 1, "luv", "illuminant");
COLOR_SPEC(kXyzToOklab, "XYZ_to_Oklab", 1, "xyz");
COLOR_SPEC(kOklabToXyz, "Oklab_to_XYZ", 1, "lab");
COLOR_SPEC(kSrgbToOklab, "sRGB_to_Oklab", 1, "rgb");
COLOR_SPEC(kOklabToSrgb, "Oklab_to_sRGB", 1, "lab");
COLOR_SPEC(kWhiteUv, "white_point_uv1960", 1, "illuminant");
COLOR_SPEC(kXyzToUvw, "XYZ_to_UVW", 1, "xyz", "illuminant");
COLOR_SPEC(kUvwToXyz, "UVW_to_XYZ", 1, "uvw", "illuminant");
COLOR_SPEC(kXyzToUcs, "XYZ_to_UCS", 1, "xyz");
COLOR_SPEC(kUcsToXyz, "UCS_to_XYZ", 1, "ucs");
COLOR_SPEC(kXyzToUcsUv, "XYZ_to_UCS_uv", 1, "xyz");
COLOR_SPEC(kLuvUvToXy, "Luv_uv_to_xy", 1, "uvp");
COLOR_SPEC(kUcsUvToXy, "UCS_uv_to_xy", 1, "uv");
COLOR_SPEC(kVonKries, "chromatic_adaptation_VonKries", 3, "xyz", "src_white", "dst_white", "clip_negative");
COLOR_SPEC(kTransform, "calc_transform_matrix", 2, "src_white", "dst_white");
COLOR_SPEC(kDe2000, "delta_E_CIE2000", 2, "lab1", "lab2", "k_L", "k_C", "k_H", "textiles");
COLOR_SPEC(kDe1976, "delta_E_CIE1976", 2, "lab1", "lab2");
COLOR_SPEC(kDe1994, "delta_E_CIE1994", 2, "lab1", "lab2", "textiles");
COLOR_SPEC(kDeCmc, "delta_E_CMC", 2, "lab1", "lab2", "pl", "pc");
COLOR_SPEC(kDeDin99, "delta_E_DIN99", 2, "lab1", "lab2", "textiles");
COLOR_SPEC(kSpectral, "spectral_to_sRGB", 4, "spd", "cmfs", "illum", "interval", "apply_adaptation");
COLOR_SPEC(kParseCie, "parse_cie_tables", 1, "text");
COLOR_SPEC(kCieTriplet, "cie_xyz_triplet", 1, "text");
#undef COLOR_SPEC

#define COLOR_FN(name, spec, body, doc) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef kColorFunctions[] = {
    COLOR_FN("sRGB_to_XYZ", kSrgbToXyz, conv3_clip<color::srgb_to_xyz>,
             "sRGB_to_XYZ(rgb, clip=True)\n--\n\n"
             "Batch sRGB (gamma-encoded, N\xc3\x97" "3) to CIE XYZ. `clip` clamps inputs to [0, 1] first (default true)."),
    COLOR_FN("XYZ_to_sRGB", kXyzToSrgb, conv3_clip<color::xyz_to_srgb>,
             "XYZ_to_sRGB(xyz, clip=True)\n--\n\n"
             "Batch CIE XYZ to sRGB (gamma-encoded). `clip` clamps linear RGB to [0, 1] first (default true)."),
    COLOR_FN("XYZ_to_Lab", kXyzToLab, conv3_white<color::xyz_to_lab>,
             "XYZ_to_Lab(xyz, illuminant=None)\n--\n\n"
             "Batch CIE XYZ to CIELAB. `illuminant` reference white, defaults to D65."),
    COLOR_FN("Lab_to_XYZ", kLabToXyz, conv3_white<color::lab_to_xyz>,
             "Lab_to_XYZ(lab, illuminant=None)\n--\n\n"
             "Batch CIELAB to CIE XYZ. `illuminant` reference white, defaults to D65."),
    COLOR_FN("sRGB_to_Lab", kSrgbToLab, conv3<color::srgb_to_lab>,
             "sRGB_to_Lab(srgb)\n--\n\nConvenience pipeline sRGB to CIELAB (D65) via XYZ."),
    COLOR_FN("Lab_to_sRGB", kLabToSrgb, conv3<color::lab_to_srgb>,
             "Lab_to_sRGB(lab)\n--\n\nConvenience pipeline CIELAB (D65) to sRGB via XYZ, clipped."),
    COLOR_FN("sRGB_to_LCHab", kSrgbToLch, conv3<color::srgb_to_lchab>,
             "sRGB_to_LCHab(srgb)\n--\n\nConvenience pipeline sRGB to cylindrical CIELCh (D65): [L, C, h-deg]."),
    COLOR_FN("LCHab_to_sRGB", kLchToSrgb, conv3<color::lchab_to_srgb>,
             "LCHab_to_sRGB(lch)\n--\n\nConvenience pipeline cylindrical CIELCh (D65) to sRGB, clipped."),
    COLOR_FN("sRGB_to_Luv", kSrgbToLuv, conv3<color::srgb_to_luv>,
             "sRGB_to_Luv(srgb)\n--\n\nConvenience pipeline sRGB to CIELUV (D65) via XYZ."),
    COLOR_FN("Luv_to_sRGB", kLuvToSrgb, conv3<color::luv_to_srgb>,
             "Luv_to_sRGB(luv)\n--\n\nConvenience pipeline CIELUV (D65) to sRGB, clipped."),
    COLOR_FN("sRGB_to_xyY", kSrgbToXyy, conv3<color::srgb_to_xyy>,
             "sRGB_to_xyY(srgb)\n--\n\nConvenience pipeline sRGB to xyY chromaticity (D65): [x, y, Y]."),
    COLOR_FN("xyY_to_sRGB", kXyyToSrgb, conv3<color::xyy_to_srgb>,
             "xyY_to_sRGB(xyy)\n--\n\nConvenience pipeline xyY chromaticity (D65) to sRGB, clipped."),
    COLOR_FN("clip_absolute", kClipAbsolute, conv3<color::clip_absolute>,
             "clip_absolute(rgb)\n--\n\nClamp every channel of an RGB batch into [0, 1] (gamut clip)."),
    COLOR_FN("set_strict_ieee", kStrictIeee, set_strict_ieee_body,
             "set_strict_ieee(enabled=True)\n--\n\n"
             "Does nothing; kept for interface compatibility. The engine always computes in strict IEEE arithmetic."),
    COLOR_FN("XYZ_to_xyY", kXyzToXyy, conv3<color::xyz_to_xyy>,
             "XYZ_to_xyY(xyz)\n--\n\nCIE XYZ to xyY chromaticity: [x, y, Y]. Black maps to zeros."),
    COLOR_FN("xyY_to_XYZ", kXyyToXyz, conv3<color::xyy_to_xyz>,
             "xyY_to_XYZ(xyy)\n--\n\nxyY chromaticity back to CIE XYZ."),
    COLOR_FN("Lab_to_LCHab", kLabToLch, conv3<color::lab_to_lchab>,
             "Lab_to_LCHab(lab)\n--\n\nCIELAB to cylindrical CIELCh: [L, C, h] with hue in [0, 360) degrees."),
    COLOR_FN("LCHab_to_Lab", kLchToLab, conv3<color::lchab_to_lab>,
             "LCHab_to_Lab(lch)\n--\n\nCylindrical CIELCh back to CIELAB."),
    COLOR_FN("XYZ_to_Luv", kXyzToLuv, conv3_white<color::xyz_to_luv>,
             "XYZ_to_Luv(xyz, illuminant=None)\n--\n\n"
             "CIE XYZ to CIELUV. `illuminant` reference white, defaults to D65."),
    COLOR_FN("Luv_to_XYZ", kLuvToXyz, conv3_white<color::luv_to_xyz>,
             "Luv_to_XYZ(luv, illuminant=None)\n--\n\n"
             "CIELUV back to CIE XYZ. `illuminant` reference white, defaults to D65."),
    COLOR_FN("XYZ_to_Oklab", kXyzToOklab, conv3<color::xyz_to_oklab>,
             "XYZ_to_Oklab(xyz)\n--\n\nCIE XYZ to Oklab (direct cone-response matrices)."),
    COLOR_FN("Oklab_to_XYZ", kOklabToXyz, conv3<color::oklab_to_xyz>,
             "Oklab_to_XYZ(lab)\n--\n\nOklab back to CIE XYZ."),
    COLOR_FN("sRGB_to_Oklab", kSrgbToOklab, conv3<color::srgb_to_oklab>,
             "sRGB_to_Oklab(rgb)\n--\n\nsRGB to Oklab via the legacy sRGB matrices."),
    COLOR_FN("Oklab_to_sRGB", kOklabToSrgb, conv3<color::oklab_to_srgb>,
             "Oklab_to_sRGB(lab)\n--\n\nOklab back to sRGB via the legacy sRGB matrices, clipped."),
    COLOR_FN("white_point_uv1960", kWhiteUv, white_point_uv1960_body,
             "white_point_uv1960(illuminant)\n--\n\nCIE 1960 (u, v) chromaticity of an XYZ illuminant."),
    COLOR_FN("XYZ_to_UVW", kXyzToUvw, conv3_white<color::xyz_to_uvw>,
             "XYZ_to_UVW(xyz, illuminant=None)\n--\n\n"
             "CIE XYZ to CIE 1964 U*V*W*. `illuminant` reference white, defaults to D65."),
    COLOR_FN("UVW_to_XYZ", kUvwToXyz, conv3_white<color::uvw_to_xyz>,
             "UVW_to_XYZ(uvw, illuminant=None)\n--\n\n"
             "CIE 1964 U*V*W* back to CIE XYZ. `illuminant` defaults to D65."),
    COLOR_FN("XYZ_to_UCS", kXyzToUcs, conv3<color::xyz_to_ucs>,
             "XYZ_to_UCS(xyz)\n--\n\nCIE XYZ to CIE 1960 UCS."),
    COLOR_FN("UCS_to_XYZ", kUcsToXyz, conv3<color::ucs_to_xyz>,
             "UCS_to_XYZ(ucs)\n--\n\nCIE 1960 UCS back to CIE XYZ."),
    COLOR_FN("XYZ_to_UCS_uv", kXyzToUcsUv, xyz_to_ucs_uv_body,
             "XYZ_to_UCS_uv(xyz)\n--\n\nCIE XYZ to CIE 1960 (u, v) chromaticity pairs."),
    COLOR_FN("Luv_uv_to_xy", kLuvUvToXy, conv2<color::luv_uv_to_xy>,
             "Luv_uv_to_xy(uvp)\n--\n\nCIE 1976 (u', v') chromaticity to xy."),
    COLOR_FN("UCS_uv_to_xy", kUcsUvToXy, conv2<color::ucs_uv_to_xy>,
             "UCS_uv_to_xy(uv)\n--\n\nCIE 1960 (u, v) chromaticity to xy."),
    COLOR_FN("chromatic_adaptation_VonKries", kVonKries, von_kries_body,
             "chromatic_adaptation_VonKries(xyz, src_white, dst_white, clip_negative=True)\n--\n\n"
             "Bradford chromatic adaptation between white points. Set `clip_negative` to clamp tiny negatives."),
    COLOR_FN("calc_transform_matrix", kTransform, calc_transform_matrix_body,
             "calc_transform_matrix(src_white, dst_white)\n--\n\n"
             "3x3 Bradford adaptation matrix between two white points. Returns (3, 3).\n"
             "\n"
             "**Row-vector convention**, i.e. `adapted = xyz @ M`. This is the transpose\n"
             "of the textbook column-convention Bradford matrix, and the engine applies it\n"
             "that way throughout. Lifting it into numpy and writing the textbook\n"
             "`M @ xyz` does not raise -- it returns a plausible, wrong colour. Use\n"
             "`xyz @ M`, or transpose once on the way out."),
    COLOR_FN("delta_E_CIE2000", kDe2000, delta_e_2000_body,
             "delta_E_CIE2000(lab1, lab2, k_L=1.0, k_C=1.0, k_H=1.0, textiles=False)\n--\n\n"
             "CIEDE2000 colour difference with k_L/k_C/k_H weights (or `textiles` preset). Broadcasts 1-vs-N."),
    COLOR_FN("delta_E_CIE1976", kDe1976, delta_e_1976_body,
             "delta_E_CIE1976(lab1, lab2)\n--\n\n"
             "CIE 1976 colour difference (Euclidean distance in CIELAB). Broadcasts 1-vs-N."),
    COLOR_FN("delta_E_CIE1994", kDe1994, delta_e_1994_body,
             "delta_E_CIE1994(lab1, lab2, textiles=False)\n--\n\n"
             "CIE 1994 colour difference (lab1 is the reference). `textiles` selects the textile weights. "
             "Broadcasts 1-vs-N."),
    COLOR_FN("delta_E_CMC", kDeCmc, delta_e_cmc_body,
             "delta_E_CMC(lab1, lab2, pl=2.0, pc=1.0)\n--\n\n"
             "CMC(l:c) colour difference with lightness/chroma weights `pl`/`pc` (acceptability 2.0/1.0). "
             "Broadcasts 1-vs-N."),
    COLOR_FN("delta_E_DIN99", kDeDin99, delta_e_din99_body,
             "delta_E_DIN99(lab1, lab2, textiles=False)\n--\n\n"
             "DIN99 colour difference. `textiles` selects the textile weights. Broadcasts 1-vs-N."),
    COLOR_FN("spectral_to_sRGB", kSpectral, spectral_to_srgb_body,
             "spectral_to_sRGB(spd, cmfs, illum, interval, apply_adaptation=True)\n--\n\n"
             "Integrate an SPD against CMFs and an illuminant to sRGB in [0, 1]; optionally Bradford-adapt to D65."),
    COLOR_FN("parse_cie_tables", kParseCie, parse_cie_tables_body,
             "parse_cie_tables(text)\n--\n\n"
             "Parse CIE DataCite JSON text into `{column: float64 array}` (thin over\n"
             "`color::tables::parse_cie_tables` \xe2\x80\x94 the single canonical parser)."),
    COLOR_FN("cie_xyz_triplet", kCieTriplet, cie_xyz_triplet_body,
             "cie_xyz_triplet(text)\n--\n\n"
             "`(wavelengths, x, y, z)` triplet for CMF/chromaticity files (thin over\n"
             "`xyz_column_names`; refuses non-triplet files naming their columns)."),
    {nullptr, nullptr, 0, nullptr},
};
#undef COLOR_FN

Ref white_array(const Row3& w) { return take_array<double>(RealBuf{w[0], w[1], w[2]}); }

}  // namespace
}  // namespace corlith::py

int register_color(PyObject* module) {
    using namespace corlith::py;
    add_object(module, "REF_WHITE_D65", white_array(corlith::color::REF_WHITE_D65).get());
    add_object(module, "REF_WHITE_D50", white_array(corlith::color::REF_WHITE_D50).get());
    add_functions(module, kColorFunctions);
    add_class(module, kPhotometryClass);
    return 0;
}
