/*
 * Native code enters and leaves Python here: a call's arguments are bound to slots, converted to
 * C++ values or arrays read in place, and results travel back as NumPy arrays, dicts or other
 * Python objects. Failures move through the C++ side as exceptions and become a pending Python
 * error in raise_current_exception. A per-thread depth counter tells whether the thread may touch
 * reference counts; references dropped without the lock wait in a shared queue that the next
 * holder empties. The same code builds the extension's type objects, registers names in a module
 * and converts between JSON and Python values under a nesting limit.
 */
#include "shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "common/checked.hpp"
#include "common/format.hpp"

namespace corlith::py {

// ---------------------------------------------------------------------------
// Lock bookkeeping
// ---------------------------------------------------------------------------

int& lock_depth() {
    // Counts the locked sections open on this thread. Above zero, the thread may change reference
    // counts directly; at zero, release_ref has to queue. ReleasedSection sets it to zero for its
    // lifetime and puts the old value back.
    thread_local int depth = 0;
    return depth;
}

namespace {
// References dropped by threads that did not hold the interpreter lock. The mutex guards only the
// vector; the decrements themselves happen later in drain_deferred, under the interpreter lock.
struct Deferred {
    std::mutex mutex;
    std::vector<PyObject*> refs;
};
std::atomic<Deferred*> g_deferred{nullptr};

// Creates the queue on first need and returns null when there is no memory for it. Using nothrow
// matters because release_ref calls this while giving up a reference, where an escaping exception
// would have nowhere useful to go.
Deferred* deferred_list() {
    Deferred* d = g_deferred.load(std::memory_order_acquire);
    if (d) return d;
    auto* fresh = new (std::nothrow) Deferred();  // lives for the process
    if (!fresh) return nullptr;
    // Two threads may both have allocated a queue. Only one exchange succeeds; the loser's d is
    // overwritten with the winner's pointer, so it deletes its own copy and returns the one
    // already published.
    if (g_deferred.compare_exchange_strong(d, fresh)) return fresh;
    delete fresh;
    return d;
}
}  // namespace

// Gives up one reference from a thread in either state. With the lock held the object may be
// destroyed on the spot; otherwise it stays alive until some thread runs drain_deferred, so its
// finalizer can run later and on a different thread.
void release_ref(PyObject* obj) {
    if (lock_depth() > 0) {
        Py_DECREF(obj);
        return;
    }
    // Without the lock the reference can only be queued. When even the queue
    // cannot grow, the object is leaked rather than the process stopped.
    Deferred* d = deferred_list();
    if (!d) return;
    std::lock_guard<std::mutex> g(d->mutex);
    try {
        d->refs.push_back(obj);
    } catch (const std::bad_alloc&) {
    }
}

// Must run with the interpreter lock held. The list is swapped out first and the decrements run
// after the mutex is released, because a decrement can run a finalizer that enters a
// LockedSection, drains again and would block on a mutex its own thread still holds.
void drain_deferred() {
    Deferred* d = g_deferred.load(std::memory_order_acquire);
    if (!d) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard<std::mutex> g(d->mutex);
        taken.swap(d->refs);
    }
    for (PyObject* o : taken) Py_DECREF(o);
}

// Gives up the interpreter lock for the lifetime of the object. The depth is saved and zeroed
// before the lock goes, so there is no moment in which release_ref would see a positive depth
// without the lock behind it.
ReleasedSection::ReleasedSection() : saved_depth_(lock_depth()) {
    lock_depth() = 0;
    state_ = PyEval_SaveThread();
}

// Mirrors the constructor in reverse: the lock comes back first, then the depth that claims it,
// and only then are the queued references dropped, since draining needs both.
ReleasedSection::~ReleasedSection() {
    PyEval_RestoreThread(state_);
    lock_depth() = saved_depth_;
    drain_deferred();
}

// Takes the interpreter lock only when this thread's depth says it is not held; a nested section
// just raises the count. For example, a section opened at depth 1 goes to 2, leaves ensured_ unset
// and so does not release the lock on exit.
LockedSection::LockedSection() {
    if (lock_depth() <= 0) {
        gstate_ = PyGILState_Ensure();
        ensured_ = true;
    }
    ++lock_depth();
    drain_deferred();
}

// Lowers the count before the lock is released, so release_ref goes back to queuing by the time
// the thread no longer holds it. Sections on one thread must end in the reverse order of their
// start.
LockedSection::~LockedSection() {
    --lock_depth();
    if (ensured_) PyGILState_Release(gstate_);
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

namespace {
PyObject* g_fault_type = nullptr;  // created under the lock on the first fault, kept for the process

// Raises FaultException with text; when the type cannot be created the error
// of that attempt (a MemoryError) is raised instead, and the next fault tries again.
void raise_fault(const char* text) {
    if (PyObject* t = fault_exception_type()) PyErr_SetString(t, *text ? text : "native code failed");
}
}  // namespace

PyObject* fault_exception_type() {
    // A failed creation leaves the pointer null and the Python error pending, so the caller gets
    // null with an error set and a later call makes another attempt.
    if (!g_fault_type)
        g_fault_type = PyErr_NewExceptionWithDoc(
            "corlith._corlith.FaultException",
            "A failure of native code (a broken internal invariant).\n\n"
            "Derived from BaseException: like SystemExit it is meant to propagate to the top,\n"
            "not to be caught by handlers for Exception.",
            PyExc_BaseException, nullptr);
    return g_fault_type;
}

namespace {
// Gives str(o) as UTF-8 for use inside messages. It swallows the error when str() raises or the
// text cannot be encoded, because a message under construction must not replace the failure it
// describes.
std::string object_text(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(c, static_cast<std::size_t>(n));
}
}  // namespace

// Takes the pending Python error out of the interpreter and returns it as a C++ value to throw.
// Call it only after a Python call reported failure; with nothing pending it faults instead of
// returning an empty error.
PyError PyError::fetch() {
    PyObject* exc = compat::fetch_raised();
    if (!exc) fault("a Python call failed without setting an exception");
    Ref ref = Ref::steal(exc);
    // A fault raised back to us from Python code keeps travelling as a fault.
    // (No fault exception can exist before its type does.)
    if (g_fault_type && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(g_fault_type))) {
        // The text is read before printing, for the Fault thrown below. Printing consumes the
        // pending error, so the interpreter is handed a reference of its own while ref keeps the
        // first one until the throw.
        std::string text = object_text(exc);
        std::fputs("corlith: FaultException came back into native code:\n", stderr);
        compat::restore_raised(Py_NewRef(exc));
        PyErr_PrintEx(0);
        throw Fault(text);
    }
    return from_object(std::move(ref));
}

// Makes this error the pending Python error. An error that holds an exception object hands over a
// new reference to it, so the PyError stays usable; one that holds only a type and a message
// builds the exception now, which lets such errors be created and thrown without making Python
// objects.
void PyError::raise() const {
    if (exc_) {
        compat::restore_raised(Py_NewRef(exc_.get()));
        return;
    }
    // PyErr_SetObject needs an exception class. Anything else is answered with the TypeError that
    // Python itself gives for raising a non-exception.
    if (!PyType_Check(type_) ||
        !PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(type_), Py_TPFLAGS_BASE_EXC_SUBCLASS)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    // Bytes that are not valid UTF-8 become replacement characters, so a damaged message still
    // gets out. If the string cannot be created at all, the error of that attempt is left pending
    // in place of this one.
    PyObject* msg = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
    if (!msg) return;
    PyErr_SetObject(type_, msg);
    Py_DECREF(msg);
}

namespace {
std::string qualname_of_type(PyTypeObject* tp) {
    Ref q = Ref::steal(PyType_GetQualName(tp));
    if (!q || !PyUnicode_Check(q.get())) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    const char* c = PyUnicode_AsUTF8(q.get());
    if (!c) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    // The characters belong to q, so they are copied into the returned string before q drops its
    // reference.
    return c;
}
}  // namespace

