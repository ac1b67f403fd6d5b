"""``pynexolt.vertical``: the public path of :mod:`pynexolt.analysis.vertical`, which is this very module."""
import sys

import pynexolt.analysis.vertical as _module

sys.modules[__name__] = _module
