// The module shell: the thin layer between the CPython C API and the binding
// bodies of every submodule.
//
// How a binding is written (see interpolate.cpp or smatrix.cpp for full examples):
//
//   // 1. the argument description (names in declaration order, required count)
//   static constexpr ArgSpec kSolveArgs = arg_spec("Solver", "solve", 1, "requested");
//
//   // 2. the body: self (or the module) and the bound arguments; returns a new
//   //    reference (Ref). Refusals are thrown as PyError; a broken invariant is
//   //    corlith::Fault. Never return with a Python exception set.
//   static Ref solver_solve(PyObject* self, Args& a) {
//       auto s = kSolverClass.shared(self);              // type check + shared borrow
//       std::uint64_t mask = to_u64(a, 0);               // "argument 'requested': ..."
//       auto res = run_without_lock([&] { return solve(*s, mask); });
//       if (!res) throw PyError(PyExc_ValueError, res.error());
//       return to_dict(*res);
//   }
//
//   // 3. the method table entry through a trampoline
//   {"solve", CORLITH_FASTCALL(kSolveArgs, solver_solve), METH_FASTCALL | METH_KEYWORDS,
//    "solve($self, requested)\n--\n\n"},
//
// Classes: declare `static PyClass<Engine> kSolverClass{...}` with its slots,
// methods and properties, and register it with `add_class(module, kSolverClass)`.
#pragma once

#include "compat.hpp"

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// Each submodule's binding file defines its registration step at global scope:
// it adds the submodule's functions, classes and constants in their order and
// returns 0 (helpers throw PyError on failure; -1 with an exception set also
// works). A submodule whose bindings are not part of the build registers nothing.
extern "C++" {
int register_color(PyObject* module) __attribute__((weak));
int register_interpolate(PyObject* module) __attribute__((weak));
int register_smatrix(PyObject* module) __attribute__((weak));
int register_structure(PyObject* module) __attribute__((weak));
int register_spectralweave(PyObject* module) __attribute__((weak));
int register_materials(PyObject* module) __attribute__((weak));
}

namespace corlith::py {

// ---------------------------------------------------------------------------
// Lock bookkeeping and owning references
// ---------------------------------------------------------------------------

// >0 while this thread holds the interpreter lock on behalf of our code.
int& lock_depth();
// Releases a reference now when the lock is held, else queues it for the next
// entry point (worker threads and released sections never touch refcounts).
void release_ref(PyObject* obj);
// Releases every queued reference (the lock must be held).
void drain_deferred();

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) {
            PyObject* p = p_;
            p_ = nullptr;
            release_ref(p);
        }
    }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// An exception waiting to be raised: a type with its message text, built when
// raised, or an exception object fetched from the interpreter. Binding bodies
// throw it; the trampoline raises it.
class PyError {
public:
    PyError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    // Takes the exception currently set in the interpreter. A FaultException
    // coming back from Python code turns into a Fault again (see shell.cpp).
    static PyError fetch();
    static PyError from_object(Ref exc) {
        PyError e(nullptr, {});
        e.exc_ = std::move(exc);
        return e;
    }
    void raise() const;  // sets the Python exception
    PyObject* type() const { return exc_ ? reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())) : type_; }
    const std::string& message() const { return message_; }
    const Ref& object() const { return exc_; }

private:
    PyObject* type_ = nullptr;
    std::string message_;
    Ref exc_;
};

// Throws PyError::fetch() when p is null; otherwise steals p.
inline Ref check(PyObject* p) {
    if (!p) throw PyError::fetch();
    return Ref::steal(p);
}
inline void check_status(int rc) {
    if (rc < 0) throw PyError::fetch();
}

// "'<type>' object is not an instance of '<expected>'" ("'None' is not ..." for None).
PyError type_mismatch(PyObject* obj, const char* expected);
// TypeError text re-raised as "argument '<name>': <text>"; other errors unchanged.
PyError argument_error(const char* name, PyError err);

// The extension's fault exception type (derived from BaseException), created on
// first use; nullptr with the interpreter's error set when it cannot be created.
PyObject* fault_exception_type();

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxParams = 40;

struct ArgSpec {
    const char* cls = nullptr;  // class name, nullptr for a module function
    const char* name = nullptr;  // function name ("__new__", "__call__" for slots)
    std::array<const char*, kMaxParams> params{};
    std::size_t n = 0;
    std::size_t required = 0;
};

template <class... P>
constexpr ArgSpec arg_spec(const char* cls, const char* name, std::size_t required, P... names) {
    static_assert(sizeof...(P) <= kMaxParams);
    ArgSpec s;
    s.cls = cls;
    s.name = name;
    s.n = sizeof...(P);
    s.required = required;
    std::size_t i = 0;
    ((s.params[i++] = names), ...);
    return s;
}

