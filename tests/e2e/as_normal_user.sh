#!/usr/bin/env bash
# The end-to-end AppImage update as a normal user, as most users run it.
#
#   as_normal_user.sh --build BUILD --keys KEYS --old OLD --new NEW
#
# Takes the same arguments as signed_update_run.py. Creates the user
# velto-e2e when it is missing, copies what the run reads (the scripts, the
# build's CMakeCache.txt, the key pair and the two AppImages) into a folder
# of that user's, and runs signed_update_run.py as that user under Xvfb with
# a session bus of its own. The user mounts the AppImage as a desktop user
# does: through /dev/fuse, which the run opens to everyone (as a desktop's
# device rules do) in a mount namespace of its own, and the setuid
# fusermount3. Exits with the run's status, or 77 with a message where the
# machine cannot give a normal user that.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
user=velto-e2e

skip() {
  echo "SKIP: signed update end to end as a normal user: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "making a user and a FUSE device for it needs root"
for tool in useradd setpriv unshare fusermount3; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
[ -u "$(command -v fusermount3)" ] || skip "fusermount3 is not setuid"
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh --comment "Velto end-to-end test" "$user"
fi

build="" keys="" old="" new=""
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2 ;;
  --keys) keys=$2 ;;
  --old) old=$2 ;;
  --new) new=$2 ;;
  *) echo "as_normal_user.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

work=$(mktemp -d /tmp/velto-e2e-user-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/device"
for file in tests/e2e/signed_update_run.py tests/updates/service_server.py \
  tests/support/processes.py tests/support/shell_tree.py packaging/release.py; do
  install -D -m 0644 "$source_dir/$file" "$work/tree/$file"
done
install -D -m 0644 "$build/CMakeCache.txt" "$work/build/CMakeCache.txt"
install -D -m 0600 "$keys/update.pub" "$work/keys/update.pub"
install -D -m 0600 "$keys/update.key" "$work/keys/update.key"
install -m 0755 "$old" "$new" "$work/"
chown -R "$user:" "$work"
chown root: "$work/device"
chmod 0700 "$work"

uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
status=0
unshare --mount --propagation private -- sh -c '
  set -e
  mount -t tmpfs -o mode=0755 tmpfs "$1"
  mknod -m 0666 "$1/fuse" c 10 229
  mount --bind "$1/fuse" /dev/fuse
  shift
  exec "$@"
' sh "$work/device" \
  setpriv --reuid="$uid" --regid="$gid" --init-groups --reset-env -- \
  env HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin \
  NO_AT_BRIDGE=1 TMPDIR="$work" \
  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  python3 "$work/tree/tests/e2e/signed_update_run.py" --build "$work/build" \
  --keys "$work/keys" --old "$work/$(basename "$old")" --new "$work/$(basename "$new")" || status=$?
exit "$status"
