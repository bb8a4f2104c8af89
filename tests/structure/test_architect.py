"""Architect chains: solving the whole chain, baking, global layer indexing, state documents and refusals."""

import random
import re
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as sm
from corlith._corlith import _structure as st

RT = sm.solver_rt_request("u")
WL = np.linspace(420.0, 880.0, 9)
ANGLES = np.array([0.0, 30.0, 55.0])
NK = {"air": np.ones(len(WL), complex), "H": np.linspace(2.35, 2.2, len(WL)) + 0.004j,
      "L": np.full(len(WL), 1.46 + 0j), "M": np.linspace(1.7, 1.65, len(WL)) + 0.02j,
      "glass": np.full(len(WL), 1.52 + 0j)}


def L(d, m, **kw):
    return st.Layer(d, m, **kw)


def solve(sa):
    out, _ = st.solve_arrays_fn(sa, WL, ANGLES, RT)
    return out


def chain(blocks, provider=None):
    """blocks: list of (Structure, inverted, repeat, kind)."""
    a = st.Architect(provider)
    for s, inv, rep, kind in blocks:
        a.add_structure(s, inverted=inv, repeat=rep, kind=kind)
    return a


def flattened(blocks):
    out = []
    for s, inv, rep, _ in blocks:
        layers = s.layer_list
        out += (layers[::-1] if inv else layers) * rep
    return out


def coating_blocks():
    top = st.Structure([L(0, "air"), L(70.0, "H"), L(110.0, "L")])
    pair = st.Structure([L(55.0, "H"), L(95.0, "M"), L(30.0, "L")])
    bottom = st.Structure([L(120.0, "M"), L(0, "glass")])
    return [(top, False, 1, 0), (pair, False, 3, 1), (pair, True, 2, 1), (bottom, False, 1, 0)]


def test_chain_solve_equals_flattened_structure_bit_for_bit():
    provider = st.DictProvider(NK, WL)
    blocks = coating_blocks()
    a = chain(blocks, provider)
    sa = a.solver_inputs()
    flat = st.Structure(flattened(blocks), None, provider).solver_inputs()
    assert sa.n_rows == flat.n_rows == 3 + 3 * 3 + 2 * 3 + 2
    for field in ("thicknesses", "indices", "incoherent_flags", "rough_types", "rough_vals"):
        assert np.array_equal(getattr(sa, field), getattr(flat, field))
    ra, rf = solve(sa), solve(flat)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        assert np.array_equal(ra[key], rf[key])
    assert a.total_sub_layers() == sa.n_rows
    # solving changes nothing and repeats exactly
    assert np.array_equal(a.solver_inputs().indices, sa.indices)


def test_reversed_chain_of_inverted_blocks_shows_reciprocity():
    # Equal ambient and substrate, absorbing films: T is the same from both sides, R is not.
    provider = st.DictProvider(NK, WL)
    top = st.Structure([L(0, "air"), L(70.0, "H"), L(110.0, "M")])
    mid = st.Structure([L(55.0, "H"), L(95.0, "M"), L(30.0, "L")])
    bottom = st.Structure([L(80.0, "H"), L(0, "air")])
    forward = chain([(top, False, 1, 0), (mid, False, 2, 1), (bottom, False, 1, 0)], provider)
    backward = chain([(bottom, True, 1, 0), (mid, True, 2, 1), (top, True, 1, 0)], provider)
    rf, rb = solve(forward.solver_inputs()), solve(backward.solver_inputs())
    for key in ("Ts", "Tp"):
        np.testing.assert_allclose(rf[key], rb[key], rtol=0, atol=1e-12)
    assert np.max(np.abs(rf["Rs"] - rb["Rs"])) > 1e-4


def brute_force(spec):
    """spec: list of (structure id, inverted, repeat); structures: dict id -> list of tags."""
    return [(b, (len(layers) - 1 - o) if inv else o)
            for b, (sid, inv, rep, layers) in enumerate(spec) for _ in range(rep) for o in range(len(layers))]


