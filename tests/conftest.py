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
SELECTED = [
    name.strip()
    for name in os.environ.get("HALVO_RADERARE_TEST_IMPLS", "c,python").split(",")
    if name.strip()
]


@pytest.fixture(params=SELECTED)
def impl(request: pytest.FixtureRequest) -> ModuleType:
    return importlib.import_module(MODULES[request.param])