// The bound arguments: one borrowed reference (or nullptr when absent) per
// parameter, in declaration order.
struct Args {
    const ArgSpec* spec = nullptr;
    std::array<PyObject*, kMaxParams> slot{};
    PyObject* operator[](std::size_t i) const { return slot[i]; }
    bool has(std::size_t i) const { return slot[i] != nullptr; }
    const char* name(std::size_t i) const { return spec->params[i]; }
};

std::string full_name(const ArgSpec& spec);
Args bind_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Args bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Argument conversion. Each throws the argument error named after parameter i
// (TypeError prefixed "argument 'x': ", other errors unchanged). The *_or forms
// take the default when the argument was left out; None is never a default.
// ---------------------------------------------------------------------------

double to_f64(const Args& a, std::size_t i);
double to_f64_or(const Args& a, std::size_t i, double def);
std::optional<double> to_opt_f64(const Args& a, std::size_t i);  // absent or None -> nullopt
std::int64_t to_i64(const Args& a, std::size_t i);
std::int64_t to_i64_or(const Args& a, std::size_t i, std::int64_t def);
std::int32_t to_i32(const Args& a, std::size_t i);
std::int32_t to_i32_or(const Args& a, std::size_t i, std::int32_t def);
// Unsigned 64-bit: an int or any object with __index__; OverflowError unchanged.
std::uint64_t to_u64(const Args& a, std::size_t i);
std::uint64_t to_u64_or(const Args& a, std::size_t i, std::uint64_t def);
std::optional<std::uint64_t> to_opt_u64(const Args& a, std::size_t i);
bool to_bool(const Args& a, std::size_t i);
bool to_bool_or(const Args& a, std::size_t i, bool def);
std::string to_str(const Args& a, std::size_t i);
std::string to_str_or(const Args& a, std::size_t i, const char* def);
std::optional<std::string> to_opt_str(const Args& a, std::size_t i);
cplx to_complex(const Args& a, std::size_t i);

// Plain object conversions, without an argument name (throw PyError as is).
double as_f64(PyObject* o);
std::uint64_t as_u64(PyObject* o);
std::int64_t as_i64(PyObject* o);
bool as_bool(PyObject* o);
std::string as_str(PyObject* o);
cplx as_complex(PyObject* o);

// Extraction helpers of arguments that carry their own name into the error.
// A count: an int or any object with __index__, 0 to 2^64 - 1 (OverflowError
// unchanged, a non-integer is "argument '<name>': ...").
std::uint64_t extract_usize_argument(PyObject* obj, const char* name);
// The items of any sequence except a str, each held by a new reference (type
// mismatch "Sequence" otherwise). Convert the items of a caller's sequence from
// this list, never through borrowed pointers into the caller's object. A length
// whose items (held, and `each_extra` bytes apiece converted) cannot fit in
// memory is refused before anything is reserved: MemoryError "argument
// '<name>': <n> items need more memory than this machine has" ("a sequence"
// without a name).
std::vector<Ref> sequence_items(PyObject* obj, const char* name = nullptr, std::size_t each_extra = 0);
// One seed of a design run: two texts and a list of complex numbers.
struct Seed {
    std::string first;
    std::string second;
    std::vector<cplx> values;
};
// `seeds`: any sequence except a str of 3-tuples (str, str, sequence of numbers).
std::vector<Seed> extract_seeds_argument(PyObject* obj);
// The items of a sequence that is not a str, read by iteration (TypeError for a
// str or a non-sequence; the iterator's own errors unchanged).
std::vector<Ref> sequence_argument_items(PyObject* obj);
// Any sequence except a str, every item converted as Python's complex() does.
std::vector<cplx> extract_complex_sequence_argument(PyObject* obj, const char* name);

// ---------------------------------------------------------------------------
// Arrays read in place
// ---------------------------------------------------------------------------

// What reading a NumPy array in place relies on, recorded when the array is
// taken: its data pointer, shape, strides and element type, whether it owns
// its memory, and each array up its chain of bases with that array's own data
// pointer and size. Holding a reference (or a buffer export) does not keep an
// array's memory: Python code can give the array, or the array its view
// belongs to, new memory and free the old (`ndarray.__setstate__`,
// `resize(refcheck=False)`). Any Python code does: an item's __float__ or
// __index__, a sequence's __iter__, a signal handler, another thread while the
// lock is released. So a binding that runs Python code after taking an array
// checks the record again before the first read of its data (and after every
// later Python call): an array that changed is refused with RuntimeError,
// never read. The record follows the bases while they are arrays (NumPy
// points a view at the array that owns the memory, so the chain is short); a
// non-array base (a buffer exporter, the holder behind `as_strided`) ends it,
// and what that object does with its memory is beyond the record, as it is
// beyond NumPy's own views.
class InPlaceRecord {
public:
    void take(PyObject* array);
    // The array still has the data pointer, dimensions and strides the reader
    // took from it (given back here), its element type, its base and, up the
    // chain, the same memory of the same size.
    bool intact(const void* data, int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides) const;
    // RuntimeError "argument '<name>': the array was resized or given new
    // memory while the call was reading it" when it is not.
    void require_intact(const char* name, const void* data, int ndim, const Py_ssize_t* shape,
                        const Py_ssize_t* strides) const {
        if (top_ && !intact(data, ndim, shape, strides)) changed(name);
    }

private:
    [[noreturn]] static void changed(const char* name);
    static constexpr int kMaxLinks = 2;
    // An array up the chain of bases: its memory must stay where it was, as
    // large as it was.
    struct Link {
        PyObject* array = nullptr;  // kept alive by the array before it, whose base it is
        const void* data = nullptr;
        npy_intp nbytes = 0;
        PyObject* base = nullptr;
        bool owns = false;
    };
    PyObject* top_ = nullptr;  // kept alive by the reader's reference
    PyObject* base_ = nullptr;
    npy_intp itemsize_ = 0;
    int type_ = 0;
    int n_links_ = 0;
    bool owns_ = false;
    bool native_ = true;
    std::array<Link, kMaxLinks> links_{};
};