@pytest.mark.parametrize("seed", range(6))
def test_global_indexing_matches_brute_force_flattening(seed):
    rng = random.Random(seed)
    tags = iter(range(1, 10_000))
    structures = [[float(next(tags)) for _ in range(rng.randint(0, 4))] for _ in range(3)]
    cells = [st.Structure([L(t, "H") for t in s]) for s in structures]
    spec = []
    a = st.Architect()
    for _ in range(rng.randint(1, 5)):
        sid, inv, rep = rng.randrange(3), rng.random() < 0.5, rng.randint(1, 3)
        a.add_structure(cells[sid], inverted=inv, repeat=rep, kind=1)
        spec.append((sid, inv, rep))

    def expected():
        full = [(sid, inv, rep, structures[sid]) for sid, inv, rep in spec]
        return full, brute_force(full)

    def check():
        full, flat = expected()
        assert a.global_layer_count() == len(flat)
        for g, (b, local) in enumerate(flat):
            assert a.map_global_index_to_layer(g) == (b, local)
            assert a.get_layer_at_global(g).thickness == full[b][3][local]
        with pytest.raises(ValueError) as e:
            a.map_global_index_to_layer(len(flat))
        assert str(e.value) == f"Global index {len(flat)} out of bounds (total logical layers: {len(flat)})"
        return flat

    for _ in range(4):
        flat = check()
        if not flat:
            break
        g = rng.randrange(len(flat))
        b, local = flat[g]
        sid = spec[b][0]
        op = rng.choice(["insert", "split", "duplicate", "remove"])
        t = float(next(tags))
        if op == "insert":
            a.insert_layer_at_global(g, L(t, "H"))
            structures[sid].insert(local, t)
        elif op == "split":
            d = structures[sid][local]
            a.split_layer_at_global(g, 0.25)
            structures[sid][local:local + 1] = [0.25 * d, (1 - 0.25) * d]
        elif op == "duplicate":
            a.duplicate_layer_at_global(g)
            structures[sid].insert(local, structures[sid][local])
        else:
            a.remove_layer_at_global(g)
            del structures[sid][local]
        assert [x.thickness for x in cells[sid].layer_list] == structures[sid]
    check()


def test_huge_repeat_count_is_mapped_arithmetically():
    a = st.Architect()
    s = st.Structure([L(1.0, "H"), L(2.0, "L"), L(3.0, "M")])
    a.add_structure(s, inverted=True, repeat=10**12, kind=1)
    a.add_structure(st.Structure([L(9.0, "H")]), kind=1)
    assert a.global_layer_count() == 3 * 10**12 + 1
    assert a.map_global_index_to_layer(3 * 10**12 - 1) == (0, 0)
    assert a.map_global_index_to_layer(3 * 10**12 - 3) == (0, 2)
    assert a.get_layer_at_global(3 * 10**12).thickness == 9.0
    a.add_structure(s, repeat=2**64 - 1, kind=1)
    with pytest.raises(ValueError, match="overflows"):
        a.global_layer_count()


def test_shared_cells_edits_and_clone():
    s = st.Structure([L(10.0, "H"), L(20.0, "L")])
    a = st.Architect()
    a.add_structure(s, kind=0)
    a.add_structure(s, repeat=3, kind=1)
    a.add_structure(s, kind=0)
    ids = [b[0] for b in a.blocks_info()]
    assert ids == [s.core_id()] * 3 and a.block_core_id(1) == s.core_id()
    a.insert_layer_at_global(3, L(5.0, "M"))  # lands in the shared cell: +5 logical layers
    assert a.global_layer_count() == 15 and len(s) == 3
    a.clone_structure(1)
    assert a.block_core_id(1) != s.core_id() and a.block_core_id(2) == s.core_id()
    s.append_layer(L(1.0, "H"))
    assert a.global_layer_count() == 4 + 9 + 4
    assert [u.core_id() for u in a.unique_structures()] == [s.core_id(), a.block_core_id(1)]
    assert a.prune_thin_layers(4.0) == 1  # the 1 nm layer of the cell two blocks hold, counted once
    assert len(s) == 3 and a.global_layer_count() == 3 + 9 + 3


def test_baking_keeps_the_optics_and_is_all_or_nothing():
    provider = st.DictProvider(NK, WL)
    gh = st.Group("H", thick_factor=1.04, thick_summand=1.5, n_factor=1.03, k_factor=2.0)
    gm = st.Group("M", thick_factor=0.97, n_factor=0.99)
    top = st.Structure([L(0, "air"), L(70.0, "H"), L(110.0, "M")], {"H": gh, "M": gm})
    mid = st.Structure([L(55.0, "H"), L(30.0, "L")], {"H": gh})
    bottom = st.Structure([L(95.0, "M"), L(0, "glass")], {"M": gm})
    a = chain([(top, False, 1, 0), (mid, True, 2, 1), (bottom, False, 1, 0)], provider)
    before = solve(a.solver_inputs())

    with pytest.raises(ValueError, match=r"run bake_materials\(\) first"):
        a.bake_films()  # the first structure can be folded, the n/k scaling refuses the pass
    assert [x.thickness for x in top.layer_list] == [0.0, 70.0, 110.0]

    names, shelf = a.bake_materials(WL)
    assert set(names) == {"H", "M"} and np.array_equal(shelf.grid, WL)
    assert a.materials is provider
    assert a.bake_films() == 4  # the layers whose material has a group
    with pytest.warns(UserWarning, match="overwriting the material provider"):
        a.materials = None  # None carries no provider
    with pytest.raises(ValueError, match="No material provider set."):
        a.solver_inputs()
    a.materials = shelf  # nothing carried: no warning
    for name in ("air", "L", "glass"):
        shelf.insert(name, NK[name])  # the untouched materials join the baked ones
    after = solve(a.solver_inputs())
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_allclose(after[key], before[key], rtol=0, atol=1e-12)


