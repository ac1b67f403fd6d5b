"""The package's shape: layers that import only downwards, no import cycle, and
no module reaching into another's private names.

Every module of python/pynexolt is parsed (not imported), imports inside
functions included. Layers, bottom to top, are listed in LAYERS; a module's
layer is the one its subpackage is named after (docs/architecture.md).
"""
from __future__ import annotations

import ast
import os
from collections import defaultdict
from pathlib import Path

import pytest

import pynexolt

ROOT = Path(pynexolt.__file__).resolve().parent

LAYERS = ["binding", "core", "analysis", "io", "integrations", "app"]
FACADE = len(LAYERS)  # the package's public face: __init__ and the modules kept at their public paths

# Known breaches of the shape, still to be mended; the test fails when one is
# mended (take it off the list) and when a new one appears.
KNOWN: set[str] = set()


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts = parts[:-1]
    return ".".join(parts)


def _modules() -> dict[str, ast.Module]:
    out = {}
    for path in sorted(ROOT.rglob("*.py")):
        out[_module_name(path)] = ast.parse(path.read_text(encoding="utf-8"), str(path))
    return out


MODULES = _modules()


def layer_of(module: str) -> int:
    head = module.split(".")[0]
    return LAYERS.index(head) if head in LAYERS else FACADE


def _is_package(module: str) -> bool:
    return module == "" or (ROOT / module.replace(".", os.sep) / "__init__.py").exists()


def _resolve(module: str, node: ast.ImportFrom) -> str | None:
    """The package-relative name an ``from ... import`` reads from, None outside the package."""
    if node.level == 0:
        if node.module is None or not (node.module == "pynexolt" or node.module.startswith("pynexolt.")):
            return None
        return node.module[len("pynexolt."):] if node.module != "pynexolt" else ""
    base = module.split(".") if module else []
    if not _is_package(module):
        base = base[:-1]
    base = base[: len(base) - (node.level - 1)]
    if node.module:
        base += node.module.split(".")
    return ".".join(base)


class _Import:
    def __init__(self, target: str, names: list[str], line: int, function: ast.AST | None) -> None:
        self.target, self.names, self.line, self.function = target, names, line, function


def _imports(module: str, tree: ast.Module) -> list[_Import]:
    """Every import of a package module in ``tree``, each with the function it sits in (None at the top)."""
    found: list[_Import] = []

    def visit(node: ast.AST, function: ast.AST | None) -> None:
        for child in ast.iter_child_nodes(node):
            inner = child if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)) else function
            if isinstance(child, ast.ImportFrom):
                base = _resolve(module, child)
                if base is not None:
                    for alias in child.names:
                        sub = f"{base}.{alias.name}" if base else alias.name
                        if sub in MODULES:  # ``from . import mesh`` imports the module mesh
                            found.append(_Import(sub, [], child.lineno, function))
                        else:
                            found.append(_Import(base, [alias.name], child.lineno, function))
            elif isinstance(child, ast.Import):
                for alias in child.names:
                    if alias.name.startswith("pynexolt."):
                        found.append(_Import(alias.name[len("pynexolt."):], [], child.lineno, function))
            visit(child, inner)

    visit(tree, None)
    return found


def _under_type_checking(tree: ast.Module) -> set[int]:
    """Lines of imports under ``if TYPE_CHECKING:``: names for annotations, never imported at run time."""
    lines = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
            for inner in node.body:
                for sub in ast.walk(inner):
                    if isinstance(sub, (ast.Import, ast.ImportFrom)):
                        lines.add(sub.lineno)
    return lines


