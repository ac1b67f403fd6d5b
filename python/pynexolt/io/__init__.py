"""Files for other tools: NetCDF, Zarr, VTK and GIS, and the xarray Dataset they are written from.

Layer 4 of 6; see docs/architecture.md."""
