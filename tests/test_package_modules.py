"""The package's interval and time-with-zone values."""

from __future__ import annotations

import datetime

import pytest

from halvo_raderare.core import Interval
from halvo_raderare.types import timetz_out_timetzadt

HOUR = 3_600_000_000


@pytest.mark.parametrize(
    ("interval", "text"),
    [
        (Interval(4 * HOUR + 5 * 60_000_000 + 6_000_007, 3, 14), "1 year 2 mons 3 days 04:05:06.000007"),
        (Interval(), "00:00:00"),
        (Interval(0, 1, 1), "1 mon 1 day"),
        (Interval(0, 0, 24), "2 years"),
        (Interval(-1_500_000, 0, -14), "-1 years -2 mons -00:00:01.5"),
        (Interval(30 * HOUR, -2, 0), "-2 days 30:00:00"),
    ],
)
def test_interval_text(interval: Interval, text: str) -> None:
    assert str(interval) == text


def test_interval_is_an_immutable_value() -> None:
    a, b = Interval(1, 2, 3), Interval(1, 2, 3)
    assert a == b and hash(a) == hash(b) and a != Interval(1, 2, 4) and a != (1, 2, 3)
    assert (a.microseconds, a.days, a.months) == (1, 2, 3)
    assert repr(a) == "Interval(microseconds=1, days=2, months=3)"
    with pytest.raises(AttributeError):
        a.months = 4  # type: ignore[misc]
    with pytest.raises(TypeError):
        Interval(1.5, 0, 0)  # type: ignore[arg-type]


def test_interval_keeps_months_apart_from_days() -> None:
    assert Interval(0, 30, 0) != Interval(0, 0, 1)
    assert Interval(HOUR, 1, 0).to_timedelta() == datetime.timedelta(days=1, hours=1)
    assert Interval(-(2**63), 0, 0).to_timedelta() == datetime.timedelta(microseconds=-(2**63))
    with pytest.raises(ValueError, match="months"):
        Interval(0, 0, 1).to_timedelta()


@pytest.mark.parametrize(
    ("time_us", "zone", "expected_time", "offset"),
    [
        (0, 0, datetime.time(0), datetime.timedelta(0)),
        (1, 3600, datetime.time(0, 0, 0, 1), datetime.timedelta(hours=-1)),
        (45296789012, -19800, datetime.time(12, 34, 56, 789012), datetime.timedelta(hours=5, minutes=30)),
        (86399999999, 86399, datetime.time(23, 59, 59, 999999), datetime.timedelta(seconds=-86399)),
    ],
)
def test_time_with_zone(time_us: int, zone: int, expected_time: datetime.time, offset: datetime.timedelta) -> None:
    value = timetz_out_timetzadt(time_us, zone)
    assert value.replace(tzinfo=None) == expected_time and value.utcoffset() == offset


@pytest.mark.parametrize(("time_us", "zone"), [(-1, 0), (86400000000, 0), (0, 86400), (0, -86400)])
def test_time_with_zone_outside_its_range(time_us: int, zone: int) -> None:
    with pytest.raises(ValueError):
        timetz_out_timetzadt(time_us, zone)
