#!/usr/bin/env bash
# Installs what a fresh machine lacks for one purpose, and nothing more:
#   demo     compiler and CMake; in the venv the package's runtime needs and the
#            extras the demo and the README use (plot, xarray)
#   test     the same plus GoogleTest and gfortran (the Fortran module and its
#            tests); in the venv requirements-dev.txt
#   bench    the same plus Google Benchmark; in the venv requirements-dev.txt
# demo, test and bench also install the package itself into the venv, editable
# from this checkout, so that its python, its `pynexolt` command and xarray's
# engine="pynexolt" run the checkout's code with the library that make builds.
#   minimum  in the venv the oldest releases pyproject.toml allows (tools/requirements.py --minimum)
# Python packages go into the virtual environment $VENV (default .venv), made
# with `$PYTHON -m venv` (default python3), so an externally managed system
# Python is never touched. Debian packages are installed with sudo when not
# run as root. Safe to run again: installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

purpose=${1:-test}
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

apt_packages=(g++ make)
case "$purpose" in
  demo | minimum) ;;
  test) apt_packages+=(libgtest-dev gfortran) ;;
  bench) apt_packages+=(libbenchmark-dev) ;;
  *) echo "usage: tools/setup.sh demo|test|bench|minimum" >&2; exit 2 ;;
esac
command -v cmake >/dev/null 2>&1 || apt_packages+=(cmake)
command -v "$PYTHON" >/dev/null 2>&1 || apt_packages+=(python3)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Debian keeps venv's pip bootstrap (ensurepip) in python3-venv.
if ! command -v "$PYTHON" >/dev/null 2>&1 || ! "$PYTHON" -c "import ensurepip, venv" >/dev/null 2>&1; then
  missing+=(python3-venv)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The venv, made again when it belongs to another interpreter or lacks pip
# (a venv made before python3-venv was installed).
interpreter=$("$PYTHON" -c "import os, sys; print(os.path.realpath(sys.executable))")
VPY="$VENV/bin/python"
if [ -e "$VENV" ] && { [ "$(cat "$VENV/.interpreter" 2>/dev/null)" != "$interpreter" ] ||
                       ! "$VPY" -m pip --version >/dev/null 2>&1; }; then
  echo "setup: making $VENV again for $interpreter"
  rm -rf "$VENV"
fi
if [ ! -e "$VENV" ]; then
  echo "setup: making the virtual environment $VENV with $interpreter"
  "$PYTHON" -m venv "$VENV"
  echo "$interpreter" > "$VENV/.interpreter"
fi

"$VPY" -c "import tomllib" >/dev/null 2>&1 || "$VPY" -m pip install -q tomli
case "$purpose" in
  demo)
    wanted=$("$VPY" tools/requirements.py plot xarray)
    check="import numpy, tqdm, matplotlib, xarray, dask, netCDF4, pyproj" ;;
  minimum)
    wanted="$("$VPY" tools/requirements.py --minimum xarray vtk gis zarr)"$'\n'"pytest>=7"
    check="import numpy, tqdm, xarray, dask, netCDF4, pyproj, meshio, geopandas, pyogrio, zarr, pytest" ;;
  *)
    wanted=$(cat requirements-dev.txt)
    check="import numpy, pytest, matplotlib, scipy, tqdm, xarray, dask, distributed, netCDF4, shapely, pyproj, xugrid, ugrid_checks, compliance_checker, meshio, rioxarray, geopandas, pyogrio, zarr" ;;
esac
# pip runs only when the list changed since the last install into this venv,
# or when something of it does not import.
stamp="$VENV/.installed-$purpose"
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ] || ! "$VPY" -c "$check" >/dev/null 2>&1; then
  echo "setup: installing into $VENV:" $wanted
  echo "$wanted" > "$VENV/.requirements-$purpose.txt"
  "$VPY" -m pip install -q --disable-pip-version-check -r "$VENV/.requirements-$purpose.txt"
  "$VPY" -c "$check"
  echo "$wanted" > "$stamp"
fi

# The package, editable and without building the library again: it loads the
# checkout's build/libpyNexolt.so that make builds (or PYNEXOLT_LIBRARY).
# Dependencies came from the lists above.
if [ "$purpose" != minimum ]; then
  here=$(pwd -P)
  stamp="$VENV/.installed-package"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$here" ] || [ ! -x "$VENV/bin/pynexolt" ]; then
    echo "setup: installing pynexolt into $VENV, editable from $here"
    "$VPY" -m pip install -q --disable-pip-version-check --no-deps -e . --config-settings=wheel.cmake=false
    echo "$here" > "$stamp"
  fi
fi
