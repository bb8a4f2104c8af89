"""The submodule's names, signatures and refusals as a caller meets them."""
import inspect

import numpy as np
import pytest

from corlith._corlith import _spectralweave as sw

K = (0.0, "R", "s")


def arr(*values):
    return np.array(values, dtype=np.float64)


def test_module_names_in_order():
    assert sw.__all__ == ["SpectralDataFrame", "OpticalCollection", "OpticalWeaver", "TargetWeaver",
                          "calculate_merit"]


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (sw.OpticalCollection, "()", "A set of frames indexed by grid, with display-unit settings."),
        (sw.OpticalWeaver, "(cache_size=128)",
         "Top-level weaving store: ingest curves, re-assemble continuous spectra."),
        (sw.TargetWeaver, "(cache_size=128, tolerance_floor=1e-12)",
         "Optimization target store plus merit evaluation."),
        (sw.SpectralDataFrame, None,
         "One wavelength grid plus the curves sampled on it (see core `SpectralDataFrame`)."),
        (sw.SpectralDataFrame.keys, "($self)", "All stored keys as `(angle, type, polarisation)` triples."),
        (sw.SpectralDataFrame.set_data, "($self, key, value, wavelength)",
         "Ingest one curve under `key`; returns whether the key is new."),
        (sw.OpticalCollection.set_data,
         "($self, key, value, wavelength, input_spectral=None, input_intensity=None)", None),
        (sw.OpticalWeaver.frame, "($self, index)", "Frame by insertion index; raises on out-of-range."),
        (sw.OpticalWeaver.frames_for_key, "($self, key)",
         "Frames holding fragments of `key`; raises KeyError when unknown."),
        (sw.OpticalWeaver.unweave, "($self, key, full_wavelength, full_data)",
         "Distribute one long curve across frames; returns fragments written."),
        (sw.OpticalWeaver.unweave_collection, "($self, common_wavelength, data_batch)",
         "Distribute many curves sharing one grid; returns fragments written."),
        (sw.OpticalWeaver.invalidate_cache, "($self)", "Drop cached distribution plans."),
        (sw.TargetWeaver.add_spectral_target,
         "($self, wavelengths, values, tolerances, angle, polarization, spectral, kind, norm_mode, band=None, "
         "weight=1.0, normalize_count=False, integral=False)",
         "Ingest one target curve over wavelengths (kind e/a/b/r/c, norm mode)."),
        (sw.TargetWeaver.add_angular_target,
         "($self, wavelength, angles, values, tolerances, polarization, spectral, kind, norm_mode, band=None, "
         "weight=1.0, normalize_count=False, integral=False)",
         "Ingest one target curve over angles (kind e/a/b/r/c, norm mode)."),
        (sw.TargetWeaver.export_entries, "($self)", "Export every ingested entry in insertion order"),
        (sw.calculate_merit, "(sim_weaver, target_weaver, missing_penalty=1e6)",
         "Merit of simulated weaves vs targets (exact/above/below residuals)."),
    ],
)
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    if doc is not None:
        assert obj.__doc__.startswith(doc)


def test_class_members():
    shared = {"keys", "frame", "frames", "frame_count", "frames_for_key", "get_converted", "set_data",
              "display_spectral", "display_intensity", "__len__", "__contains__"}
    assert shared <= set(dir(sw.OpticalCollection))
    assert shared | {"generation", "get_weaved", "get_weaved_collections", "unweave", "unweave_collection",
                     "invalidate_cache"} <= set(dir(sw.OpticalWeaver))
    assert {"uid", "wavelength", "wl_bounds", "keys", "set_data", "remove", "__getitem__", "__contains__",
            "__len__", "__repr__"} <= set(dir(sw.SpectralDataFrame))


def test_spectral_data_frame_cannot_be_instantiated():
    with pytest.raises(TypeError):
        sw.SpectralDataFrame()


def stores():
    c = sw.OpticalCollection()
    c.set_data(K, arr(1, 2, 3), arr(400, 500, 600))
    w = sw.OpticalWeaver()
    w.set_data(K, arr(1, 2), arr(400, 500))
    w.set_data(K, arr(3, 4), arr(600, 700))
    return c, c.frame(0), w


UID = "{uid}"
ABSENT = (9.0, "no", "pe")


def spectral(tw, **kw):
    args = dict(wavelengths=arr(400, 500), values=arr(1, 2), tolerances=arr(1, 1), angle=0.0, polarization="R",
                spectral="s", kind="e", norm_mode="auto")
    args.update(kw)
    return tw.add_spectral_target(**args)


def angular(tw, **kw):
    args = dict(wavelength=500.0, angles=arr(0, 10), values=arr(1, 2), tolerances=arr(1, 1), polarization="R",
                spectral="s", kind="e", norm_mode="auto")
    args.update(kw)
    return tw.add_angular_target(**args)


