"""``python -m tarvex``: the same as the ``tarvex`` command."""

import sys

from tarvex.cli import main

if __name__ == "__main__":
    sys.exit(main())
