#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and a .venv with
# the PyPI packages.  Idempotent: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(build-essential cmake ninja-build python3-dev python3-venv libtbb-dev nlohmann-json3-dev
      libcurl4-openssl-dev libgtest-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The GPU tests compile kernels with the CUDA toolkit's NVRTC; no GPU or driver
# is needed (a fake driver is built with the tests).  Nothing here installs it.
if ! ldconfig -p 2>/dev/null | grep -q "libnvrtc.so"; then
  echo "[setup] note: NVRTC (CUDA toolkit) not found on the loader path; the GPU tests need it"
fi

PY=${PYTHON:-python3}
# A venv whose pip does not run (made without ensurepip, or whose interpreter is gone) is
# made again: installing into it would fail on every later run too.
if { [ -e .venv ] || [ -L .venv ]; } && ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  echo "[setup] .venv has no working pip: making it again"
  rm -rf .venv
fi
if [ ! -e .venv ] && [ ! -L .venv ]; then
  echo "[setup] creating .venv"
  "$PY" -m venv .venv || { rm -rf .venv; exit 1; }
fi
# PyPI packages as "distribution:import name", one a line so additions merge cleanly.
# Test-only peers: trustme (certificates for the loopback HTTPS server of the
# usage-metering tests), safetensors (the independent reader and writer of weight files),
# mcp (the official Model Context Protocol client of the tool server tests);
# pytest-timeout fails a hung test fast.  Their versions, and those of what they pull
# in, are pinned in scripts/constraints.txt.
pkgs=(
  numpy:numpy
  pytest:pytest
  pytest-timeout:pytest_timeout
  scikit-build-core:scikit_build_core
  trustme:trustme
  safetensors:safetensors
  mcp:mcp
)
want=(); imports=()
for p in "${pkgs[@]}"; do want+=("${p%%:*}"); imports+=("${p##*:}"); done
# The stamp records which pins and packages .venv was brought to; the import check alone
# would not see a version that differs from the pins.
constraints=scripts/constraints.txt
stamp=.venv/velmor-pins.sha256
pins=$( { cat "$constraints"; echo "${want[*]}"; } | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$pins" ] ||
   ! .venv/bin/python -c "import $(IFS=,; echo "${imports[*]}")" 2>/dev/null; then
  echo "[setup] installing PyPI packages at their pinned versions: ${want[*]}"
  rm -f "$stamp"
  .venv/bin/python -m pip install -q -c "$constraints" pip >/dev/null
  .venv/bin/python -m pip install -q -c "$constraints" "${want[@]}"
  echo "$pins" >"$stamp"
fi
