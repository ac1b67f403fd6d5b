"""The one maker of the package's progress bars.

tqdm redraws a bar at most every ``mininterval`` seconds, so the last updates of
a quick piece of work are often never drawn; a bar that is not left on screen
(``leave=False``) is then wiped from a state such as 3/6, and a log keeps that
state as the bar's last word. Every bar here draws its finished state before it
closes, whatever the work and its units.
"""
from __future__ import annotations

from collections.abc import Iterable
from functools import cache
from typing import Any, Optional

__all__ = ["progress_bar"]


@cache
def _bar_class() -> type:
    from tqdm import tqdm

    class Bar(tqdm):
        def close(self) -> None:
            if not self.disable and self.total is not None and self.n >= self.total:
                self.refresh()  # the work is done: show it so before the bar goes
            super().close()

    return Bar


def progress_bar(iterable: Optional[Iterable[Any]] = None, *, total: Optional[int] = None, desc: str,
                 unit: str, progress: Optional[bool], leave: bool = False) -> Any:
    """A tqdm bar over ``iterable`` or up to ``total``, drawn as every ``progress``
    argument of the package means it: None on a terminal only, True always (a log
    included: it was asked for), False never."""
    disable = None if progress is None else not progress
    return _bar_class()(iterable, total=total, desc=desc, unit=unit, disable=disable, leave=leave)
