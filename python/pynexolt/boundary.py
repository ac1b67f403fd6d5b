"""``pynexolt.boundary``: the public path of :mod:`pynexolt.core.boundary`, which is this very module."""
import sys

import pynexolt.core.boundary as _module

sys.modules[__name__] = _module
