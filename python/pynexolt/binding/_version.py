"""The package's release, from the one place it is kept: the VERSION file of a
source checkout, or the metadata of the installed package (built from it)."""
from __future__ import annotations

from pathlib import Path

__all__ = ["__version__"]


def _release() -> str:
    root = Path(__file__).resolve().parents[3]
    if (root / "VERSION").is_file() and (root / "pyproject.toml").is_file():
        return (root / "VERSION").read_text(encoding="utf-8").strip()
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("pynexolt")
    except PackageNotFoundError:
        return "unknown"


__version__ = _release()