def test_failing_structure_in_the_middle_leaves_the_chain_unchanged():
    provider = st.DictProvider({k: v for k, v in NK.items() if k != "M"}, WL)
    first = st.Structure([L(0, "air"), L(70.0, "H")], {"H": st.Group("H", thick_factor=1.1, n_factor=1.2)})
    middle = st.Structure([L(50.0, "M")], {"M": st.Group("M", n_factor=1.1)})
    last = st.Structure([L(60.0, "H"), L(0, "glass")], {"H": st.Group("H", thick_factor=1.1, n_factor=1.2)})
    a = chain([(first, False, 1, 0), (middle, False, 1, 1), (last, False, 1, 0)], provider)
    state = a.get_state()
    with pytest.raises(ValueError):
        a.bake_materials(WL)  # M cannot be evaluated
    assert a.get_state() == state
    with pytest.raises(ValueError):
        a.bake_films()
    assert a.get_state() == state


def test_state_round_trip_shares_cells_again():
    g = st.Group("H", thick_factor=1.1)
    s = st.Structure([L(0, "air", layer_type=0), L(80.0, "H"), L(0, "glass", layer_type=2)], {"H": g})
    f = st.Structure([L(40.0, "L"), L(60.0, "H")], {"H": g})
    a = st.Architect()
    a.add_structure(s, label="front")
    a.add_structure(f, inverted=True, repeat=4, label="pairs", kind=1)
    a.add_structure(f, kind=1)
    a.add_structure(s, inverted=True, label="back")
    state = a.get_state()
    assert list(state) == ["blocks", "schema_version", "structures"] and len(state["structures"]) == 2
    assert state["blocks"][1] == {"inverted": True, "kind": 1, "label": "pairs", "repeat_count": 4,
                                  "structure_ref": 1}
    b = st.Architect.from_state(state)
    assert b.get_state() == state and b.materials is None
    ids = [x[0] for x in b.blocks_info()]
    assert ids[0] == ids[3] and ids[1] == ids[2] and ids[0] != s.core_id()
    assert st.Architect.from_state({"schema_version": 1, "structures": state["structures"],
                                    "blocks": [{"structure_ref": 1}]}).blocks_info()[0][1:] == (False, 1, "", 0)


STATE_CASES = [
    ({"blocks": []}, "Corlith_Architect: missing schema_version tag (malformed state)."),
    ({"schema_version": True, "blocks": []}, "Corlith_Architect: missing schema_version tag (malformed state)."),
    ({"schema_version": 0, "blocks": []},
     "Corlith_Architect: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."),
    ({"schema_version": 3, "blocks": []},
     "Corlith_Architect: schema_version 3 unsupported (this code reads up to 2); refusing a state written by a "
     "newer build - upgrade corlith to read it."),
    ({"schema_version": 2}, "Corlith_Architect: 'blocks' must be an array."),
    ({"schema_version": 2, "structures": {}, "blocks": []}, "Corlith_Architect: 'structures' must be an array."),
    ({"schema_version": 2, "blocks": [{}]}, "from_state: block 0 has out-of-range structure_ref 0."),
    ({"schema_version": 2, "blocks": ["x"]}, "from_state: block 0 has out-of-range structure_ref 0."),
]


@pytest.mark.parametrize("state, text", STATE_CASES)
def test_from_state_refusals(state, text):
    with pytest.raises(ValueError) as e:
        st.Architect.from_state(state)
    assert str(e.value) == text