// Checks for a pending signal and runs its handler: the handler's exception
// (KeyboardInterrupt for Ctrl-C) is thrown. A handler is Python code: a
// caller reading arrays in place checks their records again afterwards.
void check_signals();

// A run of numbers given as a sequence argument (T is double or cplx). A
// one-dimensional NumPy array (the base class itself) of float64, or for
// complex numbers of complex128 or float64, in native byte order is read in
// place through its strides: no item is boxed and nothing is copied. Any other
// sequence except a str is read item by item as Python's float() or complex()
// would, its length checked against memory first (see sequence_items). The
// values are the same either way.
template <class T>
class NumberSequence {
public:
    std::size_t size() const { return array_ ? count_ : items_.size(); }
    T operator[](std::size_t i) const {
        if (!array_) return items_[i];
        const char* p = data_ + static_cast<Py_ssize_t>(i) * stride_;
        double re;
        std::memcpy(&re, p, sizeof re);
        if constexpr (std::is_same_v<T, double>) {
            return re;
        } else {
            double im = 0.0;
            if (complex_source_) std::memcpy(&im, p + sizeof re, sizeof im);
            return T(re, im);
        }
    }
    // The values as one block when they already are one (a list read item by
    // item, or an array of T whose items are adjacent), else nullptr.
    const T* block() const {
        if (!array_) return items_.data();
        const bool same_type = std::is_same_v<T, double> != complex_source_;
        return same_type && stride_ == static_cast<Py_ssize_t>(sizeof(T)) ? reinterpret_cast<const T*>(data_)
                                                                         : nullptr;
    }
    // The values as a vector of their own, refused (MemoryError naming `name`)
    // before anything is allocated when they cannot fit in memory.
    std::vector<T> take(const char* name) &&;

    // Reads `obj` (errors of the argument `name` as extract_complex_sequence_argument).
    static NumberSequence read(PyObject* obj, const char* name);

    // An array read in place: refused (RuntimeError naming the argument) when
    // Python code run since it was read gave it other memory (see InPlaceRecord).
    // Call it after the call's last Python code and before the first value is read.
    void require_intact() const {
        if (array_) held_.require_intact(name_, data_, 1, &count_as_dim_, &stride_);
    }
    // The first value's bytes and the step to the next, when read in place
    // (else nullptr): for loops that walk two sequences in step.
    const char* in_place_data() const { return array_ ? data_ : nullptr; }
    Py_ssize_t in_place_stride() const { return stride_; }
    // Both read in place from the same memory with the same stride and length:
    // the same values, whatever they are.
    bool same_view(const NumberSequence& o) const {
        return array_ && o.array_ && data_ == o.data_ && stride_ == o.stride_ && count_ == o.count_ &&
               complex_source_ == o.complex_source_;
    }

private:
    Ref array_;  // the array read in place, or empty
    InPlaceRecord held_;
    const char* name_ = nullptr;
    const char* data_ = nullptr;
    Py_ssize_t stride_ = 0;  // bytes
    std::size_t count_ = 0;
    Py_ssize_t count_as_dim_ = 0;  // count_, as the array's dimension
    bool complex_source_ = false;
    std::vector<T> items_;  // the values of any other sequence
};

template <class T>
NumberSequence<T> number_sequence_argument(PyObject* obj, const char* name) {
    return NumberSequence<T>::read(obj, name);
}

// ---------------------------------------------------------------------------
// NumPy arrays
// ---------------------------------------------------------------------------

void ensure_numpy();  // imports the NumPy C API once

