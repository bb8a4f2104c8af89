"""Runs the suite as a machine with narrower SIMD vectors would.

The lane kernels dispatch at run time to the widest instruction set the CPU has
(AVX-512, AVX2, SSE4, NEON, ...). Their results agree to the last few bits only,
and a design run can turn those bits into other films. CORLITH_TEST_SIMD=NAME
(a Highway target name such as AVX2 or SSE4) holds the kernels of this test
process to NAME before any test runs, through the test-only _simd_probe module,
so one machine shows what another would. It is a way to reproduce another
machine's results, not a setting of the engine. The header of pytest's output
names the instruction set the kernels dispatch to.
"""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_lookup import hold_simd, load_probe  # noqa: E402

_simd = {"widest": None, "narrowed": None}


def pytest_configure(config):
    probe, _ = load_probe("_simd_probe")
    if probe is not None:
        _simd["widest"] = probe.targets()[0]
    try:
        _simd["narrowed"] = hold_simd()
    except (RuntimeError, ValueError) as e:
        raise pytest.UsageError(str(e)) from None


def pytest_report_header(config):
    if _simd["widest"] is None:
        return "SIMD kernels: widest this machine runs (no _simd_probe to tell which)"
    if _simd["narrowed"]:
        return f"SIMD kernels: {_simd['narrowed']} (held there by CORLITH_TEST_SIMD; this machine's widest is " \
               f"{_simd['widest']})"
    return f"SIMD kernels: {_simd['widest']}"
