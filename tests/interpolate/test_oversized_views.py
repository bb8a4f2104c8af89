"""x and y are copied into the interpolator: a view standing for more values than
memory holds is refused before the copy is allocated."""
import os
import subprocess
import sys

# A child whose address space is capped 4 GiB above its start (under
# AddressSanitizer, whose shadow memory defeats that cap, its own RSS limit does
# the job), so that a copy that does start cannot take the machine with it.
CHILD = r"""
import os, resource
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 30), resource.RLIM_INFINITY))
import numpy as np
from numpy.lib.stride_tricks import as_strided
from corlith._corlith import _interpolate as ip

def huge(shape):
    return as_strided(np.zeros(1), shape, (0,) * len(shape))  # 2^40 values over one

for x, y in [(huge((2**40,)), np.zeros(3)), (np.arange(3.0), huge((2**40,))),
             (np.arange(3.0), huge((2**20, 2**20)))]:
    try:
        ip.UniInterpolator(x, y)
        print("built")
    except MemoryError as e:
        print("MemoryError", e)
"""

NEED = " values need more memory than this machine has"


def test_huge_views_are_refused_naming_the_argument():
    env = dict(os.environ)
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=4000"
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines() == [
        "MemoryError argument 'x': 1099511627776" + NEED,
        "MemoryError argument 'y': 1099511627776" + NEED,
        "MemoryError argument 'y': 1099511627776" + NEED,
    ]
