#!/usr/bin/env bash
# The Windows check this machine can run: the parts of the program that need neither Qt nor
# libvips (the reducer, the file writer, path text, the size rule, the taskbar button's progress),
# built for Windows x86-64 with MinGW-w64 and their tests run under wine. Called by
# scripts/test.sh; fails when a test fails.
#
#   scripts/windows-check.sh [BUILD_DIR]     (default build-windows)
#
# Installs the cross compiler, wine and GoogleTest's sources when they are missing. wine needs no
# display; its Windows folder (WINEPREFIX, some 700 MB) is made once, in ~/.cache/kestrova/wine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}

scripts/install-deps.sh --windows-check

cmake -S tests/windows -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build"

export WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/kestrova/wine"
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or Gecko installer prompts on the first start
unset DISPLAY WAYLAND_DISPLAY
# wine turns Windows' file names into Linux ones through the locale: without a UTF-8 one (as on a
# minimal system, where LANG is unset), names outside ASCII cannot be made. C.UTF-8 is on every
# Debian system, so the check runs the same whatever the caller has set.
export LC_ALL=C.UTF-8
unset LANGUAGE
# The first start creates the prefix; let it finish before the tests, so that their output is
# not mixed with wine's.
[[ -f "$WINEPREFIX/system.reg" ]] || { wineboot --init >/dev/null 2>&1 && wineserver --wait; }
echo "Windows check: running the tests under wine"
status=0
wine "$build/windows_check_tests.exe" --gtest_brief=1 || status=$?
wineserver --wait || true
if ((status)); then
  echo "Windows check: FAILED (exit $status)" >&2
  exit "$status"
fi
echo "Windows check: passed"
