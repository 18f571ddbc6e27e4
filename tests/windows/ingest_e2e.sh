#!/usr/bin/env bash
# vostrel-ingest.exe under Wine copies a card folder (photos, videos, names with spaces and
# non-ASCII letters, a path longer than MAX_PATH) mapped as K: into D:\Backup on a Wine drive;
# every copy must match its source byte for byte and keep its time, and the report PDF must be
# valid and name the card. A second run gets a source and a destination with letters outside
# the ANSI code page on its command line.
#   ingest_e2e.sh WINDOWS_BIN_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
t="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-ingest-e2e.XXXXXX")"
trap 'rm -rf "$t"' EXIT
card="$t/card"
dest="$t/dest"
program="$t/program"
mkdir -p "$card" "$dest" "$program"
cp "$bin/vostrel-ingest.exe" "$program/"
export TZ=UTC

fail() {
    echo "ingest_e2e: $*" >&2
    exit 1
}

# name|kind|kilobytes
long_dir="DCIM/$(printf 'a%.0s' {1..70})/$(printf 'b%.0s' {1..70})/$(printf 'c%.0s' {1..70})"
files=(
    "DCIM/100CANON/IMG_0001.JPG|photo|0"
    "DCIM/100CANON/holiday photo 01.jpg|photo|0"
    "DCIM/100CANON/Žluťoučký kůň.jpg|photo|0"
    "DCIM/100CANON/日本の写真.JPG|photo|0"
    "DCIM/100CANON/RAW 0005.CR2|bytes|900"
    "DCIM/100CANON/MVI 0002.MOV|bytes|24000"
    "PRIVATE/M4ROOT/CLIP/C0001.MP4|bytes|3000"
    "$long_dir/IMG_$(printf 'd%.0s' {1..40}).JPG|photo|0"
)
i=0
for entry in "${files[@]}"; do
    IFS='|' read -r name kind kb <<<"$entry"
    mkdir -p "$card/$(dirname "$name")"
    if [ "$kind" = photo ]; then
        convert -size 48x32 "xc:rgb($((i * 30)),120,200)" "$card/$name"
    else
        head -c $((kb * 1024)) /dev/urandom >"$card/$name"
    fi
    touch -d "2024-03-07 12:0$i:00" "$card/$name"
    i=$((i + 1))
done
# Not tracked: stays on the card.
printf 'notes' >"$card/DCIM/readme.txt"

# The second card: its photos in a folder of a non-ASCII name, passed as the source.
card2="$t/card2"
trip="Cesta 日本 Žďár"
mkdir -p "$card2/$trip"
for n in 1 2; do
    convert -size 40x30 xc:teal "$card2/$trip/IMG_010$n.JPG"
    touch -d "2024-03-07 15:0$n:00" "$card2/$trip/IMG_010$n.JPG"
done

cat >"$t/setup.sh" <<EOF
ln -sfn "$card" "\$WINEPREFIX/dosdevices/k:"
ln -sfn "$card2" "\$WINEPREFIX/dosdevices/l:"
ln -sfn "$dest" "\$WINEPREFIX/dosdevices/d:"
EOF

cd "$program"
set +e
bash "$here/wine_run.sh" --setup "$t/setup.sh" --timeout 300 \
    "$program/vostrel-ingest.exe" 'K:\' E2E_CARD 'D:\Backup' >"$t/out.txt" 2>"$t/err.txt"
status=$?
set -e
cat "$t/err.txt" >&2
[ "$status" -eq 0 ] || fail "vostrel-ingest.exe exited with $status"
last="$(tr -d '\r' <"$t/out.txt" | tail -n 1)"
[ "${last%%$'\t'*}" = "${#files[@]}" ] || fail "unexpected result line: $last"

for entry in "${files[@]}"; do
    IFS='|' read -r name _ _ <<<"$entry"
    copy="$dest/Backup/2024/3.7.2024/$(basename "$name")"
    [ -f "$copy" ] || fail "no copy of $name at $copy"
    cmp -s "$card/$name" "$copy" || fail "copy of $name differs from its source"
    [ "$(stat -c %Y "$card/$name")" = "$(stat -c %Y "$copy")" ] ||
        fail "copy of $name lost its modification time"
done
copies=$(find "$dest" -path "$dest/Backup/ascmhl" -prune -o -type f -print | wc -l)
[ "$copies" -eq "${#files[@]}" ] || fail "expected ${#files[@]} files in the destination, found $copies"
# The media hash list: one generation and its chain.
[ "$(find "$dest/Backup/ascmhl" -name '0001_Backup_*Z.mhl' | wc -l)" -eq 1 ] ||
    fail "no hash list generation in $dest/Backup/ascmhl"
[ -f "$dest/Backup/ascmhl/ascmhl_chain.xml" ] || fail "no hash list chain in $dest/Backup/ascmhl"
if find "$dest" -name '*vostrel-partial*' | grep -q .; then
    fail "a temporary file was left behind"
fi

pdfs=("$program"/reports/*_transfer_report_E2E_CARD.pdf)
[ -f "${pdfs[0]}" ] || fail "no transfer report in $program/reports"
pdfinfo "${pdfs[0]}" >"$t/pdfinfo.txt" || fail "the report is not a valid PDF"
grep -q '^Pages: *1$' "$t/pdfinfo.txt" || fail "the report is not one page"
pdftotext "${pdfs[0]}" - | grep -q E2E_CARD || fail "the report does not name the card"
echo "ingest_e2e: ${#files[@]} files copied and verified; report ${pdfs[0]##*/}"

# Non-ASCII source and destination on the command line, whole through the wide command line:
# the source's letters lie outside Windows-1252 (the ANSI code page here), the destination's
# inside it (so the report's fonts can write it).
dest2="Zálohy Über"
set +e
bash "$here/wine_run.sh" --setup "$t/setup.sh" --timeout 300 \
    "$program/vostrel-ingest.exe" "L:\\$trip" E2E_CARD2 "D:\\$dest2" >"$t/out2.txt" 2>"$t/err2.txt"
status=$?
set -e
cat "$t/err2.txt" >&2
[ "$status" -eq 0 ] || fail "vostrel-ingest.exe with non-ASCII arguments exited with $status"
last="$(tr -d '\r' <"$t/out2.txt" | tail -n 1)"
[ "${last%%$'\t'*}" = 2 ] || fail "unexpected result line with non-ASCII arguments: $last"
for n in 1 2; do
    copy="$dest/$dest2/2024/3.7.2024/IMG_010$n.JPG"
    [ -f "$copy" ] || fail "no copy of IMG_010$n.JPG at $copy"
    cmp -s "$card2/$trip/IMG_010$n.JPG" "$copy" || fail "copy of IMG_010$n.JPG differs from its source"
done
# wine_run.sh passes the program's standard error on with its output.
grep -qF "Target Drive Found: E2E_CARD2 (L:\\$trip) -> D:\\$dest2" "$t/out2.txt" ||
    fail "the log does not name the non-ASCII source and destination"
reports=("$program"/reports/*_transfer_report_E2E_CARD2.pdf)
[ -f "${reports[0]}" ] || fail "no transfer report for the non-ASCII destination"
pdftotext "${reports[0]}" - | grep -qF "$dest2" || fail "the report does not name $dest2"
echo "ingest_e2e: non-ASCII source and destination taken whole from the command line"
