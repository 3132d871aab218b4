#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and a .venv with
# the PyPI packages.  Idempotent: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(build-essential cmake ninja-build python3-dev libtbb-dev nlohmann-json3-dev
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
if [ ! -x .venv/bin/python ]; then
  echo "[setup] creating .venv"
  "$PY" -m venv .venv
fi
# PyPI packages as "distribution:import name", one a line so additions merge cleanly.
# Test-only peers: trustme (certificates for the loopback HTTPS server of the
# usage-metering tests), safetensors (the independent reader and writer of weight files),
# mcp (the official Model Context Protocol client of the tool server tests);
# pytest-timeout fails a hung test fast.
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
if ! .venv/bin/python -c "import $(IFS=,; echo "${imports[*]}")" 2>/dev/null; then
  echo "[setup] installing PyPI packages: ${want[*]}"
  .venv/bin/pip install -q --upgrade pip >/dev/null
  .venv/bin/pip install -q "${want[@]}"
fi
