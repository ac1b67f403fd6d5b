"""The code blocks of README.md and docs/usage.md run as written on the demo's output.

Each document runs in a scratch folder in which ``pynexolt demo`` has written
``demo-output/``; its blocks run in document order. ```python blocks share one
namespace per document (a later block uses what an earlier one made); ```sh
blocks run in bash, and every command in them must be a ``pynexolt`` or
``python -m pynexolt`` command line. A block that is not meant to run (set-up
commands such as make, pip or cmake) says so in its info string: ```sh no-run.
"""
from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
import types
from dataclasses import dataclass
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("xarray")

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = ["README.md", "docs/usage.md"]
RUNNABLE = {"python", "sh"}


@dataclass
class Block:
    document: str
    line: int  # of the opening fence, 1-based
    language: str
    flags: list[str]
    source: str

    def __str__(self) -> str:
        return f"{self.document}:{self.line} ({self.language})"


_FENCE = re.compile(r"^```(\S*)(.*)$")


def blocks_of(document: str) -> list[Block]:
    """The fenced code blocks of a Markdown document, in order."""
    lines = (ROOT / document).read_text(encoding="utf-8").splitlines()
    out, open_at, language, flags, body = [], None, "", [], []
    for number, text in enumerate(lines, 1):
        fence = _FENCE.match(text)
        if open_at is None and fence:
            open_at, language, flags, body = number, fence.group(1), fence.group(2).split(), []
        elif open_at is not None and text.strip() == "```":
            out.append(Block(document, open_at, language, flags, "\n".join(body) + "\n"))
            open_at = None
        elif open_at is not None:
            body.append(text)
    assert open_at is None, f"{document}:{open_at}: a code block is not closed"
    return out


def commands_of(source: str) -> list[str]:
    """The command lines of a shell block, continuation lines joined, comments and blanks dropped."""
    joined = re.sub(r"\\\n", " ", source)
    return [line.strip() for line in joined.splitlines() if shlex.split(line, comments=True)]


def _is_pynexolt(command: str) -> bool:
    words = shlex.split(command, comments=True)
    return words[0] == "pynexolt" or words[:3] == ["python", "-m", "pynexolt"]


# The package's command as an installed console script would give it, on this interpreter.
_SHELL_PRELUDE = 'set -e\npynexolt() { "$DOCS_PYTHON" -m pynexolt "$@"; }\npython() { "$DOCS_PYTHON" "$@"; }\n'


def run_shell(block: Block, folder: Path) -> None:
    commands = commands_of(block.source)
    strangers = [c for c in commands if not _is_pynexolt(c)]
    assert not strangers, (f"{block}: {strangers[0]!r} is not a pynexolt command; "
                           "mark set-up blocks with ```sh no-run")
    env = dict(os.environ, DOCS_PYTHON=sys.executable, MPLBACKEND="Agg")
    result = subprocess.run(["bash", "-c", _SHELL_PRELUDE + block.source], cwd=folder, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"{block} failed:\n{result.stdout}\n{result.stderr}"


def run_python(block: Block, namespace: dict) -> None:
    code = compile(block.source, str(block), "exec")
    try:
        exec(code, namespace)
    except Exception as e:  # the block and its line, not this helper, are what needs fixing
        raise AssertionError(f"{block} failed: {type(e).__name__}: {e}") from e


def entry_points_text() -> str:
    """pyproject.toml's entry points as an installed package's entry_points.txt."""
    groups, current = {}, None
    for line in (ROOT / "pyproject.toml").read_text(encoding="utf-8").splitlines():
        header = re.match(r'^\[project\.(?:entry-points\."([^"]+)"|(scripts))\]$', line.strip())
        if header:
            current = header.group(1) or "console_scripts"
            groups[current] = []
        elif line.startswith("["):
            current = None
        elif current and "=" in line:
            name, value = (part.strip().strip('"') for part in line.split("=", 1))
            groups[current].append(f"{name} = {value}")
    return "".join(f"[{g}]\n" + "\n".join(entries) + "\n\n" for g, entries in groups.items())


@pytest.fixture(scope="module")
def installed_entry_points(tmp_path_factory):
    """The package's entry points (the xarray engine) as `pip install` makes them known,
    for a package run from the source tree."""
    from importlib.metadata import entry_points

    from xarray.backends import plugins

    clear = getattr(plugins.list_engines, "cache_clear", lambda: None)
    found = entry_points()
    found = found.select(group="xarray.backends") if hasattr(found, "select") else found.get("xarray.backends", [])
    if any(e.name == "pynexolt" for e in found):
        yield None  # the package is installed
        return
    folder = tmp_path_factory.mktemp("site")
    info = folder / "pynexolt_docs-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: pynexolt-docs\nVersion: 0\n")
    (info / "entry_points.txt").write_text(entry_points_text())
    sys.path.insert(0, str(folder))
    clear()
    yield folder
    sys.path.remove(str(folder))
    clear()


