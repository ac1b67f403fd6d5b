"""``pynexolt.coords``: the public path of :mod:`pynexolt.core.coords`, which is this very module."""
import sys

import pynexolt.core.coords as _module

sys.modules[__name__] = _module
