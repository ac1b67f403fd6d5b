"""``pynexolt.mesh``: the public path of :mod:`pynexolt.core.mesh`, which is this very module."""
import sys

import pynexolt.core.mesh as _module

sys.modules[__name__] = _module
