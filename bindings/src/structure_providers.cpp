// Material providers of _structure (DictProvider, SpecProvider) and the
// provider snapshot: any provider object a structure carries is copied into a
// plain engine DictProvider under the interpreter lock, so that the expansion
// can then run without it.
#include "structure_py.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/format.hpp"
#include "config/record_io.hpp"
#include "structure/specs.hpp"

namespace corlith::py {
namespace {

// Ordinary exceptions may be swallowed by a probe; an interrupt, an exit
// request or the extension's fault never are.
void clear_ordinary_or_throw() {
    // Call this only with a Python error pending, straight after a failed API call. The test
    // separates the two groups because KeyboardInterrupt and SystemExit derive from BaseException
    // but not from Exception.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError::fetch();
    PyErr_Clear();
}

// hasattr, except that only ordinary exceptions count as "absent".
bool probe_attr(PyObject* obj, const char* name) {
    // The lookup really runs a property or __getattr__, so a probe can execute Python code, and
    // fetching the same attribute later executes it again.
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    clear_ordinary_or_throw();
    return false;
}

// One lookup answers both whether the attribute exists and what it holds. An empty Ref means
// absent; an attribute set to None comes back as a non-empty Ref, so callers test for Py_None
// themselves.
Ref attr_or_empty(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (v) return Ref::steal(v);
    clear_ordinary_or_throw();
    return {};
}

// The match is exact and nothing is converted: a float32, integer, two-dimensional or byte-swapped
// array gives false. Strides are not looked at here; that is left to block_ok.
bool is_array_of(PyObject* o, int type) {
    // NumPy's C API is reached through a table that has to be loaded before PyArray_Check can use
    // it.
    ensure_numpy();
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == type && !PyArray_ISBYTESWAPPED(a);
}

// The cast is unchecked, so is_array_of must have accepted the object first. Passing means
// C-contiguous and aligned, which lets copy_nk walk a plain pointer; a read-only array passes, a
// slice such as a[::2] does not.
bool block_ok(PyObject* o) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    return PyArray_ISCARRAY_RO(a);
}

// Expects a one-dimensional array that passed both is_array_of and block_ok. Whatever is not
// complex128 is read as double, so no other type may reach this point. The result owns its memory
// and does not follow later writes to the array.
NkArray copy_nk(PyObject* o) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const std::size_t n = static_cast<std::size_t>(PyArray_DIM(a, 0));
    NkArray out(n);
    if (PyArray_TYPE(a) == NPY_CDOUBLE) {
        // The byte copy relies on cplx having the layout of complex128, a real double followed by
        // an imaginary one. With n == 0 it is skipped, since memcpy wants valid pointers even for
        // zero bytes.
        if (n) std::memcpy(out.data(), PyArray_DATA(a), n * sizeof(cplx));
    } else {
        const double* d = static_cast<const double*>(PyArray_DATA(a));
        // A real array means an index without absorption: 1.5 becomes (1.5, 0.0).
        for (std::size_t i = 0; i < n; ++i) out[i] = cplx(d[i], 0.0);
    }
    return out;
}

}  // namespace

// The strict reader: a wrong type or rank is a ValueError naming the material, and a strided array
// gets the separate contiguity error. The type test has to come first because block_ok casts
// without checking.
NkArray read_nk_array(PyObject* value, const std::string& name) {
    if (!is_array_of(value, NPY_CDOUBLE) && !is_array_of(value, NPY_DOUBLE))
        value_error(fmt::format("material '{}': expected a complex nk array", name));
    if (!block_ok(value)) throw not_contiguous_error();
    return copy_nk(value);
}

namespace {

// A table is checked where it is read, under the material's name.
MaterialSpec checked_tables(MaterialSpec spec, const std::string& name) {
    // A returned value is the reason for rejection; an empty one lets the spec through unchanged,
    // so callers can wrap their return value in this call.
    if (auto why = table_wavelength_error(spec)) value_error(fmt::format("material '{}': {}", name, *why));
    return spec;
}

}  // namespace

