// `_smatrix`: `LayerSpec`, one immutable row evaluated on the simulation grid,
// and `DesignStack`, the editable stack that design runs refine in place.
#include "synthesis_stack.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "config/record_io.hpp"
#include "smatrix/synthesis/environments.hpp"
#include "structure/validation.hpp"
#include "structure_py.hpp"

namespace corlith::py {

namespace {

// ---------------------------------------------------------------------------
// LayerSpec
// ---------------------------------------------------------------------------

constexpr ArgSpec kLayerSpecNewArgs =
    arg_spec("LayerSpec", "__new__", 3, "material", "nk", "thickness", "coherent", "rough_type",
             "rough_val", "optimize", "needle");

// The values go out as a new one-dimensional array with one element per grid point, so Python code
// that writes into the result cannot change the row it was read from.
Ref nk_array(const LayerSpec& row) {
    auto v = row.nk_values();
    return copy_array<cplx>(v, {static_cast<Py_ssize_t>(v.size())});
}

// All eight arguments are converted before any value is judged, so a wrong type in a late argument
// is reported ahead of an empty nk or a negative thickness. Left-out arguments take the defaults
// given here, which have to agree with the signature text in layer_spec_class().
Ref layer_spec_new(PyTypeObject* type, Args& a) {
    std::string material = to_str(a, 0);
    ArrayArg<cplx> nk = to_array<cplx>(a, 1, 1);
    const double thickness = to_f64(a, 2);
    const bool coherent = to_bool_or(a, 3, true);
    const std::int32_t rough_type = to_i32_or(a, 4, 0);
    const double rough_val = to_f64_or(a, 5, 0.0);
    const bool optimize = to_bool_or(a, 6, true);
    const bool needle = to_bool_or(a, 7, true);
    if (nk.size() == 0) throw PyError(PyExc_ValueError, "nk must be non-empty");
    if (!nk.block_ok()) throw not_contiguous_error();
    // The finiteness test is needed as well as the sign test: NaN < 0.0 is false, so NaN would
    // pass the second condition alone. A thickness of 0.0 is accepted, -1.0 and infinity are
    // refused.
    if (!std::isfinite(thickness) || thickness < 0.0)
        throw PyError(PyExc_ValueError,
                      "thickness must be finite and >= 0 (got " + fmt_plain(thickness) + ")");
    // From here on the row works on its own copy, so the values checked for gain are the same ones
    // that are stored, whatever happens to the caller's array later.
    ComplexBuf values = nk.copy();
    // Every row of a design stack is a LayerSpec: gain is refused where it enters.
    if (auto why = gain_refusal("LayerSpec " + quote_text(material), values))
        throw PyError(PyExc_ValueError, *why);
    // The name and the values are moved away here, so the gain check, which reads both, has to
    // stay above this line.
    LayerSpec row = make_layer_spec(std::move(material), std::move(values), thickness, coherent, rough_type,
                                    rough_val, optimize, needle);
    // The type that Python asked for is handed on, whereas rows made inside the bindings, as in
    // stack_remove_film, leave it out.
    return layer_spec_class().make(std::move(row), type);
}

// The thickness is rounded to three decimals, so 12.5 prints as "d=12.500nm", and the flags print
// as lower-case true and false rather than Python's True and False.
std::string layer_spec_repr(PyObject* self) {
    auto r = layer_spec_class().shared(self);
    return "LayerSpec(material=" + quote_text(r->material_name()) +
           ", d=" + fmt_fixed(r->thickness, 3) + "nm, optimize=" + (r->optimize ? "true" : "false") +
           ", needle=" + (r->needle ? "true" : "false") + ")";
}

// In each of these getters the shared borrow is a temporary that lives to the end of the full
// expression, so the value is already converted to a Python object when the borrow ends.
Ref ls_material(PyObject* self) { return to_py(layer_spec_class().shared(self)->material_name()); }
Ref ls_thickness(PyObject* self) { return to_py(layer_spec_class().shared(self)->thickness); }
// Each access builds a fresh array; code that reads nk in a loop should keep the result, and edits
// to it are not seen by the row.
Ref ls_nk(PyObject* self) { return nk_array(*layer_spec_class().shared(self)); }
Ref ls_coherent(PyObject* self) { return to_py(layer_spec_class().shared(self)->coherent); }
Ref ls_rough_type(PyObject* self) {
    return to_py_i64(layer_spec_class().shared(self)->rough_type);
}
Ref ls_rough_val(PyObject* self) { return to_py(layer_spec_class().shared(self)->rough_val); }
Ref ls_optimize(PyObject* self) { return to_py(layer_spec_class().shared(self)->optimize); }
Ref ls_needle(PyObject* self) { return to_py(layer_spec_class().shared(self)->needle); }

PyType_Slot kLayerSpecSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kLayerSpecNewArgs, layer_spec_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<layer_spec_repr>)},
    {0, nullptr},
};

