"""``pynexolt.xarray_backend``: the public path of :mod:`pynexolt.integrations.xarray_backend`,
which is this very module."""
import sys

import pynexolt.integrations.xarray_backend as _module

sys.modules[__name__] = _module
