// The `_spectralweave` submodule: SpectralDataFrame, OpticalCollection,
// OpticalWeaver, TargetWeaver and calculate_merit.
//
// The four classes are frozen shells: each object holds a shared handle to an
// engine store that does its own locking, so no borrow counter is kept and any
// number of threads may call them at once. Arrays cross the boundary by copy.
#include "shell.hpp"
#include "spectralweave_py.hpp"

#include <fmt/format.h>

#include "common/format.hpp"
#include "spectralweave/opticalweaver.hpp"

namespace corlith::py {
namespace {

namespace sw = corlith::spectralweave;

using sw::CurveKey;
using sw::FrameHandle;

// The accessors are declared up front because of a cycle: the method bodies below need the class
// objects, and the tables that build those classes name the method bodies. Each accessor holds its
// class in a function-local static, so the class is built on the first call, whichever accessor is
// reached first.
PyClass<FrameHandle>& frame_class();
PyClass<std::shared_ptr<sw::OpticalCollection>>& collection_class();
PyClass<sw::WeaverHandle>& weaver_class();
PyClass<sw::TargetHandle>& target_class();

// ---------------------------------------------------------------------------
// Conversions

// A key is a tuple (or tuple subclass) of exactly (float-convertible, str, str);
// the angle keeps its bit pattern.
CurveKey key_from_object(PyObject* o) {
    // The type test comes first because the size and item macros below do no checking of their
    // own. It admits subclasses such as named tuples, while a list of the same three parts is
    // refused.
    if (!PyTuple_Check(o)) throw type_mismatch(o, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n != 3)
        throw PyError(PyExc_TypeError, fmt::format("expected tuple of length 3, but got tuple of length {}", n));
    // The items are borrowed references, which stay valid while the caller holds the tuple, even
    // if a float conversion runs Python code, since a tuple's items can't be replaced. Parts are
    // converted left to right, so when several are bad, the first decides the error.
    const double angle = as_f64(PyTuple_GET_ITEM(o, 0));
    std::string type = as_str(PyTuple_GET_ITEM(o, 1));
    std::string pol = as_str(PyTuple_GET_ITEM(o, 2));
    return sw::curve_key_from_parts(angle, std::move(type), std::move(pol));
}

// Reads argument `i` as a key and, on failure, rethrows the error with the argument's name from
// the spec. Methods that receive an `Args` use this one; subscript and membership use
// `key_operand`.
CurveKey key_arg(const Args& a, std::size_t i) {
    try {
        return key_from_object(a[i]);
    } catch (PyError& e) {
        throw argument_error(a.name(i), std::move(e));
    }
}

// Writes the parts in the order `key_from_object` reads them, so a key taken from `keys()` can be
// passed straight back to any method here. Both text pointers are dereferenced unchecked: a key
// must hold both strings.
Ref key_to_tuple(const CurveKey& key) {
    return new_tuple(
        {to_py(key.angle), to_py(std::string_view(*key.type)), to_py(std::string_view(*key.polarisation))});
}

Ref keys_to_list(const std::vector<CurveKey>& keys) {
    std::vector<Ref> items;
    items.reserve(keys.size());
    for (const CurveKey& k : keys) items.push_back(key_to_tuple(k));
    return new_list(std::move(items));
}

// Wraps the handle in a Python object of its own. A frame fetched twice therefore comes back as
// two objects over one store: a curve set through one is seen through the other, and `uid` rather
// than `is` tells whether they are the same frame.
Ref frame_object(FrameHandle f) { return frame_class().make(std::move(f)); }

Ref frames_to_list(std::span<const FrameHandle> frames) {
    std::vector<Ref> items;
    items.reserve(frames.size());
    for (const FrameHandle& f : frames) items.push_back(frame_object(f));
    return new_list(std::move(items));
}

// Gives a one-dimensional array with as many elements as the span. The values are copied, so the
// source needs to live only until this call returns, and a caller who edits the array leaves the
// store unchanged.
Ref copy_real(std::span<const double> values) {
    return copy_array<double>(values, {static_cast<Py_ssize_t>(values.size())});
}

// Marked noreturn so that callers can test an empty result, call this, and dereference the result
// on the next line without an else branch.
[[noreturn]] void key_not_found() { throw PyError(PyExc_KeyError, "Key not found"); }

// ---------------------------------------------------------------------------
// SpectralDataFrame

FrameHandle frame_of(PyObject* self) { return *frame_class().shared(self); }

// In the one-line getters the handle is a temporary, which lives until the end of the full
// expression. It thus outlasts the conversion or copy around it; splitting such a line so that a
// span or reference is kept past the statement would leave it without an owner.
Ref frame_uid(PyObject* self) { return to_py(frame_of(self)->uid); }
Ref frame_wavelength(PyObject* self) { return copy_real(frame_of(self)->grid()); }
Ref frame_bounds(PyObject* self) {
    FrameHandle f = frame_of(self);
    return new_tuple({to_py(f->wl_first), to_py(f->wl_last)});
}
Ref frame_keys_body(PyObject* self) { return keys_to_list(sw::frame_keys(*frame_of(self))); }

// The number in a spec is how many leading arguments must be given. Here it is 3, so `wavelength`
// has to be passed, although None is accepted for it.
constexpr ArgSpec kFrameSetData = arg_spec("SpectralDataFrame", "set_data", 3, "key", "value", "wavelength");
Ref frame_set_data_body(PyObject* self, Args& a) {
    FrameHandle f = frame_of(self);
    CurveKey key = key_arg(a, 0);
    // Both arrays are converted before either is read, because a conversion may run Python code
    // that changes an array already looked at. The samples are then copied for the frame to keep,
    // while the grid goes in as a view that is needed only during the call.
    auto value = to_array<double>(a, 1, 1);
    auto grid = to_opt_array<double>(a, 2, 1);
    sw::CurveSlice slice = sw::slice_copy(value.span());
    // An absent grid stays an empty optional, which is distinct from a grid of zero length. The
    // engine gets to see which of the two the caller meant.
    std::optional<std::span<const double>> g;
    if (grid) g = grid->span();
    return to_py(value_or_raise(sw::frame_set_data(*f, std::move(key), std::move(slice), g)));
}

constexpr ArgSpec kFrameRemove = arg_spec("SpectralDataFrame", "remove", 1, "key");
Ref frame_remove_body(PyObject* self, Args& a) {
    FrameHandle f = frame_of(self);
    CurveKey key = key_arg(a, 0);
    // An unknown key is a ValueError here but a KeyError in `frame_getitem`, with the same text.
    // Python callers can catch either type, so the difference is part of the interface.
    if (!sw::frame_remove(*f, key)) throw PyError(PyExc_ValueError, "Key not found");
    return none();
}

// Subscript and membership take the key without argument binding; a refused
// key still names `key`.
CurveKey key_operand(PyObject* o) {
    try {
        return key_from_object(o);
    } catch (PyError& e) {
        throw argument_error("key", std::move(e));
    }
}

// The looked-up slice is held in a local until its samples have been copied out, so the returned
// array doesn't depend on the frame or on what is later stored under the key.
Ref frame_getitem(PyObject* self, PyObject* k) {
    FrameHandle f = frame_of(self);
    auto slice = sw::frame_lookup(*f, key_operand(k));
    if (!slice) key_not_found();
    return copy_real(slice->samples());
}

// Membership answers False only for a well-formed key that isn't stored. A malformed one raises:
// `5 in frame` is a TypeError, because the key conversion runs before the lookup.
bool frame_contains(PyObject* self, PyObject* k) {
    FrameHandle f = frame_of(self);
    return sw::frame_lookup(*f, key_operand(k)).has_value();
}

// Counts curves, not wavelength points. Because this is the type's length slot, Python also uses
// it for truth tests, so `if frame:` is false for a frame without curves even though it has a
// grid.
std::size_t frame_len(PyObject* self) { return sw::frame_curve_count(*frame_of(self)); }

std::string frame_repr(PyObject* self) {
    FrameHandle f = frame_of(self);
    // The bounds are shown with two decimals for reading only: a first wavelength of 400.004
    // prints as 400.00. Use `wl_bounds` for the full values.
    return fmt::format("SpectralDataFrame(uid={}, keys={}, wl_points={}, range=[{}, {}])", f->uid,
                       sw::frame_curve_count(*f), f->points(), fmt_fixed(f->wl_first, 2), fmt_fixed(f->wl_last, 2));
}

// CPython keeps pointers into the method and property tables rather than copying the rows, so they
// must have static storage. The all-null row ends the table; without it the reader would run past
// the end.
PyMethodDef kFrameMethods[] = {
    {"keys", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(frame_keys_body)), METH_NOARGS,
     "keys($self)\n--\n\nAll stored keys as `(angle, type, polarisation)` triples."},
    {"set_data", CORLITH_FASTCALL(kFrameSetData, frame_set_data_body), METH_FASTCALL | METH_KEYWORDS,
     "set_data($self, key, value, wavelength)\n--\n\nIngest one curve under `key`; returns whether the key is new."},
    {"remove", CORLITH_FASTCALL(kFrameRemove, frame_remove_body), METH_FASTCALL | METH_KEYWORDS,
     "remove($self, key)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The third column is the setter. It is null in each row, which makes these properties read-only
// from Python.
PyGetSetDef kFrameGetset[] = {
    {"uid", &getter_entry<frame_uid>, nullptr, nullptr, nullptr},
    {"wavelength", &getter_entry<frame_wavelength>, nullptr, nullptr, nullptr},
    {"wl_bounds", &getter_entry<frame_bounds>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is a subscript slot for reading but none for assignment, so `frame[key] = values` is
// refused and curves go in through `set_data`, which also takes the grid to check against.
PyType_Slot kFrameSlots[] = {
    {Py_mp_subscript, reinterpret_cast<void*>(&getitem_entry<frame_getitem>)},
    {Py_sq_contains, reinterpret_cast<void*>(&contains_entry<frame_contains>)},
    {Py_mp_length, reinterpret_cast<void*>(&len_entry<frame_len>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<frame_repr>)},
    {0, nullptr},
};

PyClass<FrameHandle>& frame_class() {
    // Initialisation of a local static is run once even if several threads arrive together. No
    // `Py_tp_new` slot is listed; the frame objects in this binding are made by `frame_object`
    // from handles the engine hands out.
    static PyClass<FrameHandle> cls{"SpectralDataFrame",
                                    "One wavelength grid plus the curves sampled on it (see core `SpectralDataFrame`).",
                                    ClassKind::Frozen, kFrameSlots, kFrameMethods, kFrameGetset};
    return cls;
}

// ---------------------------------------------------------------------------
// Members shared by OpticalCollection and OpticalWeaver, over their collection.

struct CollectionTag {
    // A tag tells `CollectionMembers` four things: the class name for argument errors, how to get
    // the handle from `self`, how to reach the collection behind it, and how to ingest a curve. A
    // further class could share the members by supplying the same four.
    static constexpr const char* name = "OpticalCollection";
    static std::shared_ptr<sw::OpticalCollection> handle(PyObject* self) { return *collection_class().shared(self); }
    // The reference is valid only as long as the handle passed in. That is why each member below
    // first stores the handle in a local `h` and never calls this on a temporary.
    static sw::OpticalCollection& collection(const std::shared_ptr<sw::OpticalCollection>& h) { return *h; }
    static Result<bool> set_data(const std::shared_ptr<sw::OpticalCollection>& h, CurveKey key,
                                 sw::SharedArray values, sw::SharedArray grid) {
        return sw::collection_set_data(*h, std::move(key), std::move(values), std::move(grid));
    }
};

struct WeaverTag {
    static constexpr const char* name = "OpticalWeaver";
    static sw::WeaverHandle handle(PyObject* self) { return *weaver_class().shared(self); }
    // The collection is a member of the weaver store, not a separate shared object, so holding the
    // weaver handle is what keeps it alive.
    static sw::OpticalCollection& collection(const sw::WeaverHandle& h) { return h->collection; }
    static Result<bool> set_data(const sw::WeaverHandle& h, CurveKey key, sw::SharedArray values,
                                 sw::SharedArray grid) {
        // Ingestion is the one shared operation that must not go to the collection directly: it
        // passes through the weaver's own entry point. The other shared members work on the
        // embedded collection.
        return sw::weaver_set_data(*h, std::move(key), std::move(values), std::move(grid));
    }
};

template <class Tag>
struct CollectionMembers {
    // Three of the five arguments are required. The positions are used as plain indexes in
    // `set_data` below, 0 for `key` up to 4 for `input_intensity`, so the list and the indexes
    // have to change together.
    static constexpr ArgSpec set_data_spec =
        arg_spec(Tag::name, "set_data", 3, "key", "value", "wavelength", "input_spectral", "input_intensity");
    static constexpr ArgSpec frame_spec = arg_spec(Tag::name, "frame", 1, "index");
    static constexpr ArgSpec frames_for_key_spec = arg_spec(Tag::name, "frames_for_key", 1, "key");
    static constexpr ArgSpec get_converted_spec = arg_spec(Tag::name, "get_converted", 1, "key");

    static Ref keys(PyObject* self) {
        auto h = Tag::handle(self);
        return keys_to_list(sw::collection_keys(Tag::collection(h)));
    }
    // Counts distinct keys rather than frames; `frame_count` gives the latter. A curve whose
    // fragments lie in three frames under one key adds 1 here. An empty collection is false in a
    // truth test.
    static std::size_t len(PyObject* self) {
        auto h = Tag::handle(self);
        return sw::collection_key_count(Tag::collection(h));
    }
    static bool contains(PyObject* self, PyObject* k) {
        auto h = Tag::handle(self);
        return sw::collection_contains(Tag::collection(h), key_operand(k));
    }
    static Ref set_data(PyObject* self, Args& a) {
        auto h = Tag::handle(self);
        CurveKey key = key_arg(a, 0);
        auto value = to_array<double>(a, 1, 1);
        auto grid = to_array<double>(a, 2, 1);
        (void)to_opt_str(a, 3);  // accepted for compatibility; units never change
        (void)to_opt_str(a, 4);
        // Both arrays are copied before the lock is released: another thread may
        // then resize or free them. These are the copies the store keeps (the
        // curve's samples, and the grid of a new frame).
        sw::SharedArray v = sw::share_copy(value.span());
        // The copies are moved into the lambda's call, which runs exactly once, so nothing is
        // copied a second time. A failure comes back as a `Result` and is turned into a Python
        // error only after the lock is held again.
        sw::SharedArray g = sw::share_copy(grid.span());
        auto r = run_without_lock([&] { return Tag::set_data(h, std::move(key), std::move(v), std::move(g)); });
        value_or_raise(std::move(r));
        return none();
    }
    static Ref frame(PyObject* self, Args& a) {
        auto h = Tag::handle(self);
        // The index is unsigned, so there is no counting back from the end as with a list. With
        // three frames, 0 to 2 are valid and 3 raises ValueError, not IndexError.
        const std::uint64_t index = to_u64(a, 0);
        auto f = sw::collection_frame(Tag::collection(h), static_cast<std::size_t>(index));
        if (!f) throw PyError(PyExc_ValueError, "Index out of range");
        return frame_object(std::move(*f));
    }
    static Ref frames(PyObject* self) {
        auto h = Tag::handle(self);
        return frames_to_list(sw::collection_frames(Tag::collection(h)));
    }
    static Ref frame_count(PyObject* self) {
        auto h = Tag::handle(self);
        return to_py(static_cast<std::uint64_t>(sw::collection_frame_count(Tag::collection(h))));
    }
    static Ref frames_for_key(PyObject* self, Args& a) {
        auto h = Tag::handle(self);
        // The returned list is kept in a local while `frames_to_list` walks its span. Each frame
        // in it gets its own handle, so the Python list stays usable if the collection changes
        // afterwards.
        auto list = sw::collection_frames_for_key(Tag::collection(h), key_arg(a, 0));
        if (!list) key_not_found();
        return frames_to_list(list->span());
    }
    static Ref get_converted(PyObject* self, Args& a) {
        auto h = Tag::handle(self);
        CurveKey key = key_arg(a, 0);
        // The lambda borrows `h` and `key` by reference, which works because it finishes before
        // `run_without_lock` returns. No Python object may be touched inside it; the arrays are
        // therefore built only afterwards.
        auto conv = run_without_lock([&] { return sw::collection_get_converted(Tag::collection(h), key); });
        if (!conv) key_not_found();
        std::vector<Ref> values, grids;
        for (auto& v : conv->values) values.push_back(take_array<double>(std::move(v)));
        for (auto& g : conv->grids) grids.push_back(take_array<double>(std::move(g)));
        // The result is a pair of lists, values first and grids second, the reverse of the (grid,
        // values) order that `get_weaved` returns. Both lists keep the engine's order.
        return new_tuple({new_list(std::move(values)), new_list(std::move(grids))});
    }
    static Ref get_spectral(PyObject* self) {
        auto h = Tag::handle(self);
        return to_py(std::string_view(sw::display_unit_text(sw::get_display_spectral(Tag::collection(h)))));
    }
    static Ref get_intensity(PyObject* self) {
        auto h = Tag::handle(self);
        return to_py(std::string_view(sw::display_unit_text(sw::get_display_intensity(Tag::collection(h)))));
    }
    // A property setter has no `Args` to take a name from, so the name that goes into the error is
    // written out here and shared by both unit setters.
    static std::string unit_text(PyObject* value) {
        try {
            return as_str(value);
        } catch (PyError& e) {
            throw argument_error("unit_str", std::move(e));
        }
    }
    static void set_spectral(PyObject* self, PyObject* value) {
        auto h = Tag::handle(self);
        // The text is converted before the engine is called, so a value that isn't a string leaves
        // the setting as it was. A unit the engine refuses comes back as a failed `Result` and is
        // raised.
        value_or_raise(sw::set_display_spectral(Tag::collection(h), unit_text(value)));
    }
    static void set_intensity(PyObject* self, PyObject* value) {
        auto h = Tag::handle(self);
        value_or_raise(sw::set_display_intensity(Tag::collection(h), unit_text(value)));
    }
};

// The method and property rows both classes list, over CollectionMembers<Tag>.
#define SHARED_METHODS(Tag)                                                                                   \
    {"keys", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(CollectionMembers<Tag>::keys)), METH_NOARGS,        \
     "keys($self)\n--\n\nAll stored keys as `(angle, type, polarisation)` triples."},                         \
    {"set_data", CORLITH_FASTCALL(CollectionMembers<Tag>::set_data_spec, CollectionMembers<Tag>::set_data),   \
     METH_FASTCALL | METH_KEYWORDS,                                                                           \
     "set_data($self, key, value, wavelength, input_spectral=None, input_intensity=None)\n--\n\n"},           \
    {"frame", CORLITH_FASTCALL(CollectionMembers<Tag>::frame_spec, CollectionMembers<Tag>::frame),            \
     METH_FASTCALL | METH_KEYWORDS,                                                                           \
     "frame($self, index)\n--\n\nFrame by insertion index; raises on out-of-range."},                         \
    {"frames_for_key",                                                                                        \
     CORLITH_FASTCALL(CollectionMembers<Tag>::frames_for_key_spec, CollectionMembers<Tag>::frames_for_key),   \
     METH_FASTCALL | METH_KEYWORDS,                                                                           \
     "frames_for_key($self, key)\n--\n\nFrames holding fragments of `key`; raises KeyError when unknown."},   \
    {"get_converted",                                                                                         \
     CORLITH_FASTCALL(CollectionMembers<Tag>::get_converted_spec, CollectionMembers<Tag>::get_converted),     \
     METH_FASTCALL | METH_KEYWORDS, "get_converted($self, key)\n--\n\n"}

// As with the method macro, the last row has no trailing comma: the table that uses it adds the
// comma, any rows of its own and the terminating null row. The two frame rows are read-only, the
// two display rows have setters.
#define SHARED_GETSET(Tag)                                                                                    \
    {"frames", &getter_entry<CollectionMembers<Tag>::frames>, nullptr, nullptr, nullptr},                     \
    {"frame_count", &getter_entry<CollectionMembers<Tag>::frame_count>, nullptr, nullptr, nullptr},           \
    {"display_spectral", &getter_entry<CollectionMembers<Tag>::get_spectral>,                                 \
     &setter_entry<CollectionMembers<Tag>::set_spectral>, nullptr, nullptr},                                  \
    {"display_intensity", &getter_entry<CollectionMembers<Tag>::get_intensity>,                               \
     &setter_entry<CollectionMembers<Tag>::set_intensity>, nullptr, nullptr}

// ---------------------------------------------------------------------------
// OpticalCollection

constexpr ArgSpec kCollectionNew = arg_spec("OpticalCollection", "__new__", 0);
// The requested type is handed on to `make`, so that calling a Python subclass yields an object of
// that subclass and not of the base class.
Ref collection_new(PyTypeObject* type, Args&) {
    return collection_class().make(sw::new_optical_collection(), type);
}

PyMethodDef kCollectionMethods[] = {
    SHARED_METHODS(CollectionTag),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCollectionGetset[] = {
    SHARED_GETSET(CollectionTag),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kCollectionSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kCollectionNew, collection_new>)},
    {Py_mp_length, reinterpret_cast<void*>(&len_entry<CollectionMembers<CollectionTag>::len>)},
    {Py_sq_contains, reinterpret_cast<void*>(&contains_entry<CollectionMembers<CollectionTag>::contains>)},
    {0, nullptr},
};

// The shared pointer is the whole content of a Python object of this class. Methods copy it before
// working, so the collection survives a call even if the last Python reference goes away
// meanwhile.
PyClass<std::shared_ptr<sw::OpticalCollection>>& collection_class() {
    static PyClass<std::shared_ptr<sw::OpticalCollection>> cls{
        "OpticalCollection", "OpticalCollection()\n--\n\nA set of frames indexed by grid, with display-unit settings.",
        ClassKind::Frozen, kCollectionSlots, kCollectionMethods, kCollectionGetset};
    return cls;
}

// ---------------------------------------------------------------------------
// OpticalWeaver

constexpr ArgSpec kWeaverNew = arg_spec("OpticalWeaver", "__new__", 0, "cache_size");
Ref weaver_new(PyTypeObject* type, Args& a) {
    // The default of 128 is also written in the class's signature text and must be kept equal
    // there, as Python's help shows that text and doesn't read this line.
    const std::uint64_t cache_size = to_u64_or(a, 0, 128);
    return weaver_class().make(sw::new_weaver_store(cache_size), type);
}

Ref weaver_generation(PyObject* self) {
    // The counter is read without taking a store lock. Acquire order means that a caller who sees
    // a number also sees what was written before a release store of that number; the value may
    // already be out of date when it is returned.
    return to_py(WeaverTag::handle(self)->generation.load(std::memory_order_acquire));
}

constexpr ArgSpec kGetWeaved = arg_spec("OpticalWeaver", "get_weaved", 1, "key");
Ref weaver_get_weaved(PyObject* self, Args& a) {
    auto h = WeaverTag::handle(self);
    CurveKey key = key_arg(a, 0);
    // Weaving runs without the interpreter lock and touches only engine data. An unknown key gives
    // an empty result, raised below as ValueError, whereas `get_converted` and `frames_for_key`
    // raise KeyError for it.
    auto woven = run_without_lock([&] { return sw::weave_key(*h, key); });
    if (!woven) throw PyError(PyExc_ValueError, "Key not found.");
    Ref grid = take_array<double>(std::move(woven->grid));
    Ref values = take_array<double>(std::move(woven->values));
    return new_tuple({std::move(grid), std::move(values)});
}

// Returns one (grid, dict) pair per group, where the dict maps each key to its values on that
// grid. Two groups holding three curves and one curve give a list of two pairs, with dicts of size
// 3 and 1, and each grid is built once rather than per curve.
Ref weaver_get_weaved_collections(PyObject* self) {
    auto h = WeaverTag::handle(self);
    auto groups = run_without_lock([&] { return sw::weave_all(*h); });
    std::vector<Ref> out;
    out.reserve(groups.size());
    for (auto& group : groups) {
        Ref grid = take_array<double>(std::move(group.grid));
        Ref dict = new_dict();
        for (auto& [key, values] : group.curves) {
            Ref k = key_to_tuple(key);
            Ref v = take_array<double>(std::move(values));
            // `PyDict_SetItem` takes references of its own, so `k` and `v` can release theirs at
            // the end of the round. It reports failure through its return value; the check turns
            // that into an exception, and the objects built so far are released on the way out.
            check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
        }
        out.push_back(new_tuple({std::move(grid), std::move(dict)}));
    }
    return new_list(std::move(out));
}

constexpr ArgSpec kUnweave = arg_spec("OpticalWeaver", "unweave", 3, "key", "full_wavelength", "full_data");
Ref weaver_unweave(PyObject* self, Args& a) {
    auto h = WeaverTag::handle(self);
    CurveKey key = key_arg(a, 0);
    auto wl = to_array<double>(a, 1, 1);
    auto data = to_array<double>(a, 2, 1);
    // The views are taken only once both conversions are done. They don't own the data, so `wl`
    // and `data` have to stay in scope until the call below has returned.
    auto g = wl.span();
    auto v = data.span();
    auto r = run_without_lock([&] { return sw::unweave_curve(*h, key, g, v); });
    // The number returned counts fragments written, not samples: one curve spread over three
    // frames gives 3.
    return to_py(static_cast<std::uint64_t>(value_or_raise(std::move(r))));
}

constexpr ArgSpec kUnweaveCollection =
    arg_spec("OpticalWeaver", "unweave_collection", 2, "common_wavelength", "data_batch");
Ref weaver_unweave_collection(PyObject* self, Args& a) {
    auto h = WeaverTag::handle(self);
    auto wl = to_array<double>(a, 0, 1);
    PyObject* batch_obj = a[1];
    // Checked by hand because `PyDict_Items` needs a real dict. Subclasses of dict pass; other
    // mappings are refused with the argument's name in the error.
    if (!PyDict_Check(batch_obj)) throw argument_error("data_batch", type_mismatch(batch_obj, "dict"));
    auto g = wl.span();
    // A snapshot of the items: converting a key may run Python code that edits
    // the dict, and the arrays must outlive the released section.
    Ref items = check(PyDict_Items(batch_obj));
    // The list belongs to this call and holds its own references to the pairs, so its size is
    // fixed and the borrowed items read in the loop stay valid whatever happens to the dict.
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::vector<std::pair<CurveKey, ArrayArg<double>>> curves;
    curves.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        CurveKey key = key_from_object(PyTuple_GET_ITEM(item, 0));
        auto arr = as_array<double>(PyTuple_GET_ITEM(item, 1), 1);
        (void)arr.span();
        // The array holder moves into the vector and stays there until the engine is done, because
        // the batch built below contains views and not samples.
        curves.emplace_back(std::move(key), std::move(arr));
    }
    // Converting a later key may run Python code: every array is checked again
    // once the walk is over, before the lock is released.
    wl.require_intact();
    // These checks stand between the last conversion and the release of the lock. Placed earlier,
    // they would miss a change made while a later key or array was being converted.
    for (const auto& [key, arr] : curves) arr.require_intact();
    auto r = run_without_lock([&] {
        sw::CurveBatch batch;
        batch.reserve(curves.size());
        for (auto& [key, arr] : curves) {
            // The view is formed from the stored pointer and size instead of by calling `span()`,
            // since the checks were already made above with the lock held.
            std::span<const double> v(reinterpret_cast<const double*>(arr.data), arr.size());
            // Python keys that the dict treats as different can convert to the same `CurveKey`,
            // for instance two distinct objects that convert to the same float. The later pair in
            // the dict's order then replaces the earlier one, and the engine sees the key once.
            batch.insert_or_assign(key, v);
        }
        return sw::unweave_batch(*h, g, batch);
    });
    return to_py(static_cast<std::uint64_t>(value_or_raise(std::move(r))));
}

Ref weaver_invalidate_cache(PyObject* self) {
    auto h = WeaverTag::handle(self);
    sw::invalidate_plans(*h);
    return none();
}

PyMethodDef kWeaverMethods[] = {
    SHARED_METHODS(WeaverTag),
    {"get_weaved", CORLITH_FASTCALL(kGetWeaved, weaver_get_weaved), METH_FASTCALL | METH_KEYWORDS,
     "get_weaved($self, key)\n--\n\n"},
    {"get_weaved_collections", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(weaver_get_weaved_collections)),
     METH_NOARGS, "get_weaved_collections($self)\n--\n\n"},
    {"unweave", CORLITH_FASTCALL(kUnweave, weaver_unweave), METH_FASTCALL | METH_KEYWORDS,
     "unweave($self, key, full_wavelength, full_data)\n--\n\n"
     "Distribute one long curve across frames; returns fragments written."},
    {"unweave_collection", CORLITH_FASTCALL(kUnweaveCollection, weaver_unweave_collection),
     METH_FASTCALL | METH_KEYWORDS,
     "unweave_collection($self, common_wavelength, data_batch)\n--\n\n"
     "Distribute many curves sharing one grid; returns fragments written."},
    {"invalidate_cache", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(weaver_invalidate_cache)), METH_NOARGS,
     "invalidate_cache($self)\n--\n\nDrop cached distribution plans."},
    {nullptr, nullptr, 0, nullptr},
};

