"""Imports of the optional dependencies, refused with the extra that brings them."""
from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["MissingExtra", "require"]


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message names the extra."""


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """``module`` imported, or :class:`MissingExtra` saying to install pynexolt[extra]."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        top = module.partition(".")[0]
        absent = isinstance(err, ModuleNotFoundError) and (err.name or "").partition(".")[0] == top
        cause = "" if absent else f" (importing it failed: {err})"
        raise MissingExtra(f"{purpose} needs {top}{cause}: install pynexolt[{extra}], "
                           f"e.g. pip install 'pynexolt[{extra}]'", name=top) from None
