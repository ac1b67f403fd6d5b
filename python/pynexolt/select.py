"""``pynexolt.select``: the public path of :mod:`pynexolt.analysis.select`, which is this very module."""
import sys

import pynexolt.analysis.select as _module

sys.modules[__name__] = _module
