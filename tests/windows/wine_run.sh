#!/usr/bin/env bash
# Runs one Windows program under Wine in a fresh prefix, under a time-out and a memory limit.
#   wine_run.sh [options] PROGRAM.exe [arguments...]
#     --expect-failure   succeed only when the program fails with a failed test in its output
#     --display :N       run on the windows platform of that X display (default: headless,
#                        Qt's offscreen platform)
#     --timeout S        seconds before the program is killed (default 300)
#     --setup SCRIPT     source SCRIPT after the prefix is made (it sees $work and $WINEPREFIX)
#     --until REGEX FILE end the program once FILE holds a line matching REGEX, and succeed;
#                        fail when the program ends or times out before that
#     --qt-skip "F G"    a Qt Test program: run every test function but F and G (the program's
#                        own list, from -functions)
# Drives E: and H: map to one folder labelled VOSTREL_WINE_CARD, F: to an unlabelled folder,
# G: to a folder labelled OTHER_CARD. Wine keeps no QT_* variable of this environment: the
# Qt settings go in as WINEQT_*, which the program sees as QT_*. Exits with the program's
# status (124 on time-out).
set -euo pipefail
expect_failure=0
display=""
seconds=300
setup=""
until_regex=""
until_file=""
qt_skip=""
while [ $# -gt 0 ]; do
    case "$1" in
    --expect-failure) expect_failure=1 ;;
    --display) display="$2"; shift ;;
    --timeout) seconds="$2"; shift ;;
    --setup) setup="$2"; shift ;;
    --until) until_regex="$2"; until_file="$3"; shift 2 ;;
    --qt-skip) qt_skip="$2"; shift ;;
    *) break ;;
    esac
    shift
done
program="$1"
shift

work="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-wine.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# Wine maps Windows file names to Unix ones in the locale's character set: UTF-8, as the host.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
# The prefix's wineserver starts without a display: one started on a display and reused
# without it (or the other way round) leaves programs spinning.
unset DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    # A Wine process may still be closing its files; the run's status stays as it is.
    rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; } || true
}
trap cleanup EXIT

timeout 120 wineboot -i >/dev/null 2>&1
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

if [ -n "$setup" ]; then
    # shellcheck disable=SC1090
    . "$setup"
fi

export WINEQT_FORCE_STDERR_LOGGING=1
export WINEQT_QPA_FONTDIR='Z:\usr\share\fonts\truetype\dejavu'
if [ -n "$display" ]; then
    export DISPLAY="$display"
    export WINEQT_QPA_PLATFORM=windows
else
    export WINEQT_QPA_PLATFORM=offscreen
fi

# Address space, not memory in use: on the windows platform Wine maps far more of it, and a
# static Qt program there fails to make its windows under 4 GB.
memory_gb=4
[ -z "$display" ] || memory_gb=8
run() {
    ulimit -v $((memory_gb * 1024 * 1024))
    exec timeout --kill-after=10 "$seconds" wine "$program" "$@"
}

if [ -n "$qt_skip" ]; then
    functions=()
    while read -r name; do
        name="${name%$'\r'}"
        name="${name%()}"
        [ -n "$name" ] || continue
        case " $qt_skip " in *" $name "*) continue ;; esac
        functions+=("$name")
    done < <( (run -functions) 2>/dev/null)
    if [ "${#functions[@]}" -eq 0 ]; then
        echo "wine_run: $(basename "$program") listed no test functions" >&2
        exit 1
    fi
    set -- "$@" "${functions[@]}"
fi

if [ -n "$until_regex" ]; then
    (run "$@") >"$work/output.txt" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if [ -f "$until_file" ] && grep -Eq "$until_regex" "$until_file"; then
            wineserver -k >/dev/null 2>&1 || true
            wait "$pid" || true
            cat "$work/output.txt"
            echo "wine_run: found \"$until_regex\" in $until_file; program ended"
            exit 0
        fi
        sleep 1
    done
    wait "$pid" && status=0 || status=$?
    cat "$work/output.txt"
    echo "wine_run: the program ended (status $status) before \"$until_regex\" was logged" >&2
    exit 1
fi

set +e
(run "$@") 2>&1 | tee "$work/output.txt"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -eq 124 ]; then
    echo "wine_run: $(basename "$program") timed out after $seconds s" >&2
fi

if [ "$expect_failure" -eq 1 ]; then
    if [ "$status" -ne 0 ] && grep -Eq '^(\[  FAILED  \] |FAIL!  :)' "$work/output.txt"; then
        echo "wine_run: the failing test failed the run, as it should (status $status)"
        exit 0
    fi
    echo "wine_run: expected a failing run, got status $status" >&2
    exit 1
fi
exit "$status"
