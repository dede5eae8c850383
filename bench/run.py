import sys
from halvo_raderare.bench import main

if __name__ == "__main__":
    sys.exit(main())
