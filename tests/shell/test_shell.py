"""The shell's binder, conversions, borrows and warnings, through the test-only probe
module and through the first classes and functions of the engine."""
import math
import os
import subprocess
import sys
import warnings
import weakref

import numpy as np
import pytest


sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import load_probe  # noqa: E402

probe, _no_probe = load_probe("_shell_probe")
needs_probe = pytest.mark.skipif(probe is None, reason=_no_probe or "")


def _sequence_get_item(obj, index):
    """The interpreter's sequence-protocol item request (the sq_item slot)."""
    import ctypes

    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    return get_item(obj, index)


@needs_probe
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.three(), "three() missing 1 required positional argument: 'first'"),
        (lambda: probe.three(1, 2, 3, 4), "three() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: probe.json_dump(1, 2), "json_dump() takes 1 positional arguments but 2 were given"),
        (lambda: probe.three(1, first=2), "three() got multiple values for argument 'first'"),
        (lambda: probe.three(1, forth=2), "three() got an unexpected keyword argument 'forth'"),
        # the unexpected keyword is reported before the missing argument
        (lambda: probe.three(forth=2), "three() got an unexpected keyword argument 'forth'"),
        (lambda: probe.emit(), "emit() missing 2 required positional arguments: 'label' and 'texts'"),
        (lambda: probe.count(5.0), "argument 'points_real': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_binder_messages(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


@needs_probe
def test_binder_fills_slots_by_position_and_keyword():
    assert probe.three(1) == (1, None, None)
    assert probe.three(1, third=3) == (1, None, 3)
    assert probe.three(third=3, first=1, second=2) == (1, 2, 3)


@needs_probe
def test_argument_error_keeps_the_cause():
    class Index:
        def __index__(self):
            raise TypeError("bad index") from ValueError("root")

    with pytest.raises(TypeError) as exc:
        probe.count(Index())
    assert str(exc.value) == "argument 'points_real': bad index"
    assert isinstance(exc.value.__cause__, ValueError)
    assert str(exc.value.__cause__) == "root"


@needs_probe
def test_count_overflow_is_not_renamed():
    with pytest.raises(OverflowError) as exc:
        probe.count(-1)
    assert "points_real" not in str(exc.value)
    assert probe.count(2**64 - 1) == 2**64 - 1


@needs_probe
class TestJson:
    def test_roundtrip_of_nested_values(self):
        value = {"b": [1, 2.5, None, True, {"z": "t", "a": -7}], "a": (1, 2), "u": 2**64 - 1, "m": -(2**63)}
        back = probe.json_roundtrip(value)
        assert back == {"a": [1, 2], "b": [1, 2.5, None, True, {"a": -7, "z": "t"}], "m": -(2**63), "u": 2**64 - 1}
        assert list(back) == ["a", "b", "m", "u"]  # sorted keys, whatever the input order
        assert type(back["u"]) is int

    @pytest.mark.parametrize(
        "value, text",
        [
            (True, "true"),
            (np.bool_(False), "false"),
            (1.0, "1.0"),
            (2**63 - 1, "9223372036854775807"),
            (2**63, "9223372036854775808"),
            (-(2**63), "-9223372036854775808"),
            ([math.nan, math.inf, -math.inf], "[null,null,null]"),
            (np.array([1.5, np.nan]), "[1.5,null]"),
            (b"ab", "[97,98]"),
            (range(3), "[0,1,2]"),
            (np.int32(4), "4"),
            (np.uint64(2**64 - 1), "18446744073709551615"),  # exact through __index__ too
            (2**64, "1.8446744073709552e+19"),  # beyond 64 bits: the float test takes it
            (-(2**63) - 1, "-9.223372036854776e+18"),
            ({}, "{}"),
            ((), "[]"),
        ],
    )
    def test_number_forms(self, value, text):
        assert probe.json_dump(value) == text

    def test_json_integers_come_back_exact(self):
        assert probe.json_load("[18446744073709551615, -1, 0.5]") == [2**64 - 1, -1, 0.5]

    @pytest.mark.parametrize(
        "value, exc, message",
        [
            ({1: 2}, TypeError, "'int' object is not an instance of 'str'"),
            ({None: 2}, TypeError, "'None' is not an instance of 'str'"),
            ({1, 2}, ValueError, "cannot convert {1, 2} to a material param"),
            ("\ud800", ValueError, "cannot convert '\\ud800' to a material param"),
            (10**400, ValueError, "cannot convert " + str(10**400) + " to a material param"),
        ],
    )
    def test_refusals(self, value, exc, message):
        with pytest.raises(exc) as info:
            probe.json_dump(value)
        assert str(info.value) == message

    def test_refusal_names_innermost_object(self):
        thing = object()
        with pytest.raises(ValueError) as info:
            probe.json_dump([1, thing])
        assert str(info.value) == f"cannot convert {thing!r} to a material param"

    def test_unprintable_object_is_named_by_its_type(self, monkeypatch):
        class Ugly:
            def __repr__(self):
                raise ValueError("no repr")

        reports = []
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
        with pytest.raises(ValueError) as info:
            probe.json_dump([Ugly()])
        assert str(info.value) == "cannot convert <unprintable Ugly object> to a material param"
        assert [type(r.exc_value) for r in reports] == [ValueError]

    def test_interrupt_in_repr_propagates(self):
        class Interrupting:
            def __repr__(self):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            probe.json_dump(Interrupting())

    def test_base_exceptions_of_conversion_methods_propagate(self):
        class Interrupting:
            def __index__(self):
                raise KeyboardInterrupt

        class Failing:
            def __index__(self):
                raise RuntimeError("no")

            def __float__(self):
                return 2.5

        assert probe.json_dump(Failing()) == "2.5"
        with pytest.raises(KeyboardInterrupt):
            probe.json_dump(Interrupting())

    def test_deep_nesting_raises_recursion_error(self):
        value = []
        for _ in range(100000):
            value = [value]
        with pytest.raises(RecursionError):
            probe.json_dump(value)

    @pytest.mark.parametrize("wrap", [lambda v: [v], lambda v: {"k": v}, lambda v: (v,)])
    def test_nesting_is_bounded_whatever_the_recursion_limit(self, wrap):
        def nested(depth):
            value = 0
            for _ in range(depth):
                value = wrap(value)
            return value

        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(10 ** 6)  # the interpreter's own bound no longer protects the native stack
        try:
            assert probe.json_dump(nested(512)).count("0") == 1
            for depth in (513, 30000):
                with pytest.raises(RecursionError, match=r"Python object to JSON \(nested deeper than 512 levels\)$"):
                    probe.json_dump(nested(depth))
        finally:
            sys.setrecursionlimit(limit)


@needs_probe
class TestSeeds:
    def test_seed_triples(self):
        assert probe.seeds([]) == []
        got = probe.seeds((("SiO2", "Ta2O5", [1, 2.5, 1 + 0.5j, np.float64(3.0)]), ("a", "b", ())))
        assert got == [("SiO2", "Ta2O5", [1 + 0j, 2.5 + 0j, 1 + 0.5j, 3 + 0j]), ("a", "b", [])]
        assert all(type(z) is complex for z in got[0][2])

    @pytest.mark.parametrize(
        "value, message",
        [
            ("ab", "a 'str' is not accepted as a sequence of items"),
            (None, "'None' is not an instance of 'Sequence'"),
            (5, "'int' object is not an instance of 'Sequence'"),
            ([["a", "b", []]], "'list' object is not an instance of 'tuple'"),
            ([("a", "b")], "expected tuple of length 3, but got tuple of length 2"),
            ([("a", 1, [])], "'int' object is not an instance of 'str'"),
            ([("a", "b", "12")], "a 'str' is not accepted as a sequence of items"),
            ([("a", "b", ["x"])], "must be real number, not str"),
        ],
    )
    def test_refusals_name_the_argument(self, value, message):
        with pytest.raises(TypeError) as exc:
            probe.seeds(value)
        assert str(exc.value) == "argument 'seeds': " + message

    def test_iteration_error_passes_unchanged(self):
        class Broken(list):
            def __iter__(self):
                raise ValueError("no iteration")

        with pytest.raises(ValueError, match="^no iteration$"):
            probe.seeds(Broken([("a", "b", [])]))


def test_sequence_item_slot_of_an_engine_class():
    # SpectralDataFrame declares only __getitem__; the class builder adds the
    # sequence-item slot, which hands the index over as an int.
    from corlith._corlith import _spectralweave

    coll = _spectralweave.OpticalCollection()
    coll.set_data((0.0, "R", "s"), np.array([0.1, 0.2]), np.array([500.0, 600.0]))
    frame = coll.frame(0)
    with pytest.raises(TypeError) as exc:
        _sequence_get_item(frame, 0)
    assert str(exc.value) == "argument 'key': 'int' object is not an instance of 'tuple'"


def test_byte_swapped_arrays_are_refused_not_misread():
    from corlith._corlith import _color

    rows = np.array([[0.2, 0.3, 0.4]])
    with pytest.raises(TypeError, match="native byte order"):
        _color.XYZ_to_xyY(rows.astype(rows.dtype.newbyteorder()))


@needs_probe
class TestWarnings:
    def test_each_text_is_one_user_warning_in_order(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            probe.emit("run_design", ["x", "y"])
        assert [str(w.message) for w in caught] == ["run_design: warning: x", "run_design: warning: y"]
        assert all(w.category is UserWarning for w in caught)

    def test_error_filter_stops_at_first_text(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning) as exc:
                probe.emit("Layer", ["first", "second"])
        assert str(exc.value) == "Layer: warning: first"

    def test_warn_is_looked_up_per_text_and_called_with_stacklevel_only(self, monkeypatch):
        calls = []

        def second(*args, **kwargs):
            calls.append(("second", args, kwargs))
            raise RuntimeError("stop")

        def first(*args, **kwargs):
            calls.append(("first", args, kwargs))
            monkeypatch.setattr(warnings, "warn", second)  # the next text must find this one

        monkeypatch.setattr(warnings, "warn", first)
        with pytest.raises(RuntimeError, match="^stop$"):
            probe.emit("Group", ["a", "b", "c"])
        assert calls == [
            ("first", ("Group: warning: a",), {"stacklevel": 3}),
            ("second", ("Group: warning: b",), {"stacklevel": 3}),
        ]

    def test_empty_list_emits_nothing_even_without_warnings_module(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "warnings", None)
        probe.emit("Layer", [])

    def test_attributed_to_the_frame_stacklevel_three_reaches(self):
        # No Python frame stands for the extension call, so stacklevel 3 skips the
        # function that made the call and its caller, and lands one frame above.
        def inner():
            probe.emit("Group", ["w"])

        def outer():
            inner()

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = sys._getframe().f_lineno + 1
            outer()
        assert caught[0].filename == __file__
        assert caught[0].lineno == line


@needs_probe
class TestClasses:
    def test_type_object(self):
        assert repr(probe.Counter) == "<class 'builtins.Counter'>"
        assert probe.Counter.__module__ == "builtins"
        assert probe.Counter.__text_signature__ == "()"
        assert probe.Counter.__doc__ == "A probe class."
        with pytest.raises(TypeError):
            type("Sub", (probe.Counter,), {})

    def test_borrows(self):
        c = probe.Counter()
        assert c.call(lambda: c.call(lambda: 7)) == 7  # nested shared borrows
        with pytest.raises(RuntimeError) as exc:
            c.call(c.poke)
        assert str(exc.value) == "Already borrowed"
        assert c.poke() == 1  # the failed borrow changed nothing

    def test_fault_is_base_exception_and_releases_borrow(self):
        c = probe.Counter()
        with pytest.raises(BaseException) as exc:
            c.fail()
        assert type(exc.value).__name__ == "FaultException"
        assert not isinstance(exc.value, Exception)
        assert str(exc.value) == "fault while borrowed"
        assert c.poke() == 1

    def test_sequence_item_slot_reaches_getitem_with_an_int(self):
        c = probe.Counter()
        assert c["k"] == "k"
        item = _sequence_get_item(c, 0)
        assert item == 0 and type(item) is int

    def test_references_held_by_a_value_are_released_with_it(self):
        class Thing:
            pass

        thing = Thing()
        alive = weakref.ref(thing)
        c = probe.Counter()
        c.keep(thing)
        del thing
        assert alive() is not None
        del c  # deallocated from plain Python code, outside any entry point
        assert alive() is None

    def test_type_object_build_failure(self, monkeypatch):
        for _ in range(2):  # nothing is stored: the next use tries again
            with pytest.raises(RuntimeError) as exc:
                probe.register_broken()
            assert str(exc.value) == "An error occurred while initializing class Broken"
            assert isinstance(exc.value.__cause__, Exception)
        assert "Broken" not in probe.__all__
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
        with pytest.raises(BaseException) as exc:
            probe.broken_type()
        assert type(exc.value).__name__ == "FaultException"
        assert str(exc.value) == "failed to create type object for `Broken`"
        assert str(reports[0].exc_value) == "An error occurred while initializing class Broken"

    def test_fault_raised_back_from_a_callback_stays_a_fault(self, capfd):
        c = probe.Counter()
        with pytest.raises(BaseException) as exc:
            c.call(probe.fault_now)
        assert type(exc.value).__name__ == "FaultException"
        assert str(exc.value) == "probe fault"
        err = capfd.readouterr().err
        assert "FaultException came back into native code" in err and "FaultException: probe fault" in err
        assert c.poke() == 1

    def test_wrong_self_type(self):
        with pytest.raises(TypeError) as exc:
            probe.Counter.poke(3.0)
        assert "'float'" in str(exc.value)

    def test_thread_bound_objects_stay_on_their_thread(self):
        import threading

        b = probe.Bound()
        errors = []

        def use():
            try:
                b.poke()
            except BaseException as e:  # the fault exception is a BaseException
                # type and text only: the exception would hold `b` in a cycle through its frames
                errors.append((type(e).__name__, str(e)))

        t = threading.Thread(target=use)
        t.start()
        t.join()
        assert errors[0][0] == "FaultException"
        assert "_corlith::structure::PyBound is unsendable, but sent to another thread" in errors[0][1]
        assert b.poke() == 1  # still fine on its own thread

    def test_thread_bound_object_dropped_elsewhere_is_reported_not_destroyed(self):
        import threading

        import gc

        # Objects of earlier tests left in reference cycles would be collected,
        # and reported, in whichever thread the collector happens to run next.
        gc.collect()
        holder = [probe.Bound()]
        reports = []
        old = sys.unraisablehook
        sys.unraisablehook = lambda u: reports.append(u)
        try:
            t = threading.Thread(target=holder.clear)
            t.start()
            t.join()
        finally:
            sys.unraisablehook = old
        assert len(reports) == 1
        assert isinstance(reports[0].exc_value, RuntimeError)
        assert str(reports[0].exc_value) == (
            "_corlith::structure::PyBound is unsendable, but is being dropped on another thread")


@needs_probe
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.fault_now(), "probe fault"),
        (lambda: probe.no_value(), "a binding body returned no value"),
    ],
)
def test_faults_surface_as_fault_exception(call, message):
    with pytest.raises(BaseException) as exc:
        call()
    assert type(exc.value).__name__ == "FaultException"
    assert not isinstance(exc.value, Exception)
    assert str(exc.value) == message


