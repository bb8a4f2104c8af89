"""The engine's main job: designing a coating from targets.

A broadband anti-reflection coating for 420-680 nm at normal incidence on a BK7-like
glass, from two dispersive materials of the materials submodule: a Sellmeier SiO2 and
a high-index oxide (a Cauchy Ta2O5-like film). The needle run starts from one 250 nm
SiO2 layer, prints its progress after every macro cycle, then the final design and its
reflectance on a 1 nm grid, and the time the run took.
"""
import time

import numpy as np

import corlith._corlith as cc

sm, mt = cc._smatrix, cc._materials

design_wl = np.arange(420.0, 681.0, 5.0)
check_wl = np.arange(420.0, 681.0, 1.0)


def materials(wl):
    return {
        "SiO2": mt.sellmeier_nk(wl, 0.6961663, 0.004679148, 0.4079426, 0.01351206, 0.8974794, 97.934),
        "Ta2O5": mt.cauchy_nk(wl, 2.06, 0.025, 0.001),
        "BK7": mt.sellmeier_nk(wl, 1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 1.01046945, 103.560653),
    }


nk = materials(design_wl)


def film(name, thickness):
    return dict(name=name, nk=nk[name], d_nm=thickness, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True,
                needle=True)


# Reflectance 0 everywhere in the band, 0.5 % tolerance.
spec = sm.MeritSpec()
key = spec.add_key(0.0, "Rs")
spec.add_target(key, design_wl, np.zeros(design_wl.size), np.full(design_wl.size, 0.005), "e", "linear", 1.0)

# Needles of the other material go into each host.
seeds = [("SiO2", "Ta2O5", nk["Ta2O5"]), ("Ta2O5", "SiO2", nk["SiO2"])]
config = sm.PipelineConfig(max_film_layers=16, max_macro_cycles=30)


def progress(cycle, phase):
    print(f"cycle {cycle:2d}: merit {phase['mf_end']:10.5f}, {phase['layer_count']:2d} layers, "
          f"{phase['total_thickness_nm']:7.1f} nm")


print(f"corlith {cc.build_profile()} build: needle design of a 420-680 nm anti-reflection coating on BK7")
start = time.perf_counter()
report = sm.run_design(np.ones(design_wl.size, complex), "air", nk["BK7"], "BK7", [film("SiO2", 250.0)], {}, seeds,
                       design_wl, np.array([0.0]), spec, pipeline_config=config, callback=progress)
elapsed = time.perf_counter() - start

rows = report["stack"].films()
print(f"\nended: {report['termination']} after {len(report['phases'])} cycles, {elapsed:.3f} s")
print(f"{'layer':>5} {'material':>8} {'thickness/nm':>13}")
for i, f in enumerate(rows, 1):
    print(f"{i:5d} {f['material']:>8} {f['thickness']:13.2f}")

# The final design solved on a fine grid by the solver itself.
fine = materials(check_wl)
names = ["air"] + [f["material"] for f in rows] + ["BK7"]
table = {"air": np.ones(check_wl.size, complex), **fine}
indices = np.concatenate([table[n] for n in names])
thicknesses = np.array([0.0] + [f["thickness"] for f in rows] + [0.0])
solver = sm.Solver(check_wl, np.array([0.0]), indices, len(names), thicknesses=thicknesses)
R = solver.solve(sm.solver_rt_request("u"))["Rs"][0]
bare = ((1 - fine["BK7"].real) / (1 + fine["BK7"].real)) ** 2
print(f"\nreflectance over 420-680 nm (1 nm grid): max {100 * R.max():.3f} %, mean {100 * R.mean():.3f} % "
      f"(bare BK7: {100 * bare.mean():.2f} %)")
for lam in (420, 450, 500, 550, 600, 650, 680):
    print(f"  R({lam} nm) = {100 * R[lam - 420]:.3f} %")
