"""Integrations with other packages: the xarray backend and the ``ds.nexolt`` accessor.

Layer 5 of 6; see docs/architecture.md."""
