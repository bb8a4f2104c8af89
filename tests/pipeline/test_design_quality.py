"""Design runs reach what they were asked for: a long-pass edge filter designed
from one thick low-index layer and anti-reflection coatings from a thin start,
their final stacks solved by tmm on a fine grid."""
import numpy as np
import pytest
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


def reflectance(rows, nk_of, wl, glass):
    """Unpolarised R at normal incidence by tmm; nk_of(material) gives the index per wavelength of wl."""
    n = [[1.0] * wl.size] + [nk_of(f["material"]) for f in rows] + [glass]
    d = [np.inf] + [f["thickness"] for f in rows] + [np.inf]
    return np.array([tmm.coh_tmm("s", [c[i] for c in n], d, 0.0, w)["R"] for i, w in enumerate(wl)])


def ar_run(wl, glass, start, seeds):
    spec = m.MeritSpec()
    key = spec.add_key(0.0, "Ru")
    spec.add_target(key, wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    return m.run_design(np.ones(wl.size, np.complex128), "air", glass, "glass", start, {}, seeds, wl, np.array([0.0]),
                        spec)


def test_a_quarter_wave_on_glass_takes_a_seed_at_the_glass_face():
    # 1.38 on 1.52 with 2.35 seeds, 420-680 nm: in the refined quarter-wave the
    # needle value is negative only within a nanometre of the glass, short of
    # the scan grid's last depth; at the glass face a seed is a new film.
    wl = np.arange(420.0, 681.0, 10.0)
    n_mgf2 = 1.38
    report = ar_run(wl, np.full(wl.size, N_GLASS, np.complex128), [film("MgF2", n_mgf2, 550.0 / 4.0 / n_mgf2, wl.size)],
                    [("MgF2", "H", np.full(wl.size, N_HIGH, np.complex128)),
                     ("H", "MgF2", np.full(wl.size, n_mgf2, np.complex128))])
    first = report["phases"][0]["needle_results"][0]["insertion"]
    assert (first["film_idx"], first["material"]) == (0, "H")
    rows = report["stack"].films()
    assert len(rows) > 1
    fine = np.arange(420.0, 681.0, 1.0)
    R = reflectance(rows, lambda name: np.full(fine.size, n_mgf2 if name == "MgF2" else N_HIGH), fine,
                    np.full(fine.size, N_GLASS))
    assert R.max() < 0.01


@pytest.mark.parametrize("last_nm, mean_r_of_a_500_nm_start", [(900.0, 0.46), (1000.0, 0.64)])
def test_wide_band_ar_from_a_thin_start_grows_like_a_thick_one(last_nm, mean_r_of_a_500_nm_start):
    # The refinement takes the 250 nm start to a single quarter-wave, where no
    # needle and no first-order face value offers anything (the best single
    # film reflects 3.0 % on average); seeds tried on its outer faces lead on
    # to a design as good as the one a 500 nm start reaches.
    wl = np.arange(400.0, last_nm + 1.0, 10.0)
    nk = {"L": np.full(wl.size, N_LOW, np.complex128), "H": np.full(wl.size, N_HIGH, np.complex128)}
    report = ar_run(wl, np.full(wl.size, N_GLASS, np.complex128), [film("L", N_LOW, 250.0, wl.size)],
                    [("L", "H", nk["H"]), ("H", "L", nk["L"])])
    rows = report["stack"].films()
    assert len(rows) >= 5
    fine = np.arange(400.0, last_nm + 1.0, 1.0)
    R = reflectance(rows, lambda name: np.full(fine.size, N_LOW if name == "L" else N_HIGH), fine,
                    np.full(fine.size, N_GLASS))
    # Within a tenth of the 500 nm start's mean: a run's path, and so its
    # films, can differ between machines, to a design of similar merit.
    assert 100.0 * R.mean() <= 1.1 * mean_r_of_a_500_nm_start


@pytest.mark.parametrize("wl, n_low, start, curve, fine, min_films, mean_r", [
    # The first needle is refined to 1.94 nm, under the 2 nm clamp floor; the
    # clamp pass used to take it away, leaving a design worse than the cycle's
    # start, and the same needle went in again every cycle.
    (np.arange(400.0, 1601.0, 10.0), N_LOW, ("L", 250.0), "Ru", np.arange(400.0, 1601.0, 1.0), 8, 0.014),
    # The refinement thins the only film away: the bare substrate's one face
    # still takes seeds.
    (np.arange(400.0, 1001.0, 10.0), N_LOW, ("H", 60.0), "Ru", np.arange(400.0, 1001.0, 1.0), 1, 0.008),
    # The V-coat 1.38 | 2.35 on glass has a zero at 550 nm.
    (np.array([550.0]), 1.38, ("H", 50.0), "Rs", np.array([550.0]), 1, 1e-4),
], ids=["ar-400-1600-from-250-nm-L", "ar-400-1000-from-60-nm-H", "v-coat-from-50-nm-H"])
def test_runs_neither_lose_a_thin_needle_nor_end_on_bare_glass(wl, n_low, start, curve, fine, min_films, mean_r):
    index = {"L": n_low, "H": N_HIGH}
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, curve), wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    seeds = [("L", "H", np.full(wl.size, N_HIGH, np.complex128)), ("H", "L", np.full(wl.size, n_low, np.complex128))]
    material, d = start
    report = m.run_design(np.ones(wl.size, np.complex128), "air", np.full(wl.size, N_GLASS, np.complex128), "glass",
                          [film(material, index[material], d, wl.size)], {}, seeds, wl, np.array([0.0]), spec)
    rows = report["stack"].films()
    assert len(rows) >= min_films
    R = reflectance(rows, lambda name: np.full(fine.size, index[name]), fine, np.full(fine.size, N_GLASS))
    assert R.mean() <= mean_r
