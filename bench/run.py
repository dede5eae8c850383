"""The decoding benchmark (bench/decoding.py): ``python bench/run.py --help``
lists its options. Run it with the interpreter that has the package
installed, e.g. ``.venv/bin/python bench/run.py``."""

import sys

from decoding import main

if __name__ == "__main__":
    sys.exit(main())
