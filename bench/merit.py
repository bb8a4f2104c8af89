"""Times the merit of 20 spectral targets and one colour demand (Lab, delta E
2000) over 2 angles x 1000 wavelengths against the same computation in NumPy
plus colour-science, in alternating rounds of one run, and prints the ratio.

    PYTHONPATH=build/<dir>/python python3 bench/merit.py
"""
import json
import math
import time
import warnings

import numpy as np

from corlith._corlith import _smatrix as m

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

ANGLES = np.array([0.0, 45.0])
WL = np.linspace(350.0, 1349.0, 1000)
CURVES = ["Rs", "Rp", "Ts", "Tp"]
KINDS = "eabrc"
CMFS = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
ILLUM = colour.SDS_ILLUMINANTS["D65"].copy().align(colour.SpectralShape(360, 830, 1))
LAB_REF = [55.0, 4.0, -12.0]


def make_case(rng):
    targets = []
    for i in range(20):
        n = int(rng.integers(100, 600))
        start = float(rng.uniform(350.0, 1349.0 - n))
        if i % 2:  # half on the simulated grid, half between its points
            wl = WL[int(start - 350):int(start - 350) + n].copy()
        else:
            wl = np.linspace(start, start + n - 1.5, n)
        targets.append({
            "wavelengths": wl.tolist(), "values": rng.uniform(0.05, 0.6, n).tolist(),
            "tolerances": rng.uniform(0.005, 0.02, n).tolist(), "angle": float(ANGLES[i % 2]),
            "polarization": "sp"[i % 2 // 1 if i % 4 < 2 else 0], "spectral": "RT"[i % 3 == 0],
            "kind": KINDS[i % 5], "normalization_mode": ["linear", "log", "auto"][i % 3],
            "band": (rng.uniform(0.0, 0.05, n).tolist() if i % 5 >= 3 else None), "weight": 1.0 + i / 10,
        })
    color = {"curve": "Ts", "angle": 0.0, "observer": "1931_2deg", "quantity": "Lab", "reference": LAB_REF,
             "distance": "DeltaE2000",
             "illuminant": {"wavelengths": ILLUM.wavelengths.tolist(), "values": ILLUM.values.tolist()}}
    rows = {c: rng.uniform(0.05, 0.6, ANGLES.size * WL.size) for c in CURVES}
    return {"spectral": targets, "color": [color]}, rows


# --- the same computation in NumPy and colour-science ------------------------------

def resolve(values, mode):
    v = np.asarray(values)
    if mode == "linear" or (mode != "log" and not (v.min() > 0 and v.max() / v.min() >= 100)):
        mean = abs(v.mean())
        s = mean if mean > 1e-9 * (v.max() - v.min()) else 0.5 * (v.max() - v.min())
        return "linear", 1.0 / s
    a = np.abs(np.log10(np.fmax(v, 1e-12)))
    return "log", 1.0 / a.mean()


def kind_value(kind, o, x, n):
    a = np.abs(o)
    if kind == "e":
        return o / x
    if kind == "a":
        return np.where(o < 0, o / x, 0.0)
    if kind == "b":
        return np.where(o > 0, o / x, 0.0)
    if kind == "r":
        half = np.where(n > 0, n, x)
        return np.where(a <= half, 0.0, (a - half) / x)
    inside = np.where(n > 0, o / np.where(n > 0, n, 1.0), o / x)
    return np.where((n > 0) & (a > n), np.sqrt(((a - n) / x) ** 2 + 1.0), inside)


def prepare_reference(doc):
    """The per-target constants a NumPy user computes once."""
    prepared = []
    for t in doc["spectral"]:
        v = np.array(t["values"])
        mode, f = resolve(v, t["normalization_mode"])
        band = np.zeros(v.size) if t["band"] is None else np.array(t["band"])
        if mode == "log":
            w = np.log10(v) * f
            band = np.where(band > 0, np.abs(np.log10(band + v) - np.log10(v)) * f, 0.0)
        else:
            w, band = v * f, band * f
        prepared.append(dict(wl=np.array(t["wavelengths"]), w=w, x=np.fmax(t["tolerances"], 1e-12), band=band,
                             mode=mode, f=f, kind=t["kind"], k=math.sqrt(t["weight"]),
                             curve=t["spectral"] + t["polarization"], a=int(np.argmin(np.abs(ANGLES - t["angle"])))))
    return prepared


def reference_merit(prepared, rows):
    nw = WL.size
    total = 0.0
    for t in prepared:
        run = rows[t["curve"]][t["a"] * nw:(t["a"] + 1) * nw]
        h = np.interp(t["wl"], WL, run)
        o = (np.log10(np.fmax(h, 1e-12)) if t["mode"] == "log" else h) * t["f"] - t["w"]
        total += float(np.sum((kind_value(t["kind"], o, t["x"], t["band"]) * t["k"]) ** 2))
    spectrum = colour.SpectralDistribution(rows["Ts"][:nw], WL)
    xyz = colour.sd_to_XYZ(spectrum, CMFS, ILLUM, method="Integration") / 100.0
    white = colour.sd_to_XYZ(colour.SpectralDistribution(np.ones(nw), WL), CMFS, ILLUM, method="Integration") / 100.0
    lab = colour.XYZ_to_Lab(xyz, colour.XYZ_to_xy(white))
    return total + float(colour.delta_E(lab, LAB_REF, method="CIE 2000")) ** 2


def main():
    rng = np.random.default_rng(5)
    doc, rows = make_case(rng)
    spec = m.compile_merit_spec(json.dumps(doc))
    sim = m.SimCurves(ANGLES, WL)
    for c, v in rows.items():
        sim.set_curve(c, v)
    prepared = prepare_reference(doc)
    ours = spec.merit(sim, 1e6)
    ref = reference_merit(prepared, rows)
    times_ours, times_ref = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(30):  # alternating rounds, one call each
            t0 = time.perf_counter()
            spec.merit(sim, 1e6)
            times_ours.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            reference_merit(prepared, rows)
            times_ref.append(time.perf_counter() - t0)
    t_ours, t_ref = np.median(times_ours), np.median(times_ref)
    print(f"merit: corlith {ours:.12g}  numpy+colour {ref:.12g}  (relative difference {abs(ours - ref) / ref:.1e})")
    print(f"{'operation':<40} {'corlith (us)':>13} {'numpy+colour (us)':>18} {'ratio':>8}")
    print(f"{'merit, 20 targets + 1 colour, 2x1000':<40} {t_ours * 1e6:>13.1f} {t_ref * 1e6:>18.1f} "
          f"{t_ref / t_ours:>7.1f}x")


if __name__ == "__main__":
    main()