template <class T> struct NpyType;
template <> struct NpyType<double> { static constexpr int value = NPY_DOUBLE; static constexpr const char* name = "float64"; };
template <> struct NpyType<cplx> { static constexpr int value = NPY_CDOUBLE; static constexpr const char* name = "complex128"; };
template <> struct NpyType<std::int32_t> { static constexpr int value = NPY_INT32; static constexpr const char* name = "int32"; };
template <> struct NpyType<std::int64_t> { static constexpr int value = NPY_INT64; static constexpr const char* name = "int64"; };
template <> struct NpyType<std::uint64_t> { static constexpr int value = NPY_UINT64; static constexpr const char* name = "uint64"; };
template <> struct NpyType<bool> { static constexpr int value = NPY_BOOL; static constexpr const char* name = "bool"; };
template <> struct NpyType<std::uint8_t> { static constexpr int value = NPY_UINT8; static constexpr const char* name = "uint8"; };

// A NumPy array argument of exact dtype and number of dimensions (nothing is
// cast). Holds a reference to the array; element access honours its strides.
template <class T>
struct ArrayArg {
    Ref array;
    const char* name = nullptr;  // the argument's name, for the refusal of a changed array
    InPlaceRecord held;          // what else `data`, `shape` and `strides` rely on
    const char* data = nullptr;  // first element
    int ndim = 0;
    std::array<Py_ssize_t, 4> shape{};
    std::array<Py_ssize_t, 4> strides{};  // bytes

    std::size_t size() const {
        std::size_t n = 1;
        for (int d = 0; d < ndim; ++d) n *= static_cast<std::size_t>(shape[d]);
        return n;
    }
    std::size_t len(int dim = 0) const { return static_cast<std::size_t>(shape[dim]); }
    // Element reads copy the bytes: NumPy arrays of any layout may be misaligned
    // for T, and a memcpy reads such an element without undefined behaviour
    // (and compiles to a plain load where the address is aligned).
    T at(std::size_t i) const { return load(data + static_cast<Py_ssize_t>(i) * strides[0]); }
    T at(std::size_t i, std::size_t j) const {
        return load(data + static_cast<Py_ssize_t>(i) * strides[0] + static_cast<Py_ssize_t>(j) * strides[1]);
    }
    static T load(const char* p) {
        T v;
        std::memcpy(static_cast<void*>(&v), p, sizeof(T));
        return v;
    }
    // Refuses the array (RuntimeError naming the argument) when Python code run
    // since it was taken gave it other memory, so `data`, `shape` and `strides`
    // no longer describe it. span() and copy() check it themselves; a body that
    // reads `data` or at() directly calls it after its last Python code.
    void require_intact() const {
        if (array) held.require_intact(name, data, ndim, shape.data(), strides.data());
    }
    bool c_contiguous() const;
    bool aligned() const;
    // Contiguous and aligned (C or Fortran order), or empty.
    bool block_ok() const;
    // A one-block C-order read of the data: TypeError "The given array is not
    // contiguous or is misaligned." when the array is not a C-contiguous block.
    std::span<const T> span() const;
    // A private C-order copy, whatever the strides.
    Buffer<T> copy() const {
        require_intact();
        Buffer<T> out(size());
        if (ndim == 1) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(i);
        } else if (ndim == 2) {
            std::size_t r = len(0), c = len(1);
            for (std::size_t i = 0; i < r; ++i)
                for (std::size_t j = 0; j < c; ++j) out[i * c + j] = at(i, j);
        } else if (ndim == 0) {
            if (!out.empty()) out[0] = load(data);
        } else {
            copy_nd(out.data());
        }
        return out;
    }

private:
    void copy_nd(T* out) const;
};

// Converts parameter i to an array of dtype T with ndim dimensions (ndim < 0:
// any number of dimensions). Not an ndarray, wrong dtype or wrong ndim is a
// TypeError prefixed with the argument name.
template <class T>
ArrayArg<T> to_array(const Args& a, std::size_t i, int ndim);
template <class T>
std::optional<ArrayArg<T>> to_opt_array(const Args& a, std::size_t i, int ndim);  // absent/None
template <class T>
ArrayArg<T> as_array(PyObject* o, int ndim);  // no argument name

PyError not_contiguous_error();  // TypeError "The given array is not contiguous or is misaligned."

// Result arrays that take over an engine buffer without copying: a capsule owns
// the buffer and is the array's base.
template <class T>
Ref take_array(Buffer<T>&& buf, std::initializer_list<Py_ssize_t> shape);
template <class T>
Ref take_array(Buffer<T>&& buf) {
    Py_ssize_t n = static_cast<Py_ssize_t>(buf.size());
    return take_array<T>(std::move(buf), {n});
}
// The same for a buffer that was sized without a fill.
Ref take_array(UninitBuffer<double>&& buf, std::initializer_list<Py_ssize_t> shape);
// Booleans travel as bytes (0/1) and are handed out as a bool array.
Ref take_bool_array(Buffer<std::uint8_t>&& buf, std::initializer_list<Py_ssize_t> shape);
// A new array holding a copy of the values.
template <class T>
Ref copy_array(std::span<const T> values, std::initializer_list<Py_ssize_t> shape);

