"""WeaverProvider: measured n and k curves served out of an OpticalWeaver on one target grid."""

import threading

import numpy as np
import pytest
from scipy.interpolate import PchipInterpolator, interp1d

from corlith._corlith import _spectralweave as sw
from corlith._corlith import _structure as st

TARGET = np.array([400.0, 450.0, 500.0, 550.0, 600.0])


def weaver_with(curves):
    """curves: {(label, material): (grid, values)}, each stored under key prefix 0.0."""
    w = sw.OpticalWeaver()
    for (label, material), (grid, values) in curves.items():
        w.set_data((0.0, label, material), np.ascontiguousarray(values, float), np.ascontiguousarray(grid, float))
    return w


def test_on_grid_curves_are_served_unresampled_and_k_defaults_to_zero():
    n = np.array([2.1, 2.3, 1.7, 2.9, 2.0])  # kinks a resampler would smooth
    k = np.array([1e-3, 0.0, 5e-3, 2e-4, 0.0])
    w = weaver_with({("n", "TiO2"): (TARGET, n), ("k", "TiO2"): (TARGET, k), ("n", "SiO2"): (TARGET, n[::-1]),
                     ("k", "only_k"): (TARGET, k)})
    p = st.WeaverProvider(w, TARGET)
    out = p.get_nk("TiO2", TARGET.copy())
    assert out.dtype == np.complex128
    assert np.array_equal(out, n + 1j * k)
    assert np.array_equal(p.get_nk("SiO2", TARGET), n[::-1] + 0j)  # no k curve: lossless
    assert p.contains("TiO2") and p.is_exact("TiO2")
    assert not p.contains("only_k")  # the k curve alone does not make a material
    with pytest.raises(ValueError) as e:
        p.get_nk("only_k", TARGET)
    assert str(e.value) == "WeaverMaterialProvider: material 'only_k' not found."
    assert np.array_equal(p.grid, TARGET)


@pytest.mark.parametrize("grid", [np.array([420.0, 470.0, 530.0, 580.0]),  # inside and both ends outside
                                  np.array([300.0, 410.0, 455.5, 612.0, 700.0])])
def test_off_grid_linear_matches_numpy_inside_and_scipy_extrapolation_outside(grid):
    # The n curve is stored in two frames: the provider weaves them first.
    xa, xb = np.array([380.0, 430.0, 470.0]), np.array([520.0, 560.0, 640.0])
    ya, yb = np.array([2.4, 2.2, 2.15]), np.array([2.05, 2.0, 1.9])
    w = sw.OpticalWeaver()
    w.set_data((0.0, "n", "m"), yb, xb)
    w.set_data((0.0, "n", "m"), ya, xa)
    w.set_data((0.0, "k", "m"), np.array([0.01, 0.02, 0.015]), xa)
    x, y = np.concatenate([xa, xb]), np.concatenate([ya, yb])
    p = st.WeaverProvider(w, grid)
    assert p.contains("m") and not p.is_exact("m")
    out = p.get_nk("m", grid)
    inside = (grid >= x[0]) & (grid <= x[-1])
    np.testing.assert_allclose(out.real[inside], np.interp(grid[inside], x, y), rtol=0, atol=1e-13)
    ref = interp1d(x, y, fill_value="extrapolate")(grid)
    np.testing.assert_allclose(out.real, ref, rtol=0, atol=1e-13)
    kref = interp1d(xa, [0.01, 0.02, 0.015], fill_value="extrapolate")(grid)
    np.testing.assert_allclose(out.imag, kref, rtol=0, atol=1e-13)


def test_off_grid_pchip_matches_scipy():
    x = np.linspace(350.0, 800.0, 12)
    y = 1.9 + 0.3 * np.exp(-((x - 520.0) / 60.0) ** 2) + 0.05 * np.sin(x / 37.0)
    grid = np.linspace(352.0, 797.0, 61)
    w = weaver_with({("n", "m"): (x, y)})
    for method in ("pchip", "PCHIP"):
        out = st.WeaverProvider(w, grid, method=method).get_nk("m", grid)
        np.testing.assert_allclose(out.real, PchipInterpolator(x, y)(grid), rtol=0, atol=1e-12)
        assert np.all(out.imag == 0.0)


