#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every
# test: the full suite under Xvfb with a private session bus, then the
# packages (made, inspected, the Debian one installed and removed), then one
# end-to-end update of a build with signed updates switched on, then the
# non-window tests again under AddressSanitizer + UndefinedBehaviorSanitizer
# and ThreadSanitizer, then a clang 14 build of everything with the fuzzers,
# then short fuzzing runs over the committed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage says how long the one before it took, so a run that grows
# slower shows where.
stage_name=""
stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then
    echo "-- $stage_name: $((SECONDS - stage_start)) s (total $SECONDS s)"
  fi
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1"
}
trap 'stage done' EXIT

stage "dependencies"
scripts/install-deps.sh

stage "formatting"
scripts/check-format.sh

jobs=$(nproc)
# No accessibility bus: its registry daemon, started on a test's private
# session bus, can outlive the test while holding its output open, and the
# test then runs into its time limit although it passed.
export NO_AT_BRIDGE=1
configure() { cmake -S . -B "$1" -G Ninja -DVELTO_WERROR=ON "${@:2}" >/dev/null; }
# The delivered settings, named outright: the end-to-end stage configures the
# main build with others, and a run that stopped there must not leave them.
delivered=(-DVELTO_SIGNED_UPDATES=OFF -DVELTO_UPDATE_ENDPOINTS= -DVELTO_UPDATE_PUBKEY= -DVELTO_VERSION=)

stage "build"
configure build "${delivered[@]}"
cmake --build build -j "$jobs"
stage "tests (Xvfb, private session bus)"
# A window test that fails is run once more: on a loaded machine the X
# server has now and then refused a connection; a real fault fails twice.
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

stage "packages (Debian, RPM, AppDir)"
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

stage "signed updates, end to end (Xvfb, private session bus)"
# The endpoint and the public key are build settings. The run configures the
# main build again with signed updates, a test key pair of its own (kept for
# later runs) and a fixed loopback port: they reach a few files only, so this
# costs a few compiles rather than a second build. The endpoint carries the
# asking program's version, which the run checks. The build makes the
# AppImage of the tree's own version, then, configured again with
# VELTO_VERSION, the AppImage of the next one: the release that the first
# installs over itself. Status 77 from the run: no FUSE here, and it has said
# so. Last, the build goes back to the delivered settings.
signed_port=47831
signed_endpoint="https://127.0.0.1:$signed_port/manifest/{{bundle_type}}/{{current_version}}"
signed_keys=build/update-test-keys
if [ ! -f "$signed_keys/update.pub" ] || [ ! -f "$signed_keys/update.key" ]; then
  mkdir -p "$signed_keys"
  minisign -G -W -f -p "$signed_keys/update.pub" -s "$signed_keys/update.key" </dev/null >/dev/null
fi
configure build -DVELTO_SIGNED_UPDATES=ON -DVELTO_VERSION= \
  "-DVELTO_UPDATE_ENDPOINTS=$signed_endpoint" \
  "-DVELTO_UPDATE_PUBKEY=$(base64 -w 0 "$signed_keys/update.pub")"
rm -f build/packages/Velto_Studio-*.AppImage
cmake --build build -j "$jobs" --target appimage
signed_old=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
IFS=. read -r signed_major signed_minor signed_patch <<<"$signed_old"
signed_new="$signed_major.$signed_minor.$((signed_patch + 1))"
configure build -DVELTO_VERSION="$signed_new"
cmake --build build -j "$jobs" --target appimage
signed_status=0
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  python3 tests/e2e/signed_update_run.py --build build --keys "$signed_keys" \
  --old "build/packages/Velto_Studio-$signed_old-x86_64.AppImage" \
  --new "build/packages/Velto_Studio-$signed_new-x86_64.AppImage" || signed_status=$?
[ "$signed_status" -eq 0 ] || [ "$signed_status" -eq 77 ] || exit "$signed_status"
configure build "${delivered[@]}"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=address
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE gui

stage "ThreadSanitizer"
configure build-tsan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=thread
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

stage "clang 14 build of everything, warnings as errors, with the fuzzers"
# One clang build serves both: the fuzz targets carry their own
# instrumentation, the rest is built as any build is.
CC=clang-14 CXX=clang++-14 configure build-clang -DVELTO_FUZZ=ON
cmake --build build-clang -j "$jobs"

stage "fuzzing (short runs over the corpora)"
ctest --test-dir build-clang --output-on-failure -j "$jobs" -L fuzz
