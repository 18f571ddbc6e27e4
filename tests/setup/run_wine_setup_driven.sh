#!/usr/bin/env bash
# Vostrel_Setup.exe installs through its own window under Wine, on the windows platform of a
# private X display, driven with mouse input by setup_window_driver.exe:
#   run_wine_setup_driven.sh Vostrel_Setup.exe vostrel.exe ASSETS_DIR BIN_SETUP_DIR
# BIN_SETUP_DIR holds the driver and the PowerShell stand-in, which is put beside a copy of the
# wizard (a program's own folder is searched first). Passes when the wizard ends by itself with
# status 0 after Finish, the installed Vostrel.exe and assets equal the build's byte for byte,
# the entry names the folder, and the wizard's unpack folder is gone. As
# tests/windows/wine_run.sh: a fresh prefix, a time-out and a memory limit.
set -euo pipefail
setup_exe="$1"
app_exe="$2"
assets="$3"
bin="$4"
seconds="${VOSTREL_WINE_TIMEOUT:-300}"

. "$(dirname "$0")/wine_scratch.sh"
wine_scratch vostrel-wine-setup-driven
xvfb=""
cleanup() {
    wine_stop
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "run_wine_setup_driven: $*" >&2
    for f in "$work"/*.txt; do
        [ ! -f "$f" ] || { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
    done
    exit 1
}
# wine under the time-out and an address-space limit of GB gigabytes (default 4).
run_wine() {
    (
        ulimit -v $((${GB:-4} * 1024 * 1024))
        exec timeout --kill-after=10 "$seconds" wine "$@"
    )
}

# The prefix's wineserver starts without a display (see wine_run.sh).
timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w

mkdir -p "$work/download"
cp "$setup_exe" "$work/download/Vostrel_Setup.exe"
cp "$bin/powershell.exe" "$work/download/powershell.exe"

# A display of its own: Xvfb picks a free number and writes it to the pipe.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.txt" 2>&1 &
xvfb=$!
read -r -t 30 -u "$fd" number || fail "Xvfb did not start"
export DISPLAY=":$number"
export WINEQT_QPA_PLATFORM=windows WINEQT_FORCE_STDERR_LOGGING=1

# On the windows platform the wizard (its payload mapped, Wine's font and graphics set-up)
# reserves more address space than 4 GB allow: its window then never comes up.
GB=8 run_wine "$work/download/Vostrel_Setup.exe" >"$work/setup.txt" 2>&1 &
setup_pid=$!
run_wine "$bin/setup_window_driver.exe" >"$work/driver.txt" 2>&1 || fail "the driver failed"
cat "$work/driver.txt"
for _ in $(seq 1 60); do
    kill -0 "$setup_pid" 2>/dev/null || break
    sleep 1
done
if kill -0 "$setup_pid" 2>/dev/null; then
    fail "Vostrel_Setup.exe still runs after Finish"
fi
wait "$setup_pid" || fail "Vostrel_Setup.exe ended with status $?"

# "Launch Vostrel now" was cleared: no Vostrel.exe of this prefix runs.
for proc in /proc/[0-9]*; do
    if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
        tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qi 'Programs.Vostrel.Vostrel\.exe'; then
        fail "the installed Vostrel.exe was started: $(tr '\0' ' ' <"$proc/cmdline")"
    fi
done

profile_win="$(run_wine cmd /c 'echo %USERPROFILE%' | tr -d '\r')"
install="$(winepath -u "$profile_win\\AppData\\Local\\Programs\\Vostrel" | sed 's:/$::')"
cmp "$app_exe" "$install/Vostrel.exe" || fail "the installed Vostrel.exe differs from the build"
for name in logo.ico logo.icns logo.png logo_dark.png logo_light.png DejaVuSans.ttf \
    DejaVuSans-LICENSE.txt; do
    cmp "$assets/$name" "$install/assets/$name" || fail "assets/$name differs"
done
[ -f "$install/uninstall.bat" ] || fail "no uninstall.bat"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vostrel'
run_wine reg query "$key" /v InstallLocation | tr -d '\r' | tr -s ' ' |
    grep -qxF " InstallLocation REG_SZ $profile_win\\AppData\\Local\\Programs\\Vostrel" ||
    fail "the entry does not name the install folder"
temp="$(winepath -u 'C:\users' | sed 's:/$::')"
if compgen -G "$temp/*/Temp/Vostrel_Setup-*" >/dev/null ||
    compgen -G "$temp/*/AppData/Local/Temp/Vostrel_Setup-*" >/dev/null; then
    fail "the wizard left its unpack folder"
fi
echo "run_wine_setup_driven: Vostrel_Setup.exe installed Vostrel.exe ($(stat -c %s "$app_exe") bytes) byte for byte through its window and ended on Finish"
