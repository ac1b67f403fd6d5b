"""Sphinx configuration of the pynexolt documentation: the guides in Markdown
(myst-parser) and the API reference from the package's docstrings (autodoc).
``make docs`` builds it into docs/_build/html, every warning an error."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The checkout's package, whatever is installed; importing it loads no library.
sys.path.insert(0, str(ROOT / "python"))

import pynexolt  # noqa: E402

project = "pyNexolt"
author = "the pyNexolt developers"
copyright = "the pyNexolt developers, MIT licence"
version = release = pynexolt.__version__

# The docstrings are plain reStructuredText, with no Google or NumPy sections:
# napoleon would add nothing but read the first line of a property's docstring
# up to a colon as its type ("Cells in each element's column: ..."), so it is
# left out.
extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

# Members in the order of the source, signatures with their defaults as written.
# Members without a docstring are listed too, so that python/tests/test_api_docs.py
# sees every public name in the inventory and checks the docstrings itself.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
autodoc_default_options = {"members": True, "undoc-members": True}
add_module_names = False

# Headings of the Markdown guides are link targets (README's "Quick start", ...).
myst_heading_anchors = 3

# Every reference to the package's own objects must resolve (a docstring naming
# a method that is not there fails the build). Other packages' types in the
# signatures have no inventory offline, and the package's aliases of argument
# types (ItemRef, TimestepRef, ...) are internal: the docstrings say what each
# argument takes.
nitpicky = True
nitpick_ignore_regex = [
    ("py:.*", r"(numpy|np|datetime|os|collections|typing|threading|xarray|pandas|shapely|geopandas"
              r"|matplotlib|dask)\..*"),
    ("py:class", r"[A-Z][A-Za-z]*Ref|MeshLike|ItemSpec|MeshSource|TimeLike|DurationLike"),
    # the short names annotations give other packages' types (imported for type checking only)
    ("py:class", r"(xr|gpd|pd|plt|mpl)\..*|Axes"),
    # internal types that signatures of public classes name
    ("py:class", r"pynexolt\.(core\.handle_view\.HandleView|io\.dataset\.Opener|binding\._publish\.Output)"),
]

html_theme = "alabaster"
html_title = f"pyNexolt {release}"
