#!/usr/bin/env bash
# vostrel-engine.exe under Wine, with the card labelled VOSTREL_WINE_CARD (drive E:) registered
# in its settings: the watcher detects the card, copies it into D:\Backup, writes the report and
# tries to eject the card. Without PowerShell (Wine's stand-in, which runs nothing and exits 0,
# is removed) the eject fails and the watcher logs it.
#   engine_e2e.sh WINDOWS_BIN_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
t="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-engine-e2e.XXXXXX")"
trap 'rm -rf "$t"' EXIT
dest="$t/dest"
program="$t/program"
mkdir -p "$dest" "$program" "$t/media"
cp "$bin/vostrel-engine.exe" "$program/"
export TZ=UTC

fail() {
    echo "engine_e2e: $*" >&2
    [ -f "$program/logs/vostrel.log" ] && sed 's/^/  log: /' "$program/logs/vostrel.log" >&2
    exit 1
}

names=("IMG_0001.JPG" "IMG 0002.JPG" "Žluťoučký.jpg" "CLIP 0003.MP4")
for n in "${names[@]}"; do
    case "$n" in
    *.MP4) head -c $((2 * 1024 * 1024)) /dev/urandom >"$t/media/$n" ;;
    *) convert -size 40x30 xc:orange "$t/media/$n" ;;
    esac
    touch -d "2024-03-07 10:00:00" "$t/media/$n"
done
cat >"$program/settings.json" <<'EOF'
{"target_drives": {"VOSTREL_WINE_CARD": ["D:\\Backup"]}, "auto_eject": true}
EOF

# The runner's card folder (E:, labelled) gets the media; H: (the same folder) is dropped so the
# card appears once; D: is the destination drive.
cat >"$t/setup.sh" <<EOF
cp -p "$t/media/"* "\$work/card/DCIM/100/"
rm -f "\$WINEPREFIX/dosdevices/h:"
find "\$WINEPREFIX/drive_c/windows" -iname powershell.exe -delete
ln -sfn "$dest" "\$WINEPREFIX/dosdevices/d:"
EOF

log="$program/logs/vostrel.log"
cd "$program"
bash "$here/wine_run.sh" --setup "$t/setup.sh" --timeout 240 \
    --until 'Failed to eject VOSTREL_WINE_CARD\.' "$log" "$program/vostrel-engine.exe" ||
    fail "the watcher did not log the failed eject"

grep -q 'VOSTREL_WINE_CARD' "$log" || fail "the card was not detected"
grep -q 'Auto-Eject is enabled. Attempting to eject VOSTREL_WINE_CARD\.\.\.' "$log" ||
    fail "no eject attempt logged"
grep -Eq 'Exception during eject for E:|Failed to eject drive E:' "$log" ||
    fail "the eject's own failure line is missing"
for n in "${names[@]}"; do
    copy="$dest/Backup/2024/3.7.2024/$n"
    cmp -s "$t/media/$n" "$copy" || fail "no verified copy of $n"
done
pdfs=("$program"/reports/*_transfer_report_VOSTREL_WINE_CARD.pdf)
[ -f "${pdfs[0]}" ] || fail "no transfer report"
pdfinfo "${pdfs[0]}" >/dev/null || fail "the report is not a valid PDF"
echo "engine_e2e: card detected, ${#names[@]} files copied, report written, eject failure logged"
