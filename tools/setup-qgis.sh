#!/usr/bin/env bash
# Installs QGIS's Python bindings for the system interpreter (Debian's
# python3-qgis, without the recommended desktop packages) for `make test-qgis`.
# They cannot go into the project venv. Exits 0 without installing where
# /usr/bin/python3 already has them, and where there is no apt-get (the check
# then says it skipped). Debian packages are installed with sudo when not root.
set -euo pipefail
QGIS_PYTHON=${QGIS_PYTHON:-/usr/bin/python3}
if "$QGIS_PYTHON" -c "import qgis.core" >/dev/null 2>&1; then
  exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup-qgis: no apt-get here; python3-qgis must be installed by hand for $QGIS_PYTHON"
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "setup-qgis: installing Debian's python3-qgis (a few hundred MB; about 1.5 minutes)"
start=$SECONDS
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends python3-qgis >/dev/null
echo "setup-qgis: python3-qgis installed in $((SECONDS - start)) s"