// ---------------------------------------------------------------------------
// Running without the interpreter lock, and taking it back
// ---------------------------------------------------------------------------

struct ReleasedSection {
    ReleasedSection();
    ~ReleasedSection();
    ReleasedSection(const ReleasedSection&) = delete;
    ReleasedSection& operator=(const ReleasedSection&) = delete;

private:
    int saved_depth_;
    PyThreadState* state_;
};

// Runs work with the lock released; the work must touch no Python object.
template <class F>
auto run_without_lock(F&& work) -> decltype(work()) {
    ReleasedSection section;
    return work();
}

struct LockedSection {
    LockedSection();
    ~LockedSection();
    LockedSection(const LockedSection&) = delete;
    LockedSection& operator=(const LockedSection&) = delete;

private:
    bool ensured_ = false;
    PyGILState_STATE gstate_{};
};

// Runs work holding the lock, from a released section or a worker thread.
template <class F>
auto with_lock(F&& work) -> decltype(work()) {
    LockedSection section;
    return work();
}

std::uint64_t current_thread_id();

// A process-wide cell holding one Python object, filled once under the
// interpreter lock (type objects, submodules). Filling may run Python code that
// lets other threads in: one that finds the cell being filled waits for it with
// the lock released, then takes what was stored. A failed fill stores nothing,
// so the next use tries again.
class OnceCell {
public:
    PyObject* get() const { return value_.load(std::memory_order_acquire); }
    // The stored object (borrowed); make() -> Ref runs when the cell is empty.
    template <class F>
    PyObject* get_or_init(F&& make) {
        if (PyObject* v = get()) return v;
        std::uint64_t me = current_thread_id();
        if (filler_.load() == me) fault("a one-time cell was used while it was being filled");
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            ReleasedSection released;
            lock.lock();
        }
        if (PyObject* v = get()) return v;
        filler_.store(me);
        struct Done {
            std::atomic<std::uint64_t>& f;
            ~Done() { f.store(0); }
        } done{filler_};
        Ref made = make();
        value_.store(made.release(), std::memory_order_release);  // kept for the process
        return get();
    }

private:
    std::atomic<PyObject*> value_{nullptr};
    std::atomic<std::uint64_t> filler_{0};
    std::mutex mutex_;
};

// ---------------------------------------------------------------------------
// Trampolines: every entry point the interpreter calls is one of these. They
// bump lock_depth, drain deferred releases, run the body and turn PyError,
// Fault, bad_alloc and anything else into the matching Python exception.
// ---------------------------------------------------------------------------

void raise_current_exception();  // call only inside a catch block

#define CORLITH_GUARD(failure, ...)                   \
    ::corlith::py::EntryGuard guard_;                 \
    try {                                             \
        __VA_ARGS__                                   \
    } catch (...) {                                   \
        ::corlith::py::raise_current_exception();     \
        return failure;                               \
    }

struct EntryGuard {
    EntryGuard() {
        ++lock_depth();
        drain_deferred();
    }
    ~EntryGuard() { --lock_depth(); }
};

// A body's value as the interpreter gets it. An empty result with the
// interpreter's error set is that error; with none, a body produced neither a
// value nor an error: a broken invariant, not a silent NULL.
inline PyObject* hand_back(Ref r) {
    if (!r) {
        if (PyErr_Occurred()) throw PyError::fetch();
        fault("a binding body returned no value");
    }
    return r.release();
}

// METH_FASTCALL | METH_KEYWORDS methods and functions: Body(PyObject* self, Args&) -> Ref
template <const ArgSpec& Spec, auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CORLITH_GUARD(nullptr, {
        Args a = bind_arguments(Spec, args, nargs, kwnames);
        return hand_back(Body(self, a));
    })
}
// Method table entry point of a fastcall body: CORLITH_FASTCALL(kSpec, body)
#define CORLITH_FASTCALL(spec, body) \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::corlith::py::fastcall_entry<spec, body>))

// METH_NOARGS: Body(PyObject* self) -> Ref
template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    CORLITH_GUARD(nullptr, {
        return hand_back(Body(self));
    })
}
#define CORLITH_NOARGS(body) (&::corlith::py::noargs_entry<body>)

// Py_tp_new: Body(PyTypeObject* type, Args&) -> Ref
template <const ArgSpec& Spec, auto Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    CORLITH_GUARD(nullptr, {
        Args a = bind_arguments(Spec, args, kwargs);
        return hand_back(Body(type, a));
    })
}
// Py_tp_call: Body(PyObject* self, Args&) -> Ref
template <const ArgSpec& Spec, auto Body>
PyObject* call_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    CORLITH_GUARD(nullptr, {
        Args a = bind_arguments(Spec, args, kwargs);
        return hand_back(Body(self, a));
    })
}
// Py_mp_length: Body(PyObject* self) -> std::size_t
template <auto Body>
Py_ssize_t len_entry(PyObject* self) {
    CORLITH_GUARD(-1, {
        std::size_t n = Body(self);
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetNone(PyExc_OverflowError);
            return -1;
        }
        return static_cast<Py_ssize_t>(n);
    })
}
// Py_mp_subscript: Body(PyObject* self, PyObject* key) -> Ref
template <auto Body>
PyObject* getitem_entry(PyObject* self, PyObject* key) {
    CORLITH_GUARD(nullptr, {
        return hand_back(Body(self, key));
    })
}
// The class builder gives a class with __getitem__ the sequence-item slot too;
// it turns the index into a Python int and calls the same __getitem__.
#define CORLITH_GETITEM_SLOTS(body) \
    {Py_mp_subscript, reinterpret_cast<void*>(&::corlith::py::getitem_entry<body>)}