// Builds the TypeError used for wrong argument kinds. With expected "str", None gives "'None' is
// not an instance of 'str'" and the number 3 gives "'int' object is not an instance of 'str'".
PyError type_mismatch(PyObject* obj, const char* expected) {
    if (obj == Py_None) return PyError(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    return PyError(PyExc_TypeError,
                   "'" + qualname_of_type(Py_TYPE(obj)) + "' object is not an instance of '" + expected + "'");
}

// Prefixes a TypeError with the argument it concerns, as in "argument 'x': 'int' object is not an
// instance of 'str'". Errors of other types, such as an OverflowError or a KeyboardInterrupt, pass
// through untouched. The original exception object is replaced by a new one, which is why its
// cause has to be carried over by hand.
PyError argument_error(const char* name, PyError err) {
    if (err.type() != PyExc_TypeError) return err;
    std::string text;
    Ref cause;
    if (err.object()) {
        text = object_text(err.object().get());
        cause = Ref::steal(PyException_GetCause(err.object().get()));
    } else {
        text = err.message();
    }
    std::string msg = std::string("argument '") + name + "': " + text;
    if (!cause) return PyError(PyExc_TypeError, msg);
    // A cause can only hang on a real exception object, so this path builds one at once instead of
    // keeping type and text. PyException_SetCause takes over the reference, hence the release().
    Ref m = check(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
    Ref exc = check(PyObject_CallOneArg(PyExc_TypeError, m.get()));
    PyException_SetCause(exc.get(), cause.release());
    return PyError::from_object(std::move(exc));
}

// Turns the C++ exception being handled into a pending Python error. Call it only from inside a
// catch block, since the bare throw ends the process when no exception is active. The handlers for
// bad_alloc and length_error must stay above std::exception, their base class, or running out of
// memory would be reported as a fault instead of a MemoryError.
void raise_current_exception() {
    try {
        throw;
    } catch (const PyError& e) {
        e.raise();
    } catch (const Fault& f) {
        raise_fault(f.what());
    } catch (const MemoryRefused& m) {
        PyErr_SetString(PyExc_MemoryError, m.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_fault(e.what());
    } catch (...) {
        // Nothing can be read from an exception of unknown type; the empty text makes raise_fault
        // use its general message.
        raise_fault("");
    }
}

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------

std::string full_name(const ArgSpec& spec) {
    if (spec.cls) return std::string(spec.cls) + "." + spec.name + "()";
    return std::string(spec.name) + "()";
}

namespace {

// Words the count the way Python does. With 1 required parameter out of 3 and 4 values given, the
// text is "f() takes from 1 to 3 positional arguments but 4 were given"; with no parameters and
// one value it ends in "1 was given".
[[noreturn]] void too_many_positional(const ArgSpec& spec, std::size_t m) {
    std::string msg = full_name(spec) + " takes ";
    if (spec.required == spec.n)
        msg += std::to_string(spec.n);
    else
        msg += "from " + std::to_string(spec.required) + " to " + std::to_string(spec.n);
    msg += " positional arguments but " + std::to_string(m) + (m == 1 ? " was" : " were") + " given";
    throw PyError(PyExc_TypeError, msg);
}

// Finds the parameter by comparing names in order and stores the value in its slot. The comparison
// uses the length as well as the bytes, so a keyword containing a NUL character cannot match a
// shorter name.
void bind_keyword(const ArgSpec& spec, Args& out, PyObject* key, PyObject* value) {
    Py_ssize_t len = 0;
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    if (k) {
        std::string_view kv(k, static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < spec.n; ++i) {
            if (kv == spec.params[i]) {
                // Positional values are bound before keywords, so a filled slot means the argument
                // was given twice, as in f(1, a=2) where a is the first parameter.
                if (out.slot[i])
                    throw PyError(PyExc_TypeError, full_name(spec) + " got multiple values for argument '" +
                                                       std::string(kv) + "'");
                out.slot[i] = value;
                return;
            }
        }
    } else {
        // The key was not a str, or its text could not be encoded and left an error pending. That
        // error is dropped so that the TypeError below is the one the caller sees.
        PyErr_Clear();
    }
    throw PyError(PyExc_TypeError, full_name(spec) + " got an unexpected keyword argument '" + object_text(key) + "'");
}

// Runs after all values are bound and looks only at the first spec.required slots, so required
// parameters must come before optional ones in the spec. Names are joined as Python joins them:
// 'a', then 'a' and 'b', then 'a', 'b', and 'c'.
void check_missing(const ArgSpec& spec, const Args& out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < spec.required; ++i)
        if (!out.slot[i]) missing.push_back(spec.params[i]);
    if (missing.empty()) return;
    std::size_t k = missing.size();
    std::string msg = full_name(spec) + " missing " + std::to_string(k) + " required positional " +
                      (k == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t i = 0; i < k; ++i) {
        if (i > 0) {
            if (k == 2)
                msg += " and ";
            else if (i == k - 1)
                msg += ", and ";
            else
                msg += ", ";
        }
        msg += "'" + std::string(missing[i]) + "'";
    }
    throw PyError(PyExc_TypeError, msg);
}

}  // namespace

Args bind_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args out;
    out.spec = &spec;
    // The count can carry a flag bit of the vectorcall protocol, which PyVectorcall_NARGS removes.
    // Keyword values follow the positional ones in the same array: for f(1, 2, z=3) m is 2,
    // kwnames is ('z',) and args[2] holds 3.
    std::size_t m = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    if (m > spec.n) too_many_positional(spec, m);
    for (std::size_t i = 0; i < m; ++i) out.slot[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j)
            bind_keyword(spec, out, PyTuple_GET_ITEM(kwnames, j), args[m + static_cast<std::size_t>(j)]);
    }
    check_missing(spec, out);
    return out;
}

Args bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
    Args out;
    out.spec = &spec;
    std::size_t m = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    // Checked before the copy below, so every index written stays under spec.n. This overload
    // serves calls that arrive as a tuple and a dict, either of which may be null, and applies the
    // same rules as the vectorcall one.
    if (m > spec.n) too_many_positional(spec, m);
    for (std::size_t i = 0; i < m; ++i) out.slot[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(spec, out, key, value);
    }
    check_missing(spec, out);
    return out;
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

double as_f64(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // The C API returns -1.0 both for a failure and for a real -1.0, so the pending error decides.
    // The integer and complex conversions below use the same two-part test.
    if (v == -1.0 && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

std::uint64_t as_u64(PyObject* o) {
    // PyLong_AsUnsignedLongLong accepts only int objects, so __index__ is applied first. That
    // admits NumPy integers and refuses floats with a TypeError; a negative number then fails with
    // an OverflowError.
    Ref idx = check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

std::int64_t as_i64(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

namespace {
// Compares the type's name instead of its address, so it works before the NumPy C API table is
// loaded. NumPy has used both names for its boolean scalar.
bool is_numpy_bool(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    const char* name = tp->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}
}  // namespace

// Accepts only True, False and NumPy's boolean scalar. Numbers such as 0 and 1 are refused with a
// TypeError instead of being tested for truth.
bool as_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t < 0) throw PyError::fetch();
        return t == 1;
    }
    throw type_mismatch(o, "bool");
}

std::string as_str(PyObject* o) {
    if (!PyUnicode_Check(o)) throw type_mismatch(o, "str");
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) throw PyError::fetch();
    // Copied by length, so text with embedded NUL characters arrives whole. Text with lone
    // surrogates has no UTF-8 form and has already failed above with Python's encoding error.
    return std::string(c, static_cast<std::size_t>(n));
}

cplx as_complex(PyObject* o) {
    Py_complex c = PyComplex_AsCComplex(o);
    if (c.real == -1.0 && PyErr_Occurred()) throw PyError::fetch();
    return {c.real, c.imag};
}

namespace {
// Runs one converter on argument i and puts the argument's name on the error it throws. The
// converters themselves stay free of names, so they can also serve for items inside a sequence.
template <class F>
auto convert(const Args& a, std::size_t i, F&& f) -> decltype(f(a[i])) {
    try {
        return f(a[i]);
    } catch (PyError& e) {
        throw argument_error(a.name(i), std::move(e));
    }
}
}  // namespace

