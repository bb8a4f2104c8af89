"""The aggregate module, its submodules and the shared conversions of the shell."""
import importlib
import subprocess
import sys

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
    # subinterpreter fails with the fault exception naming the ImportError.
    inner = (
        "try:\n"
        "    import corlith._corlith\n"
        "    raise SystemExit('import succeeded')\n"
        "except BaseException as e:\n"
        "    assert type(e).__name__ == 'FaultException', type(e)\n"
        "    assert str(e).startswith('failed to wrap pymodule: '), str(e)\n"
        "    assert 'ImportError' in str(e), str(e)\n"
    )
    code = (
        "import _xxsubinterpreters as interpreters\n"
        "import corlith._corlith\n"
        "interp = interpreters.create()\n"
        f"interpreters.run_string(interp, {inner!r})\n"
        "print('ok')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if "No module named '_xxsubinterpreters'" in proc.stderr:
        pytest.skip("no subinterpreter support in this Python")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
