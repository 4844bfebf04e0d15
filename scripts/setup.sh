#!/usr/bin/env bash
# Installs what the build and the tests need, skipping whatever is already present.
# Debian packages (needs root or sudo), Python 3.11 from Debian when no usable one is found, and a
# Python 3.11 virtual environment in .venv (or in the directory TAVREL_VENV names, relative to the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${TAVREL_VENV:-.venv}

DEB_PKGS=(build-essential pkg-config
          libopenblas-dev liblapacke-dev libtbb-dev libhdf5-dev libfmt-dev libeigen3-dev
          libgtest-dev)
# Without a usable Python 3.11 these come from Debian too (bookworm's system Python is 3.11).
PY_DEB_PKGS=(python3.11 python3.11-venv python3.11-dev)

# A usable Python: version 3.11, able to create a virtual environment (ensurepip, which Debian ships
# in python3.11-venv) and with the development headers the extension build needs.
python_usable() {
  "$1" -c 'import os, sys, sysconfig
if sys.version_info[:2] != (3, 11): sys.exit(1)
import ensurepip, venv
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' >/dev/null 2>&1
}
find_python() {
  local cand
  for cand in python3.11 python3; do
    if command -v "$cand" >/dev/null && python_usable "$cand"; then
      echo "$cand"; return
    fi
  done
}

PY=${PYTHON:-}
[ -n "$PY" ] || PY=$(find_python)
[ -n "$PY" ] || DEB_PKGS+=("${PY_DEB_PKGS[@]}")

missing=()
for p in "${DEB_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ -n "$PY" ] || PY=$(find_python)
[ -n "$PY" ] || { echo "setup: no Python 3.11 with the venv module and its development headers (Python.h) found" >&2; exit 1; }

if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV with $PY"
  "$PY" -m venv "$VENV"
fi
stamp=$VENV/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