// The shared rows are expanded here with the weaver's tag, so getters are compiled for this class
// and read through its embedded collection. `generation` is the one property it adds.
PyGetSetDef kWeaverGetset[] = {
    SHARED_GETSET(WeaverTag),
    {"generation", &getter_entry<weaver_generation>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kWeaverSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kWeaverNew, weaver_new>)},
    {Py_mp_length, reinterpret_cast<void*>(&len_entry<CollectionMembers<WeaverTag>::len>)},
    {Py_sq_contains, reinterpret_cast<void*>(&contains_entry<CollectionMembers<WeaverTag>::contains>)},
    {0, nullptr},
};

PyClass<sw::WeaverHandle>& weaver_class() {
    // The class repeats the shared rows through the macros and passes no base class, so an
    // OpticalWeaver is not an OpticalCollection to Python's `isinstance`. Code that accepts both
    // has to test for both.
    static PyClass<sw::WeaverHandle> cls{
        "OpticalWeaver",
        "OpticalWeaver(cache_size=128)\n--\n\nTop-level weaving store: ingest curves, re-assemble continuous spectra.",
        ClassKind::Frozen, kWeaverSlots, kWeaverMethods, kWeaverGetset};
    return cls;
}

}  // namespace

// The anonymous namespace is closed around this function because other submodules link to it. The
// instance test must come before `shared`, which presumes an object of the class. The handle is
// returned by value, so the store can be used even after `obj` is gone.
std::optional<sw::WeaverHandle> borrow_optical_weaver(PyObject* obj) {
    if (!weaver_class().is_instance(obj)) return std::nullopt;
    return *weaver_class().shared(obj);
}

