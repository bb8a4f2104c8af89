"""Optical gain (Im(n) < 0) is refused where an index enters the synthesis side,
naming the row and the wavelength index, with the explanation the solver gives
for the same refusal. The solver would otherwise never see the gain film: a
design of air | gain 1.8-0.05i 400 nm | 1.46 100 nm | 1.52 was scored as
neither the gain nor the lossy stack (tmm disagrees with both)."""
import json

import numpy as np
import pytest

from corlith._corlith import _smatrix as m
from corlith._corlith import _structure as st

WL = np.arange(420.0, 681.0, 20.0)  # 14 wavelengths
GAIN = 1.8 - 0.05j


def solver_explanation():
    with pytest.raises(ValueError) as exc:
        m.Solver(WL[:1], np.array([0.0]), np.array([1.0, GAIN, 1.52]), 3)
    head, sep, explanation = str(exc.value).partition("are negative). ")
    assert head.startswith("Solver: layer 1 has Im(n) = -0.05") and sep
    return explanation


def film(name, n, d):
    return dict(name=name, nk=np.full(len(WL), n, np.complex128), d_nm=d, coherent=True, roughness=0.0,
                rough_type=0, inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0,
                optimize=True, needle=True)


def rs_spec():
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Rs"), WL, np.zeros(len(WL)), np.full(len(WL), 0.01), "e", "linear", 1.0)
    return spec


FILMS = [film("gain", GAIN, 400.0), film("L", 1.46, 100.0)]
AIR, GLASS = [1.0] * len(WL), [1.52] * len(WL)
SEEDS = [("L", "H", [2.35] * len(WL))]


def run(ambient=AIR, substrate=GLASS, films=FILMS, seeds=SEEDS):
    return m.run_design(ambient, "air", substrate, "glass", films, {}, seeds, WL, np.array([0.0]), rs_spec())


def assemble(films=FILMS, seeds=SEEDS, substrate=GLASS):
    return m.assemble_design(AIR, "air", substrate, "glass", films, {}, seeds, WL)


def request(substrate_k=0.0, seed_k=0.0):
    # A request's library evaluates to the indices of its environments and seeds.
    library = [{"name": "H", "model": "Konstant", "params": {"n": 2.35, "k": seed_k}},
               {"name": "L", "model": "Konstant", "params": {"n": 1.46}},
               {"name": "glass", "code": "G", "model": "Konstant", "params": {"n": 1.52, "k": substrate_k}}]
    layers = [{"material_code": "L", "thickness_nm": 100},
              {"material_code": "G", "thickness_nm": 0, "layer_type": 2}]
    return json.dumps({"library": library, "structure": {"label": "", "layers": layers}, "contrast": {"L": "H"}})


def run_request(substrate_k=0.0, seed_k=0.0):
    return m.run_design_environments(request(substrate_k, seed_k), WL, np.array([0.0]), rs_spec())


# assemble_design and design_from_config hand back a gain substrate or seed
# (they only assemble); a NeedlePipeline built from them would solve it in
# every run, so its constructor refuses it and no cycle ever runs.
def pipeline(stack_and_contrast):
    stack, contrast = stack_and_contrast
    return m.NeedlePipeline(stack, rs_spec(), np.array([0.0]), WL, contrast)


def gain_at(index):
    nk = np.full(len(WL), 1.8 + 0j)
    nk[index] = GAIN
    return nk


ALL = f"at wavelength index 0 ({len(WL)} of {len(WL)} wavelengths)"


@pytest.mark.parametrize("call, row", [
    (lambda: m.LayerSpec("gain", np.full(len(WL), GAIN), 400.0), f'LayerSpec "gain" has Im(n) = -0.05 {ALL}'),
    (lambda: m.LayerSpec("gain", gain_at(5), 400.0),
     f'LayerSpec "gain" has Im(n) = -0.05 at wavelength index 5 (1 of {len(WL)} wavelengths)'),
    (run, f'film "gain" has Im(n) = -0.05 {ALL}'),
    (assemble, f'film "gain" has Im(n) = -0.05 {ALL}'),
    (lambda: run(films=FILMS[1:], seeds=[("L", "gain", [GAIN] * len(WL))]),
     f"contrast 'L': seed 'gain' has Im(n) = -0.05 {ALL}"),
    (lambda: run(films=FILMS[1:], substrate=[1.52 - 0.01j] * len(WL)),
     f"substrate ('glass') has Im(n) = -0.01 {ALL}"),
    # not an absorbing ambient whose absorption is dropped with a warning
    (lambda: run(films=FILMS[1:], ambient=list(gain_at(0))),
     f"ambient ('air') has Im(n) = -0.05 at wavelength index 0 (1 of {len(WL)} wavelengths)"),
    (lambda: m.DesignStack.from_design(m.LayerSpec("air", np.ones(len(WL), complex), 0.0),
                                       m.LayerSpec("glass", np.full(len(WL), 1.52 + 0j), 0.0),
                                       [st.Layer(400.0, "gain")], {"gain": np.full(len(WL), GAIN)}, {}, WL),
     f"film 0 ('gain') has Im(n) = -0.05 {ALL}"),
    # assemble_design keeps a gain substrate (its stack may be kept for other
    # uses); solving the stack refuses it
    (lambda: m.SmatrixContext(rs_spec(), np.array([0.0]), WL).evaluate_merit(
        m.assemble_design(AIR, "air", [1.52 - 0.01j] * len(WL), "glass", FILMS[1:], {}, SEEDS, WL)[0]),
     f"substrate ('glass') has Im(n) = -0.01 {ALL}"),
    (lambda: run_request(substrate_k=-0.01), f"substrate ('sub') has Im(n) = -0.01 {ALL}"),
    (lambda: run_request(seed_k=-0.05), f"contrast 'L': seed 'L_seed' has Im(n) = -0.05 {ALL}"),
    (lambda: pipeline(assemble(FILMS[1:], substrate=[1.8 - 0.05j] * len(WL))),
     f"substrate ('glass') has Im(n) = -0.05 {ALL}"),
    (lambda: pipeline(assemble(FILMS[1:], [("L", "H", gain_at(3))])),
     f"contrast 'L': seed 'H' has Im(n) = -0.05 at wavelength index 3 (1 of {len(WL)} wavelengths)"),
    (lambda: pipeline(m.DesignStack.design_from_config(request(substrate_k=-0.01), WL)),
     f"substrate ('sub') has Im(n) = -0.01 {ALL}"),
    (lambda: pipeline(m.DesignStack.design_from_config(request(seed_k=-0.05), WL)),
     f"contrast 'L': seed 'L_seed' has Im(n) = -0.05 {ALL}"),
], ids=["LayerSpec", "LayerSpec-one-wavelength", "run_design", "assemble_design", "seed", "substrate", "ambient",
        "from_design", "evaluate_merit", "request-substrate", "request-seed", "NeedlePipeline-substrate",
        "NeedlePipeline-seed", "NeedlePipeline-config-substrate", "NeedlePipeline-config-seed"])
def test_a_gain_index_is_refused_where_it_enters(call, row):
    with pytest.raises(ValueError) as exc:
        call()
    assert str(exc.value) == f"{row}. {solver_explanation()}"


def test_the_same_stack_with_loss_is_designed():
    lossy = [film("gain", GAIN.conjugate(), 400.0), film("L", 1.46, 100.0)]
    stack, _ = assemble(films=lossy)
    assert stack.film_count() == 2
