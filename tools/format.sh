#!/usr/bin/env bash
# `tools/format.sh` applies .clang-format to every C and C++ file of the
# repository; `tools/format.sh --check` only reports the files it would change.
# Installs Debian's clang-format 14 when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
if ! dpkg -s clang-format-14 >/dev/null 2>&1; then
  echo "format: installing Debian package clang-format-14"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-format-14 >/dev/null
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = --check ]; then
  clang-format-14 --dry-run --Werror "${files[@]}"
  echo "format: ${#files[@]} files follow .clang-format"
else
  clang-format-14 -i "${files[@]}"
fi
