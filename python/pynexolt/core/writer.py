"""Creating result files and writing their data records."""
from __future__ import annotations

import ctypes
import errno
import os
from collections.abc import Iterable, Mapping
from types import TracebackType
from typing import Any, Union

import numpy as np

from ..binding import _lib, errors
from ..binding._paths import target_file
from ..binding._publish import Output, continuation_name
from ..binding.errors import IOFailure, NexoltError, UnsupportedFormatError, extension_refusal
from .handle_view import HandleView
from .mesh import Item, Mesh
from .times import DurationLike, TimeLike, to_duration, to_seconds

__all__ = ["create", "Writer", "MeshLike", "ItemSpec"]

MeshLike = Union[Mesh, Mapping[str, Any]]
"""A mesh for :func:`~pynexolt.create`: a :class:`~pynexolt.Mesh`, or a mapping with ``node_x``, ``node_y``
(m, or degrees on a lon/lat mesh) and ``elements`` (node lists, a padded table with -1 or a list of
lists), optionally ``node_code``, ``voronoi_x`` and ``voronoi_y``."""
ItemSpec = Union[str, Item, tuple]
"""An item for :func:`~pynexolt.create`: a name (a 3-D item), a ``(name, "2-D")`` or ``(name, "3-D")``
pair, or an :class:`~pynexolt.Item`."""

_KINDS = {"2d": "2-D", "2-d": "2-D", "3d": "3-D", "3-d": "3-D"}
_INT32_MAX = 2**31 - 1
_MAX_SIDES = 50

# The extensions create() writes, with what each holds, in the order messages list them.
WRITE_FORMATS: dict[str, str] = {
    ".emb": "binary results", ".restart": "binary restart state", ".decoupled": "binary decoupled fluxes",
    ".emt": "text, a line per item and timestep", ".emf": "text table, a line per cell and timestep",
}
# What other formats are for, where the package writes them another way.
_WRITTEN_ELSEWHERE = {
    ".nc": "; NetCDF is written by 'pynexolt convert' from a result file",
}


def _write_refusal(name: str, err: NexoltError) -> NexoltError:
    """The library's refusal of the format of a new file ``name``, in words that say what to do."""
    ext = os.path.splitext(os.path.basename(name))[1]
    return extension_refusal(name, err.message, "writes", ", ".join(WRITE_FORMATS),
                             _WRITTEN_ELSEWHERE.get(ext.lower(), ""))


def _real_array(values: Any, name: str, shape_hint: str = "") -> np.ndarray:
    arr = np.asarray(values)
    if arr.dtype.kind not in "iuf" and not (arr.dtype == object and arr.size == 0):
        raise TypeError(f"{name} must be real numbers, not {arr.dtype}{shape_hint}")
    arr = np.ascontiguousarray(arr, dtype=np.float64)
    if not np.isfinite(arr).all():
        first = np.unravel_index(int(np.flatnonzero(~np.isfinite(arr))[0]), arr.shape)
        raise ValueError(f"{name} must be finite; value {first[0] if arr.ndim == 1 else first} is "
                         f"{float(arr[first])!r}")
    return arr


def _vector(values: Any, name: str, n: int | None = None) -> np.ndarray:
    arr = _real_array(values, name)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D, not of shape {arr.shape}")
    if n is not None and arr.size != n:
        raise ValueError(f"{name} must hold {n} values, not {arr.size}")
    return arr


def _int_vector(values: Any, name: str, n: int | None = None) -> np.ndarray:
    arr = np.asarray(values)
    if arr.size and arr.dtype.kind not in "iu":
        raise TypeError(f"{name} must be integers, not {arr.dtype}")
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D, not of shape {arr.shape}")
    if n is not None and arr.size != n:
        raise ValueError(f"{name} must hold {n} values, not {arr.size}")
    if arr.size and (arr.min() < -_INT32_MAX or arr.max() > _INT32_MAX):
        raise ValueError(f"{name} does not fit 32-bit integers")
    return np.ascontiguousarray(arr, dtype=np.int32)


