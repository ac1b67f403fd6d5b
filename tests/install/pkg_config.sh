#!/usr/bin/env bash
# Builds docs/example.c and the Fortran example model against an installed
# pyNexolt through pkg-config alone, and runs them in a scratch folder.
#   tests/install/pkg_config.sh PREFIX WORKDIR [ON|AUTO]
# With ON the Fortran module must be installed; otherwise it is built when it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$1 work=$2 fortran=${3:-AUTO}
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig"
export LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64"
rm -rf "$work"
mkdir -p "$work/run"
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -std=c11 -Wall -Wextra -Werror "$root/docs/example.c" $(pkg-config --cflags --libs pyNexolt) -o "$work/example"
(cd "$work/run" && "$work/example" >/dev/null)
echo "pkg-config: docs/example.c built and run against $(pkg-config --modversion pyNexolt)"
if ! pkg-config --exists pyNexolt-fortran; then
  if [ "$fortran" = ON ]; then
    echo "pkg-config: pyNexolt-fortran is not installed in $prefix" >&2
    exit 1
  fi
  echo "pkg-config: no Fortran module installed; the Fortran example is not built"
  exit 0
fi
# shellcheck disable=SC2046
gfortran -Wall -Wextra -Werror "$root/fortran/example_model.f90" $(pkg-config --cflags --libs pyNexolt-fortran) \
  -o "$work/example_model"
(cd "$work/run" && "$work/example_model" >/dev/null)
echo "pkg-config: fortran/example_model.f90 built and run"