double to_f64(const Args& a, std::size_t i) { return convert(a, i, as_f64); }
double to_f64_or(const Args& a, std::size_t i, double def) { return a.has(i) ? to_f64(a, i) : def; }
// The optional forms treat an explicit None like an argument that was left out. The forms with a
// default do not look for None: it goes to the converter, which refuses it.
std::optional<double> to_opt_f64(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return std::nullopt;
    return to_f64(a, i);
}
std::int64_t to_i64(const Args& a, std::size_t i) { return convert(a, i, as_i64); }
std::int64_t to_i64_or(const Args& a, std::size_t i, std::int64_t def) { return a.has(i) ? to_i64(a, i) : def; }
std::int32_t to_i32(const Args& a, std::size_t i) {
    // The value is read as a long, which is wider than 32 bits on many platforms, and then
    // narrowed with a check: 2147483647 passes and 2147483648 raises OverflowError. Where long has
    // 32 bits, PyLong_AsLong raises that error itself.
    return convert(a, i, [](PyObject* o) {
        long v = PyLong_AsLong(o);
        if (v == -1 && PyErr_Occurred()) throw PyError::fetch();
        if (v > INT32_MAX) throw PyError(PyExc_OverflowError, "signed integer is greater than maximum");
        if (v < INT32_MIN) throw PyError(PyExc_OverflowError, "signed integer is less than minimum");
        return static_cast<std::int32_t>(v);
    });
}
std::int32_t to_i32_or(const Args& a, std::size_t i, std::int32_t def) { return a.has(i) ? to_i32(a, i) : def; }
std::uint64_t to_u64(const Args& a, std::size_t i) { return extract_usize_argument(a[i], a.name(i)); }
std::uint64_t to_u64_or(const Args& a, std::size_t i, std::uint64_t def) { return a.has(i) ? to_u64(a, i) : def; }
std::optional<std::uint64_t> to_opt_u64(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return std::nullopt;
    return to_u64(a, i);
}
bool to_bool(const Args& a, std::size_t i) { return convert(a, i, as_bool); }
bool to_bool_or(const Args& a, std::size_t i, bool def) { return a.has(i) ? to_bool(a, i) : def; }
std::string to_str(const Args& a, std::size_t i) { return convert(a, i, as_str); }
std::string to_str_or(const Args& a, std::size_t i, const char* def) { return a.has(i) ? to_str(a, i) : std::string(def); }
std::optional<std::string> to_opt_str(const Args& a, std::size_t i) {
    if (!a.has(i) || a[i] == Py_None) return std::nullopt;
    return to_str(a, i);
}
cplx to_complex(const Args& a, std::size_t i) { return convert(a, i, as_complex); }

std::uint64_t extract_usize_argument(PyObject* obj, const char* name) {
    try {
        return as_u64(obj);
    } catch (PyError& e) {
        throw argument_error(name, std::move(e));
    }
}

// The items of a sequence argument that is not a str, read by iteration (the
// length only sizes the list). Each item is held, so converting one (which may
// run Python code that edits the sequence) never leaves another dangling.
namespace {
// What one item of a sequence read by iteration costs: the item as the
// interpreter allocates it (a number, typically) and the slot holding it.
constexpr std::size_t kHeldItemBytes = kListFloatBytes;

// Refuses a sequence whose `len()` items cannot be held: MemoryError naming the
// argument, before any room is reserved for them.
void require_item_memory(const char* name, std::size_t count, std::size_t each) {
    const std::string what = name ? std::string("argument '") + name + "'" : std::string("a sequence");
    corlith::require_memory(what, count, each, "items");
}
}  // namespace

// Returns the items as owned references, in iteration order. each_extra is what the caller will
// need per item for its converted copy, so the memory check covers both: reading 1000 items as
// double asks for 1000 times kHeldItemBytes + 8 bytes. A str is refused although Python counts it
// as a sequence, since its items would be single characters.
std::vector<Ref> sequence_items(PyObject* o, const char* name, std::size_t each_extra) {
    if (PyUnicode_Check(o)) throw PyError(PyExc_TypeError, "a 'str' is not accepted as a sequence of items");
    if (!PySequence_Check(o)) throw type_mismatch(o, "Sequence");
    std::vector<Ref> items;
    Py_ssize_t hint = PyObject_Size(o);
    if (hint < 0) {
        // An object may iterate without offering a length. The length error is dropped and the
        // list then grows as items come, without a memory check up front.
        PyErr_Clear();
    } else {
        require_item_memory(name, static_cast<std::size_t>(hint), kHeldItemBytes + each_extra);
        items.reserve(static_cast<std::size_t>(hint));
    }
    Ref it = check(PyObject_GetIter(o));
    while (PyObject* x = PyIter_Next(it.get())) items.push_back(Ref::steal(x));
    // PyIter_Next returns null both at the end and on failure; only the pending error tells them
    // apart. Without this test a sequence that raises halfway would pass as a shorter one.
    if (PyErr_Occurred()) throw PyError::fetch();
    return items;
}

namespace {

// Accepts exactly a tuple of two strings and a sequence of numbers. Its errors carry no argument
// name, because extract_seeds_argument adds the name once for the whole list.
Seed seed_from_item(PyObject* item) {
    if (!PyTuple_Check(item)) throw type_mismatch(item, "tuple");
    Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n != 3)
        throw PyError(PyExc_TypeError,
                      "expected tuple of length 3, but got tuple of length " + std::to_string(n));
    Seed seed;
    seed.first = as_str(PyTuple_GET_ITEM(item, 0));
    seed.second = as_str(PyTuple_GET_ITEM(item, 1));
    seed.values = NumberSequence<cplx>::read(PyTuple_GET_ITEM(item, 2), nullptr).take(nullptr);
    return seed;
}

}  // namespace

std::vector<Ref> sequence_argument_items(PyObject* obj) { return sequence_items(obj); }
std::vector<cplx> extract_complex_sequence_argument(PyObject* obj, const char* name) {
    return NumberSequence<cplx>::read(obj, name).take(name);
}

namespace {

// A sequence whose items the interpreter itself cannot produce (a memoryview of
// a format it does not unpack, such as complex "Zd", raises NotImplementedError
// when iterated) is an argument of the wrong kind, refused like any other: a
// TypeError with the same text, which the argument error rule then names. The
// original error stays as its cause.
PyError unreadable_items_error(PyError e) {
    // Only NotImplementedError is translated. It matters because argument_error names TypeErrors
    // alone, so the untranslated error would reach the user without saying which argument it came
    // from.
    if (e.type() != PyExc_NotImplementedError) return e;
    const std::string text = e.object() ? object_text(e.object().get()) : e.message();
    Ref msg = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref exc = check(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    if (e.object()) PyException_SetCause(exc.get(), Py_NewRef(e.object().get()));
    return PyError::from_object(std::move(exc));
}

}  // namespace

// ---------------------------------------------------------------------------
// Arrays read in place
// ---------------------------------------------------------------------------

void InPlaceRecord::take(PyObject* array) {
    // Notes where the array's memory lies and who owns it, so that intact can tell later whether
    // Python code has changed that. Bases are kept as plain pointers without references, so the
    // holder of this record must keep the top array itself alive. An array that owns its data has
    // no links; a view of such an array has one; a base that is not an array ends the chain.
    auto* arr = reinterpret_cast<PyArrayObject*>(array);
    top_ = array;
    base_ = PyArray_BASE(arr);
    owns_ = PyArray_CHKFLAGS(arr, NPY_ARRAY_OWNDATA);
    type_ = PyArray_TYPE(arr);
    itemsize_ = PyArray_ITEMSIZE(arr);
    native_ = PyArray_ISNOTSWAPPED(arr);
    // NumPy points a view at the array that owns the memory, so the chain of
    // bases is short; it is followed as far as the record reaches.
    n_links_ = 0;
    for (PyObject* o = base_; o && PyArray_Check(o) && n_links_ < kMaxLinks;) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        Link& l = links_[static_cast<std::size_t>(n_links_++)];
        l.array = o;
        l.data = PyArray_DATA(a);
        l.nbytes = PyArray_NBYTES(a);
        l.base = PyArray_BASE(a);
        l.owns = PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA);
        o = l.base;
    }
}

