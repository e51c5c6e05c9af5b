#!/usr/bin/env bash
# Makes a small set of photos for checking a build where the real sample photos (../shared/photos)
# are not at hand, as on a hosted CI runner: in DIR/jpeg, a 12-megapixel JPEG stored on its side
# (EXIF Orientation 6), the same upright, and a grey one; in DIR/heic, a 12-megapixel HEIC as a
# phone stores it (one HEVC picture, 4:2:0); in DIR/avif, a 3-megapixel AVIF; in DIR/png, one
# with transparency. Smooth colour waves, so that the reduction has something to do. Needs libvips' tools and exiftool
# (Debian: libvips-tools, libimage-exiftool-perl).
#   scripts/make-sample-photos.sh DIR
set -euo pipefail
(($# == 1)) || { echo "usage: $0 DIR" >&2; exit 2; }
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/jpeg" "$out/heic" "$out/avif" "$out/png"

w=4032 h=3024
vips sines "$tmp/r.v" $w $h --hfreq 2 --vfreq 1
vips sines "$tmp/g.v" $w $h --hfreq 5 --vfreq 3
vips bandjoin "$tmp/r.v $tmp/g.v" "$tmp/rg.v"
vips linear "$tmp/rg.v" "$tmp/rg8.v" 120 128 --uchar
vips xyz "$tmp/xy.v" $w $h
vips extract_band "$tmp/xy.v" "$tmp/x.v" 0
vips linear "$tmp/x.v" "$tmp/b8.v" 0.06 0 --uchar
vips bandjoin "$tmp/rg8.v $tmp/b8.v" "$tmp/rgb.v"
vips copy "$tmp/rgb.v" "$tmp/photo.v" --interpretation srgb

vips jpegsave "$tmp/photo.v" "$out/jpeg/upright_12mp.jpg" --Q 92
vips rot "$tmp/photo.v" "$tmp/side.v" d270
vips jpegsave "$tmp/side.v" "$out/jpeg/on-its-side_12mp_orient6.jpg" --Q 92
exiftool -q -overwrite_original -Orientation#=6 "$out/jpeg/on-its-side_12mp_orient6.jpg"
vips colourspace "$tmp/photo.v" "$tmp/grey.v" b-w
vips jpegsave "$tmp/grey.v" "$out/jpeg/grey_12mp.jpg" --Q 90
vips heifsave "$tmp/photo.v" "$out/heic/phone_12mp.heic" --Q 60
# AVIF (AV1 in HEIF), smaller: AV1's encoder is slow.
vips resize "$tmp/photo.v" "$tmp/half.v" 0.5
vips heifsave "$tmp/half.v" "$out/avif/camera_3mp.avif" --compression av1 --Q 60
vips extract_band "$tmp/rg8.v" "$tmp/alpha.v" 1
vips bandjoin "$tmp/photo.v $tmp/alpha.v" "$tmp/rgba.v"
vips resize "$tmp/rgba.v" "$tmp/small.v" 0.5
vips pngsave "$tmp/small.v" "$out/png/transparent.png"
ls -l "$out"/*/*
