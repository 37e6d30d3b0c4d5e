#!/usr/bin/env bash
# bench/download/run.sh BUILD_DIR: the Downloader against nginx on loopback, each case next to
# curl fetching the same URLs in the same run:
#   1. one 1 GiB file as one batch vs `curl -s -o` (targets: wall <= 1.1x, CPU <= 1.5x);
#   2. 2000 files of 4 KiB as one batch vs one `curl -K` process (target: wall <= 1.5x).
# Wall and CPU (user + system, all threads) come from /usr/bin/time for both sides; best of
# $runs. Every downloaded file is compared with its source. The ratios are printed last.
set -euo pipefail
build=$(cd "${1:?usage: bench/download/run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
ours=$build/bench/download/bench_download
[ -x "$ours" ] || { echo "missing $ours (build the bench target first)" >&2; exit 1; }
for tool in nginx curl /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
runs=${RUNS:-3}

# --- data: reused when present -------------------------------------------------------------
source "$root/bench/lib.sh"
data_dir=$bench_data_dir
big=$(bench_big_file)
small_dir=$data_dir/download-4KiB
count=2000
if [ "$(find "$small_dir" -name '*.bin' 2>/dev/null | wc -l)" != "$count" ]; then
    echo "creating $count files of 4 KiB in $small_dir"
    rm -rf "$small_dir"
    mkdir -p "$small_dir"
    python3 - "$small_dir" "$count" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(4096)
for i in range(count):
    with open(os.path.join(folder, "f%04d.bin" % i), "wb") as f:
        f.write(rng.randbytes(4096))
EOF
fi
cat "$big" "$small_dir"/*.bin >/dev/null # into the page cache: both sides serve from memory

# --- nginx on a free loopback port, logging the connection of every request ----------------
work=$(mktemp -d /tmp/mosslark-bench-download-XXXXXX)
cleanup() {
    bench_stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
log_config="log_format conn '\$connection \"\$request\" \$status \$body_bytes_sent \"\$http_range\"';
  access_log $work/access.log conn;"
bench_start_nginx "$work" "$log_config" "root $data_dir;"
port=$bench_port
base=http://127.0.0.1:$port
cd "$work" # the Downloader's update log goes to the current directory

# measure NAME COMMAND...: runs the command under /usr/bin/time; sets wall and cpu (seconds)
measure() {
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/out.txt"
    read -r wall user system <"$work/time"
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
}
# best CURRENT BEST: the smaller of two numbers
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# --- 1. one 1 GiB file ---------------------------------------------------------------------
echo "$base/md5-1GiB.bin" >"$work/big.list"
our_wall= our_cpu= their_wall= their_cpu= posted=
for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out"
    measure "$ours" "$work/big.list" "$work/out"
    our_wall=$(best "$wall" "$our_wall")
    our_cpu=$(best "$cpu" "$our_cpu")
    posted=$(awk '{ print $8 }' "$work/out.txt")
    cmp -s "$big" "$work/out/md5-1GiB.bin" || { echo "batch download of the 1 GiB file differs" >&2; exit 1; }
    rm -rf "$work/out" && mkdir "$work/out"
    measure curl -s -o "$work/out/md5-1GiB.bin" "$base/md5-1GiB.bin"
    their_wall=$(best "$wall" "$their_wall")
    their_cpu=$(best "$cpu" "$their_cpu")
    cmp -s "$big" "$work/out/md5-1GiB.bin" || { echo "curl download of the 1 GiB file differs" >&2; exit 1; }
done
rm -rf "$work/out"
big_wall=$(awk -v a="$our_wall" -v b="$their_wall" 'BEGIN { printf "%.2f", a / b }')
big_cpu=$(awk -v a="$our_cpu" -v b="$their_cpu" 'BEGIN { printf "%.2f", a / b }')
echo "1 GiB   batch   wall ${our_wall}s cpu ${our_cpu}s, tasks posted $posted"
echo "1 GiB   curl -o wall ${their_wall}s cpu ${their_cpu}s"

# --- 2. 2000 files of 4 KiB ----------------------------------------------------------------
: >"$work/small.list"
: >"$work/small.curl"
for f in "$small_dir"/*.bin; do
    name=$(basename "$f")
    echo "$base/download-4KiB/$name" >>"$work/small.list"
    printf 'url = "%s"\noutput = "%s"\n' "$base/download-4KiB/$name" "$work/out/$name" >>"$work/small.curl"
done
our_small= their_small= connections=
for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out"
    before=$(wc -l <"$work/access.log")
    measure "$ours" "$work/small.list" "$work/out"
    our_small=$(best "$wall" "$our_small")
    connections=$(tail -n +"$((before + 1))" "$work/access.log" | awk '{ print $1 }' | sort -u | wc -l)
    diff -rq "$small_dir" "$work/out" >/dev/null || { echo "batch download of the small files differs" >&2; exit 1; }
    rm -rf "$work/out" && mkdir "$work/out"
    measure curl -s -K "$work/small.curl"
    their_small=$(best "$wall" "$their_small")
    diff -rq "$small_dir" "$work/out" >/dev/null || { echo "curl download of the small files differs" >&2; exit 1; }
done
small_wall=$(awk -v a="$our_small" -v b="$their_small" 'BEGIN { printf "%.2f", a / b }')
echo "2000x4K batch   wall ${our_small}s over $connections connection(s) (probe included)"
echo "2000x4K curl -K wall ${their_small}s"

echo "ratio 1GiB wall $big_wall (<= 1.1), 1GiB cpu $big_cpu (<= 1.5), 2000x4KiB wall $small_wall (<= 1.5)"
awk -v a="$big_wall" -v b="$big_cpu" -v c="$small_wall" 'BEGIN { exit !(a <= 1.1 && b <= 1.5 && c <= 1.5) }'