bool InPlaceRecord::intact(const void* data, int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides) const {
    // Compares the array as it is now with the record and with the data pointer, shape and strides
    // the reader copied. The order of the tests counts: the base is confirmed before any link is
    // followed, and the first difference returns at once, since a link behind a changed base may
    // already have been freed.
    auto* arr = reinterpret_cast<PyArrayObject*>(top_);
    if (PyArray_DATA(arr) != data || PyArray_BASE(arr) != base_ ||
        static_cast<bool>(PyArray_CHKFLAGS(arr, NPY_ARRAY_OWNDATA)) != owns_ || PyArray_NDIM(arr) != ndim ||
        PyArray_TYPE(arr) != type_ || PyArray_ITEMSIZE(arr) != itemsize_ ||
        static_cast<bool>(PyArray_ISNOTSWAPPED(arr)) != native_)
        return false;
    // The number of dimensions was found equal above, so d is a valid index for the live array as
    // well as for the caller's shape and strides.
    for (int d = 0; d < ndim; ++d)
        if (PyArray_DIM(arr, d) != shape[d] || PyArray_STRIDE(arr, d) != strides[d]) return false;
    // Each link is alive while the array before it still has it as its base.
    for (int i = 0; i < n_links_; ++i) {
        const Link& l = links_[static_cast<std::size_t>(i)];
        auto* a = reinterpret_cast<PyArrayObject*>(l.array);
        if (PyArray_DATA(a) != l.data || PyArray_NBYTES(a) != l.nbytes || PyArray_BASE(a) != l.base ||
            static_cast<bool>(PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) != l.owns)
            return false;
    }
    return true;
}

void InPlaceRecord::changed(const char* name) {
    // Throws in every case; it is the error side of a failed intact check. A null name gives a
    // text that speaks of "an array argument" instead of naming one.
    const std::string what = name ? std::string("argument '") + name + "': the array" : std::string("an array argument");
    throw PyError(PyExc_RuntimeError, what + " was resized or given new memory while the call was reading it");
}

void check_signals() {
    // Runs the Python handlers of signals that have arrived, so Ctrl-C during a long call comes
    // out as a thrown KeyboardInterrupt. The interpreter lock must be held.
    if (PyErr_CheckSignals() < 0) throw PyError::fetch();
}

template <class T>
NumberSequence<T> NumberSequence<T>::read(PyObject* obj, const char* name) {
    // Produces a sequence in one of two forms. A plain one-dimensional float64 array in native
    // byte order, or a complex128 one when T is cplx, is only referenced, and its items are read
    // from its memory later. Everything else, including arrays of other dtypes, is converted item
    // by item into items_ right here.
    NumberSequence out;
    ensure_numpy();
    // Only the base class: a subclass may give its items another meaning (a
    // masked array, for one), which reading its buffer would ignore.
    if (PyArray_CheckExact(obj)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(obj);
        const int type = PyArray_TYPE(arr);
        const bool complex_source = std::is_same_v<T, cplx> && type == NPY_CDOUBLE;
        if (PyArray_NDIM(arr) == 1 && (type == NPY_DOUBLE || complex_source) && PyArray_ISNOTSWAPPED(arr)) {
            out.array_ = Ref::borrow(obj);
            out.data_ = static_cast<const char*>(PyArray_DATA(arr));
            out.stride_ = PyArray_STRIDE(arr, 0);
            out.count_ = static_cast<std::size_t>(PyArray_DIM(arr, 0));
            out.count_as_dim_ = PyArray_DIM(arr, 0);
            // Tells how wide the stored items are: a cplx sequence can sit on a float64 array too,
            // whose items are single doubles.
            out.complex_source_ = complex_source;
            out.held_.take(obj);
            out.name_ = name;
            return out;
        }
    }
    try {
        std::vector<Ref> items = sequence_items(obj, name, sizeof(T));
        out.items_.reserve(items.size());
        for (const Ref& x : items) {
            if constexpr (std::is_same_v<T, double>)
                out.items_.push_back(as_f64(x.get()));
            else
                out.items_.push_back(as_complex(x.get()));
        }
    } catch (PyError& e) {
        // Translated before the name is added, so that an unreadable buffer format ends as a
        // TypeError that argument_error will prefix. With a null name the error leaves without a
        // prefix for an outer caller to add.
        e = unreadable_items_error(std::move(e));
        if (name) throw argument_error(name, std::move(e));
        throw e;
    }
    return out;
}

// Turns the sequence into a plain vector and uses it up, which is why it can be called only on an
// rvalue. Converted items are moved out; for a referenced array this is the point where values are
// copied, so the array is checked against its record and the memory is asked for first.
template <class T>
std::vector<T> NumberSequence<T>::take(const char* name) && {
    if (!array_) return std::move(items_);
    require_intact();
    require_item_memory(name, count_, sizeof(T));
    std::vector<T> out(count_);
    for (std::size_t i = 0; i < count_; ++i) out[i] = (*this)[i];
    return out;
}

// The member templates are defined in this source file, so code elsewhere can link only against
// the types listed here.
template class NumberSequence<double>;
template class NumberSequence<cplx>;

std::vector<Seed> extract_seeds_argument(PyObject* obj) {
    try {
        // One malformed entry fails the whole argument: the vector is returned only after every
        // item has been converted.
        std::vector<Seed> seeds;
        for (const Ref& item : sequence_items(obj)) seeds.push_back(seed_from_item(item.get()));
        return seeds;
    } catch (PyError& e) {
        throw argument_error("seeds", std::move(e));
    }
}

// ---------------------------------------------------------------------------
// NumPy arrays
// ---------------------------------------------------------------------------

PyError not_contiguous_error() {
    return PyError(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
}

template <class T>
bool ArrayArg<T>::c_contiguous() const {
    return PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(array.get()));
}
template <class T>
bool ArrayArg<T>::aligned() const {
    return PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(array.get()));
}
// Tells whether the elements fill one aligned block in either row or column order. This is weaker
// than what span needs: a 2 by 3 array in column order passes here, yet span refuses it. An empty
// array passes whatever its flags say.
template <class T>
bool ArrayArg<T>::block_ok() const {
    auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
    if (PyArray_SIZE(arr) == 0) return true;
    return PyArray_ISALIGNED(arr) && (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr));
}
// Gives the elements as one run in row order without copying. The view is valid only while the
// array is held and its memory stays where it was, hence the check at the start. An empty array
// returns before the layout test, since it has no element that could be misplaced.
template <class T>
std::span<const T> ArrayArg<T>::span() const {
    require_intact();
    auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
    std::size_t n = size();
    if (n == 0) return {};
    bool ok = PyArray_ISALIGNED(arr) && (PyArray_IS_C_CONTIGUOUS(arr) || (ndim <= 1 && PyArray_IS_F_CONTIGUOUS(arr)));
    if (!ok) throw not_contiguous_error();
    return std::span<const T>(reinterpret_cast<const T*>(data), n);
}
// Writes the elements in row order whatever the source layout is; NumPy's copy resolves strides
// and alignment. out must have room for size() values. For a 2 by 3 array, element [1][0] lands in
// out[3].
template <class T>
void ArrayArg<T>::copy_nd(T* out) const {
    auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
    Ref c = check(PyArray_NewCopy(arr, NPY_CORDER));
    std::memcpy(out, PyArray_DATA(reinterpret_cast<PyArrayObject*>(c.get())), size() * sizeof(T));
}

// Wraps an ndarray for reading in place and converts nothing: a wrong dtype, byte order or number
// of dimensions is a TypeError. Subclasses of ndarray are accepted here, unlike in
// NumberSequence::read. A negative ndim accepts any number of dimensions up to 4.
template <class T>
ArrayArg<T> as_array(PyObject* o, int ndim) {
    ensure_numpy();
    if (!PyArray_Check(o)) throw type_mismatch(o, "ndarray");
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    int tn = PyArray_TYPE(arr);
    // Compares by equivalence because NumPy can have two type numbers for one layout, such as long
    // and long long where both have 64 bits.
    if (!PyArray_EquivTypenums(tn, NpyType<T>::value)) {
        PyArray_Descr* d = PyArray_DESCR(arr);
        Ref dname = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(d)));
        std::string got = dname ? as_str(dname.get()) : "?";
        throw PyError(PyExc_TypeError, std::string("expected an array of dtype ") + NpyType<T>::name +
                                           ", got dtype " + got);
    }
    // Equivalent type numbers ignore byte order; a swapped array would be read
    // as garbage, so it is refused like any other wrong dtype.
    if (!PyArray_ISNOTSWAPPED(arr))
        throw PyError(PyExc_TypeError, std::string("expected an array of dtype ") + NpyType<T>::name +
                                           " in native byte order");
    int nd = PyArray_NDIM(arr);
    if (ndim >= 0 && nd != ndim)
        throw PyError(PyExc_TypeError, "expected a " + std::to_string(ndim) + "-dimensional array, got " +
                                           std::to_string(nd) + " dimensions");
    // Must come before the loop below, which fills one shape and one stride entry per dimension.
    if (nd > 4) throw PyError(PyExc_TypeError, "arrays of more than 4 dimensions are not accepted");
    ArrayArg<T> out;
    out.array = Ref::borrow(o);
    // Recorded together with the data pointer, shape and strides, with no Python code run in
    // between, so that the record and the copied values describe the same moment.
    out.held.take(o);
    out.data = static_cast<const char*>(PyArray_DATA(arr));
    out.ndim = nd;
    for (int d = 0; d < nd; ++d) {
        out.shape[d] = PyArray_DIM(arr, d);
        out.strides[d] = PyArray_STRIDE(arr, d);
    }
    return out;
}

