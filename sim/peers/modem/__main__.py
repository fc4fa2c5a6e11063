"""python3 -m peers.modem: the modem peer (or python3 sim/peers/modem)."""

import os
import sys

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__)))))

from peers import base  # noqa: E402
from peers.modem import Modem  # noqa: E402

sys.exit(base.main(Modem))
