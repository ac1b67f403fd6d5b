"""``pynexolt.plot``: the public path of :mod:`pynexolt.app.plot`, which is this very module."""
import sys

import pynexolt.app.plot as _module

sys.modules[__name__] = _module
