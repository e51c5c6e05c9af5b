#!/usr/bin/env bash
# Installs the Debian packages that building and running need, and by default those that
# testing needs as well. Does nothing when they are all present already, so repeated runs are cheap.
#   --run            only what building and running the program need (scripts/run.sh)
#   --with-tools     also the benchmark's tools
#   --windows-check  only what scripts/windows-check.sh needs, instead
set -euo pipefail

# Building and running: compiler, CMake, the libraries and their headers (libavcodec and libyuv
# for the HEIC path), libheif for HEIC at run time, a font for the window.
run_packages=(
  cmake ninja-build pkg-config g++
  libvips-dev liblcms2-dev libheif1 libjpeg62-turbo-dev libavcodec-dev libyuv-dev
  qt6-base-dev libgl-dev fonts-dejavu-core
)
# Testing: GoogleTest, clang and its sanitizer runtime for the fuzz build, a headless X server
# for the window's tests, with a window manager, xdotool and Xlib for the desktop check, strace
# for what a batch opens, a private session bus (dbus-run-session) for the launcher's progress,
# a YAML parser for the CI workflows, libheif's encoder API for the HDR test pictures.
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  xvfb xauth openbox xdotool x11-utils libx11-dev
  strace dbus-daemon python3-yaml libheif-dev
)
packages=("${run_packages[@]}" "${test_packages[@]}")
case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  --with-tools) packages+=(imagemagick hyperfine libjpeg-turbo-progs time) ;;
  # Only what scripts/windows-check.sh needs: the cross compiler, wine, GoogleTest's sources.
  --windows-check) packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Run as an ordinary user, installing asks for the password once, through sudo.
  sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || {
      echo "$0: installing packages needs root and there is no sudo: run '$0${*:+ $*}' as root once (su -), or install sudo and add yourself to the sudo group" >&2
      exit 1
    }
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi
