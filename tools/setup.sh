#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test pyNexolt: Debian
# packages (compiler, CMake, GoogleTest, Google Benchmark) and the Python
# packages of requirements-dev.txt. Safe to run again; installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

apt_packages=(g++ make libgtest-dev libbenchmark-dev)
command -v cmake >/dev/null 2>&1 || apt_packages+=(cmake)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if ! $PY -c "import numpy, pytest, matplotlib, scipy, tqdm, xarray, dask, distributed, netCDF4, shapely, pyproj" >/dev/null 2>&1; then
  echo "setup: installing Python packages from requirements-dev.txt"
  $PY -m pip install -q -r requirements-dev.txt
fi
