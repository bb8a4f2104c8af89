"""Runs the suite as a machine with narrower SIMD vectors would.

The lane kernels dispatch at run time to the widest instruction set the CPU has
(AVX-512, AVX2, SSE4, NEON, ...). Their results agree to the last few bits only,
and a design run can turn those bits into other films. CORLITH_TEST_SIMD=NAME
(a Highway target name such as AVX2 or SSE4) holds the kernels of this test
process to NAME before any test runs, through the test-only _simd_probe module,
so one machine shows what another would. It is a way to reproduce another
machine's results, not a setting of the engine. The header of pytest's output
names the instruction set the kernels dispatch to.

It also keeps the garbage collector from releasing thread-bound objects on a
thread a test starts (below).
"""
import gc
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_lookup import hold_simd, load_probe  # noqa: E402

_simd = {"widest": None, "narrowed": None}


# Structure, Architect, Group, SpecProvider and WeaverProvider stay on the thread
# that made them: one released on another thread is reported (a RuntimeError
# through sys.unraisablehook, which pytest turns into an error) and never
# destroyed. The tests make them on the main thread, and a test that keeps an
# exception it caught (`pytest.raises(...) as info`) holds its frame, and them,
# in a reference cycle that only the garbage collector frees. A collection runs
# on whichever thread triggers it (from Python 3.12 on, whichever thread first
# checks for pending work): inside a thread a later test starts, it would
# release them there. So a thread started from the main thread starts after a
# collection.
_start_thread = threading.Thread.start


def _start_after_collecting(self):
    if threading.current_thread() is threading.main_thread():
        gc.collect()
    _start_thread(self)


def pytest_collection_finish(session):
    # What lives once the tests are collected (modules, tables) lives to the end:
    # kept out of every later collection, a collection scans what the running test
    # made, and the one before each thread start costs next to nothing.
    gc.collect()
    gc.freeze()


def pytest_unconfigure(config):
    threading.Thread.start = _start_thread
    gc.unfreeze()


def pytest_configure(config):
    threading.Thread.start = _start_after_collecting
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