// Only the terminating entry: a row is read through its attributes and has no methods.
PyMethodDef kLayerSpecMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// The setter column is null throughout, so Python raises AttributeError on assignment. This is
// what makes a row immutable from Python; a changed row has to be constructed anew.
PyGetSetDef kLayerSpecGetSet[] = {
    {"material", &getter_entry<ls_material>, nullptr, "", nullptr},
    {"thickness", &getter_entry<ls_thickness>, nullptr, "", nullptr},
    {"nk", &getter_entry<ls_nk>, nullptr, "", nullptr},
    {"coherent", &getter_entry<ls_coherent>, nullptr, "", nullptr},
    {"rough_type", &getter_entry<ls_rough_type>, nullptr, "", nullptr},
    {"rough_val", &getter_entry<ls_rough_val>, nullptr, "", nullptr},
    {"optimize", &getter_entry<ls_optimize>, nullptr, "", nullptr},
    {"needle", &getter_entry<ls_needle>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// DesignStack
// ---------------------------------------------------------------------------

constexpr ArgSpec kStackNewArgs = arg_spec("DesignStack", "__new__", 3, "ambient", "substrate", "films");
// The number in each of these specs is how many leading arguments are required. The bodies fetch
// arguments by position, a[0], a[1] and so on, so reordering names here means renumbering the body
// too.
constexpr ArgSpec kSetThicknessArgs =
    arg_spec("DesignStack", "set_thickness", 2, "film_idx", "thickness");
constexpr ArgSpec kInsertSeedArgs = arg_spec("DesignStack", "insert_needle_seed", 3, "film_idx",
                                             "depth_into_layer_nm", "seed");
constexpr ArgSpec kRemoveFilmArgs = arg_spec("DesignStack", "remove_film", 1, "film_idx");
constexpr ArgSpec kClampAllArgs = arg_spec("DesignStack", "clamp_all", 2, "min_nm", "max_nm");

// The film dictionary: the LayerSpec constructor's keyword names.
Ref film_dict(const LayerSpec& row) {
    // Because the keys are constructor keywords, the dictionary can be unpacked into
    // LayerSpec(...). A key added here without a matching constructor argument would break that
    // use.
    Ref d = new_dict();
    dict_set_text(d.get(), "material", row.material_name());
    dict_set_float(d.get(), "thickness", row.thickness);
    dict_set(d.get(), "nk", nk_array(row));
    dict_set_bool(d.get(), "coherent", row.coherent);
    dict_set(d.get(), "rough_type", to_py_i64(row.rough_type));
    dict_set_float(d.get(), "rough_val", row.rough_val);
    dict_set_bool(d.get(), "optimize", row.optimize);
    dict_set_bool(d.get(), "needle", row.needle);
    return d;
}

// One dictionary per film, in stack order, without the ambient and the substrate. The vector owns
// the references, so if a later film throws, the dictionaries already built are released with it.
std::vector<Ref> film_dicts(const DesignStack& s) {
    std::vector<Ref> out;
    out.reserve(s.films.size());
    for (const LayerSpec& f : s.films) out.push_back(film_dict(f));
    return out;
}

// The rows are copied out of their Python objects, the ambient is corrected if needed, and only
// then does the engine's create take all three by move and accept or refuse them.
Ref stack_new(PyTypeObject* type, Args& a) {
    LayerSpec ambient = layer_spec_argument(a[0], "ambient");
    LayerSpec substrate = layer_spec_argument(a[1], "substrate");
    std::vector<LayerSpec> films;
    try {
        for (const Ref& item : sequence_argument_items(a[2])) {
            // The borrow lasts for one pass of the loop and the row is copied under it, so the
            // same LayerSpec object listed twice simply gives two films.
            auto r = layer_spec_class().shared(item.get());
            films.push_back(*r);
        }
    } catch (PyError& e) {
        throw argument_error("films", std::move(e));
    }
    // This has to come before create, which consumes the ambient. The local copy gets a new nk
    // handle instead of having its values overwritten, so the LayerSpec object the caller passed
    // keeps its original index.
    if (auto fix = drop_ambient_absorption(ambient.nk_values())) {
        ambient.nk = share_nk(std::move(fix->nk));
        emit_warnings("DesignStack", {fix->warning});
    }
    DesignStack stack = value_or_raise(
        DesignStack::create(std::move(ambient), std::move(substrate), std::move(films)));
    return design_stack_class().make(std::move(stack), type);
}

std::string stack_repr(PyObject* self) {
    auto s = design_stack_class().shared(self);
    return "DesignStack(films=" + std::to_string(s->film_count()) +
           ", total=" + fmt_fixed(s->total_thickness(), 2) + "nm)";
}

// The result is a snapshot: changing the list or its dictionaries leaves the stack as it was, and
// edits must go through the methods that take the exclusive borrow.
Ref stack_films(PyObject* self) {
    auto s = design_stack_class().shared(self);
    return new_list(film_dicts(*s));
}

// One shared borrow covers the whole function, so ambient, substrate, films and num_wavs all
// describe the same state of the stack.
Ref stack_to_dict(PyObject* self) {
    auto s = design_stack_class().shared(self);
    Ref d = new_dict();
    dict_set(d.get(), "ambient", film_dict(s->ambient));
    dict_set(d.get(), "substrate", film_dict(s->substrate));
    dict_set_list(d.get(), "films", film_dicts(*s));
    dict_set_int(d.get(), "num_wavs", s->num_wavs);
    return d;
}

Ref stack_film_count(PyObject* self) {
    return to_py(static_cast<std::uint64_t>(design_stack_class().shared(self)->film_count()));
}

Ref stack_total_thickness(PyObject* self) {
    return to_py(design_stack_class().shared(self)->total_thickness());
}

// The exclusive borrow is taken before the arguments are converted, so a stack already in use is
// reported ahead of a bad argument. The index and thickness are judged by the engine, whose
// refusal becomes a ValueError with its text unchanged.
Ref stack_set_thickness(PyObject* self, Args& a) {
    auto s = design_stack_class().exclusive(self);
    const std::uint64_t idx = to_u64(a, 0);
    const double t = to_f64(a, 1);
    Status r = s->set_thickness(static_cast<std::size_t>(idx), t);
    if (!r) throw PyError(PyExc_ValueError, r.error());
    return none();
}

Ref stack_insert_needle_seed(PyObject* self, Args& a) {
    auto s = design_stack_class().exclusive(self);
    const std::uint64_t idx = to_u64(a, 0);
    const double depth = to_f64(a, 1);
    // This is a copy of the seed's row, so moving it into the engine call leaves the caller's
    // LayerSpec usable for further insertions.
    LayerSpec seed = layer_spec_argument(a[2], "seed");
    Status r = s->insert_needle_seed(static_cast<std::size_t>(idx), depth, std::move(seed));
    if (!r) throw PyError(PyExc_ValueError, r.error());
    return none();
}

Ref stack_merge_adjacent(PyObject* self) {
    auto s = design_stack_class().exclusive(self);
    return to_py(static_cast<std::uint64_t>(s->merge_adjacent()));
}

Ref stack_remove_film(PyObject* self, Args& a) {
    auto s = design_stack_class().exclusive(self);
    const std::uint64_t idx = to_u64(a, 0);
    LayerSpec removed = value_or_raise(s->remove_film(static_cast<std::size_t>(idx)));
    // The removed row is already a separate value, so the borrow can end before the Python object
    // is made; Python code run during that allocation could otherwise find the stack still held.
    // If making the object fails, the film has nevertheless left the stack.
    s.release();
    return layer_spec_class().make(std::move(removed));
}

Ref stack_clamp_all(PyObject* self, Args& a) {
    auto s = design_stack_class().exclusive(self);
    const double min_nm = to_f64(a, 0);
    const double max_nm = to_f64(a, 1);
    // Written as a negated condition so that NaN is refused: any comparison with NaN is false,
    // which makes the whole test true. Limits of 0 and 500 pass, 5 and 5 do not, because the
    // minimum must be strictly smaller.
    if (!(min_nm >= 0.0 && min_nm < max_nm))
        throw PyError(PyExc_ValueError, "need 0 <= min_nm < max_nm");
    // The removal policy and the last flag are fixed here, so Python callers choose only the two
    // limits. Of the report they get two counts, rows removed first and spans capped second.
    ClampReport rep = value_or_raise(s->clamp_all(min_nm, max_nm, ThinLayerPolicy::Remove, false));
    return new_tuple({to_py(static_cast<std::uint64_t>(rep.rows_removed)),
                      to_py(static_cast<std::uint64_t>(rep.spans_capped))});
}

constexpr ArgSpec kFromDesignArgs = arg_spec("DesignStack", "from_design", 6, "ambient", "substrate", "films",
                                             "nk", "groups", "wavelengths", "background");

Ref stack_from_design(PyObject*, Args& a) {
    // Conversions in signature order; the first failure raises.
    LayerSpec ambient = layer_spec_argument(a[0], "ambient");
    LayerSpec substrate = layer_spec_argument(a[1], "substrate");
    std::vector<Layer> films;
    try {
        // Here the films are design-level Layer objects, not the LayerSpec rows that the
        // constructor takes; the engine expands them into rows below.
        for (const Ref& item : sequence_argument_items(a[2])) films.push_back(*layer_class().shared(item.get()));
    } catch (PyError& e) {
        throw argument_error("films", std::move(e));
    }
    // Only the names and array views are gathered at this stage. The numbers are copied after
    // every argument has been converted, so a wrong type in a later argument is raised before a
    // non-contiguous nk array.
    std::vector<std::pair<std::string, ArrayArg<cplx>>> nk_views;
    try {
        PyObject* nk = a[3];
        // Dict subclasses pass, other mappings do not: PyDict_Items below works on real dicts
        // only.
        if (!PyDict_Check(nk)) throw type_mismatch(nk, "PyDict");
        // Walk a snapshot of the items, so nothing a conversion might run can
        // change the dict under the walk.
        Ref items = check(PyDict_Items(nk));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            // The list and tuple accessors return borrowed references; they stay valid because
            // items owns the list, and the list its pairs, for the whole loop.
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            std::string name = as_str(PyTuple_GET_ITEM(pair, 0));
            nk_views.emplace_back(std::move(name), as_array<cplx>(PyTuple_GET_ITEM(pair, 1), 1));
        }
    } catch (PyError& e) {
        throw argument_error("nk", std::move(e));
    }
    const GroupMap groups = extract_group_dict(a[4], "groups");
    ArrayArg<double> wavelengths = to_array<double>(a, 5, 1);
    NameSet background;
    // Leaving background out and passing None mean the same: an empty set, so no film is named as
    // background.
    if (a.has(6) && a[6] != Py_None) {
        try {
            for (const Ref& item : sequence_argument_items(a[6])) background.insert(as_str(item.get()));
        } catch (PyError& e) {
            throw argument_error("background", std::move(e));
        }
    }

    NkTable nk;
    for (const auto& [name, view] : nk_views) {
        if (!view.block_ok()) throw not_contiguous_error();
        // If two keys convert to the same name, the later one's values are kept.
        nk.insert_or_assign(name, view.copy());
    }
    const GroupValues group_values = snapshot_groups(groups);
    if (!wavelengths.block_ok()) throw not_contiguous_error();
    const RealBuf grid = wavelengths.copy();

    Result<DesignStack> built = DesignStack::from_design(std::move(ambient), std::move(substrate), films, nk,
                                                         group_values, grid, background);
    // A failed build raises here, before any warning is issued; the warnings below accompany only
    // a stack that was built.
    if (!built) throw PyError(PyExc_ValueError, built.error());
    // The engine's texts as they are, with no source label: they already say
    // where they come from.
    if (!built.warnings().empty()) {
        Ref warnings = check(PyImport_ImportModule("warnings"));
        for (const std::string& text : built.warnings()) {
            Ref kwargs = new_dict();
            // Python counts stack levels in Python frames, and this C++ function has none. Level 1
            // would be the line calling from_design, so level 3 points two callers further out,
            // past wrapper code. Adding or removing a Python wrapper layer shifts the line that is
            // blamed.
            dict_set(kwargs.get(), "stacklevel", to_py(std::uint64_t{3}));
            call_warn(warnings.get(), text, kwargs.get());
        }
    }
    return design_stack_class().make(std::move(built).value());
}

constexpr ArgSpec kDesignFromConfigArgs =
    arg_spec("DesignStack", "design_from_config", 2, "request_json", "wavelengths");

// The JSON text is parsed into a request, the request is built on the wavelength grid, and the
// result is a pair: the stack and a dictionary from host name to seed row. Parse errors get the
// function's name in front, build errors keep the engine's text.
Ref stack_design_from_config(PyObject*, Args& a) {
    const std::string text = to_str(a, 0);
    ArrayArg<double> wavelengths = to_array<double>(a, 1, 1);
    auto request = read_design_request(text);
    if (!request)
        throw PyError(PyExc_ValueError, "design_from_config: invalid request: " + request.error());
    if (!wavelengths.block_ok()) throw not_contiguous_error();
    const RealBuf grid = wavelengths.copy();
    auto built = build_design(*request, grid);
    if (!built) throw PyError(PyExc_ValueError, built.error());
    emit_warnings("design_from_config", built.warnings());
    Ref contrast = new_dict();
    // Each seed becomes its own LayerSpec object. With no seeds the caller gets an empty
    // dictionary, not None.
    for (const auto& [host, seed] : built->contrast) dict_set_layer_spec(contrast.get(), host, seed);
    Ref stack = design_stack_class().make(std::move(built->stack));
    return new_tuple({std::move(stack), std::move(contrast)});
}

// The "\n--\n\n" after the signature is CPython's marker for a text signature, which help() and
// inspect.signature read. It is joined by literal concatenation, so sig must be a string literal.
#define CORLITH_METHOD(name, spec, body, sig) \
    {name, CORLITH_FASTCALL(spec, body), METH_FASTCALL | METH_KEYWORDS, sig "\n--\n\n"}
#define CORLITH_NOARG_METHOD(name, body, sig) \
    {name, reinterpret_cast<PyCFunction>(CORLITH_NOARGS(body)), METH_NOARGS, sig "\n--\n\n"}

PyType_Slot kStackSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kStackNewArgs, stack_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<stack_repr>)},
    {0, nullptr},
};

