#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite under
# Xvfb with a private session bus, then the non-window tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer, then
# short fuzzing runs over the committed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
configure() { cmake -S . -B "$1" -G Ninja -DVELTO_WERROR=ON "${@:2}" >/dev/null; }

echo "== build"
configure build
cmake --build build -j "$jobs"
echo "== tests (Xvfb, private session bus)"
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=address
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE gui

echo "== ThreadSanitizer"
configure build-tsan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=thread
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

echo "== fuzzing (short runs over the corpora)"
CC=clang-14 CXX=clang++-14 configure build-fuzz -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -L fuzz
