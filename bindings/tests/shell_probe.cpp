// Test-only module: reaches the shell's JSON conversion, warning re-emission,
// argument binder, borrow rules, lock bookkeeping and one-time cells from pytest. Built with CORLITH_TESTS only.
#include "shell.hpp"

using namespace corlith;
using namespace corlith::py;

namespace {

// Each probe is a body returning a Ref, paired with a constexpr ArgSpec where it takes arguments;
// the method tables wrap the two with CORLITH_FASTCALL or CORLITH_NOARGS. Importing returns only
// the module definition, and exec_probe then fills the module with the functions and the classes
// Counter and Bound. The class objects and the cells used by once are function-local statics, so
// they are built on first use and keep their state between calls.
Ref json_roundtrip(PyObject*, Args& a) { return json_to_python(python_to_json(a[0])); }
constexpr ArgSpec kRoundtrip = arg_spec(nullptr, "json_roundtrip", 1, "value");

// The JSON text of the converted value (shows number forms and key order).
Ref json_dump(PyObject*, Args& a) {
    Json j = python_to_json(a[0]);
    // Convert within this one expression: a string that dump() returns by value lives only until
    // its end, so a view kept in a variable would dangle.
    return to_py(std::string_view(j.dump()));
}
constexpr ArgSpec kDump = arg_spec(nullptr, "json_dump", 1, "value");

Ref json_load(PyObject*, Args& a) {
    std::string text = to_str(a, 0);
    return json_to_python(Json::parse(text));
}
constexpr ArgSpec kLoad = arg_spec(nullptr, "json_load", 1, "text");

Ref emit(PyObject*, Args& a) {
    std::string label = to_str(a, 0);
    std::vector<std::string> texts;
    // PySequence_Fast hands back a list or tuple itself and copies any other iterable into a new
    // list. The items read below are borrowed from seq, so seq must outlive the loop.
    Ref seq = check(PySequence_Fast(a[1], "texts must be a sequence"));
    // A list argument is used in place, so its size is read again on each pass instead of being
    // cached.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        texts.push_back(as_str(PySequence_Fast_GET_ITEM(seq.get(), i)));
    emit_warnings(label, texts);
    return none();
}
constexpr ArgSpec kEmit = arg_spec(nullptr, "emit", 2, "label", "texts");

// Echoes the bound slots (None for absent) so tests see the binder's work.
Ref three(PyObject*, Args& a) {
    std::vector<Ref> out;
    // The bound must match the number of names in kThree. has(i) is asked before a[i] is read, so
    // three(1, third=3) gives (1, None, 3).
    for (std::size_t i = 0; i < 3; ++i) out.push_back(a.has(i) ? Ref::borrow(a[i]) : none());
    return new_tuple(std::move(out));
}
constexpr ArgSpec kThree = arg_spec(nullptr, "three", 1, "first", "second", "third");

Ref count(PyObject*, Args& a) { return to_py(to_u64(a, 0)); }
constexpr ArgSpec kCount = arg_spec(nullptr, "count", 1, "points_real");

// There is no return statement: the body relies on fault() never returning.
Ref fault_now(PyObject*) { fault("probe fault"); }

// A body that produces neither a value nor an error.
Ref no_value(PyObject*) { return Ref(); }

Ref depth(PyObject*) { return to_py_i64(lock_depth()); }

Ref fault_unlocked(PyObject*) {
    // Setting a Python exception needs the lock, so this failure can be reported only after
    // run_without_lock has taken the lock back.
    run_without_lock([] { fault("fault without the lock"); });
    return none();
}

// Takes item 0 out of a list and drops it while the lock is released.
Ref drop_unlocked(PyObject*, Args& a) {
    // PyList_GetItem returns a borrowed reference. item must own one before the list is emptied,
    // or the object could already die there, with the lock still held.
    Ref item = Ref::borrow(PyList_GetItem(a[0], 0));
    // A null replacement deletes the slice, here the whole list and not just item 0. If the caller
    // kept no reference, item now holds the last one.
    check_status(PyList_SetSlice(a[0], 0, PyList_GET_SIZE(a[0]), nullptr));
    // Captured by reference, so this empties the outer item itself and its destructor has nothing
    // left to drop under the lock.
    run_without_lock([&] { item.reset(); });
    return none();
}
constexpr ArgSpec kDropUnlocked = arg_spec(nullptr, "drop_unlocked", 1, "box");

// once(key, fn): the object fn() made the first time cell `key` was filled.
Ref once(PyObject*, Args& a) {
    // Shared by all callers until the process ends: a key filled by one test stays filled for the
    // next.
    static OnceCell cells[4];
    std::uint64_t key = to_u64(a, 0);
    // The limit must match the array size: keys 0 to 3 are valid and 4 raises IndexError.
    if (key >= 4) throw PyError(PyExc_IndexError, "no such cell");
    PyObject* fn = a[1];
    // The cell keeps its own reference, so the caller is given an additional one.
    return Ref::borrow(cells[key].get_or_init([fn] { return check(PyObject_CallNoArgs(fn)); }));
}
constexpr ArgSpec kOnce = arg_spec(nullptr, "once", 2, "key", "fn");

Ref seeds(PyObject*, Args& a) {
    std::vector<Ref> out;
    // Each seed comes back as a tuple (first, second, [values]), in the order extraction produced
    // them.
    for (Seed& s : extract_seeds_argument(a[0])) {
        std::vector<Ref> values;
        for (cplx z : s.values) values.push_back(to_py(z));
        out.push_back(new_tuple({to_py(std::string_view(s.first)), to_py(std::string_view(s.second)),
                                 new_list(std::move(values))}));
    }
    return new_list(std::move(out));
}
constexpr ArgSpec kSeeds = arg_spec(nullptr, "seeds", 1, "seeds");

// A class with a borrow counter: call(fn) runs fn while self is shared-borrowed,
// poke() needs an exclusive borrow.
struct Counter {
    // Number of successful pokes; the first poke() on a new object returns 1. Bound stores this
    // same struct.
    int value = 0;
    Ref held;  // a Python reference owned by the value
};
// Declared early because the methods need the class object, while the class object is built from
// tables that list those methods.
PyClass<Counter>& counter_class();

Ref counter_new(PyTypeObject* type, Args&) { return counter_class().make(Counter{}, type); }
constexpr ArgSpec kCounterNew = arg_spec("Counter", "__new__", 0);
Ref counter_call(PyObject* self, Args& a) {
    // s is not read, but it holds the shared borrow until fn has returned. A poke() on the same
    // object from inside fn therefore asks for an exclusive borrow while this one is live.
    auto s = counter_class().shared(self);
    return check(PyObject_CallNoArgs(a[0]));
}
constexpr ArgSpec kCounterCall = arg_spec("Counter", "call", 1, "fn");
Ref counter_poke(PyObject* self) {
    auto e = counter_class().exclusive(self);
    e->value += 1;
    return to_py(std::uint64_t(e->value));
}
Ref counter_keep(PyObject* self, Args& a) {
    auto e = counter_class().exclusive(self);
    // An earlier held object is released while the exclusive borrow is live, so a finaliser that
    // calls back into this object meets that borrow.
    e->held = Ref::borrow(a[0]);
    return none();
}
constexpr ArgSpec kCounterKeep = arg_spec("Counter", "keep", 1, "obj");
// __getitem__ echoes its key.
Ref counter_getitem(PyObject* self, PyObject* key) {
    auto s = counter_class().shared(self);
    return Ref::borrow(key);
}
Ref counter_fail(PyObject* self) {
    // The borrow is live when the fault leaves, so only e's destructor can give it back; a later
    // poke() shows whether it did.
    auto e = counter_class().exclusive(self);
    fault("fault while borrowed");
}

// CPython reads the text before the "--" line as the signature that inspect reports, so it should
// agree with the matching ArgSpec.
PyMethodDef counter_methods[] = {
    {"call", CORLITH_FASTCALL(kCounterCall, counter_call), METH_FASTCALL | METH_KEYWORDS, "call($self, fn)\n--\n\n"},
    {"poke", CORLITH_NOARGS(counter_poke), METH_NOARGS, "poke($self)\n--\n\n"},
    {"fail", CORLITH_NOARGS(counter_fail), METH_NOARGS, "fail($self)\n--\n\n"},
    {"keep", CORLITH_FASTCALL(kCounterKeep, counter_keep), METH_FASTCALL | METH_KEYWORDS, "keep($self, obj)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
// The {0, nullptr} entry ends the list; without it the type builder would read past the array.
PyType_Slot counter_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<kCounterNew, counter_new>)},
                               CORLITH_GETITEM_SLOTS(counter_getitem),
                               {0, nullptr}};

