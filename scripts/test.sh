#!/usr/bin/env bash
# Runs the whole test suite: C++ and C tests (CTest) and Python tests (pytest),
# on an optimised build (which also compiles the benchmarks, without running
# them), under AddressSanitizer + UBSan and under ThreadSanitizer.  Warnings
# are errors in every build; a Python test that hangs fails after 300 s.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
py=$PWD/.venv/bin/python

run_build() {  # name, extra cmake args...
  local name=$1; shift
  local dir=build/$name
  cmake -S . -B "$dir" -G Ninja -DVELMOR_BUILD_PYTHON=ON -DVELMOR_BUILD_TESTS=ON -DVELMOR_WERROR=ON \
        -DPython_EXECUTABLE="$py" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
}

run_suite() {  # name, env for python...
  local name=$1; shift
  echo "=== [$name] C++ and C tests"
  # Twice as many test programs as cores: most are short and spend much of
  # their time starting up or waiting, so one a core leaves the cores idle.
  (cd build/$name && ctest --output-on-failure -j "$((2 * jobs))")
  echo "=== [$name] Python tests"
  rm -f "build/$name"/sanitizer.*
  if ! env "$@" PYTHONPATH="$PWD/build/$name/python" "$py" -m pytest -q -p no:cacheprovider --timeout=300 \
       tests/python; then
    # pytest captures stderr, so sanitizer reports go to files: show them.
    cat "build/$name"/sanitizer.* 2>/dev/null || true
    exit 1
  fi
}

# The sanitizer builds need line tables for their reports (function, file and
# line of every frame, inlined ones too), not full debug information, which
# costs a fifth more compile time and twice the object size to link.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

mkdir -p build
run_build release -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON
run_suite release

run_build asan "${sanitized[@]}" -DVELMOR_SANITIZE=ON
asan_lib=$(gcc -print-file-name=libasan.so)
ubsan_lib=$(gcc -print-file-name=libubsan.so)
# CPython itself is not instrumented: preload the runtimes and ignore its leaks.
logs=$PWD/build/asan/sanitizer
run_suite asan ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:log_path=$logs \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs LD_PRELOAD="$asan_lib $ubsan_lib"

# The pools, atomics, caches and GIL releases, against a oneTBB that is
# itself instrumented (see scripts/tsan_tbb.sh); the C and C++ tests run with
# the runtime linked in, the Python tests with it preloaded.
tbb_dir=$(scripts/tsan_tbb.sh)
run_build tsan "${sanitized[@]}" -DVELMOR_SANITIZE_THREAD=ON -DTBB_DIR="$tbb_dir"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
run_suite tsan TSAN_OPTIONS=$TSAN_OPTIONS:log_path=$PWD/build/tsan/sanitizer \
  LD_PRELOAD="$(gcc -print-file-name=libtsan.so)"