@pytest.mark.parametrize("block, field", [
    ({"structure_ref": -1}, "structure_ref"), ({"structure_ref": 0.0}, "structure_ref"),
    ({"structure_ref": "0"}, "structure_ref"), ({"structure_ref": True}, "structure_ref"),
    ({"structure_ref": 2**70}, "structure_ref"),
    ({"repeat_count": -2}, "repeat_count"), ({"repeat_count": 2.0}, "repeat_count"),
    ({"repeat_count": None}, "repeat_count"),
])
def test_from_state_refuses_present_but_invalid_counts(block, field):
    one = st.Architect()
    one.add_structure(st.Structure([L(10.0, "H")]))
    state = one.get_state()
    state["blocks"] = [dict(state["blocks"][0]), {"structure_ref": 0, **block}]
    with pytest.raises(ValueError) as e:
        st.Architect.from_state(state)
    assert str(e.value).startswith(f"from_state: block 1 has an invalid {field} ")
    for bad, text in (({"kind": 2}, "BlockKind: invalid discriminant 2 (valid: 0, 1)."),
                      ({"repeat_count": 0}, "repeat_count must be >= 1")):
        state["blocks"][1] = {"structure_ref": 0, **bad}
        with pytest.raises(ValueError, match=re.escape(text)):
            st.Architect.from_state(state)