PyClass<Counter>& counter_class() {
    static PyClass<Counter> cls("Counter", "Counter()\n--\n\nA probe class.", ClassKind::Plain, counter_slots,
                                counter_methods, nullptr);
    return cls;
}

// A thread-bound class: usable only on the thread that created it.
PyClass<Counter>& bound_class();
Ref bound_new(PyTypeObject* type, Args&) { return bound_class().make(Counter{}, type); }
constexpr ArgSpec kBoundNew = arg_spec("Bound", "__new__", 0);
Ref bound_poke(PyObject* self) {
    auto e = bound_class().exclusive(self);
    e->value += 1;
    return to_py(std::uint64_t(e->value));
}
PyMethodDef bound_methods[] = {
    {"poke", CORLITH_NOARGS(bound_poke), METH_NOARGS, "poke($self)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
PyType_Slot bound_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<kBoundNew, bound_new>)}, {0, nullptr}};
PyClass<Counter>& bound_class() {
    // Same stored struct as Counter; ClassKind::ThreadBound is what makes the difference, since
    // bound_poke contains no thread check of its own.
    static PyClass<Counter> cls("Bound", "Bound()\n--\n\n", ClassKind::ThreadBound, bound_slots, bound_methods,
                                nullptr, "_corlith::structure::PyBound");
    return cls;
}

