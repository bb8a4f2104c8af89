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

// The values of an accepted array, read in place (rows of K values, or single
// values). A misaligned (but contiguous) buffer is read through an aligned
// private copy instead.
template <class T>
struct InputRows {
    // Null for an empty array. Otherwise it points into the argument's own buffer or into
    // aligned_copy, so both the array argument and this struct must outlive every use of span().
    const T* rows = nullptr;
    // Counted in T, so for a colour array this is the number of rows and not of doubles.
    std::size_t n = 0;
    // Filled only for a misaligned buffer; otherwise it stays empty and nothing is copied.
    RealBuf aligned_copy;
    std::span<const T> span() const { return {rows, n}; }
};

// Gets only an address and a count, so the caller must already have established that the n values
// follow one another without gaps. rows_input and values_input do this from the strides.
template <class T>
InputRows<T> read_in_place(const char* data, std::size_t n) {
    InputRows<T> in;
    in.n = n;
    // An empty array is accepted without looking at its address, which need not point to anything.
    if (n == 0) return in;
    // T is a double or an array of doubles, so the alignment of double is what decides for both.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
        // The size in doubles: 5 rows of 3 are 5 * 24 / 8 = 15.
        in.aligned_copy.resize(n * sizeof(T) / sizeof(double));
        // memcpy accepts any alignment, whereas reading a double through a misaligned pointer is
        // undefined behaviour.
        std::memcpy(in.aligned_copy.data(), data, n * sizeof(T));
        in.rows = reinterpret_cast<const T*>(in.aligned_copy.data());
    } else {
        in.rows = reinterpret_cast<const T*>(data);
    }
    return in;
}

// Turns a byte stride into a stride in doubles: 24 gives 3, -8 gives -1, and 12 gives PTRDIFF_MIN.
// The casts keep the arithmetic signed; with a plain sizeof a negative stride would turn into a
// huge unsigned number.
inline std::ptrdiff_t element_stride(Py_ssize_t bytes) {
    // A byte stride that is not a whole number of elements is never contiguous.
    return bytes % static_cast<Py_ssize_t>(sizeof(double)) == 0 ? bytes / static_cast<Py_ssize_t>(sizeof(double))
                                                                : PTRDIFF_MIN;
}

// An (N, K) colour-row argument.
template <std::size_t K>
InputRows<std::array<double, K>> rows_input(const ArrayArg<double>& arr) {
    arr.require_intact();  // the later arguments' conversions may have run Python code
    // Strides go in as elements: a contiguous (N, 3) array has byte strides 24 and 8, passed as 3
    // and 1. Any message that comes back is raised as a ValueError.
    if (auto err = color::check_rows(K, arr.len(0), arr.len(1), element_stride(arr.strides[0]),
                                     element_stride(arr.strides[1])))
        throw PyError(PyExc_ValueError, *err);
    // The strides are dropped from here on, so this must stay behind the check above.
    return read_in_place<std::array<double, K>>(arr.data, arr.len(0));
}

// A new zero-filled (N, K) float64 array and its rows, written by the caller.
template <std::size_t K>
std::pair<Ref, std::span<std::array<double, K>>> rows_output(std::size_t n) {
    // NumPy's C functions are called through a table that has to be imported first, so this comes
    // before PyArray_ZEROS.
    ensure_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(K)};
    // The final 0 asks for C order, which puts the K values of a row side by side and allows the
    // cast to std::array below.
    Ref arr = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
    if (!arr) {
        PyErr_Clear();  // NumPy's own error gives way to the fault
        throw Fault("failed to create the result array");
    }
    // The address is taken while arr still holds the array. Moving the reference out afterwards
    // does not move the data, so the span stays valid for as long as the caller keeps the returned
    // Ref.
    auto* data = reinterpret_cast<std::array<double, K>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    return {std::move(arr), std::span<std::array<double, K>>(data, n)};
}

// One-dimensional float64 arguments (spectra, illuminants, luminous-efficiency
// curves) must be one run of values, unless they hold fewer than two.
InputRows<double> values_input(const ArrayArg<double>& arr) {
    arr.require_intact();  // the later arguments' conversions may have run Python code
    // With fewer than two values the stride is not followed, so any stride passes. A view of every
    // second value (stride 16) or a reversed one (stride -8) is refused.
    if (arr.len(0) >= 2 && arr.strides[0] != static_cast<Py_ssize_t>(sizeof(double)))
        throw PyError(PyExc_ValueError, "Input array must be C-contiguous.");
    return read_in_place<double>(arr.data, arr.len(0));
}

