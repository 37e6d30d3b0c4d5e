#!/usr/bin/env bash
# bench/release/run.sh BUILD_DIR: mosslark-release building a repository from a 1 GiB tree of
# mixed files (compressible text, random bytes, sparse binaries; several hundred files from
# 100 bytes to 48 MiB in nested folders) against the reference in the same run: a plain
# sequential loop of `gzip -6 -c FILE > OUT; md5sum OUT` over the same files. Both read the tree
# from the page cache and write their output into the same folder. Wall times are the best of
# $RUNS (default 1: the reference alone takes over a minute); the repository is verified with
# --check afterwards. The ratio (ours / reference, target <= 1.0) is printed last.
set -euo pipefail
build=${1:?usage: bench/release/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
ours=$build/tools/release/mosslark-release
[ -x "$ours" ] || { echo "missing $ours (build the mosslark-release target first)" >&2; exit 1; }
for tool in gzip md5sum python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
runs=${RUNS:-1}

# --- data: created once, reused when complete ----------------------------------------------
data_dir=$root/build/bench-data
tree=$data_dir/release-tree-1GiB
if [ ! -f "$tree.complete" ]; then
    echo "creating the 1 GiB tree $tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    python3 - "$tree" <<'PYEOF'
import math, os, random, sys
folder = sys.argv[1]
total = 1 << 30
rng = random.Random(20260101)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11))) for _ in range(3000)]
lines = []
size = 0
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

sizes = [rng.randint(100, 16384) for _ in range(150)]
while sum(sizes) < total:
    sizes.append(int(math.exp(rng.uniform(math.log(16384), math.log(48 << 20)))))
sizes[-1] -= sum(sizes) - total
folders = ["bin", "data", "data/textures", "data/models", "data/sounds", "docs", "lib", "lib/plugins",
           "locale/en", "locale/zh", "scripts", "shaders", "ui", "ui/skins", "config"]
for i, n in enumerate(sizes):
    kind = rng.choices(["text", "random", "sparse"], [4, 4, 2])[0]
    path = os.path.join(folder, rng.choice(folders), "file%04d.%s" % (i, {"text": "txt", "random": "bin", "sparse": "dat"}[kind]))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content(kind, n))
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
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }
best_ours=
best_ref=
for ((run = 1; run <= runs; run++)); do
    rm -rf "$work/www"
    start=$(now)
    "$ours" --version 1.0.0 --tree "$tree" --out "$work/www" >"$work/ours.log" 2>&1 || {
        cat "$work/ours.log" >&2
        exit 1
    }
    t=$(elapsed "$start")
    echo "run $run: mosslark-release $t s"
    best_ours=$(smaller "$t" "$best_ours")

    rm -rf "$work/ref"
    mkdir -p "$work/ref"
    start=$(now)
    i=0
    while IFS= read -r -d '' f; do
        gzip -6 -c "$f" >"$work/ref/$i.gz"
        md5sum "$work/ref/$i.gz" >/dev/null
        i=$((i + 1))
    done < <(find "$tree" -type f -print0)
    t=$(elapsed "$start")
    echo "run $run: gzip -6 + md5sum loop $t s"
    best_ref=$(smaller "$t" "$best_ref")
done
tail -n 3 "$work/ours.log"
"$ours" --check "$work/www" | tail -n 1

echo "mosslark-release (best of $runs): $best_ours s"
echo "gzip -6 + md5sum, sequential (best of $runs): $best_ref s"
awk -v a="$best_ours" -v b="$best_ref" 'BEGIN { printf "ratio (ours / reference): %.3f (target <= 1.0)\n", a / b }'