def _is_delegation(function: ast.AST | None) -> bool:
    """The documented exception to the layers: a convenience method of a lower
    layer whose body is one import of the higher layer's function and one call of it
    (an optional docstring and keyword defaults set before it are allowed)."""
    if not isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
        return False
    body = list(function.body)
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
        body = body[1:]
    if len(body) < 2 or not isinstance(body[0], ast.ImportFrom):
        return False
    *setup, last = body[1:]
    setdefaults = all(isinstance(s, ast.Expr) and isinstance(s.value, ast.Call)
                      and isinstance(s.value.func, ast.Attribute) and s.value.func.attr == "setdefault"
                      for s in setup)
    imported = {alias.asname or alias.name for alias in body[0].names}
    return (setdefaults and isinstance(last, ast.Return) and isinstance(last.value, ast.Call)
            and isinstance(last.value.func, ast.Name) and last.value.func.id in imported)


def _edges(runtime_only: bool = True) -> dict[str, list[_Import]]:
    edges: dict[str, list[_Import]] = defaultdict(list)
    for module, tree in MODULES.items():
        hidden = _under_type_checking(tree) if runtime_only else set()
        for imp in _imports(module, tree):
            if imp.line not in hidden and imp.target in MODULES and imp.target != module:
                edges[module].append(imp)
    return edges


def _upward() -> set[str]:
    """Upward imports other than delegations and, under ``if TYPE_CHECKING:``, the
    name of what a delegation returns from the very module it delegates to."""
    found = set()
    for module, imports in _edges(runtime_only=False).items():
        delegated = {imp.target for imp in imports if _is_delegation(imp.function)}
        annotations = _under_type_checking(MODULES[module])
        for imp in imports:
            if layer_of(imp.target) > layer_of(module) and imp.target != "" and not _is_delegation(imp.function) \
                    and not (imp.line in annotations and imp.target in delegated):
                found.add(f"upward: {module} -> {imp.target}")
    return found


def _cycles() -> set[str]:
    """Each import cycle among modules (delegations and annotation-only imports left out), as a sorted set."""
    graph = {m: {i.target for i in imps if not _is_delegation(i.function) and i.target != ""}
             for m, imps in _edges().items()}
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found = set()
    counter = [0]

    def connect(v: str) -> None:  # Tarjan's strongly connected components
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.add("cycle: " + ", ".join(sorted(component)))

    for v in sorted(graph):
        if v not in index:
            connect(v)
    return found


def _class_private_names() -> dict[str, set[str]]:
    """Per module, the underscore names its classes define (methods and ``self._x`` attributes)."""
    out: dict[str, set[str]] = {}
    for module, tree in MODULES.items():
        names = set()
        for cls in (n for n in ast.walk(tree) if isinstance(n, ast.ClassDef)):
            for node in ast.walk(cls):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    names.add(node.name)
                elif isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
                        and node.value.id == "self" and isinstance(node.ctx, ast.Store):
                    names.add(node.attr)
                elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                    targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                    names.update(t.id for t in targets if isinstance(t, ast.Name))
        out[module] = {n for n in names if n.startswith("_") and not n.startswith("__")}
    return out


def _private_reaches() -> set[str]:
    found = set()
    own = _class_private_names()
    foreign = defaultdict(set)
    for module, names in own.items():
        for name in names:
            foreign[name].add(module)
    for module, tree in MODULES.items():
        module_aliases = {}
        for imp in _imports(module, tree):
            for name in imp.names:
                if name.startswith("_") and not name.startswith("__") and f"{imp.target}.{name}" not in MODULES:
                    found.add(f"private import: {module} takes {imp.target}.{name}")
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and _resolve(module, node) is not None:
                base = _resolve(module, node)
                for alias in node.names:
                    sub = f"{base}.{alias.name}" if base else alias.name
                    if sub in MODULES:
                        module_aliases[alias.asname or alias.name] = sub
        for node in ast.walk(tree):
            if not isinstance(node, ast.Attribute) or not node.attr.startswith("_") or node.attr.startswith("__"):
                continue
            value = node.value
            if isinstance(value, ast.Name) and value.id in module_aliases:
                found.add(f"private name: {module} uses {module_aliases[value.id]}.{node.attr}")
            elif not (isinstance(value, ast.Name) and value.id in ("self", "cls")) \
                    and node.attr in foreign and node.attr not in own[module]:
                owners = ", ".join(sorted(foreign[node.attr]))
                found.add(f"private attribute: {module} uses .{node.attr} of {owners}")
    return found


