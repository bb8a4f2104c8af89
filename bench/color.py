"""Times XYZ -> Lab, Lab -> sRGB and delta E 2000 on 10^3 and 10^6 rows against
colour-science, in one run, and prints the speed-up ratios.

    PYTHONPATH=build/<dir>/python python3 bench/color.py
"""
import time
import warnings

import numpy as np

from corlith._corlith import _color as C

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour
    from colour.models.rgb.transfer_functions import eotf_inverse_sRGB

D65_XY = colour.XYZ_to_xy(np.array(C.REF_WHITE_D65))
XYZ_TO_RGB_M = np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]])


def colour_lab_to_srgb(lab):
    # the same pipeline as ours: D65 Lab -> XYZ -> four-digit matrix -> clip -> encode
    linear = colour.Lab_to_XYZ(lab, D65_XY) @ XYZ_TO_RGB_M.T
    return eotf_inverse_sRGB(np.clip(linear, 0, 1))


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(1)
    rows = []
    for n in (10**3, 10**6):
        repeat = 20 if n <= 10**3 else 3
        xyz = rng.uniform(0.01, 1.0, (n, 3))
        lab = np.column_stack([rng.uniform(0, 100, n), rng.uniform(-80, 80, n), rng.uniform(-80, 80, n)])
        lab2 = lab + rng.normal(0, 5, (n, 3))
        cases = [
            ("XYZ_to_Lab", lambda: C.XYZ_to_Lab(xyz), lambda: colour.XYZ_to_Lab(xyz, D65_XY)),
            ("Lab_to_sRGB", lambda: C.Lab_to_sRGB(lab), lambda: colour_lab_to_srgb(lab)),
            ("delta_E_CIE2000", lambda: C.delta_E_CIE2000(lab, lab2), lambda: colour.delta_E(lab, lab2, "CIE 2000")),
        ]
        for name, ours, ref in cases:
            ours()
            ref()
            t_ours, t_ref = best_of(ours, repeat), best_of(ref, repeat)
            rows.append((name, n, t_ours, t_ref))
    print(f"{'operation':<16} {'rows':>9} {'corlith (ms)':>13} {'colour (ms)':>12} {'ratio':>8}")
    for name, n, t_ours, t_ref in rows:
        print(f"{name:<16} {n:>9} {t_ours * 1e3:>13.3f} {t_ref * 1e3:>12.3f} {t_ref / t_ours:>7.1f}x")


if __name__ == "__main__":
    main()