def test_key_prefix_labels_and_nan_prefix():
    w = sw.OpticalWeaver()
    w.set_data((45.0, "N", "m"), TARGET * 0 + 1.5, TARGET)
    w.set_data((45.0, "K", "m"), TARGET * 0 + 0.1, TARGET)
    w.set_data((0.0, "n", "zero"), TARGET * 0 + 1.2, TARGET)
    p = st.WeaverProvider(w, TARGET, key_prefix=45, n_label="N", k_label="K")
    assert np.array_equal(p.get_nk("m", TARGET), np.full(5, 1.5 + 0.1j))
    assert not st.WeaverProvider(w, TARGET).contains("m")
    assert st.WeaverProvider(w, TARGET, key_prefix=-0.0).contains("zero")  # -0.0 reads 0.0
    nan = st.WeaverProvider(w, TARGET, key_prefix=float("nan"))
    assert not nan.contains("zero")
    with pytest.raises(ValueError, match=r"^WeaverMaterialProvider: material 'zero' not found\.$"):
        nan.get_nk("zero", TARGET)


def test_refusals_and_their_texts():
    off = np.array([400.0, 500.0, 600.0])
    w = weaver_with({("n", "m"): (off, [2.0, 2.1, 2.2]), ("n", "one"): ([500.0], [2.0]),
                     ("n", "q"): (off, [1.0, 1.1, 1.2])})
    p = st.WeaverProvider(w, TARGET, strict=True)
    cases = [
        (p, "m", TARGET[:3], "WeaverMaterialProvider: solve grid (3 points) != provider target grid (5 points); "
                             "re-weave onto the solve grid or set target_wavelength first."),
        (p, "m", TARGET, "WeaverMaterialProvider(strict): weave (0, 'n', 'm') is not on the target grid "
                         "(3 vs 5 points); re-weave onto the target grid or disable strict mode."),
        (st.WeaverProvider(w, TARGET, key_prefix=0.5, strict=True), "m", TARGET, None),
        (st.WeaverProvider(w, TARGET, method="cubic-ish"), "q", TARGET,
         "WeaverMaterialProvider: resample (0, 'n', 'q'): "),
        (st.WeaverProvider(w, TARGET), "one", TARGET, "WeaverMaterialProvider: resample (0, 'n', 'one'): "),
    ]
    for prov, name, grid, text in cases:
        with pytest.raises(ValueError) as e:
            prov.get_nk(name, grid)
        if text is None:
            assert str(e.value) == "WeaverMaterialProvider: material 'm' not found."
        elif text.endswith(": "):
            assert str(e.value).startswith(text) and len(str(e.value)) > len(text)
        else:
            assert str(e.value) == text
    # A grid equal by value but not by bits: on the grid for the weave, refused as a solve grid.
    zero = np.array([0.0, 1.0, 2.0])
    wz = weaver_with({("n", "m"): (zero, [1.0, 2.0, 3.0])})
    pz = st.WeaverProvider(wz, np.array([-0.0, 1.0, 2.0]), strict=True)
    assert pz.is_exact("m")
    assert np.array_equal(pz.get_nk("m", np.array([-0.0, 1.0, 2.0])), [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="solve grid"):
        pz.get_nk("m", zero)


def test_memo_lives_until_invalidate_or_a_new_target():
    w = weaver_with({("n", "m"): (TARGET, np.full(5, 2.0))})
    p = st.WeaverProvider(w, TARGET)
    first = p.get_nk("m", TARGET)
    w.set_data((0.0, "n", "m"), np.full(5, 3.0), TARGET)
    w.set_data((0.0, "n", "new"), np.full(5, 1.0), TARGET)
    assert np.array_equal(p.get_nk("m", TARGET), first)  # memoised answer
    assert p.contains("new")  # contains asks the weaver every time
    p.invalidate("other")
    assert np.array_equal(p.get_nk("m", TARGET), first)
    p.invalidate("m")
    assert np.all(p.get_nk("m", TARGET) == 3.0)
    w.set_data((0.0, "n", "m"), np.full(5, 4.0), TARGET)
    p.set_target(TARGET.copy())  # same grid bit for bit: the memo stays
    assert np.all(p.get_nk("m", TARGET) == 3.0)
    p.invalidate()
    assert np.all(p.get_nk("m", TARGET) == 4.0)
    w.set_data((0.0, "n", "m"), np.full(5, 5.0), TARGET)
    shifted = TARGET + 1.0
    p.set_target(shifted)  # a new grid empties the memo
    assert np.array_equal(p.grid, shifted)
    assert np.allclose(p.get_nk("m", shifted), 5.0)
    with pytest.raises(ValueError, match="solve grid"):
        p.get_nk("m", TARGET)


def test_switching_strict_on_drops_resampled_answers_only():
    off = np.array([380.0, 480.0, 620.0])
    w = weaver_with({("n", "off"): (off, [2.0, 2.2, 2.4]), ("n", "on"): (TARGET, np.full(5, 1.5)),
                     ("n", "half"): (TARGET, np.full(5, 1.7)), ("k", "half"): (off, [0.1, 0.2, 0.3])})
    p = st.WeaverProvider(w, TARGET)
    for name in ("off", "on", "half"):
        p.get_nk(name, TARGET)
    w.set_data((0.0, "n", "on"), np.full(5, 9.0), TARGET)
    p.strict = False
    assert not p.strict
    p.get_nk("off", TARGET)  # still memoised
    p.strict = True
    assert p.strict
    for name in ("off", "half"):  # an answer with any resampled curve is gone
        with pytest.raises(ValueError, match=r"^WeaverMaterialProvider\(strict\)"):
            p.get_nk(name, TARGET)
    assert np.all(p.get_nk("on", TARGET) == 1.5)  # an on-grid answer is kept
    with pytest.raises(TypeError, match="value"):
        p.strict = 1
    assert p.strict


@pytest.mark.parametrize("kwargs, name", [
    (dict(weaver=sw.OpticalCollection()), "weaver"),
    (dict(target_wavelength=[400.0, 500.0]), "target_wavelength"),
    (dict(target_wavelength=np.array([400, 500])), "target_wavelength"),
    (dict(key_prefix="0"), "key_prefix"),
    (dict(n_label=1), "n_label"),
    (dict(k_label=None), "k_label"),
    (dict(method=b"linear"), "method"),
    (dict(robust=1), "robust"),
    (dict(fh_d=-1), None),
    (dict(fh_d=2.0), "fh_d"),
    (dict(strict="yes"), "strict"),
])
def test_constructor_type_errors_name_the_argument(kwargs, name):
    args = dict(weaver=sw.OpticalWeaver(), target_wavelength=TARGET)
    args.update(kwargs)
    with pytest.raises((TypeError, OverflowError)) as e:
        st.WeaverProvider(**args)
    if name is not None:
        assert e.type is TypeError and f"argument '{name}'" in str(e.value)


def test_argument_checks_of_members():
    p = st.WeaverProvider(sw.OpticalWeaver(), TARGET, robust=np.bool_(True), fh_d=0)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        p.get_nk("m", np.linspace(0, 1, 10)[::2])
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        st.WeaverProvider(sw.OpticalWeaver(), np.linspace(0, 1, 10)[::2])
    with pytest.raises(TypeError, match="material_name"):
        p.contains(3)
    with pytest.raises(TypeError, match="material_name"):
        p.invalidate(3)
    with pytest.raises(TypeError, match="wavelength"):
        p.set_target(None)
    assert p.invalidate() is None and p.invalidate(None) is None


def test_provider_is_bound_to_its_thread():
    p = st.WeaverProvider(sw.OpticalWeaver(), TARGET)
    out = {}

    def other():
        try:
            p.contains("m")
        except BaseException as e:  # the fault type derives from BaseException
            out["e"] = str(e)  # the text only: the exception would hold `p` in a cycle through its frames

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert "_corlith::structure::PyWeaverProvider is unsendable, but sent to another thread" in out["e"]
