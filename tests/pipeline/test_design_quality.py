"""Design runs reach what they were asked for: a long-pass edge filter designed
from one thick low-index layer, its final stack solved by tmm on a fine grid."""
import numpy as np
import tmm

from corlith._corlith import _smatrix as m

N_LOW, N_HIGH, N_GLASS = 1.46, 2.35, 1.52


def film(name, n, d, nw):
    return dict(name=name, nk=np.full(nw, n, np.complex128), d_nm=d, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)


def transmittance(rows, wl):
    n = [1.0] + [complex(f["nk"][0]) for f in rows] + [N_GLASS]
    d = [np.inf] + [f["thickness"] for f in rows] + [np.inf]
    return np.array([tmm.coh_tmm("s", n, d, 0.0, w)["T"] for w in wl])


def test_long_pass_edge_filter_reaches_its_targets():
    # Block 400-470 nm, pass 540-700 nm, at normal incidence.
    wl = np.arange(400.0, 701.0, 10.0)
    stop, passing = wl <= 470.0, wl >= 540.0
    spec = m.MeritSpec()
    key = spec.add_key(0.0, "Ts")
    spec.add_target(key, wl[stop], np.zeros(stop.sum()), np.full(stop.sum(), 0.01), "e", "linear", 1.0)
    spec.add_target(key, wl[passing], np.ones(passing.sum()), np.full(passing.sum(), 0.01), "e", "linear", 1.0)
    seeds = [("L", "H", [N_HIGH] * wl.size), ("H", "L", [N_LOW] * wl.size)]
    report = m.run_design([1.0] * wl.size, "air", [N_GLASS] * wl.size, "glass", [film("L", N_LOW, 1000.0, wl.size)],
                          {}, seeds, wl, np.array([0.0]), spec, pipeline_config=m.PipelineConfig(max_macro_cycles=3))
    rows = report["stack"].films()
    assert len(rows) >= 10
    # Checked between and beyond the design samples.
    fine = np.arange(400.0, 701.0, 1.0)
    T = transmittance(rows, fine)
    assert T[fine <= 470.0].max() < 0.02
    assert T[fine >= 540.0].min() > 0.99
