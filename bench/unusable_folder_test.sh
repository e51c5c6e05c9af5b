#!/bin/sh
# kestrova_bench with an output folder that is a file, or lies below one: exit code 2 and one
# line on standard error, not an abort.
bench=$1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
: > "$dir/file"
for out in "$dir/file" "$dir/file/below"; do
  "$bench" 100 "$out" "$dir/none.jpg" > "$dir/stdout" 2> "$dir/stderr"
  status=$?
  lines=$(wc -l < "$dir/stderr")
  if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ]; then
    echo "output folder $out: exit $status, $lines lines on standard error:"; cat "$dir/stderr"
    exit 1
  fi
  cat "$dir/stderr"
done