// A white triple: any sequence of exactly three numbers (a str is refused).
Row3 float_triple(const Args& a, std::size_t i) {
    PyObject* o = a[i];
    // A str is itself a sequence, so it needs its own test; without it a text of three characters
    // would pass the length check and fail only at its first item.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) throw argument_error(a.name(i), type_mismatch(o, "Sequence"));
    Py_ssize_t len = PySequence_Size(o);
    // PySequence_Size returns -1 with a Python error set, for instance when __len__ raises. That
    // error is kept and reported under the argument's name.
    if (len < 0) throw argument_error(a.name(i), PyError::fetch());
    // A wrong length is a plain ValueError without the argument's name, unlike the other errors of
    // this function.
    if (len != 3)
        throw PyError(PyExc_ValueError, "expected a sequence of length 3 (got " + std::to_string(len) + ")");
    Row3 out;
    for (Py_ssize_t k = 0; k < 3; ++k) {
        try {
            // Fetching and converting an item can run Python code, which may even shorten the
            // sequence; the fetch then fails and is reported like any other bad item. It is also
            // why arrays converted earlier are checked again before they are read.
            Ref item = check(PySequence_GetItem(o, k));
            out[static_cast<std::size_t>(k)] = as_f64(item.get());
        } catch (PyError& e) {
            // Errors of the fetch and of the number conversion both end here, so the caller sees
            // which argument held the bad item.
            throw argument_error(a.name(i), std::move(e));
        }
    }
    return out;
}

