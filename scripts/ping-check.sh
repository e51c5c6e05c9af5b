#!/usr/bin/env bash
# Does the main window stay alive on a real desktop while a batch runs? Under Xvfb with the
# openbox window manager it selects copies of the sample photos and presses "Resize Photos",
# from the keyboard through their mnemonics (Alt+S, Alt+R) at the window's opening size, and
# pings the window as a desktop does (_NET_WM_PING, through ping_probe) until the batch's box
# appears: every ping must be answered within a second. It moves the window meanwhile, and the box
# must then appear over the window where it is now.
#   scripts/ping-check.sh KESTROVA PING_PROBE PHOTOS_DIR [ROUNDS]
# ROUNDS copies of each photo make the batch (default 3). A batch shorter than 5 s tells nothing,
# so on a fast machine the check runs again with twice the rounds, up to 48. Exits 77, which
# CTest reports as skipped, when Xvfb, openbox, xdotool or the photos are missing.
set -euo pipefail

if [[ "${PING_CHECK_INNER:-}" != 1 ]]; then
  (($# >= 3)) || { echo "usage: $0 KESTROVA PING_PROBE PHOTOS_DIR [ROUNDS]" >&2; exit 2; }
  for tool in xvfb-run openbox xdotool xprop; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps.sh)"; exit 77; }
  done
  [[ -d "$3/heic" && -d "$3/jpeg" ]] || { echo "skipped: no sample photos in $3"; exit 77; }
  rounds=${4:-3}
  while :; do
    status=0
    PING_CHECK_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$1" "$2" "$3" "$rounds" || status=$?
    # 3: everything held, but the batch was over too soon to tell.
    ((status == 3 && rounds < 48)) || break
    rounds=$((rounds * 2))
    echo "the batch was too short to tell; again with $rounds rounds"
  done
  ((status == 3)) && echo "FAIL: even $rounds rounds made too short a batch"
  exit $status
fi

kestrova=$1 probe=$2 photos=$3 rounds=${4:-3}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/desktop-session.sh
source "$(dirname "$0")/desktop-session.sh"

# X, Y, WIDTH, HEIGHT of a window on the screen.
geometry_of() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y $WIDTH $HEIGHT"
}

start_window_manager

# Short names, so that typing them into the file dialog is quick.
names=()
n=0
for ((round = 1; round <= rounds; round++)); do
  for photo in "$photos"/heic/iphone-*.heic "$photos"/jpeg/canon-rebel-t6_adobe-rgb.jpg \
               "$photos"/jpeg/large_pixel_12mp_orient6_extended-xmp.jpg "$photos"/jpeg/iphone-5_8mp_orient3_gps.jpg; do
    n=$((n + 1))
    name=$(printf 'p%02d.%s' "$n" "${photo##*.}")
    cp "$photo" "$work/$name"
    names+=("\"$name\"")
  done
done

# Under AddressSanitizer (the test command's build): libxkbcommon-x11 hands strndup a bounded
# buffer without a terminator, which is allowed but looks like an overflow to strict string checks.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:strict_string_checks=0" QT_QPA_PLATFORM=xcb "$kestrova" & pids+=($!)
main=$(window_named 30 Kestrova) || { echo "FAIL: the main window did not appear"; exit 1; }
sleep 1
# The buttons through their mnemonics, as the window opens (480 x 320, "Resize Photos" out of view).
xdotool windowactivate --sync "$main"
xdotool key alt+s
window_named 20 'Select iPhone photos' >/dev/null || { echo "FAIL: the photo dialog did not open"; exit 1; }
sleep 0.5
xdotool type --delay 5 "$work/"
xdotool key Return
sleep 0.5
xdotool type --delay 5 "${names[*]}"
xdotool key Return
# A long list of names takes the dialog a moment to check.
window_gone 15 'Select iPhone photos' || { echo "FAIL: the photo dialog did not take the selection"; exit 1; }

"$probe" "$main" 1000 >"$work/probe.txt" & probe_pid=$!
pids+=("$probe_pid")
sleep 0.5
start=$(($(date +%s%N) / 1000000))
xdotool windowactivate --sync "$main"
xdotool key alt+r
sleep 2
# A move while the batch runs; the box must follow the window.
xdotool windowmove --sync "$main" 300 200 || true
[[ -n "${PING_CHECK_SHOTS:-}" ]] && import -window root "${PING_CHECK_SHOTS}/during-batch.png"
box=$(window_named 900 '(Done|Errors)') || { echo "FAIL: no box after the batch"; exit 1; }
end=$(($(date +%s%N) / 1000000))
kill -TERM "$probe_pid"
probe_status=0
wait "$probe_pid" || probe_status=$?
[[ -n "${PING_CHECK_SHOTS:-}" ]] && import -window root "${PING_CHECK_SHOTS}/box.png"

ms=$((end - start))
echo "batch of $n photos: $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s; $(cat "$work/probe.txt")"
status=0
((probe_status == 0)) || { echo "FAIL: the window left a ping unanswered for more than a second"; status=1; }
read -r mx my mw mh <<<"$(geometry_of "$main")"
read -r bx by bw bh <<<"$(geometry_of "$box")"
cx=$((bx + bw / 2)) cy=$((by + bh / 2))
if ((cx < mx || cx > mx + mw || cy < my || cy > my + mh)); then
  echo "FAIL: the box ($bx,$by ${bw}x$bh) is not over the main window ($mx,$my ${mw}x$mh)"
  status=1
fi
((status == 0 && ms < 5000)) && status=3
exit $status
