"""``pynexolt.units``: the public path of :mod:`pynexolt.core.units`, which is this very module."""
import sys

import pynexolt.core.units as _module

sys.modules[__name__] = _module
