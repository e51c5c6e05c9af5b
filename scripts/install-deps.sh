#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing when they are all present already, so repeated runs are cheap.
#   --with-tools     also the benchmark's tools
#   --windows-check  only what scripts/windows-check.sh needs, instead
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libvips-dev liblcms2-dev libheif1 libjpeg62-turbo-dev libavcodec-dev libyuv-dev
  qt6-base-dev libgl-dev fonts-dejavu-core
  libgtest-dev libgmock-dev
  xvfb xauth
  strace
)
case "${1:-}" in
  --with-tools) packages+=(imagemagick hyperfine libjpeg-turbo-progs time) ;;
  # Only what scripts/windows-check.sh needs: the cross compiler, wine, GoogleTest's sources.
  --windows-check) packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  # Run as an ordinary user, installing asks for the password once, through sudo.
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi
