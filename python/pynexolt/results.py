"""``pynexolt.results``: the public path of :mod:`pynexolt.core.results`, which is this very module."""
import sys

import pynexolt.core.results as _module

sys.modules[__name__] = _module
