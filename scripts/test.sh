#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite,
# runs the batch's tests under ThreadSanitizer, fuzzes the conversion for a minute (clang,
# libFuzzer) and replays its past findings, and runs the Windows check (scripts/windows-check.sh:
# a MinGW-w64 build of the parts without Qt or libvips, tested under wine).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every package of every step at once, so that a password is asked for at most once, at the start.
scripts/install-deps.sh --all

build=build-asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE=ON
cmake --build "$build"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure --timeout 600 -j2

# The batch converts on several threads: its tests again, under ThreadSanitizer.
tsan_build=build-tsan
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TSAN=ON
cmake --build "$tsan_build" --target batch_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" "$tsan_build/tests/batch/batch_tests"

# The fuzz target lives in a clang build of its own: the conversion core only, no Qt.
fuzz_build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_FUZZ=ON
cmake --build "$fuzz_build"
ctest --test-dir "$fuzz_build" --output-on-failure

scripts/windows-check.sh build-windows
