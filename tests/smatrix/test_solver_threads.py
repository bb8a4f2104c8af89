"""Threading: results independent of the thread count, and the interpreter lock
released while a solve runs."""

import os
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from corlith._corlith import _smatrix as sm

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import CHILD_SIMD  # noqa: E402

# Builds a stack big enough to go to the thread pool, solves it in all three
# coherence modes for every observable and prints a digest of the result bytes.
DIGEST_SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    from corlith._corlith import _smatrix as sm

    rng = np.random.default_rng(42)
    L = 24
    n = np.concatenate([[1.0], 1.3 + 1.1 * rng.random(L - 2) + 0.01j * rng.random(L - 2), [1.52 + 0.001j]])
    d = np.concatenate([[0.0], 5.0 + 300.0 * rng.random(L - 2), [0.0]])
    d[[5, 14]] = 3000.0
    flags = np.zeros(L, np.int32)
    flags[[5, 14]] = 1
    rt = rng.integers(0, 6, L).astype(np.int32)
    rv = 2.0 * rng.random(L)
    wl = np.linspace(350.0, 1200.0, 157)
    ang = np.linspace(0.0, 85.0, 23)
    h = hashlib.sha256()
    for mode in (0, 1, 2):
        s = sm.Solver(wl, ang, n, L, thicknesses=d, incoherent_flags=flags, roughness_types=rt,
                      roughness_values=rv, coherence_mode=mode)
        for key, value in s.solve((1 << 51) - 1).items():
            h.update(key.encode())
            h.update(np.ascontiguousarray(value).tobytes())
    print(h.hexdigest())
""")


def run_digest(prefix=()):
    # Held to the test process's instruction set: the kernels' last bits differ
    # between sets, and the thread count must not change them on any of them.
    out = subprocess.run([*prefix, sys.executable, "-c", CHILD_SIMD + DIGEST_SCRIPT], capture_output=True,
                         text=True, env=dict(os.environ), check=True)
    return out.stdout.strip()


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset to pin one CPU")
def test_one_thread_and_all_threads_give_identical_bits():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("only one CPU available")
    # Pinned to one CPU, the pool runs a single worker; unpinned it uses all.
    single = run_digest(("taskset", "-c", "0"))
    assert single and single == run_digest()


def test_solve_releases_the_interpreter_lock():
    rng = np.random.default_rng(3)
    L = 60
    n = np.concatenate([[1.0], 1.4 + rng.random(L - 2), [1.52]]).astype(complex)
    d = np.concatenate([[0.0], 50.0 + 100.0 * rng.random(L - 2), [0.0]])
    s = sm.Solver(np.linspace(400.0, 900.0, 4000), np.linspace(0.0, 60.0, 40), n, L, thicknesses=d)
    started, finished = threading.Event(), threading.Event()

    def work():
        started.set()
        s.solve(sm.solver_rt_request("u"))
        finished.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    ticks = 0
    while not finished.is_set():
        ticks += 1
    worker.join()
    # With the lock held for the whole solve this loop could not run at all.
    assert ticks > 1000


def test_concurrent_solves_on_one_instance():
    n = np.array([1.0, 2.0 + 0.01j, 1.46, 1.52])
    s = sm.Solver(np.linspace(400.0, 800.0, 300), np.linspace(0.0, 70.0, 30), n, 4,
                  thicknesses=np.array([0.0, 80.0, 120.0, 0.0]))
    req = sm.solver_rt_request("u") | sm.NEEDS_CROSS
    expected = s.solve(req)
    results = [None] * 4

    def work(i):
        results[i] = s.solve(req)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert all(np.array_equal(r[k], expected[k]) for k in expected)