def _element_table(elements: Any, n_nodes: int) -> tuple[np.ndarray, np.ndarray]:
    """Node counts and flat node list from a padded table (-1 fill) or a list of lists."""
    if isinstance(elements, np.ndarray) or (isinstance(elements, (list, tuple)) and elements
                                            and len({len(e) for e in elements}) == 1):
        table = np.asarray(elements)
        if table.ndim != 2:
            raise ValueError(f"elements must be a 2-D table (n_elements, max_nodes), not {table.shape}")
        if table.size and table.dtype.kind not in "iu":
            raise TypeError(f"elements must be integers, not {table.dtype}")
        present = table >= 0
        counts = present.sum(axis=1)
        # -1 only as trailing padding
        if not (present == (np.arange(table.shape[1])[None, :] < counts[:, None])).all():
            raise ValueError("elements: -1 padding may only follow an element's nodes")
        flat = table[present]
    else:
        rows = [np.asarray(e) for e in elements]
        if any(r.ndim != 1 or (r.size and r.dtype.kind not in "iu") for r in rows):
            raise TypeError("elements must be sequences of integer node numbers")
        counts = np.array([r.size for r in rows], dtype=np.int64)
        flat = np.concatenate(rows) if rows else np.zeros(0, dtype=np.int64)
    counts = np.asarray(counts, dtype=np.int64)
    if counts.size == 0:
        raise ValueError("the mesh needs at least one element")
    if counts.min() < 3 or counts.max() > _MAX_SIDES:
        raise ValueError(f"every element needs 3 to {_MAX_SIDES} nodes")
    if flat.size and (flat.min() < 0 or flat.max() >= n_nodes):
        raise ValueError(f"element node numbers must lie in 0 .. {n_nodes - 1}")
    return counts.astype(np.int32), np.ascontiguousarray(flat, dtype=np.int32)


def _mesh_arrays(mesh: MeshLike) -> dict[str, Any]:
    if isinstance(mesh, Mesh):
        return {
            "node_x": mesh.node_x, "node_y": mesh.node_y, "node_code": mesh.node_code,
            "element_node_count": mesh.element_node_count, "element_nodes": mesh.element_nodes,
            "voronoi_x": mesh.voronoi_x, "voronoi_y": mesh.voronoi_y,
        }
    if not isinstance(mesh, Mapping):
        raise TypeError("mesh must be a pynexolt Mesh or a mapping with node_x, node_y and elements")
    missing = [k for k in ("node_x", "node_y", "elements") if k not in mesh]
    if missing:
        raise ValueError(f"mesh lacks {', '.join(missing)}")
    node_x = _vector(mesh["node_x"], "mesh node_x")
    node_y = _vector(mesh["node_y"], "mesh node_y", node_x.size)
    if node_x.size < 3:
        raise ValueError("the mesh needs at least three nodes")
    counts, flat = _element_table(mesh["elements"], node_x.size)
    out = {"node_x": node_x, "node_y": node_y, "element_node_count": counts, "element_nodes": flat,
           "node_code": mesh.get("node_code"), "voronoi_x": mesh.get("voronoi_x"),
           "voronoi_y": mesh.get("voronoi_y")}
    return out


