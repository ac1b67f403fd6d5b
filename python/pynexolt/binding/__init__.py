"""The binding: the library found and loaded, its one ctypes table and error check, handles, errors,
and the helpers every layer shares (paths, publishing outputs, progress bars, optional packages).

Layer 1 of 6; see docs/architecture.md."""