// The optional `illuminant` of the CIE conversions: D65 when absent or None.
Row3 white_or_d65(const Args& a, std::size_t i) {
    // The argument itself is looked at only once it is known to be present. Any other value has to
    // be a full triple; there is no partial default.
    if (!a.has(i) || a[i] == Py_None) return color::REF_WHITE_D65;
    return float_triple(a, i);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

// The body shared by every batch conversion: the rows of `arr` checked as
// (N, KIn), a new zero-filled (N, KOut) result, and run(input rows, output rows).
template <std::size_t KIn, std::size_t KOut, class Run>
Ref convert_rows(const ArrayArg<double>& arr, Run&& run) {
    // The input is checked before the result is allocated, so a refused array costs no allocation.
    // The local also keeps a possible aligned copy alive until run has finished.
    auto in = rows_input<KIn>(arr);
    // Both sides have the same number of rows; only the width may differ, as with 3 in and 2 out
    // for XYZ_to_UCS_uv.
    auto [out, rows] = rows_output<KOut>(in.n);
    run(in.span(), rows);
    // out is a structured binding, which a return statement does not move from by itself, so the
    // move is spelled out.
    return std::move(out);
}

// Plain function pointer types, so that a conversion can be a template argument. Each binding then
// becomes its own function and needs no state at run time.
template <std::size_t KIn, std::size_t KOut>
using RowsFn = void (*)(std::span<const std::array<double, KIn>>, std::span<std::array<double, KOut>>);
using WhiteFn = void (*)(std::span<const Row3>, const Row3&, std::span<Row3>);
using ClipFn = void (*)(std::span<const Row3>, bool, std::span<Row3>);

// For conversions without options: argument 0 is converted as a two-dimensional array, and the
// widths come from the template arguments.
template <std::size_t KIn, std::size_t KOut, RowsFn<KIn, KOut> Fn>
Ref conv(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    return convert_rows<KIn, KOut>(arr, Fn);
}

// Takes a single template argument, so a table row can name it directly. In conv<3, 3, Fn> the
// preprocessor would read the commas as ends of macro arguments.
template <RowsFn<3, 3> Fn>
Ref conv3(PyObject* self, Args& a) {
    return conv<3, 3, Fn>(self, a);
}

// The same for chromaticity pairs, two columns in and two out.
template <RowsFn<2, 2> Fn>
Ref conv2(PyObject* self, Args& a) {
    return conv<2, 2, Fn>(self, a);
}

// `illuminant` is read before the rows are checked.
template <WhiteFn Fn>
Ref conv3_white(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    // With both a bad illuminant and a bad row layout, the illuminant's error is the one raised.
    // Reading the triple may run Python code, which the intact check inside convert_rows then
    // accounts for.
    const Row3 white = white_or_d65(a, 1);
    return convert_rows<3, 3>(arr, [&](auto in, auto out) { Fn(in, white, out); });
}

template <ClipFn Fn>
Ref conv3_clip(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    // Clipping is on unless the caller turns it off. The flag is read before the rows are checked,
    // so its error comes first.
    const bool clip = to_bool_or(a, 1, true);
    return convert_rows<3, 3>(arr, [&](auto in, auto out) { Fn(in, clip, out); });
}

Ref set_strict_ieee_body(PyObject*, Args& a) {
    // The value is converted and dropped: an error from the conversion still reaches the caller,
    // but no setting changes.
    if (a.has(0)) (void)to_bool(a, 0);
    return none();
}

// ---------------------------------------------------------------------------
// Chromatic adaptation
// ---------------------------------------------------------------------------

Ref von_kries_body(PyObject*, Args& a) {
    auto arr = to_array<double>(a, 0, 2);
    // Both whites are required and, like the flag, are converted before convert_rows looks at the
    // array, so no Python code runs between the layout check and the computation.
    Row3 src = float_triple(a, 1);
    Row3 dst = float_triple(a, 2);
    const bool clip = to_bool_or(a, 3, true);
    return convert_rows<3, 3>(arr, [&](auto in, auto out) { color::bradford_adapt(in, src, dst, clip, out); });
}

Ref calc_transform_matrix_body(PyObject*, Args& a) {
    Row3 src = float_triple(a, 0);
    Row3 dst = float_triple(a, 1);
    // The matrix is meant for row vectors multiplied from the left. Transposing it here would
    // break the convention promised in the function's documentation.
    color::Mat3 m = color::bradford_row_matrix(src, dst);
    RealBuf buf(9);
    // Copied row by row, so m[1][2] lands at index 3 * 1 + 2 = 5, in line with the C-ordered shape
    // given below.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) buf[3 * i + j] = m[i][j];
    return take_array<double>(std::move(buf), {3, 3});
}

Ref white_point_uv1960_body(PyObject*, Args& a) {
    Row3 w = float_triple(a, 0);
    // Computed for one white only and returned as a tuple of two floats, not as an array.
    Row2 uv = color::uv1960(w);
    return new_tuple({to_py(uv[0]), to_py(uv[1])});
}

// ---------------------------------------------------------------------------
// Colour differences
// ---------------------------------------------------------------------------

// Weights of each formula, read from the arguments after lab1 and lab2.
using WeightsReader = color::DeltaEWeights (*)(const Args&);

// For a formula without weights. It exists so that delta_e can call a reader in every case; the
// weights keep their defaults.
color::DeltaEWeights no_weights(const Args&) { return {}; }

// Each reader fills only the member of its own formula and leaves the others at their defaults.
// Positions start at 2 because lab1 and lab2 take 0 and 1.
color::DeltaEWeights ciede2000_weights(const Args& a) {
    color::DeltaEWeights w;
    // The three factors are converted even when the preset is asked for, so an unusable k_L raises
    // with textiles=True as well.
    w.ciede2000.k_l = to_f64_or(a, 2, 1.0);
    w.ciede2000.k_c = to_f64_or(a, 3, 1.0);
    w.ciede2000.k_h = to_f64_or(a, 4, 1.0);
    // the textile preset replaces whatever weights were given
    if (to_bool_or(a, 5, false)) w.ciede2000 = color::CIEDE2000_TEXTILES;
    return w;
}

color::DeltaEWeights cie94_weights(const Args& a) {
    color::DeltaEWeights w;
    // The flag picks one of two complete sets; single CIE94 factors cannot be given from Python.
    w.cie94 = to_bool_or(a, 2, false) ? color::CIE94_TEXTILES : color::CIE94_GRAPHIC_ARTS;
    return w;
}

color::DeltaEWeights cmc_weights(const Args& a) {
    color::DeltaEWeights w;
    // Left out, pl and pc give the 2:1 weighting. These defaults are repeated as text in the
    // function's signature, so the two have to be changed together.
    w.cmc.l = to_f64_or(a, 2, 2.0);
    w.cmc.c = to_f64_or(a, 3, 1.0);
    return w;
}

color::DeltaEWeights din99_weights(const Args& a) {
    color::DeltaEWeights w;
    // Without the flag the weights are those of a default-constructed Din99Weights, so a change to
    // that type's defaults changes the result of plain calls.
    w.din99 = to_bool_or(a, 2, false) ? color::DIN99_TEXTILES : color::Din99Weights{};
    return w;
}

// lab1, lab2, the weights, both row checks, the pairing check, then the pairs.
template <color::DeltaE Formula, WeightsReader ReadWeights>
Ref delta_e(PyObject*, Args& a) {
    // All conversions come first and all layout checks after them, because a later conversion may
    // run Python code that alters an array converted earlier.
    auto lab1 = to_array<double>(a, 0, 2);
    auto lab2 = to_array<double>(a, 1, 2);
    const color::DeltaEWeights w = ReadWeights(a);
    // lab1 is checked before lab2, so with two bad arrays the error is about lab1.
    auto in1 = rows_input<3>(lab1);
    auto in2 = rows_input<3>(lab2);
    // Compares the row counts only, since both widths are known to be 3 by now. A single row
    // against many, such as 1 and 500, is the broadcast case.
    auto ok = color::check_broadcast(in1.n, in2.n);
    if (!ok) throw PyError(PyExc_ValueError, ok.error());
    // in1 and in2 may own aligned copies that the spans point into, so they have to live until
    // this call returns. The formula is fixed at compile time, the weights come from the call.
    return take_array<double>(color::broadcast_delta_e(in1.span(), in2.span(), Formula, w));
}

// ---------------------------------------------------------------------------
// Spectral integration and CIE table documents
// ---------------------------------------------------------------------------

Ref spectral_to_srgb_body(PyObject*, Args& a) {
    // All five arguments are converted before the first layout check, for the same reason as in
    // delta_e.
    auto spd = to_array<double>(a, 0, 1);
    auto cmfs = to_array<double>(a, 1, 2);
    auto illum = to_array<double>(a, 2, 1);
    // The wavelength step has no default, so a call without it fails instead of assuming a
    // spacing.
    double interval = to_f64(a, 3);
    bool adapt = to_bool_or(a, 4, true);
    // The layouts are checked in argument order: spectrum, colour matching functions, illuminant.
    // Whether their lengths fit together is left to the integration call.
    auto spd_in = values_input(spd);
    auto cmf_in = rows_input<3>(cmfs);
    auto illum_in = values_input(illum);
    // A failure reported by the integration is raised as a Python error, so the lines below see
    // only a finished colour.
    auto rgb = value_or_raise(
        color::spectral_to_srgb(spd_in.span(), cmf_in.span(), illum_in.span(), interval, adapt));
    // The result is one colour, returned as a flat array and not as a (1, 3) batch.
    RealBuf buf(rgb.begin(), rgb.end());
    return take_array<double>(std::move(buf));
}

// Copies the column into the buffer type that take_array takes over. The parsed table keeps its
// values, so a column can be read again afterwards.
Ref column_array(const std::vector<double>& values) {
    return take_array<double>(RealBuf(values.begin(), values.end()));
}

Ref parse_cie_tables_body(PyObject*, Args& a) {
    std::string text = to_str(a, 0);
    // A parse error is raised before the dict is created, so the caller gets either the whole
    // table or an exception.
    auto table = value_or_raise(color::parse_cie_tables(text));
    Ref dict = new_dict();
    // A Python dict keeps insertion order, so iterating over it gives the columns in the order of
    // the table.
    for (const auto& col : table) dict_set(dict.get(), col.name, column_array(col.values));
    return dict;
}

// Lower-cases through the interpreter's own str.lower, so a column name folds
// exactly as Python folds it (the lock is held for the whole call).
std::string python_lower(std::string_view s) {
    // With "strict", bytes that are not valid UTF-8 raise an error instead of being replaced by a
    // substitute character.
    Ref text = check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    Ref lowered = check(PyObject_CallMethod(text.get(), "lower", nullptr));
    return as_str(lowered.get());
}

Ref cie_xyz_triplet_body(PyObject*, Args& a) {
    std::string text = to_str(a, 0);
    auto table = value_or_raise(color::parse_cie_tables(text));
    // Points into table, which must therefore stay unchanged until the values are copied below.
    const color::CieColumn* lambda = nullptr;
    // The name must match exactly, including case. The loop does not stop at a match, so of
    // several such columns the last is used.
    for (const auto& col : table)
        if (col.name == "lambda") lambda = &col;
    // Checked before the triplet names are looked up, so a table lacking both is reported for its
    // missing wavelengths.
    if (!lambda) throw PyError(PyExc_ValueError, "CIE table: no 'lambda' column for the XYZ triplet.");
    // The folding is passed in as a function, which keeps the colour library free of Python. It
    // calls back into the interpreter, so the lock must be held here.
    auto names = value_or_raise(color::xyz_column_names(table, python_lower));
    // The wavelengths are put in first, which fixes them as the first item of the tuple whatever
    // their place in the table.
    std::vector<Ref> items{column_array(lambda->values)};
    // The outer loop runs over the names, so the tuple follows their order and not that of the
    // table: a file listing z before x still gives x first if the names do.
    for (const auto& name : names)
        for (const auto& col : table)
            if (col.name == name) {
                items.push_back(column_array(col.values));
                // Stops at the first column with this name, so a repeated column cannot add a
                // further item to the tuple.
                break;
            }
    return new_tuple(std::move(items));
}

// ---------------------------------------------------------------------------
// PhotometryEngine
// ---------------------------------------------------------------------------

extern PyClass<color::PhotometryEngine> kPhotometryClass;

// The number is how many leading arguments are required: both curves must be given, both
// efficacies may be left out. The position of a name here is the index photometry_new reads it by.
constexpr ArgSpec kPhotoNewArgs = arg_spec("PhotometryEngine", "__new__", 2, "v_photopic", "v_scotopic", "km_p", "km_s");
// Only spd is required; the defaults of the other three are set in photometry_flux.
constexpr ArgSpec kFluxArgs = arg_spec("PhotometryEngine", "calculate_flux", 1, "spd", "vision", "m", "interval");
// Here interval is required, while calculate_flux defaults it to 1.0.
constexpr ArgSpec kSpRatioArgs = arg_spec("PhotometryEngine", "calculate_sp_ratio", 2, "spd", "interval");

// type is the class being constructed, which is a subclass when Python code derives from
// PhotometryEngine. It is handed on so that the new object gets that class.
Ref photometry_new(PyTypeObject* type, Args& a) {
    auto vp = to_array<double>(a, 0, 1);
    auto vs = to_array<double>(a, 1, 1);
    // The fallback values are the library's constants. The class text repeats them as numbers, so
    // a change to the constants has to be carried over there.
    double km_p = to_f64_or(a, 2, color::KM_PHOTOPIC);
    double km_s = to_f64_or(a, 3, color::KM_SCOTOPIC);
    auto vp_in = values_input(vp);
    auto vs_in = values_input(vs);
    // A failure to build the engine is raised here, before any Python object has been created for
    // it.
    auto engine = value_or_raise(color::make_photometry_engine(vp_in.span(), vs_in.span(), km_p, km_s));
    return kPhotometryClass.make(std::move(engine), type);
}

Ref photometry_flux(PyObject* self, Args& a) {
    // Taken before the arguments are converted and held to the end of the call, so the engine in
    // use is the one self had at the start.
    auto engine = kPhotometryClass.shared(self);
    auto spd = to_array<double>(a, 0, 1);
    std::string vision = to_str_or(a, 1, "photopic");
    // Read and passed on for every vision mode; according to the method's text it is the mesopic
    // factor, with 1 as photopic and 0 as scotopic.
    double m = to_f64_or(a, 2, 1.0);
    double interval = to_f64_or(a, 3, 1.0);
    // An unknown mode is refused before the layout of the spectrum is checked, so its error comes
    // first.
    auto mode = value_or_raise(color::parse_vision(vision));
    auto spd_in = values_input(spd);
    return to_py(color::calculate_flux(*engine, spd_in.span(), mode, m, interval));
}

Ref photometry_sp_ratio(PyObject* self, Args& a) {
    auto engine = kPhotometryClass.shared(self);
    auto spd = to_array<double>(a, 0, 1);
    // Required, so it is read with to_f64, which takes no fallback, unlike the interval of
    // photometry_flux.
    double interval = to_f64(a, 1);
    auto spd_in = values_input(spd);
    return to_py(color::calculate_sp_ratio(*engine, spd_in.span(), interval));
}

// Python keeps pointers into this table, so it needs static storage, and the all-null row marks
// its end. Python takes the part of each text before the "--" line as the signature, where $self
// stands for the bound object; the defaults shown there must match those in the bodies.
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

// Only construction is set here. The entry is stored as an untyped pointer, so the compiler does
// not check its signature against tp_new; the zero row ends the list.
PyType_Slot kPhotometrySlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kPhotoNewArgs, photometry_new>)},
    {0, nullptr},
};

