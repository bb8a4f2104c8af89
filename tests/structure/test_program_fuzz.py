"""A bounded fuzz run of load_program: mutated program documents load or raise
ValueError (UnicodeEncodeError included), never crash or raise anything else.

The default run mutates a few thousand documents; CORLITH_FUZZ_RUNS=100000 runs
the full count (once in release, once in the sanitized build)."""
import copy
import json
import os
import random
import warnings

import numpy as np

from corlith._corlith import _structure as st

RUNS = int(os.environ.get("CORLITH_FUZZ_RUNS", "3000"))
WL = np.array([400.0, 550.0, 700.0])

SEED = json.dumps({"kind": "program", "schema_version": 2, "name": "f", "sections": {
    "materials": [
        {"name": "air", "model": "Konstant", "params": {"n": 1.0}},
        {"name": "t", "code": "H", "model": "Cauchy", "params": {"A": 2.2, "B": 0.02, "C": 0.0}},
        {"name": "m", "code": "M", "model": "Bruggeman",
         "params": {"host": {"model": "Konstant", "params": {"n": 1.5}},
                    "inclusion": {"model": "Konstant", "params": {"n": 1.0}}, "fraction": 0.3}},
        ["glass", "sub", "TableMaterial", {}, {"wavelengths": [300, 900], "values": [1.5, 1.5]}, None]],
    "groups": [{"name": "H", "thick_factor": 1.02, "error_mask": [0, 1, 0, 0, 0, 0]}, ["sub", 1.0]],
    "structures": [
        {"label": "top", "layers": [["air", 0, True, 0, 0, False, 0.1, False, 0, False, False, 0],
                                    {"material_code": "H", "thickness_nm": 55.0, "gradient": None},
                                    ["sub", 0, True, 0, 0, False, 0.1, False, 0, False, False, 2]]},
        {"label": "pair", "layers": [["H", 61.0, True, 1.0, 2, True, 0.2, True, 3.0], ["M", 20.0],
                                     ["sub", 40, True, 0, 0, False, 0.1, False, 0, True, True, 1,
                                      {"material_a": "H", "material_b": "sub",
                                       "ema": {"Bruggeman": {"max_iter": 50, "tol": 1e-9}},
                                       "mode": {"RateCapped": {"f_start": 0.1, "rate": 0.5, "ref_thickness": 100,
                                                               "f_min": 0, "f_max": 1}},
                                       "shape": "Linear", "sublayers": 3}]],
         "groups": [{"name": "H", "n_factor": 0.99}]},
        {"label": "base", "layers": [["air", 0, True, 0, 0, False, 0.1, False, 0, False, False, 0],
                                     ["sub", 0, False, 0, 0, False, 0.1, False, 0, False, False, 2]]}],
    "architect": {"blocks": [{"structure": "top", "kind": 0}, ["pair", True, 3, "m", 1],
                             {"structure": "base", "kind": 0}]},
    "design": {"core": {"layers": [["H", 80.0]]}},
    "environments": [{"name": "e", "stack": [{"design": "core"}, [[["sub", 0]]]]}]}}, indent=1)

TOKENS = ["{", "}", "[", "]", ",", ":", '"', "null", "true", "-1", "0", "1e999", "2.5", "-0",
          "18446744073709551616", '"kind"', '"sections"', '"blocks"', '"structure"', "\\u0000", '"\\ud800"',
          '{"a":1,"a":2}', "\ud800", "\u00e9", "\u202e", "\x00", '"p_top"']


VALUES = [None, True, False, 0, -1, 1, 2, 3, 7, 2 ** 31, 2 ** 64, -0.0, 0.5, 1e308, float("nan"), "", "H", "sub",
          "top", "pair", "\ud800", [], {}, [1, 2], {"n": 2.0}, {"model": "Konstant", "params": {"n": 1.2}}]


def fresh_value(rng):
    return copy.deepcopy(rng.choice(VALUES))


def containers(value, out):
    if isinstance(value, (list, dict)):
        out.append(value)
        for v in (value.values() if isinstance(value, dict) else value):
            containers(v, out)
    return out


def mutate_values(doc, rng):
    """Edits of the parsed document: the text stays JSON, so the section readers see the damage."""
    tree = json.loads(doc)
    for _ in range(rng.randint(1, 3)):
        node = rng.choice(containers(tree, []))
        keys = list(node) if isinstance(node, dict) else list(range(len(node)))
        op = rng.randrange(4)
        if not keys or op == 0:
            if isinstance(node, dict):
                node[rng.choice(["label", "code", "blocks", "gradient", "name", "x"])] = fresh_value(rng)
            else:
                node.append(fresh_value(rng))
        elif op == 1:
            del node[rng.choice(keys)]
        elif op == 2:
            node[rng.choice(keys)] = fresh_value(rng)
        else:
            k = rng.choice(keys)
            node[k] = json.loads(json.dumps(rng.choice(containers(tree, []))))
    try:
        return json.dumps(tree)
    except (ValueError, RecursionError):
        return doc


def mutate(doc, rng):
    if rng.randrange(2):
        return mutate_values(doc, rng)
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(doc))
        op = rng.randrange(7)
        if op == 0:
            doc = doc[:at]
        elif op == 1 and at < len(doc):
            doc = doc[:at] + chr(rng.choice([rng.randrange(128), rng.randrange(0x110000)])) + doc[at + 1:]
        elif op == 2:
            doc = doc[:at] + rng.choice(TOKENS) + doc[at:]
        elif op == 3:
            doc = doc[:at] + doc[at + rng.randrange(40):]
        elif op == 4:
            start = rng.randrange(len(doc) + 1)
            doc = doc[:at] + doc[start:start + rng.randrange(120)] + doc[at:]
        elif op == 5:
            depth = 100_000 if rng.randrange(3) == 0 else rng.randrange(200)
            doc = doc[:at] + rng.choice("[{") * depth + doc[at:]
        else:
            # A digit changed: counts, codes and versions reach their edges.
            for i in range(at, min(len(doc), at + 60)):
                if doc[i].isdigit():
                    doc = doc[:i] + str(rng.randrange(10)) + doc[i + 1:]
                    break
    return doc


def exercise(program):
    """What a caller does next with a loaded program; each step may refuse, none may crash."""
    for text in (program["design"], program["environments"]):
        if text is not None:
            json.loads(text)
    arch = program["architect"]
    if arch is not None and program["materials"] is not None:
        arch.materials = program["materials"]
        arch.validate()


def test_mutated_program_documents_load_or_raise_value_error():
    rng = random.Random(20261216)
    exercise(st.load_program(SEED, WL))
    loaded = refused = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(RUNS):
            doc = mutate(SEED, rng)
            try:
                program = st.load_program(doc, WL, "p_" if i % 2 else None)
            except ValueError:
                refused += 1
                continue
            loaded += 1
            try:
                exercise(program)
            except ValueError:
                pass
    assert loaded + refused == RUNS
    # Mutations that leave nothing loadable would test the JSON reader alone.
    assert loaded > RUNS // 50
