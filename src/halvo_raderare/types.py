"""Conversions of server values that the native decoder hands to Python."""

from __future__ import annotations

import datetime

__all__ = ["timetz_out_timetzadt"]

_USECS_PER_DAY = 86_400_000_000
_SECONDS_PER_DAY = 86_400


def timetz_out_timetzadt(time_us: int, zone: int) -> datetime.time:
    """A time of day with zone as an aware ``datetime.time``.

    ``time_us`` counts microseconds from midnight; ``zone`` counts seconds
    west of UTC, as the server does, so 3600 is UTC-01:00.
    """
    if not 0 <= time_us < _USECS_PER_DAY:
        raise ValueError(f"time of day {time_us} us is outside one day")
    if not -_SECONDS_PER_DAY < zone < _SECONDS_PER_DAY:
        raise ValueError(f"zone offset {zone} s is a day or more")
    seconds, usec = divmod(time_us, 1_000_000)
    minutes, second = divmod(seconds, 60)
    hour, minute = divmod(minutes, 60)
    tzinfo = datetime.timezone(datetime.timedelta(seconds=-zone))
    return datetime.time(hour, minute, second, usec, tzinfo=tzinfo)