template <class T>
ArrayArg<T> to_array(const Args& a, std::size_t i, int ndim) {
    ArrayArg<T> out = convert(a, i, [ndim](PyObject* o) { return as_array<T>(o, ndim); });
    out.name = a.name(i);
    return out;
}

template <class T>
std::optional<ArrayArg<T>> to_opt_array(const Args& a, std::size_t i, int ndim) {
    if (!a.has(i) || a[i] == Py_None) return std::nullopt;
    return to_array<T>(a, i, ndim);
}

namespace {
// Called by Python when the last reference to the capsule goes, which is when no array uses the
// memory any more. Vec must be the very vector type that take_vector allocated, and the name must
// equal the one given to PyCapsule_New, or no pointer comes back.
template <class Vec>
void capsule_free(PyObject* cap) {
    auto* buf = static_cast<Vec*>(PyCapsule_GetPointer(cap, "corlith.buffer"));
    delete buf;
}

// The dimensions of a result array, checked against the number of values.
struct ResultShape {
    std::array<npy_intp, 4> dims{};
    int nd = 0;
    // Multiplies the dimensions and requires the product to equal the number of values, so a wrong
    // shape cannot make NumPy read past the buffer. For {2, 3} the total goes 1, 2, 6 and needs 6
    // values; a zero dimension needs none; an empty list stands for a zero-dimensional array with
    // one value.
    ResultShape(std::initializer_list<Py_ssize_t> shape, std::size_t values) {
        CORLITH_ENSURE(shape.size() <= dims.size(), "result arrays have at most 4 dimensions");
        std::size_t total = 1;
        for (Py_ssize_t s : shape) {
            CORLITH_ENSURE(s >= 0, "negative result dimension");
            dims[static_cast<std::size_t>(nd++)] = s;
            auto t = checked_mul(total, static_cast<std::size_t>(s));
            CORLITH_ENSURE(t.has_value(), "result shape overflows");
            total = *t;
        }
        CORLITH_ENSURE(total == values, "result size does not match its shape");
    }
};

// Hands `buf` to a new array without copying: a capsule owns it and is the
// array's base.
template <class T, class A>
Ref take_vector(std::vector<T, A>&& buf, std::initializer_list<Py_ssize_t> shape) {
    using Vec = std::vector<T, A>;
    ensure_numpy();
    // Checked before the buffer is moved from, so a wrong shape leaves the caller's data
    // untouched.
    ResultShape rs(shape, buf.size());
    auto* owned = new Vec(std::move(buf));
    Ref cap = Ref::steal(PyCapsule_New(owned, "corlith.buffer", &capsule_free<Vec>));
    // Until the capsule exists nothing else owns the vector, so it is deleted by hand here. From
    // then on dropping cap is enough, which covers a failure to create the array.
    if (!cap) {
        delete owned;
        throw PyError::fetch();
    }
    // For an empty vector data() may or may not be null, so null is passed on purpose; NumPy then
    // allocates its own storage for the empty array.
    void* data = owned->empty() ? nullptr : owned->data();
    Ref arr = Ref::steal(PyArray_New(&PyArray_Type, rs.nd, rs.dims.data(), NpyType<T>::value, nullptr,
                                     data, 0, NPY_ARRAY_CARRAY, nullptr));
    if (!arr) throw PyError::fetch();
    // PyArray_SetBaseObject takes over the capsule reference even when it fails, so it is released
    // in both cases and must not be dropped again.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0)
        throw PyError::fetch();
    return arr;
}
}  // namespace

template <class T>
Ref take_array(Buffer<T>&& buf, std::initializer_list<Py_ssize_t> shape) {
    return take_vector(std::move(buf), shape);
}

// The allocator is part of a vector's type, so this buffer needs its own overload to reach a
// capsule_free that deletes the same type.
Ref take_array(UninitBuffer<double>&& buf, std::initializer_list<Py_ssize_t> shape) {
    return take_vector(std::move(buf), shape);
}

template <class T>
Ref copy_array(std::span<const T> values, std::initializer_list<Py_ssize_t> shape) {
    ensure_numpy();
    ResultShape rs(shape, values.size());
    Ref arr = check(PyArray_SimpleNew(rs.nd, rs.dims.data(), NpyType<T>::value));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), values.data(), values.size_bytes());
    return arr;
}

// Reading and result functions are instantiated separately. bool appears only in the reading list,
// because boolean results are made from std::uint8_t by take_bool_array.
#define CORLITH_INSTANTIATE_READ(T)                                                      \
    template bool ArrayArg<T>::c_contiguous() const;                                     \
    template bool ArrayArg<T>::aligned() const;                                          \
    template bool ArrayArg<T>::block_ok() const;                                         \
    template std::span<const T> ArrayArg<T>::span() const;                               \
    template void ArrayArg<T>::copy_nd(T*) const;                                        \
    template ArrayArg<T> as_array<T>(PyObject*, int);                                    \
    template ArrayArg<T> to_array<T>(const Args&, std::size_t, int);                     \
    template std::optional<ArrayArg<T>> to_opt_array<T>(const Args&, std::size_t, int);
#define CORLITH_INSTANTIATE(T)                                                           \
    CORLITH_INSTANTIATE_READ(T)                                                          \
    template Ref take_array<T>(Buffer<T>&&, std::initializer_list<Py_ssize_t>);          \
    template Ref copy_array<T>(std::span<const T>, std::initializer_list<Py_ssize_t>);
CORLITH_INSTANTIATE(double)
CORLITH_INSTANTIATE(cplx)
CORLITH_INSTANTIATE(std::int32_t)
CORLITH_INSTANTIATE(std::int64_t)
CORLITH_INSTANTIATE(std::uint64_t)
CORLITH_INSTANTIATE(std::uint8_t)
CORLITH_INSTANTIATE_READ(bool)

Ref take_bool_array(Buffer<std::uint8_t>&& buf, std::initializer_list<Py_ssize_t> shape) {
    // Reinterprets a byte array as booleans without copying, which works because both elements are
    // one byte wide. The view keeps arr as its base, so the memory outlives the local reference.
    // Each byte should be 0 or 1.
    Ref arr = take_array<std::uint8_t>(std::move(buf), shape);
    return check(PyArray_View(reinterpret_cast<PyArrayObject*>(arr.get()), PyArray_DescrFromType(NPY_BOOL), nullptr));
}
#undef CORLITH_INSTANTIATE
#undef CORLITH_INSTANTIATE_READ

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

std::uint64_t current_thread_id() {
    // Numbers threads from 1 in the order in which they first ask, and does not reuse a number
    // when a thread ends. Zero thus belongs to no thread, and dealloc_thread_ok can read it as "no
    // owner".
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t id = next.fetch_add(1);
    return id;
}

namespace {
// The sequence-item slot of a class with __getitem__: the index becomes a
// Python int for the class's own __getitem__ entry.
PyObject* sq_item_via_subscript(PyObject* self, Py_ssize_t i) {
    // PySequence_Check and iteration without __iter__ look at the sequence slot only, so a class
    // that defines just the mapping slot would not count as a sequence. An IndexError from
    // __getitem__ is returned as it is and ends such an iteration.
    auto subscript = reinterpret_cast<binaryfunc>(PyType_GetSlot(Py_TYPE(self), Py_mp_subscript));
    PyObject* key = PyLong_FromSsize_t(i);
    if (!key) return nullptr;
    PyObject* r = subscript(self, key);
    Py_DECREF(key);
    return r;
}

// Every class whose type object exists, for the messages of deallocation
// (which knows only the instance's type). Appended under the lock.
std::vector<std::pair<PyTypeObject*, const ClassBase*>> g_built;
}  // namespace