REFUSALS = [
    # (action on (collection, frame, weaver, targets), exception, exact text)
    (lambda c, f, w, t: c.set_data(K, arr(), arr()), ValueError,
     "SpectralDataFrame: wavelength array must be non-empty."),
    (lambda c, f, w, t: w.set_data(K, arr(1, 2), arr(2, 1)), ValueError,
     "SpectralDataFrame: wavelength array must be strictly monotonically increasing."),
    (lambda c, f, w, t: f.set_data(K, arr(1, 2, 3), arr(400, 500, 601)), ValueError,
     "SpectralDataFrame(uid={uid}): wavelength grid conflict."),
    (lambda c, f, w, t: f.set_data(K, arr(1, 2), arr(400, 500)), ValueError,
     "SpectralDataFrame(uid={uid}): wavelength grid conflict."),
    (lambda c, f, w, t: f.set_data(K, arr(1, 2), None), ValueError,
     "SpectralDataFrame(uid={uid}): 2 value(s) for a 3-point grid."),
    (lambda c, f, w, t: c.set_data(K, arr(1, 2), arr(400, 500, 600)), ValueError,
     "SpectralDataFrame(uid={uid}): 2 value(s) for a 3-point grid."),
    (lambda c, f, w, t: f.remove(ABSENT), ValueError, "Key not found"),
    (lambda c, f, w, t: f[ABSENT], KeyError, "Key not found"),
    (lambda c, f, w, t: c.frame(1), ValueError, "Index out of range"),
    (lambda c, f, w, t: w.frame(2), ValueError, "Index out of range"),
    (lambda c, f, w, t: c.frames_for_key(ABSENT), KeyError, "Key not found"),
    (lambda c, f, w, t: w.get_converted(ABSENT), KeyError, "Key not found"),
    (lambda c, f, w, t: w.get_weaved(ABSENT), ValueError, "Key not found."),
    (lambda c, f, w, t: setattr(c, "display_spectral", "nm"), ValueError, "Invalid spectral unit"),
    (lambda c, f, w, t: setattr(w, "display_spectral", "RAW"), ValueError, "Invalid spectral unit"),
    (lambda c, f, w, t: setattr(w, "display_intensity", "NM"), ValueError, "Invalid intensity unit"),
    (lambda c, f, w, t: w.unweave(K, arr(400, 500, 700), arr(1, 2, 3)), ValueError,
     "unweave: the supplied grid carries 1 of the 2 wavelengths in the frame spanning [600, 700] nm. A target "
     "curve is distributed by exact wavelength match (1e-12), not by interpolation, so it must contain every "
     "point of each frame it overlaps -- take the grid from get_weaved() rather than building a fresh linspace "
     "over the same range."),
    (lambda c, f, w, t: w.unweave((-0.5, "T", "p q"), arr(400, 500), arr(1, 2, 3)), ValueError,
     "unweave: the curve for key (-0.5, T, p q) has 3 value(s) for a 2-point grid; a target curve must carry "
     "one value per wavelength."),
    (lambda c, f, w, t: w.unweave_collection(arr(400.5), {K: arr(1, 2)}), ValueError,
     "unweave: the curve for key (0, R, s) has 2 value(s) for a 1-point grid; a target curve must carry one "
     "value per wavelength."),
    (lambda c, f, w, t: w.unweave(K, arr(), arr(1)), ValueError,
     "unweave: the curve for key (0, R, s) has 1 value(s) for a 0-point grid; a target curve must carry one "
     "value per wavelength."),
    (lambda c, f, w, t: spectral(t, kind="E"), ValueError, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"),
    (lambda c, f, w, t: spectral(t, kind="ee"), ValueError, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"),
    (lambda c, f, w, t: angular(t, kind=""), ValueError, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"),
    (lambda c, f, w, t: spectral(t, weight=-1.0), ValueError, "weight must be finite and >= 0 (got -1)"),
    (lambda c, f, w, t: angular(t, weight=float("nan")), ValueError, "weight must be finite and >= 0 (got NaN)"),
    (lambda c, f, w, t: spectral(t, weight=float("inf")), ValueError, "weight must be finite and >= 0 (got inf)"),
    (lambda c, f, w, t: spectral(t, normalize_count=True, integral=True, values=arr()), ValueError,
     "integral targets reject normalize_count (the mean already is one)"),
    (lambda c, f, w, t: spectral(t, band=arr(1, 2, 3)), ValueError, "band length must match values length"),
    (lambda c, f, w, t: angular(t, band=arr(1)), ValueError, "band length must match values length"),
    (lambda c, f, w, t: spectral(t, wavelengths=arr()), ValueError,
     "SpectralDataFrame: wavelength array must be non-empty."),
    (lambda c, f, w, t: spectral(t, wavelengths=arr(500, 400)), ValueError,
     "SpectralDataFrame: wavelength array must be strictly monotonically increasing."),
    # targets that would make the merit read past an array are refused when added
    (lambda c, f, w, t: spectral(t, tolerances=arr(1)), ValueError,
     "tolerances must carry one value per wavelength (got 1 for 2 wavelengths)"),
    (lambda c, f, w, t: angular(t, angles=arr(0, 10, 20)), ValueError,
     "values must carry one value per angle (got 2 for 3 angles)"),
    (lambda c, f, w, t: angular(t, tolerances=arr(1)), ValueError,
     "tolerances must carry one value per angle (got 1 for 2 angles)"),
    (lambda c, f, w, t: sw.TargetWeaver(tolerance_floor=0.0), ValueError,
     "tolerance_floor must be a positive number (got 0)"),
    (lambda c, f, w, t: sw.TargetWeaver(tolerance_floor=-1e-3), ValueError,
     "tolerance_floor must be a positive number (got -0.001)"),
    (lambda c, f, w, t: sw.TargetWeaver(tolerance_floor=float("nan")), ValueError,
     "tolerance_floor must be a positive number (got NaN)"),
    (lambda c, f, w, t: f.set_data(K, arr(1, 2, 3, 4, 5, 6)[::2], None), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda c, f, w, t: c.set_data(K, arr(1, 2), arr(1, 2, 3, 4)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda c, f, w, t: w.unweave(K, arr(400, 500, 600, 700)[::2], arr(1, 2)), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda c, f, w, t: w.unweave_collection(arr(400, 500), {K: arr(1, 2, 3, 4)[::2]}), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda c, f, w, t: spectral(t, values=arr(1, 2, 3, 4)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
]


@pytest.mark.parametrize("action, exc, text", REFUSALS)
def test_refusal_texts(action, exc, text):
    c, f, w = stores()
    t = sw.TargetWeaver()
    with pytest.raises(exc) as info:
        action(c, f, w, t)
    assert info.value.args[0] == text.replace(UID, str(f.uid))
    # a refusal changes no stored curve and stores no target entry
    assert f[K].tolist() == [1, 2, 3] and len(c) == 1
    assert [v.tolist() for v in w.get_converted(K)[0]] == [[1, 2], [3, 4]]
    assert t.export_entries() == []


@pytest.mark.parametrize(
    "action, name",
    [
        (lambda c, f, w, t: f.set_data([0.0, "R", "s"], arr(1, 2, 3), None), "key"),
        (lambda c, f, w, t: f.set_data((0.0, "R"), arr(1, 2, 3), None), "key"),
        (lambda c, f, w, t: f.set_data((0.0, 1, "s"), arr(1, 2, 3), None), "key"),
        (lambda c, f, w, t: f.set_data(("x", "R", "s"), arr(1, 2, 3), None), "key"),
        (lambda c, f, w, t: [0.0, "R", "s"] in f, "key"),
        (lambda c, f, w, t: (0.0, "R", 2) in w, "key"),
        (lambda c, f, w, t: f.set_data(K, [1.0, 2.0, 3.0], None), "value"),
        (lambda c, f, w, t: f.set_data(K, np.arange(3), None), "value"),
        (lambda c, f, w, t: c.set_data(K, arr(1), None), "wavelength"),
        (lambda c, f, w, t: c.frame("0"), "index"),
        (lambda c, f, w, t: w.get_weaved(None), "key"),
        (lambda c, f, w, t: w.unweave(K, arr(400), np.zeros((1, 1))), "full_data"),
        (lambda c, f, w, t: w.unweave_collection([400.0], {}), "common_wavelength"),
        (lambda c, f, w, t: w.unweave_collection(arr(400), [(K, arr(1))]), "data_batch"),
        (lambda c, f, w, t: sw.OpticalWeaver(cache_size=None), "cache_size"),
        (lambda c, f, w, t: sw.OpticalWeaver(cache_size=1.5), "cache_size"),
        (lambda c, f, w, t: spectral(t, polarization=1), "polarization"),
        (lambda c, f, w, t: spectral(t, normalize_count=1), "normalize_count"),
        (lambda c, f, w, t: angular(t, angles=[0.0]), "angles"),
        (lambda c, f, w, t: sw.calculate_merit(t, t), "sim_weaver"),
        (lambda c, f, w, t: sw.calculate_merit(w, w), "target_weaver"),
        (lambda c, f, w, t: sw.calculate_merit(w, t, missing_penalty="1"), "missing_penalty"),
    ],
)
def test_argument_type_errors_name_the_argument(action, name):
    c, f, w = stores()
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        action(c, f, w, sw.TargetWeaver())


def test_batch_items_are_refused_without_an_argument_name_and_overflow_passes_unchanged():
    c, f, w = stores()
    with pytest.raises(TypeError) as info:
        w.unweave_collection(arr(400, 500), {(0.0, "R"): arr(1, 2)})
    assert not info.value.args[0].startswith("argument")
    with pytest.raises(TypeError) as info:
        w.unweave_collection(arr(400, 500), {K: [1.0, 2.0]})
    assert not info.value.args[0].startswith("argument")
    with pytest.raises(OverflowError):
        c.frame(-1)
    with pytest.raises(OverflowError):
        sw.OpticalWeaver(cache_size=-1)
