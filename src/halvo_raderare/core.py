"""Values of the row format that Python has no type for."""

from __future__ import annotations

import datetime

__all__ = ["Interval"]

_USECS_PER_SECOND = 1_000_000


def _plural(count: int, unit: str, plural: str) -> str:
    return f"{count} {unit if count == 1 else plural}"


class Interval:
    """A span of months, days and microseconds, kept apart exactly.

    A month has no fixed number of days and a day not always 24 hours, so the
    three parts are never folded into each other.
    """

    __slots__ = ("_microseconds", "_days", "_months")

    _microseconds: int
    _days: int
    _months: int

    def __init__(self, microseconds: int = 0, days: int = 0, months: int = 0) -> None:
        for name, value in (("microseconds", microseconds), ("days", days), ("months", months)):
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"Interval {name} must be an int, not {type(value).__name__}")
        object.__setattr__(self, "_microseconds", microseconds)
        object.__setattr__(self, "_days", days)
        object.__setattr__(self, "_months", months)

    @property
    def microseconds(self) -> int:
        return self._microseconds

    @property
    def days(self) -> int:
        return self._days

    @property
    def months(self) -> int:
        return self._months

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"Interval is immutable; cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"Interval is immutable; cannot delete {name!r}")

    def _key(self) -> tuple[int, int, int]:
        return (self._microseconds, self._days, self._months)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Interval):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash((Interval, self._key()))

    def __repr__(self) -> str:
        return f"Interval(microseconds={self._microseconds}, days={self._days}, months={self._months})"

    def __str__(self) -> str:
        """The server's text form, e.g. ``1 year 2 mons 3 days 04:05:06.000007``."""
        parts = []
        years, months = int(self._months / 12), self._months - 12 * int(self._months / 12)
        if years:
            parts.append(_plural(years, "year", "years"))
        if months:
            parts.append(_plural(months, "mon", "mons"))
        if self._days:
            parts.append(_plural(self._days, "day", "days"))
        if self._microseconds or not parts:
            parts.append(_time_text(self._microseconds))
        return " ".join(parts)

    def to_timedelta(self) -> datetime.timedelta:
        """The span as a timedelta; exact, and only possible without months."""
        if self._months:
            raise ValueError(
                f"an interval of {self._months} months has no fixed length and cannot be a timedelta"
            )
        return datetime.timedelta(days=self._days, microseconds=self._microseconds)


def _time_text(microseconds: int) -> str:
    sign = "-" if microseconds < 0 else ""
    seconds, fraction = divmod(abs(microseconds), _USECS_PER_SECOND)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    text = f"{sign}{hours:02d}:{minutes:02d}:{seconds:02d}"
    if fraction:
        text += f".{fraction:06d}".rstrip("0")
    return text
