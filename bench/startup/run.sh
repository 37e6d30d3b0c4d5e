#!/usr/bin/env bash
# bench/startup/run.sh BUILD_DIR: times the exec of "Mosslark.exe" as a user starts it (the copy
# to "Mosslark.mem.exe" and the relaunch included) until the launcher window is mapped, and its
# peak resident memory 2 s later, against a minimal Qt program that shows a frameless 650 x 435
# window. Both run side by side under one Xvfb of their own, in an installation whose update
# and wiki hosts refuse connections. Prints the medians, then "ratio startup_map VALUE" and
# "ratio startup_rss VALUE".
set -euo pipefail
build=${1:?usage: bench/startup/run.sh BUILD_DIR}
launcher=$build/src/Mosslark.exe
watch=$build/bench/startup/bench_startup_watch
minimal=$build/bench/startup/bench_startup_minimal
for f in "$launcher" "$watch" "$minimal"; do
    [ -x "$f" ] || { echo "missing $f (build with MOSSLARK_GUI and the bench targets)" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
rounds=${STARTUP_ROUNDS:-9}
title="Mosslark beta"

# The update and wiki hosts must refuse connections: a server there would make the launcher's
# first check and welcome page real work. When one of the build's hosts answers (a test server
# on the default port), a copy of the launcher is built beside the benchmark with every host on
# 127.0.0.1:1, where nothing listens.
listening() {
    python3 - "$1" <<'PY'
import socket, sys
host, _, port = sys.argv[1].partition(":")
s = socket.socket()
s.settimeout(0.5)
try:
    s.connect((host, int(port or 80)))
except OSError:
    sys.exit(1)
sys.exit(0)
PY
}
answering=
for host in $(strings "$launcher" | grep -oE 'https?://[^/"]+' | sort -u); do
    listening "${host#*://}" && answering=${host#*://}
done
if [ -n "$answering" ]; then
    copy=$build/bench/startup/refused-hosts
    echo "$answering answers: using a copy of the launcher built in $copy" >&2
    refused=http://127.0.0.1:1
    root=$(cd "$(dirname "$0")/../.." && pwd)
    if [ ! -f "$copy/build.ninja" ]; then
        cmake -S "$root" -B "$copy" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSLARK_BUILD_TESTS=OFF \
            -DMOSSLARK_BUILD_BENCH=OFF -DMOSSLARK_UPDATE_HOST=$refused -DMOSSLARK_WEB_HOME=$refused/ \
            -DMOSSLARK_WIKI_BASE=$refused "-DMOSSLARK_CLIENT_UPDATE_URLS=$refused/" \
            "-DMOSSLARK_WELCOME_URL=$refused/twiki/bin/view/Main/Welcome?skin=plain" \
            "-DMOSSLARK_WELCOME_URL_ZH=$refused/twiki/bin/view/Main/WelcomeZh?skin=plain" >/dev/null
    fi
    cmake --build "$copy" --target mosslark_launcher -j "$(nproc)" >/dev/null
    launcher=$copy/src/Mosslark.exe
    for host in $(strings "$launcher" | grep -oE 'https?://[^/"]+' | sort -u); do
        if listening "${host#*://}"; then
            echo "${host#*://} answers as well" >&2
            exit 1
        fi
    done
fi

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A display number of its own: the machine may run other Xvfb servers.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start (see $work/xvfb.log)" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

: >"$work/ours"
: >"$work/ref"
for round in $(seq "$rounds"); do
    # A fresh installation each round, made outside the timed part.
    install=$work/install-$round
    mkdir -p "$install"
    cp "$launcher" "$install/Mosslark.exe"
    # The single-instance guard is per user: a launcher that a test run by this user has open
    # makes ours end without a window. Such a round is repeated, a launcher that never maps not.
    for attempt in 1 2 3; do
        "$watch" "$title" 2000 "$install/Mosslark.exe" >>"$work/ours" && break
        [ "$attempt" -lt 3 ] || exit 1
        echo "round $round: no window (another launcher of this user held the guard?), again" >&2
        sleep 2
    done
    "$watch" "$title" 2000 "$minimal" >>"$work/ref"
    rm -rf "$install"
done

awk -v rounds="$rounds" '
function median(a, n,    i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
FNR == NR { om[++n] = $2; or[n] = $4; next }
{ rm[++m] = $2; rr[m] = $4 }
END {
    if (n != rounds || m != rounds) { print "missing rounds" > "/dev/stderr"; exit 1 }
    omap = median(om, n); orss = median(or, n); rmap = median(rm, m); rrss = median(rr, m)
    printf "ours    map %7.1f ms  peak rss %7.1f MiB (Mosslark.exe with its relaunch, median of %d)\n", omap, orss / 1024, n
    printf "minimal map %7.1f ms  peak rss %7.1f MiB (frameless 650 x 435 Qt window, median of %d)\n", rmap, rrss / 1024, m
    printf "ratio startup_map %.2f\n", omap / rmap
    printf "ratio startup_rss %.2f\n", orss / rrss
    exit !(omap / rmap <= 1.0 && orss / rrss <= 1.1)
}' "$work/ours" "$work/ref"
