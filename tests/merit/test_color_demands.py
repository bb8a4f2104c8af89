"""Colour demands: integration and colour quantities against colour-science,
the built-in white point, and the refusals of the demand compilation."""
import json
import math
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as m, _structure as st

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

GRID = np.arange(360.0, 831.0, 1.0)
WHITE = (0.9504705586542822, 0.9999999999999999, 1.0888287363958864)


def demand(**kw):
    d = dict(curve="Rs", angle=0.0, illuminant="D65", observer="1931_2deg", quantity="Lab",
             reference=[50.0, 0.0, 0.0], distance="Channels")
    d.update(kw)
    return d


def score(demands, spectrum, grid=GRID, penalty=1e6):
    spec = m.compile_merit_spec(json.dumps({"color": demands}))
    sim = m.SimCurves(np.array([0.0]), grid)
    sim.set_curve("Rs", np.asarray(spectrum, float))
    return spec.residuals(sim), spec.merit(sim, penalty)


@pytest.fixture(scope="module")
def cs():
    """A reflectance spectrum with its colour-science colorimetry, and the
    illuminant table both sides integrate with."""
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    illum = colour.SDS_ILLUMINANTS["D65"].copy().align(colour.SpectralShape(360, 830, 1))
    refl = 0.35 + 0.25 * np.sin(GRID / 37.0) * np.exp(-((GRID - 560.0) / 150.0) ** 2)
    sd = colour.SpectralDistribution(refl, GRID)
    xyz = colour.sd_to_XYZ(sd, cmfs, illum, method="Integration") / 100.0
    white = colour.sd_to_XYZ(colour.SpectralDistribution(np.ones(GRID.size), GRID), cmfs, illum,
                             method="Integration") / 100.0
    lab = colour.XYZ_to_Lab(xyz, colour.XYZ_to_xy(white))
    table = {"wavelengths": illum.wavelengths.tolist(), "values": illum.values.tolist()}
    return dict(refl=refl, xyz=xyz, white=white, lab=lab, table=table)


def test_xyz_lab_and_delta_e_2000_match_colour_science(cs):
    ref = [52.0, 8.0, -14.0]
    demands = [
        demand(quantity="XYZ", reference=cs["xyz"].tolist(), illuminant=cs["table"]),
        demand(quantity="Lab", reference=cs["lab"].tolist(), illuminant=cs["table"]),
        demand(quantity="Lab", reference=ref, distance="DeltaE2000", illuminant=cs["table"]),
        demand(quantity="Lab", reference=ref, distance="DeltaE76", illuminant=cs["table"]),
        demand(quantity="LCh", reference=colour.Lab_to_LCHab(ref).tolist(), distance="DeltaE2000",
               illuminant=cs["table"]),
    ]
    r, merit = score(demands, cs["refl"])
    assert r[0] < 1e-9 and r[1] < 1e-9  # distance to colour-science's XYZ and Lab
    de00 = colour.delta_E(cs["lab"], ref, method="CIE 2000")
    assert r[2] == pytest.approx(de00, abs=1e-9)
    assert r[3] == pytest.approx(colour.delta_E(cs["lab"], ref, method="CIE 1976"), abs=1e-9)
    assert r[4] == pytest.approx(de00, abs=1e-9)
    assert merit == pytest.approx(float(np.sum(r ** 2)), rel=1e-14)


def test_coordinate_quantities_match_colour_science(cs):
    xy_w = colour.XYZ_to_xy(cs["white"])
    lab = cs["lab"]
    lch = colour.Lab_to_LCHab(lab)
    cases = [
        ("XyY", colour.XYZ_to_xyY(cs["xyz"])),
        ("Luv", colour.XYZ_to_Luv(cs["xyz"], xy_w)),
        ("LCh", lch),
        ("Din99", colour.Lab_to_DIN99(lab)),
    ]
    demands = [demand(quantity=q, reference=np.asarray(v).tolist(), illuminant=cs["table"]) for q, v in cases]
    # The hue of an LCh reference wraps: 360 degrees off is the same hue.
    demands.append(demand(quantity="LCh", reference=[lch[0], lch[1], lch[2] + 360.0], illuminant=cs["table"]))
    r, _ = score(demands, cs["refl"])
    np.testing.assert_array_less(r, 1e-9)


def test_scalar_and_pair_quantities(cs):
    x, y, z = cs["xyz"]
    s, sw = x + y + z, sum(cs["white"])
    dx, dy = cs["white"][0] / sw - x / s, cs["white"][1] / sw - y / s
    cases = [
        ("Y", 0.2, abs(y - 0.2)),
        ("Yellow", 3.0, abs(100.0 * (1.3013 * x - 1.1498 * z) / y - 3.0)),
        ("White", [60.0, 2.0], math.hypot(100 * y + 800 * dx + 1700 * dy - 60.0, 1000 * dx - 650 * dy - 2.0)),
    ]
    demands = [demand(quantity=q, reference=ref, illuminant=cs["table"]) for q, ref, _ in cases]
    r, _ = score(demands, cs["refl"])
    np.testing.assert_allclose(r, [c[2] for c in cases], rtol=1e-9)


