#!/usr/bin/env bash
# End-to-end: the launcher updates an installation from an nginx repository, clicked through on
# a private Xvfb with xdotool (its settings dialog on the way), then starts the client. Then the
# updated installation once more in Chinese, with the skin's background checked, and the
# dialogs of an update that cannot replace a file in both languages.
#
#   e2e_update.sh LAUNCHER CLIENT RELEASE_TOOL UPDATE_HOST CLIENT_URLS WELCOME_URL WELCOME_URL_ZH
#
# CLIENT_URLS are the client's three update addresses separated by "|". Exit code 0: passed;
# 1: failed; 77: skipped (the build's update host cannot be served here, or a tool is missing).
set -uo pipefail

if [ $# -ne 7 ]; then
    echo "usage: $0 LAUNCHER CLIENT RELEASE_TOOL UPDATE_HOST CLIENT_URLS WELCOME_URL WELCOME_URL_ZH" >&2
    exit 1
fi
launcher=$1 client=$2 release_tool=$3 update_host=$4 client_urls=${5//|/;}
welcome_url=$6 welcome_url_zh=$7

scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
# shellcheck source=scripts/lib/session.sh
. "$scripts/lib/session.sh"
# shellcheck source=scripts/lib/product.sh
. "$scripts/lib/product.sh"
# shellcheck source=scripts/lib/launcher.sh
. "$scripts/lib/launcher.sh"

skip() {
    # In CI a missing tool or a busy port is a broken set-up, not a reason to pass.
    if [ "${CI:-}" = true ]; then
        echo "FAILED (CI): $*"
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*"
    local install
    for install in "$work"/install "$work"/install-en "$work"/install-zh; do
        [ -f "$install/auto_update_log.txt" ] || continue
        echo "--- $install/auto_update_log.txt"
        tail -n 40 "$install/auto_update_log.txt"
    done
    echo "screenshots and files kept in $work"
    keep_work=1
    exit 1
}

for tool in Xvfb xdotool xprop xwininfo import convert nginx flock timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
case $update_host in
http://127.0.0.1:*) port=${update_host##*:} ;;
*) skip "the launcher was built for the update host $update_host, which this test cannot serve" ;;
esac
port_in_use "$port" && skip "port $port (the launcher's update host) is in use by another program"

work=$(mktemp -d /tmp/mosslark-e2e-XXXXXX)
chmod 755 "$work" # the nginx worker reads the repository
keep_work=${MOSSLARK_E2E_KEEP:-0} # 1 keeps the screenshots and files of a passing run
cleanup() {
    trap '' INT TERM # a second Ctrl-C must not cut the clean-up short
    stop_launcher "$work/install"
    stop_launcher "$work/install-en"
    stop_launcher "$work/install-zh"
    stop_server
    stop_xvfb
    [ "$keep_work" -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Two small versions; the update is a patch (one file removed, some changed, some added).
make_product_trees "$work/product/2.4.0" 2.4.0 "$work/product/2.4.1" 2.4.1 0
build_repository "$release_tool" "$work/www" 2.4.0 "$work/product/2.4.0" 2.4.1 "$work/product/2.4.1" ||
    fail "the release builder failed"
write_welcome_pages "$work/www" "$welcome_url" "$welcome_url_zh"
layout_install "$work/install" "$launcher" "$client" 2.4.0 "$work/product/2.4.0"

SERVER_LOG=$work/server.log
start_server "$work/www" "$port" || fail "nginx did not start: $(cat "$SERVER_LOG")"
start_xvfb || fail "Xvfb did not start"
export LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE= # English; the Chinese runs set LC_ALL for their launcher alone

open_launcher_window "$work/install" 3 || fail "the launcher's window did not open"
# The window paints in software: Qt's GL integration and the GL driver it would load (some 50 MB)
# stay unloaded. libGL itself is a link dependency of Qt's GUI library and costs little.
for pid in $(launcher_pids "$work/install"); do
    gl=$(grep -oE '/[^ ]*(glx-integration|egl-integration|libGLX_[a-z]+|_dri|libgallium|libLLVM)[^ /]*\.so[.0-9]*' \
        "/proc/$pid/maps" | sort -u | tr '\n' ' ')
    [ -z "$gl" ] || fail "the launcher loaded the GL stack: $gl"
done
drive_update "$work/install" "$work/out" 2.4.1 120 || fail "clicking through the update"
wait_for 60 test -s "$work/install/client_args.txt" || fail "the client wrote no client_args.txt"

[ "$(installed_version "$work/install")" = 2.4.1 ] || fail "version.txt: $(cat "$work/install/version.txt")"
compare_install "$work/install" "$work/product/2.4.1" || fail "the installation differs from release 2.4.1"
expected="single=false
noupdate=true
vorn=true
updateurl=$client_urls;"
actual=$(cat "$work/install/client_args.txt")
# Byte for byte: an extra empty argument would only add a line break.
printf '%s\n' "$expected" | cmp -s - "$work/install/client_args.txt" || fail "the client's arguments were:
$actual
expected:
$expected"

# After the checks above: a launcher that finds its installation up to date keeps the download
# cache, which the release does not have.
check_chinese_launcher "$work/install" "$work/out" || fail "the updated launcher in Chinese"
capture_update_dialogs "$work" "$work/out" "$launcher" "$client" 2.4.0 "$work/product/2.4.0" ||
    fail "the dialogs of an update that cannot replace a file"

echo "PASSED: the installation equals release 2.4.1 and the client got: $(tr '\n' ' ' <<<"$actual")"
echo "        the settings dialog wrote its file, the Chinese window shows the skin, the dialogs opened"
[ "$keep_work" -eq 0 ] || echo "screenshots and files kept in $work"
