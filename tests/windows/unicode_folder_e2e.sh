#!/usr/bin/env bash
# Every program under Wine started from a folder whose name holds letters outside the ANSI code
# page, ...\Users\Jürgen\Žďár\日本\Vostrel (as the installer's default under such a user):
# the log, the settings file, the reports with their embedded font, the Atlas's coordinate
# cache, the tile cache and the report preview all work there.
#   unicode_folder_e2e.sh WINDOWS_BIN_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
t="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-unicode-e2e.XXXXXX")"
trap 'rm -rf "$t"' EXIT
program="$t/Users/Jürgen/Žďár/日本/Vostrel"
dest="$t/dest"
mkdir -p "$program" "$dest" "$t/media"
for exe in vostrel-engine vostrel-ingest vostrel-probe vostrel-screens vostrel; do
    [ ! -f "$bin/$exe.exe" ] || cp "$bin/$exe.exe" "$program/"
done
cp -r "$bin/assets" "$program/"
export TZ=UTC
log="$program/logs/vostrel.log"

fail() {
    echo "unicode_folder_e2e: $*" >&2
    [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2
    exit 1
}
winpath() {
    printf 'Z:%s' "${1//\//\\}"
}
# The report (the one file matching a pattern) holds the wanted line, drawn with the embedded
# font, and is a sound PDF.
check_report() {
    local pattern="$1" want="$2" pdfs pdf
    # shellcheck disable=SC2206
    pdfs=($pattern)
    pdf="${pdfs[0]}"
    [ -f "$pdf" ] || fail "no report $pattern"
    pdftotext -raw "$pdf" - 2>/dev/null | grep -qF "$want" || fail "${pdf##*/} lacks '$want'"
    pdffonts "$pdf" 2>/dev/null | grep -q 'DejaVuSans.*CID TrueType.*yes' ||
        fail "${pdf##*/} has no embedded font"
    qpdf --check "$pdf" >/dev/null || fail "${pdf##*/} fails qpdf --check"
}

for n in 1 2; do
    convert -size 40x30 xc:orange "$t/media/IMG_000$n.JPG"
    touch -d "2024-03-07 10:00:00" "$t/media/IMG_000$n.JPG"
done
backup='Zálohy 日本'
cat >"$t/setup.sh" <<EOF
cp -p "$t/media/"* "\$work/card/DCIM/100/"
rm -f "\$WINEPREFIX/dosdevices/h:"
ln -sfn "$dest" "\$WINEPREFIX/dosdevices/d:"
ln -sfn "$t/media" "\$WINEPREFIX/dosdevices/k:"
EOF
cd "$program"

# The watcher: settings read from the folder, the card copied, the report and the log there.
printf '{"target_drives": {"VOSTREL_WINE_CARD": ["D:\\\\%s"]}, "auto_eject": false}\n' \
    "$backup" >"$program/settings.json"
bash "$here/wine_run.sh" --setup "$t/setup.sh" --timeout 240 \
    --until 'Transfer report saved to: ' "$log" "$program/vostrel-engine.exe" >"$t/engine.txt" ||
    fail "vostrel-engine.exe wrote no report: $(cat "$t/engine.txt")"
grep -q 'VOSTREL_WINE_CARD' "$log" || fail "the watcher's log has no card"
! grep -E '\[(WARNING|ERROR)\]' "$log" || fail "the watcher warned"
for n in 1 2; do
    cmp -s "$t/media/IMG_000$n.JPG" "$dest/$backup/2024/3.7.2024/IMG_000$n.JPG" ||
        fail "no copy of IMG_000$n.JPG"
done
check_report "$program/reports/*_transfer_report_VOSTREL_WINE_CARD.pdf" \
    "Destination Root: D:\\$backup"
echo "unicode_folder_e2e: vostrel-engine.exe: settings, log and report in the folder"

# One copy job of a card with a non-Latin label.
rm -rf "$program/logs" "$program/settings.json"
label='Karta Žďár 日本'
bash "$here/wine_run.sh" --setup "$t/setup.sh" --timeout 240 \
    "$program/vostrel-ingest.exe" 'K:\' "$label" 'D:\Ingest' >"$t/ingest.txt" 2>&1 ||
    fail "vostrel-ingest.exe failed: $(cat "$t/ingest.txt")"
[ -s "$log" ] || fail "vostrel-ingest.exe wrote no log"
[ -s "$program/settings.json" ] || fail "vostrel-ingest.exe left no settings file"
check_report "$program/reports/*_transfer_report_${label// /?}.pdf" "Device: $label"
echo "unicode_folder_e2e: vostrel-ingest.exe: log, settings and the report of '$label'"

# The window's pages: reports listed and previewed, the Atlas's caches, the tile cache.
work="$program/work"
bash "$here/wine_run.sh" --timeout 300 "$program/vostrel-screens.exe" "$(winpath "$t/shots")" \
    "$(winpath "$work")" >"$t/screens.txt" 2>&1 ||
    fail "vostrel-screens.exe failed: $(cat "$t/screens.txt")"
grep -qF "preview: 2024-03-07_transfer_report_KARTA Žďár 日本.pdf, 1 page(s) drawn" \
    "$t/screens.txt" || fail "the report preview drew no page: $(grep -a preview "$t/screens.txt")"
reports="$work/Users/photographer/Pictures/Client Work/2024/Vostrel Transfer Reports"
[ -s "$work/settings.json" ] || fail "vostrel-screens.exe wrote no settings file"
[ -s "$reports/coordinates_cache.json" ] || fail "no Atlas coordinate cache"
# The tile database made there (its tiles stay few: Wine's TLS cannot serve the loopback tile
# server's certificate, so the map shows the grid).
tiles="$(sqlite3 "$reports/map_cache.db" 'SELECT COUNT(*) FROM tiles' 2>&1)" ||
    fail "no tile cache: $tiles"
check_report "${reports// /?}/2024-03-07_transfer_report_KARTA?Žďár?日本.pdf" \
    "Device: KARTA Žďár 日本"
[ -s "$t/shots/reports_dark.png" ] || fail "no picture of the Reports page"
echo "unicode_folder_e2e: vostrel-screens.exe: reports, preview, coordinate and $tiles-tile caches"

# The desktop application: its settings read and its card's result written back, its log.
if [ -f "$program/vostrel.exe" ]; then
    rm -rf "$program/logs" "$program/reports"
    printf '{"target_drives": {"VOSTREL_WINE_CARD": ["D:\\\\%s"]}, "run_on_startup": true,
      "auto_eject": false, "auto_update_check": false}\n' "$backup App" >"$program/settings.json"
    bash "$here/wine_run.sh" --setup "$t/setup.sh" --timeout 300 \
        --until '"last_synced"' "$program/settings.json" "$program/vostrel.exe" >"$t/app.txt" ||
        fail "vostrel.exe recorded no result: $(cat "$t/app.txt")"
    grep -q 'Starting monitoring service' "$log" || fail "vostrel.exe wrote no log"
    check_report "$program/reports/*_transfer_report_VOSTREL_WINE_CARD.pdf" \
        "Destination Root: D:\\$backup App"
    echo "unicode_folder_e2e: vostrel.exe: settings read and written, log and report"
fi