def _item_kinds(items: Any) -> list[tuple[str, Any]]:
    if isinstance(items, (str, bytes)) or not isinstance(items, Iterable):
        raise TypeError("items must be a list of names, (name, kind) pairs or Items, or a mapping")
    pairs = list(items.items()) if isinstance(items, Mapping) else list(items)
    item_kinds: list[tuple[str, Any]] = []
    for entry in pairs:
        if isinstance(entry, Item):
            name, kind = entry.name, entry.kind if entry.kind != "other" else entry.length
        elif isinstance(entry, str):
            name, kind = entry, "3-D"
        elif isinstance(entry, tuple) and len(entry) == 2:
            name, kind = entry
        else:
            raise TypeError(f"an item is a name, a (name, kind) pair or an Item, not {entry!r}")
        if not isinstance(name, str):
            raise TypeError(f"an item name must be text, not {type(name).__name__}")
        if ";" in name or "\0" in name:
            raise ValueError(f"item name {name!r} must not contain ';' or NUL")
        if isinstance(kind, str):
            if kind.lower() not in _KINDS:
                raise ValueError(f"item {name!r}: kind must be '2-D', '3-D' or a length, not {kind!r}")
            kind = _KINDS[kind.lower()]
        elif isinstance(kind, (int, np.integer)) and not isinstance(kind, bool):
            if not 0 <= kind <= _INT32_MAX:
                raise ValueError(f"item {name!r}: length {kind} is out of range")
            kind = int(kind)
        else:
            raise TypeError(f"item {name!r}: kind must be '2-D', '3-D' or a length")
        item_kinds.append((name, kind))
    if not item_kinds:
        raise ValueError("a result file needs at least one item")
    names = [n for n, _ in item_kinds]
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        raise ValueError(f"item names must be distinct: {dupes}")
    return item_kinds


def estimate_cells(dz: np.ndarray, top_depth: float, bathymetry: np.ndarray) -> int:
    """Cells of the layered mesh: the same bottom-layer rule as the library's build."""
    n = dz.size
    centre = np.empty(n)
    centre[n - 1] = top_depth + dz[n - 1] / 2
    for i in range(n - 2, -1, -1):
        centre[i] = centre[i + 1] + dz[i + 1] / 2 + dz[i] / 2
    upper = centre - dz / 2
    below = (upper[None, :] >= bathymetry[:, None]).sum(axis=1)
    bottom = np.minimum(below, n - 1)
    return int((n - bottom).sum())


def _finish_writer(handle: int) -> None:
    lib = _lib.lib()
    try:
        lib.writeNXDataClose(handle)
    finally:
        lib.delNxResultFileWrapper(handle)


def _open_files() -> set[tuple[int, int]]:
    """Device and inode of every file this process holds open (where the system tells)."""
    try:
        fds = os.listdir("/proc/self/fd")
    except OSError:
        return set()
    found = set()
    for fd in fds:
        try:
            st = os.stat(int(fd))
        except (OSError, ValueError):
            continue
        found.add((st.st_dev, st.st_ino))
    return found


def _refuse_open_set(name: str) -> None:
    """A set written over files this process reads would take their names from
    under its handles: refused, as the library refuses writing over them."""
    held: set[tuple[int, int]] | None = None
    files = [name]
    while continuation_name(name, len(files)) != name and os.path.lexists(continuation_name(name, len(files))):
        files.append(continuation_name(name, len(files)))
    for file in files:
        try:
            st = os.stat(file)
        except OSError:
            continue
        held = _open_files() if held is None else held
        if (st.st_dev, st.st_ino) in held:
            raise errors.from_code(f"writeNXFile: {file!r} is a file of a result set, which is open in this "
                                   "process; a new set written there would destroy it.", errors.IO, errno.EBUSY)


