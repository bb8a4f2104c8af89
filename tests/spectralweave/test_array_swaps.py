"""The stores copy a caller's arrays before they let other threads run: a thread
that gives the arrays new buffers meanwhile (``ndarray.__setstate__`` frees the
old buffer) never makes a stored curve or target read freed memory."""
import os
import subprocess
import sys

import pytest

# Runs in a child, so that a read of freed memory (a crash in a release build,
# a report under the sanitizers) fails this test rather than the whole run.
# With forced thread switches off, the swapping thread runs exactly while a
# call has released the interpreter lock, and each of its swaps is whole:
# every value a call may read under the lock is the caller's original one.
CHILD = r"""
import sys, threading, time
import numpy as np
from corlith._corlith import _spectralweave as sw

which, n, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.setswitchinterval(1000.0)
grid = np.linspace(400.0, 800.0, n)
values = np.linspace(0.1, 0.9, n)
tols = np.full(n, 0.01)
band = np.full(n, 0.02)
originals = [a.copy() for a in (grid, values, tols, band)]
done = threading.Event()


def swap():
    pairs = list(zip((grid, values, tols, band), originals))
    for _ in range(10**6):
        if done.is_set():
            return
        junk = []
        for a, original in pairs:
            # The same values in a buffer of their own (an array unpickled from
            # bytes uses them in place); the previous buffer is freed.
            a.__setstate__((1, (n,), a.dtype, False, original.tobytes()))
            junk.append(np.full(n, -1.0))  # and likely written over
        del junk
        time.sleep(0)  # lets the calling thread take the lock back


def add(store, g, v, t, b):
    if which == "spectral":
        store.add_spectral_target(g, v, t, 0.0, "R", "s", "r", "linear", band=b)
    elif which == "angular":
        store.add_angular_target(550.0, g / 10.0, v, t, "R", "s", "r", "linear", band=b)
    else:
        store.set_data((0.0, "R", "s"), v, g)


def contents(store):
    if which in ("spectral", "angular"):
        return [{k: e[k].tolist() if hasattr(e[k], "tolist") else e[k] for k in sorted(e) if k != "uid"}
                for e in store.export_entries()]
    return [(f.wavelength.tolist(), f[(0.0, "R", "s")].tolist()) for f in store.frames]


def new_store():
    return {"collection": sw.OpticalCollection, "weaver": sw.OpticalWeaver}.get(which, sw.TargetWeaver)()


expected = new_store()
add(expected, *originals)
expected = contents(expected)
store = new_store()
thread = threading.Thread(target=swap)
thread.start()
refused = 0
try:
    for _ in range(calls):
        try:
            add(store, grid, values, tols, band)
        except ValueError:
            refused += 1
finally:
    done.set()
    thread.join()
got = contents(store)
if which in ("collection", "weaver"):
    assert got == expected, "a stored curve differs from the caller's values"
else:
    # one target per call, each as if stored from the original arrays (the
    # entries of an angular target come in no fixed order)
    by_angle = lambda e: e["angle"]
    assert sorted(got, key=by_angle) == sorted(expected * (calls - refused), key=by_angle), "a target differs"
print(refused)
"""


@pytest.mark.parametrize(
    "which, n, calls",
    [("collection", 10**6, 60), ("weaver", 10**6, 60), ("spectral", 2 * 10**5, 40), ("angular", 500, 40)],
)
def test_arrays_swapped_by_another_thread_are_stored_as_given(which, n, calls):
    proc = subprocess.run([sys.executable, "-c", CHILD, which, str(n), str(calls)], capture_output=True,
                          text=True, timeout=600, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip() == "0"  # nothing to refuse: every call saw the original arrays