namespace {

// ---------------------------------------------------------------------------
// TargetWeaver

sw::TargetHandle target_of(PyObject* self) { return *target_class().shared(self); }

// Both arguments are optional. The defaults filled in below, 128 and 1e-12, are repeated in the
// class's signature text and must stay equal to it.
constexpr ArgSpec kTargetNew = arg_spec("TargetWeaver", "__new__", 0, "cache_size", "tolerance_floor");
Ref target_new(PyTypeObject* type, Args& a) {
    const std::uint64_t cache_size = to_u64_or(a, 0, 128);
    const double floor = to_f64_or(a, 1, 1e-12);
    // The engine may refuse its settings. The `Result` is unpacked before `make` is called, so a
    // refused tolerance floor raises and no half-built Python object appears.
    return target_class().make(value_or_raise(sw::new_target_weaver(cache_size, floor)), type);
}

// The arguments both add methods end with, from `kind` on: converted after the
// leading ones, in signature order, and checked before any array is read.
struct TargetTail {
    // The mode is kept as text because the two callers use it at different points: the spectral
    // path hands it to the store, the angular path resolves it first.
    std::string norm_mode;
    std::optional<ArrayArg<double>> band;
    sw::TargetOptions opt;

    // The band is read after the other arrays, as the checks require.
    std::optional<std::span<const double>> band_values() const {
        // An omitted band remains an empty optional, so later steps can tell it from an array
        // without elements.
        if (!band) return std::nullopt;
        return band->span();
    }
};

// The fixed indexes work for both methods because each has exactly six leading arguments, 0 to 5,
// which puts `kind` at 6 and `integral` at 11. Adding a leading argument to one signature would
// shift every index here and break the other.
TargetTail target_tail(const Args& a) {
    TargetTail t;
    const std::string kind = to_str(a, 6);
    t.norm_mode = to_str(a, 7);
    t.band = to_opt_array<double>(a, 8, 1);
    t.opt.weight = to_f64_or(a, 9, 1.0);
    t.opt.normalize_count = to_bool_or(a, 10, false);
    t.opt.integral = to_bool_or(a, 11, false);
    // The options are judged together since some exclude each other: `integral=True` with
    // `normalize_count=True` is refused. This happens while the arrays are only converted, so a
    // bad option is reported ahead of a bad shape.
    t.opt.kind = value_or_raise(sw::check_target_options(kind, t.opt.weight, t.opt.normalize_count, t.opt.integral));
    return t;
}

// Keeps "no band" apart from "a band of length 0" for the shape checks: a band of five values
// gives 5, an empty one gives 0, and an omitted one gives no length at all.
std::optional<std::size_t> length_of(const std::optional<std::span<const double>>& values) {
    if (!values) return std::nullopt;
    return values->size();
}

constexpr ArgSpec kAddSpectral =
    arg_spec("TargetWeaver", "add_spectral_target", 8, "wavelengths", "values", "tolerances", "angle", "polarization",
             "spectral", "kind", "norm_mode", "band", "weight", "normalize_count", "integral");
Ref target_add_spectral(PyObject* self, Args& a) {
    auto tw = target_of(self);
    auto wl = to_array<double>(a, 0, 1);
    auto values = to_array<double>(a, 1, 1);
    auto tols = to_array<double>(a, 2, 1);
    const double angle = to_f64(a, 3);
    std::string polarization = to_str(a, 4);
    std::string spectral = to_str(a, 5);
    const TargetTail tail = target_tail(a);
    // All conversions, including the tail's, are finished before the first view is taken, as any
    // of them could run Python code. The shapes are then compared before anything is copied, so a
    // mismatch costs no copies and stores nothing.
    auto w = wl.span();
    auto v = values.span();
    auto t = tols.span();
    const auto b = tail.band_values();
    value_or_raise(sw::check_spectral_shapes(w.size(), v.size(), t.size(), length_of(b)));
    // The polarization goes into the key's first text part, named `type`, and `spectral` into the
    // second, named `polarisation`. `target_export_entries` reads them back the same way round, so
    // the two places must be changed together.
    CurveKey key = sw::curve_key_from_parts(angle, std::move(polarization), std::move(spectral));
    // The arrays are copied before the lock is released (another thread may then
    // resize or free them); the store keeps these copies.
    sw::SpectralTargetArrays arrays{sw::share_copy(w), sw::share_copy(v), RealBuf(t.begin(), t.end()), std::nullopt};
    // The struct starts with no band, and one is filled in only if the caller gave it.
    if (b) arrays.band.emplace(b->begin(), b->end());
    auto r = run_without_lock([&] {
        return sw::store_spectral_target(*tw, std::move(arrays), std::move(key), tail.norm_mode, tail.opt);
    });
    value_or_raise(std::move(r));
    return none();
}

constexpr ArgSpec kAddAngular =
    arg_spec("TargetWeaver", "add_angular_target", 8, "wavelength", "angles", "values", "tolerances", "polarization",
             "spectral", "kind", "norm_mode", "band", "weight", "normalize_count", "integral");
Ref target_add_angular(PyObject* self, Args& a) {
    auto tw = target_of(self);
    // One wavelength with many angles, the reverse of the spectral method. The wavelength is a
    // single number, so it takes no part in the shape check; only the angles, values, tolerances
    // and band do.
    const double wavelength = to_f64(a, 0);
    auto angles = to_array<double>(a, 1, 1);
    auto values = to_array<double>(a, 2, 1);
    auto tols = to_array<double>(a, 3, 1);
    const std::string polarization = to_str(a, 4);
    const std::string spectral = to_str(a, 5);
    const TargetTail tail = target_tail(a);
    auto an = angles.span();
    auto v = values.span();
    auto t = tols.span();
    const auto b = tail.band_values();
    value_or_raise(sw::check_angular_shapes(an.size(), v.size(), t.size(), length_of(b)));
    // Normalisation is worked out once from the whole curve, before the store divides it into
    // single-point entries. Done per entry it would see one value at a time, and the points of one
    // target would no longer share a scale.
    const sw::ResolvedNorm norm = sw::resolve_norm_mode(v, tail.norm_mode);
    // Read before the lock is released, as the spectral target's arrays are.
    const RealBuf an_copy(an.begin(), an.end()), v_copy(v.begin(), v.end()), t_copy(t.begin(), t.end());
    // Declared outside the lambda so that the view made inside points to memory that lasts through
    // the whole store call.
    std::optional<RealBuf> b_copy;
    if (b) b_copy.emplace(b->begin(), b->end());
    auto r = run_without_lock([&] {
        std::optional<std::span<const double>> band;
        if (b_copy) band = std::span<const double>(*b_copy);
        return sw::store_angular_target(*tw, wavelength, an_copy, v_copy, t_copy, band, polarization, spectral, norm,
                                        tail.opt);
    });
    value_or_raise(std::move(r));
    return none();
}

Ref target_export_entries(PyObject* self) {
    auto tw = target_of(self);
    std::vector<Ref> out;
    // The callback's references are used only while it runs: every field is copied into the dict,
    // so the exported list is independent of the store. The walk's order becomes the order of the
    // list.
    sw::walk_target_entries(*tw, [&](std::uint64_t uid, const sw::SharedArray& grid, const CurveKey& key,
                                     const sw::TargetEntry& e) {
        Ref d = new_dict();
        dict_set_int(d.get(), "uid", uid);
        dict_set_float(d.get(), "angle", key.angle);
        dict_set_text(d.get(), "polarization", *key.type);
        dict_set_text(d.get(), "spectral", *key.polarisation);
        // Each dict gets its own copy of the grid, even when several entries share one, so editing
        // one exported array leaves the others alone.
        dict_set(d.get(), "wavelengths", copy_real(*grid));
        dict_set(d.get(), "targets", copy_real(*e.targets));
        dict_set(d.get(), "tolerances", copy_real(*e.tolerances));
        // The band is dereferenced without a test, just like the targets and tolerances. An entry
        // must therefore hold a band array even if the caller of the add method passed none.
        dict_set(d.get(), "band", copy_real(*e.band));
        // The one-character array has no terminating null, so the length of 1 must be given
        // explicitly on the next line; building a string view from the bare pointer would read
        // past it.
        const char letter[1] = {sw::target_kind_letter(e.kind)};
        dict_set_text(d.get(), "kind", std::string_view(letter, 1));
        dict_set_text(d.get(), "mode", sw::norm_mode_text(e.mode));
        dict_set_float(d.get(), "norm_factor", e.norm_factor);
        dict_set_float(d.get(), "weight", e.weight);
        dict_set_optional_float(d.get(), "count_norm", e.count_norm);
        dict_set_bool(d.get(), "integral", e.integral);
        out.push_back(std::move(d));
    });
    return new_list(std::move(out));
}

PyMethodDef kTargetMethods[] = {
    {"add_spectral_target", CORLITH_FASTCALL(kAddSpectral, target_add_spectral), METH_FASTCALL | METH_KEYWORDS,
     "add_spectral_target($self, wavelengths, values, tolerances, angle, polarization, spectral, kind, norm_mode, "
     "band=None, weight=1.0, normalize_count=False, integral=False)\n--\n\n"
     "Ingest one target curve over wavelengths (kind e/a/b/r/c, norm mode).\n\n"
     "`band` holds optional per-point half-widths for kinds r and c, in the raw units of `values`.\n"
     "`weight` scales the target's merit sum; `normalize_count` divides it by the target's point count.\n"
     "`integral` constrains the mean of the scaled differences instead of each point, and refuses\n"
     "`normalize_count`."},
    {"add_angular_target", CORLITH_FASTCALL(kAddAngular, target_add_angular), METH_FASTCALL | METH_KEYWORDS,
     "add_angular_target($self, wavelength, angles, values, tolerances, polarization, spectral, kind, norm_mode, "
     "band=None, weight=1.0, normalize_count=False, integral=False)\n--\n\n"
     "Ingest one target curve over angles (kind e/a/b/r/c, norm mode).\n\n"
     "`band` holds optional per-point half-widths for kinds r and c, in the raw units of `values`.\n"
     "`weight` scales the target's merit sum; `normalize_count` divides it by the number of angles,\n"
     "shared by the target's single-point entries. `integral` constrains the mean of the scaled\n"
     "differences and refuses `normalize_count`."},
    {"export_entries", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(target_export_entries)), METH_NOARGS,
     "export_entries($self)\n--\n\n"
     "Export every ingested entry in insertion order: one dict per (frame, key), with everything\n"
     "the target compiler's `MeritSpec` needs."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTargetSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kTargetNew, target_new>)},
    {0, nullptr},
};