// Returns the class's type object, building it through cell_ on first use. A failure leaves as a
// PyError, which suits module import; code that cannot report one goes through build_for_use.
PyTypeObject* ClassBase::type_for_registration() {
    PyObject* t = cell_.get_or_init([this] { return build_type(); });
    return reinterpret_cast<PyTypeObject*>(t);
}

Ref ClassBase::build_type() {
    // Gathers the class's own slots and the shared ones into one list ending in a zero entry. The
    // list and the spec are needed only during PyType_FromSpec, but the methods and getset tables
    // are referenced by the finished type and must live as long as it does.
    std::vector<PyType_Slot> all;
    bool has_new = false, has_subscript = false, has_item = false;
    for (PyType_Slot* s = slots; s && s->slot; ++s) {
        all.push_back(*s);
        has_new |= s->slot == Py_tp_new;
        has_subscript |= s->slot == Py_mp_subscript;
        has_item |= s->slot == Py_sq_item;
    }
    if (has_subscript && !has_item) all.push_back({Py_sq_item, reinterpret_cast<void*>(&sq_item_via_subscript)});
    if (methods) all.push_back({Py_tp_methods, methods});
    if (getset) all.push_back({Py_tp_getset, getset});
    all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
    all.push_back({Py_tp_doc, const_cast<char*>(doc)});
    all.push_back({0, nullptr});
    // With the module given as builtins, Python shows the class by its bare name, without a module
    // prefix.
    std::string full = std::string("builtins.") + name;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without this flag a class that defines no constructor would inherit object's, and Python
    // code could create instances whose native part was never set up. Py_TPFLAGS_DEFAULT does not
    // include the flag for base types, so Python code cannot subclass these classes either.
    if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{full.c_str(), static_cast<int>(size_), 0, flags, all.data()};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) {
        // The original error is taken out before the RuntimeError is set, because setting it would
        // discard the first. It is then attached as the cause, and PyException_SetCause takes over
        // that reference.
        PyObject* cause = compat::fetch_raised();
        std::string msg = std::string("An error occurred while initializing class ") + name;
        PyErr_SetString(PyExc_RuntimeError, msg.c_str());
        PyObject* exc = compat::fetch_raised();
        if (cause) PyException_SetCause(exc, cause);
        throw PyError::from_object(Ref::steal(exc));
    }
    Ref type = Ref::steal(t);
    g_built.emplace_back(reinterpret_cast<PyTypeObject*>(t), this);
    return type;
}

// Serves callers that need the type but have no way to report a Python error. The original error
// is sent to the unraisable hook first, so its details are printed before the fault, whose text
// names only the class.
PyTypeObject* ClassBase::build_for_use() {
    try {
        return type_for_registration();
    } catch (PyError& e) {
        e.raise();
        PyErr_WriteUnraisable(nullptr);
        fault(std::string("failed to create type object for `") + name + "`");
    }
}

bool ClassBase::is_instance(PyObject* obj) { return PyObject_TypeCheck(obj, type()); }

void ClassBase::check_type(PyObject* obj) {
    if (!is_instance(obj)) throw type_mismatch(obj, name);
}

// Faults when an object bound to one thread is used from another. Owner 0 gets no exemption here,
// unlike in dealloc_thread_ok: thread numbers start at 1, so 0 would fail on every thread.
void ClassBase::check_thread(std::uint64_t owner) {
    std::uint64_t me = current_thread_id();
    if (me != owner)
        fault(std::string(unsendable ? unsendable : name) + " is unsendable, but sent to another thread: ThreadId(" +
              std::to_string(me) + ") ThreadId(" + std::to_string(owner) + ")");
}

// Tells a deallocator whether this thread may destroy the native part. On the wrong thread it
// reports the problem and returns false instead of throwing, since deallocation has no caller that
// could receive an error.
bool dealloc_thread_ok(PyObject* self, std::uint64_t owner) {
    if (owner == 0 || owner == current_thread_id()) return true;
    const char* who = Py_TYPE(self)->tp_name;
    for (const auto& [type, cls] : g_built)
        if (type == Py_TYPE(self)) who = cls->unsendable ? cls->unsendable : cls->name;
    // Deallocation can happen while another exception is on its way. That one is set aside before
    // the report and put back after it, or the report would replace it.
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", who);
    // Not `self`: the object is being destroyed, and the hook must not keep it.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(et, ev, tb);
    return false;
}

// ---------------------------------------------------------------------------
// Module registration
// ---------------------------------------------------------------------------

void add_object(PyObject* module, const char* name, PyObject* value) {
    // Adds the value under the name and lists the name in __all__, creating the list for a module
    // that has none. Only AttributeError means "no list yet"; other errors are passed on. Adding
    // one name twice overwrites the attribute but leaves the name in __all__ two times.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
        PyErr_Clear();
        all = check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    } else if (!PyList_Check(all.get())) {
        throw type_mismatch(all.get(), "list");
    }
    Ref n = check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), n.get()) < 0) {
        PyErr_Clear();
        fault("could not append __name__ to __all__");
    }
    check_status(PyObject_SetAttr(module, n.get(), value));
}

void add_named_object(PyObject* module, PyObject* value) {
    Ref name = check(PyObject_GetAttrString(value, "__name__"));
    if (!PyUnicode_Check(name.get())) throw type_mismatch(name.get(), "str");
    std::string n = as_str(name.get());
    add_object(module, n.c_str(), value);
}

Ref make_module_function(PyMethodDef* def, PyObject* module) {
    // The function object keeps a pointer to def, so the definition must live as long as the
    // function. The module's name is passed along to become the function's __module__.
    Ref modname = check(PyModule_GetNameObject(module));
    return check(PyCMethod_New(def, module, modname.get(), nullptr));
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref f = make_module_function(def, module);
    add_named_object(module, f.get());
}

void add_functions(PyObject* module, PyMethodDef* defs) {
    // The table must end with an entry whose ml_name is null; the loop has no other stop.
    for (PyMethodDef* d = defs; d->ml_name; ++d) add_function(module, d);
}

void add_class(PyObject* module, ClassBase& cls) {
    PyTypeObject* t = cls.type_for_registration();
    add_object(module, cls.name, reinterpret_cast<PyObject*>(t));
}

void add_int_constant(PyObject* module, const char* name, std::uint64_t value) {
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(value));
    if (!v) fault(std::string("cannot create the constant ") + name);
    add_object(module, name, v.get());
}

