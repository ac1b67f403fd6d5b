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


# ---- The Fortran module's interfaces (fortran/pynexolt.f90) ----------------------------------------------

def header_signatures() -> dict[str, tuple[str, list[str]]]:
    """Export name -> (result type, parameter types), from include/pyNexolt.h."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", "", (ROOT / "include" / "pyNexolt.h").read_text(), flags=re.S)
    out = {}
    for result, name, params in re.findall(r"NX_API\s([^;(]*?)\b(\w+)\s*\(([^)]*)\)\s*;", text):
        params = " ".join(params.split())
        types = [] if params in ("", "void") else [re.sub(r"\s*\w+$", "", p.strip()) for p in params.split(",")]
        out[name] = (" ".join(result.split()), [" ".join(t.replace("*", " * ").split()) for t in types])
    return out


def fortran_interfaces() -> dict[str, tuple[str | None, list[tuple[str, set[str]]]]]:
    """C name -> (result declaration or None for a subroutine, [(declaration, attributes)] of the dummies in
    order), from the bind(C) interface bodies of fortran/pynexolt.f90."""
    text = (ROOT / "fortran" / "pynexolt.f90").read_text()
    text = re.sub(r"!.*", "", text)
    text = re.sub(r"&\s*\n\s*", "", text)
    out = {}
    body = re.compile(r"^\s*(function|subroutine)\s+(\w+)\s*\(([^)]*)\)\s*bind\s*\(\s*c\s*,\s*name\s*=\s*\"(\w+)\"\s*\)"
                      r"(.*?)^\s*end\s+\1", re.M | re.S | re.I)
    for kind, fname, dummies, c_name, decls in body.findall(text):
        # Fortran names are case-insensitive; the C name is not
        kind, fname, dummies, decls = kind.lower(), fname.lower(), dummies.lower(), decls.lower()
        declared = {}
        for line in decls.splitlines():
            if "::" not in line:
                continue
            left, right = line.split("::")
            decl, *attrs = [a.strip() for a in re.split(r",(?![^(]*\))", left)]
            for entity in right.split(","):
                name = entity.strip()
                declared[name.split("(")[0].strip()] = (decl, set(attrs) | ({"array"} if "(" in name else set()))
        args = [declared.get(d.strip(), ("undeclared", set())) for d in dummies.split(",") if d.strip()]
        result = declared.get(fname, ("undeclared", set()))[0] if kind == "function" else None
        out[c_name] = (result, args)
    return out


def fortran_forms(c_type: str) -> set[tuple[str, bool]]:
    """The Fortran (declaration, passed by value) that may stand for a C parameter type."""
    pointer = c_type.count("*")
    base = c_type.replace("const", "").replace("*", "").strip()
    if pointer == 0:
        return {({"int32_t": "integer(c_int32_t)", "int64_t": "integer(c_int64_t)",
                  "double": "real(c_double)"}[base], True)}
    if pointer == 2 or base == "void":
        return {("type(c_ptr)", pointer == 1)}
    typed = {"int32_t": "integer(c_int32_t)", "int64_t": "integer(c_int64_t)", "double": "real(c_double)",
             "float": "real(c_float)",
             "char": "character(kind=c_char)",
             "headerInit": "type(headerinit)", "nxByteSource": "type(nxbytesource)"}[base]
    return {(typed, False), ("type(c_ptr)", True)}


def test_every_export_has_a_fortran_interface_of_its_c_signature():
    header, fortran = header_signatures(), fortran_interfaces()
    missing = sorted(set(header) - set(fortran))
    assert not missing, f"exports without an interface in fortran/pynexolt.f90: {missing}"
    assert set(fortran) - set(header) == {"strlen"}  # the C library's, for the library's strings
    for name, (result, params) in header.items():
        f_result, f_args = fortran[name]
        if result == "void":
            assert f_result is None, f"{name}: a void export is a subroutine"
        else:
            assert f_result == ("integer(c_int32_t)" if result == "int32_t" else "type(c_ptr)"), (name, f_result)
        assert len(f_args) == len(params), f"{name}: {len(f_args)} arguments in Fortran, {len(params)} in C"
        for i, (c_type, (decl, attrs)) in enumerate(zip(params, f_args)):
            form = (decl, "value" in attrs)
            assert form in fortran_forms(c_type), f"{name} argument {i + 1}: {c_type} declared {decl} {attrs}"
            if c_type.startswith("const") and not form[1]:
                assert "intent(in)" in attrs, f"{name} argument {i + 1}: a const {c_type} is intent(in)"


def test_the_fortran_module_has_the_header_constants():
    header = re.findall(r"^#define (NX_\w+) \(?(-?\d+)\)?", (ROOT / "include" / "pyNexolt.h").read_text(), re.M)
    fortran = dict(re.findall(r"parameter, public :: (NX_\w+) = (-?\d+)\s*$",
                              (ROOT / "fortran" / "pynexolt.f90").read_text(), re.M))
    assert header and "NX_MISSING" in (ROOT / "fortran" / "pynexolt.f90").read_text()
    for name, value in header:
        assert fortran.get(name) == value, f"{name} is {value} in the header, {fortran.get(name)} in Fortran"
