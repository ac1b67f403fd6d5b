"""``pynexolt.times``: the public path of :mod:`pynexolt.core.times`, which is this very module."""
import sys

import pynexolt.core.times as _module

sys.modules[__name__] = _module
