"""CIE table documents (parse_cie_tables, cie_xyz_triplet) and the layout of the
built-in CIE texts compiled into the engine."""
import json
import pathlib
import re

import numpy as np
import pytest

from corlith._corlith import _color as C


def doc(**columns):
    return json.dumps({"title": "t", "data": {k: {"values": v, "unit": "nm"} for k, v in columns.items()}})


BASE = {"lambda": [380, 390], "x(lambda)": [0.1, 0.2], "y(lambda)": [0.3, 0.4], "z(lambda)": [0.6, 0.4]}


def test_triplet():
    wl, x, y, z = C.cie_xyz_triplet(json.dumps({"data": {k: {"values": v} for k, v in BASE.items()}}))
    for arr, ref in [(wl, [380.0, 390.0]), (x, [0.1, 0.2]), (y, [0.3, 0.4]), (z, [0.6, 0.4])]:
        assert arr.dtype == np.float64 and arr.ndim == 1
        np.testing.assert_array_equal(arr, ref)


def test_parse_order_and_values():
    out = C.parse_cie_tables(doc(b=[1, 2], a=[3.5, -4e3], B=[-7, 1e-300]))
    assert list(out) == ["B", "a", "b"]
    np.testing.assert_array_equal(out["a"], [3.5, -4000.0])
    np.testing.assert_array_equal(out["B"], [-7.0, 1e-300])
    assert out["b"].flags.writeable
    # byte order of the UTF-8 names: "\u00e9" (0xc3 0xa9) sorts after "z"
    assert list(C.parse_cie_tables(doc(**{"\u00e9": [1], "z": [2]}))) == ["z", "\u00e9"]


@pytest.mark.parametrize(
    "extra,names",
    [
        ({"X(lambda)": [9, 9]}, ("x(lambda)", "y(lambda)", "z(lambda)")),   # later byte order wins
        ({"x (lambda)": [9, 9]}, ("x(lambda)", "y(lambda)", "z(lambda)")),  # "x (lambda)" < "x(lambda)"
        ({"x(LAMBDA)": [9, 9], "cie x(lambda)": [9, 9]}, ("x(lambda)", "y(lambda)", "z(lambda)")),
    ],
)
def test_letter_matching(extra, names):
    cols = dict(BASE, **extra)
    parsed = C.parse_cie_tables(doc(**cols))
    _, x, _, _ = C.cie_xyz_triplet(doc(**cols))
    np.testing.assert_array_equal(x, parsed[names[0]])


def test_qualified_triplet_and_python_case_folding():
    # Qualifiers fold with Python's own lower-casing, so the three columns
    # below form one group ("äbc") although their spellings differ.
    cols = {"lambda": [1, 2], "x_ÄBC(lambda)": [1, 1], "Y äbc(lambda)": [2, 2], "z,Äbc(lambda)": [3, 3]}
    _, x, y, z = C.cie_xyz_triplet(doc(**cols))
    assert (x[0], y[0], z[0]) == (1.0, 2.0, 3.0)
    # "ẞ" (capital sharp s) lower-cases to "ß" only with the full Unicode mapping
    cols = {"lambda": [1], "xẞ(lambda)": [1], "yß(lambda)": [2], "zẞ(lambda)": [3]}
    assert C.cie_xyz_triplet(doc(**cols))[3][0] == 3.0


@pytest.mark.parametrize(
    "text,message",
    [
        ("not json", r"^CIE table: invalid JSON: "),
        ('{"data": {}} x', r"^CIE table: invalid JSON: "),
        ("[1, 2]", r"^CIE table: missing 'data' mapping \(not a CIE table document\)\.$"),
        ('{"data": [1]}', r"^CIE table: missing 'data' mapping \(not a CIE table document\)\.$"),
        ('{"other": {}}', r"^CIE table: missing 'data' mapping \(not a CIE table document\)\.$"),
        ('{"data": {}}', r"^CIE table: 'data' mapping is empty\.$"),
        ('{"data": {"a": [1]}}', r"^CIE table: column 'a' has no 'values' array\.$"),
        ('{"data": {"a": {"values": 3}}}', r"^CIE table: column 'a' has no 'values' array\.$"),
        ('{"data": {"a": {"values": []}}}', r"^CIE table: column 'a' has no rows\.$"),
        ('{"data": {"a": {"values": [1, 2, null]}}}', r"^CIE table: column 'a' row 2 is not a number\.$"),
        ('{"data": {"a": {"values": [true]}}}', r"^CIE table: column 'a' row 0 is not a number\.$"),
        # the first failure in column order wins
        ('{"data": {"b": {}, "a": {"values": ["1"]}}}', r"^CIE table: column 'a' row 0 is not a number\.$"),
        ('{"data": {"a": {"values": [1, 2, 3]}, "b": {"values": [1, 2]}}}',
         r"^CIE table: column 'b' has 2 rows, expected 3\.$"),
        ('{"data": {"a": {"values": [1, 2]}, "b": {"values": [1, 2, 3]}}}',
         r"^CIE table: column 'b' has 3 rows, expected 2\.$"),
    ],
)
def test_parse_refusals(text, message):
    for fn in (C.parse_cie_tables, C.cie_xyz_triplet):
        with pytest.raises(ValueError, match=message):
            fn(text)


