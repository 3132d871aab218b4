#!/usr/bin/env bash
# One command from a clean clone: installs everything, builds and installs the
# extension module into .venv, then runs the library's main job on a real example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "[install] building and installing velmor_decoder_v3 into .venv"
# The pins hold for the module's own dependencies too.
.venv/bin/python -m pip install -q --no-build-isolation -c scripts/constraints.txt .
.venv/bin/python examples/main_job.py
