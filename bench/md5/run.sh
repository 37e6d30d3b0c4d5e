#!/usr/bin/env bash
# bench/md5/run.sh BUILD_DIR: digests the same 1 GiB file with our MD5 (md5HexOfFile) and with
# `openssl md5`, checks that the digests agree and prints both throughputs, the ratio last.
set -euo pipefail
build=${1:?usage: bench/md5/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
ours=$build/bench/md5/bench_md5
[ -x "$ours" ] || { echo "missing $ours (build the bench target first)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

source "$root/bench/lib.sh"
data=$(bench_big_file)
size=$(stat -c %s "$data")
cat "$data" >/dev/null # into the page cache, so both sides read from memory

runs=3
read -r our_hex our_bytes our_seconds < <("$ours" "$data" "$runs")

their_seconds=
their_hex=
for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    hex=$(openssl md5 -r "$data" | cut -d' ' -f1)
    end=$(date +%s.%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    their_hex=$hex
    if [ -z "$their_seconds" ] || awk -v s="$seconds" -v t="$their_seconds" 'BEGIN { exit !(s < t) }'; then
        their_seconds=$seconds
    fi
done

if [ "$our_bytes" != "$size" ] || [ "$our_hex" != "$their_hex" ]; then
    echo "digests disagree: ours $our_hex ($our_bytes bytes), openssl $their_hex" >&2
    exit 1
fi
awk -v n="$size" -v ours="$our_seconds" -v theirs="$their_seconds" -v hex="$our_hex" -v runs="$runs" 'BEGIN {
    mine = n / 1048576 / ours; ref = n / 1048576 / theirs
    printf "digest  %s (both)\n", hex
    printf "ours    %8.1f MiB/s (md5HexOfFile, best of %d)\n", mine, runs
    printf "openssl %8.1f MiB/s (openssl md5, best of %d)\n", ref, runs
    printf "ratio %.2f (target >= 0.95)\n", mine / ref
    exit !(mine / ref >= 0.95)
}'
