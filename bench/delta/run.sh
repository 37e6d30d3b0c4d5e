#!/usr/bin/env bash
# bench/delta/run.sh BUILD_DIR: delta updates of a 1 GiB file. The file is incompressible; its new
# version has 1 % of its bytes changed in 100 scattered places and 16 MiB inserted in the middle.
# One repository (1.0.3 and 1.0.4 built by mosslark-release with --previous) is served by nginx
# twice: as it is, and with its delta lists answered 404, which is the same update without
# deltas. Figures, medians of $RUNS rounds (default 3), each round into a fresh copy of the
# installed 1.0.3:
#   delta_bytes    bytes nginx sent for the delta update / bytes of the new packed file  goal <= 0.05
#   delta_update   the delta update (durable) / the same update without deltas           goal <= 0.4
#   delta_vs_zstd  the delta update / `curl DELTA | zstd -d --patch-from OLD -o NEW;
#                  md5sum NEW; sync NEW`                                                  goal <= 1.1
#   delta_build    the builder's delta of the file (bench_delta_build) / `zstd --patch-from`
#                  at the same level and window, single file, one thread each              goal <= 1.2
# and the engine's peak resident memory while it applies the delta (goal <= 128 MiB). Reported
# beside them: delta_update_400mbit, the same two updates from a server that sends at most
# 50 MB/s (400 Mbit/s) per connection, one round each ($RUNS_400MBIT), where the transfer and not
# the two passes over the installed file and the result decides.
# Exits non-zero when a goal is missed.
set -euo pipefail
build=${1:?usage: bench/delta/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib.sh"
driver=$build/bench/update/bench_update
release=$build/tools/release/mosslark-release
builder=$build/bench/delta/bench_delta_build
for tool in "$driver" "$release" "$builder"; do
    [ -x "$tool" ] || { echo "missing $tool (build the project first)" >&2; exit 1; }
done
for cmd in nginx curl zstd md5sum python3 sync; do
    command -v "$cmd" >/dev/null || { echo "$cmd is not installed (scripts/setup installs it)" >&2; exit 1; }
done
runs=${RUNS:-3}
level=3

data=$root/build/bench-data/delta
mkdir -p "$data"
old_file=$(bench_big_file)

# --- the trees and the repository (kept between runs) --------------------------------------
if [ ! -f "$data/www/mosslark_beta/version" ]; then
    rm -rf "$data/tree-old" "$data/tree-new" "$data/www"
    mkdir -p "$data/tree-old/bin" "$data/tree-new/bin"
    cp "$old_file" "$data/tree-old/bin/big.dat"
    echo "creating the new version of the 1 GiB file" >&2
    python3 - "$old_file" "$data/tree-new/bin/big.dat" <<'PYEOF'
import random, sys
source, target = sys.argv[1], sys.argv[2]
rng = random.Random(20270102)
data = bytearray(open(source, "rb").read())
size = len(data)
# 100 runs of new bytes at scattered places, 1 % of the file together.
run = size // 100 // 100
for i in range(100):
    at = i * (size // 100) + rng.randrange(size // 100 - run)
    data[at:at + run] = rng.randbytes(run)
# 16 MiB inserted in the middle.
middle = size // 2
with open(target, "wb") as out:
    out.write(data[:middle])
    out.write(rng.randbytes(16 << 20))
    out.write(data[middle:])
PYEOF
    echo "building the repository" >&2
    "$release" --version 1.0.3 --tree "$data/tree-old" --out "$data/www" >/dev/null 2>"$data/release.log"
    "$release" --version 1.0.4 --tree "$data/tree-new" --previous "1.0.3=$data/tree-old" --out "$data/www" \
        >"$data/release-1.0.4.log" 2>>"$data/release.log"
fi
new_file=$data/tree-new/bin/big.dat
channel=$data/www/mosslark_beta
delta_line=$(cat "$channel/coredownload/1.0.4/list/delta_1.0.3.p")
IFS=, read -r _ delta_md5 delta_size _ _ new_md5 _ <<<"$delta_line"
delta_path=coredownload/delta/$delta_md5,$delta_size.zst
packed_size=$(sed -n 's/^bin\/big.dat.gz,[0-9a-f]*,\([0-9]*\)$/\1/p' "$channel/coredownload/1.0.4/list/patch_1.0.3.p")
[ -n "$packed_size" ] || { echo "the patch list names no bin/big.dat.gz" >&2; exit 1; }

# --- nginx: the repository with deltas (/d/) and without them (/n/) -------------------------
work=$(mktemp -d "$data/run.XXXXXX")
cleanup() {
    bench_stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
bench_start_nginx "$work/nginx" "log_format sent '\$body_bytes_sent \$uri'; access_log $work/access.log sent;" \
    "location /d/ { alias $data/www/; }
    location ~ ^/n/.*/list/delta_ { return 404; }
    location /n/ { alias $data/www/; }
    location /ld/ { alias $data/www/; limit_rate 50m; }
    location ~ ^/ln/.*/list/delta_ { return 404; }
    location /ln/ { alias $data/www/; limit_rate 50m; }"
port=$bench_port
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "delta: $delta_size bytes for a packed file of $packed_size bytes"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { echo "$1" | awk -v n="$2" '{ for (i = 1; i < NF; i++) if ($i == n) print $(i + 1) }'; }

# A fresh installation of 1.0.3 in DIR, on the disk before anything is timed.
installed_old() { # dir
    mkdir -p "$1/bin"
    cp "$old_file" "$1/bin/big.dat"
    printf 'ver=1.0.3' >"$1/version.txt"
    sync
}
check_new() { # label file
    [ "$(md5sum <"$2" | cut -c1-32)" = "$new_md5" ] || { echo "$1: $2 is not the new file" >&2; exit 1; }
}
# One timed update by the engine of DIR from BASE; sets `wall` and `line`.
ours() { # label base dir
    local t0
    t0=$(now)
    line=$("$driver" update "$3" "$2" 1) || { echo "$1: the engine failed: $line" >&2; exit 1; }
    wall=$(elapsed "$t0")
    check_new "$1" "$3/bin/big.dat"
}

cat "$channel/coredownload/update/bin/"* "$channel/$delta_path" >/dev/null # page cache, all sides alike
t_delta=() t_full=() t_zstd=() t_build=() t_zbuild=()
hwm_max=0
sent_max=0
for ((r = 1; r <= runs; r++)); do
    installed_old "$work/delta-$r"
    : >"$work/access.log"
    ours delta_update "http://127.0.0.1:$port/d" "$work/delta-$r"
    t_delta+=("$wall")
    grep -q "delta applied:" "$work/delta-$r/auto_update_log.txt" ||
        { echo "delta_update: the update did not apply the delta" >&2; exit 1; }
    sent=$(awk '{ s += $1 } END { print s + 0 }' "$work/access.log")
    ((sent > sent_max)) && sent_max=$sent
    hwm=$(field "$line" hwm_kib)
    ((hwm > hwm_max)) && hwm_max=$hwm
    echo "round $r: delta update ${wall}s, $sent bytes sent ($line)"
    rm -rf "$work/delta-$r"

    installed_old "$work/full-$r"
    ours delta_update "http://127.0.0.1:$port/n" "$work/full-$r"
    t_full+=("$wall")
    echo "round $r: update without deltas ${wall}s ($line)"
    rm -rf "$work/full-$r"

    installed_old "$work/zstd-$r"
    t0=$(now)
    curl -sf "http://127.0.0.1:$port/d/mosslark_beta/$delta_path" |
        zstd -q -d --long=31 --patch-from="$work/zstd-$r/bin/big.dat" -o "$work/zstd-$r/big.new"
    md5sum "$work/zstd-$r/big.new" >/dev/null
    sync "$work/zstd-$r/big.new"
    t_zstd+=("$(elapsed "$t0")")
    check_new delta_vs_zstd "$work/zstd-$r/big.new"
    echo "round $r: curl | zstd --patch-from ${t_zstd[-1]}s"
    rm -rf "$work/zstd-$r"

    bline=$("$builder" "$old_file" "$new_file" "$work/ours.zst" "$level")
    t_build+=("$(field "$bline" seconds)")
    wlog=$(field "$bline" window_log)
    t0=$(now)
    zstd -q -f -T1 "-$level" --long="$wlog" --patch-from="$old_file" "$new_file" -o "$work/zstd.zst"
    t_zbuild+=("$(elapsed "$t0")")
    echo "round $r: delta build ours ${t_build[-1]}s ($(stat -c %s "$work/ours.zst") bytes)," \
        "zstd ${t_zbuild[-1]}s ($(stat -c %s "$work/zstd.zst") bytes)"
    rm -f "$work/ours.zst" "$work/zstd.zst"
done

# --- the same over 400 Mbit/s --------------------------------------------------------------
t_ldelta=() t_lfull=()
for ((r = 1; r <= ${RUNS_400MBIT:-1}; r++)); do
    installed_old "$work/ldelta-$r"
    ours delta_update_400mbit "http://127.0.0.1:$port/ld" "$work/ldelta-$r"
    t_ldelta+=("$wall")
    echo "400 Mbit/s round $r: delta update ${wall}s ($line)"
    rm -rf "$work/ldelta-$r"
    installed_old "$work/lfull-$r"
    ours delta_update_400mbit "http://127.0.0.1:$port/ln" "$work/lfull-$r"
    t_lfull+=("$wall")
    echo "400 Mbit/s round $r: update without deltas ${wall}s ($line)"
    rm -rf "$work/lfull-$r"
done

m_delta=$(median "${t_delta[@]}") m_full=$(median "${t_full[@]}") m_zstd=$(median "${t_zstd[@]}")
m_build=$(median "${t_build[@]}") m_zbuild=$(median "${t_zbuild[@]}")
m_ldelta=$(median "${t_ldelta[@]}") m_lfull=$(median "${t_lfull[@]}")
echo "machine load after the rounds: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "delta update ${m_delta}s, without deltas ${m_full}s, curl | zstd ${m_zstd}s;" \
    "delta build ours ${m_build}s, zstd ${m_zbuild}s (medians of $runs)"
awk -v sent="$sent_max" -v packed="$packed_size" -v d="$m_delta" -v f="$m_full" -v z="$m_zstd" \
    -v b="$m_build" -v zb="$m_zbuild" -v hwm="$hwm_max" -v ld="$m_ldelta" -v lf="$m_lfull" 'BEGIN {
    fail = 0
    if (sent / packed > 0.05) { print "missed: delta_bytes goal <= 0.05"; fail = 1 }
    if (d / f > 0.4) { print "missed: delta_update goal <= 0.4"; fail = 1 }
    if (d / z > 1.1) { print "missed: delta_vs_zstd goal <= 1.1"; fail = 1 }
    if (b / zb > 1.2) { print "missed: delta_build goal <= 1.2"; fail = 1 }
    if (hwm / 1024 > 128) { print "missed: peak resident memory goal <= 128 MiB"; fail = 1 }
    printf "peak resident memory while applying the delta: %.1f MiB (target <= 128)\n", hwm / 1024
    printf "ratio delta_bytes %.4f\n", sent / packed
    printf "ratio delta_update %.3f\n", d / f
    printf "ratio delta_vs_zstd %.3f\n", d / z
    printf "ratio delta_build %.3f\n", b / zb
    printf "ratio delta_update_400mbit %.3f\n", ld / lf
    exit fail
}'