// The accepted forms are tried in a fixed order and the first match wins: array, dict with model
// and params, object with those two attributes, object with nk. An array that is not contiguous
// does not match the first form and falls through to the later ones.
MaterialEntry read_provider_values(PyObject* value, const std::string& name) {
    if ((is_array_of(value, NPY_CDOUBLE) || is_array_of(value, NPY_DOUBLE)) && block_ok(value))
        return copy_nk(value);
    // A dict counts as a spec only if model is a string that parses as a known model and params is
    // a map. Otherwise, for example with params left out, nothing is raised here and the attribute
    // probes below get their turn.
    if (PyDict_Check(value)) {
        Json j = python_to_json(value);
        const Json* model = j.contains("model") ? &j["model"] : nullptr;
        const Json* params = j.contains("params") ? &j["params"] : nullptr;
        if (model && model->is_string() && params && params->is_object() &&
            parse_material_model(model->get<std::string>()))
            return checked_tables(MaterialSpec{model->get<std::string>(), *params}, name);
    }
    // Both attributes must exist to enter this branch, but once inside it is final: params that
    // are not a map raise an error, and the nk attribute is no longer tried.
    if (probe_attr(value, "model") && probe_attr(value, "params")) {
        Ref model = check(PyObject_GetAttrString(value, "model"));
        Ref params = get_params_attr(value);
        MaterialSpec spec;
        spec.model = as_str(model.get());
        Json p = python_to_json(params.get());
        if (!p.is_object()) value_error(fmt::format("invalid type: {}, expected a map", describe_found(p)));
        spec.params = std::move(p);
        return checked_tables(std::move(spec), name);
    }
    // An nk attribute that is None is treated like a missing one and ends in the general error
    // below, not in a complaint about the array type.
    if (Ref nk = attr_or_empty(value, "nk"); nk && nk.get() != Py_None) return read_nk_array(nk.get(), name);
    value_error(fmt::format("provider value for '{}' must be an nk array, spec, or .nk object", name));
}

namespace {

// The caller must already have checked that this is a dict. Entries collect in a local map, so one
// bad value throws and no partly read set gets out.
MaterialEntries read_mat_dict(PyObject* mat_dict) {
    MaterialEntries out;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(mat_dict, &pos, &k, &v)) {
        // PyDict_Next only lends its references. Owned ones keep key and value alive while
        // read_provider_values looks up attributes, which can run Python code.
        Ref key = Ref::borrow(k);
        Ref val = Ref::borrow(v);
        std::string name = as_str(key.get());
        MaterialEntry e = read_provider_values(val.get(), name);
        out.insert_or_assign(std::move(name), std::move(e));
    }
    return out;
}

RealBuf copy_grid(const ArrayArg<double>& a) {
    auto s = a.span();
    RealBuf g(s.size());
    std::copy(s.begin(), s.end(), g.begin());
    return g;
}

// take_array takes over the buffer it is given, so the stored array is duplicated first and the
// provider keeps its entry. A spec comes out as a dict holding its model and params.
Ref entry_to_python(const MaterialEntry& e) {
    if (const NkArray* nk = std::get_if<NkArray>(&e)) {
        NkArray copy(nk->size());
        std::copy(nk->begin(), nk->end(), copy.begin());
        return take_array<cplx>(std::move(copy));
    }
    const MaterialSpec& s = std::get<MaterialSpec>(e);
    Json o = Json::object();
    json_map_put_str(o, "model", s.model);
    json_map_put_params(o, s.params);
    return json_to_python(o);
}

Ref grid_to_python(std::span<const double> g) {
    RealBuf copy(g.size());
    std::copy(g.begin(), g.end(), copy.begin());
    return take_array<double>(std::move(copy));
}

// ---- DictProvider ----------------------------------------------------------------