// Defined after the bodies, since it needs their tables, while the bodies need it to reach the
// engine; the extern declaration further up resolves that circle.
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

// Bodies whose template arguments hold commas, named for the table below.
constexpr auto xyz_to_ucs_uv_body = &conv<3, 2, color::xyz_to_ucs_uv>;
// Formula and weights reader are chosen as a pair and have to be changed together, because a
// reader sets only its own formula's member. The reader's indices must also follow the parameter
// names in this function's table row.
constexpr auto delta_e_2000_body = &delta_e<color::DeltaE::Ciede2000, ciede2000_weights>;
// The only formula here whose Python function takes nothing beyond the two arrays.
constexpr auto delta_e_1976_body = &delta_e<color::DeltaE::Cie76, no_weights>;
// Reads a single flag at index 2, the third parameter name of its row.
constexpr auto delta_e_1994_body = &delta_e<color::DeltaE::Cie94, cie94_weights>;
// Reads the two numbers pl and pc at indices 2 and 3.
constexpr auto delta_e_cmc_body = &delta_e<color::DeltaE::Cmc, cmc_weights>;
// Like CIE94 it takes only the textile flag, at index 2.
constexpr auto delta_e_din99_body = &delta_e<color::DeltaE::Din99, din99_weights>;

// One row per function, in registration order:
//   X(spec variable, name, body, text signature, description, required count, parameter names...)
// The documentation is the name, the signature, the "--" line and the description.
#define COLOR_FUNCTIONS(X)                                                                                            \
    X(kSrgbToXyz, "sRGB_to_XYZ", conv3_clip<color::srgb_to_xyz>, "(rgb, clip=True)",                                  \
      "Batch sRGB (gamma-encoded, N\xc3\x97" "3) to CIE XYZ. `clip` clamps inputs to [0, 1] first (default true).",   \
      1, "rgb", "clip")                                                                                               \
    X(kXyzToSrgb, "XYZ_to_sRGB", conv3_clip<color::xyz_to_srgb>, "(xyz, clip=True)",                                  \
      "Batch CIE XYZ to sRGB (gamma-encoded). `clip` clamps linear RGB to [0, 1] first (default true).", 1, "xyz",    \
      "clip")                                                                                                         \
    X(kXyzToLab, "XYZ_to_Lab", conv3_white<color::xyz_to_lab>, "(xyz, illuminant=None)",                              \
      "Batch CIE XYZ to CIELAB. `illuminant` reference white, defaults to D65.", 1, "xyz", "illuminant")              \
    X(kLabToXyz, "Lab_to_XYZ", conv3_white<color::lab_to_xyz>, "(lab, illuminant=None)",                              \
      "Batch CIELAB to CIE XYZ. `illuminant` reference white, defaults to D65.", 1, "lab", "illuminant")              \
    X(kSrgbToLab, "sRGB_to_Lab", conv3<color::srgb_to_lab>, "(srgb)",                                                 \
      "Convenience pipeline sRGB to CIELAB (D65) via XYZ.", 1, "srgb")                                                \
    X(kLabToSrgb, "Lab_to_sRGB", conv3<color::lab_to_srgb>, "(lab)",                                                  \
      "Convenience pipeline CIELAB (D65) to sRGB via XYZ, clipped.", 1, "lab")                                        \
    X(kSrgbToLch, "sRGB_to_LCHab", conv3<color::srgb_to_lchab>, "(srgb)",                                             \
      "Convenience pipeline sRGB to cylindrical CIELCh (D65): [L, C, h-deg].", 1, "srgb")                             \
    X(kLchToSrgb, "LCHab_to_sRGB", conv3<color::lchab_to_srgb>, "(lch)",                                              \
      "Convenience pipeline cylindrical CIELCh (D65) to sRGB, clipped.", 1, "lch")                                    \
    X(kSrgbToLuv, "sRGB_to_Luv", conv3<color::srgb_to_luv>, "(srgb)",                                                 \
      "Convenience pipeline sRGB to CIELUV (D65) via XYZ.", 1, "srgb")                                                \
    X(kLuvToSrgb, "Luv_to_sRGB", conv3<color::luv_to_srgb>, "(luv)",                                                  \
      "Convenience pipeline CIELUV (D65) to sRGB, clipped.", 1, "luv")                                                \
    X(kSrgbToXyy, "sRGB_to_xyY", conv3<color::srgb_to_xyy>, "(srgb)",                                                 \
      "Convenience pipeline sRGB to xyY chromaticity (D65): [x, y, Y].", 1, "srgb")                                   \
    X(kXyyToSrgb, "xyY_to_sRGB", conv3<color::xyy_to_srgb>, "(xyy)",                                                  \
      "Convenience pipeline xyY chromaticity (D65) to sRGB, clipped.", 1, "xyy")                                      \
    X(kClipAbsolute, "clip_absolute", conv3<color::clip_absolute>, "(rgb)",                                           \
      "Clamp every channel of an RGB batch into [0, 1] (gamut clip).", 1, "rgb")                                      \
    X(kStrictIeee, "set_strict_ieee", set_strict_ieee_body, "(enabled=True)",                                         \
      "Does nothing; kept for interface compatibility. The engine always computes in strict IEEE arithmetic.", 0,     \
      "enabled")                                                                                                      \
    X(kXyzToXyy, "XYZ_to_xyY", conv3<color::xyz_to_xyy>, "(xyz)",                                                     \
      "CIE XYZ to xyY chromaticity: [x, y, Y]. Black maps to zeros.", 1, "xyz")                                       \
    X(kXyyToXyz, "xyY_to_XYZ", conv3<color::xyy_to_xyz>, "(xyy)", "xyY chromaticity back to CIE XYZ.", 1, "xyy")      \
    X(kLabToLch, "Lab_to_LCHab", conv3<color::lab_to_lchab>, "(lab)",                                                 \
      "CIELAB to cylindrical CIELCh: [L, C, h] with hue in [0, 360) degrees.", 1, "lab")                              \
    X(kLchToLab, "LCHab_to_Lab", conv3<color::lchab_to_lab>, "(lch)", "Cylindrical CIELCh back to CIELAB.", 1,        \
      "lch")                                                                                                          \
    X(kXyzToLuv, "XYZ_to_Luv", conv3_white<color::xyz_to_luv>, "(xyz, illuminant=None)",                              \
      "CIE XYZ to CIELUV. `illuminant` reference white, defaults to D65.", 1, "xyz", "illuminant")                    \
    X(kLuvToXyz, "Luv_to_XYZ", conv3_white<color::luv_to_xyz>, "(luv, illuminant=None)",                              \
      "CIELUV back to CIE XYZ. `illuminant` reference white, defaults to D65.", 1, "luv", "illuminant")               \
    X(kXyzToOklab, "XYZ_to_Oklab", conv3<color::xyz_to_oklab>, "(xyz)",                                               \
      "CIE XYZ to Oklab (direct cone-response matrices).", 1, "xyz")                                                  \
    X(kOklabToXyz, "Oklab_to_XYZ", conv3<color::oklab_to_xyz>, "(lab)", "Oklab back to CIE XYZ.", 1, "lab")           \
    X(kSrgbToOklab, "sRGB_to_Oklab", conv3<color::srgb_to_oklab>, "(rgb)",                                            \
      "sRGB to Oklab via the legacy sRGB matrices.", 1, "rgb")                                                        \
    X(kOklabToSrgb, "Oklab_to_sRGB", conv3<color::oklab_to_srgb>, "(lab)",                                            \
      "Oklab back to sRGB via the legacy sRGB matrices, clipped.", 1, "lab")                                          \
    X(kWhiteUv, "white_point_uv1960", white_point_uv1960_body, "(illuminant)",                                        \
      "CIE 1960 (u, v) chromaticity of an XYZ illuminant.", 1, "illuminant")                                          \
    X(kXyzToUvw, "XYZ_to_UVW", conv3_white<color::xyz_to_uvw>, "(xyz, illuminant=None)",                              \
      "CIE XYZ to CIE 1964 U*V*W*. `illuminant` reference white, defaults to D65.", 1, "xyz", "illuminant")           \
    X(kUvwToXyz, "UVW_to_XYZ", conv3_white<color::uvw_to_xyz>, "(uvw, illuminant=None)",                              \
      "CIE 1964 U*V*W* back to CIE XYZ. `illuminant` defaults to D65.", 1, "uvw", "illuminant")                       \
    X(kXyzToUcs, "XYZ_to_UCS", conv3<color::xyz_to_ucs>, "(xyz)", "CIE XYZ to CIE 1960 UCS.", 1, "xyz")               \
    X(kUcsToXyz, "UCS_to_XYZ", conv3<color::ucs_to_xyz>, "(ucs)", "CIE 1960 UCS back to CIE XYZ.", 1, "ucs")          \
    X(kXyzToUcsUv, "XYZ_to_UCS_uv", xyz_to_ucs_uv_body, "(xyz)",                                                      \
      "CIE XYZ to CIE 1960 (u, v) chromaticity pairs.", 1, "xyz")                                                     \
    X(kLuvUvToXy, "Luv_uv_to_xy", conv2<color::luv_uv_to_xy>, "(uvp)",                                                \
      "CIE 1976 (u', v') chromaticity to xy.", 1, "uvp")                                                              \
    X(kUcsUvToXy, "UCS_uv_to_xy", conv2<color::ucs_uv_to_xy>, "(uv)", "CIE 1960 (u, v) chromaticity to xy.", 1,       \
      "uv")                                                                                                           \
    X(kVonKries, "chromatic_adaptation_VonKries", von_kries_body,                                                     \
      "(xyz, src_white, dst_white, clip_negative=True)",                                                              \
      "Bradford chromatic adaptation between white points. Set `clip_negative` to clamp tiny negatives.", 3,          \
      "xyz", "src_white", "dst_white", "clip_negative")                                                               \
    X(kTransform, "calc_transform_matrix", calc_transform_matrix_body, "(src_white, dst_white)",                      \
      "3x3 Bradford adaptation matrix between two white points. Returns (3, 3).\n"                                    \
      "\n"                                                                                                            \
      "**Row-vector convention**, i.e. `adapted = xyz @ M`. This is the transpose\n"                                  \
      "of the textbook column-convention Bradford matrix, and the engine applies it\n"                                \
      "that way throughout. Lifting it into numpy and writing the textbook\n"                                         \
      "`M @ xyz` does not raise -- it returns a plausible, wrong colour. Use\n"                                       \
      "`xyz @ M`, or transpose once on the way out.",                                                                 \
      2, "src_white", "dst_white")                                                                                    \
    X(kDe2000, "delta_E_CIE2000", delta_e_2000_body, "(lab1, lab2, k_L=1.0, k_C=1.0, k_H=1.0, textiles=False)",       \
      "CIEDE2000 colour difference with k_L/k_C/k_H weights (or `textiles` preset). Broadcasts 1-vs-N.", 2,           \
      "lab1", "lab2", "k_L", "k_C", "k_H", "textiles")                                                                \
    X(kDe1976, "delta_E_CIE1976", delta_e_1976_body, "(lab1, lab2)",                                                  \
      "CIE 1976 colour difference (Euclidean distance in CIELAB). Broadcasts 1-vs-N.", 2, "lab1", "lab2")             \
    X(kDe1994, "delta_E_CIE1994", delta_e_1994_body, "(lab1, lab2, textiles=False)",                                  \
      "CIE 1994 colour difference (lab1 is the reference). `textiles` selects the textile weights. "                  \
      "Broadcasts 1-vs-N.",                                                                                           \
      2, "lab1", "lab2", "textiles")                                                                                  \
    X(kDeCmc, "delta_E_CMC", delta_e_cmc_body, "(lab1, lab2, pl=2.0, pc=1.0)",                                        \
      "CMC(l:c) colour difference with lightness/chroma weights `pl`/`pc` (acceptability 2.0/1.0). "                  \
      "Broadcasts 1-vs-N.",                                                                                           \
      2, "lab1", "lab2", "pl", "pc")                                                                                  \
    X(kDeDin99, "delta_E_DIN99", delta_e_din99_body, "(lab1, lab2, textiles=False)",                                  \
      "DIN99 colour difference. `textiles` selects the textile weights. Broadcasts 1-vs-N.", 2, "lab1", "lab2",       \
      "textiles")                                                                                                     \
    X(kSpectral, "spectral_to_sRGB", spectral_to_srgb_body,                                                           \
      "(spd, cmfs, illum, interval, apply_adaptation=True)",                                                          \
      "Integrate an SPD against CMFs and an illuminant to sRGB in [0, 1]; optionally Bradford-adapt to D65.", 4,      \
      "spd", "cmfs", "illum", "interval", "apply_adaptation")                                                         \
    X(kParseCie, "parse_cie_tables", parse_cie_tables_body, "(text)",                                                 \
      "Parse CIE DataCite JSON text into `{column: float64 array}` (thin over\n"                                      \
      "`color::tables::parse_cie_tables` \xe2\x80\x94 the single canonical parser).",                                 \
      1, "text")                                                                                                      \
    X(kCieTriplet, "cie_xyz_triplet", cie_xyz_triplet_body, "(text)",                                                 \
      "`(wavelengths, x, y, z)` triplet for CMF/chromaticity files (thin over\n"                                      \
      "`xyz_column_names`; refuses non-triplet files naming their columns).",                                         \
      1, "text")