@pytest.fixture(scope="module")
def demo_output(tmp_path_factory):
    """A folder holding demo-output/ as `pynexolt demo` writes it."""
    folder = tmp_path_factory.mktemp("docs")
    result = subprocess.run([sys.executable, "-m", "pynexolt", "demo", "--out", "demo-output"], cwd=folder,
                            env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    return folder


def test_every_block_runs_or_says_it_does_not():
    for document in DOCUMENTS:
        for block in blocks_of(document):
            assert block.language in RUNNABLE, f"{block}: give a language (python or sh)"
            assert set(block.flags) <= {"no-run"}, f"{block}: unknown info words {block.flags}"


@pytest.mark.parametrize("document", DOCUMENTS)
def test_document_examples_run_on_the_demo_output(document, demo_output, installed_entry_points, tmp_path,
                                                  monkeypatch):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    folder = tmp_path / "work"
    folder.mkdir()
    shutil.copytree(demo_output / "demo-output", folder / "demo-output")  # blocks may write there
    monkeypatch.chdir(folder)
    namespace: dict = {"__name__": "__docs__"}
    ran = 0
    try:
        for block in blocks_of(document):
            if "no-run" in block.flags:
                continue
            if block.language == "python":
                run_python(block, namespace)
            else:
                run_shell(block, folder)
            ran += 1
    finally:
        for value in namespace.values():  # result files, writers, datasets
            if not isinstance(value, (type, types.ModuleType)) and callable(getattr(value, "close", None)):
                value.close()
        plt.close("all")
    assert ran > 0, f"{document} has no block that runs"


def quick_start_commands() -> list[str]:
    """The commands of the README's quick start block, without their comments."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = lines.index("## Quick start")
    block = next(b for b in blocks_of("README.md") if b.line > start + 1)
    return [shlex.join(shlex.split(c, comments=True)) for c in commands_of(block.source)]


def test_quick_start_is_the_two_make_commands():
    assert quick_start_commands() == ["make demo", "make test"]


@pytest.mark.skipif(os.environ.get("PYNEXOLT_TEST_QUICK_START") != "1",
                    reason="builds a fresh copy of the project (a minute or more); "
                           "set PYNEXOLT_TEST_QUICK_START=1 (.ci/run does)")
def test_quick_start_leaves_a_venv_that_runs_the_package(tmp_path):
    # The README's first command in a copy of the working tree as git knows it, with
    # nothing of this environment's Python on the way: afterwards the project's venv
    # imports the package, has its command and xarray's engine, and reads the demo run.
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    copy = tmp_path / "pynexolt"
    for name in filter(None, files.decode().split("\0")):
        if (ROOT / name).is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, copy / name)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYNEXOLT_", "PYTHON", "VIRTUAL_ENV"))}
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                  if not p.startswith(sys.prefix))
    env["MPLBACKEND"] = "Agg"
    first = quick_start_commands()[0]
    done = subprocess.run(shlex.split(first), cwd=copy, env=env, capture_output=True, text=True,
                          timeout=1800)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert ": skipped, " not in done.stdout, "the demo skipped pictures:\n" + done.stdout[-3000:]
    venv = copy / ".venv" / "bin"
    check = ("import pynexolt, xarray as xr\n"
             "ds = xr.open_dataset('demo-output/estuary.emb', engine='pynexolt')\n"
             "assert pynexolt.__file__.startswith(%r), pynexolt.__file__\n"
             "print(ds.sizes['time'])\n" % str(copy))
    for argv in ([str(venv / "python"), "-c", check], [str(venv / "pynexolt"), "info", "demo-output/estuary.emb"]):
        done = subprocess.run(argv, cwd=copy, env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{argv}: {done.stderr}"