PyClass<sw::TargetHandle>& target_class() {
    // The last table is null because this class has no properties. Its contents are read through
    // `export_entries` or scored by `calculate_merit`.
    static PyClass<sw::TargetHandle> cls{
        "TargetWeaver",
        "TargetWeaver(cache_size=128, tolerance_floor=1e-12)\n--\n\nOptimization target store plus merit evaluation.",
        ClassKind::Frozen, kTargetSlots, kTargetMethods, nullptr};
    return cls;
}

// ---------------------------------------------------------------------------
// calculate_merit

constexpr ArgSpec kCalculateMerit = arg_spec(nullptr, "calculate_merit", 2, "sim_weaver", "target_weaver", "missing_penalty");
Ref calculate_merit_body(PyObject*, Args& a) {
    // Both types are tested before a handle is taken, since the accessors presume an object of
    // their class. Subclass instances pass. Swapping the two arguments is caught here and reported
    // under the name `sim_weaver`.
    if (!weaver_class().is_instance(a[0])) throw argument_error("sim_weaver", type_mismatch(a[0], "OpticalWeaver"));
    if (!target_class().is_instance(a[1])) throw argument_error("target_weaver", type_mismatch(a[1], "TargetWeaver"));
    sw::WeaverHandle sim = WeaverTag::handle(a[0]);
    sw::TargetHandle targets = target_of(a[1]);
    // With the default penalty of 1e6, two target keys that the simulation lacks add 2e6 to the
    // merit.
    const double penalty = to_f64_or(a, 2, 1e6);
    // The local handles keep both stores alive while the lock is released, even if other threads
    // drop the Python objects during the calculation.
    const double merit = run_without_lock([&] { return sw::calculate_merit(*sim, *targets, penalty); });
    return to_py(merit);
}

// Like the method tables, this row must outlive the function object, which keeps a pointer to it;
// hence a namespace-level variable rather than a local.
PyMethodDef kMeritDef = {
    "calculate_merit", CORLITH_FASTCALL(kCalculateMerit, calculate_merit_body), METH_FASTCALL | METH_KEYWORDS,
    "calculate_merit(sim_weaver, target_weaver, missing_penalty=1e6)\n--\n\n"
    "Merit of simulated weaves vs targets (exact/above/below residuals).\n\n"
    "Each target key's simulated curve is woven, resampled onto the target grid (held at its ends,\n"
    "linear inside), transformed like the target and scored under the target's kind, tolerance,\n"
    "band and weight. Every target key the simulation lacks adds `missing_penalty`."};

}  // namespace
}  // namespace corlith::py

// Defined outside the namespaces so that it can be linked to from the module's setup code. Calling
// the four accessors builds the classes, and adding them makes them visible in Python. No
// `PyError` is caught here, so one thrown on the way goes to the caller.
int register_spectralweave(PyObject* module) {
    using namespace corlith::py;
    add_class(module, frame_class());
    add_class(module, collection_class());
    add_class(module, weaver_class());
    add_class(module, target_class());
    add_function(module, &kMeritDef);
    return 0;
}
