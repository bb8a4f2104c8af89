"""Requests whose size comes from the caller (the length of a sequence argument,
a grid, rows times targets, a repeat count, a scan step) and cannot fit in memory are refused with
MemoryError naming what was asked, before anything of that size is allocated;
arrays are read in place, so a huge array that needs no copy costs nothing."""
import os
import re
import subprocess
import sys

# Runs in a child whose address space is capped 3 GiB above its start (under
# AddressSanitizer, whose shadow memory defeats that cap, its own RSS limit does
# the job); prints each call's outcome and the growth of the child's peak memory.
CHILD = r"""
import os, resource
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (3 << 30), resource.RLIM_INFINITY))
import numpy as np
from numpy.lib.stride_tricks import as_strided
import corlith._corlith as c
st, m = c._structure, c._smatrix

def huge(dtype, n=2**40):
    # n elements over one: nothing but the view exists
    return as_strided(np.zeros(1, dtype), (n,), (0,))

class Claims:
    # a sequence whose len() is far beyond memory; iterating it gives two items
    def __len__(self):
        return 2**40
    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        return 1.0

WL = np.array([500.0, 600.0])
def film(d=100.0):
    return dict(name="L", nk=np.full(2, 1.46, complex), d_nm=d, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
spec = m.MeritSpec()
spec.add_target(spec.add_key(0.0, "Rs"), WL, np.zeros(2), np.full(2, 0.01), "e", "linear", 1.0)
seeds = [("L", "H", [2.35, 2.35])]

def architect(repeat):
    s = st.Structure([st.Layer(0.0, "air", layer_type=0), st.Layer(100.0, "H"), st.Layer(0.0, "glass", layer_type=2)])
    a = st.Architect(st.DictProvider({"air": np.ones(2, complex), "H": np.full(2, 2.0, complex),
                                      "glass": np.full(2, 1.5, complex)}, WL))
    a.add_structure(s, repeat=repeat)
    return a

# Candidate depths between the count the scan took per depth before (48 bytes)
# and what a needle step holds per depth (72): within memory by the first, not
# by the second.
phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
depths = phys // 60
scan_step = 250.0 / (depths + 1)

calls = [
    lambda: st.grids_equal(huge(float), [0.0]),
    lambda: st.grids_equal([0.0], huge(np.float32)),
    lambda: st.grids_equal(Claims(), [0.0]),
    lambda: st.assert_provider_grid(huge(float), huge(float, 2**40 - 1), "grid"),
    lambda: st.assert_provider_grid(huge(np.int64), [0.0], "grid"),
    lambda: m.rotate_rows(huge(complex), [1.0]),
    lambda: m.rotate_rows([1.0], huge(np.complex64)),
    lambda: m.assemble_design(huge(complex), "air", [1.52] * 2, "glass", [film()], {}, [], WL),
    lambda: m.run_design([1.0] * 2, "air", huge(float), "glass", [film()], {}, seeds, WL, np.array([0.0]), spec),
    lambda: m.run_design([1.0] * 2, "air", [1.52] * 2, "glass", [film()], {}, [("L", "H", Claims())], WL,
                         np.array([0.0]), spec),
    lambda: m.build_needle_targets(spec, np.linspace(0.0, 80.0, 10**5), np.linspace(400.0, 800.0, 10**6)),
    lambda: m.Solver(np.linspace(400.0, 800.0, 10**5), np.linspace(0.0, 80.0, 10**6),
                     np.tile([1.0 + 0j, 1.5 + 0j], 10**5), 2).solve(m.solver_rt_request("u")),
    lambda: c._interpolate.UniInterpolator(np.array([0.0, 1.0]), np.zeros((10**5, 2)))(np.zeros(10**6)),
    lambda: architect(3 * 10**8).solver_inputs(),
    lambda: architect(3 * 10**8).total_sub_layers(),
    lambda: m.run_design([1.0] * 2, "air", [1.52] * 2, "glass", [film(250.0)], {}, seeds, WL, np.array([0.0]), spec,
                         pipeline_config=m.PipelineConfig(max_macro_cycles=1),
                         needle_config=m.NeedleCycleConfig(scan_step_nm=scan_step)),
]
start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for call in calls:
    try:
        print("returned", repr(call()))
    except (ValueError, MemoryError) as e:
        print(type(e).__name__, e)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start) // 1024)
"""

NEED = " need more memory than this machine has"


def test_oversized_requests_are_refused_before_allocating():
    env = dict(os.environ)
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=3000"
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    *outcomes, grown_mb = proc.stdout.split("\n")[:-1]
    outcomes = [re.sub(r"scan_step_nm = \S+ is too small: \d+", "scan_step_nm = S is too small: N", o) for o in outcomes]
    assert outcomes == [
        # a float64 array is compared in place: lengths differ, nothing is copied
        "returned False",
        # any other sequence is read item by item, its length checked first
        "MemoryError argument 'b': 1099511627776 items" + NEED,
        "MemoryError argument 'a': 1099511627776 items" + NEED,
        "ValueError grid: provider grid does not match the solver grid (1099511627776 points vs 1099511627775); "
        "resample the material data onto the solver wavelengths first.",
        "MemoryError argument 'grid': 1099511627776 items" + NEED,
        "MemoryError rotate_rows: 1099511627776 values" + NEED,
        "MemoryError argument 'rot': 1099511627776 items" + NEED,
        "MemoryError argument 'ambient_nk': 1099511627776 items" + NEED,
        "MemoryError argument 'substrate_nk': 1099511627776 items" + NEED,
        "MemoryError a sequence: 1099511627776 items" + NEED,
        "MemoryError needle targets of 100000 angles x 1000000 wavelengths: 100000000000 grid points" + NEED,
        "MemoryError solve of 1000000 angles x 100000 wavelengths: 100000000000 grid points" + NEED,
        "MemoryError UniInterpolator: 1000000 targets: 100000 rows" + NEED,
        "MemoryError Corlith_Architect: 900000000 logical layers" + NEED,
        # the count of a chain too large to expand comes from its layers
        "returned 900000000",
        "MemoryError scan_step_nm = S is too small: N candidate depths" + NEED,
    ]
    assert int(grown_mb) < 100
