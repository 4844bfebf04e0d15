#!/usr/bin/env bash
# Installs what the build and the tests need, skipping whatever is already present.
# Debian packages (needs root or sudo), Python 3.11 from Debian when no usable one is found, a
# Python 3.11 virtual environment in .venv (or in the directory TAVREL_VENV names, relative to the
# repository), and the HDF5 C library the extension links (in the environment's hdf5 folder).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${TAVREL_VENV:-.venv}

# BLAS and LAPACK are not among them: they come from the scipy-openblas64 wheel (requirements-dev.txt).
DEB_PKGS=(build-essential pkg-config
          libtbb-dev zlib1g-dev libfmt-dev libeigen3-dev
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

# apt-get, waiting while another package manager holds apt's or dpkg's lock (a second set-up, or the daily
# update a fresh machine runs at boot). apt's DPkg::Lock::Timeout covers dpkg's lock but not that of the
# package lists, which `apt-get update` refuses at once. While apt says "Could not get lock" (a lock held;
# a lock it may not open, for want of root, reads "Could not open lock file"), this says so once and tries
# again every APT_RETRY_S seconds; after APT_WAIT_S it fails with apt's own line, which names the process
# that holds the lock. Other failures pass through at once with apt's messages. APT_SUDO runs it through sudo.
APT_WAIT_S=600
APT_RETRY_S=5
apt_get() {
  local err rc held waited=0 said=""
  while :; do
    # apt's messages are kept to look for the lock; its other output goes where the caller sends it.
    err=$( { ${APT_SUDO:-} apt-get "$@" 2>&1 1>&3 3>&-; } 3>&1 ) && rc=0 || rc=$?
    held=""
    [ "$rc" -eq 0 ] || held=$(grep -m1 'Could not get lock' <<<"$err") || true
    if [ -z "$held" ]; then
      [ -z "$err" ] || printf '%s\n' "$err" >&2
      return "$rc"
    fi
    if [ "$waited" -ge "$APT_WAIT_S" ]; then
      echo "setup: gave up after ${APT_WAIT_S} s waiting for the package manager's lock: ${held#E: }" >&2
      return "$rc"
    fi
    if [ -z "$said" ]; then
      echo "setup: waiting up to ${APT_WAIT_S} s for another package manager to finish: ${held#E: }" >&2
      said=1
    fi
    sleep "$APT_RETRY_S"
    waited=$((waited + APT_RETRY_S))
  done
}

missing=()
for p in "${DEB_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  APT_SUDO=$SUDO apt_get update -qq
  APT_SUDO=$SUDO apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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

# HDF5: the C library from the source of Debian trixie's hdf5 package (1.14), built once into .venv/hdf5
# as a static position-independent library (C only, zlib; no tools, tests, examples or other languages).
# Bookworm's libhdf5-dev (1.10.8) crashes on some damaged files that 1.14 refuses. The source comes
# through apt-get with a private list and cache (the system's sources and lists are left alone), from
# the mirror this system already uses; apt checks the archive's signature and the files' hashes.
HDF5_PREFIX=$VENV/hdf5
HDF5_SUITE=trixie
HDF5_OPTS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON
           -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_TESTING=OFF -DHDF5_BUILD_TOOLS=OFF
           -DHDF5_BUILD_UTILS=OFF -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_HL_LIB=OFF -DHDF5_BUILD_CPP_LIB=OFF
           -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF -DHDF5_BUILD_DOC=OFF -DHDF5_ENABLE_PARALLEL=OFF
           -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO
           -DHDF5_ENABLE_EMBEDDED_LIBINFO=OFF)
hdf5_key="hdf5 from $HDF5_SUITE, ${HDF5_OPTS[*]}"
if [ ! -f "$HDF5_PREFIX/.setup-stamp" ] || [ "$(<"$HDF5_PREFIX/.setup-stamp")" != "$hdf5_key" ]; then
  echo "setup: building the HDF5 C library into $HDF5_PREFIX"
  work=$PWD/build/hdf5-setup-${VENV##*/}
  rm -rf "$work" "$HDF5_PREFIX"
  mkdir -p "$work"/apt/lists/partial "$work"/apt/cache/archives/partial "$work"/src
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mirror=$(apt-get indextargets --no-release-info --format '$(REPO_URI)' "Release: $codename" \
           "Identifier: Packages" 2>/dev/null | sed -n 1p || true)
  [ -n "$mirror" ] || { echo "setup: no Debian mirror for '$codename' in the apt sources" >&2; exit 1; }
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $HDF5_SUITE main" \
    > "$work/apt/sources.list"
  apt_private=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
               -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
               -o APT::Sandbox::User=root)
  apt_get "${apt_private[@]}" -qq update
  (cd "$work/src" && apt_get "${apt_private[@]}" -qq source --download-only hdf5 >/dev/null)
  orig=$(echo "$work"/src/hdf5_*.orig.tar.*)
  version=${orig##*/hdf5_}; version=${version%%+*}; version=${version%.orig.tar.*}
  dpkg --compare-versions "$version" ge 1.14 ||
    { echo "setup: $HDF5_SUITE has HDF5 $version, older than 1.14" >&2; exit 1; }
  tar -xf "$orig" -C "$work/src"
  src=$(echo "$work"/src/hdf5-*/)
  PATH="$PWD/$VENV/bin:$PATH" "$VENV/bin/cmake" -G Ninja -S "$src" -B "$work/build" \
    -DCMAKE_INSTALL_PREFIX="$PWD/$HDF5_PREFIX" "${HDF5_OPTS[@]}" >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log" >&2; echo "setup: configuring HDF5 failed ($work/configure.log)" >&2; exit 1; }
  "$VENV/bin/cmake" --build "$work/build" --parallel "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; echo "setup: building HDF5 failed ($work/build.log)" >&2; exit 1; }
  "$VENV/bin/cmake" --install "$work/build" >/dev/null
  echo "$hdf5_key" > "$HDF5_PREFIX/.setup-stamp"
  rm -rf "$work"
  echo "setup: HDF5 $version installed in $HDF5_PREFIX"
fi
