"""pynexolt: results of a 3-D hydrodynamic model on an unstructured mesh.

Read result files (``open``), write them (``create``), query their mesh
(``ResultFile.locate``, ``nearest``, ``section``) and plot them
(``pynexolt.plot``, with matplotlib). Every failure of the library is raised
as :class:`NexoltError` carrying the library's message.
"""
from .errors import NexoltError
from .mesh import Header, Item, Layers, Mesh
from .results import BOTTOM, MISSING, SURFACE, Circumference, ResultFile, Section, SetWarning, open
from .writer import Writer, create
from ._version import __version__

__all__ = [
    "NexoltError", "SetWarning", "open", "create", "ResultFile", "Writer", "Section", "Circumference",
    "Mesh", "Layers", "Item", "Header", "SURFACE", "BOTTOM", "MISSING", "__version__",
]
