#!/usr/bin/env bash
# Runs the conversion's fuzz target.
#   fuzz.sh replay FUZZER FOLDER
#       runs every file in FOLDER once (inputs that once broke the conversion)
#   fuzz.sh run FUZZER MAKE_SEEDS WORK SECONDS fresh|keep [libFuzzer options...]
#       fuzzes for SECONDS from freshly made seeds; WORK/corpus keeps what the run learnt
#       ("fresh" empties it first), WORK/artifacts receives any input that breaks the contract
# Exits non-zero when an input crashes, leaks, hangs, allocates too much or breaks the contract.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export LSAN_OPTIONS="suppressions=$here/../lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One input may take this long and this much memory; a photo of the largest accepted size is
# never among the inputs, which stay below a few tens of kilobytes.
limits=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024)

mode="$1"; shift
case "$mode" in
replay)
  fuzzer="$1" folder="$2"
  mapfile -t inputs < <(find "$folder" -maxdepth 1 -type f ! -name '*.md' | sort)
  if ((${#inputs[@]} == 0)); then echo "no inputs in $folder"; exit 0; fi
  exec "$fuzzer" "${limits[@]}" "${inputs[@]}"
  ;;
run)
  fuzzer="$1" make_seeds="$2" work="$3" seconds="$4" corpus_mode="$5"; shift 5
  rm -rf "$work/seeds"
  [[ "$corpus_mode" == fresh ]] && rm -rf "$work/corpus"
  mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
  # The target's scratch folder: a run ended by a finding cannot remove it, the next run does.
  export TMPDIR="$work/tmp"
  rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
  # With the real sample photos (KESTROVA_PHOTOS_DIR), their HEIC box structures join the seeds.
  photos=()
  [[ -d "${KESTROVA_PHOTOS_DIR:-}" ]] && photos=("$KESTROVA_PHOTOS_DIR")
  "$make_seeds" "$work/seeds" "${photos[@]}"
  # New inputs go to the first folder; the seeds and the regressions are read only.
  exec "$fuzzer" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -dict="$here/photo.dict" -artifact_prefix="$work/artifacts/" "$@" \
    "$work/corpus" "$work/seeds" "$here/regressions"
  ;;
*)
  echo "usage: $0 replay FUZZER FOLDER | run FUZZER MAKE_SEEDS WORK SECONDS fresh|keep [options]" >&2
  exit 2
  ;;
esac