// Py_sq_contains: Body(PyObject* self, PyObject* key) -> bool
template <auto Body>
int contains_entry(PyObject* self, PyObject* key) {
    CORLITH_GUARD(-1, { return Body(self, key) ? 1 : 0; })
}
// Py_tp_repr: Body(PyObject* self) -> std::string
template <auto Body>
PyObject* repr_entry(PyObject* self) {
    CORLITH_GUARD(nullptr, {
        std::string s = Body(self);
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))).release();
    })
}
// Py_tp_iter: Body(PyObject* self) -> Ref
template <auto Body>
PyObject* iter_entry(PyObject* self) {
    CORLITH_GUARD(nullptr, {
        return hand_back(Body(self));
    })
}

// Properties. Getter: Body(PyObject* self) -> Ref. Setter: Body(PyObject* self,
// PyObject* value). Deleting a read/write property is refused.
template <auto Body>
PyObject* getter_entry(PyObject* self, void*) {
    CORLITH_GUARD(nullptr, {
        return hand_back(Body(self));
    })
}
template <auto Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
    CORLITH_GUARD(-1, {
        if (!value) throw PyError(PyExc_AttributeError, "property has no deleter");
        Body(self, value);
        return 0;
    })
}

// Module execution steps: Fn(PyObject* module) registers the submodule's names.
template <auto Fn>
int module_exec_entry(PyObject* module) {
    CORLITH_GUARD(-1, {
        if (!PyModule_Check(module)) throw PyError(PyExc_TypeError, "expected a module object");
        Fn(module);
        return 0;
    })
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

enum class ClassKind {
    Plain,        // borrow counter: many readers or one writer
    Frozen,       // no counter: the engine value is a handle to a self-locking store
    ThreadBound,  // borrow counter, and usable only on the creating thread
};

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
    std::atomic<std::int64_t> borrow;
    std::uint64_t owner;
};

class ClassBase {
public:
    const char* name;          // bare class name, e.g. "Solver"
    const char* doc;           // "Solver(...)\n--\n\nbody" (or plain text)
    ClassKind kind;
    const char* unsendable;    // type name in thread messages ("_corlith::structure::PyStructure")
    PyType_Slot* slots;        // own slots, terminated by {0, nullptr}
    PyMethodDef* methods;      // terminated by {nullptr}
    PyGetSetDef* getset;       // terminated by {nullptr}

    ClassBase(const char* name_, const char* doc_, ClassKind kind_, const char* unsendable_,
              PyType_Slot* slots_, PyMethodDef* methods_, PyGetSetDef* getset_, Py_ssize_t size_,
              destructor dealloc_)
        : name(name_), doc(doc_), kind(kind_), unsendable(unsendable_), slots(slots_),
          methods(methods_), getset(getset_), size_(size_), dealloc_(dealloc_) {}

    // The type object, built on first use. Registration gets the build error
    // (RuntimeError "An error occurred while initializing class X").
    PyTypeObject* type_for_registration();
    // The type object for checks and object creation: a build error becomes a
    // fault "failed to create type object for `X`".
    PyTypeObject* type() {
        if (PyObject* t = cell_.get()) return reinterpret_cast<PyTypeObject*>(t);
        return build_for_use();
    }
    bool is_instance(PyObject* obj);
    void check_type(PyObject* obj);  // throws the type-mismatch TypeError
    void check_thread(std::uint64_t owner);  // throws the unsendable fault

protected:
    Py_ssize_t size_;
    destructor dealloc_;
    OnceCell cell_;

private:
    Ref build_type();
    PyTypeObject* build_for_use();
};

template <class T>
class PyClass;

// A shared (read) borrow of an object's engine value, released on scope exit.
template <class T>
class Shared {
public:
    Shared() = default;
    Shared(Instance<T>* obj, bool counted) : obj_(obj), counted_(counted) {}
    Shared(Shared&& o) noexcept : obj_(o.obj_), counted_(o.counted_) { o.obj_ = nullptr; }
    Shared& operator=(Shared&& o) noexcept {
        if (this != &o) {
            release();
            obj_ = o.obj_;
            counted_ = o.counted_;
            o.obj_ = nullptr;
        }
        return *this;
    }
    ~Shared() { release(); }
    const T& operator*() const { return obj_->value; }
    const T* operator->() const { return &obj_->value; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(obj_); }
    void release() {
        if (obj_ && counted_) obj_->borrow.fetch_sub(1);
        obj_ = nullptr;
    }

private:
    Instance<T>* obj_ = nullptr;
    bool counted_ = true;
};

