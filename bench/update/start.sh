#!/usr/bin/env bash
# bench/update/start.sh BUILD_DIR: planning plus the batch start of an update list just under
# the 64 MiB cap (600,000 entries) and of one of 60,000, against an empty cache, until the first
# unit's transfer begins; next to `awk` reading the large list into a hash of its names. The
# large list is planned a second time below a host of 2,000 characters (a "FullUpdatePackUrl"
# with a long path), whose memory per entry must be the same. Prints the figures last and fails
# when a target is missed.
set -euo pipefail
build=${1:?usage: bench/update/start.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
driver=$build/bench/update/bench_update
[ -x "$driver" ] || { echo "missing $driver (build the project first)" >&2; exit 1; }

data=$root/build/bench-data/update
mkdir -p "$data"
# Lines of about 110 bytes, as a large product's list has them, sorted by name, 60 to a folder.
for n in 60000 600000; do
    [ -f "$data/list-$n" ] && continue
    python3 - "$data/list-$n" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path + ".part", "w") as f:
    for i in range(n):
        area = i // 60
        f.write("data/textures/region%02d/area%04d/tile_%07d_albedo_highres_v2.dds.gz,%032x,%d\n"
                % (area % 40, area, i, (i * 2654435761) % (1 << 128), 4096 + (i * 7919) % 900000))
PY
    mv "$data/list-$n.part" "$data/list-$n"
done
size=$(stat -c %s "$data/list-600000")
[ "$size" -lt $((64 << 20)) ] || { echo "the large list is not below the 64 MiB cap" >&2; exit 1; }

work=$(mktemp -d "$data/start.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat "$data/list-60000" "$data/list-600000" >/dev/null # page cache, both sides alike

# The fastest of three runs of each, so that a busy machine disturbs the figures least.
best_start() { # entries [host length]
    local n=$1 best="" line
    for _ in 1 2 3; do
        rm -rf "$work/w"
        line=$("$driver" start "$data/list-$n" "$work/w" ${2:+"$2"})
        if [ -z "$best" ] || awk -v a="$line" -v b="$best" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[4] < y[4]) }'; then
            best=$line
        fi
    done
    echo "$best"
}
best_awk() {
    local best="" t0 t1 t
    for _ in 1 2 3; do
        t0=$(date +%s.%N)
        awk -F, '{ h[$1] = $0 } END { print length(h) }' "$data/list-600000" >/dev/null
        t1=$(date +%s.%N)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

small=$(best_start 60000)
large=$(best_start 600000)
longhost=$(best_start 600000 2000)
reference=$(best_awk)
echo "start 60,000 entries:  $small"
echo "start 600,000 entries: $large"
echo "start 600,000 entries below a 2,000-character host: $longhost"
echo "awk over the 600,000-entry list: ${reference}s"
awk -v s="$small" -v l="$large" -v h="$longhost" -v ref="$reference" 'BEGIN {
    split(s, a, " "); split(l, b, " "); split(h, c, " ")
    perEntry = (b[8] - b[6]) * 1024 / b[2]
    perEntryLongHost = (c[8] - c[6]) * 1024 / c[2]
    growth = b[4] / a[4]
    fail = 0
    printf "peak resident memory above the idle engine, 600,000 entries: %.0f bytes per entry (target <= 512)\n", perEntry
    if (perEntry > 512) fail = 1
    printf "the same below a 2,000-character host: %.0f bytes per entry (target <= 512)\n", perEntryLongHost
    if (perEntryLongHost > 512) fail = 1
    printf "time growth 60,000 -> 600,000 entries: %.2fx (target <= 11)\n", growth
    if (growth > 11) fail = 1
    printf "600,000 entries against awk: %.3fs / %.3fs = %.2fx (target <= 0.8)\n", b[4], ref, b[4] / ref
    if (b[4] > 0.8 * ref) fail = 1
    exit fail
}'
