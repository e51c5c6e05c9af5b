#!/usr/bin/env bash
# The long fuzz run of the conversion: scripts/fuzz-long.sh [MINUTES] [libFuzzer options...]
# Default 15 minutes on one core. Builds the fuzz target in build-fuzz (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer, libFuzzer), keeps the corpus it grows in build-fuzz/long/corpus
# between runs, and leaves any input that breaks the conversion in build-fuzz/long/artifacts.
# Exits non-zero on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

minutes="${1:-15}"
shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_FUZZ=ON >/dev/null
cmake --build "$build"
fuzz="$build/tests/fuzz"
# Larger inputs than the seeds, so that mutations can grow them. A few inputs declare canvases
# of tens of megapixels in a kilobyte (GIF frames, mostly empty) and take seconds each; weighing
# inputs by their speed keeps the run from spending most of its time on those.
export KESTROVA_PHOTOS_DIR="${KESTROVA_PHOTOS_DIR:-$PWD/../shared/photos}"
exec tests/fuzz/fuzz.sh run "$fuzz/resize_fuzzer" "$fuzz/make_seeds" "$build/long" "$((minutes * 60))" keep \
  -max_len=32768 -entropic_scale_per_exec_time=1 "$@"
