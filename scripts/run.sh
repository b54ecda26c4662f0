#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell with the reference
# Studio backend from the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELTO_BENCH=OFF
cmake --build build
exec build/bin/velto-studio-desktop "$@"
