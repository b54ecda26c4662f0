#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and the
# machine lacks. Installs nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-14 clang-format-14 libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libarchive-dev libbrotli-dev libicu-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssl xvfb xauth dbus dbus-x11 xdotool x11-utils weston imagemagick minisign brotli zsync nginx
  dpkg-dev rpm cpio desktop-file-utils appstream diffoscope-minimal
  libsquashfuse-dev libfuse3-dev fuse3 squashfs-tools
  zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev libzstd-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
