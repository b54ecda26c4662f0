#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell with the reference
# Studio backend from the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The delivered settings, named outright: the test command configures this
# build with signed updates and a test key for one of its stages.
cmake -S . -B build -G Ninja -DVELTO_BENCH=OFF -DVELTO_SIGNED_UPDATES=OFF \
  -DVELTO_UPDATE_ENDPOINTS= -DVELTO_UPDATE_PUBKEY= -DVELTO_VERSION=
cmake --build build
exec build/bin/velto-studio-desktop "$@"
