"""Time load_program against Python's json.loads of the same text.

The program holds a 1000-layer structure (object-form rows, every tenth with a
gradient), an architect block over it, and two tabulated materials with 10^4
n/k rows between them. Ours is the whole call from Python: parse, gate,
section readers, provider build and the result dictionary (freed again, as the
peer's dictionaries are); the peer is json.loads building dictionaries only.
Rounds alternate ours and the peer; each round reports the median of REPS calls.

    PYTHONPATH=build/dev/python python3 bench/documents.py
"""

import json
import statistics
import time

import numpy as np

LAYERS, TABLE_ROWS, REPS, ROUNDS = 1_000, 10_000, 30, 5


def make_program():
    half = TABLE_ROWS // 2
    wl = [300.0 + i * 0.12 for i in range(half)]
    materials = [
        {"name": "air", "model": "Konstant", "params": {"n": 1.0}},
        {"name": "H", "model": "TableMaterial",
         "n_data": {"wavelengths": wl, "values": [2.3 + 1e-5 * i for i in range(half)]},
         "k_data": {"wavelengths": wl, "values": [1e-4] * half}},
        {"name": "L", "model": "TableMaterial",
         "n_data": {"wavelengths": wl, "values": [1.46 - 1e-6 * i for i in range(half)]}},
        {"name": "sub", "model": "Konstant", "params": {"n": 1.52}},
    ]
    layers = [{"material_code": "air", "thickness_nm": 0, "layer_type": 0, "optimize": False}]
    for i in range(LAYERS - 2):
        row = {"material_code": "H" if i % 2 else "L", "thickness_nm": 100.0 + i * 0.013,
               "roughness_nm": 0.25 * (i % 4), "optimize": i % 3 != 0}
        if i % 10 == 0:
            row["gradient"] = {"material_a": "H", "material_b": "L",
                               "ema": {"Bruggeman": {"max_iter": 100, "tol": 1e-9}},
                               "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "shape": "Linear",
                               "sublayers": 8}
        layers.append(row)
    layers.append({"material_code": "sub", "thickness_nm": 0, "layer_type": 2, "coherent": False})
    return json.dumps({"kind": "program", "schema_version": 2, "name": "bench", "sections": {
        "materials": materials,
        "groups": [{"name": "H", "thick_factor": 1.01}, {"name": "L", "n_factor": 0.999}],
        "structures": [{"label": "stack", "layers": layers}],
        "architect": {"blocks": [{"structure": "stack", "kind": 0}]},
    }})


def median_time(call):
    call()
    times = []
    for _ in range(REPS):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    from corlith._corlith import _structure as st

    text = make_program()
    wavelengths = np.linspace(400.0, 800.0, 401)
    loaded = st.load_program(text, wavelengths)
    assert len(loaded["structures"]["stack"].layer_list) == LAYERS
    print(f"program: {len(text) / 1e6:.2f} MB, {LAYERS} layers, {TABLE_ROWS} table rows")
    ratios = []
    for rnd in range(ROUNDS):
        ours = median_time(lambda: st.load_program(text, wavelengths))
        peer = median_time(lambda: json.loads(text))
        ratios.append(peer / ours)
        print(f"round {rnd}: load_program {ours * 1e3:7.2f} ms   json.loads {peer * 1e3:7.2f} ms"
              f"   json.loads / ours {peer / ours:5.2f}")
    print(f"json.loads / ours: {min(ratios):.2f} .. {max(ratios):.2f}")


if __name__ == "__main__":
    main()
