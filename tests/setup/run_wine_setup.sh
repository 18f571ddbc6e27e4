#!/usr/bin/env bash
# The install job's Windows build under Wine, in a fresh prefix, headless:
#   run_wine_setup.sh BIN_DIR
# BIN_DIR holds setup_wine_test.exe and the PowerShell stand-in powershell.exe. The tests
# install for real; this script then reads the uninstall entry back with reg, runs
# uninstall.bat with Wine's cmd and checks what it removed and what it left. As
# tests/windows/wine_run.sh: a fresh prefix, every Wine program under a time-out and a memory
# limit, file names in UTF-8.
set -euo pipefail
bin="$1"
seconds="${VOSTREL_WINE_TIMEOUT:-300}"

. "$(dirname "$0")/wine_scratch.sh"
wine_scratch vostrel-wine-setup
cleanup() {
    wine_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "run_wine_setup: $*" >&2
    exit 1
}
# wine under the time-out and the memory limit.
run_wine() {
    (
        ulimit -v $((4 * 1024 * 1024))
        exec timeout --kill-after=10 "$seconds" wine "$@"
    )
}
wait_wineserver() {
    timeout 60 wineserver -w || fail "the prefix's programs did not end"
}

timeout 120 wineboot -i >/dev/null 2>&1
wait_wineserver

run_wine "$bin/setup_wine_test.exe" --gtest_filter='-WineFinal.*'
run_wine "$bin/setup_wine_test.exe" --gtest_filter='WineFinal.*'

# The entry as Windows' own reg sees it: names, types and data.
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vostrel'
run_wine reg query "$key" | tr -d '\r' >"$work/reg.txt"
cat "$work/reg.txt"
profile_win="$(run_wine cmd /c 'echo %USERPROFILE%' | tr -d '\r')"
install_win="$profile_win\\AppData\\Local\\Programs\\Vostrel"
for line in 'DisplayName REG_SZ Vostrel' \
    "UninstallString REG_SZ \"$install_win\\uninstall.bat\"" \
    "InstallLocation REG_SZ $install_win" \
    "DisplayIcon REG_SZ \"$install_win\\Vostrel.exe\"" \
    'Publisher REG_SZ Harrowdene' 'DisplayVersion REG_SZ 1.3.2' \
    'NoModify REG_DWORD 0x1' 'NoRepair REG_DWORD 0x1'; do
    tr -s ' \t' ' ' <"$work/reg.txt" | sed 's/^ //; s/ $//' | grep -qxF "$line" ||
        fail "reg query lacks: $line"
done

profile="$(winepath -u "$profile_win" | sed 's:/$::')"
appdata="$(winepath -u "$(run_wine cmd /c 'echo %APPDATA%' | tr -d '\r')" | sed 's:/$::')"
install="$profile/AppData/Local/Programs/Vostrel"
desktop_lnk="$profile/Desktop/Vostrel.lnk"
start_lnk="$appdata/Microsoft/Windows/Start Menu/Programs/Vostrel.lnk"
for f in "$install/Vostrel.exe" "$install/vostrel-probe.exe" "$install/assets/logo.png" "$install/uninstall.bat" \
    "$desktop_lnk" "$start_lnk"; do
    [ -e "$f" ] || fail "missing after the install: $f"
done

# The uninstaller's last line leaves a second cmd in the background: wait for it.
(cd "$work" && run_wine cmd /c "$install_win\\uninstall.bat")
wait_wineserver

[ ! -e "$desktop_lnk" ] || fail "the desktop shortcut is still there"
[ ! -e "$start_lnk" ] || fail "the Start-menu shortcut is still there"
if run_wine reg query "$key" >/dev/null 2>&1; then
    fail "the uninstall key is still there"
fi
[ "$(cat "$profile/AppData/Local/Programs/keep.txt")" = mine ] ||
    fail "the user's file next to the install folder is gone"
[ "$(cat "$profile/Documents/thesis.txt")" = "years of work" ] ||
    fail "the user's file in the refused folder is gone"
[ ! -e "$install" ] || fail "the uninstaller left the install folder: $(ls -A "$install")"
echo "run_wine_setup: installed, read back, uninstalled; the user's files are still there"
