#!/usr/bin/env bash
# Runs the whole test suite: C++ and C tests (CTest) and Python tests (pytest),
# once on an optimised build and once under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
py=$PWD/.venv/bin/python

run_build() {  # name, extra cmake args...
  local name=$1; shift
  local dir=build/$name
  cmake -S . -B "$dir" -G Ninja -DVELMOR_BUILD_PYTHON=ON -DVELMOR_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$py" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
}

run_suite() {  # name, env for python...
  local name=$1; shift
  echo "=== [$name] C++ and C tests"
  (cd build/$name && ctest --output-on-failure -j "$jobs")
  echo "=== [$name] Python tests"
  rm -f "build/$name"/sanitizer.*
  if ! env "$@" PYTHONPATH="$PWD/build/$name/python" "$py" -m pytest -q -p no:cacheprovider tests/python; then
    # pytest captures stderr, so sanitizer reports go to files: show them.
    cat "build/$name"/sanitizer.* 2>/dev/null || true
    exit 1
  fi
}

mkdir -p build
run_build release -DCMAKE_BUILD_TYPE=Release
run_suite release

run_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_SANITIZE=ON
asan_lib=$(gcc -print-file-name=libasan.so)
ubsan_lib=$(gcc -print-file-name=libubsan.so)
# CPython itself is not instrumented: preload the runtimes and ignore its leaks.
logs=$PWD/build/asan/sanitizer
run_suite asan ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:log_path=$logs \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs LD_PRELOAD="$asan_lib $ubsan_lib"
