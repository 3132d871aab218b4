#!/usr/bin/env bash
# One command from a clean clone: installs everything, builds and installs the
# extension module into .venv, then runs the library's main job on a real example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "[install] building and installing velmor_decoder_v3 into .venv"
.venv/bin/pip install -q --no-build-isolation .
.venv/bin/python examples/main_job.py
