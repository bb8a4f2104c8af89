"""Prints the instruction sets, narrower than this machine's widest, that
scripts/test runs the suite under again: the widest of each narrower vector
width the lane kernels dispatch to here, at most two (AVX2 and SSE4 on an
AVX-512 machine, SSE4 on an AVX2 one, NEON on an SVE one). Reads them from the
test-only _simd_probe module of the build the installed extension came from.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from probe_lookup import load_probe  # noqa: E402

# Vector width in bits by Highway target name; a scalable one (SVE) has a class of its own.
WIDTH = {"AVX3_SPR": 512, "AVX3_ZEN4": 512, "AVX3_DL": 512, "AVX3": 512, "AVX2": 256, "SVE_256": 256,
         "WASM_EMU256": 256, "SSE4": 128, "SSSE3": 128, "SSE2": 128, "NEON": 128, "SVE2_128": 128,
         "PPC8": 128, "WASM": 128, "EMU128": 128, "SCALAR": 64}

probe, why = load_probe("_simd_probe")
if probe is None:
    sys.exit(f"narrower_simd: {why}")
targets = probe.targets()
seen = {WIDTH.get(targets[0], targets[0])}
picked = []
for name in targets[1:]:
    width = WIDTH.get(name, name)
    if width not in seen and name not in ("EMU128", "SCALAR"):
        seen.add(width)
        picked.append(name)
print(" ".join(picked[:2]))
