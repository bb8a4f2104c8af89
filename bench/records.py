"""Time the design request reader against Python's json.loads of the same text.

The request holds 10^4 layer rows in object form (seven keys each, every tenth
row with a gradient), 10^3 group rows and a small library. Ours reads the text
straight into the DesignRequest record (C++ executable build/<dir>/records_bench,
built with -DCORLITH_TESTS=ON); the peer is json.loads building dictionaries only.
Rounds alternate ours and the peer; each round reports the median of REPS reads.

    python3 bench/records.py [build/dev]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROWS, GROUPS, REPS, ROUNDS = 10_000, 1_000, 30, 5


def make_request():
    layers = []
    for i in range(ROWS):
        row = {"material_code": "H" if i % 2 else "L", "thickness_nm": 100.0 + i * 0.013,
               "coherent": True, "roughness_nm": 0.25 * (i % 4), "optimize": i % 3 != 0,
               "needle": True, "layer_type": 1}
        if i % 10 == 0:
            row["gradient"] = {"material_a": "H", "material_b": "L",
                               "ema": {"Bruggeman": {"max_iter": 100, "tol": 1e-9}},
                               "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 8}
        layers.append(row)
    groups = [{"name": f"g{i}", "thick_factor": 1.0 + i * 1e-4, "error_mask": [1, 0, 0, 0, 0, 0],
               "thickness_error_params": {"abs_std_dev": 0.5, "rel_std_dev": 0.01}} for i in range(GROUPS)]
    return json.dumps({
        "structure": {"label": "bench", "layers": layers, "groups": groups},
        "library": [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
                    {"name": "L", "model": "Konstant", "params": {"n": 1.46}}],
        "contrast": {"H": "L", "L": "H"},
        "design": {"core": {"layers": layers[:100]}},
        "environments": [{"name": "e", "stack": [{"design": "core"}]}],
    })


def time_loads(text):
    json.loads(text)
    times = []
    for _ in range(REPS):
        t0 = time.perf_counter()
        json.loads(text)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
    exe = os.path.join(build, "records_bench")
    text = make_request()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        print(f"request: {len(text) / 1e6:.2f} MB, {ROWS} layer rows, {GROUPS} group rows")
        ours_all, peer_all = [], []
        for rnd in range(ROUNDS):
            out = subprocess.run([exe, path, str(REPS)], check=True, capture_output=True, text=True).stdout.split()
            ours, rows = float(out[0]), int(out[2])
            assert rows == ROWS
            peer = time_loads(text)
            ours_all.append(ours)
            peer_all.append(peer)
            print(f"round {rnd}: read_design_request {ours * 1e3:7.2f} ms   json.loads {peer * 1e3:7.2f} ms"
                  f"   json.loads / ours {peer / ours:5.2f}")
        ratios = [p / o for p, o in zip(peer_all, ours_all)]
        print(f"json.loads / ours: {min(ratios):.2f} .. {max(ratios):.2f}")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
