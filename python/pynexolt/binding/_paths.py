"""Names of files the package writes, checked before anything is written: the
target's folder and extension, and that it is none of the files being read."""
from __future__ import annotations

import os

__all__ = ["target_file", "source_files", "refuse_overwriting_source"]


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


def source_files(base: str) -> list[str]:
    """The files of the set named ``base`` that exist: base, base^1, base^2, ..."""
    stem, dot, ext = base.rpartition(".")
    files = [base] if os.path.exists(base) else []
    if not dot or not stem or stem.endswith(os.sep):
        return files
    k = 1
    while files and os.path.exists(f"{stem}^{k}.{ext}"):
        files.append(f"{stem}^{k}.{ext}")
        k += 1
    return files


def refuse_overwriting_source(source: str, target: str, doing: str = "converting") -> None:
    """Refuse ``target`` when it is ``source`` or one of the files of its set:
    ``doing`` onto it would destroy what is being read."""
    from .remote import is_url

    if not os.path.exists(target) or is_url(source):  # a local target is never an object of a server
        return
    for name in source_files(source):
        if os.path.samefile(name, target):
            what = "the source" if name == source else f"a file of the source set ({name!r})"
            raise ValueError(f"the target {target!r} is {what}; {doing} onto it would destroy it")
