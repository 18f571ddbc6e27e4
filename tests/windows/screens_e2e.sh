#!/usr/bin/env bash
# vostrel-screens.exe under Wine (offscreen) writes every page and dialog in both themes; each
# PNG must be a real picture of the page, not an empty or one-colour image.
#   screens_e2e.sh WINDOWS_BIN_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
t="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-screens-e2e.XXXXXX")"
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/program" "$t/shots"
cp "$bin/vostrel-screens.exe" "$t/program/"

fail() {
    echo "screens_e2e: $*" >&2
    exit 1
}

cd "$t/program"
bash "$here/wine_run.sh" --timeout 300 "$t/program/vostrel-screens.exe" "Z:${t//\//\\}\\shots" \
    >"$t/out.txt" 2>&1 || { cat "$t/out.txt" >&2; fail "vostrel-screens.exe failed"; }

pages=()
for theme in dark light; do
    for page in dashboard reports atlas atlas_satellite settings; do
        pages+=("${page}_$theme" "${page}_800x600_$theme")
    done
    for extra in drive_dialog extension_dialog dashboard_monitoring dashboard_copying widgets \
        download_dialog settings_update_available folder_chooser message_box; do
        pages+=("${extra}_$theme")
    done
done
for name in "${pages[@]}"; do
    png="$t/shots/$name.png"
    [ -s "$png" ] || fail "no $name.png"
    size="$(identify -format '%w %h' "$png")" || fail "$name.png is not an image"
    read -r width height <<<"$size"
    [ "$width" -ge 150 ] && [ "$height" -ge 60 ] || fail "$name.png is only $width x $height"
    # A page has text, frames and fills: many colours, and no colour over nine tenths of it.
    colours="$(identify -format '%k' "$png")"
    [ "$colours" -ge 32 ] || fail "$name.png has only $colours colours"
    top="$(convert "$png" -format %c histogram:info:- |
        awk '{ n = $1 + 0; if (n > top) top = n } END { print top + 0 }')"
    [ $((top * 10)) -lt $((width * height * 9)) ] || fail "$name.png is nearly one colour"
done
echo "screens_e2e: ${#pages[@]} pages written, none blank"