class Writer(HandleView):
    """A result file being written (see :func:`create`); a context manager that
    closes the file on exit. The header, mesh and layers of the new file are
    available as on a :class:`ResultFile` (``items``, ``mesh``, ``layers``).

    Written with ``atomic`` (the default of :func:`create`), the set appears
    under its name when :meth:`close` succeeds (or when the writer is collected);
    a ``with`` block left by an exception, a failed write or a writer still open
    when the program ends leaves an earlier set of that name as it was."""

    _kind = "writer"

    def __init__(self, handle: int, path: str, output: Output | None = None) -> None:
        super().__init__(handle, release=_finish_writer if output is None else _publishing(output))
        if output is not None:
            # A writer collected while the program runs publishes what it wrote; one
            # left open when the program ends (it died, say) publishes nothing.
            self._finalizer.atexit = False
        self.path = path
        """The name of the base file written."""
        self._output = output
        self._next_item = 0
        self.records_written = 0
        """Complete records (timesteps) written so far."""

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<pynexolt.Writer {self.path!r}: {len(self.items)} items, {self.records_written} records, {state}>"

    @property
    def next_item(self) -> Item:
        """The item that the next :meth:`write_item` call writes."""
        return self.items[self._next_item]

    def _forget_handle(self) -> None:
        """Stop owning the handle: the caller releases it."""
        self._finalizer.detach()

    def _values(self, item: Item, values: Any) -> np.ndarray:
        arr = _real_array(values, f"values of item {item.name!r}")
        if arr.ndim != 1 or arr.size != item.length:
            raise ValueError(f"item {item.name!r} takes {item.length} values per timestep, "
                             f"got an array of shape {arr.shape}")
        return arr

    def call(self, export: str, *args: Any) -> Any:
        """The export ``export`` of the library on this writer's handle, one caller at a time."""
        # The writer's state changes with every call: one caller at a time.
        try:
            return self.call_serialised(export, *args)
        except errors.NexoltError as err:
            if export == "writeNXData" and self._output is not None:
                self._output.abandoned = True  # a set with a hole is never published
            _named(err, self._output, self.path)
            raise

    def _write(self, arr: np.ndarray) -> None:
        self.call("writeNXData", _lib.ptr(arr), arr.size)
        self._next_item += 1
        if self._next_item == len(self.items):
            self._next_item = 0
            self.records_written += 1

    def write_item(self, values: Any) -> None:
        """Write the values of the next item of the current record. The next
        file of a set starts with its first record: when it cannot be started,
        the call after the record that filled the previous file raises; that
        record and those before it are complete and counted."""
        self._handle()
        self._write(self._values(self.next_item, values))

    def write_record(self, *values: Any, **named: Any) -> None:
        """Write a whole record (timestep): one array per item, in item order,
        as positional arguments, one sequence, or by item name. Every array is
        checked before anything is written."""
        self._handle()
        if self._next_item != 0:
            raise ValueError(f"a record is under way: write_item the remaining items from "
                             f"{self.next_item.name!r} first")
        items = self.items
        if named and values:
            raise TypeError("give the values either in item order or by name, not both")
        if named:
            missing = [it.name for it in items if it.name not in named]
            unknown = [k for k in named if k not in {it.name for it in items}]
            if missing or unknown:
                raise ValueError(f"write_record by name: missing {missing}, unknown {unknown}")
            ordered = [named[it.name] for it in items]
        elif len(values) == 1 and isinstance(values[0], (list, tuple)) and (
                len(items) > 1 or (len(values[0]) == 1 and np.ndim(values[0][0]) == 1)):
            ordered = list(values[0])  # one sequence of arrays
        elif len(values) == 1 and isinstance(values[0], Mapping):
            return self.write_record(**values[0])
        else:
            ordered = list(values)
        if len(ordered) != len(items):
            raise ValueError(f"a record holds {len(items)} items, got {len(ordered)} arrays")
        arrays = [self._values(it, v) for it, v in zip(items, ordered)]
        for arr in arrays:
            self._write(arr)

    def close(self) -> None:
        """Finish the file (writes the final timestep count) and release the handle.
        A record left incomplete is not counted. Written ``atomic``, the set is
        then put in place of an earlier one, unless a write failed."""
        try:
            super().close()
        except errors.NexoltError as err:
            _named(err, self._output, self.path)
            raise

    def __exit__(self, kind: type[BaseException] | None, err: BaseException | None,
                 tb: TracebackType | None) -> None:
        if kind is None or self._output is None:
            self.close()
            return
        self._output.abandoned = True  # the block did not finish: nothing is published
        try:
            self.close()
        except Exception:
            pass  # the block's own exception tells what went wrong


def _publishing(output: Output) -> Any:
    """The release of an atomic writer's handle: finish the set, then publish it
    (or remove it, after a failed write)."""
    def release(handle: int) -> None:
        try:
            _finish_writer(handle)
        except BaseException:
            output.discard()
            raise
        if output.abandoned:
            output.discard()
        else:
            output.publish()
    return release


def create(path: str | os.PathLike[str], *, mesh: MeshLike, items: Any, start_time: TimeLike,
           timestep: DurationLike, dz: Any, bathymetry: Any, projection: str | None = None,
           top_depth: float = 0.0, max_timesteps_per_file: int | None = None, atomic: bool = True) -> Writer:
    """Create a result file; its extension chooses the format (.emb binary,
    .emt or .emf text). An existing file of that name is replaced, but only by
    a complete new header: every argument and the mesh are checked first, and
    a refused call leaves the older file and its continuation files as they
    were. Continuation files of an older set of that name are removed once the
    new file is in place.

    ``mesh`` is a :class:`Mesh` (of an opened file) or a mapping with
    ``node_x``, ``node_y``, ``elements`` (a (n, max_nodes) table padded with -1,
    or a list of node lists, counter-clockwise) and optionally ``node_code``,
    ``voronoi_x``, ``voronoi_y``. ``items`` lists names (3-D items),
    ``(name, kind)`` pairs with kind ``'2-D'``, ``'3-D'`` or a number of values,
    or Items; a mapping name -> kind also works. ``start_time`` is the time of
    the first record (a datetime or ISO text, naive ones taken as UTC, a numpy
    datetime64, or seconds since 1970-01-01 UTC) and ``timestep`` the seconds
    between records (or a timedelta). ``dz`` are the layer thicknesses in m,
    bottom layer first; ``bathymetry`` the bed depth of each element in m
    (positive down); ``top_depth`` the depth of the top of the layer stack (m,
    0 at the reference level). ``projection`` is the projection text
    (``UTM32``, ``LONLAT``, ...; see :mod:`pynexolt.crs`), in whose units the
    mesh's coordinates are (m, or degrees for ``LONLAT``).
    ``max_timesteps_per_file`` continues a binary set in numbered files
    ('run^1.emb', ...) after that many timesteps.

    With ``atomic`` (the default) the set is written under a hidden name and
    put in place when the writer is closed, continuation files first and the
    base file last; until then an earlier set of that name stays as it was,
    and a failure, Ctrl-C or a kill leaves nothing under the name.
    ``atomic=False`` writes under the name itself, as a model run does: a
    reader sees each record once it is complete, and a writer killed part-way
    leaves the records it completed.
    """
    name, _ = target_file(path)
    if os.path.isdir(name):
        raise IsADirectoryError(f"{name!r} is a folder")
    if not isinstance(atomic, bool):
        raise TypeError(f"atomic must be True or False, not {atomic!r}")
    m = _mesh_arrays(mesh)
    n_nodes, n_elems = m["node_x"].size, m["element_node_count"].size
    node_x, node_y = _vector(m["node_x"], "mesh node_x"), _vector(m["node_y"], "mesh node_y", n_nodes)
    counts = _int_vector(m["element_node_count"], "mesh element node counts", n_elems)
    flat = _int_vector(m["element_nodes"], "mesh element nodes", int(counts.sum()))
    code = None if m["node_code"] is None else _int_vector(m["node_code"], "mesh node_code", n_nodes)
    vx, vy = m["voronoi_x"], m["voronoi_y"]
    if (vx is None) != (vy is None):
        raise ValueError("give both voronoi_x and voronoi_y, or neither")
    if vx is not None:
        vx, vy = _vector(vx, "mesh voronoi_x", n_elems), _vector(vy, "mesh voronoi_y", n_elems)
    dz_arr = _vector(dz, "dz")
    if dz_arr.size < 1 or (dz_arr <= 0).any():
        raise ValueError("dz needs at least one layer, every thickness above 0")
    bathy = _vector(bathymetry, "bathymetry", n_elems)
    top = float(top_depth)
    if not np.isfinite(top):
        raise ValueError("top_depth must be finite")
    start = to_seconds(start_time)
    step = to_duration(timestep)
    if not (np.isfinite(step) and step > 0):
        raise ValueError(f"timestep must be a positive number of seconds, not {step}")
    if projection is not None and (not isinstance(projection, str) or "\0" in projection):
        raise TypeError("projection must be text")
    if max_timesteps_per_file is not None:
        if isinstance(max_timesteps_per_file, bool) or not isinstance(max_timesteps_per_file, (int, np.integer)) \
                or not 1 <= max_timesteps_per_file <= _INT32_MAX:
            raise ValueError("max_timesteps_per_file must be a whole number of at least 1")
    item_kinds = _item_kinds(items)

    def lengths(n_cells: int) -> np.ndarray:
        return np.array([n_elems if k == "2-D" else n_cells if k == "3-D" else k for _, k in item_kinds],
                        dtype=np.int32)

    names = ";".join(n for n, _ in item_kinds).encode("utf-8")
    lib = _lib.lib()

    def open_new(n_cells: int) -> int:
        item_lengths = lengths(n_cells)
        rec = _lib.HeaderInit(nElems=n_elems, nNodes=n_nodes, nLayers=dz_arr.size, startTime=start,
                              timestep=step, nItems=len(item_kinds), nElemFaces=flat.size, topDepth=top)
        args = [ctypes.byref(rec), os.fsencode(written), _lib.ptr(node_x), _lib.ptr(node_y),
                None if vx is None else _lib.ptr(vx), None if vy is None else _lib.ptr(vy),
                None if code is None else _lib.ptr(code), _lib.ptr(counts), _lib.ptr(flat),
                _lib.ptr(dz_arr), _lib.ptr(bathy), _lib.ptr(item_lengths), names]
        if projection is None:
            return lib.writeNXFile(*args)
        return lib.writeNXFileProj(*args, projection.encode("utf-8"))

    output = None
    # a format the library does not write is refused under the name given, before anything is made
    if atomic and os.path.splitext(os.path.basename(name))[1].lower() in WRITE_FORMATS:
        _refuse_open_set(name)
        output = Output(name, "set")
    written = name if output is None else output.path
    try:
        guess = estimate_cells(dz_arr, top, bathy)
        try:
            handle = open_new(guess)
        except UnsupportedFormatError as err:
            raise _write_refusal(name, err) from err
        except IOFailure as err:
            err.filename = name  # as OSError names the file the system refused
            raise
        writer = Writer(handle, name, output)
        if writer.n_cells != guess and any(k == "3-D" for _, k in item_kinds):
            # The library's cell count decides; start again with the right item lengths.
            actual = writer.n_cells
            writer._forget_handle()
            _finish_writer(handle)
            writer = Writer(open_new(actual), name, output)
        if max_timesteps_per_file is not None:
            writer.call("setMaxTimestepsPerFile", int(max_timesteps_per_file))
    except errors.NexoltError as err:
        if output is not None:
            output.discard()
        _named(err, output, name)
        raise
    except BaseException:
        if output is not None:
            output.discard()
        raise
    return writer


def _named(err: errors.NexoltError, output: Output | None, name: str) -> errors.NexoltError:
    """``err`` naming the target where the library named the hidden file it writes."""
    if output is not None:
        hidden, real = os.path.splitext(output.path)[0], os.path.splitext(os.path.abspath(name))[0]
        err.message = err.message.replace(hidden, real)
        err.args = (err.message, *err.args[1:])
    return err
