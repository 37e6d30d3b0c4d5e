#!/usr/bin/env bash
# bench/update/run.sh BUILD_DIR: durable end-to-end updates by the engine (bench_update) against
# nginx on loopback, each side by side with a peer doing the same job in the same run:
#   update_1gib        repository (a), one 1 GiB file, against the pipe
#                      `{ curl -s URL | tee /dev/fd/3 | pigz -dc >out; } 3> >(md5sum >m)`, then
#                      `wait` for md5sum and `sync out`                                 goal <= 0.75
#   update_5000        repository (b), 5000 files of 4-64 KiB, ours with 8 connections, against
#                      `curl --parallel --parallel-max 8`, `md5sum -c`, `xargs -P 8 gzip -d`
#                      into place and one `sync -f`                                         goal <= 0.7
#   update_5000_1conn  the same with 1 connection against the same peer               reported only
#   update_5000_rtt    repository (b) behind delay_proxy.py (20 ms per round trip), ours with
#                      8 connections against ours with 1                                   goal <= 0.2
# plus apply_stall, the longest time the engine's event loop did not turn while it installed
# (a) or (b) with 8 connections, the worst of the rounds (<= 0.1 s), the engine's peak resident
# memory while updating (a) (<= 64 MiB) and planning a
# 100,000-entry list against a 10,000-entry one (<= 12); then start.sh (planning plus the batch
# start of a list near the 64 MiB cap), whose figures are printed last.
# For update_1gib and update_5000 (8 connections) the summary also gives the median of each step
# of ours as the engine timed it (UpdateStepTimes: the download and the unpacking during it, the
# digest pass, the unpacking, the removal of the packed files, the data barrier, the moves, the
# removal of old files, the folder barrier, the version record and the cache's removal).
# Every figure is the median of $RUNS rounds (default 3; the 1-connection side behind the proxy
# takes 100 s and more a round, so it runs $RTT_RUNS_1CONN rounds, default 1). Every round
# installs into a fresh folder and checks the installed tree against the release tree, for ours
# and for the peer; old output is removed outside the timed parts, and not just before one.
# Exits non-zero when a goal is missed.
set -euo pipefail
build=${1:?usage: bench/update/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib.sh"
driver=$build/bench/update/bench_update
release=$build/tools/release/mosslark-release
for tool in "$driver" "$release"; do
    [ -x "$tool" ] || { echo "missing $tool (build the project first)" >&2; exit 1; }
done
for cmd in nginx curl md5sum gzip pigz openssl python3 xargs tee sync; do
    command -v "$cmd" >/dev/null || { echo "$cmd is not installed (scripts/setup installs it)" >&2; exit 1; }
done
runs=${RUNS:-3}
rtt_runs_1conn=${RTT_RUNS_1CONN:-1}
connections=8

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

# --- nginx on a free loopback port, and the delaying proxy in front of it -----------------
work=$(mktemp -d "$data/run.XXXXXX")
proxy_pid=
cleanup() {
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    bench_stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
bench_start_nginx "$work/nginx" "access_log off;" "location /a/ { alias $data/www-a/; }
    location /b/ { alias $data/www-b/; }"
port=$bench_port
python3 "$root/bench/update/delay_proxy.py" "$port" 10 >"$work/proxy.port" 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do
    [ -s "$work/proxy.port" ] && break
    sleep 0.05
done
proxy_port=$(cat "$work/proxy.port")
[ -n "$proxy_port" ] || { echo "the delaying proxy did not start" >&2; exit 1; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Compares an installation with its tree (the release adds "deletefile.list", the update
# "version.txt" and the engine its log and "update.lock").
same_tree() { # label tree dir
    diff -r -q -x version.txt -x deletefile.list -x auto_update_log.txt -x update.lock "$2" "$3" >"$work/diff" ||
        { head -n 20 "$work/diff" >&2; echo "$1: the installation $3 differs from the tree" >&2; exit 1; }
}

# The version document and the list, fetched as the launcher does (a check with a cache-busting
# query, then the document and the list); sets `version` and leaves the list in DIR.list.
fetch_list() { # base dir
    curl -sf -o /dev/null "$1/mosslark_beta/version?dt=$(date +%Y%m%d%H%M%S)" || return 1
    version=$(curl -sf "$1/mosslark_beta/version" | sed -n 's:.*<UpdateVersion>\(.*\)</UpdateVersion>.*:\1:p')
    [ -n "$version" ] || return 1
    curl -sf -o "$2.list" "$1/mosslark_beta/coredownload/$version/list/full.p"
}

# The peers run as the left side of `||`, where `set -e` does not act: each step checks itself.
# The single-stream peer: every file of the list through one pipe that fetches, hashes and
# unpacks it in one pass, then flushes it; the digest is compared before the next file.
pipe_peer() { # base dir
    local base=$1 dir=$2 name md5 size target
    fetch_list "$base" "$dir" || return 1
    while IFS=, read -r name md5 size; do
        target=$dir/${name%.*}
        mkdir -p "${target%/*}" || return 1
        # md5sum reads its copy on descriptor 3, outside the pipeline, so that the shell can wait
        # for it: a `tee >(md5sum)` inside the pipeline would be left running after it.
        { curl -sf "$base/mosslark_beta/coredownload/update/$name,$md5,$size.p" </dev/null |
            tee /dev/fd/3 | pigz -dc >"$target"; } 3> >(md5sum >"$dir.m") || return 1
        wait $! || return 1
        sync "$target" || return 1
        [ "$(cut -c1-32 "$dir.m")" = "$md5" ] || { echo "pipe: wrong digest for $name" >&2; return 1; }
        rm "$dir.m"
    done <"$dir.list"
    printf 'ver=%s' "$version" >"$dir/version.txt"
}

# The 8-connection peer: all packed files over 8 connections into place, one md5sum -c, gzip -d
# of each in place on 8 processes (which replaces X.gz by X), and one flush of the file system.
parallel_peer() { # base dir
    local base=$1 dir=$2
    fetch_list "$base" "$dir" || return 1
    awk -F, -v base="$base" -v dir="$dir" '{
        printf "url = \"%s/mosslark_beta/coredownload/update/%s,%s,%s.p\"\noutput = \"%s/%s\"\n", base, $1, $2, $3, dir, $1
    }' "$dir.list" >"$dir.curl" || return 1
    awk -F, -v dir="$dir" '{ printf "%s  %s/%s\n", $2, dir, $1 }' "$dir.list" >"$dir.md5" || return 1
    curl -f --no-progress-meter --parallel --parallel-max "$connections" --create-dirs -K "$dir.curl" || return 1
    md5sum -c --quiet "$dir.md5" || return 1
    awk -F, -v dir="$dir" '{ printf "%s/%s\n", dir, $1 }' "$dir.list" |
        xargs -d '\n' -P "$connections" -n 100 gzip -d || return 1
    printf 'ver=%s' "$version" >"$dir/version.txt" || return 1
    sync -f "$dir"
}

# One timed update by the engine into the fresh folder DIR; sets `wall` and `line`.
ours() { # label base dir connections
    mkdir -p "$3"
    sync
    local t0
    t0=$(now)
    line=$("$driver" update "$3" "$2" "$4") || { echo "$1: the engine failed: $line" >&2; exit 1; }
    wall=$(elapsed "$t0")
}

# One timed run of a peer function into the fresh folder DIR; sets `wall`.
peer() { # label function base dir
    mkdir -p "$4"
    sync
    local t0
    t0=$(now)
    "$2" "$3" "$4" || { echo "$1: the peer failed" >&2; exit 1; }
    wall=$(elapsed "$t0")
}

field() { # line name
    echo "$1" | awk -v n="$2" '{ for (i = 1; i < NF; i++) if ($i == n) print $(i + 1) }'
}

# The engine's step times of every round of one update, one "steps" word a line, in FILE; prints
# "LABEL steps (median of N): name T, ...".
step_medians() { # label file
    local names name values out=
    names=$(head -n 1 "$2" | tr ',' '\n' | cut -d= -f1)
    for name in $names; do
        values=$(tr ',' '\n' <"$2" | sed -n "s/^$name=//p")
        # shellcheck disable=SC2086
        out+="${out:+, }$name $(median $values)"
    done
    echo "$1 steps (median of $(wc -l <"$2")): $out"
}

# --- update_1gib ---------------------------------------------------------------------------
base_a="http://127.0.0.1:$port/a"
cat "$data/www-a/mosslark_beta/coredownload/update/bin/"* >/dev/null # page cache, both sides alike
t_ours_a=() t_pipe_a=()
hwm_a=0
stall_a=0 stall_b=0
worst() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }
for ((r = 1; r <= runs; r++)); do
    ours update_1gib "$base_a" "$work/a-ours-$r" 1
    same_tree update_1gib "$data/tree-a" "$work/a-ours-$r"
    t_ours_a+=("$wall")
    hwm=$(field "$line" hwm_kib)
    [ "$hwm" -gt "$hwm_a" ] && hwm_a=$hwm
    stall_a=$(worst "$stall_a" "$(field "$line" stall)")
    field "$line" steps >>"$work/steps-a"
    echo "update_1gib round $r: ours ${wall}s ($line)"
    peer update_1gib pipe_peer "$base_a" "$work/a-pipe-$r"
    same_tree update_1gib "$data/tree-a" "$work/a-pipe-$r"
    t_pipe_a+=("$wall")
    echo "update_1gib round $r: pipe ${wall}s"
done
# The flushed 1 GiB files go now, before the small files' rounds, which begin after the page
# cache is warmed for them.
rm -rf "$work"/a-*
sync

# --- update_5000 and update_5000_1conn -----------------------------------------------------
base_b="http://127.0.0.1:$port/b"
find "$data/www-b" -type f -exec cat {} + >/dev/null
t_ours_b=() t_ours_b1=() t_peer_b=()
for ((r = 1; r <= runs; r++)); do
    ours update_5000 "$base_b" "$work/b-ours-$r" "$connections"
    same_tree update_5000 "$data/tree-b" "$work/b-ours-$r"
    t_ours_b+=("$wall")
    stall_b=$(worst "$stall_b" "$(field "$line" stall)")
    field "$line" steps >>"$work/steps-b"
    echo "update_5000 round $r: ours, $connections connections ${wall}s ($line)"
    peer update_5000 parallel_peer "$base_b" "$work/b-peer-$r"
    same_tree update_5000 "$data/tree-b" "$work/b-peer-$r"
    t_peer_b+=("$wall")
    echo "update_5000 round $r: peer, $connections connections ${wall}s"
    ours update_5000_1conn "$base_b" "$work/b-ours1-$r" 1
    same_tree update_5000_1conn "$data/tree-b" "$work/b-ours1-$r"
    t_ours_b1+=("$wall")
    echo "update_5000 round $r: ours, 1 connection ${wall}s ($line)"
done

# --- update_5000_rtt -----------------------------------------------------------------------
# The small files' installations stay until the end: creating files just after deleting many
# is slow on this file system.
base_rtt="http://127.0.0.1:$proxy_port/b"
proxy_connections() { wc -l <"$work/proxy.log"; }
t_rtt=() t_rtt1=()
rtt_runs=$runs
for ((r = 1; r <= rtt_runs || r <= rtt_runs_1conn; r++)); do
    if ((r <= rtt_runs)); then
        before=$(proxy_connections)
        ours update_5000_rtt "$base_rtt" "$work/rtt-ours-$r" "$connections"
        same_tree update_5000_rtt "$data/tree-b" "$work/rtt-ours-$r"
        t_rtt+=("$wall")
        echo "update_5000_rtt round $r: ours, $connections connections ${wall}s," \
            "$(($(proxy_connections) - before)) connections at the proxy ($line)"
        if ((r < rtt_runs)) && awk -v w="$wall" 'BEGIN { exit !(w > 60) }'; then
            echo "update_5000_rtt: $connections connections take over 60 s a round; no more rounds of them"
            rtt_runs=$r
        fi
    fi
    if ((r <= rtt_runs_1conn)); then
        before=$(proxy_connections)
        ours update_5000_rtt "$base_rtt" "$work/rtt-ours1-$r" 1
        same_tree update_5000_rtt "$data/tree-b" "$work/rtt-ours1-$r"
        t_rtt1+=("$wall")
        echo "update_5000_rtt round $r: ours, 1 connection ${wall}s," \
            "$(($(proxy_connections) - before)) connections at the proxy ($line)"
    fi
done

# The proxy's own work, so a reader can see it was not what limited the 8 connections.
echo "delay proxy: $(proxy_connections) connections, $(awk -v hz="$(getconf CLK_TCK)" \
    '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$proxy_pid/stat") s of CPU over all rounds"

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

# --- the figures ---------------------------------------------------------------------------
m_ours_a=$(median "${t_ours_a[@]}") m_pipe_a=$(median "${t_pipe_a[@]}")
m_ours_b=$(median "${t_ours_b[@]}") m_ours_b1=$(median "${t_ours_b1[@]}") m_peer_b=$(median "${t_peer_b[@]}")
m_rtt=$(median "${t_rtt[@]}") m_rtt1=$(median "${t_rtt1[@]}")
echo "machine load after the rounds: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "update_1gib: ours ${m_ours_a}s, pipe ${m_pipe_a}s (medians of $runs)"
echo "update_5000: ours ${m_ours_b}s with $connections connections, ${m_ours_b1}s with 1;" \
    "peer ${m_peer_b}s (medians of $runs)"
step_medians update_1gib "$work/steps-a"
step_medians "update_5000 ($connections connections)" "$work/steps-b"
echo "update_5000_rtt: ours ${m_rtt}s with $connections connections (median of ${#t_rtt[@]})," \
    "${m_rtt1}s with 1 (median of $rtt_runs_1conn: each round takes 100 s and more)"
rc=0
awk -v oa="$m_ours_a" -v pa="$m_pipe_a" -v ob="$m_ours_b" -v ob1="$m_ours_b1" -v pb="$m_peer_b" \
    -v rt="$m_rtt" -v rt1="$m_rtt1" -v hwm="$hwm_a" -v ps="$plan_small" -v pl="$plan_large" \
    -v sa="$stall_a" -v sb="$stall_b" 'BEGIN {
    fail = 0
    if (oa / pa > 0.75) { print "missed: update_1gib goal <= 0.75"; fail = 1 }
    if (ob / pb > 0.7) { print "missed: update_5000 goal <= 0.7"; fail = 1 }
    if (rt / rt1 > 0.2) { print "missed: update_5000_rtt goal <= 0.2"; fail = 1 }
    if (hwm / 1024 > 64) { print "missed: peak resident memory goal <= 64 MiB"; fail = 1 }
    if (pl / ps > 12) { print "missed: planning 100k/10k goal <= 12"; fail = 1 }
    if (sa > 0.1 || sb > 0.1) { print "missed: apply_stall goal <= 0.1 s"; fail = 1 }
    printf "ratio update_1gib %.3f\n", oa / pa
    printf "ratio update_5000 %.3f\n", ob / pb
    printf "ratio update_5000_1conn %.3f\n", ob1 / pb
    printf "ratio update_5000_rtt %.3f\n", rt / rt1
    printf "peak resident memory while updating (a): %.1f MiB (target <= 64)\n", hwm / 1024
    printf "ratio planning 100k/10k %.2fx (target <= 12)\n", pl / ps
    printf "apply_stall update_1gib %.3f s, update_5000 %.3f s (target <= 0.1 s)\n", sa, sb
    exit fail
}' || rc=1
# The small files' installations go at the exit, with the rest of the run's folder: the last
# figures create few files, and deleting tens of thousands takes a while here.
# Planning plus the batch start of a list near the cap: its figures come last.
bash "$root/bench/update/start.sh" "$build" || rc=1
exit $rc
