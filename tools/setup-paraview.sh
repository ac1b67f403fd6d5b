#!/usr/bin/env bash
# Installs Debian's ParaView (pvpython) when it is missing, for make test-paraview.
# Exits 3, saying why, when it cannot be installed here. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if command -v pvpython >/dev/null 2>&1; then exit 0; fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup-paraview: no apt-get here: install ParaView so that pvpython is on PATH" >&2
  exit 3
fi
if [ -n "$SUDO" ] && ! sudo -n true 2>/dev/null; then
  echo "setup-paraview: installing Debian's paraview needs root or password-less sudo" >&2
  exit 3
fi
echo "setup-paraview: installing Debian packages: paraview python3-paraview"
$SUDO apt-get update -qq
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends paraview python3-paraview >/dev/null; then
  echo "setup-paraview: apt-get could not install paraview" >&2
  exit 3
fi
command -v pvpython >/dev/null 2>&1 || { echo "setup-paraview: paraview installed no pvpython" >&2; exit 3; }
