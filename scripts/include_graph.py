#!/usr/bin/env python3
"""Print the include graph between the engine's floors.

Reads every `#include "..."` line of engine/src and bindings/src, maps each file to
its floor and prints one line per pair of floors that include each other:
"<from> -> <to>  (<number of #include lines>)", sorted. An include that goes up
a floor is marked "UPWARD"; the exit status is 1 when there is one.

    python3 scripts/include_graph.py          # from the repository root

docs/architecture.md shows this output; rerun it after adding an include across
floors and update the page when the edges change.
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
ENGINE = ROOT / "engine" / "src"

# Bottom to top. A file belongs to the first floor whose prefix matches its path
# below engine/src (bindings/src is the top floor).
FLOORS = [
    ("common", ["common/"]),
    ("kernels", ["smatrix/", "materials/", "interpolate/", "color/", "spectralweave/"]),
    ("specs", ["structure/specs."]),
    ("records", ["config/records.", "config/record_codec.", "config/record_io."]),
    ("stack model", ["structure/"]),
    ("documents", ["config/"]),
    ("synthesis", ["smatrix/synthesis/"]),
    ("bindings", []),
]
LEVEL = {name: i for i, (name, _) in enumerate(FLOORS)}


def floor_of(path):
    if ENGINE not in path.parents:
        return "bindings"
    rel = path.relative_to(ENGINE).as_posix()
    # The most specific prefix wins (smatrix/synthesis/ over smatrix/).
    best = max(((len(p), name) for name, prefixes in FLOORS for p in prefixes if rel.startswith(p)), default=None)
    if best is None:
        raise SystemExit(f"{rel}: no floor")
    return best[1]


def main():
    edges = collections.Counter()
    for top in (ENGINE, ROOT / "bindings" / "src"):
        for path in sorted(top.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".inc"):
                continue
            for name in re.findall(r'^\s*#include\s+"([^"]+)"', path.read_text(encoding="utf-8"), re.M):
                target = ENGINE / name
                if not target.exists():
                    target = path.parent / name
                if not target.exists():
                    continue
                a, b = floor_of(path), floor_of(target.resolve())
                if a != b:
                    edges[(a, b)] += 1
    upward = False
    for (a, b), n in sorted(edges.items(), key=lambda e: (-LEVEL[e[0][0]], -LEVEL[e[0][1]])):
        mark = "  UPWARD" if LEVEL[b] > LEVEL[a] else ""
        upward |= bool(mark)
        print(f"{a} -> {b}  ({n}){mark}")
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main())
