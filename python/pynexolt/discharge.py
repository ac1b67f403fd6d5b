"""``pynexolt.discharge``: the public path of :mod:`pynexolt.analysis.discharge`, which is this very module."""
import sys

import pynexolt.analysis.discharge as _module

sys.modules[__name__] = _module
