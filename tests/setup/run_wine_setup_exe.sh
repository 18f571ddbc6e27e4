#!/usr/bin/env bash
# Vostrel_Setup.exe under Wine, in a fresh prefix, headless (Qt's offscreen platform):
#   run_wine_setup_exe.sh Vostrel_Setup.exe vostrel.exe ASSETS_DIR
# The program takes no arguments and shows its window until it is closed. It passes when,
# with the program still running, the folder it unpacked its payload into holds Vostrel.exe
# byte for byte as the application's build and the five logo files of ASSETS_DIR under assets.
# As tests/windows/wine_run.sh: a time-out and a memory limit.
set -euo pipefail
setup_exe="$1"
app_exe="$2"
assets="$3"
seconds="${VOSTREL_WINE_TIMEOUT:-180}"

. "$(dirname "$0")/wine_scratch.sh"
wine_scratch vostrel-wine-setup-exe
pid=""
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    wine_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "run_wine_setup_exe: $*" >&2
    [ ! -f "$work/output.txt" ] || cat "$work/output.txt" >&2
    exit 1
}

timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w

export WINEQT_QPA_PLATFORM=offscreen
export WINEQT_QPA_FONTDIR='Z:\usr\share\fonts\truetype\dejavu'
(
    ulimit -v $((4 * 1024 * 1024))
    exec timeout --kill-after=10 "$seconds" wine "$setup_exe"
) >"$work/output.txt" 2>&1 &
pid=$!

temp="$(winepath -u 'C:\users' | sed 's:/$::')"
unpacked=""
for _ in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || fail "Vostrel_Setup.exe ended on its own"
    for dir in "$temp"/*/AppData/Local/Temp/Vostrel_Setup-* "$temp"/*/Temp/Vostrel_Setup-*; do
        if [ -d "$dir" ] && cmp -s "$dir/Vostrel.exe" "$app_exe"; then
            unpacked="$dir"
        fi
    done
    [ -z "$unpacked" ] || break
    sleep 1
done
[ -n "$unpacked" ] || fail "no unpacked Vostrel.exe equal to $app_exe"
for name in logo.ico logo.icns logo.png logo_dark.png logo_light.png DejaVuSans.ttf \
    DejaVuSans-LICENSE.txt; do
    cmp -s "$assets/$name" "$unpacked/assets/$name" || fail "assets/$name differs"
done
# The window is up: the program is still running a moment later.
sleep 2
kill -0 "$pid" 2>/dev/null || fail "Vostrel_Setup.exe ended after unpacking"
echo "run_wine_setup_exe: Vostrel_Setup.exe runs and unpacked Vostrel.exe ($(stat -c %s "$app_exe") bytes) and the assets byte for byte"
