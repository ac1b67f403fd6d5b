"""``pynexolt.threads``: the public path of :mod:`pynexolt.binding.threads`, which is this very module."""
import sys

import pynexolt.binding.threads as _module

sys.modules[__name__] = _module