// The two static entries are written out because the macros do not set METH_STATIC. Their bodies
// get no stack as self, which is why that parameter is unnamed there, and they return new stacks.
PyMethodDef kStackMethods[] = {
    {"from_design", CORLITH_FASTCALL(kFromDesignArgs, stack_from_design),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_design(ambient, substrate, films, nk, groups, wavelengths, background=None)\n--\n\n"
     "A stack from design layers: groups, nk scaling, roughness and interface slices expand "
     "here. Graded profiles become homogeneous with one Python warning per film, never "
     "silently and never refused; films named in background keep their profile, pinned."},
    {"design_from_config", CORLITH_FASTCALL(kDesignFromConfigArgs, stack_design_from_config),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "design_from_config(request_json, wavelengths)\n--\n\n"},
    CORLITH_NOARG_METHOD("films", stack_films, "films($self)"),
    CORLITH_NOARG_METHOD("to_dict", stack_to_dict, "to_dict($self)"),
    CORLITH_NOARG_METHOD("film_count", stack_film_count, "film_count($self)"),
    CORLITH_NOARG_METHOD("total_thickness", stack_total_thickness, "total_thickness($self)"),
    CORLITH_METHOD("set_thickness", kSetThicknessArgs, stack_set_thickness,
                   "set_thickness($self, film_idx, thickness)"),
    CORLITH_METHOD("insert_needle_seed", kInsertSeedArgs, stack_insert_needle_seed,
                   "insert_needle_seed($self, film_idx, depth_into_layer_nm, seed)"),
    CORLITH_NOARG_METHOD("merge_adjacent", stack_merge_adjacent, "merge_adjacent($self)"),
    CORLITH_METHOD("remove_film", kRemoveFilmArgs, stack_remove_film, "remove_film($self, film_idx)"),
    CORLITH_METHOD("clamp_all", kClampAllArgs, stack_clamp_all, "clamp_all($self, min_nm, max_nm)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef CORLITH_METHOD
#undef CORLITH_NOARG_METHOD

}  // namespace

// The class object is a function-local static, built on the first call and shared by all later
// ones, so every binding file that borrows or makes rows uses the same Python type.
PyClass<LayerSpec>& layer_spec_class() {
    static PyClass<LayerSpec> cls(
        "LayerSpec",
        "LayerSpec(material, nk, thickness, coherent=True, rough_type=0, rough_val=0.0, "
        "optimize=True, needle=True)\n--\n\n"
        "One row of a design stack: a material name plus its complex index already evaluated "
        "on the simulation grid. Data only: no material model is evaluated here; evaluate the "
        "material in Python and pass the resulting array.",
        ClassKind::Plain, kLayerSpecSlots, kLayerSpecMethods, kLayerSpecGetSet);
    return cls;
}

PyClass<DesignStack>& design_stack_class() {
    static PyClass<DesignStack> cls(
        "DesignStack",
        "DesignStack(ambient, substrate, films)\n--\n\n"
        "A fixed ambient plus films plus a fixed substrate. The design pipeline mutates it in "
        "place; read it back with films() and to_dict().",
        ClassKind::Plain, kStackSlots, kStackMethods, nullptr);
    // The attribute table is null for this class, so everything is read by method call:
    // film_count() rather than film_count.
    return cls;
}

Ref layer_spec_object(const LayerSpec& row) {
    // make takes its row by move, so the caller's const row is copied first.
    LayerSpec copy = row;
    return layer_spec_class().make(std::move(copy));
}

void dict_set_layer_spec(PyObject* dict, std::string_view key, const LayerSpec& row) {
    Ref k = to_py(key);
    Ref obj = layer_spec_object(row);
    // PyDict_SetItem takes its own references, so both local ones are released normally on return.
    // An entry already stored under the key is replaced.
    check_status(PyDict_SetItem(dict, k.get(), obj.get()));
}

// The borrow moves out to the caller with the returned handle. While it is held, the stack's own
// Python methods cannot borrow it, so it should not be kept across Python code that reads or edits
// the same stack.
Exclusive<DesignStack> extract_stack_argument(PyObject* obj) {
    try {
        return design_stack_class().exclusive(obj);
    } catch (PyError& e) {
        throw argument_error("stack", std::move(e));
    }
}

LayerSpec layer_spec_argument(PyObject* obj, const char* name) {
    try {
        auto r = layer_spec_class().shared(obj);
        // The copy is made before the borrow ends, so callers can keep or move the row without
        // holding the Python object.
        return *r;
    } catch (PyError& e) {
        throw argument_error(name, std::move(e));
    }
}

void register_synthesis_stack_classes(PyObject* module) {
    add_class(module, layer_spec_class());
    add_class(module, design_stack_class());
}

}  // namespace corlith::py