def test_white_point_of_the_built_in_tables():
    # A perfect reflector on the tables' own 1 nm grid is the demand's white
    # point bit for bit: Lab (100, 0, 0) exactly, with every distance.
    ones = np.ones(GRID.size)
    demands = [demand(quantity="Lab", reference=[100.0, 0.0, 0.0], distance=d)
               for d in ("Channels", "DeltaE76", "DeltaE2000")]
    r, merit = score(demands + [demand(quantity="XYZ", reference=list(WHITE))], ones)
    assert r[:3].tolist() == [0.0, 0.0, 0.0]
    # The white of the published 1 nm tables by the rectangle rule, to the bit.
    assert r[3] == 0.0


def test_dominant_wavelength():
    # At the white point: achromatic, wavelength 0 and purity 0.
    r, _ = score([demand(quantity="DomWl", reference=[0.0, 0.0])], np.ones(GRID.size))
    assert r[0] == 0.0
    # A purple (red and blue, no green) only crosses the locus backwards: a
    # complementary wavelength in the green with a negative purity.
    purple = np.where((GRID < 450) | (GRID > 620), 0.9, 0.05)
    spec = m.compile_merit_spec(json.dumps({"color": [demand(quantity="DomWl", reference=[530.0, -0.5])]}))
    sim = m.SimCurves(np.array([0.0]), GRID)
    sim.set_curve("Rs", purple)
    res = spec.residuals(sim)[0]
    assert res < 60.0  # close to a green complementary wavelength with negative purity


@pytest.mark.parametrize("centre", [450.0, 550.0, 600.0])
def test_dominant_wavelength_of_narrow_bands(centre):
    # A narrow band's chromaticity lies on the spectrum locus or just outside
    # the polyline of its 1 nm samples, and the objective's difference probes
    # step across it: each resolves to the band's own wavelength with a purity
    # near 1, never to the complementary one and never to the missing penalty.
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    illum = colour.SDS_ILLUMINANTS["D65"].copy().align(colour.SpectralShape(360, 830, 1))
    xy_w = colour.XYZ_to_xy(colour.sd_to_XYZ(colour.SpectralDistribution(np.ones(GRID.size), GRID), cmfs, illum,
                                             method="Integration"))
    # Residuals against [0, 0], [1000, 0] and [0, 1] give wavelength and purity.
    demands = [demand(quantity="DomWl", reference=ref) for ref in ([0.0, 0.0], [1000.0, 0.0], [0.0, 1.0])]
    for sigma in (0.5, 1.0, 5.0):
        band = np.exp(-0.5 * ((GRID - centre) / sigma) ** 2)
        r, merit = score(demands, band)
        assert merit == pytest.approx(float(np.sum(r ** 2)), rel=1e-12)
        wl = (r[0] ** 2 - r[1] ** 2 + 1e6) / 2000.0
        purity = (r[0] ** 2 - r[2] ** 2 + 1.0) / 2.0
        assert abs(wl - centre) < 1.0 and abs(purity - 1.0) < 0.01, (sigma, wl, purity)
        xy = colour.XYZ_to_xy(colour.sd_to_XYZ(colour.SpectralDistribution(band, GRID), cmfs, illum,
                                               method="Integration"))
        # colour-science reports the nearest sample of its locus.
        assert abs(wl - colour.dominant_wavelength(xy, xy_w, cmfs)[0]) < 1.0, (sigma, wl)


def test_color_demand_off_the_tables_scores_the_missing_penalty():
    grid = np.linspace(300.0, 350.0, 6)
    spec = m.compile_merit_spec(json.dumps({"color": [demand()]}))
    sim = m.SimCurves(np.array([0.0]), grid)
    sim.set_curve("Rs", np.full(6, 0.5))
    assert spec.merit(sim, 123.0) == 123.0
    with pytest.raises(ValueError, match="^missing curve for demand Rs$"):
        spec.residuals(sim)


