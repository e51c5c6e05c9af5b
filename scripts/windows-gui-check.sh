#!/usr/bin/env bash
# The Windows ZIP's program on a desktop, as a user has it: unzipped into a folder of its own and
# started from there under wine, with Xvfb and the openbox window manager, and nothing on wine's
# DLL path but that folder. Its window must open at 480 x 320. From the keyboard, as the window
# opens, it selects copies of several real photos, an AVIF among them (Alt+S, their folder and
# names typed into the file dialog) and presses "Resize Photos" (Alt+R). While that batch runs,
# the window must answer every window manager's ping (_NET_WM_PING, sent by
# tests/desktop/ping_probe.c) within a second; then the "Done" box must appear, and every copy
# must be byte-identical to the one the Linux build of the benchmark makes of the same photo at
# the same size. Ends all it started (wine's server, the window manager, the X server) and exits
# non-zero on any miss.
#   scripts/windows-gui-check.sh ZIP [LINUX_BENCH]
# LINUX_BENCH is the Linux kestrova_bench (default: the one scripts/windows-cross.sh compare
# builds). The photos come from $KESTROVA_PHOTOS (default ../shared/photos). With
# GUI_CHECK_SHOTS=DIR it leaves screenshots of each stage there. Needs the cross build, so it is
# not part of the test command.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${KESTROVA_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrova/cross}

if [[ "${GUI_CHECK_INNER:-}" != 1 ]]; then
  (($# >= 1)) || { echo "usage: $0 ZIP [LINUX_BENCH]" >&2; exit 2; }
  [[ -f $1 ]] || { echo "FAIL: no ZIP at $1" >&2; exit 2; }
  for tool in xvfb-run openbox xdotool xprop wine winepath unzip cc; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 2; }
  done
  # Liberation Sans stands in for Tahoma in the check's prefix (wine_sans_font): without it, all
  # of Qt's text is serif and the window is not what Windows shows.
  compgen -G "/usr/share/fonts/truetype/liberation*/LiberationSans-Regular.ttf" >/dev/null ||
    { echo "FAIL: no Liberation Sans (Debian: fonts-liberation)" >&2; exit 2; }
  GUI_CHECK_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$(realpath "$1")" "${@:2}"
fi

zip=$1
bench=${2:-$CACHE/build/linux-ref/bench/kestrova_bench}
photos=${KESTROVA_PHOTOS:-$REPO/../shared/photos}
shots=${GUI_CHECK_SHOTS:-}
[[ -x $bench ]] || { echo "FAIL: no Linux benchmark at $bench (scripts/windows-cross.sh compare builds it)"; exit 2; }
[[ -d $photos/heic && -d $photos/jpeg ]] || { echo "FAIL: no sample photos in $photos (set KESTROVA_PHOTOS)"; exit 2; }

work=$(mktemp -d)
# A wine prefix of its own: nothing of an earlier run, nothing left for a later one.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEPATH=
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; [[ -n $shots ]] && import -window root "$shots/failure.png" 2>/dev/null; exit 1; }
shot() { [[ -z $shots ]] || import -window root "$shots/$1.png"; }

# shellcheck source=scripts/desktop-session.sh
source "$REPO/scripts/desktop-session.sh"

cc -O2 -o "$work/ping_probe" "$REPO/tests/desktop/ping_probe.c" -lX11

# The photos, copied under short names (quick to type), and what the Linux build makes of them:
# every sample photo that it converts, so that the batch ends in the "Done" box.
mkdir -p "$work/all" "$work/photos" "$work/linux"
shopt -s nullglob
n=0
for photo in "$photos"/heic/* "$photos"/jpeg/*.jpg "$photos"/png/*.png "$photos"/avif/*.avif; do
  [[ -f $photo ]] || continue
  n=$((n + 1))
  cp "$photo" "$work/all/$(printf 'p%02d.%s' $n "${photo##*.}")"
done
# An AVIF always (AV1 through libheif and dav1d is a path of its own): without one among the
# photos, one made from the first JPEG with libvips' tools.
if ! compgen -G "$work/all/*.avif" >/dev/null; then
  jpegs=("$photos"/jpeg/*.jpg)
  ((${#jpegs[@]} > 0)) || fail "no JPEG in $photos/jpeg to make an AVIF of"
  n=$((n + 1))
  vips thumbnail "${jpegs[0]}" "$work/all/$(printf 'p%02d' $n).avif[compression=av1,Q=60]" 1600 ||
    fail "could not make an AVIF of ${jpegs[0]} (vips, from libvips-tools)"
fi
shopt -u nullglob
# The window's initial size choice is 1200 px.
(cd "$work/all" && "$bench" --repeat 1 1200 "$work/linux" * >/dev/null) || true
names=()
for photo in "$work"/all/*; do
  name=${photo##*/}
  [[ -f $work/linux/${name%.*}_web.jpg ]] || continue
  mv "$photo" "$work/photos/"
  names+=("$name")
