"""The needle step's needle value is the slope of the merit for a thin seed,
for demands on either polarisation and on unpolarised curves, off normal
incidence; checked against tmm."""
import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

WL = np.arange(420.0, 681.0, 20.0)
N_LOW, N_HIGH, N_GLASS = 1.46 + 0.01j, 2.35, 1.52  # a weakly absorbing host, so that A demands have a slope
FILM_NM, TOL, ANGLE = 250.0, 0.01, 45.0


def merit(curve, target, layers):
    n = [1.0] + [nk for nk, _ in layers] + [N_GLASS]
    d = [np.inf] + [t for _, t in layers] + [np.inf]
    total = 0.0
    for w in WL:
        s, p = (tmm.coh_tmm(pol, n, d, np.radians(ANGLE), w) for pol in "sp")
        value = {}
        for q in "RT":
            value[q + "s"], value[q + "p"], value[q + "u"] = s[q], p[q], 0.5 * (s[q] + p[q])
        for pol in "spu":
            value["A" + pol] = 1.0 - value["R" + pol] - value["T" + pol]
        total += ((value[curve] - target) / TOL) ** 2
    return total


@pytest.mark.parametrize("curve, target", [("Rs", 0.0), ("Rp", 0.0), ("Ru", 0.0), ("Ts", 1.0), ("Tp", 1.0),
                                           ("Tu", 1.0), ("As", 0.0), ("Ap", 0.0), ("Au", 0.0)])
def test_needle_value_is_the_merit_slope_of_a_thin_seed_at_45_degrees(curve, target):
    spec = m.MeritSpec()
    key = spec.add_key(ANGLE, curve)
    spec.add_target(key, WL, np.full(WL.size, target), np.full(WL.size, TOL), "e", "linear", 1.0)
    # A pinned film: the refinement leaves it as it is, so the scan sees the start.
    host = dict(name="L", nk=np.full(WL.size, N_LOW), d_nm=FILM_NM, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=False,
                needle=True)
    report = m.run_design(np.ones(WL.size, np.complex128), "air", np.full(WL.size, N_GLASS + 0j), "glass", [host],
                          {}, [("L", "H", [N_HIGH] * WL.size)], WL, np.array([ANGLE]), spec,
                          pipeline_config=m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=1))
    step = report["phases"][0]["needle_results"][0]
    z = step["insertion"]["depth_into_layer_nm"]
    seed = 1e-3
    slope = (merit(curve, target, [(N_LOW, z), (N_HIGH, seed), (N_LOW, FILM_NM - z)])
             - merit(curve, target, [(N_LOW, FILM_NM)])) / seed
    assert step["best_p"] == pytest.approx(slope, rel=2e-3)