// An exclusive (write) borrow.
template <class T>
class Exclusive {
public:
    Exclusive() = default;
    explicit Exclusive(Instance<T>* obj) : obj_(obj) {}
    Exclusive(Exclusive&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
    Exclusive& operator=(Exclusive&& o) noexcept {
        if (this != &o) {
            release();
            obj_ = o.obj_;
            o.obj_ = nullptr;
        }
        return *this;
    }
    ~Exclusive() { release(); }
    T& operator*() const { return obj_->value; }
    T* operator->() const { return &obj_->value; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(obj_); }
    void release() {
        if (obj_) obj_->borrow.store(0);
        obj_ = nullptr;
    }

private:
    Instance<T>* obj_ = nullptr;
};

template <class T>
void instance_dealloc(PyObject* self);
// False (and the RuntimeError reported as unraisable) when a thread-bound object
// is released on a thread other than its creator.
bool dealloc_thread_ok(PyObject* self, std::uint64_t owner);

template <class T>
class PyClass : public ClassBase {
public:
    PyClass(const char* name_, const char* doc_, ClassKind kind_, PyType_Slot* slots_,
            PyMethodDef* methods_, PyGetSetDef* getset_, const char* unsendable_ = nullptr)
        : ClassBase(name_, doc_, kind_, unsendable_, slots_, methods_, getset_,
                    static_cast<Py_ssize_t>(sizeof(Instance<T>)), &instance_dealloc<T>) {}

    static Instance<T>* inst(PyObject* o) { return reinterpret_cast<Instance<T>*>(o); }

    // Object maker: a new instance of this class (or of `type`, for
    // constructors) holding value.
    Ref make(T&& value, PyTypeObject* as_type = nullptr) {
        PyTypeObject* tp = as_type ? as_type : type();
        allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
        PyObject* obj = alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
        if (!obj) throw PyError::fetch();  // value is dropped by the caller's scope
        Instance<T>* in = inst(obj);
        new (&in->value) T(std::move(value));
        new (&in->borrow) std::atomic<std::int64_t>(0);
        in->owner = kind == ClassKind::ThreadBound ? current_thread_id() : 0;
        return Ref::steal(obj);
    }

    // Type check, thread check and shared borrow ("Already mutably borrowed").
    Shared<T> shared(PyObject* obj) {
        check_type(obj);
        Instance<T>* in = inst(obj);
        if (kind == ClassKind::Frozen) return Shared<T>(in, false);
        if (kind == ClassKind::ThreadBound) check_thread(in->owner);
        std::int64_t v = in->borrow.load();
        for (;;) {
            if (v == -1) throw PyError(PyExc_RuntimeError, "Already mutably borrowed");
            if (in->borrow.compare_exchange_weak(v, v + 1)) break;
        }
        return Shared<T>(in, true);
    }
    // Type check, thread check and exclusive borrow ("Already borrowed").
    Exclusive<T> exclusive(PyObject* obj) {
        check_type(obj);
        Instance<T>* in = inst(obj);
        if (kind == ClassKind::ThreadBound) check_thread(in->owner);
        std::int64_t expected = 0;
        if (!in->borrow.compare_exchange_strong(expected, -1))
            throw PyError(PyExc_RuntimeError, "Already borrowed");
        return Exclusive<T>(in);
    }
    // Direct access without a borrow (frozen classes, or the constructor path).
    T& unchecked(PyObject* obj) { return inst(obj)->value; }
};

template <class T>
void instance_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Instance<T>* in = reinterpret_cast<Instance<T>*>(self);
    // Thread-bound values share cells that are not safe across threads: a value
    // released elsewhere is left alive and reported, never destroyed.
    if (dealloc_thread_ok(self, in->owner)) {
        // The interpreter calls this with its lock held, also from plain Python
        // code: Python references inside the value are released now, not queued.
        EntryGuard held;
        try {
            in->value.~T();
        } catch (...) {
            raise_current_exception();
            PyErr_WriteUnraisable(nullptr);  // never `self`: it is being destroyed
        }
    }
    freefunc fr = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    fr(self);
    Py_DECREF(tp);
}

// ---------------------------------------------------------------------------
// Module registration
// ---------------------------------------------------------------------------

// Appends name to module.__all__ and sets the attribute.
void add_object(PyObject* module, const char* name, PyObject* value);
void add_named_object(PyObject* module, PyObject* value);
// A built-in function bound to module, with the module's name as __module__.
Ref make_module_function(PyMethodDef* def, PyObject* module);
void add_function(PyObject* module, PyMethodDef* def);
void add_functions(PyObject* module, PyMethodDef* defs);  // {nullptr}-terminated, in order
void add_class(PyObject* module, ClassBase& cls);
void add_int_constant(PyObject* module, const char* name, std::uint64_t value);

