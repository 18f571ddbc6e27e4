# Shared by the benchmark scripts (sourced).

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${VOSTREL_BIN:-${BUILD_DIR:-$bench_root/build}/bin}"
work="${BENCH_DIR:-/var/tmp/vostrel-bench}"
mkdir -p "$work"
cd "$work"  # the programs write logs/ into the working folder

die() {
    echo "bench: $*" >&2
    exit 1
}

need() {
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 || die "needs $t"
    done
}

# Drops the page cache when this process may; sets cache_note for the report.
cache_note="page cache: not dropped (needs root and a writable /proc/sys/vm/drop_caches); runs may be warm"
# Then waits BENCH_SETTLE seconds (default 3), and on until the disk of BENCH_DIR has done no
# I/O for a whole second (at most a minute): cloud disks lag behind a large deletion.
drop_caches() {
    sync
    if [ -w /proc/sys/vm/drop_caches ] && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
        cache_note="page cache: dropped (echo 3 > /proc/sys/vm/drop_caches) before every run"
    fi
    sleep "${BENCH_SETTLE:-3}"
    wait_disk_idle
}

# The busy time (ms) of the block device holding BENCH_DIR, from its stat file; empty when
# the device has none.
disk_busy_ms() {
    local dev stat
    dev=$(df -P "$work" | awk 'NR == 2 { print $1 }')
    stat="/sys/class/block/$(basename "$dev")/stat"
    [ -r "$stat" ] && awk '{ print $10 }' "$stat"
}

wait_disk_idle() {
    local before after i
    before=$(disk_busy_ms) || return 0
    [ -n "$before" ] || return 0
    for ((i = 0; i < 60; i++)); do
        sleep 1
        after=$(disk_busy_ms)
        [ "$after" = "$before" ] && return 0
        before=$after
    done
}

free_mb() {
    df -Pm "$1" | awk 'NR == 2 { print $4 }'
}

now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

# BENCH_CPUS=N runs every timed command on the first N processors only (taskset).
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
    command -v taskset >/dev/null 2>&1 || die "BENCH_CPUS needs taskset"
    pin=(taskset -c "0-$((BENCH_CPUS - 1))")
fi

# timed NAME CMD...: runs CMD once, appends its wall time (ms) and peak RSS (KiB) to
# $results/NAME.ms and $results/NAME.rss; its stdout lands in $results/NAME.out (or in
# $TIMED_STDOUT when set, such as /dev/null).
timed() {
    local name=$1
    shift
    local t0 t1 rc=0
    t0=$(now_ms)
    /usr/bin/time -f '%M %U %S' -o "$results/time.tmp" "${pin[@]}" "$@" >"${TIMED_STDOUT:-$results/$name.out}" 2>"$results/$name.err" || rc=$?
    t1=$(now_ms)
    if [ "$rc" -ne 0 ]; then
        echo "bench: $name exited with $rc" >&2
        tail -n 5 "$results/$name.err" >&2
        return "$rc"
    fi
    echo $((t1 - t0)) >>"$results/$name.ms"
    # Peak memory (KB), and the processor time (user + system, ms) the run took.
    tail -n 1 "$results/time.tmp" | awk '{ print $1 }' >>"$results/$name.rss"
    tail -n 1 "$results/time.tmp" | awk '{ printf "%d\n", ($2 + $3) * 1000 }' >>"$results/$name.cpu"
}

# median FILE: the median of the numbers in FILE, one a line.
median() {
    sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

max_of() {
    sort -n "$1" | tail -n 1
}

# A copy of vostrel-ingest in its own folder, with a settings file beside it.
# ingest_copy DIR VERIFY(true|false) [HASH_LISTS(true|false), default true]
ingest_copy() {
    local dir=$1 verify=$2 mhl=${3:-true}
    mkdir -p "$dir"
    cp -f "$bin/vostrel-ingest" "$dir/vostrel-ingest"
    cat >"$dir/settings.json" <<JSON
{
    "verify_checksum": $verify,
    "write_mhl": $mhl,
    "auto_eject": false,
    "report_directory": "$work/reports"
}
JSON
}
