"""Conversions between the library's times (whole seconds since 1970-01-01 UTC)
and Python / numpy times."""
from __future__ import annotations

import datetime as _dt
from typing import Union

import numpy as np

TimeLike = Union[int, np.integer, str, _dt.datetime, _dt.date, np.datetime64]
DurationLike = Union[int, float, np.number, _dt.timedelta, np.timedelta64]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def is_time_like(value: object) -> bool:
    """True for values that name a point in time rather than a timestep number."""
    return isinstance(value, (str, _dt.date, np.datetime64))


def to_seconds(value: TimeLike) -> int:
    """Seconds since 1970-01-01 UTC of ``value``.

    Integers are taken as seconds; naive datetimes and ISO texts as UTC.
    """
    if isinstance(value, bool):
        raise TypeError("a time must be a datetime, numpy datetime64, ISO text or seconds, not bool")
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        delta = value - _EPOCH
        return delta.days * 86400 + delta.seconds + (delta.microseconds >= 500000)
    if isinstance(value, _dt.date):
        return (value - _EPOCH.date()).days * 86400
    if isinstance(value, str):
        try:
            value = np.datetime64(value.strip().replace(" ", "T"))
        except ValueError:
            raise ValueError(f"not a time: {value!r} (expected for example '2024-05-01 12:00:00')") from None
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError("a time must not be NaT")
        return int(value.astype("datetime64[s]").astype(np.int64))
    raise TypeError(
        f"a time must be a datetime, numpy datetime64, ISO text or seconds, not {type(value).__name__}"
    )


def to_duration(value: DurationLike) -> float:
    """Seconds of a duration given as a number of seconds or a timedelta."""
    if isinstance(value, bool):
        raise TypeError("a timestep must be seconds or a timedelta, not bool")
    if isinstance(value, _dt.timedelta):
        return value.total_seconds()
    if isinstance(value, np.timedelta64):
        if np.isnat(value):
            raise ValueError("a timestep must not be NaT")
        return float(value / np.timedelta64(1, "us")) / 1e6
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    raise TypeError(f"a timestep must be seconds or a timedelta, not {type(value).__name__}")


def time_axis(start: int, timestep: float, n: int) -> np.ndarray:
    """The times of ``n`` timesteps as datetime64 (seconds when the step is whole)."""
    if n <= 0:
        return np.array([], dtype="datetime64[s]")
    last = float(start) + float(n - 1) * float(timestep)
    whole = float(timestep).is_integer()
    if not np.isfinite(last) or abs(last) * (1 if whole else 1000) >= 9.2e18:
        from ..binding.errors import NexoltError
        raise NexoltError(f"the times of {n} timesteps of {timestep} s from {start} s "
                          "lie beyond the dates numpy can hold")
    if whole:
        steps = np.arange(n, dtype=np.int64) * np.int64(timestep)
        return np.datetime64(int(start), "s") + steps.astype("timedelta64[s]")
    steps = np.round(np.arange(n, dtype=np.float64) * timestep * 1000.0).astype(np.int64)
    return np.datetime64(int(start) * 1000, "ms") + steps.astype("timedelta64[ms]")


def seconds_to_datetime64(seconds: int) -> np.datetime64:
    """Seconds since 1970-01-01 UTC as a numpy datetime64 in seconds."""
    return np.datetime64(int(seconds), "s")
