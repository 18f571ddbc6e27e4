#!/usr/bin/env bash
# Runs the Windows build of the platform tests under Wine, in a fresh prefix, headless.
#   run_windows_tests.sh [--expect-failure] BIN_DIR [gtest arguments...]
# Drives E: and H: map to one folder labelled VOSTREL_WINE_CARD, F: to an unlabelled folder,
# G: to a folder labelled OTHER_CARD. Exits with the test program's status; with
# --expect-failure, succeeds only when the program failed with a failed test in its output.
set -euo pipefail
expect_failure=0
if [ "${1:-}" = "--expect-failure" ]; then
    expect_failure=1
    shift
fi
bin="$1"
shift

work="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-wine.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1
# Drives are read when the prefix starts: let it stop before mapping them.
wineserver -w

mkdir -p "$work/card/DCIM/100" "$work/blank" "$work/other"
printf 'VOSTREL_WINE_CARD' >"$work/card/.windows-label"
printf 'OTHER_CARD' >"$work/other/.windows-label"
ln -sfn "$work/card" "$WINEPREFIX/dosdevices/e:"
ln -sfn "$work/blank" "$WINEPREFIX/dosdevices/f:"
ln -sfn "$work/other" "$WINEPREFIX/dosdevices/g:"
ln -sfn "$work/card" "$WINEPREFIX/dosdevices/h:"
export VOSTREL_WINE_DRIVES=E-H

set +e
wine "$bin/platform_tests.exe" "$@" 2>&1 | tee "$work/output.txt"
status=${PIPESTATUS[0]}
set -e

if [ "$expect_failure" -eq 1 ]; then
    if [ "$status" -ne 0 ] && grep -q '^\[  FAILED  \] ' "$work/output.txt"; then
        echo "run_windows_tests: the failing test failed the run, as it should (status $status)"
        exit 0
    fi
    echo "run_windows_tests: expected a failing run, got status $status" >&2
    exit 1
fi
exit "$status"
