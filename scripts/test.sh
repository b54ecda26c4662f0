#!/usr/bin/env bash
# Installs what is missing and runs every test, stage by stage:
#
#   format        the C++ files as clang-format makes them
#   build         the delivered build in build/
#   suite         its tests under Xvfb with a private session bus; a window
#                 test that fails is run once more
#   wayland       the window tests again, under a headless Wayland compositor
#   packages      the Debian and RPM packages, the AppDir and the AppImage,
#                 made and inspected, the Debian one installed and removed
#   reproducible  build/ and the same tree built again in build-e2e/ give the
#                 same packages
#   e2e           build-e2e/ with signed updates switched on: its AppImage
#                 updates itself to the next
#                 version, as root and as a normal user; Debian's zsync client
#                 rebuilds the next AppImage from the first
#   asan          a clang 14 build of everything with AddressSanitizer and
#                 UndefinedBehaviorSanitizer, warnings as errors, fuzzers
#                 included, and its tests that need no display
#   tsan          the threaded tests under ThreadSanitizer
#   fuzz          short fuzzing runs over the committed corpora
#
#   scripts/test.sh              every stage, in this order
#   scripts/test.sh suite asan   only these stages (each builds what it needs)
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(format build suite wayland packages reproducible e2e asan tsan fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for name in "${stages[@]}"; do
  if [[ ! " ${all_stages[*]} " =~ " $name " ]]; then
    echo "scripts/test.sh: no stage '$name'; the stages are: ${all_stages[*]}" >&2
    exit 2
  fi
done

# Each stage says how long it took, so a run that grows slower shows where.
stage_name=""
stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then
    echo "-- $stage_name: $((SECONDS - stage_start)) s (total $SECONDS s)"
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ "$1" = done ] || echo "== $1"
}
trap 'stage done' EXIT

jobs=$(nproc)
# No accessibility bridge in GTK; WebKit asks the session bus for the
# accessibility bus anyway, which the tests' buses do not start
# (tests/support/session-bus.conf).
export NO_AT_BRIDGE=1
configure() { cmake -S . -B "$1" -G Ninja -DVELTO_WERROR=ON "${@:2}" >/dev/null; }
on_xvfb() { xvfb-run -a -s "-screen 0 1600x1200x24" "$@"; }
# A private session bus that starts no service on demand, like each test's.
session_bus=(dbus-run-session --config-file=tests/support/session-bus.conf --)
# Runs a step whose output matters only when it fails.
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# build/ has the delivered settings, named outright so that no earlier
# configuration of the folder lingers.
delivered=(-DVELTO_SIGNED_UPDATES=OFF -DVELTO_UPDATE_ENDPOINTS= -DVELTO_UPDATE_PUBKEY= -DVELTO_VERSION=
  -DVELTO_APPIMAGE_UPDATE_INFO=)
main_build() {
  configure build "${delivered[@]}"
  cmake --build build -j "$jobs"
}
# build/'s Debian and RPM packages, afresh in build/packages.
main_packages() {
  quietly main_build
  rm -rf build/packages
  (cd build && quietly cpack -G "DEB;RPM")
}

# build-e2e/ builds only what the packages need. The reproducible stage
# builds it with the delivered settings, as a second build of build/; the
# end-to-end stage then switches signed updates on, with a test key pair of
# its own (kept for later runs) and an endpoint on a fixed loopback port
# that carries the asking program's version, which recompiles a few files
# only; its AppImages carry update information.
e2e_port=47831
e2e_keys=build-e2e-keys
e2e_update_info="zsync|http://127.0.0.1/latest/Velto_Studio-x86_64.AppImage.zsync"
e2e_settings() {
  if [ ! -f "$e2e_keys/update.pub" ] || [ ! -f "$e2e_keys/update.key" ]; then
    mkdir -p "$e2e_keys"
    minisign -G -W -f -p "$e2e_keys/update.pub" -s "$e2e_keys/update.key" </dev/null >/dev/null
  fi
  e2e_args=(-DVELTO_SIGNED_UPDATES=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DVELTO_BENCH=OFF
    "-DVELTO_APPIMAGE_UPDATE_INFO=$e2e_update_info"
    "-DVELTO_UPDATE_ENDPOINTS=https://127.0.0.1:$e2e_port/manifest/{{bundle_type}}/{{current_version}}"
    "-DVELTO_UPDATE_PUBKEY=$(base64 -w 0 "$e2e_keys/update.pub")")
}
# The AppImage of the tree's own version with signed updates, in
# build-e2e/packages.
e2e_build() {
  e2e_settings
  configure build-e2e "${e2e_args[@]}" -DVELTO_VERSION=
  rm -rf build-e2e/packages
  # The AppDir installs what is built: build it first.
  cmake --build build-e2e -j "$jobs" --target velto-studio-desktop velto-package-type \
    velto-appimage-runtime
  quietly cmake --build build-e2e -j "$jobs" --target appimage
}

scripts/install-deps.sh

