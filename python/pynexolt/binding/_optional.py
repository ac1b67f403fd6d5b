"""Imports of the optional dependencies, refused with the extra that brings them."""
from __future__ import annotations

import importlib
import shlex
import sys
from pathlib import Path
from types import ModuleType
from typing import Optional

__all__ = ["MissingExtra", "install_hint", "require"]


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message names the extra."""


def _checkout() -> Optional[Path]:
    """The source checkout the package runs from, if it does (an editable install or PYTHONPATH)."""
    root = Path(__file__).resolve().parents[3]
    try:
        text = (root / "pyproject.toml").read_text(encoding="utf-8")
    except OSError:
        return None
    return root if 'name = "pynexolt"' in text else None


def install_hint(extra: str) -> str:
    """The command that installs ``extra`` for the interpreter running now: the
    published extra, or, from a checkout, the checkout's own extra into this
    interpreter (editable, using the library that the checkout's make builds)."""
    root = _checkout()
    if root is None:
        return f"pip install 'pynexolt[{extra}]'"
    return (f"{shlex.quote(sys.executable)} -m pip install -e {shlex.quote(f'{root}[{extra}]')} "
            "--config-settings=wheel.cmake=false")


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """``module`` imported, or :class:`MissingExtra` saying to install pynexolt[extra]."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        top = module.partition(".")[0]
        absent = isinstance(err, ModuleNotFoundError) and (err.name or "").partition(".")[0] == top
        cause = "" if absent else f" (importing it failed: {err})"
        raise MissingExtra(f"{purpose} needs {top}{cause}: install pynexolt[{extra}], "
                           f"e.g. {install_hint(extra)}", name=top) from None
