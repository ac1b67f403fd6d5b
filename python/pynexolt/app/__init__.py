"""The application: the command-line tool, plots and the demo with its sample run.

Layer 6 of 6; see docs/architecture.md."""