constexpr ArgSpec kDpNew = arg_spec("DictProvider", "__new__", 1, "mat_dict", "wavelength");
// The number before the argument names is how many are required: two here, while __new__ requires
// only mat_dict and leaves wavelength optional.
constexpr ArgSpec kDpGetNk = arg_spec("DictProvider", "get_nk", 2, "material_name", "wavelengths");
constexpr ArgSpec kDpContains = arg_spec("DictProvider", "contains", 1, "material_name");
constexpr ArgSpec kDpExport = arg_spec("DictProvider", "export_entry", 1, "name");
constexpr ArgSpec kDpInsert = arg_spec("DictProvider", "insert", 2, "name", "value");
constexpr ArgSpec kDpSetGrid = arg_spec("DictProvider", "set_grid", 1, "wavelength");
// Both arguments are required although read_dict_args accepts a missing grid, so dropping the grid
// takes an explicit None.
constexpr ArgSpec kDpRefresh = arg_spec("DictProvider", "refresh", 2, "mat_dict", "wavelength");

// Shared by dp_new and dp_refresh, whose argument specs must therefore both keep mat_dict at index
// 0 and wavelength at index 1. The wavelength is converted before the entries are read, so a bad
// grid is reported ahead of a bad material.
std::pair<MaterialEntries, std::optional<RealBuf>> read_dict_args(Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("mat_dict", type_mismatch(a[0], "PyDict"));
    std::optional<ArrayArg<double>> wl = to_opt_array<double>(a, 1, 1);
    MaterialEntries entries = read_mat_dict(a[0]);
    std::optional<RealBuf> grid;
    if (wl) grid = copy_grid(*wl);
    return {std::move(entries), std::move(grid)};
}

// All input is converted before the object is made, so a failure leaves no half-built provider.
// Passing `type` on lets a Python subclass get an instance of itself.
Ref dp_new(PyTypeObject* type, Args& a) {
    auto [entries, grid] = read_dict_args(a);
    return dict_provider_class().make(DictProvider(std::move(entries), std::move(grid)), type);
}

Ref dp_get_nk(PyObject* self, Args& a) {
    auto p = dict_provider_class().shared(self);
    std::string name = to_str(a, 0);
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    return take_array<cplx>(value_or_raise(p->get_nk(name, wl.span())));
}
Ref dp_contains(PyObject* self, Args& a) {
    auto p = dict_provider_class().shared(self);
    return to_py(p->contains(to_str(a, 0)));
}
// A DictProvider may have no grid, which Python sees as None. Otherwise the caller gets a fresh
// array, and writing to it does not change the provider.
Ref dp_grid(PyObject* self) {
    auto p = dict_provider_class().shared(self);
    auto g = p->grid();
    if (!g) return none();
    return grid_to_python(*g);
}
// The entry pointer refers into the provider, so it may be used only while the shared borrow p is
// held; entry_to_python copies the data out before that ends.
Ref dp_export(PyObject* self, Args& a) {
    auto p = dict_provider_class().shared(self);
    std::string name = to_str(a, 0);
    const MaterialEntry* e = p->export_entry(name);
    if (!e) value_error(fmt::format("unknown material '{}'", name));
    return entry_to_python(*e);
}
// The exclusive borrow is needed because the entry set changes. The name is moved only after
// read_provider_values has used it for its messages, and a refusal by the provider becomes a
// ValueError.
Ref dp_insert(PyObject* self, Args& a) {
    auto p = dict_provider_class().exclusive(self);
    std::string name = to_str(a, 0);
    MaterialEntry e = read_provider_values(a[1], name);
    if (Status s = p->insert(std::move(name), std::move(e)); !s) value_error(s.error());
    return none();
}
Ref dp_set_grid(PyObject* self, Args& a) {
    auto p = dict_provider_class().exclusive(self);
    ArrayArg<double> wl = to_array<double>(a, 0, 1);
    p->set_grid(copy_grid(wl));
    return none();
}
// Entries and grid are both fully read before refresh is called, so bad input raises while the old
// contents are still in place.
Ref dp_refresh(PyObject* self, Args& a) {
    auto p = dict_provider_class().exclusive(self);
    auto [entries, grid] = read_dict_args(a);
    p->refresh(std::move(entries), std::move(grid));
    return none();
}

