"""The aggregate module, its submodules and the shared conversions of the shell."""
import importlib
import subprocess
import sys

import numpy as np
import pytest

import corlith._corlith as cc

SUBMODULES = ["_color", "_interpolate", "_smatrix", "_structure", "_spectralweave", "_materials"]


def test_aggregate_module_lists_submodules_then_build_profile():
    assert cc.__all__ == SUBMODULES + ["build_profile"]
    for name in SUBMODULES:
        sub = getattr(cc, name)
        assert sub.__name__ == name
        assert type(sub).__name__ == "module"
    assert cc._smatrix.__doc__ == "Register the S-matrix engine submodule (`corlith._corlith._smatrix`)."
    assert cc._structure.__doc__.splitlines()[0] == (
        "Native thin-film stack model: Layer/Group providers, two-phase")


def test_build_profile():
    assert cc.build_profile() == "release"
    assert cc.build_profile.__text_signature__ == "()"
    with pytest.raises(TypeError):
        cc.build_profile(1)


def test_reimport_reuses_submodules():
    first = sys.modules.pop("corlith._corlith")
    try:
        again = importlib.import_module("corlith._corlith")
        assert again is not first
        for name in SUBMODULES:
            assert getattr(again, name) is getattr(first, name)
        assert again.build_profile is not first.build_profile
        assert again.__all__ == first.__all__
    finally:
        sys.modules["corlith._corlith"] = first


def test_second_interpreter_is_refused():
    # A submodule definition serves one interpreter: importing in a
    # subinterpreter that shares the main interpreter's GIL fails with the
    # fault exception naming the ImportError. From 3.12 a subinterpreter may
    # have a GIL of its own (the default of the interpreters module); the
    # interpreter itself refuses the module there, with an ImportError, before
    # any of it runs.
    inner = (
        "import os\n"
        "try:\n"
        "    import corlith._corlith\n"
        "    said = 'import succeeded'\n"
        "except BaseException as e:\n"
        "    said = type(e).__name__ + ': ' + str(e)\n"
        "os.write(1, (said + '\\n').encode())\n"
    )
    code = (
        "try:\n"
        "    import _interpreters as interpreters\n"  # 3.13 on
        "    shared, own = interpreters.create('legacy'), interpreters.create('isolated')\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as interpreters\n"  # 3.11 and 3.12 (3.11 takes no other GIL)
        "    shared, own = interpreters.create(isolated=False), interpreters.create(isolated=True)\n"
        "import corlith._corlith\n"
        "for interp in (shared, own):\n"
        f"    interpreters.run_string(interp, {inner!r})\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if "No module named '_xxsubinterpreters'" in proc.stderr:
        pytest.skip("no subinterpreter support in this Python")
    assert proc.returncode == 0, proc.stderr
    shared, own = proc.stdout.splitlines()
    fault = "FaultException: failed to wrap pymodule: ImportError: "
    assert shared.startswith(fault), shared
    assert own.startswith((fault, "ImportError: ")), own


def _solver():
    return cc._smatrix.Solver(np.array([500.0]), np.array([0.0]), np.array([1.0, 1.5 + 0j]), 2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _solver().solve(), "Solver.solve() missing 1 required positional argument: 'requested'"),
        (lambda: cc._smatrix.Solver(),
         "Solver.__new__() missing 4 required positional arguments: 'wavelengths', 'angles', 'indices', and 'n_layers'"),
        (lambda: cc._smatrix.solver_rt_request("u", "s"),
         "solver_rt_request() takes 1 positional arguments but 2 were given"),
        (lambda: cc._interpolate.UniInterpolator(np.arange(3.0), np.arange(3.0))(1, 2, 3, 4),
         "UniInterpolator.__call__() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: cc._smatrix.solver_rt_request("u", pol="s"),
         "solver_rt_request() got multiple values for argument 'pol'"),
        # the unexpected keyword comes before the missing argument in precedence
        (lambda: _solver().solve(request=1), "Solver.solve() got an unexpected keyword argument 'request'"),
        (lambda: cc._smatrix.Solver(np.array([500.0]), bogus=1),
         "Solver.__new__() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_binder_messages_of_engine_entry_points(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


def test_class_objects_of_engine_classes():
    Solver = cc._smatrix.Solver
    assert repr(Solver) == "<class 'builtins.Solver'>"
    assert (Solver.__module__, Solver.__name__, Solver.__qualname__) == ("builtins", "Solver", "Solver")
    assert Solver.__text_signature__ == (
        "(wavelengths, angles, indices, n_layers, thicknesses=None, incoherent_flags=None, "
        "roughness_types=None, roughness_values=None, coherence_mode=0, angles_in_radians=False)")
    with pytest.raises(TypeError):
        type("Sub", (cc._interpolate.UniInterpolator,), {})
    with pytest.raises(TypeError):
        cc._spectralweave.SpectralDataFrame()
    with pytest.raises(AttributeError):
        _solver().n_wavs = 3
    assert cc._smatrix.__all__.count("Solver") == 1 and not hasattr(cc._interpolate, "Solver")


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_init_entry_creates_that_submodule_alone(name):
    import importlib.util

    spec = importlib.util.spec_from_file_location(name, cc.__file__)
    alone = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alone)
    attached = getattr(cc, name)
    assert alone is not attached and alone.__name__ == name
    names = getattr(attached, "__all__", [])  # a submodule that registers nothing has none
    assert getattr(alone, "__all__", []) == names
    classes = [n for n in names if isinstance(getattr(attached, n), type)]
    assert all(getattr(alone, n) is getattr(attached, n) for n in classes)  # one type object per class
