"""``pynexolt.sample``: the public path of :mod:`pynexolt.app.sample`, which is this very module."""
import sys

import pynexolt.app.sample as _module

sys.modules[__name__] = _module
