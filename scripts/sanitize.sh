#!/usr/bin/env bash
# Builds tavrel with AddressSanitizer and UndefinedBehaviorSanitizer and runs the C++ tests and the whole
# pytest suite under them.
#
#   bash scripts/sanitize.sh [pytest arguments]     (make sanitize runs it without arguments)
#
# Its own virtual environment (.venv-asan) and build tree (build/asan): the normal .venv and build/skbuild
# are not touched. The CMake configuration is the normal one (pyproject.toml, CMakeLists.txt); only the
# compiler flags are added, so the script follows changes to the libraries the build finds.
# NumPy, SciPy, PySCF, h5py, HDF5, OpenBLAS and oneTBB are not instrumented: errors inside them are not seen.
#
# A sanitizer report is a failure: ASan stops the process at its first report, UBSan reports every
# error and goes on. Reports go to files in build/asan/reports (one per process, so those of the
# interpreters the tests start are kept too); the script prints them and exits with status 1 when there
# is one, even if every test passed.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv-asan
BUILD_DIR=build/asan
REPORTS=$BUILD_DIR/reports
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -g"

TAVREL_VENV=$VENV bash scripts/setup.sh

echo "sanitize: building into $BUILD_DIR"
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip install --no-build-isolation --no-deps -q . \
  -C build-dir="$BUILD_DIR" \
  -C cmake.define.CMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -C cmake.define.CMAKE_C_FLAGS="$SAN_FLAGS" \
  -C cmake.define.TAVREL_HDF5_ROOT="$PWD/$VENV/hdf5"

# The runtimes of the compiler that built the extension, loaded first into the (uninstrumented) interpreter.
CXX=${CXX:-c++}
preload=()
for lib in libasan.so libubsan.so; do
  path=$(readlink -f "$("$CXX" -print-file-name="$lib")")
  [ -f "$path" ] || { echo "sanitize: $CXX has no $lib" >&2; exit 1; }
  preload+=("$path")
done

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
reports=$(cd "$REPORTS" && pwd)
# CPython leaks by design: no leak check. Huge requests return null (operator new throws bad_alloc), as
# without the sanitizer, instead of stopping the process.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:report_error_type=1:halt_on_error=0:log_path=$reports/ubsan"
# The tests skip what cannot work under the sanitizer (memory limits and peak-memory measurements).
export TAVREL_SANITIZER=address,undefined

status=0
echo "sanitize: C++ tests"
"$VENV/bin/ctest" --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || status=1

echo "sanitize: Python tests"
# Python objects through malloc, so that the sanitizer sees reads past them.
PYTHONMALLOC=malloc LD_PRELOAD="${preload[*]}" "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@" \
  || status=1

found=$(find "$REPORTS" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitize: sanitizer reports:" >&2
  for f in $found; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
else
  echo "sanitize: no sanitizer reports"
fi
exit $status
