"""``python -m halvo_raderare``: see :mod:`halvo_raderare.cli`."""

from .cli import main

raise SystemExit(main())
