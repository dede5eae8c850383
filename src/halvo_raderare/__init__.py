"""Row decoding for the halvo_raderare database driver.

The decoders come in two implementations with the same sixteen functions:
the native extension ``c_ext`` and its pure-Python twin ``fallback``. The
package uses the extension when it can be imported and the twin otherwise;
the environment variable ``HALVO_RADERARE_IMPL`` forces the choice
(``c`` or ``python``). ``IMPL`` names the implementation in use and ``impl``
is its module. The twin is always imported (it is small), so
``halvo_raderare.fallback`` can be passed as ``RowDecoder(..., impl=...)``
whichever implementation was chosen; ``halvo_raderare.c_ext`` is there when
the extension could be imported.

Most callers want :class:`RowDecoder`: it binds a :class:`RowLayout` (the
result's fields) and the codecs to the implementation, and decodes one row, a
buffer of row messages, or a stream of them arriving in chunks.
"""

from __future__ import annotations

import os
from types import ModuleType

from . import fallback
from .decoder import BadRowMessageError, RowDecoder, StreamError, TruncatedStreamError
from .layout import Field, LayoutError, RowLayout, TypeCode

__all__ = [
    "IMPL",
    "impl",
    "Field",
    "RowLayout",
    "TypeCode",
    "LayoutError",
    "RowDecoder",
    "StreamError",
    "TruncatedStreamError",
    "BadRowMessageError",
    "fallback",
]

__version__ = "0.1.0"


def _choose_implementation() -> tuple[str, ModuleType]:
    wanted = os.environ.get("HALVO_RADERARE_IMPL", "").strip().lower()
    if wanted not in ("", "c", "python"):
        raise ImportError(f"HALVO_RADERARE_IMPL must be 'c' or 'python', not {wanted!r}")
    if wanted != "python":
        try:
            from . import c_ext
        except ImportError as error:
            if wanted == "c":
                raise ImportError(
                    "HALVO_RADERARE_IMPL=c, but the native extension halvo_raderare.c_ext "
                    f"cannot be imported: {error}"
                ) from error
        else:
            return "c", c_ext
    return "python", fallback


IMPL, impl = _choose_implementation()
