#!/usr/bin/env python3
"""Prints the requirements that pyproject.toml declares, one a line: the package's
own dependencies and those of the extras named (self-references expanded).

  requirements.py [--minimum] [EXTRA ...]

--minimum pins every lower bound (name>=X becomes name==X): the environment of
the oldest releases the package claims to work with.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def requirements(project: dict, extras: list[str]) -> list[str]:
    name = project["name"]
    optional = project.get("optional-dependencies", {})
    out, seen, todo = list(project.get("dependencies", [])), set(), list(extras)
    while todo:
        extra = todo.pop()
        if extra in seen:
            continue
        if extra not in optional:
            sys.exit(f"requirements.py: pyproject.toml has no extra {extra!r}")
        seen.add(extra)
        for req in optional[extra]:
            own = re.fullmatch(rf"{re.escape(name)}\[([^\]]*)\]", req.replace(" ", ""))
            if own:
                todo += own.group(1).split(",")
            else:
                out.append(req)
    return list(dict.fromkeys(out))


def pinned(req: str) -> str:
    # Only a plain lower bound can be pinned; anything else is kept as written.
    return re.sub(r">=\s*([^,;\s]+)$", r"==\1", req.strip())


def main(argv: list[str]) -> None:
    minimum = "--minimum" in argv
    extras = [a for a in argv if a != "--minimum"]
    with open(PYPROJECT, "rb") as f:
        project = tomllib.load(f)["project"]
    for req in requirements(project, extras):
        print(pinned(req) if minimum else req)


if __name__ == "__main__":
    main(sys.argv[1:])
