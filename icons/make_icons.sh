#!/usr/bin/env bash
# Makes every icon file from the one master drawing, icons/icon.svg, and the 32 x 32
# window icon's pixels that the program carries (src/lib/default_window_icon.cpp).
# Needs rsvg-convert (librsvg2-bin), convert (imagemagick), png2icns (icnsutils) and python3.
set -euo pipefail
cd "$(dirname "$0")"
master=icon.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert -w "$1" -h "$1" "$master" -o "$2"; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for size in 16 24 32 48 64 128 256 512; do render "$size" "$work/$size.png"; done
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null
# Every image of icon.ico is a 32-bit PNG, in the order of the program file's icon group.
/usr/bin/python3 write_ico.py icon.ico "$work/32.png" "$work/16.png" "$work/24.png" "$work/48.png" "$work/64.png" \
  "$work/256.png"

# The window icon: 8-bit red, green, blue and alpha, rows from the top.
convert 32x32.png -depth 8 rgba:"$work/icon.rgba"
{
  echo "// Made by icons/make_icons.sh from icons/icon.svg: the 32 x 32 window icon, RGBA."
  echo '#include "lib/app_context.h"'
  echo
  echo "namespace tolvan {"
  echo "namespace {"
  echo "const unsigned char kPixels[4096] = {"
  od -An -v -tu1 -w16 "$work/icon.rgba" | sed -E 's/^ +//; s/ +/,/g; s/^/  /; s/$/,/'
  echo "};"
  echo "}  // namespace"
  echo
  echo "std::span<const unsigned char> default_window_icon_rgba() { return kPixels; }"
  echo
  echo "}  // namespace tolvan"
} > ../src/lib/default_window_icon.cpp
echo "icons: made 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico and the window icon"
