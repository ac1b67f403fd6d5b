"""``pynexolt.zarr_export``: the public path of :mod:`pynexolt.io.zarr_export`, which is this very module."""
import sys

import pynexolt.io.zarr_export as _module

sys.modules[__name__] = _module
