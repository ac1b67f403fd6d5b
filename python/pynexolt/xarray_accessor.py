"""``pynexolt.xarray_accessor``: the public path of :mod:`pynexolt.integrations.xarray_accessor`,
which is this very module."""
import sys

import pynexolt.integrations.xarray_accessor as _module

sys.modules[__name__] = _module
