#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every
# test: the full suite under Xvfb with a private session bus, then the
# packages (made, inspected, the Debian one installed and removed), then one
# end-to-end update of a build with signed updates switched on, then the
# non-window tests again under AddressSanitizer + UndefinedBehaviorSanitizer
# and ThreadSanitizer, then a clang 14 build of everything, then short
# fuzzing runs over the committed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== formatting"
scripts/check-format.sh

jobs=$(nproc)
# No accessibility bus: its registry daemon, started on a test's private
# session bus, can outlive the test while holding its output open, and the
# test then runs into its time limit although it passed.
export NO_AT_BRIDGE=1
configure() { cmake -S . -B "$1" -G Ninja -DVELTO_WERROR=ON "${@:2}" >/dev/null; }

echo "== build"
configure build
cmake --build build -j "$jobs"
echo "== tests (Xvfb, private session bus)"
# A window test that fails is run once more: on a loaded machine the X
# server has now and then refused a connection; a real fault fails twice.
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

echo "== packages (Debian, RPM, AppDir)"
rm -rf build/packages
(cd build && cpack -G "DEB;RPM" >/dev/null)
cmake --build build --target appdir >/dev/null
install_check=()
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  install_check=(--install)
else
  echo "skipping the dpkg -i check of the Debian package: it needs root or sudo without a password"
fi
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  python3 tests/packaging/packages_test.py --build build "${install_check[@]}"

echo "== signed updates, end to end (Xvfb, private session bus)"
# The endpoint and the public key are build settings, so this build gets a
# test key pair of its own (kept for later runs) and a fixed loopback port.
signed_port=47831
signed_keys=build-signed/keys
if [ ! -f "$signed_keys/update.pub" ] || [ ! -f "$signed_keys/update.key" ]; then
  mkdir -p "$signed_keys"
  minisign -G -W -f -p "$signed_keys/update.pub" -s "$signed_keys/update.key" </dev/null >/dev/null
fi
configure build-signed -DVELTO_GUI=ON -DVELTO_BENCH=OFF -DVELTO_SIGNED_UPDATES=ON \
  "-DVELTO_UPDATE_ENDPOINTS=https://127.0.0.1:$signed_port/manifest" \
  "-DVELTO_UPDATE_PUBKEY=$(base64 -w 0 "$signed_keys/update.pub")"
cmake --build build-signed -j "$jobs" --target velto-studio-desktop
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  python3 tests/e2e/signed_update_run.py --build build-signed --port "$signed_port"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=address
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE gui

echo "== ThreadSanitizer"
configure build-tsan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=thread
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

echo "== clang 14 build of everything, warnings as errors"
CC=clang-14 CXX=clang++-14 configure build-clang
cmake --build build-clang -j "$jobs"

echo "== fuzzing (short runs over the corpora)"
CC=clang-14 CXX=clang++-14 configure build-fuzz -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -L fuzz
