"""No public function of the package returns Any: every function, method and
property reached from ``pynexolt.__all__`` and from the modules at the public
paths (``pynexolt.plot``, ``pynexolt.select``, ...) declares a return type, and
that type, resolved as mypy resolves it, is neither Any nor a union with Any.

Names imported under ``if TYPE_CHECKING:`` (xarray, geopandas, ...) are
imported here for the resolution; one whose package is not installed stands
for a class of its own, which is not Any either.
"""
from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
import sys
import types
import typing
from functools import cached_property
from pathlib import Path

import pytest

import pynexolt

pytestmark = pytest.mark.skipif(sys.version_info < (3, 10),
                                reason="annotations written X | Y evaluate from Python 3.10 on")

ROOT = Path(pynexolt.__file__).resolve().parent
PUBLIC_PATHS = sorted(p.stem for p in ROOT.glob("*.py") if not p.stem.startswith("_"))

# The library's raw calls: the result is the C type that _lib's table sets for
# each export (an int, bytes, a pointer or None), known only from the export's name.
RAW = {"call", "call_serialised"}


def _annotation_names(module: types.ModuleType) -> dict[str, object]:
    """The names ``module`` imports under ``if TYPE_CHECKING:``."""
    source = inspect.getsource(module)
    names: dict[str, object] = {}
    for node in ast.walk(ast.parse(source)):
        if not (isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING"):
            continue
        for stmt in node.body:
            if not isinstance(stmt, (ast.Import, ast.ImportFrom)):
                continue
            scope = {"__name__": module.__name__, "__package__": module.__package__}
            try:
                exec(compile(ast.Module([stmt], type_ignores=[]), module.__name__, "exec"), scope)
            except ImportError:  # an optional package: any class stands for its names
                for alias in stmt.names:
                    bound = alias.asname or alias.name.split(".")[0]
                    scope[bound] = type(bound, (), {})
            names.update({k: v for k, v in scope.items() if not k.startswith("__")})
    return names


def _functions(obj: object) -> dict[str, object]:
    """The public functions of ``obj`` by name: itself, or a class's methods and
    properties, those inherited from the package's own classes too."""
    if inspect.isfunction(obj):
        return {f"{obj.__module__}.{obj.__qualname__}": obj}
    if not inspect.isclass(obj):
        return {}
    found: dict[str, object] = {}
    for base in reversed(obj.__mro__):
        if not base.__module__.startswith("pynexolt"):
            continue
        for name, member in vars(base).items():
            if name.startswith("_") or name in RAW:
                continue
            if isinstance(member, property):
                member = member.fget
            elif isinstance(member, cached_property):
                member = member.func
            elif isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if inspect.isfunction(member):
                found[f"{obj.__module__}.{obj.__qualname__}.{name}"] = member
    return found


def _public() -> dict[str, object]:
    found: dict[str, object] = {}
    for name in pynexolt.__all__:
        found.update(_functions(getattr(pynexolt, name)))
    for path in PUBLIC_PATHS:
        try:
            module = importlib.import_module(f"pynexolt.{path}")
        except ImportError:  # a module of an optional package that is not installed
            continue
        names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
        for name in names:
            obj = getattr(module, name)
            if getattr(obj, "__module__", None) == module.__name__:
                found.update(_functions(obj))
    return found


PUBLIC = _public()


def _is_any(hint: object) -> bool:
    if hint is typing.Any:
        return True
    return typing.get_origin(hint) in (typing.Union, types.UnionType) \
        and any(_is_any(arg) for arg in typing.get_args(hint))


def test_the_public_functions_are_found():
    expected = {"pynexolt.core.results.ResultFile.select", "pynexolt.core.results.ResultFile.read",
                "pynexolt.core.results.ResultFile.times", "pynexolt.analysis.select.Selection.mean"}
    if importlib.util.find_spec("matplotlib"):  # the plots import only with their extra
        expected.add("pynexolt.app.plot.plot_mesh")
    assert expected <= set(PUBLIC)


@pytest.mark.parametrize("name", sorted(PUBLIC))
def test_no_public_function_returns_any(name):
    func = PUBLIC[name]
    assert "return" in func.__annotations__, f"{name} declares no return type"
    module = sys.modules[func.__module__]
    hints = typing.get_type_hints(func, globalns={**vars(module), **_annotation_names(module)})
    assert not _is_any(hints["return"]), f"{name} returns {hints['return']}"