PyType_Slot kDpSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kDpNew, dp_new>)},
    {0, nullptr},
};
// The "--" line after each signature is the form CPython recognises: it strips that part from the
// docstring and offers it as __text_signature__, which inspect.signature reads.
PyMethodDef kDpMethods[] = {
    {"get_nk", CORLITH_FASTCALL(kDpGetNk, dp_get_nk), METH_FASTCALL | METH_KEYWORDS,
     "get_nk($self, material_name, wavelengths)\n--\n\n"
     "Complex indices n + ik of `material_name`, a new complex128 array. With a grid,\n"
     "`wavelengths` must be that grid bit for bit (nothing is interpolated); without one, an\n"
     "array entry comes back as stored and a spec is evaluated on `wavelengths`.\n"
     "Raises ValueError for an unknown name, another grid (saying where the grids differ) or\n"
     "an array entry whose length is not the grid's."},
    {"contains", CORLITH_FASTCALL(kDpContains, dp_contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, material_name)\n--\n\n"},
    {"export_entry", CORLITH_FASTCALL(kDpExport, dp_export), METH_FASTCALL | METH_KEYWORDS,
     "export_entry($self, name)\n--\n\n"},
    {"insert", CORLITH_FASTCALL(kDpInsert, dp_insert), METH_FASTCALL | METH_KEYWORDS,
     "insert($self, name, value)\n--\n\n"},
    {"set_grid", CORLITH_FASTCALL(kDpSetGrid, dp_set_grid), METH_FASTCALL | METH_KEYWORDS,
     "set_grid($self, wavelength)\n--\n\n"},
    {"refresh", CORLITH_FASTCALL(kDpRefresh, dp_refresh), METH_FASTCALL | METH_KEYWORDS,
     "refresh($self, mat_dict, wavelength)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// The null setter makes grid read-only from Python; it changes through set_grid or refresh.
PyGetSetDef kDpGetSet[] = {
    {"grid", &getter_entry<dp_grid>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- SpecProvider ----------------------------------------------------------------

constexpr ArgSpec kSpNew = arg_spec("SpecProvider", "__new__", 2, "mat_dict", "wavelength");
constexpr ArgSpec kSpGetNk = arg_spec("SpecProvider", "get_nk", 2, "material_name", "wavelengths");
constexpr ArgSpec kSpContains = arg_spec("SpecProvider", "contains", 1, "material_name");
constexpr ArgSpec kSpHas = arg_spec("SpecProvider", "has", 1, "material_name");
constexpr ArgSpec kSpInvalidate = arg_spec("SpecProvider", "invalidate", 0, "material_name");
constexpr ArgSpec kSpInsert = arg_spec("SpecProvider", "insert", 2, "name", "value");
constexpr ArgSpec kSpSetWl = arg_spec("SpecProvider", "set_wavelength", 1, "wavelength");

// Unlike DictProvider, the grid is mandatory here. SpecProvider::create can refuse its input, and
// value_or_raise turns that into a Python exception before any object exists.
Ref sp_new(PyTypeObject* type, Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("mat_dict", type_mismatch(a[0], "PyDict"));
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    MaterialEntries entries = read_mat_dict(a[0]);
    RealBuf grid = copy_grid(wl);
    return spec_provider_class().make(value_or_raise(SpecProvider::create(std::move(entries), std::move(grid))),
                                      type);
}
Ref sp_get_nk(PyObject* self, Args& a) {
    auto p = spec_provider_class().shared(self);
    std::string name = to_str(a, 0);
    ArrayArg<double> wl = to_array<double>(a, 1, 1);
    return take_array<cplx>(value_or_raise(p->get_nk(name, wl.span())));
}
Ref sp_contains(PyObject* self, Args& a) {
    auto p = spec_provider_class().shared(self);
    return to_py(p->contains(to_str(a, 0)));
}
Ref sp_names(PyObject* self) {
    auto p = spec_provider_class().shared(self);
    std::vector<Ref> out;
    for (const std::string& n : p->names()) out.push_back(to_py(std::string_view(n)));
    return new_list(std::move(out));
}
// The optional is dereferenced without a test, relying on the grid that sp_new demands.
Ref sp_grid(PyObject* self) {
    auto p = spec_provider_class().shared(self);
    return grid_to_python(*p->grid());
}
Ref sp_invalidate(PyObject* self, Args& a) {
    auto p = spec_provider_class().shared(self);
    // This string must outlive the invalidate call, because the view passed there points into it.
    std::optional<std::string> name = to_opt_str(a, 0);
    // The memo is a cache with its own borrow flag: a shared borrow suffices.
    const_cast<SpecProvider&>(*p).invalidate(name ? std::optional<std::string_view>(*name) : std::nullopt);
    return none();
}
Ref sp_insert(PyObject* self, Args& a) {
    auto p = spec_provider_class().exclusive(self);
    std::string name = to_str(a, 0);
    MaterialEntry e = read_provider_values(a[1], name);
    p->insert(std::move(name), std::move(e));
    return none();
}
// Setting the grid the provider already has does nothing, so specs memoised for it need not be
// evaluated again.
Ref sp_set_wavelength(PyObject* self, Args& a) {
    auto p = spec_provider_class().exclusive(self);
    ArrayArg<double> wl = to_array<double>(a, 0, 1);
    RealBuf g = copy_grid(wl);
    // This looks into the provider's own grid, so it may be used only before set_wavelength
    // replaces that grid.
    auto cur = *p->grid();
    // Equality is by bits, as in get_nk, so 0.0 and -0.0 count as different grids. Sizes are
    // compared first to keep memcmp in bounds, and the empty case avoids handing it null pointers.
    const bool same = cur.size() == g.size() &&
                      (g.empty() || std::memcmp(cur.data(), g.data(), g.size() * sizeof(double)) == 0);
    if (!same) p->set_wavelength(std::move(g));
    return none();
}

PyType_Slot kSpSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kSpNew, sp_new>)},
    {0, nullptr},
};
// has and contains run the same function but carry their own argument specs, so each keeps its own
// method name there.
PyMethodDef kSpMethods[] = {
    {"get_nk", CORLITH_FASTCALL(kSpGetNk, sp_get_nk), METH_FASTCALL | METH_KEYWORDS,
     "get_nk($self, material_name, wavelengths)\n--\n\n"
     "Complex indices n + ik of `material_name` on the provider's grid, a new complex128 array.\n"
     "`wavelengths` must be that grid (`grid`) bit for bit: a provider never interpolates, and\n"
     "`set_wavelength` moves it to another grid. A spec is evaluated once per grid and memoised.\n"
     "Raises ValueError for another grid (saying where the grids differ) or an unknown name."},
    {"contains", CORLITH_FASTCALL(kSpContains, sp_contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, material_name)\n--\n\n"},
    {"has", CORLITH_FASTCALL(kSpHas, sp_contains), METH_FASTCALL | METH_KEYWORDS,
     "has($self, material_name)\n--\n\n"},
    {"names", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(sp_names)), METH_NOARGS, "names($self)\n--\n\n"},
    {"invalidate", CORLITH_FASTCALL(kSpInvalidate, sp_invalidate), METH_FASTCALL | METH_KEYWORDS,
     "invalidate($self, material_name=None)\n--\n\n"},
    {"insert", CORLITH_FASTCALL(kSpInsert, sp_insert), METH_FASTCALL | METH_KEYWORDS,
     "insert($self, name, value)\n--\n\n"},
    {"set_wavelength", CORLITH_FASTCALL(kSpSetWl, sp_set_wavelength), METH_FASTCALL | METH_KEYWORDS,
     "set_wavelength($self, wavelength)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kSpGetSet[] = {
    {"grid", &getter_entry<sp_grid>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- snapshot ----------------------------------------------------------------------

std::optional<RealBuf> probe_grid(PyObject* provider) {
    // `grid` is preferred; if it is absent or None, `wavelength` is tried. Having neither is no
    // error here and simply yields no grid.
    Ref g = attr_or_empty(provider, "grid");
    if (!g || g.get() == Py_None) {
        g = attr_or_empty(provider, "wavelength");
        if (!g) return std::nullopt;
    }
    ArrayArg<double> arr = as_array<double>(g.get(), 1);
    // copy_grid reads the values as one contiguous span, so a strided array has to be refused
    // before it.
    if (!arr.block_ok()) throw not_contiguous_error();
    return copy_grid(arr);
}

// Only array entries have a length to compare; specs are skipped, and without a grid arrays of
// different lengths may coexist. With a 3-point grid, a 2-point array fails the whole snapshot.
void length_check(const DictProvider& snap) {
    auto g = snap.grid();
    if (!g) return;
    for (const auto& [name, e] : snap.entries())
        if (const NkArray* nk = std::get_if<NkArray>(&e); nk && nk->size() != g->size())
            value_error(fmt::format("DictProvider: '{}' has {} points, provider grid has {}.", name, nk->size(),
                                    g->size()));
}

}  // namespace

// Engine classes are recognised first, then a plain dict, then any object by its attributes.
// `names` matters only where materials are asked for one by one; a DictProvider, a dict or a
// `_dict` is copied whole. A name the provider says it lacks is left out without an error.
DictProvider snapshot_provider(PyObject* provider, const std::vector<std::string>& names) {
    PyClass<DictProvider>& dpc = dict_provider_class();
    // The copy is made while the temporary shared borrow is still alive. Subclasses match too, so
    // a get_nk overridden in Python is not called. Specs are carried over unevaluated.
    if (PyObject_TypeCheck(provider, dpc.type())) return *dpc.shared(provider);
    PyClass<WeaverMaterialProvider>& wpc = weaver_provider_class();
    if (PyObject_TypeCheck(provider, wpc.type())) {
        auto p = wpc.shared(provider);
        RealBuf grid = copy_grid_span(p->grid());
        MaterialEntries entries;
        for (const std::string& n : names) {
            // Asking first separates two cases: an unknown name is skipped, but a failure of
            // get_nk for a known name is raised.
            if (!p->contains(n)) continue;
            entries.insert_or_assign(n, value_or_raise(p->get_nk(n, grid)));
        }
        return DictProvider(std::move(entries), std::move(grid));
    }
    PyClass<SpecProvider>& spc = spec_provider_class();
    if (PyObject_TypeCheck(provider, spc.type())) {
        auto p = spc.shared(provider);
        // get_nk accepts only the provider's own grid bit for bit, and an exact copy satisfies
        // that. The same buffer then moves into the snapshot as its grid.
        RealBuf grid = copy_grid_span(*p->grid());
        MaterialEntries entries;
        for (const std::string& n : names) {
            if (!p->contains(n)) continue;
            // Specs are evaluated at this point, so the snapshot of a SpecProvider holds arrays
            // only.
            entries.insert_or_assign(n, value_or_raise(p->get_nk(n, grid)));
        }
        DictProvider snap(std::move(entries), std::move(grid));
        length_check(snap);
        return snap;
    }
    // A plain dict brings no grid, so there is nothing to check lengths against, and any specs in
    // it stay unevaluated.
    if (PyDict_Check(provider)) return DictProvider(read_mat_dict(provider));
    std::optional<RealBuf> grid = probe_grid(provider);
    MaterialEntries entries;
    // `_dict` takes precedence over get_nk. It is read whole, including materials not in `names`,
    // and its specs remain specs.
    if (probe_attr(provider, "_dict")) {
        Ref d = check(PyObject_GetAttrString(provider, "_dict"));
        if (!PyDict_Check(d.get())) throw type_mismatch(d.get(), "PyDict");
        entries = read_mat_dict(d.get());
    } else {
        // Looked up once for all names. Without a contains method, get_nk is simply tried for each
        // name.
        const bool has_contains = probe_attr(provider, "contains");
        for (const std::string& n : names) {
            Ref name = to_py(std::string_view(n));
            if (has_contains) {
                // An exception raised by contains is passed on, whereas an ordinary one from
                // get_nk below only means the name is missing.
                Ref r = check(PyObject_CallMethod(provider, "contains", "O", name.get()));
                // A result that is not a bool counts as true.
                if (r.get() == Py_False) continue;
                // NumPy's false is not the Py_False object, so it is recognised by type name;
                // NumPy has used both spellings. A NumPy false therefore skips the name, while a
                // plain 0 goes on to get_nk.
                const char* tn = Py_TYPE(r.get())->tp_name;
                if ((std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) &&
                    PyObject_IsTrue(r.get()) == 0)
                    continue;
            }
            // Without this test, the AttributeError from calling a missing get_nk would be
            // swallowed below as an absent material. It sits inside the loop, so a provider that
            // is asked for no name, or denies them all, needs no get_nk.
            if (!probe_attr(provider, "get_nk"))
                value_error(fmt::format("cannot snapshot provider of type {}: need _dict or get_nk",
                                        _PyType_Name(Py_TYPE(provider))));
            // The call passes the name alone, without wavelengths, so the provider has to answer
            // on its own grid.
            PyObject* res = PyObject_CallMethod(provider, "get_nk", "O", name.get());
            if (!res) {
                // A provider that cannot serve a name simply lacks it; an
                // interrupt, an exit or a fault is not a missing material.
                clear_ordinary_or_throw();
                continue;
            }
            Ref r = Ref::steal(res);
            // Once get_nk has returned something it must be a valid array: a wrong type or layout
            // raises instead of counting as a missing material.
            entries.insert_or_assign(n, read_nk_array(r.get(), n));
        }
    }
    DictProvider snap(std::move(entries), std::move(grid));
    // This compares lengths only, not which wavelengths the values belong to.
    length_check(snap);
    return snap;
}

// An attached grid is returned as a copy. Without one, the array positions 0, 1, 2 and so on stand
// in for wavelengths, which works only if the entries are all stored arrays.
RealBuf resolve_provider_grid(const DictProvider& snap) {
    if (auto g = snap.grid()) return copy_grid_span(*g);
    // Without this test an empty provider would come out as a grid of zero points.
    if (snap.entries().empty()) value_error("provider is empty; nothing to resolve.");
    std::size_t longest = 0;
    for (const auto& [name, e] : snap.entries()) {
        // Stored arrays can be indexed by position, but a spec has to be evaluated at real
        // wavelengths, so a single one rules out the position grid.
        if (std::holds_alternative<MaterialSpec>(e))
            value_error("provider grid unknown and spec entries present: attach the grid (wavelength=) to evaluate "
                        "specs.");
        longest = std::max(longest, std::get<NkArray>(e).size());
    }
    // Arrays of 3 and 5 points give the grid 0, 1, 2, 3, 4. The shorter array is not rejected
    // here.
    RealBuf g(longest);
    for (std::size_t i = 0; i < longest; ++i) g[i] = static_cast<double>(i);
    return g;
}

RealBuf copy_grid_span(std::span<const double> s) {
    RealBuf g(s.size());
    std::copy(s.begin(), s.end(), g.begin());
    return g;
}

// The class object is built on the first call and then shared, so type checks and instance
// creation refer to the same Python type.
PyClass<DictProvider>& dict_provider_class() {
    static PyClass<DictProvider> cls("DictProvider", "DictProvider(mat_dict, wavelength=None)\n--\n\n",
                                     ClassKind::Plain, kDpSlots, kDpMethods, kDpGetSet);
    return cls;
}

PyClass<SpecProvider>& spec_provider_class() {
    static PyClass<SpecProvider> cls("SpecProvider", "SpecProvider(mat_dict, wavelength)\n--\n\n",
                                     ClassKind::ThreadBound, kSpSlots, kSpMethods, kSpGetSet,
                                     "_corlith::structure::PySpecProvider");
    return cls;
}

// A failed borrow is rethrown as an error about the `materials` argument, with the original error
// inside it. The returned Shared holds the borrow, so the provider stays borrowed for as long as
// the caller keeps it.
Shared<SpecProvider> extract_materials_argument(PyObject* obj) {
    try {
        return spec_provider_class().shared(obj);
    } catch (PyError& e) {
        throw argument_error("materials", std::move(e));
    }
}

}  // namespace corlith::py
