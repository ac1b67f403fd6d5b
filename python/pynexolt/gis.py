"""``pynexolt.gis``: the public path of :mod:`pynexolt.io.gis`, which is this very module."""
import sys

import pynexolt.io.gis as _module

sys.modules[__name__] = _module
