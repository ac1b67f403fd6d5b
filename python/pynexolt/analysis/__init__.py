"""Analysis on a result file: sections and discharge, vertical aggregates, values at points,
tracks and grids, selections of areas, statistics.

Layer 3 of 6; see docs/architecture.md."""
