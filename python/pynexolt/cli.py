"""``pynexolt.cli``: the public path of :mod:`pynexolt.app.cli`, which is this very module."""
import sys

import pynexolt.app.cli as _module

sys.modules[__name__] = _module
