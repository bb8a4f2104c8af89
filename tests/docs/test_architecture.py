"""docs/architecture.md shows the include graph that scripts/include_graph.py draws."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
EDGE = re.compile(r"^([a-z ]+) -> ([a-z ]+)  \((\d+)\)( +UPWARD)?$", re.M)


def edges(text):
    return {(a, b) for a, b, _, _ in EDGE.findall(text)}


def test_the_page_shows_the_floors_the_code_includes():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "include_graph.py")], capture_output=True,
                         text=True, check=False)
    assert run.returncode == 0, "an include goes up a floor:\n" + run.stdout
    drawn = edges(run.stdout)
    page = (ROOT / "docs" / "architecture.md").read_text(encoding="utf-8")
    # The counts on the page are informative; the edges must match.
    assert drawn and edges(page) == drawn
