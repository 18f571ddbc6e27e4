#!/usr/bin/env bash
# vostrel-ingest.exe under Wine copies a card folder (photos, videos, names with spaces and
# non-ASCII letters, a path longer than MAX_PATH) mapped as K: into D:\Backup on a Wine drive;
# every copy must match its source byte for byte and keep its time, and the report PDF must be
# valid and name the card.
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

cat >"$t/setup.sh" <<EOF
ln -sfn "$card" "\$WINEPREFIX/dosdevices/k:"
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
copies=$(find "$dest" -type f | wc -l)
[ "$copies" -eq "${#files[@]}" ] || fail "expected ${#files[@]} files in the destination, found $copies"
if find "$dest" -name '*vostrel-partial*' | grep -q .; then
    fail "a temporary file was left behind"
fi

pdfs=("$program"/reports/*_transfer_report_E2E_CARD.pdf)
[ -f "${pdfs[0]}" ] || fail "no transfer report in $program/reports"
pdfinfo "${pdfs[0]}" >"$t/pdfinfo.txt" || fail "the report is not a valid PDF"
grep -q '^Pages: *1$' "$t/pdfinfo.txt" || fail "the report is not one page"
pdftotext "${pdfs[0]}" - | grep -q E2E_CARD || fail "the report does not name the card"
echo "ingest_e2e: ${#files[@]} files copied and verified; report ${pdfs[0]##*/}"
