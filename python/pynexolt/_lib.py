"""``pynexolt._lib``: the public path of :mod:`pynexolt.binding._lib`, which is this very module."""
import sys

import pynexolt.binding._lib as _module

sys.modules[__name__] = _module
