"""Old call styles kept working for one release, each with a DeprecationWarning naming the new one."""
from __future__ import annotations

import functools
import warnings
from typing import Any, Callable, TypeVar

__all__ = ["deprecated", "keyword_only"]

F = TypeVar("F", bound=Callable[..., Any])


def deprecated(old: str, new: str, stacklevel: int = 3) -> None:
    """Warn that ``old`` is deprecated in favour of ``new``."""
    warnings.warn(f"{old} is deprecated and goes in the next release; use {new}", DeprecationWarning,
                  stacklevel=stacklevel)


def keyword_only(n_positional: int, *names: str) -> Callable[[F], F]:
    """Accept the keyword-only ``names`` positionally (after the first
    ``n_positional`` arguments, self included) with a DeprecationWarning."""
    def wrap(func: F) -> F:
        @functools.wraps(func)
        def inner(*args: Any, **kwargs: Any) -> Any:
            extra = args[n_positional:]
            if extra:
                if len(extra) > len(names):
                    raise TypeError(f"{func.__qualname__}() takes {n_positional} positional arguments "
                                    f"but {len(args)} were given")
                given = names[:len(extra)]
                for name in given:
                    if name in kwargs:
                        raise TypeError(f"{func.__qualname__}() got multiple values for argument {name!r}")
                deprecated(f"passing {', '.join(given)} of {func.__qualname__}() by position",
                           ", ".join(f"{n}=..." for n in given))
                kwargs.update(zip(given, extra))
                args = args[:n_positional]
            return func(*args, **kwargs)
        return inner  # type: ignore[return-value]
    return wrap