// ---------------------------------------------------------------------------
// Python values
// ---------------------------------------------------------------------------

Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref to_py(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref to_py_i64(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
// True and False are shared objects, so only a reference is taken. Among these overloads a char
// pointer would convert to bool before string_view, so text must be passed as a string_view or
// std::string.
Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
Ref to_py(cplx v) { return check(PyComplex_FromDoubles(v.real(), v.imag())); }

Ref new_list(std::vector<Ref> items) {
    // The list starts with empty slots that Python code must not see, so all of them are filled
    // before it is returned. PyList_SET_ITEM takes over each reference, hence the release(); every
    // item must be non-null.
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return l;
}
Ref new_tuple(std::vector<Ref> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return t;
}
Ref new_dict() { return check(PyDict_New()); }

void dict_set(PyObject* dict, std::string_view key, Ref value) {
    // PyDict_SetItem takes its own references, so both the key and the value passed in drop theirs
    // on return. An existing entry with the same key is replaced.
    Ref k = to_py(key);
    check_status(PyDict_SetItem(dict, k.get(), value.get()));
}
void dict_set_float(PyObject* d, std::string_view k, double v) { dict_set(d, k, to_py(v)); }
void dict_set_int(PyObject* d, std::string_view k, std::uint64_t v) { dict_set(d, k, to_py(v)); }
void dict_set_bool(PyObject* d, std::string_view k, bool v) { dict_set(d, k, to_py(v)); }
void dict_set_text(PyObject* d, std::string_view k, std::string_view v) { dict_set(d, k, to_py(v)); }
void dict_set_optional_text(PyObject* d, std::string_view k, const std::optional<std::string>& v) {
    // A missing value is stored as None instead of being left out, so the key is present in either
    // case.
    dict_set(d, k, v ? to_py(std::string_view(*v)) : none());
}
void dict_set_optional_float(PyObject* d, std::string_view k, std::optional<double> v) {
    dict_set(d, k, v ? to_py(*v) : none());
}
void dict_set_list(PyObject* d, std::string_view k, std::vector<Ref> items) { dict_set(d, k, new_list(std::move(items))); }
void dict_set_object(PyObject* d, std::string_view k, Ref v) { dict_set(d, k, std::move(v)); }
void dict_set_owned_object(PyObject* d, std::string_view k, Ref v) { dict_set(d, k, std::move(v)); }
void dict_set_owned_key(PyObject* d, std::string&& k, Ref v) {
    Ref key = to_py(std::string_view(k));
    // Frees the caller's text as soon as the Python key exists instead of when the caller's string
    // dies. Afterwards k is empty.
    std::string().swap(k);
    check_status(PyDict_SetItem(d, key.get(), v.get()));
}
void dict_set_backend(PyObject* d, std::string_view name) { dict_set(d, "backend", to_py(name)); }
void dict_set_insertion(PyObject* d, Ref v) { dict_set(d, "insertion", std::move(v)); }
void dict_set_stack(PyObject* d, Ref v) { dict_set(d, "stack", std::move(v)); }

Ref dict_get_by_text(PyObject* dict, std::string_view key) {
    Ref k = to_py(key);
    // A null result has two meanings: with an error pending the lookup failed and this throws;
    // without one the key is absent and an empty Ref is returned. A found value is borrowed from
    // the dict, so a reference is added before it is handed out.
    PyObject* v = PyDict_GetItemWithError(dict, k.get());
    if (!v) {
        if (PyErr_Occurred()) throw PyError::fetch();
        return Ref();
    }
    return Ref::borrow(v);
}

Ref get_params_attr(PyObject* obj) { return check(PyObject_GetAttrString(obj, "params")); }

Ref call_method_with_text(PyObject* obj, const char* method, std::string_view text, PyObject* kwargs) {
    Ref arg = to_py(text);
    // Keyword arguments need the general call with an argument tuple; without them the direct
    // method call avoids building one.
    if (kwargs) {
        Ref m = check(PyObject_GetAttrString(obj, method));
        Ref args = new_tuple({arg});
        return check(PyObject_Call(m.get(), args.get(), kwargs));
    }
    Ref name = check(PyUnicode_FromString(method));
    return check(PyObject_CallMethodOneArg(obj, name.get(), arg.get()));
}

Ref call_warn(PyObject* module, std::string_view message, PyObject* kwargs) {
    Ref warn = check(PyObject_GetAttrString(module, "warn"));
    Ref args = new_tuple({to_py(message)});
    return check(PyObject_Call(warn.get(), args.get(), kwargs));
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

namespace {

// Counts native recursion against the interpreter's own limit, so deep nesting ends in a
// RecursionError instead of exhausting the stack. When the constructor throws, the destructor does
// not run, which matches a count that was not entered.
struct RecursionGuard {
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw PyError::fetch();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

Ref unsigned_to_py(std::uint64_t u) {
    // Unsigned numbers of 2^63 and above stay exact ints: the JSON value holds
    // the full unsigned range, and nothing is gained by rounding them.
    return check(PyLong_FromUnsignedLongLong(u));
}

}  // namespace

Ref json_to_python(const Json& v) {
    // Converts depth first and builds each container after its children. The lock must be held; a
    // failure partway drops the objects made so far through their Refs.
    RecursionGuard g(" while converting a JSON value to Python");
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return none();
        case Json::value_t::boolean:
            return to_py(v.get<bool>());
        case Json::value_t::number_unsigned:
            return unsigned_to_py(v.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return to_py_i64(v.get<std::int64_t>());
        case Json::value_t::number_float:
            return to_py(v.get<double>());
        case Json::value_t::string:
            return to_py(std::string_view(v.get_ref<const std::string&>()));
        case Json::value_t::array: {
            std::vector<Ref> items;
            items.reserve(v.size());
            for (const auto& e : v) items.push_back(json_to_python(e));
            return new_list(std::move(items));
        }
        case Json::value_t::object: {
            Ref d = new_dict();
            for (auto it = v.begin(); it != v.end(); ++it) {
                Ref val = json_to_python(it.value());
                dict_set(d.get(), it.key(), std::move(val));
            }
            return d;
        }
        case Json::value_t::binary:
            // Binary values have no mapping here and fall through to the fault below, as would a
            // kind the switch does not list.
            break;
    }
    fault("unexpected JSON value kind");
}

namespace {

// Discards an Exception raised by an object's own conversion method (so the
// next test is tried) but lets BaseExceptions that are not Exceptions
// (KeyboardInterrupt, SystemExit, FaultException) travel on.
bool discard_conversion_error() {
    if (!PyErr_Occurred()) return true;
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;
    }
    throw PyError::fetch();
}

std::string unprintable_repr(PyObject* o) {
    // Despite its name this returns the object's normal repr when there is one. Only when repr
    // fails does it use a placeholder made from the type name.
    Ref r = Ref::steal(PyObject_Repr(o));
    if (r) {
        Py_ssize_t n = 0;
        const char* c = PyUnicode_AsUTF8AndSize(r.get(), &n);
        if (c) return std::string(c, static_cast<std::size_t>(n));
    }
    // repr is one of the object's own methods: an interrupt travels on, an
    // ordinary failure is reported to the hook and the message names the type.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError::fetch();
    PyErr_WriteUnraisable(o);
    const char* tn = Py_TYPE(o)->tp_name;
    if (tn) {
        // The type name may carry its module: "numpy.ndarray" is cut after the last dot and gives
        // "<unprintable ndarray object>".
        const char* dot = std::strrchr(tn, '.');
        return std::string("<unprintable ") + (dot ? dot + 1 : tn) + " object>";
    }
    return "<unprintable object>";
}

Json python_to_json_impl(PyObject* o);

// Converts any iterable sequence to a JSON array. ok separates two kinds of failure: when the
// object cannot be iterated it stays false and the caller tries its next test, while an item that
// cannot be converted throws.
Json sequence_items_to_json(PyObject* o, bool& ok) {
    ok = false;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) {
        discard_conversion_error();
        return {};
    }
    std::vector<Ref> items;
    Py_ssize_t hint = PyObject_Size(o);
    if (hint < 0) {
        discard_conversion_error();
    } else {
        require_item_memory(nullptr, static_cast<std::size_t>(hint), kHeldItemBytes + sizeof(Json));
        items.reserve(static_cast<std::size_t>(hint));
    }
    for (;;) {
        PyObject* x = PyIter_Next(it.get());
        if (!x) break;
        // Items are all collected before any is converted, so Python code run by a conversion
        // cannot disturb the iteration.
        items.push_back(Ref::steal(x));
    }
    if (PyErr_Occurred()) {
        discard_conversion_error();
        return {};
    }
    ok = true;
    Json arr = Json::array();
    for (auto& x : items) arr.push_back(python_to_json_impl(x.get()));
    return arr;
}

// Conversion levels this thread may still enter, and the bound they were
// counted from (see the bounded python_to_json).
thread_local std::size_t t_json_levels_left = std::numeric_limits<std::size_t>::max();
thread_local std::size_t t_json_max_depth = std::numeric_limits<std::size_t>::max();

// Takes one nesting level for its lifetime. With a bound of 2, [[1]] passes, since the two lists
// use both levels and the number needs none, while [[[1]]] fails at the third list. The throw
// comes before the decrement, so a refused level is not given back by a destructor.
struct LevelBudget {
    LevelBudget() {
        if (t_json_levels_left == 0)
            throw PyError(PyExc_RecursionError,
                          "maximum recursion depth exceeded while converting a Python object to JSON (nested deeper "
                          "than " + std::to_string(t_json_max_depth) + " levels)");
        --t_json_levels_left;
    }
    ~LevelBudget() { ++t_json_levels_left; }
};

// Tries the kinds in a fixed order, and the first that fits wins. Tests that call the object's own
// methods discard an ordinary failure and go on; once a dict or list is recognised, an error
// inside it fails the whole conversion.
Json python_to_json_impl(PyObject* o) {
    RecursionGuard g(" while converting a Python object to JSON");
    // 1. None
    if (o == Py_None) return nullptr;
    // 2. booleans, before integers so True never becomes 1
    if (PyBool_Check(o)) return o == Py_True;
    if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t >= 0) return t == 1;
        discard_conversion_error();
    }
    // 3. integers (int, its subclasses, anything with __index__): -2^63 up to
    //    2^64 - 1 stay exact; a larger magnitude goes on to the float test
    if (!PyFloat_Check(o)) {
        Ref idx = Ref::steal(PyNumber_Index(o));
        if (idx) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
                // Non-negative numbers are stored as unsigned and negative ones as signed, so 5
                // has the same JSON kind as the large values from the branch below.
                if (v >= 0) return static_cast<std::uint64_t>(v);
                return static_cast<std::int64_t>(v);
            }
            // Here the value is above 2^63 - 1. Up to 2^64 - 1 it fits the unsigned type and stays
            // exact; 2^64 fails, its error is discarded below and the float step yields about
            // 1.8447e19.
            if (overflow > 0) {
                unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
                if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                    return static_cast<std::uint64_t>(u);
            }
        }
        discard_conversion_error();
    }
    // 4. floats (non-finite become null)
    {
        double d = PyFloat_AsDouble(o);
        if (!(d == -1.0 && PyErr_Occurred())) {
            // JSON has no notation for infinity or NaN, so both become null and come back to
            // Python as None.
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        discard_conversion_error();
    }
    // Containers from here on: each takes one level of the nesting budget.
    std::optional<LevelBudget> level;
    // The optional keeps the level taken until this function returns, so it covers all nested
    // conversions below. Text is a leaf and takes none.
    if (!PyUnicode_Check(o)) level.emplace();
    // 5. text
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char* c = PyUnicode_AsUTF8AndSize(o, &n);
        if (c) return std::string(c, static_cast<std::size_t>(n));
        // Text with lone surrogates cannot become UTF-8. It must not reach the sequence step,
        // which would split it into characters, so the else-if chain carries it to the ValueError
        // at the end.
        discard_conversion_error();
    }
    // 6. dictionaries
    else if (PyDict_Check(o)) {
        Json obj = Json::object();
        Py_ssize_t start_size = PyDict_Size(o);
        Py_ssize_t pos = 0, seen = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            // Converting a value can run Python code that swaps keys while the size stays the
            // same. Seeing more entries than the dict had at the start reveals that and also
            // bounds the loop; the size test below catches plain growth or shrinkage.
            if (++seen > start_size) fault("dictionary keys changed during iteration");
            // PyDict_Next lends its key and value. They are held here because the nested
            // conversion could remove them from the dict and free them while in use.
            Ref kref = Ref::borrow(k), vref = Ref::borrow(v);
            if (!PyUnicode_Check(k)) throw type_mismatch(k, "str");
            std::string key = as_str(k);
            Json val = python_to_json_impl(vref.get());
            if (PyDict_Size(o) != start_size) fault("dictionary changed size during iteration");
            obj[key] = std::move(val);
        }
        return obj;
    }
    // 7. lists
    else if (PyList_Check(o)) {
        Json arr = Json::array();
        Py_ssize_t n = PyList_GET_SIZE(o);
        // The live size is read again on each round because converting an item may shorten the
        // list; items appended meanwhile lie beyond n and are left out.
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(o); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
            arr.push_back(python_to_json_impl(item.get()));
        }
        return arr;
    }
    // 8. other sequences (tuples, ranges, bytes, NumPy arrays, ...)
    else if (PySequence_Check(o)) {
        // A sequence that cannot be iterated is not refused yet: with ok false, control goes on to
        // the array test and then to the final error.
        bool ok = false;
        Json arr = sequence_items_to_json(o, ok);
        if (ok) return arr;
    }
    // 9. a 1-D float64 array that iteration did not take
    if (PyArray_API && PyArray_Check(o)) {
        // PyArray_Check reads the array type through the C API table, which is why the table
        // pointer is tested first; until ensure_numpy has run it is null.
        auto* arr = reinterpret_cast<PyArrayObject*>(o);
        if (PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_DOUBLE) {
            npy_intp n = PyArray_DIM(arr, 0);
            if (n > 0 && !(PyArray_ISALIGNED(arr) && (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr))))
                throw not_contiguous_error();
            const char* p = static_cast<const char*>(PyArray_DATA(arr));
            const npy_intp stride = PyArray_STRIDE(arr, 0);
            const bool swapped = !PyArray_ISNOTSWAPPED(arr);
            Json out = Json::array();
            for (npy_intp i = 0; i < n; ++i) {
                std::uint64_t bits;
                // The value is moved as raw bits so that an array in foreign byte order can be
                // swapped as an integer before it is read as a double. As in the float step,
                // non-finite values become null.
                std::memcpy(&bits, p + i * stride, sizeof bits);
                if (swapped) bits = __builtin_bswap64(bits);
                double x;
                std::memcpy(&x, &bits, sizeof x);
                out.push_back(std::isfinite(x) ? Json(x) : Json(nullptr));
            }
            return out;
        }
    }
    // 10. anything else
    throw PyError(PyExc_ValueError, "cannot convert " + unprintable_repr(o) + " to a material param");
}

}  // namespace