@pytest.mark.parametrize(
    "cols,message",
    [
        ({"lambda": [1], "x(lambda)": [1]}, r"^CIE table: no XYZ triplet found \(columns: lambda, x\(lambda\)\)\.$"),
        ({"x(lambda)": [1], "y(lambda)": [1], "z(lambda)": [1]}, r"^CIE table: no 'lambda' column for the XYZ triplet\.$"),
        (dict(BASE, **{"x_bar(lambda)": [1, 1], "y_bar(lambda)": [1, 1], "z_bar(lambda)": [1, 1]}),
         r"^CIE table: ambiguous XYZ triplets \(\(bare\), bar\) \u2014 qualify explicitly\.$"),
        (dict(BASE, **{"x_bar(lambda)": [1, 1], "Y_BAR(lambda)": [1, 1], "z bar(lambda)": [1, 1], "x2(lambda)": [1, 1]}),
         r"^CIE table: ambiguous XYZ triplets \(\(bare\), 2, bar\) \u2014 qualify explicitly\.$"),
    ],
)
def test_triplet_refusals(cols, message):
    with pytest.raises(ValueError, match=message):
        C.cie_xyz_triplet(doc(**cols))


# ---- the built-in texts -------------------------------------------------------

INC = pathlib.Path(__file__).resolve().parents[2] / "engine" / "src" / "color" / "cie_data.inc"


def builtin_texts():
    src = INC.read_text()
    found = dict(re.findall(r'static constexpr const char (\w+)\[\] = R"~\((.*?)\)~";', src, re.S))
    return found["EMBEDDED_CMF_JSON"], found["EMBEDDED_D65_JSON"]


NUMBER = re.compile(r"^(0|[0-9]+(\.[0-9]+)?|[1-9](\.[0-9]+)?e-[0-9]{2})$")


def test_builtin_text_layout():
    cmf, d65 = builtin_texts()
    assert len(cmf.encode()) == 17062
    assert len(d65.encode()) == 7381
    for text in (cmf, d65):
        assert text.isascii() and text.endswith("}\n") and text.count("\n") == 1
        body = text[:-1]
        # ", " between elements and ": " after keys, no other whitespace
        assert re.sub(r", |: ", "", body).count(" ") == 0
    c = json.loads(cmf)
    d = json.loads(d65)
    assert list(c) == ["wavelengths", "x", "y", "z"] and list(d) == ["values", "wavelengths"]
    assert c["wavelengths"] == list(range(360, 831)) and d["wavelengths"] == list(range(300, 831))
    assert all(isinstance(w, int) for w in c["wavelengths"] + d["wavelengths"])
    for token in re.findall(r"\[([^\]]*)\]", cmf)[1:] + re.findall(r"\[([^\]]*)\]", d65)[:1]:
        for v in token.split(", "):
            assert NUMBER.match(v), v


def test_builtin_identifying_rows():
    c, d = (json.loads(t) for t in builtin_texts())
    at = {w: i for i, w in enumerate(c["wavelengths"])}
    row = lambda w: (c["x"][at[w]], c["y"][at[w]], c["z"][at[w]])  # noqa: E731
    assert row(360) == (0.0001299, 3.917e-06, 0.0006061)
    assert row(600) == (1.0622, 0.631, 0.0008)
    assert row(830) == (1.251141e-06, 4.5181e-07, 0)
    assert max(c["y"]) == 1 and c["y"].index(1) == at[555]
    assert all(z == 0 for z in c["z"][at[650]:]) and all(z > 0 for z in c["z"][:at[650]])
    dv = dict(zip(d["wavelengths"], d["values"]))
    assert (dv[300], dv[460], dv[560], dv[830]) == (0.0341, 117.812, 100, 60.3125)
    assert max(d["values"]) == 117.812
    assert all(len(str(v).replace(".", "").strip("0")) <= 6 for v in d["values"])


def test_builtin_values_are_the_published_tables():
    # colour-science's datasets: the observer (y-bar is V(lambda), whose table
    # keeps the seventh significant digit below 1e-6) and D65 at 5 nm
    from colour.colorimetry.datasets.cmfs import DATA_CMFS_STANDARD_OBSERVER
    from colour.colorimetry.datasets.illuminants.sds import DATA_ILLUMINANTS_CIE
    from colour.colorimetry.datasets.lefs import DATA_LEFS_PHOTOPIC

    c, d = (json.loads(t) for t in builtin_texts())
    observer = DATA_CMFS_STANDARD_OBSERVER["CIE 1931 2 Degree Standard Observer"]
    v_lambda = DATA_LEFS_PHOTOPIC["CIE 1924 Photopic Standard Observer"]
    for i, w in enumerate(c["wavelengths"]):
        assert (c["x"][i], c["y"][i], c["z"][i]) == (observer[w][0], v_lambda[w], observer[w][2]), w
        assert abs(c["y"][i] - observer[w][1]) <= 5.0001e-13, w  # the observer rounds to 12 decimals
    dv = dict(zip(d["wavelengths"], d["values"]))
    d65 = DATA_ILLUMINANTS_CIE["D65"]
    for w in range(300, 781, 5):
        assert dv[w] == d65[w], w
