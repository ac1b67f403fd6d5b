"""``pynexolt.stats``: the public path of :mod:`pynexolt.analysis.stats`, which is this very module."""
import sys

import pynexolt.analysis.stats as _module

sys.modules[__name__] = _module
