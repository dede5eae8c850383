"""Every test that takes the ``impl`` fixture runs against both implementations:
the native extension and its pure-Python twin. ``HALVO_RADERARE_TEST_IMPLS``
(a comma-separated list of ``c`` and ``python``) narrows the choice; an
implementation that is asked for but cannot be imported fails the run."""

from __future__ import annotations

import importlib
import os
from types import ModuleType

import pytest

MODULES = {"c": "halvo_raderare.c_ext", "python": "halvo_raderare.fallback"}
COMPILED_MODULES = {"c": "halvo_raderare.c_decoder", "python": "halvo_raderare.fallback_decoder"}
SELECTED = [
    name.strip()
    for name in os.environ.get("HALVO_RADERARE_TEST_IMPLS", "c,python").split(",")
    if name.strip()
]


@pytest.fixture(params=SELECTED)
def impl(request: pytest.FixtureRequest) -> ModuleType:
    return importlib.import_module(MODULES[request.param])


@pytest.fixture(params=SELECTED)
def compiled(request: pytest.FixtureRequest) -> ModuleType:
    """The module of the compiled decoder type, ``CompiledDecoder``, of each implementation."""
    return importlib.import_module(COMPILED_MODULES[request.param])


# --- Hypothesis settings -----------------------------------------------------
#
# Every property runs without a deadline: the sanitizer build is several times
# slower, and a slow example is not a failure. The differential properties
# (test_differential.py) take their number of examples from the environment:
#
#   HALVO_DIFF_EXAMPLES   examples per differential property (default 2000);
#                         raise it for a long search, e.g. 50000
#   HALVO_DIFF_SCALE      factor applied to that number (default 1); lower it
#                         for slow builds, e.g. 0.2 under the sanitizers

from hypothesis import HealthCheck, settings


def _differential_examples() -> int:
    examples = int(os.environ.get("HALVO_DIFF_EXAMPLES", "2000"))
    scale = float(os.environ.get("HALVO_DIFF_SCALE", "1"))
    return max(1, round(examples * scale))


settings.register_profile(
    "halvo",
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    print_blob=True,
)
settings.register_profile(
    "halvo-differential",
    parent=settings.get_profile("halvo"),
    max_examples=_differential_examples(),
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
settings.load_profile("halvo")
