"""Textbook coating problems run through `run_design`, each returned design
solved again by an independent thin-film solver (tmm) and set beside its closed
form or its reference figure.

- V-coat: two films (1.38 on 2.35) on glass 1.52 reach 0 % reflectance at 550 nm.
- Quarter-wave mirrors (H L H ... H, 2.35/1.46 on 1.52) of 5, 9 and 15 films:
  1 - R = 4 Y / (1 + Y)^2 at 550 nm, with Y = (nH / nL)^(N - 1) nH^2 / ns for N films.
- One MgF2 quarter-wave (1.38) on glass 1.52, 420-680 nm, with 2.35 seeds: the
  start's own maximum reflectance is about 1.9 % (at 420 nm); a needle run should leave it.
- Wide-band AR (1.46/2.35 on 1.52, Ru 0 within 1 %, 10 nm grid) over 400-900 and
  400-1000 nm from one 250 nm and one 500 nm low-index film (reference: 9 films,
  mean R 0.46 % and 0.64 % from the 500 nm start).

Run: PYTHONPATH=build/dev/python python3 examples/textbook_checks.py
"""
import time

import numpy as np
import tmm

from corlith._corlith import _smatrix as sm

N_GLASS, N_LOW, N_MGF2, N_HIGH = 1.52, 1.46, 1.38, 2.35


def film(name, n, d, wl, optimize=True, needle=True):
    return dict(name=name, nk=np.full(len(wl), n, np.complex128), d_nm=d, coherent=True, roughness=0.0,
                rough_type=0, inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0,
                optimize=optimize, needle=needle)


def spec_for(wl, curve, value, tol=0.01):
    spec = sm.MeritSpec()
    key = spec.add_key(0.0, curve)
    spec.add_target(key, wl, np.full(len(wl), value), np.full(len(wl), tol), "e", "linear", 1.0)
    return spec


def reflectance(rows, wl, n_substrate=N_GLASS):
    """R at normal incidence of the report's stack rows, by tmm."""
    n = [1.0] + [complex(f["nk"][0]) for f in rows] + [n_substrate]
    d = [np.inf] + [f["thickness"] for f in rows] + [np.inf]
    return np.array([tmm.coh_tmm("s", n, d, 0.0, w)["R"] for w in wl])


def design(start, wl, spec, seeds, **settings):
    t0 = time.perf_counter()
    report = sm.run_design([1.0] * len(wl), "air", [N_GLASS] * len(wl), "glass", start, {}, seeds, wl,
                           np.array([0.0]), spec, sm.PipelineConfig(**settings))
    return report, time.perf_counter() - t0


def quarter_wave(n, wl0=550.0):
    return wl0 / (4.0 * n)


def v_coat(top_nm, bottom_nm):
    wl = np.array([550.0])
    # Top (ambient side) first: MgF2 over the high-index film on the glass.
    start = [film("MgF2", N_MGF2, top_nm, wl), film("H", N_HIGH, bottom_nm, wl)]
    report, dt = design(start, wl, spec_for(wl, "Rs", 0.0), [], needles_per_cycle=0, max_macro_cycles=1)
    rows = report["stack"].films()
    r = reflectance(rows, wl)[0]
    return (f"V-coat 1.38/2.35 on 1.52 from {top_nm:.0f}/{bottom_nm:.0f} nm, R 550 nm", "0 % (129.3/11.7 nm)",
            f"{100 * r:.2e} % ({rows[0]['thickness']:.1f}/{rows[-1]['thickness']:.1f})", len(rows), report, dt)


def mirror(n_films):
    wl = np.array([550.0])
    start = [film("H" if i % 2 == 0 else "L", N_HIGH if i % 2 == 0 else N_LOW,
                  quarter_wave(N_HIGH if i % 2 == 0 else N_LOW), wl) for i in range(n_films)]
    y = (N_HIGH / N_LOW) ** (n_films - 1) * N_HIGH ** 2 / N_GLASS
    closed = 4.0 * y / (1.0 + y) ** 2
    report, dt = design(start, wl, spec_for(wl, "Rs", 1.0), [], needles_per_cycle=0, max_macro_cycles=1,
                        max_film_layers=n_films + 1)
    rows = report["stack"].films()
    r = reflectance(rows, wl)[0]
    return (f"QW mirror, {n_films} films, 1-R at 550 nm", f"{closed:.5f}", f"{1 - r:.5f}", len(rows), report, dt)


def single_mgf2():
    wl = np.arange(420.0, 681.0, 10.0)
    seeds = [("MgF2", "H", [N_HIGH] * len(wl)), ("H", "MgF2", [N_MGF2] * len(wl))]
    start = [film("MgF2", N_MGF2, quarter_wave(N_MGF2), wl)]
    start_r = reflectance([dict(nk=[N_MGF2], thickness=quarter_wave(N_MGF2))], np.arange(420.0, 681.0, 1.0))
    report, dt = design(start, wl, spec_for(wl, "Ru", 0.0), seeds)
    rows = report["stack"].films()
    r = reflectance(rows, np.arange(420.0, 681.0, 1.0))
    return ("AR from one MgF2 QW, max R 420-680 nm", f"start {100 * start_r.max():.2f} %, goal < 1 %",
            f"{100 * r.max():.3f} %", len(rows), report, dt)


def wide_band(stop, start_nm):
    wl = np.arange(400.0, stop + 1.0, 10.0)
    seeds = [("L", "H", [N_HIGH] * len(wl)), ("H", "L", [N_LOW] * len(wl))]
    report, dt = design([film("L", N_LOW, start_nm, wl)], wl, spec_for(wl, "Ru", 0.0), seeds)
    rows = report["stack"].films()
    r = reflectance(rows, np.arange(400.0, stop + 1.0, 1.0))
    reference = {900.0: "9 films, mean 0.46 %", 1000.0: "9 films, mean 0.64 %"}[stop]
    return (f"wide-band AR 400-{stop:.0f} nm from {start_nm:.0f} nm L, mean R", reference,
            f"mean {100 * r.mean():.3f} %, max {100 * r.max():.2f} %", len(rows), report, dt)


def main():
    rows = [v_coat(120.0, 15.0), v_coat(100.0, 20.0), mirror(5), mirror(9), mirror(15), single_mgf2()]
    for stop in (900.0, 1000.0):
        for start_nm in (250.0, 500.0):
            rows.append(wide_band(stop, start_nm))
    head = f"{'check':<56} {'closed form / reference':<26} {'run_design, by tmm':<30} {'films':>5}  " \
           f"{'termination':<24} {'s':>6}"
    print(head)
    print("-" * len(head))
    for name, closed, got, films, report, dt in rows:
        print(f"{name:<56} {closed:<26} {got:<30} {films:>5}  {report['termination']:<24} {dt:6.2f}")


if __name__ == "__main__":
    main()
