"""docs/guide.md runs as written: every python block in order, in one namespace.

A python block followed directly by a text block must print exactly that text,
and every block must also go through the plain Python prompt line by line.
The sample program document of examples/ is loaded by the guide itself and once
more here on a grid of its own.
"""
import code
import contextlib
import io
import json
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

from corlith._corlith import _structure as st

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"
SAMPLE = ROOT / "examples" / "coating_program.json"

# NumPy's default printing (another test may have changed the process-wide options).
NUMPY_PRINT = dict(precision=8, threshold=1000, edgeitems=3, linewidth=75, suppress=False, nanstr="nan",
                   infstr="inf", sign="-", floatmode="maxprec", legacy=False)

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)


def blocks():
    """The guide's python blocks, each with the text block right after it (or None)."""
    found = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(GUIDE.read_text(encoding="utf-8"))]
    text = GUIDE.read_text(encoding="utf-8")
    out = []
    for i, (lang, body, start, end) in enumerate(found):
        if lang != "python":
            continue
        expected = None
        if i + 1 < len(found) and found[i + 1][0] == "text" and not text[end:found[i + 1][2]].strip():
            expected = found[i + 1][1]
        line = text.count("\n", 0, start) + 1
        out.append((line, body, expected))
    return out


def test_the_guide_has_snippets_with_shown_output():
    found = blocks()
    assert found and any(expected is not None for _, _, expected in found)


def test_every_snippet_runs_and_prints_what_the_guide_shows(monkeypatch):
    monkeypatch.chdir(ROOT)  # the guide names files relative to the repository root
    namespace = {"__name__": "guide"}
    try:
        for line, body, expected in blocks():
            out = io.StringIO()
            with contextlib.redirect_stdout(out), warnings.catch_warnings(), np.printoptions(**NUMPY_PRINT):
                warnings.simplefilter("error")  # a warning the guide does not expect fails it
                exec(compile(body, f"{GUIDE.name}:{line}", "exec"), namespace)
            if expected is not None:
                assert out.getvalue() == expected, f"output of the snippet at {GUIDE.name}:{line}"
    finally:
        # The guide's functions hold the namespace (their globals) and it holds them: a
        # cycle. Emptied here, the guide's structures go now, on this thread, not at some
        # later collection on whatever thread runs it.
        namespace.clear()


class PromptCheck(code.InteractiveConsole):
    """The plain Python prompt (`python3 -i`), compiling what is typed without running it."""

    def __init__(self):
        super().__init__()
        self.errors = []

    def runcode(self, compiled):
        pass

    def showsyntaxerror(self, filename=None, **kwargs):
        self.errors.append(repr(sys.exc_info()[1]))


def test_every_snippet_can_be_pasted_into_the_python_prompt():
    # The prompt ends an indented block at the first blank line and needs that blank
    # line before the next unindented statement; exec() cares about neither.
    for line, body, _ in blocks():
        prompt = PromptCheck()
        for text in body.splitlines() + [""]:  # the Enter that ends the paste
            prompt.push(text)
        assert not prompt.errors, f"the snippet at {GUIDE.name}:{line} fails at the Python prompt: {prompt.errors}"


def test_the_sample_document_loads_every_section():
    wl = np.linspace(420.0, 680.0, 14)
    program = st.load_program_file(str(SAMPLE), wl)
    doc = json.loads(SAMPLE.read_text(encoding="utf-8"))
    assert program["name"] == doc["name"]
    assert set(doc["sections"]) == {"materials", "groups", "structures", "architect", "design", "environments"}
    assert sorted(program["structures"]) == sorted(s["label"] for s in doc["sections"]["structures"])
    assert program["architect"] is not None and program["design"] and program["environments"]


def test_a_roughness_in_the_sample_document_is_one_the_solver_applies():
    # Type 0 ignores the roughness value, so a row that writes one needs a profile type 1-5.
    doc = json.loads(SAMPLE.read_text(encoding="utf-8"))
    rows = [row for s in doc["sections"]["structures"] for row in s["layers"] if isinstance(row, dict)]
    rough = [row for row in rows if row.get("roughness_nm", 0.0) > 0]
    assert rough and all(1 <= row.get("rough_type", 0) <= 5 for row in rough)