// A class whose type object cannot be built (an unknown slot id).
PyType_Slot broken_slots[] = {{9999, nullptr}, {0, nullptr}};
PyClass<Counter>& broken_class() {
    static PyClass<Counter> cls("Broken", "Broken()\n--\n\n", ClassKind::Plain, broken_slots, nullptr, nullptr);
    return cls;
}
// Broken is reached in two ways: here by asking for the type directly, and in register_broken
// through add_class. exec_probe leaves it out, as its failure would break the import.
Ref broken_type(PyObject*) { return Ref::borrow(reinterpret_cast<PyObject*>(broken_class().type())); }
// For a module-level function CPython passes the module as the first argument, which is how
// add_class gets its target.
Ref register_broken(PyObject* module) {
    add_class(module, broken_class());
    return none();
}

PyMethodDef functions[] = {
    {"json_roundtrip", CORLITH_FASTCALL(kRoundtrip, json_roundtrip), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"json_dump", CORLITH_FASTCALL(kDump, json_dump), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"json_load", CORLITH_FASTCALL(kLoad, json_load), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"emit", CORLITH_FASTCALL(kEmit, emit), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"three", CORLITH_FASTCALL(kThree, three), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"count", CORLITH_FASTCALL(kCount, count), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"fault_now", CORLITH_NOARGS(fault_now), METH_NOARGS, nullptr},
    {"no_value", CORLITH_NOARGS(no_value), METH_NOARGS, nullptr},
    {"depth", CORLITH_NOARGS(depth), METH_NOARGS, nullptr},
    {"fault_unlocked", CORLITH_NOARGS(fault_unlocked), METH_NOARGS, nullptr},
    {"drop_unlocked", CORLITH_FASTCALL(kDropUnlocked, drop_unlocked), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"once", CORLITH_FASTCALL(kOnce, once), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"seeds", CORLITH_FASTCALL(kSeeds, seeds), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"broken_type", CORLITH_NOARGS(broken_type), METH_NOARGS, nullptr},
    {"register_broken", CORLITH_NOARGS(register_broken), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

void exec_probe(PyObject* m) {
    // Comes first so that no probe can be called before numpy is set up.
    ensure_numpy();
    add_functions(m, functions);
    add_class(m, counter_class());
    add_class(m, bound_class());
}

PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec_entry<exec_probe>)}, {0, nullptr}};
// The zero size means no per-module state: the C++ statics above are shared by every module object
// made from this definition.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_shell_probe", nullptr, 0, nullptr, probe_slots, nullptr, nullptr, nullptr};

}  // namespace

// The name after PyInit_ must equal the module name, and the symbol must be exported for the
// import system to find it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__shell_probe() { return PyModuleDef_Init(&probe_def); }
