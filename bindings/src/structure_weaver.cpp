// WeaverProvider objects of _structure: measured n and k curves served out of
// an OpticalWeaver's store, brought onto the provider's target grid and
// memoised per material. The object is bound to its creating thread (its memo
// is filled by reads); the store itself is shared and locks itself.
#include "structure_py.hpp"

#include <string>

#include "spectralweave/opticalweaver.hpp"
#include "spectralweave_py.hpp"
#include "structure/weaver.hpp"

namespace corlith::py {
namespace {

// Gives Python a source of complex refractive indices: construction gathers the settings, a copy
// of the target grid and the store's handle into one WeaverMaterialProvider, and the methods
// forward to it. Each method converts its arguments before it borrows the provider, so a bad
// argument fails without touching it. Lookups and invalidate take a shared borrow, while
// set_target and the strict setter, which change what later lookups return, take an exclusive one.
constexpr ArgSpec kWeaverProviderNew =
    arg_spec("WeaverProvider", "__new__", 2, "weaver", "target_wavelength", "key_prefix", "n_label", "k_label",
             "method", "robust", "fh_d", "strict");

// The weaver is tested first, so a wrong type is reported under that argument's name before the
// others are converted. Omitted options get the defaults printed in the class signature, and the
// two have to be kept in step by hand.
Ref weaver_provider_new(PyTypeObject* type, Args& a) {
    auto store = borrow_optical_weaver(a[0]);
    if (!store) throw argument_error("weaver", type_mismatch(a[0], "OpticalWeaver"));
    auto target = to_array<double>(a, 1, 1);
    WeaverMaterialProvider p;
    p.key_prefix = to_f64_or(a, 2, 0.0);
    p.n_label = to_str_or(a, 3, "n");
    p.k_label = to_str_or(a, 4, "k");
    p.method = to_str_or(a, 5, "linear");
    p.robust = to_bool_or(a, 6, false);
    p.fh_d = to_u64_or(a, 7, 3);
    p.strict = to_bool_or(a, 8, false);
    const auto grid = target.span();
    // The grid is copied, so later writes to the caller's array do not reach the provider or its
    // memo.
    p.target_wavelength.assign(grid.begin(), grid.end());
    // Only the local handle is given up here; the provider goes on using the same store as the
    // Python OpticalWeaver.
    p.weaver = std::move(*store);
    return weaver_provider_class().make(std::move(p), type);
}

constexpr ArgSpec kGetNk = arg_spec("WeaverProvider", "get_nk", 2, "material_name", "wavelengths");
// The wavelengths are not a request for resampling to a new grid: they are handed over to be
// matched against the target grid. A mismatch comes back as an error result, which value_or_raise
// turns into the Python exception.
Ref weaver_provider_get_nk(PyObject* self, Args& a) {
    const std::string name = to_str(a, 0);
    auto wl = to_array<double>(a, 1, 1);
    const auto grid = wl.span();
    auto h = weaver_provider_class().shared(self);
    return take_array(value_or_raise(h->get_nk(name, grid)));
}

constexpr ArgSpec kContains = arg_spec("WeaverProvider", "contains", 1, "material_name");
Ref weaver_provider_contains(PyObject* self, Args& a) {
    const std::string name = to_str(a, 0);
    auto h = weaver_provider_class().shared(self);
    return to_py(h->contains(name));
}

constexpr ArgSpec kIsExact = arg_spec("WeaverProvider", "is_exact", 1, "material_name");
Ref weaver_provider_is_exact(PyObject* self, Args& a) {
    const std::string name = to_str(a, 0);
    auto h = weaver_provider_class().shared(self);
    return to_py(h->is_exact(name));
}

constexpr ArgSpec kInvalidate = arg_spec("WeaverProvider", "invalidate", 0, "material_name");
Ref weaver_provider_invalidate(PyObject* self, Args& a) {
    // An omitted name stays distinct from an empty string: it is passed on as nullopt, not as "".
    // The string_view built below points into this local, which outlives the call.
    const auto name = to_opt_str(a, 0);
    auto h = weaver_provider_class().shared(self);
    // The memo is the provider's cache, not its state: dropping entries is a read.
    const_cast<WeaverMaterialProvider&>(*h).invalidate(name ? std::optional<std::string_view>(*name) : std::nullopt);
    return none();
}

constexpr ArgSpec kSetTarget = arg_spec("WeaverProvider", "set_target", 1, "wavelength");
Ref weaver_provider_set_target(PyObject* self, Args& a) {
    auto wl = to_array<double>(a, 0, 1);
    const auto grid = wl.span();
    // The exclusive borrow is taken before the comparison, so the grid that is compared is also
    // the one that is replaced.
    auto h = weaver_provider_class().exclusive(self);
    // The same grid bit for bit keeps the memo.
    if (!spectralweave::same_grid(grid, h->target_wavelength)) h->set_target(grid);
    return none();
}

// Returns a copy, so Python code cannot edit the target grid in place behind the memo's back;
// set_target is the way to change it.
Ref weaver_provider_grid(PyObject* self) {
    auto h = weaver_provider_class().shared(self);
    return copy_array<double>(h->grid(), {static_cast<Py_ssize_t>(h->grid().size())});
}

Ref weaver_provider_get_strict(PyObject* self) {
    auto h = weaver_provider_class().shared(self);
    return to_py(h->strict);
}

// The value is converted before the borrow, so a rejected one leaves the provider as it was. The
// error is raised again under the name "value", since a property assignment has no argument name
// of its own.
void weaver_provider_set_strict(PyObject* self, PyObject* value) {
    bool on = false;
    try {
        on = as_bool(value);
    } catch (PyError& e) {
        throw argument_error("value", std::move(e));
    }
    auto h = weaver_provider_class().exclusive(self);
    h->set_strict(on);
}

PyMethodDef kWeaverProviderMethods[] = {
    {"get_nk", CORLITH_FASTCALL(kGetNk, weaver_provider_get_nk), METH_FASTCALL | METH_KEYWORDS,
     "get_nk($self, material_name, wavelengths)\n--\n\n"
     "Complex indices n + ik of `material_name`, a new complex128 array: its n and k curves\n"
     "woven from the weaver and brought onto the target grid (resampled unless `strict`),\n"
     "memoised until `invalidate` or `set_target`. `wavelengths` must be the target grid bit\n"
     "for bit. Raises ValueError for another grid (saying where the grids differ), a material\n"
     "without an n curve, or, with `strict`, a curve off the target grid."},
    {"contains", CORLITH_FASTCALL(kContains, weaver_provider_contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, material_name)\n--\n\n"},
    {"is_exact", CORLITH_FASTCALL(kIsExact, weaver_provider_is_exact), METH_FASTCALL | METH_KEYWORDS,
     "is_exact($self, material_name)\n--\n\n"},
    {"invalidate", CORLITH_FASTCALL(kInvalidate, weaver_provider_invalidate), METH_FASTCALL | METH_KEYWORDS,
     "invalidate($self, material_name=None)\n--\n\n"},
    {"set_target", CORLITH_FASTCALL(kSetTarget, weaver_provider_set_target), METH_FASTCALL | METH_KEYWORDS,
     "set_target($self, wavelength)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The grid entry has no setter, so assigning to it raises AttributeError. The all-null entry ends
// the table.
PyGetSetDef kWeaverProviderGetSet[] = {
    {"grid", &getter_entry<weaver_provider_grid>, nullptr, nullptr, nullptr},
    {"strict", &getter_entry<weaver_provider_get_strict>, &setter_entry<weaver_provider_set_strict>, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kWeaverProviderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kWeaverProviderNew, weaver_provider_new>)},
    {0, nullptr},
};

}  // namespace

// The class object is built on the first call and the same one is returned afterwards, so the
// constructor and the methods above agree on one type without depending on the order of static
// initialisation.
PyClass<WeaverMaterialProvider>& weaver_provider_class() {
    static PyClass<WeaverMaterialProvider> cls(
        "WeaverProvider",
        "WeaverProvider(weaver, target_wavelength, key_prefix=0.0, n_label=\"n\", k_label=\"k\", method=\"linear\", "
        "robust=False, fh_d=3, strict=False)\n--\n\n",
        ClassKind::ThreadBound, kWeaverProviderSlots, kWeaverProviderMethods, kWeaverProviderGetSet,
        "_corlith::structure::PyWeaverProvider");
    return cls;
}

}  // namespace corlith::py
