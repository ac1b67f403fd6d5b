"""The core: opening and writing result files, their mesh, items, times, units and CRS.

Layer 2 of 6; see docs/architecture.md."""
