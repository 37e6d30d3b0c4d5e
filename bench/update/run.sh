#!/usr/bin/env bash
# bench/update/run.sh BUILD_DIR: end-to-end updates by the engine against nginx, each next to a
# reference shell pipeline doing the same job (one `curl -K` over a reused connection, one
# `md5sum -c`, `gzip -dc` of each file into place), for (a) one 1 GiB file and (b) 5000 files of
# 4-64 KiB; the engine's peak resident memory during (a); and planning a 100,000-entry list
# against a 10,000-entry one; then (start.sh) planning plus the batch start of a list near the
# 64 MiB cap against awk over the same list, whose figures are printed last.
set -euo pipefail
build=${1:?usage: bench/update/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib.sh"
driver=$build/bench/update/bench_update
release=$build/tools/release/mosslark-release
for tool in "$driver" "$release"; do
    [ -x "$tool" ] || { echo "missing $tool (build the project first)" >&2; exit 1; }
done
for cmd in nginx curl md5sum gzip openssl python3; do
    command -v "$cmd" >/dev/null || { echo "$cmd is not installed" >&2; exit 1; }
done

data=$root/build/bench-data/update
mkdir -p "$data"

# --- the two repositories (kept between runs) ---------------------------------------------
if [ ! -f "$data/www-a/mosslark_beta/version" ]; then
    rm -rf "$data/tree-a" "$data/www-a"
    mkdir -p "$data/tree-a/bin"
    cp "$(bench_big_file)" "$data/tree-a/bin/big.dat"
    echo "building repository (a)" >&2
    "$release" --version 1.0.1 --tree "$data/tree-a" --out "$data/www-a" >/dev/null 2>"$data/release-a.log"
fi
if [ ! -f "$data/www-b/mosslark_beta/version" ]; then
    rm -rf "$data/tree-b" "$data/www-b"
    # 5000 files of 4-64 KiB, half of each random and half text, so packing and unpacking do work.
    python3 - "$data/tree-b" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(5000)
for i in range(5000):
    size = rng.randint(4096, 65536)
    path = os.path.join(root, "data%02d" % (i % 50), "sub%d" % (i % 7), "file%04d.bin" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = (("line %d of file %d\n" % (i, i)) * (size // 32 + 1)).encode()[: size // 2]
    with open(path, "wb") as f:
        f.write(rng.randbytes(size - len(text)) + text)
EOF
    echo "building repository (b)" >&2
    "$release" --version 1.0.1 --tree "$data/tree-b" --out "$data/www-b" >/dev/null 2>"$data/release-b.log"
fi

# --- nginx on a free loopback port --------------------------------------------------------
work=$(mktemp -d "$data/run.XXXXXX")
cleanup() {
    bench_stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
bench_start_nginx "$work/nginx" "access_log off;" "location /a/ { alias $data/www-a/; }
    location /b/ { alias $data/www-b/; }"
port=$bench_port

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The reference: what a careful shell script does for the same update, from the same server.
reference() { # base install_dir
    local base=$1 dir=$2
    local list="$dir.list" cfg="$dir.curl" sums="$dir.md5"
    mkdir -p "$dir/caches"
    curl -sf -o /dev/null "$base/mosslark_beta/version?dt=$(date +%Y%m%d%H%M%S)"
    local version
    version=$(curl -sf "$base/mosslark_beta/version" | sed -n 's:.*<UpdateVersion>\(.*\)</UpdateVersion>.*:\1:p')
    curl -sf -o "$list" "$base/mosslark_beta/coredownload/$version/list/full.p"
    awk -F, -v base="$base" -v dir="$dir/caches" '{
        printf "url = \"%s/mosslark_beta/coredownload/update/%s,%s,%s.p\"\noutput = \"%s/%s\"\n", base, $1, $2, $3, dir, $1
    }' "$list" >"$cfg"
    awk -F, -v dir="$dir/caches" '{ printf "%s  %s/%s\n", $2, dir, $1 }' "$list" >"$sums"
    curl -sf --create-dirs -K "$cfg"
    md5sum -c --quiet "$sums"
    awk -F, '{ print $1 }' "$list" | while IFS= read -r name; do
        local target=$dir/${name%.*}
        mkdir -p "${target%/*}"
        gzip -dc <"$dir/caches/$name" >"$target"
    done
    printf 'ver=%s' "$version" >"$dir/version.txt"
    rm -rf "$dir/caches"
}

# Compares an installation with its tree (the release adds "deletefile.list", the update
# "version.txt" and the engine its log).
same_tree() { # tree dir
    diff -r -q -x version.txt -x deletefile.list -x auto_update_log.txt "$1" "$2" >&2
}

run_pair() { # label repo-letter tree
    local label=$1 letter=$2 tree=$3
    local base="http://127.0.0.1:$port/$letter" ours="$work/ours-$letter" theirs="$work/theirs-$letter"
    mkdir -p "$ours" "$theirs"
    sync
    local t0 t1
    t0=$(now)
    local line
    line=$("$driver" update "$ours" "$base")
    t1=$(now)
    local our_wall
    our_wall=$(elapsed "$t0" "$t1")
    same_tree "$tree" "$ours" || { echo "$label: engine installation differs from the tree" >&2; exit 1; }
    sync
    t0=$(now)
    reference "$base" "$theirs"
    t1=$(now)
    local their_wall
    their_wall=$(elapsed "$t0" "$t1")
    same_tree "$tree" "$theirs" || { echo "$label: reference installation differs from the tree" >&2; exit 1; }
    echo "$label engine    ${our_wall}s  ($line)"
    echo "$label reference ${their_wall}s"
    eval "wall_ours_$letter=$our_wall wall_ref_$letter=$their_wall line_$letter=\"\$line\""
    rm -rf "$ours" "$theirs"
}

cat "$data/www-a/mosslark_beta/coredownload/update/bin/"* >/dev/null # page cache, both sides alike
run_pair "(a) 1 GiB file   " a "$data/tree-a"
find "$data/www-b" -type f -exec cat {} + >/dev/null
run_pair "(b) 5000 files   " b "$data/tree-b"

# --- planning: 100,000 entries against 10,000, empty cache ---------------------------------
python3 - "$work" <<'EOF'
import sys
for n in (10000, 100000):
    with open("%s/list-%d" % (sys.argv[1], n), "w") as f:
        for i in range(n):
            f.write("data%03d/sub%d/file%06d.bin.gz,%032x,%d\n" % (i % 100, i % 7, i, i * 7919, 4096 + i % 60000))
EOF
plan() { "$driver" plan "$work/list-$1" "$work/plan-$1" | awk '{ print $4 }'; }
plan_small=$(plan 10000)
plan_large=$(plan 100000)
echo "planning 10,000 entries  ${plan_small}s"
echo "planning 100,000 entries ${plan_large}s"

rc=0
hwm_a=$(echo "$line_a" | awk '{ for (i = 1; i < NF; i++) if ($i == "hwm_kib") print $(i + 1) }')
awk -v oa="$wall_ours_a" -v ra="$wall_ref_a" -v ob="$wall_ours_b" -v rb="$wall_ref_b" -v hwm="$hwm_a" \
    -v ps="$plan_small" -v pl="$plan_large" 'BEGIN {
    fail = 0
    printf "peak resident memory while updating (a): %.1f MiB (target <= 64)\n", hwm / 1024
    if (hwm / 1024 > 64) fail = 1
    printf "ratio planning 100k/10k %.2fx (target <= 12)\n", pl / ps
    if (pl / ps > 12) fail = 1
    printf "ratio (a) engine/reference %.2fx (target <= 1.0)\n", oa / ra
    if (oa / ra > 1.0) fail = 1
    printf "ratio (b) engine/reference %.2fx (target <= 1.0)\n", ob / rb
    if (ob / rb > 1.0) fail = 1
    exit fail
}' || rc=1
# Planning plus the batch start of a list near the cap: its figures come last.
bash "$root/bench/update/start.sh" "$build" || rc=1
exit $rc