def test_refusal_texts():
    s = st.Structure([L(10.0, "H"), L(20.0, "L")])
    a = st.Architect()
    a.add_structure(s, kind=1)
    cases = [
        (lambda: a.add_structure(s, repeat=0), ValueError, "repeat_count must be >= 1"),
        (lambda: a.add_structure(s, kind=2), ValueError, "BlockKind: invalid discriminant 2 (valid: 0, 1)."),
        (lambda: a.add_structure(s, repeat=-1), OverflowError, None),
        (lambda: a.add_structure("s"), TypeError, "argument 'structure'"),
        (lambda: a.block_core_id(1), ValueError, "Block index out of range"),
        (lambda: a.clone_structure(5), ValueError, "Block index out of range"),
        (lambda: a.get_layer_at_global(2), ValueError, "Global index 2 out of bounds (total logical layers: 2)"),
        (lambda: a.split_layer_at_global(0, 1.5), ValueError, "split_layer_at_global: split_ratio must lie in "
                                                              "[0, 1], got 1.5."),
        (lambda: a.split_layer_at_global(0, float("nan")), ValueError, "split_layer_at_global: split_ratio"),
        (lambda: a.prune_thin_layers(float("nan")), ValueError, "prune_thin_layers: min_thickness"),
        (lambda: a.set_optimization_mask("H", [1, 0, 0, 0, 0, 0]), ValueError,
         "optimization_mask must have 7 entries."),
        (lambda: a.set_optimization_mask("H", [1, 0, 0, 0, 0, 0, 2]), ValueError,
         "set_optimization_mask: mask must be 7 binary entries (see OptMask)."),
        (lambda: a.set_optimization_mask("H", [1, 0, 0, 0, 0, 0, -1]), ValueError,
         "set_optimization_mask: mask must be 7 binary entries (see OptMask)."),
        (lambda: a.set_optimization_mask("X", [1] * 7), ValueError, "set_optimization_mask: unknown group 'X'."),
        (lambda: a.set_optimization_mask("X", "1111111"), TypeError, "argument 'mask'"),
        (lambda: a.solver_inputs(), ValueError, "No material provider set."),
        (lambda: a.error_inputs(rng=7), ValueError, "No material provider set."),
        (lambda: a.bake_materials(WL), ValueError, "No material provider set."),
        (lambda: a.map_solver_index_to_layer(0), ValueError, "No material provider set."),
        (lambda: a.bake_materials(np.array([])), ValueError, "bake_materials: wavelengths must be non-empty."),
        (lambda: a.bake_materials(WL[::2]), TypeError, "The given array is not contiguous or is misaligned."),
        (lambda: st.Architect.from_state([]), TypeError, "argument 'state'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        if text is not None:
            assert str(e.value).startswith(text), (text, str(e.value))
    assert len(a) == 1 and [x.thickness for x in s.layer_list] == [10.0, 20.0]
    assert a.total_sub_layers() == 2  # counted layer by layer without a provider


def test_findings_reported_and_raised_with_one_line_each():
    provider = st.DictProvider(NK, WL)
    films = st.Structure([L(10.0, "H")])
    a = chain([(films, False, 1, 1), (films, False, 1, 1)], provider)
    found = a.validate()
    assert found[:2] == ["Chain must start with a STACK block.", "Chain must end with a STACK block."]
    with pytest.raises(ValueError) as e:
        a.solver_inputs()
    assert str(e.value) == "Corlith_Architect invalid:\n" + "\n".join(f for f in found if not f.startswith("warning: "))
    assert st.Architect().validate() == ["Corlith_Architect chain is empty."]
    assert st.Architect().get_state() == {"blocks": [], "schema_version": 2, "structures": []}


def test_provider_carriage_and_overwrite_warning():
    p, q = st.DictProvider(NK, WL), st.DictProvider(NK, WL)
    s = st.Structure([L(10.0, "H")])
    a = st.Architect(p)
    a.add_structure(s)
    assert s.materials is p and a.materials is p
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        a.materials = p
        a.materials = q
    assert [str(x.message) for x in w] == [
        "Corlith_Architect: warning: overwriting the material provider; same names may now resolve differently."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            a.materials = p
    assert a.materials is q
    assert all(u.materials is None for u in a.unique_structures())


def test_optimization_entries_and_masks():
    h, l = st.Group("H"), st.Group("L")
    A = st.Structure([L(10.0, "H"), L(20.0, "L"), L(30.0, "M", optimize=False)], {"H": h, "L": l})
    B = st.Structure([L(40.0, "L"), L(50.0, "H")], {"L": l})
    a = st.Architect()
    for s in (A, B, A):
        a.add_structure(s, kind=1)
    assert a.optimization_entries() == [(0, 0), (0, 1), (1, 0), (1, 1)]
    a.set_optimization_mask("L", [0, 1, 1, 1, 1, 1, 1])
    assert l.optimization_mask == [0, 1, 1, 1, 1, 1, 1]
    assert a.optimization_entries() == [(0, 0), (1, 1)]
    assert [x.thickness for x in a.get_optimization_parameters()] == [10.0, 50.0]
    # A second, different group named L: the chain's groups no longer merge.
    B.insert_group("L", st.Group("L", thick_factor=2.0))
    for call in (a.optimization_entries, lambda: a.set_optimization_mask("H", [1] * 7)):
        with pytest.raises(ValueError, match="Group name 'L' defined differently in two structures"):
            call()
    assert a.carried_snapshot_unused() is None


def test_solver_index_maps_back_to_its_layer():
    provider = st.DictProvider(NK, WL)
    blocks = coating_blocks()
    a = chain(blocks, provider)
    n = a.solver_inputs().n_rows
    flat_pos = [a.map_global_index_to_layer(g) for g in range(a.global_layer_count())]
    assert [a.map_solver_index_to_layer(i) for i in range(n)] == flat_pos  # one row per layer here
    with pytest.raises(ValueError) as e:
        a.map_solver_index_to_layer(n)
    assert str(e.value) == f"Solver index {n} out of bounds."


def test_weaver_provider_serves_a_chain_like_a_dict_provider():
    from corlith._corlith import _spectralweave as sw

    w = sw.OpticalWeaver()
    for name, nk in NK.items():
        w.set_data((0.0, "n", name), np.ascontiguousarray(nk.real), WL)
        if np.any(nk.imag):
            w.set_data((0.0, "k", name), np.ascontiguousarray(nk.imag), WL)
    blocks = coating_blocks()
    woven = chain(blocks, st.WeaverProvider(w, WL)).solver_inputs()
    plain = chain(blocks, st.DictProvider(NK, WL)).solver_inputs()
    assert np.array_equal(woven.indices, plain.indices)
    seeded = chain(blocks, st.WeaverProvider(w, WL))
    assert np.array_equal(seeded.error_inputs(rng=7).thicknesses, seeded.error_inputs(rng=7).thicknesses)
    with pytest.raises(OverflowError):
        seeded.error_inputs(rng=-1)


def test_signatures():
    import inspect

    assert str(inspect.signature(st.Architect)) == "(materials=None)"
    assert str(inspect.signature(st.WeaverProvider)) == (
        "(weaver, target_wavelength, key_prefix=0.0, n_label='n', k_label='k', method='linear', robust=False, "
        "fh_d=3, strict=False)")
    assert str(inspect.signature(st.Architect.from_state)) == "(state, materials=None)"
    assert str(inspect.signature(st.Architect.split_layer_at_global)) == "(self, /, global_idx, split_ratio=0.5)"


def test_architect_is_bound_to_its_thread():
    import threading

    a = st.Architect()
    out = {}

    def other():
        try:
            len(a)
        except BaseException as e:  # the fault type derives from BaseException
            out["e"] = str(e)  # the text only: the exception would hold `a` in a cycle through its frames

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert "_corlith::structure::PyArchitect is unsendable, but sent to another thread" in out["e"]