@needs_probe
class TestLocking:
    def test_lock_depth_nests_and_survives_a_fault_in_a_released_section(self):
        assert probe.depth() == 1
        assert probe.Counter().call(probe.depth) == 2
        with pytest.raises(BaseException) as exc:
            probe.fault_unlocked()
        assert type(exc.value).__name__ == "FaultException"
        assert str(exc.value) == "fault without the lock"
        assert probe.depth() == 1

    def test_reference_dropped_without_the_lock_is_released_when_it_is_retaken(self):
        class Thing:
            pass

        box = [Thing()]
        alive = weakref.ref(box[0])
        probe.drop_unlocked(box)
        assert alive() is None

    def test_one_time_cell(self, capfd):
        def fail():
            raise ValueError("not now")

        with pytest.raises(ValueError):
            probe.once(1, fail)
        assert probe.once(1, lambda: "filled") == "filled"  # the failure stored nothing
        assert probe.once(1, fail) == "filled"
        with pytest.raises(BaseException) as exc:
            probe.once(2, lambda: probe.once(2, lambda: "inner"))
        assert "while it was being filled" in str(exc.value)
        # the inner fault passes back through the outer cell's callback, which reports it
        assert "FaultException came back into native code" in capfd.readouterr().err

    def test_second_thread_waits_for_the_cell_with_the_lock_released(self):
        # Run apart: a cell that waited while holding the lock would hang.
        code = f"""
import importlib.util, threading, time
spec = importlib.util.spec_from_file_location("_shell_probe", {probe.__file__!r})
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
started, go = threading.Event(), threading.Event()
def slow():
    started.set()
    go.wait(30)
    return "first"
def never():
    raise AssertionError("filled twice")
out = {{}}
a = threading.Thread(target=lambda: out.setdefault("a", probe.once(0, slow)))
b = threading.Thread(target=lambda: out.setdefault("b", probe.once(0, never)))
a.start(); started.wait(30); b.start(); time.sleep(0.2); go.set(); a.join(); b.join()
print(out["a"], out["b"])
"""
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["first", "first"]
