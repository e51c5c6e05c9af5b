#!/usr/bin/env bash
# Checks the .deb on a clean Debian 12: builds it (Release, in build-deb), installs it with apt
# into a fresh copy of a minimal bookworm chroot so that apt resolves its Depends from the
# archive alone, starts the program there offscreen and checks that it stays up, then converts
# one JPEG and one HEIC with the benchmark (copied in beside the package, not part of it).
#
#   scripts/deb-check.sh [CHROOT_DIR]     (default: ../deb-chroot, outside the repository)
#
# The minimal system is made once with debootstrap and kept in CHROOT_DIR/base; every run
# works on a copy of it (CHROOT_DIR/run) that is removed at the end. The packages apt fetches
# are kept in CHROOT_DIR/apt-archives for the next run. Needs root (chroot, mount); not part
# of the test command. dpkg skips its fsyncs in the throwaway copy (--force-unsafe-io).
set -euo pipefail
cd "$(dirname "$0")/.."
if ((EUID != 0)); then
  exec sudo -- "$0" "$@"
fi

chroot_dir=$(realpath -m "${1:-../deb-chroot}")
base="$chroot_dir/base"
run="$chroot_dir/run"
mkdir -p "$chroot_dir"  # its logs go there from the first step on
# The Debian archive this machine's apt uses (KESTROVA_DEB_MIRROR overrides it).
mirror=${KESTROVA_DEB_MIRROR:-$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
    grep -hs '^deb ' /etc/apt/sources.list | awk '$2 !~ /^\[/ {print $2}'; } |
    grep -v -- '-security' | head -1 || true)}
[[ -n "$mirror" ]] || { echo "No Debian mirror found in apt's sources; set KESTROVA_DEB_MIRROR" >&2; exit 1; }
photos=${KESTROVA_PHOTOS_DIR:-../shared/photos}

step() { printf '\n== %s\n' "$*"; }
elapsed() { printf '   (%d s)\n' "$((SECONDS - $1))"; }

step "Building the package"
t=$SECONDS
scripts/install-deps.sh
command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends debootstrap
}
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-deb --target kestrova kestrova_bench
(cd build-deb && rm -f kestrova_*.deb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/kestrova_*_amd64.deb)
echo "$deb: $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends Recommends
elapsed $t

if [[ ! -e "$base/.complete" ]]; then
  step "Making a minimal Debian 12 in $base"
  t=$SECONDS
  rm -rf "$base.tmp"
  debootstrap --variant=minbase bookworm "$base.tmp" "$mirror" >"$chroot_dir/debootstrap.log" 2>&1 ||
    { tail -20 "$chroot_dir/debootstrap.log"; exit 1; }
  touch "$base.tmp/.complete"
  rm -rf "$base"
  mv "$base.tmp" "$base"
  elapsed $t
fi

step "Fresh copy of the minimal system"
cleanup() {
  umount "$run/proc" 2>/dev/null || true
  umount "$run/var/cache/apt/archives" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
cleanup
cp -a "$base" "$run"
mount -t proc proc "$run/proc"
mkdir -p "$chroot_dir/apt-archives/partial"
mount --bind "$chroot_dir/apt-archives" "$run/var/cache/apt/archives"
cp /etc/resolv.conf "$run/etc/resolv.conf"
in_chroot() { chroot "$run" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
packages_before=$(in_chroot dpkg-query -W -f='.\n' | wc -l)

step "apt-get install ./$(basename "$deb")"
t=$SECONDS
install -m 644 "$deb" "$run/tmp/"
export DEBIAN_FRONTEND=noninteractive
in_chroot apt-get -q update >/dev/null
in_chroot DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Options::=--force-unsafe-io install -y "/tmp/$(basename "$deb")" >"$chroot_dir/apt-install.log" 2>&1 ||
  { tail -30 "$chroot_dir/apt-install.log"; exit 1; }
grep -E '^(Need to get|After this operation)' "$chroot_dir/apt-install.log" | sed 's/^/   /'
echo "   packages: $packages_before in the minimal system, $(in_chroot dpkg-query -W -f='.\n' | wc -l) after"
in_chroot dpkg-query -W -f='   ${Package} ${Version}\n' kestrova libvips42 libqt6widgets6 libheif1
elapsed $t

step "Starting kestrova offscreen for 5 s"
set +e
in_chroot QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/kestrova >"$run/tmp/kestrova.log" 2>&1
status=$?
set -e
if ((status != 124)); then
  echo "FAIL: kestrova exited with status $status before the 5 s were up:"
  cat "$run/tmp/kestrova.log"
  exit 1
fi
echo "   still running after 5 s (stopped by timeout); its output:"
sed 's/^/   | /' "$run/tmp/kestrova.log"

step "Converting photos with kestrova_bench inside the chroot"
jpeg="$photos/jpeg/large_pixel_12mp_orient6_extended-xmp.jpg"
heic="$photos/heic/iphone-xr_portrait_irot270_exif6.heic"
if [[ -f "$jpeg" && -f "$heic" ]]; then
  install -m 755 build-deb/bench/kestrova_bench "$run/usr/local/bin/"
  mkdir -p "$run/tmp/photos"
  cp "$jpeg" "$heic" "$run/tmp/photos/"
  in_chroot /usr/local/bin/kestrova_bench --repeat 1 1200 /tmp/web /tmp/photos/"$(basename "$jpeg")" \
    /tmp/photos/"$(basename "$heic")" | sed 's/^/   /'
  for out in "$run"/tmp/web/*_web.jpg; do
    [[ $(head -c 3 "$out" | od -An -tx1 | tr -d ' \n') == ffd8ff ]] || { echo "FAIL: $out is no JPEG"; exit 1; }
    echo "   $(basename "$out"): $(stat -c %s "$out") bytes, a JPEG"
  done
  (($(ls "$run"/tmp/web/*_web.jpg | wc -l) == 2)) || { echo "FAIL: expected two outputs"; exit 1; }
else
  echo "   skipped: the sample photos are not in $photos"
fi

step "PASS"
