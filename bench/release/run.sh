#!/usr/bin/env bash
# bench/release/run.sh BUILD_DIR: mosslark-release building a repository from a tree of one 1 GiB
# file (compressible text, random and sparse bytes in turns) and 5000 files of 4-64 KiB, against
# a peer in the same run: files of 8 MiB or more through `pigz -6 -n`, the others through
# `xargs -P $(nproc) gzip -6 -n`, and `md5sum` of every output. Both read the tree from the page
# cache and write into the same folder; old output is removed outside the timed part. Wall times
# are the median of $RUNS rounds (default 3, ours and the peer in turns); the repository is
# verified with --check afterwards. The last line is `ratio release VALUE` (ours / peer); above
# the goal of 0.7 it prints "missed: release goal <= 0.7" and exits non-zero.
set -euo pipefail
build=${1:?usage: bench/release/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
ours=$build/tools/release/mosslark-release
[ -x "$ours" ] || { echo "missing $ours (build the mosslark-release target first)" >&2; exit 1; }
for tool in gzip pigz md5sum python3 xargs; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
runs=${RUNS:-3}

# --- data: created once, reused when complete ----------------------------------------------
data_dir=$root/build/bench-data
tree=$data_dir/release-tree-1GiB-5000
if [ ! -f "$tree.complete" ]; then
    echo "creating the tree $tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    python3 - "$tree" <<'PYEOF'
import os, random, sys
folder = sys.argv[1]
rng = random.Random(20261222)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11))) for _ in range(3000)]
lines, size = [], 0
while size < (4 << 20):
    line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + "\n"
    lines.append(line)
    size += len(line)
text = "".join(lines).encode()
# Bytes >= 80 become 0: about two thirds zeros at random places, like code and tables.
sparse_table = bytes(b if b < 80 else 0 for b in range(256))

def content(kind, n):
    if kind == "text":
        parts, have = [], 0
        while have < n:
            start = rng.randrange(0, len(text) - 65536)
            piece = text[start:start + min(n - have, rng.randint(4096, 65536))]
            parts.append(piece)
            have += len(piece)
        return b"".join(parts)[:n]
    data = rng.randbytes(n)
    return data if kind == "random" else data.translate(sparse_table)

kinds, weights = ["text", "random", "sparse"], [4, 4, 2]
os.makedirs(os.path.join(folder, "data"), exist_ok=True)
with open(os.path.join(folder, "data", "archive.pak"), "wb") as f:
    left = 1 << 30
    while left > 0:
        n = min(left, rng.randint(1 << 20, 8 << 20))
        f.write(content(rng.choices(kinds, weights)[0], n))
        left -= n
folders = ["bin", "data/textures", "data/models", "data/sounds", "docs", "lib", "lib/plugins",
           "locale/en", "locale/zh", "scripts", "shaders", "ui", "ui/skins", "config"]
for i in range(5000):
    kind = rng.choices(kinds, weights)[0]
    path = os.path.join(folder, rng.choice(folders), "file%04d.%s" % (i, {"text": "txt", "random": "bin", "sparse": "dat"}[kind]))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content(kind, rng.randint(4096, 65536)))
PYEOF
    touch "$tree.complete"
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "tree: $files files, $bytes bytes, $(nproc) cores"
find "$tree" -type f -print0 | xargs -0 cat >/dev/null # into the page cache for both sides

work=$(mktemp -d "$root/build/bench-release-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The peer: the large files one after another through pigz (all cores each), then the small ones
# on all cores in batches, each batch hashing its outputs with one md5sum. File names in the tree
# are unique, so the outputs share one folder.
peer() {
    local out=$1
    while IFS= read -r -d '' f; do
        pigz -6 -n -c "$f" >"$out/${f##*/}.gz"
        md5sum "$out/${f##*/}.gz" >/dev/null
    done < <(find "$tree" -type f -size +8388607c -print0)
    find "$tree" -type f -size -8388608c -print0 |
        xargs -0 -P "$(nproc)" -n 100 sh -c 'd=$0
            for f; do gzip -6 -n -c "$f" >"$d/${f##*/}.gz"; done
            for f; do printf "%s\0" "$d/${f##*/}.gz"; done | xargs -0 md5sum >/dev/null' "$out"
}

times_ours=()
times_peer=()
for ((run = 1; run <= runs; run++)); do
    rm -rf "$work/www"
    sync
    start=$(now)
    "$ours" --version 1.0.0 --tree "$tree" --out "$work/www" >"$work/ours.log" 2>&1 || {
        cat "$work/ours.log" >&2
        exit 1
    }
    t=$(elapsed "$start")
    echo "round $run: mosslark-release $t s"
    times_ours+=("$t")

    rm -rf "$work/ref"
    mkdir -p "$work/ref"
    sync
    start=$(now)
    peer "$work/ref"
    t=$(elapsed "$start")
    echo "round $run: pigz / gzip peer $t s"
    times_peer+=("$t")
done
tail -n 3 "$work/ours.log"
"$ours" --check "$work/www" | tail -n 1

ours_median=$(median "${times_ours[@]}")
peer_median=$(median "${times_peer[@]}")
echo "mosslark-release (median of $runs): $ours_median s"
echo "pigz -6 -n for files >= 8 MiB, xargs -P $(nproc) gzip -6 -n for the rest, md5sum (median of $runs): $peer_median s"
ratio=$(awk -v a="$ours_median" -v b="$peer_median" 'BEGIN { printf "%.3f", a / b }')
echo "ratio release $ratio"
if awk -v r="$ratio" 'BEGIN { exit !(r > 0.7) }'; then
    echo "missed: release goal <= 0.7"
    exit 1
fi