for name in "${stages[@]}"; do
  case $name in
  format)
    stage "formatting"
    scripts/check-format.sh
    ;;
  build)
    stage "build"
    main_build
    ;;
  suite)
    stage "tests (Xvfb, private session bus)"
    quietly main_build
    # A window test that fails is run once more: on a loaded machine the X
    # server has now and then refused a connection; a real fault fails twice.
    # The tests labelled "gui" need X11, those labelled "window" show a
    # window under X11 or Wayland.
    on_xvfb "${session_bus[@]}" \
      ctest --test-dir build --output-on-failure -j "$jobs" -LE "gui|window"
    on_xvfb "${session_bus[@]}" \
      ctest --test-dir build --output-on-failure -j "$jobs" -L "gui|window" --repeat until-pass:2
    ;;
  wayland)
    stage "window tests (headless Wayland compositor, private session bus)"
    quietly main_build
    scripts/on-wayland.sh "${session_bus[@]}" \
      ctest --test-dir build --output-on-failure -j "$jobs" -L window --repeat until-pass:2
    ;;
  packages)
    stage "packages (Debian, RPM, AppDir, AppImage)"
    main_packages
    quietly cmake --build build --target appimage
    install_check=()
    if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
      install_check=(--install)
    else
      echo "skipping the dpkg -i check of the Debian package: it needs root or sudo without a password"
    fi
    on_xvfb dbus-run-session -- \
      python3 tests/packaging/packages_test.py --build build "${install_check[@]}"
    ;;
  reproducible)
    stage "reproducible packages"
    # The tree is built once more in build-e2e/, with another umask, locale
    # and time zone, only what the packages need; its Debian and RPM
    # packages and its AppImage must equal build/'s byte for byte
    # (diffoscope says how they differ when they do).
    main_packages
    quietly cmake --build build --target appimage
    python3 tests/packaging/reproducible_test.py --reference build --build build-e2e \
      --jobs "$jobs" -- -DVELTO_WERROR=ON "${delivered[@]}"
    ;;
  e2e)
    stage "signed updates, end to end (Xvfb, private session bus)"
    # The AppImage of the tree's own version, then, configured again with
    # VELTO_VERSION, the AppImage of the next one: the release that the first
    # installs over itself.
    e2e_build
    e2e_old=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-e2e/CMakeCache.txt)
    IFS=. read -r e2e_major e2e_minor e2e_patch <<<"$e2e_old"
    e2e_new="$e2e_major.$e2e_minor.$((e2e_patch + 1))"
    configure build-e2e "${e2e_args[@]}" -DVELTO_VERSION="$e2e_new"
    cmake --build build-e2e -j "$jobs" --target velto-studio-desktop velto-package-type \
      velto-appimage-runtime
    quietly cmake --build build-e2e -j "$jobs" --target appimage
    e2e_pair=(--old "build-e2e/packages/Velto_Studio-$e2e_old-x86_64.AppImage"
      --new "build-e2e/packages/Velto_Studio-$e2e_new-x86_64.AppImage")
    # Status 77 from a run: no FUSE, or no normal user, here; it has said so.
    e2e_status=0
    on_xvfb dbus-run-session -- python3 tests/e2e/signed_update_run.py --build build-e2e \
      --keys "$e2e_keys" "${e2e_pair[@]}" || e2e_status=$?
    [ "$e2e_status" -eq 0 ] || [ "$e2e_status" -eq 77 ] || exit "$e2e_status"
    e2e_status=0
    tests/e2e/as_normal_user.sh --build build-e2e --keys "$e2e_keys" "${e2e_pair[@]}" ||
      e2e_status=$?
    [ "$e2e_status" -eq 0 ] || [ "$e2e_status" -eq 77 ] || exit "$e2e_status"
    # The same two AppImages carry update information; the next one,
    # published with its zsync control file and served by nginx, is rebuilt
    # from the first by Debian's zsync client, which fetches only the blocks
    # that changed.
    python3 tests/packaging/zsync_client_test.py --update-information "$e2e_update_info" \
      "${e2e_pair[@]}"
    ;;
  asan)
    stage "clang 14 build of everything with ASan + UBSan and the fuzzers; tests without a display"
    # One build serves both: the fuzz targets add libFuzzer to the
    # instrumentation every object has.
    CC=clang-14 CXX=clang++-14 configure build-clang -DVELTO_FUZZ=ON -DVELTO_BENCH=OFF \
      -DVELTO_SANITIZER=address
    cmake --build build-clang -j "$jobs"
    ctest --test-dir build-clang --output-on-failure -j "$jobs" -LE "gui|window|fuzz"
    ;;
  tsan)
    stage "ThreadSanitizer"
    configure build-tsan -DVELTO_GUI=OFF -DVELTO_BENCH=OFF -DVELTO_SANITIZER=thread
    cmake --build build-tsan -j "$jobs" --target threaded-tests
    TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads
    ;;
  fuzz)
    stage "fuzzing (short runs over the corpora)"
    CC=clang-14 CXX=clang++-14 configure build-clang -DVELTO_FUZZ=ON -DVELTO_BENCH=OFF \
      -DVELTO_SANITIZER=address
    cmake --build build-clang -j "$jobs"
    ctest --test-dir build-clang --output-on-failure -j "$jobs" -L fuzz
    ;;
  esac
done
