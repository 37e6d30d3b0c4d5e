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

# Five rounds, each running every figure's driver and then awk, one after the other, so that a
# busy spell of the machine falls on both sides alike; the fastest run of each figure counts.
faster() { # line best column: the line whose column-th field is the smaller
    if [ -z "$2" ] || awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[k] < y[k]) }'; then
        echo "$1"
    else
        echo "$2"
    fi
}
start_once() { # entries [host length]
    rm -rf "$work/w"
    "$driver" start "$data/list-$1" "$work/w" ${2:+"$2"}
}
awk_once() {
    local t0 t1
    t0=$(date +%s.%N)
    awk -F, '{ h[$1] = $0 } END { print length(h) }' "$data/list-600000" >/dev/null
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
small="" large="" longhost="" reference=""
for _ in 1 2 3 4 5; do
    small=$(faster "$(start_once 60000)" "$small" 4)
    large=$(faster "$(start_once 600000)" "$large" 4)
    longhost=$(faster "$(start_once 600000 2000)" "$longhost" 4)
    reference=$(faster "$(awk_once)" "$reference" 1)
done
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
    if (perEntry > 512) { print "missed: memory per entry goal <= 512"; fail = 1 }
    printf "the same below a 2,000-character host: %.0f bytes per entry (target <= 512)\n", perEntryLongHost
    if (perEntryLongHost > 512) { print "missed: memory per entry below a long host goal <= 512"; fail = 1 }
    printf "time growth 60,000 -> 600,000 entries: %.2fx (target <= 11)\n", growth
    if (growth > 11) { print "missed: time growth goal <= 11"; fail = 1 }
    printf "600,000 entries against awk: %.3fs / %.3fs = %.2fx (target <= 0.8)\n", b[4], ref, b[4] / ref
    if (b[4] > 0.8 * ref) { print "missed: planning 600,000 entries against awk goal <= 0.8"; fail = 1 }
    printf "ratio planning_600k_awk %.3f\n", b[4] / ref
    exit fail
}'
