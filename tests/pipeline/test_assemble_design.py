"""assemble_design and the film inputs of the design runs: the assembled stack
and contrast map, the order of the checks, the film and gradient field errors
with their causes, and the copy of every film's index values."""
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as m
from corlith._corlith import _structure as st

WL = np.linspace(420.0, 680.0, 14)
N = len(WL)


def film(name, n, d, **kw):
    f = dict(name=name, nk=np.full(N, n, np.complex128), d_nm=d, coherent=True, roughness=0.0, rough_type=0,
             inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    f.update(kw)
    return f


def assemble(films, seeds=(), wl=WL, ambient=None, groups=None):
    return m.assemble_design(ambient or [1.0] * N, "air", [1.52] * N, "glass", films, {} if groups is None else groups, list(seeds), wl)


def gradient(**kw):
    g = dict(material_a="L", material_b="H", nk_b=[(2.35, 0.0)] * N, mode={"FixedSpan": {"f_start": 0.0,
             "f_end": 1.0}}, sublayers=4, ema="Bruggeman")
    g.update(kw)
    return g


def test_stack_and_contrast_map():
    films = [film("L", 1.46, 100.0), film("H", 2.35, 50.5, optimize=False, needle=np.False_)]
    seeds = [("L", "H", [2.0] * N), ("H", "L", [1.46] * N), ("L", "M", [1.8 + 0.01j] * N)]
    stack, contrast = assemble(films, seeds)
    assert repr(stack) == "DesignStack(films=2, total=150.50nm)"
    rows = stack.films()
    assert [(f["material"], f["thickness"], f["optimize"], f["needle"]) for f in rows] == [
        ("L", 100.0, True, True), ("H", 50.5, False, False)]
    assert np.array_equal(rows[0]["nk"], films[0]["nk"])
    # One template per host, the later seed winning; a template carries the
    # seed's material and index and the fixed flags, never the host's.
    assert sorted(contrast) == ["H", "L"]
    tpl = {h: t for h, t in contrast.items()}
    assert (tpl["L"].material, tpl["H"].material) == ("M", "L")
    assert np.array_equal(tpl["L"].nk, np.full(N, 1.8 + 0.01j))
    for t in tpl.values():
        assert (t.thickness, t.rough_type, t.rough_val, t.coherent, t.optimize, t.needle) == (
            0.0, 0, 0.0, True, True, True)
    assert assemble(films)[1] == {}


def test_order_of_the_checks():
    short_seed = [("L", "H", [2.35] * (N - 1))]
    bad_film = [film("L", 1.46, 100.0, nk=np.full(N + 3, 1.46 + 0j))]
    cases = [
        # The seed is checked before the assembly, which would refuse the film too.
        (dict(films=bad_film, seeds=short_seed), ValueError, f"contrast 'L': nk length {N - 1} != {N} wavelengths"),
        # A grid that is not one block is refused before the seeds.
        (dict(films=bad_film, seeds=short_seed, wl=np.repeat(WL, 2)[::2]), TypeError,
         "The given array is not contiguous or is misaligned."),
        (dict(films=bad_film), ValueError, f"nk length {N + 3} != {N} wavelengths"),
    ]
    for kw, exc, text in cases:
        with pytest.raises(exc) as e:
            assemble(**kw)
        assert text in str(e.value), kw


def test_assembly_warnings_are_reemitted():
    absorbing = [1.0 + 0.01j] * N
    with pytest.warns(UserWarning, match="^assemble_design: warning: the incident medium") as rec:
        stack, _ = assemble([film("L", 1.46, 100.0)], ambient=absorbing)
    assert len(rec) == 1 and np.all(stack.to_dict()["ambient"]["nk"].imag == 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            assemble([film("L", 1.46, 100.0)], ambient=absorbing)


def chain(exc):
    """The messages of an exception and its causes, outermost first."""
    out = []
    while exc is not None:
        out.append((type(exc), str(exc)))
        exc = exc.__cause__
    return out


FIELD = "argument 'films': failed to extract field PyFilmInput."
GRAD = [(TypeError, FIELD + "gradient")]


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("change, want", [
    # An interrupt met while converting is not a conversion error.
    (dict(d_nm=Interrupting()), [(KeyboardInterrupt, "")]),
    (dict(d_nm="thick"), [(TypeError, FIELD + "d_nm"), (TypeError, "must be real number, not str")]),
    (dict(coherent=1), [(TypeError, FIELD + "coherent"), (TypeError, "'int' object is not an instance of 'bool'")]),
    (dict(rough_type=2.0), [(TypeError, FIELD + "rough_type"), (TypeError, None)]),
    (dict(rough_type=2 ** 31), [(TypeError, FIELD + "rough_type"), (OverflowError, None)]),
    (dict(nk=np.ones((2, N), np.complex128)), [(TypeError, FIELD + "nk"), (TypeError, None)]),
    (dict(nk=np.ones(N)), [(TypeError, FIELD + "nk"), (TypeError, None)]),
    (dict(gradient=gradient(mode={"Linear": {}})), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.mode"),
        (ValueError, "unknown gradient mode 'Linear' (one of FixedSpan, RateCapped)")]),
    (dict(gradient=gradient(mode={"FixedSpan": {"f_start": 0.2}})), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.mode"),
        (ValueError, "gradient mode 'FixedSpan' requires 'f_end'.")]),
    (dict(gradient=gradient(mode={"FixedSpan": 5})), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.mode"),
        (ValueError, "gradient mode 'FixedSpan' requires 'f_start'.")]),
    (dict(gradient=gradient(mode="FixedSpan")), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.mode"),
        (ValueError, "gradient mode must be a one-key {mode: params} map ('FixedSpan' or 'RateCapped')")]),
    (dict(gradient=gradient(nk_b=[(1.5, 0.0, 0.0)])), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.nk_b"),
        (ValueError, "expected tuple of length 2, but got tuple of length 3")]),
    (dict(gradient=gradient(nk_b=[[1.5, 0.0]])), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.nk_b"),
        (TypeError, "'list' object is not an instance of 'tuple'")]),
    (dict(gradient=gradient(nk_b="1.5")), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.nk_b"), (TypeError, None)]),
    (dict(gradient=gradient(sublayers=-1)), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.sublayers"), (OverflowError, None)]),
    (dict(gradient=gradient(sublayers=2 ** 32)), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.sublayers"), (OverflowError, None)]),
    (dict(gradient=gradient(ema="Average")), GRAD + [
        (TypeError, "failed to extract field PyGradientInput.ema"), (ValueError, None)]),
    (dict(gradient={k: v for k, v in gradient().items() if k != "material_b"}), GRAD + [(KeyError, "'material_b'")]),
])
def test_film_field_errors(change, want):
    with pytest.raises(BaseException) as e:
        assemble([film("L", 1.46, 100.0, **change)])
    got = chain(e.value)
    assert [t for t, _ in got] == [t for t, _ in want]
    for (_, text), (_, expected) in zip(got, want):
        if expected is not None:
            assert text == expected


def test_film_refusals_outside_the_fields():
    whole = film("L", 1.46, 100.0)
    cases = [
        ("L", TypeError, "argument 'films': a 'str' is not accepted as a sequence of items"),
        ({"0": whole}, TypeError, "argument 'films': 'dict' object is not an instance of 'Sequence'"),
        ([[1, 2]], TypeError, "argument 'films': list indices must be integers or slices, not str"),
        # Every missing key at once, with the film's place in the list.
        ([whole, {k: v for k, v in whole.items() if k not in ("needle", "coherent")}], KeyError,
         "assemble_design: film 1 lacks the key(s) 'coherent', 'needle'"),
    ]
    for films, exc, text in cases:
        with pytest.raises(exc) as e:
            assemble(films)
        assert (e.value.args[0] if exc is KeyError else str(e.value)) == text


def test_gradient_films_reach_the_assembly():
    # A pinned gradient film keeps its profile: one row per sublayer, running
    # from the film's own index to the second material's.
    g = gradient(sublayers=4, mode={"FixedSpan": {"f_start": 0.0, "f_end": 1.0}})
    stack, _ = assemble([film("L", 1.46, 100.0, optimize=False, needle=False, gradient=g)])
    n = [f["nk"][0].real for f in stack.films()]
    assert len(n) == 4 and 1.46 <= n[0] < n[1] < n[2] < n[3] <= 2.35
    assert sum(f["thickness"] for f in stack.films()) == pytest.approx(100.0, rel=1e-12)
    # A missing "gradient", None, or one whose lookup fails all mean no gradient.
    plain = [(f["material"], f["thickness"]) for f in assemble([film("L", 1.46, 100.0)])[0].films()]

    class NoGradient(dict):
        def __getitem__(self, key):
            if key == "gradient":
                raise RuntimeError("not here")
            return dict.__getitem__(self, key)

    no_key = {k: v for k, v in film("L", 1.46, 100.0).items()}
    for f in (no_key, film("L", 1.46, 100.0, gradient=None), NoGradient(film("L", 1.46, 100.0, gradient=g))):
        assert [(r["material"], r["thickness"]) for r in assemble([f])[0].films()] == plain


def test_film_indices_are_copied_when_read():
    # A view of any layout reads as its values.
    base = np.linspace(1.44, 1.48, N).astype(np.complex128)
    for view in (np.repeat(base, 2)[::2], base[::-1].copy()[::-1]):
        assert np.array_equal(assemble([film("L", 1.46, 100.0, nk=view)])[0].films()[0]["nk"], base)
    # The second film's mapping overwrites the first film's array while the
    # films are being read: the design keeps the values the first film had.
    for nk in (np.full(N, 1.46 + 0j), np.full(2 * N, 1.46 + 0j)[::2]):

        class Meddling(dict):
            def __getitem__(self, key, nk=nk):
                if key == "name":
                    nk[:] = 9.0
                return dict.__getitem__(self, key)

        stack, _ = assemble([film("L", 1.46, 100.0, nk=nk), Meddling(film("H", 2.35, 50.0))])
        assert np.all(nk == 9.0)
        assert np.all(stack.films()[0]["nk"] == 1.46)