// First pass over the list: one argument spec per row. The trailing names arrive as __VA_ARGS__,
// so a row may have any number of them, and the null class name marks a module function.
#define COLOR_SPEC(spec, name, body, signature, description, required, ...) \
    constexpr ArgSpec spec = arg_spec(nullptr, name, required, __VA_ARGS__);
// The specs must exist before the method table, whose entries name them. The order of names in a
// row is the index the body uses: in delta_E_CIE2000, k_H is the fifth name, so ciede2000_weights
// reads it at 4.
COLOR_FUNCTIONS(COLOR_SPEC)
#undef COLOR_SPEC

#define COLOR_ENTRY(spec, name, body, signature, description, required, ...) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS, name signature "\n--\n\n" description},
PyMethodDef kColorFunctions[] = {
    COLOR_FUNCTIONS(COLOR_ENTRY){nullptr, nullptr, 0, nullptr},
};
#undef COLOR_ENTRY
#undef COLOR_FUNCTIONS

// Builds a new array of three values on each call. Python code that writes to the module's array
// therefore does not change the white used as the default by white_or_d65.
Ref white_array(const Row3& w) { return take_array<double>(RealBuf{w[0], w[1], w[2]}); }

}  // namespace
}  // namespace corlith::py

// Adds the constants, the functions and the class, in that order. The only return value is 0, so a
// failure in one of these steps has to leave as an exception.
int register_color(PyObject* module) {
    using namespace corlith::py;
    // The temporary Ref lasts only until the end of the statement, so the module needs a reference
    // of its own by then.
    add_object(module, "REF_WHITE_D65", white_array(corlith::color::REF_WHITE_D65).get());
    add_object(module, "REF_WHITE_D50", white_array(corlith::color::REF_WHITE_D50).get());
    // The module functions take their argument specs from the same list that built this table, so
    // adding a function means adding one row to the list.
    add_functions(module, kColorFunctions);
    add_class(module, kPhotometryClass);
    return 0;
}
