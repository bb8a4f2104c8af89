"""The shell's binder, conversions, borrows and warnings, through the test-only probe
module and through the first classes and functions of the engine."""
import glob
import importlib.util
import math
import os
import sys
import warnings

import numpy as np
import pytest


def _load_probe():
    dirs = [os.environ.get("CORLITH_SHELL_PROBE", "")]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    dirs += sorted(glob.glob(os.path.join(root, "build", "*", "probe")))
    for d in dirs:
        for path in glob.glob(os.path.join(d, "_shell_probe*.so")) if d else []:
            spec = importlib.util.spec_from_file_location("_shell_probe", path)
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            return mod
    return None


probe = _load_probe()
needs_probe = pytest.mark.skipif(probe is None, reason="the shell probe is built with CORLITH_TESTS=ON")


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
        seen = []
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning) as exc:
                probe.emit("Layer", ["first", "second"])
        assert str(exc.value) == "Layer: warning: first"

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
                errors.append(e)

        t = threading.Thread(target=use)
        t.start()
        t.join()
        assert type(errors[0]).__name__ == "FaultException"
        assert "_corlith::structure::PyBound is unsendable, but sent to another thread" in str(errors[0])
        assert b.poke() == 1  # still fine on its own thread

    def test_thread_bound_object_dropped_elsewhere_is_reported_not_destroyed(self):
        import threading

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
