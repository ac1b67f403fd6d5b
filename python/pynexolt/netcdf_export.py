"""``pynexolt.netcdf_export``: the public path of :mod:`pynexolt.io.netcdf_export`, which is this very module."""
import sys

import pynexolt.io.netcdf_export as _module

sys.modules[__name__] = _module