RAW = demand()
COMPILE_REFUSALS = [
    (dict(curve="RBs"), 'color: back-incidence color is not supported yet (got "RBs").'),
    (dict(curve="Au"), 'color: color needs a front R/T intensity curve, got "Au".'),
    (dict(kind="exact"), 'color: only kind \'Exact\' in v1, got "exact".'),
    (dict(transform="log"), 'color: only transform \'linear\' in v1, got "log".'),
    (dict(integral=True, band=1.0), "color: 'integral' is refused (a color demand already is integral)."),
    (dict(count_norm=2.0), "color: 'count_norm' is refused (no double counting)."),
    (dict(phase=True), "color: 'phase' is refused (intensity curves only)."),
    (dict(band=[0.1]), "color: 'band' is refused (no sub-range in a demand)."),
    (dict(weight=-1), "ColorTarget: weight must be finite and >= 0 (got -1)."),
    (dict(quantity="lab"), "color: unknown quantity \"lab\" (one of "
                           "'Lab'|'XyY'|'LCh'|'Oklab'|'Y'|'DomWl'|'sRGB'|'Luv'|'XYZ'|'Din99'|'White'|'Yellow')."),
    (dict(distance="CIE2000"), "color: unknown distance \"CIE2000\" (one of 'DeltaE2000'|'DeltaE76'|'Channels')."),
    (dict(reference=[1, 2.5, 3, {"b": 1, "a": None}]),
     "color: reference must be a [3] triple (scalar for 'Y'|'Yellow', [2] pair for 'DomWl'|'White'), "
     'got [1,2.5,3,{"a":null,"b":1}].'),
    (dict(illuminant="d65"), "color: unknown illuminant \"d65\" (supported names: 'D65'; or pass an explicit table)."),
    (dict(observer="1964"), "color: unknown observer \"1964\" (supported names: '1931_2deg'; or pass an explicit "
                            "table)."),
    (dict(quantity="Y"), "color: quantity 'Y' needs a scalar reference."),
    (dict(quantity="Y", reference=[1, 2]), "color: quantity 'Y' needs a scalar reference."),
    (dict(quantity="DomWl", reference=500), "color: quantity 'DomWl' needs a [2] [wavelength_nm, purity] reference."),
    (dict(quantity="White"), "color: quantity 'White' needs a [2] [whiteness, tint] reference."),
    (dict(reference=[1, 2]), "color: [2] pair reference needs quantity 'DomWl'|'White'."),
    (dict(reference=50), "color: scalar reference needs quantity 'Y'."),
    (dict(quantity="XyY", distance="DeltaE76"),
     "color: quantity 'XyY' with distance 'DeltaE76' refused (DeltaE is Lab-space; use Channels)."),
    (dict(quantity="XYZ", distance="DeltaE2000"),
     "color: quantity 'Xyz' with distance 'DeltaE2000' refused (display/coordinate quantities take Channels)."),
    (dict(quantity="sRGB", distance="DeltaE76"),
     "color: quantity 'Srgb' with distance 'DeltaE76' refused (display/coordinate quantities take Channels)."),
    (dict(quantity="Yellow", reference=1.0, distance="DeltaE76"),
     "color: quantity 'Yellow' with distance 'DeltaE76' refused (DIN99 is already euclidean; whiteness/yellowness "
     "are scalar-or-pair indices \u2014 use Channels)."),
    (dict(observer={"wavelengths": [400, 300], "xyz": [[1, 1, 1], [1, 1, 1]]}),
     "color: CMF wavelengths not strictly increasing."),
    (dict(illuminant={"wavelengths": [], "values": []}), "color: illuminant wavelength grid is empty."),
    (dict(illuminant={"wavelengths": [400, 500], "values": [1]}), "color: table values length != grid length."),
    (dict(wavelength_range=[500, 500]), "color: wavelength_range must be [lo, hi] with lo < hi, got [500, 500]."),
    (dict(observer={"wavelengths": [555], "xyz": [[0.5, 1, 0]]}), "color: table overlap is a single point (need >= 2)."),
    (dict(illuminant={"wavelengths": [400, 500], "values": [0, 0]}),
     "color: degenerate illuminant overlap (k normalization failed)."),
    (dict(quantity="DomWl", reference=[500, 0.5],
          observer={"wavelengths": [400, 500, 600], "xyz": [[0, 0, 0], [0.2, 1, 0.1], [0, 0, 0]]}),
     "color: degenerate CMF locus (need >= 2 chromatic points)."),
]


@pytest.mark.parametrize("change, message", COMPILE_REFUSALS)
def test_demand_refusals(change, message):
    text = json.dumps({"color": [demand(**change)]})
    for call in (m.compile_merit_spec, st.validate_targets):
        with pytest.raises(ValueError) as e:
            call(text)
        assert str(e.value) == message


def test_demand_defaults_and_acceptance():
    st.validate_targets(json.dumps({"color": [demand(weight=-0.0, curve="Tu", distance="DeltaE2000")]}))
    spec = m.compile_merit_spec(json.dumps({"color": [demand(curve="Tu"), demand(curve="Tu", angle=0)]}))
    assert spec.n_residuals() == 2


def test_black_spectrum():
    zeros = np.zeros(GRID.size)
    r, _ = score([demand(quantity="XyY", reference=[0, 0, 0]), demand(quantity="Lab", weight=0.0)], zeros)
    assert r.tolist() == [0.0, 0.0]
    # Maps that divide by Y or by X + Y + Z refuse black: their key group is missing.
    for quantity, ref in (("Yellow", 0.0), ("White", [0, 0]), ("DomWl", [0, 0])):
        spec = m.compile_merit_spec(json.dumps({"color": [demand(quantity=quantity, reference=ref)]}))
        sim = m.SimCurves(np.array([0.0]), GRID)
        sim.set_curve("Rs", zeros)
        assert spec.merit(sim, 5.0) == 5.0
