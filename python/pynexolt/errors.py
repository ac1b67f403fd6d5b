"""``pynexolt.errors``: the public path of :mod:`pynexolt.binding.errors`, which is this very module."""
import sys

import pynexolt.binding.errors as _module

sys.modules[__name__] = _module
