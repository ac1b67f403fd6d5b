"""``pynexolt.interpolate``: the public path of :mod:`pynexolt.analysis.interpolate`, which is this very module."""
import sys

import pynexolt.analysis.interpolate as _module

sys.modules[__name__] = _module
