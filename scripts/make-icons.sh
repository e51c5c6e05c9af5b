#!/usr/bin/env bash
# Renders the program's icon from packaging/icons/kestrova.svg: the PNG sizes a Linux desktop
# looks for and the .ico that Windows shows for kestrova.exe. The results are committed, so a
# build needs neither tool; run this again after changing the SVG.
# Needs librsvg2-bin (rsvg-convert) and imagemagick (convert).
set -euo pipefail
cd "$(dirname "$0")/../packaging/icons"

sizes=(16 24 32 48 64 128 256)
for n in "${sizes[@]}"; do
  rsvg-convert -w "$n" -h "$n" kestrova.svg -o "kestrova-$n.png"
done
# Windows picks the nearest size from the .ico; 256 is stored as PNG inside it.
convert kestrova-16.png kestrova-24.png kestrova-32.png kestrova-48.png kestrova-64.png \
  kestrova-256.png kestrova.ico
