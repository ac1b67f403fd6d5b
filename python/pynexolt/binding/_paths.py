"""Names of files the package writes."""
from __future__ import annotations

import os

__all__ = ["target_file"]


def target_file(path: str | os.PathLike[str], extension: str | None = None, what: str = "") -> tuple[str, str]:
    """``path`` as text and its folder, made absolute; a folder that does not
    exist is refused, and so is another extension than ``extension`` (named
    ``what`` in the message)."""
    target = os.fsdecode(os.fspath(path))
    if extension is not None and not target.lower().endswith(extension):
        raise ValueError(f"a {what} is a {extension} file, not {target!r}")
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no such folder: {folder!r}")
    return target, folder
