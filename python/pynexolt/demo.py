"""``pynexolt.demo``: the public path of :mod:`pynexolt.app.demo`, which is this very module."""
import sys

import pynexolt.app.demo as _module

sys.modules[__name__] = _module
