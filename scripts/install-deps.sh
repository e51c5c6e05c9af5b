#!/usr/bin/env bash
# Installs the Debian packages that building and running need, and by default those that
# testing needs as well. Does nothing when they are all present already, so repeated runs are cheap.
#   --all            also the Windows check's: everything scripts/test.sh needs, in one step
#   --run            only what building and running the program need (scripts/run.sh)
#   --with-tools     also the benchmark's tools
#   --windows-check  only what scripts/windows-check.sh needs, instead
set -euo pipefail
# Run as root through `su -c`, the caller's PATH may lack the sbin folders that dpkg needs.
PATH=$PATH:/usr/sbin:/sbin
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")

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
# The Windows check (scripts/windows-check.sh): the cross compiler, wine, GoogleTest's sources.
windows_packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest)
packages=("${run_packages[@]}" "${test_packages[@]}")
case "${1:-}" in
  "") ;;
  --all) packages+=("${windows_packages[@]}") ;;
  --run) packages=("${run_packages[@]}") ;;
  --with-tools) packages+=(imagemagick hyperfine libjpeg-turbo-progs time) ;;
  --windows-check) packages=("${windows_packages[@]}") ;;
  *) echo "usage: $0 [--all | --run | --with-tools | --windows-check]" >&2; exit 2 ;;
esac

# One query for all of them (it fails when any is unknown): the names of those fully installed.
installed=$'\n'$(dpkg-query -W -f='${Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
  sed -n 's/^install ok installed //p' || true)$'\n'
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *$'\n'"$p"$'\n'* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      # One line whose commands work as typed, from any folder: the script by its absolute path,
      # quoted for root's shell.
      printf -v command '%q' "$self"
      command+=${1:+ $1}
      if [[ $command == *"'"* ]]; then printf -v su_command 'su -c %q' "$command"; else su_command="su -c '$command'"; fi
      echo "Installing packages needs root, and there is no sudo. Either install them as root once: $su_command (root's password), then run the command again; or get sudo: su -, then apt-get install sudo, then usermod -aG sudo $(id -un), then log in again and run the command again." >&2
      exit 1
    fi
    # The update and the install in one sudo, so the password is asked for at most once.
    exec sudo "$self" "$@"
  fi
  echo "Installing: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=900 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi
