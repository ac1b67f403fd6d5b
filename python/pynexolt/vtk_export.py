"""``pynexolt.vtk_export``: the public path of :mod:`pynexolt.io.vtk_export`, which is this very module."""
import sys

import pynexolt.io.vtk_export as _module

sys.modules[__name__] = _module
