#!/usr/bin/env bash
# Runs a command as a client of a headless Wayland compositor of its own:
# Weston's headless back end with its CPU renderer, on a socket in a fresh
# runtime folder, with no X display in reach, so GTK can only speak Wayland.
#
#   scripts/on-wayland.sh COMMAND [ARGUMENT...]
#
# Exits with the command's status; the compositor ends with it.
set -euo pipefail
runtime=$(mktemp -d /tmp/velto-wayland-XXXXXX)
chmod 0700 "$runtime"
socket=wayland-velto
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --use-pixman --idle-time=0 \
  --socket="$socket" --width=1600 --height=1200 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
trap 'kill "$weston_pid" 2>/dev/null; wait "$weston_pid" 2>/dev/null; rm -rf "$runtime"' EXIT
for _ in $(seq 100); do
  [ -S "$runtime/$socket" ] && break
  if ! kill -0 "$weston_pid" 2>/dev/null; then
    echo "scripts/on-wayland.sh: weston did not start:" >&2
    cat "$runtime/weston.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -S "$runtime/$socket" ] || { echo "scripts/on-wayland.sh: no Wayland socket after 10 s" >&2; exit 1; }
status=0
env -u DISPLAY XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland "$@" ||
  status=$?
exit "$status"