done
((${#names[@]} >= 3)) || fail "too few sample photos in $photos"
[[ " ${names[*]}" == *.avif* ]] || fail "the Linux build converted no AVIF of the photos"

mkdir -p "$work/app"
unzip -q "$zip" -d "$work/app"
exe=$(find "$work/app" -maxdepth 2 -iname kestrova.exe | head -1)
[[ -n $exe ]] || fail "no kestrova.exe in $zip"

start_window_manager
wineboot -i >"$work/wineboot.log" 2>&1 ||
  fail "wine could not make its prefix $WINEPREFIX: $(tail -n 15 "$work/wineboot.log")"
wine_sans_font || fail "wine could not set the prefix's interface font"

(cd "$(dirname "$exe")" && exec wine ./kestrova.exe) >"$work/kestrova.log" 2>&1 & pids+=($!)
main=$(window_named 90 Kestrova) || fail "the main window did not appear"
sleep 2
eval "$(xdotool getwindowgeometry --shell "$main")"
shot window
echo "main window: ${WIDTH}x$HEIGHT"
[[ $WIDTH == 480 && $HEIGHT == 320 ]] || fail "the window opened at ${WIDTH}x$HEIGHT, not 480x320"

xdotool windowactivate --sync "$main"
xdotool key alt+s
window_named 30 'Select iPhone photos' >/dev/null || fail "the photo dialog did not open"
sleep 1
xdotool type --delay 20 "$(winepath -w "$work/photos")\\"
xdotool key Return
sleep 1
quoted=$(printf '"%s" ' "${names[@]}")
xdotool type --delay 20 "$quoted"
shot dialog
xdotool key Return
window_gone 15 'Select iPhone photos' || fail "the photo dialog did not take the selection"
sleep 1

"$work/ping_probe" "$main" 1000 >"$work/probe.txt" & probe=$!
pids+=("$probe")
sleep 0.5
start=$(date +%s%N)
xdotool windowactivate --sync "$main"
xdotool key alt+r
sleep 1
shot during-batch
box=$(window_named 600 '(Done|Errors)') || fail "no box after the batch"
end=$(date +%s%N)
kill -TERM "$probe"
probe_status=0
wait "$probe" || probe_status=$?
shot box
title=$(xdotool getwindowname "$box")
echo "batch of ${#names[@]} photos: $(((end - start) / 1000000)) ms; $(cat "$work/probe.txt")"

status=0
((probe_status == 0)) || { echo "FAIL: the window left a ping unanswered for more than a second"; status=1; }
[[ $title == Done ]] || { echo "FAIL: the batch ended with the box \"$title\""; status=1; }
same=0
for name in "${names[@]}"; do
  out=${name%.*}_web.jpg
  if [[ ! -f $work/photos/web_resized/$out ]]; then
    echo "FAIL: $out was not written"; status=1
  elif ! cmp -s "$work/linux/$out" "$work/photos/web_resized/$out"; then
    echo "FAIL: $out differs from the Linux build's"; status=1
  else
    same=$((same + 1))
  fi
done
echo "outputs: $same of ${#names[@]} byte-identical to the Linux build's"

# The box's OK, then the window's close: the program must end of itself.
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key Return
sleep 1
xdotool windowactivate --sync "$main" 2>/dev/null && xdotool key alt+F4
for ((i = 0; i < 100; i++)); do
  xdotool search --name '^Kestrova$' >/dev/null 2>&1 || break
  sleep 0.1
done
((i < 100)) || { echo "FAIL: the program did not end when its window was closed"; status=1; }
((status == 0)) && echo "Windows GUI check: passed"
exit $status
