"""``pynexolt.zarr_references``: the public path of :mod:`pynexolt.io.zarr_references`, which is this very module."""
import sys

import pynexolt.io.zarr_references as _module

sys.modules[__name__] = _module
