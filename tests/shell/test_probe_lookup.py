"""Which build's probe modules a test run loads: never a sanitized one into a plain
interpreter (that ends the process without a word under pytest's capture), and
the build of the imported extension before the others; and the refusal of a
CORLITH_TEST_SIMD name the machine cannot run."""
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import build_id, find_probe, hold_simd, instrumented, load_probe  # noqa: E402

SO = ".cpython-311-x86_64-linux-gnu.so"


def elf(ident):
    """The smallest ELF64 file that carries a GNU build id note."""
    note = struct.pack("<III", 4, len(ident), 3) + b"GNU\0" + ident
    header = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack(
        "<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, 1, 64, 0, 0)
    segment = struct.pack("<IIQQQQQQ", 4, 4, 120, 120, 120, len(note), len(note), 4)
    return header + segment + note


def make_build(root, name, ident, sanitize=False):
    build = root / "build" / name
    (build / "python" / "corlith").mkdir(parents=True)
    (build / "probe").mkdir()
    (build / "CMakeCache.txt").write_text(f"CORLITH_TESTS:BOOL=ON\nCORLITH_SANITIZE:BOOL={'ON' if sanitize else 'OFF'}\n")
    (build / "python" / "corlith" / ("_corlith" + SO)).write_bytes(elf(ident))
    (build / "probe" / ("_shell_probe" + SO)).write_bytes(b"")
    return build


def installed(root, ident):
    path = root / "site" / "corlith" / ("_corlith" + SO)
    path.parent.mkdir(parents=True)
    path.write_bytes(elf(ident))
    return path


def probe_of(build):
    return str(build / "probe" / ("_shell_probe" + SO))


IDS = {"asan": b"A" * 20, "test": b"B" * 20, "dev": b"C" * 20, "elsewhere": b"D" * 20}


@pytest.mark.parametrize(
    "builds, extension, env, asan, expected",
    [
        # after scripts/test: build/asan sorts first, the installed extension is build/test's
        (["asan", "test"], "test", None, False, "test"),
        (["dev", "test"], "test", None, False, "test"),
        (["asan", "test"], "elsewhere", None, False, "test"),
        # the sanitized run imports build/asan's extension, or names its probe
        (["asan", "test"], "build/asan", None, True, "asan"),
        (["asan", "test"], "test", "asan", True, "asan"),
    ],
)
def test_picks_the_probe_a_run_can_load(tmp_path, builds, extension, env, asan, expected):
    made = {name: make_build(tmp_path, name, IDS[name], sanitize=name == "asan") for name in builds}
    if extension.startswith("build/"):
        path = made[extension[6:]] / "python" / "corlith" / ("_corlith" + SO)
    else:
        path = installed(tmp_path, IDS[extension])
    env_dir = str(made[env] / "probe") if env else ""
    assert find_probe("_shell_probe", path, env_dir, tmp_path, asan=asan) == (probe_of(made[expected]), None)


def test_a_sanitized_probe_alone_is_named_not_loaded(tmp_path):
    asan = make_build(tmp_path, "asan", b"A" * 20, sanitize=True)
    extension = installed(tmp_path, b"B" * 20)
    path, reason = find_probe("_shell_probe", extension, "", tmp_path, asan=False)
    assert path is None
    assert f"sanitized build {asan}" in reason and "AddressSanitizer" in reason
    # named explicitly, it is an error that says so rather than a dead process
    with pytest.raises(RuntimeError, match=r"CORLITH_SHELL_PROBE=.*sanitized build's probe"):
        find_probe("_shell_probe", extension, str(asan / "probe"), tmp_path, asan=False)


def test_real_files():
    import corlith._corlith

    # an installed extension is a stripped copy: it keeps the id that ties it to its build
    assert build_id(corlith._corlith.__file__) is not None
    assert instrumented() == ("libasan" in os.environ.get("LD_PRELOAD", ""))


simd_probe, _no_simd_probe = load_probe("_simd_probe")
# Highway target names, widest first on each architecture.
HIGHWAY_NAMES = ["AVX3_SPR", "AVX3_ZEN4", "AVX3_DL", "AVX3", "AVX2", "SSE4", "SSSE3", "SSE2", "SVE2_128",
                 "SVE_256", "SVE2", "SVE", "NEON_BF16", "NEON", "NEON_WITHOUT_AES", "EMU128", "SCALAR"]


@pytest.mark.skipif(simd_probe is None, reason=_no_simd_probe or "")
@pytest.mark.parametrize("name", [
    lambda runs: runs[0].lower(),                                     # a name this machine runs, in lower case
    lambda runs: next(n for n in HIGHWAY_NAMES if n not in runs),     # a name it does not run
    lambda runs: "AVX 2",
], ids=["lower-case", "not-run-here", "no-name"])
def test_a_simd_name_the_machine_cannot_run_is_refused_with_those_it_can(monkeypatch, name):
    # A refused name changes nothing, so the test process keeps its kernels.
    runs = simd_probe.targets()
    want = name(runs)
    monkeypatch.setenv("CORLITH_TEST_SIMD", want)
    with pytest.raises(ValueError) as refusal:
        hold_simd()
    assert str(refusal.value) == (f"narrow: {want} is not an instruction set this build dispatches to here; it "
                                  f"dispatches to {', '.join(runs)} (widest first; the names are case-sensitive)")
    assert simd_probe.targets() == runs
