// The `_interpolate` submodule: the UniInterpolator class over the engine's
// interpolator record.
#include "shell.hpp"

#include "interpolate/interpolate.hpp"

namespace corlith::py {
namespace {

using interp::RowMatrix;
using interp::SortedHint;
using interp::UniInterpolator;

extern PyClass<UniInterpolator> kUniClass;

// ---- constructor -------------------------------------------------------------

constexpr ArgSpec kNewArgs =
    arg_spec("UniInterpolator", "__new__", 2, "x", "y", "method", "robust", "d", "extrap");

// y as a private row-major matrix: a 2-D float64 array first, then a 1-D one (a
// single row). The copy follows element order whatever the strides, so the engine
// always sees contiguous rows.
std::optional<std::pair<RowMatrix, bool>> read_values(PyObject* y) {
    if (!PyArray_Check(y)) return std::nullopt;
    for (int nd : {2, 1}) {
        ArrayArg<double> arr;
        try {
            arr = as_array<double>(y, nd);
        } catch (const PyError&) {
            continue;
        }
        RowMatrix m;
        if (nd == 2) {
            m.rows = arr.len(0);
            m.cols = arr.len(1);
        } else {
            m.rows = 1;
            m.cols = arr.len(0);
        }
        // A view (stride 0, say) may stand for far more values than memory holds.
        require_memory("argument 'y'", arr.size(), sizeof(double));
        m.data = arr.copy();
        return std::make_pair(std::move(m), nd == 2);
    }
    return std::nullopt;
}

// The record holds private copies of x and y; a view that stands for more values
// than memory holds is refused before anything is allocated.
RealBuf knots_copy(const Args& a) {
    ArrayArg<double> x = to_array<double>(a, 0, 1);
    require_memory("argument 'x'", x.size(), sizeof(double));
    return x.copy();
}

Ref uni_new(PyTypeObject* type, Args& a) {
    RealBuf x = knots_copy(a);
    std::string method = to_str_or(a, 2, "pchip");
    bool robust = to_bool_or(a, 3, false);
    std::uint64_t d = to_u64_or(a, 4, 3);
    std::string extrap = to_str_or(a, 5, "linear");

    auto values = read_values(a[1]);
    if (!values) throw PyError(PyExc_ValueError, "y must be a 1D or 2D numpy array");
    auto& [y, y_was_2d] = *values;
    if (y.cols != x.size()) {
        throw PyError(PyExc_ValueError, std::string(y_was_2d ? "y row length (" : "y length (") +
                                            std::to_string(y.cols) + ") must match x length (" +
                                            std::to_string(x.size()) + ")");
    }
    UniInterpolator ip =
        value_or_raise(interp::uni_interpolator_new(std::move(x), std::move(y), y_was_2d, method, robust, d, extrap));
    return kUniClass.make(std::move(ip), type);
}

// ---- evaluation ----------------------------------------------------------------

// The targets are read in place, without a copy, with the interpreter lock
// released, as NumPy's own loops read their operands: like them, it relies on
// no other thread changing or freeing the array during the call.
// The result takes over the engine's buffer.
Ref evaluate_at_targets(const UniInterpolator& ip, const ArrayArg<double>& t, std::uint64_t deriv,
                        SortedHint hint) {
    std::span<const double> targets;
    t.require_intact();  // deriv's and sorted_hint's conversions may have run Python code
    if (t.size() > 0) {
        auto* arr = reinterpret_cast<PyArrayObject*>(t.array.get());
        if (!PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr))
            throw PyError(PyExc_ValueError, "target_x must be contiguous");
        targets = std::span<const double>(reinterpret_cast<const double*>(t.data), t.size());
    }
    auto res = run_without_lock([&] { return interp::uni_interpolator_eval(ip, targets, deriv, hint); });
    RowMatrix out = value_or_raise(std::move(res));
    const auto rows = static_cast<Py_ssize_t>(out.rows);
    const auto cols = static_cast<Py_ssize_t>(out.cols);
    if (ip.y_was_2d) return take_array<double>(std::move(out.data), {rows, cols});
    return take_array<double>(std::move(out.data), {cols});
}

constexpr ArgSpec kEvalArgs = arg_spec("UniInterpolator", "eval", 1, "target_x");
Ref uni_eval(PyObject* self, Args& a) {
    auto ip = kUniClass.shared(self);
    return evaluate_at_targets(*ip, to_array<double>(a, 0, 1), 0, SortedHint::Unknown);
}

constexpr ArgSpec kDerivArgs = arg_spec("UniInterpolator", "derivative", 1, "target_x");
Ref uni_derivative(PyObject* self, Args& a) {
    auto ip = kUniClass.shared(self);
    return evaluate_at_targets(*ip, to_array<double>(a, 0, 1), 1, SortedHint::Unknown);
}

// Arguments are converted in their order (target_x, deriv, sorted_hint), so a call
// with several bad arguments names the first.
constexpr ArgSpec kCallArgs = arg_spec("UniInterpolator", "__call__", 1, "target_x", "deriv", "sorted_hint");
Ref uni_call(PyObject* self, Args& a) {
    auto ip = kUniClass.shared(self);
    ArrayArg<double> t = to_array<double>(a, 0, 1);
    const std::uint64_t deriv = to_u64_or(a, 1, 0);
    SortedHint hint = SortedHint::Unknown;
    if (a.has(2) && a[2] != Py_None) hint = to_bool(a, 2) ? SortedHint::Sorted : SortedHint::NotSorted;
    return evaluate_at_targets(*ip, t, deriv, hint);
}

// ---- read-back -------------------------------------------------------------------

Ref uni_get_x(PyObject* self) {
    auto ip = kUniClass.shared(self);
    return copy_array<double>(ip->x, {static_cast<Py_ssize_t>(ip->n())});
}

// Rows x n copy (2-D) or one row (1-D) of a rows x n matrix.
Ref rows_copy(const RealBuf& data, std::size_t rows, std::size_t n, bool two_d) {
    std::span<const double> all(data);
    if (two_d) return copy_array<double>(all, {static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(n)});
    return copy_array<double>(all.subspan(0, n), {static_cast<Py_ssize_t>(n)});
}

Ref row_copy(const RealBuf& data, std::size_t row, std::size_t rows, std::size_t n) {
    if (row >= rows) throw PyError(PyExc_ValueError, "signal index out of range");
    return copy_array<double>(std::span<const double>(data).subspan(row * n, n), {static_cast<Py_ssize_t>(n)});
}

constexpr ArgSpec kGetYArgs = arg_spec("UniInterpolator", "get_y", 0, "signal");
Ref uni_get_y(PyObject* self, Args& a) {
    auto ip = kUniClass.shared(self);
    std::optional<std::uint64_t> signal = to_opt_u64(a, 0);
    if (signal) return row_copy(ip->y.data, *signal, ip->rows(), ip->n());
    return rows_copy(ip->y.data, ip->rows(), ip->n(), ip->y_was_2d);
}

constexpr ArgSpec kGetSlopesArgs = arg_spec("UniInterpolator", "get_slopes", 0, "signal");
Ref uni_get_slopes(PyObject* self, Args& a) {
    auto ip = kUniClass.shared(self);
    std::optional<std::uint64_t> signal = to_opt_u64(a, 0);
    if (ip->precompute.tag != interp::InterpPrecompute::Tag::HermiteSlopes) return none();
    const RealBuf& s = ip->precompute.values;
    if (signal) return row_copy(s, *signal, ip->rows(), ip->n());
    const bool one_row_1d = ip->rows() == 1 && !ip->y_was_2d;
    return rows_copy(s, ip->rows(), ip->n(), !one_row_1d);
}

// The constructor's arguments that rebuild an equal interpolator.
Ref constructor_args(PyObject* self) {
    auto ip = kUniClass.shared(self);
    Ref x = copy_array<double>(ip->x, {static_cast<Py_ssize_t>(ip->n())});
    Ref y = rows_copy(ip->y.data, ip->rows(), ip->n(), ip->y_was_2d);
    return new_tuple({x, y, to_py(std::string_view(ip->method)), to_py(ip->robust), to_py(ip->d),
                      to_py(std::string_view(interp::extrapolation_name(ip->extrap)))});
}

Ref uni_reduce(PyObject* self) {
    Ref args = constructor_args(self);
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(kUniClass.type()));
    return new_tuple({cls, args});
}

