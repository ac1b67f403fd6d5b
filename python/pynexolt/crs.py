"""``pynexolt.crs``: the public path of :mod:`pynexolt.core.crs`, which is this very module."""
import sys

import pynexolt.core.crs as _module

sys.modules[__name__] = _module
