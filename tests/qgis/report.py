"""The verdicts of a QGIS check script: each check printed as it is made, the
failures counted for the exit code."""
from __future__ import annotations

failures: list[str] = []


def check(ok: bool, what: str) -> bool:
    print(f"  {'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


def summary(label: str) -> int:
    """Print the count of failed checks under ``label``; the script's exit code."""
    print(f"{label}: {len(failures)} failed" + (": " + "; ".join(failures) if failures else ""))
    return 1 if failures else 0