// The class is named "builtins.UniInterpolator", where pickle cannot find it.
// pickle and copy ask __reduce_ex__ first: it names a function of the
// aggregate module instead, which an unpickling process reaches by importing
// corlith._corlith. Without the aggregate module (the submodule loaded on its
// own) it answers as __reduce__ does.
PyObject* rebuild_function = nullptr;  // kept for the life of the process

constexpr ArgSpec kReduceExArgs = arg_spec("UniInterpolator", "__reduce_ex__", 1, "protocol");
Ref uni_reduce_ex(PyObject* self, Args& a) {
    to_i64(a, 0);  // every protocol gets the same pair
    if (!rebuild_function) return uni_reduce(self);
    Ref args = constructor_args(self);
    return new_tuple({Ref::borrow(rebuild_function), args});
}

Ref uni_rebuild(PyObject*, Args& a) {
    Ref args = new_tuple({Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3]),
                          Ref::borrow(a[4]), Ref::borrow(a[5])});
    return check(PyObject_Call(reinterpret_cast<PyObject*>(kUniClass.type()), args.get(), nullptr));
}

constexpr ArgSpec kRebuildArgs =
    arg_spec(nullptr, "_rebuild_uni_interpolator", 6, "x", "y", "method", "robust", "d", "extrap");
PyMethodDef kRebuildDef = {
    "_rebuild_uni_interpolator", CORLITH_FASTCALL(kRebuildArgs, uni_rebuild), METH_FASTCALL | METH_KEYWORDS,
    "_rebuild_uni_interpolator(x, y, method, robust, d, extrap)\n--\n\n"
    "Rebuild a pickled UniInterpolator (the pickling pair of its __reduce_ex__)."};

