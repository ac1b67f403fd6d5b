"""The API reference documents every public name, under the path users import it from.

The reference is built as ``make docs`` builds it (Sphinx, warnings as errors);
its inventory must hold each name of ``pynexolt.__all__`` and of the
``__all__`` of every module at a public path (``pynexolt.plot``, ...), either
there or, for a name that ``pynexolt`` itself exports, as ``pynexolt.<name>``.
Autodoc lists members without a docstring too, so the functions, classes and
their public members must also each carry one.
"""
from __future__ import annotations

import importlib
import inspect
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

pytest.importorskip("sphinx")
pytest.importorskip("myst_parser")

import pynexolt  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# The registry of formats written has no shorter path than its layer's.
EXTRA_PUBLIC = ["pynexolt.io.exporters"]


def public_modules() -> list[str]:
    """The modules at public paths: pynexolt/<name>.py that is not an underscore module."""
    names = sorted(p.stem for p in (ROOT / "python" / "pynexolt").glob("*.py") if not p.stem.startswith("_"))
    return [f"pynexolt.{n}" for n in names] + EXTRA_PUBLIC


def public_names() -> dict[str, object]:
    """Every public name with its object, under the path it is documented at."""
    out = {f"pynexolt.{n}": getattr(pynexolt, n) for n in pynexolt.__all__}
    for path in public_modules():
        module = importlib.import_module(path)
        for n in getattr(module, "__all__", ()):
            obj = getattr(module, n)
            top = n in pynexolt.__all__ and getattr(pynexolt, n) is obj
            out.setdefault(f"pynexolt.{n}" if top else f"{path}.{n}", obj)
    return out


@pytest.fixture(scope="module")
def inventory(tmp_path_factory: pytest.TempPathFactory) -> set[str]:
    out = tmp_path_factory.mktemp("docs")
    run = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                          "-d", str(out / "doctrees"), str(ROOT / "docs"), str(out / "html")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # objects.inv: four lines of text, then "name domain:role priority uri text" lines, zlib-compressed
    head = (out / "html" / "objects.inv").read_bytes().split(b"\n", 4)
    lines = zlib.decompress(head[4]).decode().splitlines()
    return {line.split(" ", 1)[0] for line in lines if " py:" in line}


def test_every_public_name_is_in_the_reference(inventory: set[str]) -> None:
    missing = sorted(set(public_names()) - inventory)
    assert not missing, f"not in the API reference (docs/api): {missing}"


def _members(cls: type) -> list[tuple[str, object]]:
    """The public methods and properties of cls and of its bases in the package."""
    out = {}
    for base in reversed(cls.__mro__):
        if not base.__module__.startswith("pynexolt"):
            continue
        for name, value in vars(base).items():
            if name.startswith("_"):
                continue
            value = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
            if inspect.isfunction(value) or isinstance(value, property) or hasattr(value, "func"):
                out[name] = value
    return sorted(out.items())


def test_every_public_function_class_and_member_has_a_docstring() -> None:
    undocumented = []
    for path, obj in public_names().items():
        if not (inspect.isclass(obj) or inspect.isroutine(obj)):
            continue  # data: the inventory holds it only where it has a docstring
        if not (obj.__doc__ or "").strip():
            undocumented.append(path)
        if inspect.isclass(obj):
            undocumented += [f"{path}.{n}" for n, v in _members(obj) if not (v.__doc__ or "").strip()]
    assert not undocumented, f"public names without a docstring: {undocumented}"
