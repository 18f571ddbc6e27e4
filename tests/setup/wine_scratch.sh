# Sourced by the setup's Wine scripts: a scratch folder with a fresh Wine prefix in it.
#   wine_scratch NAME   makes $work and points the Wine environment and HOME into it
#   wine_stop           ends the prefix's programs and waits for its wineserver
wine_scratch() {
    work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    export WINEPREFIX="$work/prefix"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # Wine maps Windows file names to Unix ones in the locale's character set: UTF-8.
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    # The prefix's shell folders link into HOME: keep them inside the scratch folder.
    export HOME="$work/home"
    mkdir -p "$HOME"
    # The prefix's wineserver starts without a display (see tests/windows/wine_run.sh).
    unset DISPLAY WAYLAND_DISPLAY
}

wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
}