// ---------------------------------------------------------------------------
// Python values
// ---------------------------------------------------------------------------

Ref to_py(double v);
Ref to_py(std::uint64_t v);
Ref to_py_i64(std::int64_t v);
Ref to_py(bool v);
Ref to_py(std::string_view s);
Ref to_py(cplx v);
inline Ref none() { return Ref::borrow(Py_None); }

void dict_set(PyObject* dict, std::string_view key, Ref value);
void dict_set_float(PyObject* dict, std::string_view key, double v);
void dict_set_int(PyObject* dict, std::string_view key, std::uint64_t v);
void dict_set_bool(PyObject* dict, std::string_view key, bool v);
void dict_set_text(PyObject* dict, std::string_view key, std::string_view v);
void dict_set_optional_text(PyObject* dict, std::string_view key, const std::optional<std::string>& v);
void dict_set_optional_float(PyObject* dict, std::string_view key, std::optional<double> v);
void dict_set_list(PyObject* dict, std::string_view key, std::vector<Ref> items);
void dict_set_object(PyObject* dict, std::string_view key, Ref v);
// A Python object the engine side kept (a provider, a record built earlier);
// the reference is taken over as dict_set_object does.
void dict_set_owned_object(PyObject* dict, std::string_view key, Ref v);
// A key built at run time: its text is released as soon as the key object exists.
void dict_set_owned_key(PyObject* dict, std::string&& key, Ref v);
// The fixed seven-character keys of the needle-target dictionaries ("targets",
// "weights", "grads_r", "grads_t"); any other length does not compile.
template <std::size_t N>
void dict_set_short_key(PyObject* dict, const char (&key)[N], Ref v) {
    static_assert(N == 8, "a short key has exactly 7 characters");
    dict_set(dict, std::string_view(key, 7), std::move(v));
}
// The fixed keys of the run and refinement reports.
void dict_set_backend(PyObject* dict, std::string_view name);  // "backend": str
void dict_set_insertion(PyObject* dict, Ref v);                // "insertion": a record or None
void dict_set_stack(PyObject* dict, Ref v);                    // "stack": the final DesignStack
// The value under key (new reference), or an empty Ref when the key is absent.
Ref dict_get_by_text(PyObject* dict, std::string_view key);
Ref get_params_attr(PyObject* obj);
// obj.method(text) (kwargs may be nullptr).
Ref call_method_with_text(PyObject* obj, const char* method, std::string_view text, PyObject* kwargs = nullptr);
// module.warn((message,), **kwargs)
Ref call_warn(PyObject* module, std::string_view message, PyObject* kwargs);

Ref new_list(std::vector<Ref> items);
Ref new_tuple(std::vector<Ref> items);
Ref new_dict();

// JSON values <-> Python objects (objects become dicts in sorted key order;
// non-finite floats become null on the way in).
Ref json_to_python(const Json& value);
// Containers nested at most max_depth deep (MAX_JSON_VALUE_DEPTH by default),
// whatever the interpreter's recursion limit: deeper values raise
// RecursionError "... (nested deeper than <max_depth> levels)" before the
// native stack is at risk.
Json python_to_json(PyObject* obj);
Json python_to_json(PyObject* obj, std::size_t max_depth);

// Re-emits engine warnings as UserWarning "<label>: warning: <text>", stacklevel 3.
void emit_warnings(std::string_view label, const std::vector<std::string>& warnings);

// Display names of engine enumerations.
const char* jacobian_mode_name(std::uint8_t code);   // "Analytic", "Fd"
const char* damping_name(std::uint8_t code);         // "GainRatio", "Fixed"
const char* thin_layer_policy_name(std::uint8_t code);  // "Remove", "ClampUpFinal", "ClampUpAlways"
const char* termination_name(std::uint8_t code);     // "Gradient", "Step", "Cost", "MaxIterations", "Stalled"
const char* curve_id_name(std::uint8_t code);        // "Rs" ... "ABu"

// What one float in a result list costs: the float object as the interpreter
// allocates it, its slot in the list and its slot while the list is staged.
inline constexpr std::size_t kListFloatBytes = 48;
// Refuses, before anything is allocated, an output of `count` items of `each`
// bytes that cannot fit in memory (see fits_in_memory): MemoryError
// "<what>: <count> values need more memory than this machine has" (the engine's
// MemoryRefused, which the trampolines raise with its text).
void require_memory(std::string_view what, std::size_t count, std::size_t each);

// Raises a Result's error text as ValueError, returning the value otherwise.
template <class T>
T value_or_raise(Result<T>&& r) {
    if (!r) throw PyError(PyExc_ValueError, r.error());
    return std::move(r).value();
}

}  // namespace corlith::py
