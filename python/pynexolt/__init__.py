"""pynexolt: results of a 3-D hydrodynamic model on an unstructured mesh.

Read result files (``open``), write them (``create``), query their mesh
(``ResultFile.locate``, ``nearest``, ``section``) and plot them
(``pynexolt.plot``, with matplotlib). Every failure of the library is raised
as :class:`NexoltError` carrying the library's message.
"""
from .boundary import Boundary, BoundaryRing
from .errors import NexoltError
from .mesh import Header, Item, Layers, Mesh
from .results import BOTTOM, MISSING, SURFACE, Circumference, ResultFile, Section, open
from .writer import Writer, create

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    __version__ = _version("pynexolt")
except PackageNotFoundError:  # running from the source tree
    __version__ = "0.1.0"

__all__ = [
    "NexoltError", "open", "create", "ResultFile", "Writer", "Section", "Circumference",
    "Boundary", "BoundaryRing",
    "Mesh", "Layers", "Item", "Header", "SURFACE", "BOTTOM", "MISSING", "__version__",
]
