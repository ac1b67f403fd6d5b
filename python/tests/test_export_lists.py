"""The exports are declared in three places (the C header, the linker's version
script and the package's ctypes table): all three, and the built library's
dynamic symbols, name the same functions, with the same number of arguments."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from pynexolt import _lib

ROOT = Path(__file__).resolve().parents[2]


def header_prototypes() -> dict[str, int]:
    """Export name -> number of parameters, from include/pyNexolt.h."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", "", (ROOT / "include" / "pyNexolt.h").read_text(), flags=re.S)
    out = {}
    for name, params in re.findall(r"NX_API\s[^;(]*?\b(\w+)\s*\(([^)]*)\)\s*;", text):
        params = params.strip()
        out[name] = 0 if params in ("", "void") else params.count(",") + 1
    return out


def version_script() -> set[str]:
    text = (ROOT / "src" / "api" / "exports.map").read_text()
    names = text.split("global:")[1].split("local:")[0]
    return {n.strip() for n in names.split(";") if n.strip()}


def test_header_version_script_and_package_name_the_same_exports():
    header = header_prototypes()
    assert set(header) == version_script()
    assert set(header) == set(_lib.EXPORTS)
    assert len(_lib.EXPORTS) == len(set(_lib.EXPORTS))
    for name, (_, args) in _lib._SIGNATURES.items():
        assert len(args) == header[name], f"{name}: {len(args)} ctypes arguments, {header[name]} in the header"


def test_the_built_library_exports_exactly_those():
    nm = subprocess.run(["nm", "-D", "--defined-only", str(_lib.library_path())], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip(f"nm cannot read the library: {nm.stderr.strip()}")
    symbols = {line.split()[-1] for line in nm.stdout.splitlines() if " T " in line}
    assert symbols == set(_lib.EXPORTS)
