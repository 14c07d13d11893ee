#!/bin/sh
# Renders the program's pictures from their hand-written SVG sources in svg/ into the PNG files
# that the resource library embeds. Run by hand after changing an SVG (needs rsvg-convert, from
# Debian's librsvg2-bin); the build uses the committed PNGs and never runs this.
set -eu
cd "$(dirname "$0")"

render() { # render SOURCE TARGET [SIZE]
    mkdir -p "$(dirname "$2")"
    if [ $# -ge 3 ]; then
        rsvg-convert -w "$3" -h "$3" "svg/$1.svg" -o "$2"
    else
        rsvg-convert "svg/$1.svg" -o "$2"
    fi
}

for name in active stop run suspend check; do
    render "state-$name" "state/$name.png"
done
for name in add delete edit backup restore; do
    render "bar-$name" "toolbar/$name.png"
done
for name in about open quit; do
    render "tray-$name" "tray/$name.png"
done
# The 16-pixel icon has its own drawing on the pixel grid; the larger ones scale the full one.
render zeltor-16 icon/zeltor-16.png
for size in 22 24 32 48 64 128 256; do
    render zeltor "icon/zeltor-$size.png" "$size"
done
cp svg/zeltor.svg icon/zeltor.svg
render emblem emblem.png
