"""``pynexolt.writer``: the public path of :mod:`pynexolt.core.writer`, which is this very module."""
import sys

import pynexolt.core.writer as _module

sys.modules[__name__] = _module
