"""How many threads the library's batch queries use."""
from __future__ import annotations

from . import _lib

__all__ = ["set_threads"]


def set_threads(n: int | None = None) -> int:
    """Let the batch point queries (``locate``, ``nearest`` on arrays), the large
    record reads and aggregates, blocks of timesteps over several files of a set
    (``read_block``, the xarray backend), the sections and the building of the
    spatial indexes use ``n`` threads; ``None`` (or 0) returns to the default,
    the cores this process may run on. The answers do not depend on it.
    Returns the number in effect."""
    count = 0 if n is None else int(n)
    if count < 0:
        raise ValueError(f"the number of threads must be positive (or None for every core), not {n}")
    return int(_lib.lib().setThreads(count))