def test_every_module_has_a_layer_and_the_face_only_names_them():
    assert MODULES, ROOT
    face = sorted(m for m in MODULES if layer_of(m) == FACADE and m not in ("", "__main__"))
    assert face and all("." not in m for m in face), face
    for module in face:  # each public path is the layer's module itself, nothing of its own
        body = [n for n in MODULES[module].body if not (isinstance(n, ast.Expr) and isinstance(n.value, ast.Constant))]
        imports = [i for i in _imports(module, MODULES[module]) if i.target != "sys"]
        assert len(body) == 3 and [i.target.split(".")[1:] for i in imports] == [[module]], module


_PREFIXES = {"_upward": ("upward",), "_cycles": ("cycle",),
             "_private_reaches": ("private import", "private name", "private attribute")}


@pytest.mark.parametrize("check", [_upward, _cycles, _private_reaches], ids=["upward", "cycles", "private"])
def test_the_package_keeps_its_shape(check):
    found = check()
    known = {k for k in KNOWN if k.split(":")[0] in _PREFIXES[check.__name__]}
    assert sorted(found - known) == [], "new breaches of the package's layers"
    assert sorted(known - found) == [], "mended: take these off KNOWN"


FACE = sorted(m for m in MODULES if layer_of(m) == FACADE and m not in ("", "__main__"))


@pytest.mark.parametrize("module", FACE)
def test_each_public_path_is_the_layer_module_itself(module):
    import importlib

    (real,) = [i.target for i in _imports(module, MODULES[module])]
    try:
        assert importlib.import_module(f"pynexolt.{module}") is importlib.import_module(f"pynexolt.{real}")
    except ImportError as err:  # a module of an optional package that is not installed
        pytest.skip(str(err))


@pytest.mark.parametrize("name", ["item_variables", "DerivedArray"])
def test_names_moved_to_a_lower_layer_still_come_from_their_old_place(name):
    pytest.importorskip("xarray")
    from pynexolt import xarray_backend
    from pynexolt.io import dataset

    with pytest.warns(DeprecationWarning, match=f"pynexolt.io.dataset.{name}"):
        assert getattr(xarray_backend, name) is getattr(dataset, name)


def test_the_checks_see_what_they_look_for(tmp_path):
    """The parser's own cases: a function-level import, a relative import from a
    subpackage, a delegation and a reach into a private method."""
    tree = ast.parse(
        "from ..core import results\n"
        "from ..binding import _lib as raw\n"
        "def f(rf):\n"
        "    from ..io.gis import frame\n"
        "    return rf._timestep(0)\n"
        "def g(self, x):\n"
        "    '''doc'''\n"
        "    from ..io.gis import frame\n"
        "    return frame(self, x)\n")
    imports = _imports("analysis.select", tree)
    assert [(i.target, i.names) for i in imports] == [
        ("core.results", []), ("binding._lib", []), ("io.gis", ["frame"]), ("io.gis", ["frame"])]
    functions = [i.function for i in imports]
    assert functions[0] is None and not _is_delegation(functions[2]) and _is_delegation(functions[3])


def test_only_what_a_delegation_returns_is_named_upwards_for_annotations(monkeypatch):
    """An import under TYPE_CHECKING from a higher layer is the name of a delegation's
    result, from the module delegated to; any other still counts as upward."""
    tree = ast.parse(
        "from typing import TYPE_CHECKING\n"
        "if TYPE_CHECKING:\n"
        "    from ..analysis.select import Selection\n"
        "    from ..io.gis import values_frame\n"
        "def select(self, polygon):\n"
        "    from ..analysis.select import Selection\n"
        "    return Selection(self, polygon)\n")
    monkeypatch.setitem(MODULES, "core.typed", tree)
    found = {f for f in _upward() if f.startswith("upward: core.typed ")}
    assert found == {"upward: core.typed -> io.gis"}