Json python_to_json(PyObject* obj) { return python_to_json(obj, MAX_JSON_VALUE_DEPTH); }

Json python_to_json(PyObject* obj, std::size_t max_depth) {
    // The budget lives in thread variables, so it is put back on every way out, including a throw;
    // otherwise one failed call would shrink the limit of the next.
    struct Restore {
        std::size_t saved = t_json_levels_left;
        std::size_t saved_bound = t_json_max_depth;
        ~Restore() {
            t_json_levels_left = saved;
            t_json_max_depth = saved_bound;
        }
    } restore;
    // A conversion started inside another (by an object's own conversion
    // method) keeps the tighter of the two bounds.
    if (max_depth < restore.saved) {
        // For example, with 3 levels left outside, an inner call asking for 10 keeps the 3, while
        // one asking for 2 gets 2, and the error text then names 2 as the bound.
        t_json_levels_left = max_depth;
        t_json_max_depth = max_depth;
    }
    return python_to_json_impl(obj);
}

// ---------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------

void emit_warnings(std::string_view label, const std::vector<std::string>& warnings) {
    // Returns before the import, so a call without warnings does no Python work. Needs the
    // interpreter lock otherwise.
    if (warnings.empty()) return;
    Ref mod = check(PyImport_ImportModule("warnings"));
    for (const std::string& w : warnings) {
        std::string msg = std::string(label) + ": warning: " + w;
        Ref kwargs = new_dict();
        // The braces choose the unsigned overload of to_py; a plain 3 would be ambiguous between
        // the number and bool forms. The stack level makes Python attribute the warning to a frame
        // above the one that made the call.
        dict_set(kwargs.get(), "stacklevel", to_py(std::uint64_t{3}));
        // Under a warnings filter that turns warnings into errors this call throws, and the
        // remaining warnings are not issued.
        call_warn(mod.get(), msg, kwargs.get());
    }
}

void require_memory(std::string_view what, std::size_t count, std::size_t each) {
    corlith::require_memory(what, count, each);
}

// ---------------------------------------------------------------------------
// Display names
// ---------------------------------------------------------------------------

namespace {
// Looks a code up by position, so each list below must keep the order of the codes it names. For
// damping_name, 1 gives "Fixed" and 2 faults. The returned pointer refers to a string literal and
// stays valid after the list is gone.
const char* pick(std::uint8_t code, std::initializer_list<const char*> names) {
    if (code >= names.size()) fault("enumeration code out of range");
    return names.begin()[code];
}
}  // namespace

const char* jacobian_mode_name(std::uint8_t c) { return pick(c, {"Analytic", "Fd"}); }
const char* damping_name(std::uint8_t c) { return pick(c, {"GainRatio", "Fixed"}); }
const char* thin_layer_policy_name(std::uint8_t c) { return pick(c, {"Remove", "ClampUpFinal", "ClampUpAlways"}); }
const char* termination_name(std::uint8_t c) { return pick(c, {"Gradient", "Step", "Cost", "MaxIterations", "Stalled"}); }
const char* curve_id_name(std::uint8_t c) {
    // The names come in groups of three, so code 4 gives "Tp" and code 9 gives "RBs". A new name
    // must go at the end, or the codes after it would shift.
    return pick(c, {"Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "As", "Ap", "Au", "RBs", "RBp", "RBu", "TBs", "TBp", "TBu",
                    "ABs", "ABp", "ABu"});
}

}  // namespace corlith::py