// ---- the class -----------------------------------------------------------------------

PyMethodDef kUniMethods[] = {
    {"eval", CORLITH_FASTCALL(kEvalArgs, uni_eval), METH_FASTCALL | METH_KEYWORDS,
     "eval($self, target_x)\n--\n\n"},
    {"derivative", CORLITH_FASTCALL(kDerivArgs, uni_derivative), METH_FASTCALL | METH_KEYWORDS,
     "derivative($self, target_x)\n--\n\n"},
    {"get_x", CORLITH_NOARGS(uni_get_x), METH_NOARGS, "get_x($self)\n--\n\n"},
    {"get_y", CORLITH_FASTCALL(kGetYArgs, uni_get_y), METH_FASTCALL | METH_KEYWORDS,
     "get_y($self, signal=None)\n--\n\n"},
    {"get_slopes", CORLITH_FASTCALL(kGetSlopesArgs, uni_get_slopes), METH_FASTCALL | METH_KEYWORDS,
     "get_slopes($self, signal=None)\n--\n\n"},
    {"__reduce__", CORLITH_NOARGS(uni_reduce), METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"__reduce_ex__", CORLITH_FASTCALL(kReduceExArgs, uni_reduce_ex), METH_FASTCALL | METH_KEYWORDS,
     "__reduce_ex__($self, protocol)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kUniSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kNewArgs, uni_new>)},
    {Py_tp_call, reinterpret_cast<void*>(&call_entry<kCallArgs, uni_call>)},
    {0, nullptr},
};

PyClass<UniInterpolator> kUniClass{
    "UniInterpolator",
    "UniInterpolator(x, y, method=\"pchip\", robust=False, d=3, extrap=\"linear\")\n--\n\n",
    ClassKind::Plain,
    kUniSlots,
    kUniMethods,
    nullptr,
};

}  // namespace
}  // namespace corlith::py

int register_interpolate(PyObject* module) {
    corlith::py::add_class(module, corlith::py::kUniClass);
    return 0;
}

// The aggregate module holds the rebuild function of pickled interpolators as a
// private attribute (not in its __all__).
int register_interpolate_in_aggregate(PyObject* aggregate) {
    using namespace corlith::py;
    Ref f = make_module_function(&kRebuildDef, aggregate);
    check_status(PyObject_SetAttrString(aggregate, kRebuildDef.ml_name, f.get()));
    if (!rebuild_function) rebuild_function = f.release();
    return 0;
}
