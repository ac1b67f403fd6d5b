"""pynexolt: results of a 3-D hydrodynamic model on an unstructured mesh.

Read result files (``open``), write them (``create``), query their mesh
(``ResultFile.locate``, ``nearest``, ``section``) and plot them
(``pynexolt.plot``, with matplotlib). Every failure of the library is raised
as a subclass of :class:`NexoltError` carrying the library's message, chosen by
its error code (:mod:`pynexolt.errors`). A ResultFile may be read from several
threads at once.
"""
from .analysis.interpolate import OutsideWarning
from .analysis.select import Selection, SubMesh
from .binding._disk_errors import DiskError
from .binding._version import __version__
from .binding.errors import (
    DamagedFileError,
    HandleMisuseError,
    IOFailure,
    MissingFileError,
    NexoltError,
    NexoltMemoryError,
    OutOfRangeError,
    UnsupportedFormatError,
)
from .binding.threads import set_threads
from .core.boundary import Boundary, BoundaryRing
from .core.mesh import Header, Item, Layers, Mesh
from .core.results import (
    BOTTOM,
    MISSING,
    SURFACE,
    Circumference,
    ResultFile,
    Same,
    Section,
    SectionMesh,
    SetWarning,
    open,
)
from .core.writer import Writer, create
from .io.zarr_references import references

__all__ = [
    "NexoltError", "MissingFileError", "IOFailure", "DamagedFileError", "OutOfRangeError",
    "UnsupportedFormatError", "HandleMisuseError", "NexoltMemoryError", "SetWarning", "open", "create",
    "ResultFile", "Writer", "Section", "SectionMesh", "Circumference", "OutsideWarning", "Selection", "SubMesh",
    "Boundary", "BoundaryRing", "DiskError", "Same", "references",
    "Mesh", "Layers", "Item", "Header", "SURFACE", "BOTTOM", "MISSING", "set_threads", "__version__",
]
