#!/usr/bin/env bash
# make test-paraview: the .pvd export opened in ParaView itself (pvpython, offscreen).
# Skips, saying why, when ParaView cannot be installed here.
#   tools/test-paraview.sh VENV_PYTHON
set -euo pipefail
cd "$(dirname "$0")/.."
vpy=$1

rc=0
bash tools/setup-paraview.sh || rc=$?
if [ "$rc" = 3 ]; then
  echo "test-paraview: SKIPPED: ParaView's pvpython is not available (see above)"
  exit 0
elif [ "$rc" != 0 ]; then
  exit "$rc"
fi
case=$(mktemp -d)
trap 'rm -rf "$case"' EXIT
"$vpy" tests/paraview/make_case.py "$case" >/dev/null
QT_QPA_PLATFORM=offscreen pvpython --force-offscreen-rendering tests/paraview/check.py "$case"
