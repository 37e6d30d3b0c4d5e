#!/usr/bin/env bash
# The Windows build end to end under wine, as a Windows user meets it: the Windows
# "Mosslark.exe" in a wine prefix of the test's own, on a private Xvfb, clicked with xdotool,
# updating from nginx.
#
#   e2e_windows.sh BUILD_DIR [RELEASE_TOOL]
#
# BUILD_DIR is the Windows build (scripts/build-windows: src/Mosslark.exe,
# tools/democlient/OrvaneClient.exe, dist/Mosslark-Setup.exe, CMakeCache.txt); RELEASE_TOOL the
# release builder that makes the update repository (default: BUILD_DIR's mosslark-release.exe,
# run under wine). Screenshots of every step go to BUILD_DIR/out/ (en/, zh/, dialogs/, setup/).
#
# 1. English: an installation of 1.0.3 whose launcher copies itself to "Mosslark.mem.exe" and
#    relaunches; the window, its settings dialog, the prompt, the download and the client, by
#    clicks. Release 1.0.4 carries a new "Mosslark.exe", which replaces the running launcher's
#    file; the installation then equals 1.0.4 byte for byte, the client got the exact command
#    line, and the new launcher starts and copies itself in turn.
# 2. The same in Chinese (LC_ALL: wine reports a Chinese user language), in a new installation.
# 3. The dialogs of an update that cannot replace a file, in both languages.
# 4. The installer: "Mosslark-Setup.exe /S" installs for the user alone, refuses a folder that
#    holds other files and waits for a running launcher; the installed launcher installs 1.0.4
#    from nothing; the silent uninstaller removes the launcher's files, shortcuts and registry
#    entries and keeps the product's, and with /PURGE removes those as well.
# 5. The installer's pages in Chinese, clicked through to the launcher it starts, and the
#    uninstaller's, whose question about the product's files is answered "Yes".
#
# The launcher asks the update host it was built with (127.0.0.1:8740 by default) and takes no
# option to ask another, so the test runs in a network namespace of its own: its loopback is
# private, the port is free whatever else runs on this machine (the demo, say), and nothing
# outside can answer in nginx's place. Exit code 0: passed; 1: failed; 77: skipped (outside CI,
# when a tool or the namespace is missing).
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [RELEASE_TOOL]" >&2
    exit 1
fi

skip() {
    # In CI a missing tool is a broken set-up, not a reason to pass.
    if [ "${CI:-}" = true ]; then
        echo "FAILED (CI): $*"
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}

if [ "${MOSSLARK_PRIVATE_NET:-}" != 1 ]; then
    command -v unshare >/dev/null || skip "unshare is missing (util-linux)"
    command -v ip >/dev/null || skip "ip is missing (scripts/setup installs iproute2)"
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
    unshare --net "${as_root[@]}" true 2>/dev/null || skip "no network namespace can be made here"
    MOSSLARK_PRIVATE_NET=1 exec unshare --net "${as_root[@]}" bash "$0" "$@"
fi
ip link set lo up || skip "the private loopback does not come up"

build=$(cd "$1" && pwd) || exit 1
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
# shellcheck source=scripts/lib/session.sh
. "$scripts/lib/session.sh"
# shellcheck source=scripts/lib/product.sh
. "$scripts/lib/product.sh"
# shellcheck source=scripts/lib/launcher.sh
. "$scripts/lib/launcher.sh"
# shellcheck source=scripts/lib/wine.sh
. "$scripts/lib/wine.sh"
# shellcheck source=scripts/lib/launcher-wine.sh
. "$scripts/lib/launcher-wine.sh"

launcher=$build/src/Mosslark.exe
client=$build/tools/democlient/OrvaneClient.exe
setup_exe=$build/dist/Mosslark-Setup.exe
release_tool=${2:-$build/tools/release/mosslark-release.exe}
out=$build/out
for file in "$launcher" "$client" "$setup_exe" "$release_tool"; do
    [ -f "$file" ] || { echo "FAILED: $file is missing (scripts/build-windows makes it)"; exit 1; }
done
for tool in "$WINE" "$WINESERVER" Xvfb xdotool xprop xwininfo import convert nginx timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
update_host=$(cache_value MOSSLARK_UPDATE_HOST)
case $update_host in
http://127.0.0.1:*) port=${update_host##*:} ;;
*) skip "the launcher was built for the update host $update_host, which this test cannot serve" ;;
esac

work=$(mktemp -d /tmp/mosslark-e2e-windows-XXXXXX)
chmod 755 "$work" # the nginx worker reads the repository
keep_work=${MOSSLARK_E2E_KEEP:-0} # 1 keeps the files of a passing run
current_install=""
cleanup() {
    trap '' INT TERM # a second Ctrl-C must not cut the clean-up short
    wine_stop
    stop_server
    stop_xvfb
    [ "$keep_work" -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAILED: $*"
    local log
    for log in "$current_install/auto_update_log.txt" "$current_install/log.txt" "${WINE_LOG:-}"; do
        [ -f "$log" ] || continue
        echo "--- $log"
        tail -n 40 "$log" | tr -d '\r'
    done
    echo "screenshots in $out, files kept in $work"
    keep_work=1
    exit 1
}
step() { session_log "== $*"; }

# --- the product, the repository, the server --------------------------------------------

old=1.0.3 new=1.0.4
product=$work/product
make_product_trees "$product/$old" "$old" "$product/$new" "$new" $((6 * 1024 * 1024))
add_windows_programs "$product/$old" "$product/$new" "$new" "$launcher" "$client" ||
    fail "cannot copy the Windows programs into the release trees"

start_xvfb || fail "Xvfb did not start"
step "wine prefix"
wine_gui_prefix "$work/wine" || fail "the wine prefix could not be made"

step "update repository ($old, $new) with $(basename "$release_tool")"
tool=$release_tool
if [[ $release_tool == *.exe ]]; then
    tool=$work/release-tool
    wine_tool_wrapper "$tool" "$release_tool"
fi
build_repository "$tool" "$work/www" "$old" "$product/$old" "$new" "$product/$new" \
    >"$work/release.log" 2>&1 || { cat "$work/release.log"; fail "the release builder failed"; }
write_welcome_pages "$work/www" "$(cache_value MOSSLARK_WELCOME_URL)" "$(cache_value MOSSLARK_WELCOME_URL_ZH)"
# A download of a few seconds, to be seen in a screenshot: the large asset at 2 MB/s.
cat >"$work/limit-rate.conf" <<'CONF'
location ~ "/coredownload/update/assets/" {
    limit_rate 2m;
}
CONF
SERVER_LOG=$work/server.log
start_server "$work/www" "$port" "$work/limit-rate.conf" || fail "nginx did not start: $(cat "$SERVER_LOG")"

expected_args="single=false
noupdate=true
vorn=true
updateurl=$(cache_value MOSSLARK_CLIENT_UPDATE_URLS);"
# Only this test's folders: the Windows stage keeps other screenshots in the same place.
rm -rf "$out/en" "$out/zh" "$out/dialogs" "$out/setup"
mkdir -p "$out"

# check_relaunched INSTALL: the starter "Mosslark.exe" has ended and its copy
# "Mosslark.mem.exe", byte for byte the same program, runs the window.
check_relaunched() {
    local install=$1
    wait_for 20 starter_ended || fail "the starter Mosslark.exe in $install did not end"
    [ -n "$(pids_of_exe "$install/Mosslark.mem.exe")" ] || fail "no Mosslark.mem.exe runs in $install"
    [ -z "$(pids_of_exe "$install/Mosslark.exe")" ] || fail "Mosslark.exe still runs in $install"
    cmp -s "$install/Mosslark.exe" "$install/Mosslark.mem.exe" ||
        fail "Mosslark.mem.exe in $install is not a copy of Mosslark.exe"
}

pid_ended() { ! kill -0 "$1" 2>/dev/null; }

# check_second_start INSTALL: "Mosslark.exe" started again while the window is open. Its copy
# over the running working copy fails (Windows keeps a running program's file), which "log.txt"
# records; it starts the old working copy again, which finds the single-instance guard taken and
# ends. The first window stays, and one launcher runs.
check_second_start() {
    local install=$1 second
    (cd "$install" && exec "$WINE" ./Mosslark.exe) >>"$WINE_LOG" 2>&1 &
    second=$!
    wait_for 30 pid_ended "$second" || fail "the second Mosslark.exe did not end"
    wait "$second"
    one_launcher() { [ "$(pids_of_exe "$install/Mosslark.mem.exe" | wc -l)" -eq 1 ]; }
    wait_for 30 one_launcher || fail "a second launcher runs beside the first: $(pids_of_exe "$install/Mosslark.mem.exe")"
    grep -q '^err code:[0-9]*, Launcher:copy process failed' "$install/log.txt" 2>/dev/null ||
        fail "the copy over the running working copy left no line in log.txt: $(cat "$install/log.txt" 2>&1)"
    window_shown "$LAUNCHER_TITLE" || fail "the first window closed when the launcher was started again"
    session_log "a second start ended on the guard; log.txt: $(tr -d '\r' <"$install/log.txt")"
}

# check_client_args INSTALL: the client recorded exactly the launcher's command line.
check_client_args() {
    wait_for 60 test -s "$1/client_args.txt" || fail "the client wrote no client_args.txt"
    # Byte for byte: an extra empty argument would only add a line break.
    printf '%s\n' "$expected_args" | cmp -s - "$1/client_args.txt" || fail "the client's arguments were:
$(cat "$1/client_args.txt")
expected:
$expected_args"
}

# update_run LOCALE OUT NAME: a new installation of 1.0.3 in WORK/install-NAME, its launcher
# started with LC_ALL=LOCALE and clicked through the update to 1.0.4 and the client start; the checks of 1. above.
update_run() {
    local locale=$1 shots=$2 install=$work/install-$3
    current_install=$install
    layout_install "$install" "$launcher" "$client" "$old" "$product/$old"
    open_launcher_window "$install" 2 "$locale" || fail "the launcher's window did not open ($locale)"
    check_relaunched "$install"
    [ "$3" = en ] && check_second_start "$install"
    if [ "$locale" = "$CHINESE_LOCALE" ]; then
        TIPS_TITLE=$TIPS_TITLE_ZH SETTINGS_TITLE=$SETTINGS_TITLE_ZH drive_update "$install" "$shots" "$new" 120 ||
            fail "clicking through the update in Chinese"
    else
        drive_update "$install" "$shots" "$new" 120 || fail "clicking through the update"
    fi
    check_skin "$shots/02-version-checked.png" || fail "the window does not show the skin"
    [ "$(installed_version "$install")" = "$new" ] || fail "version.txt: $(cat "$install/version.txt")"
    compare_install "$install" "$product/$new" || fail "the installation differs from release $new"
    check_client_args "$install"
    stop_processes_of "$install/OrvaneClient.exe"
}

step "1. the update in English"
update_run C.UTF-8 "$out/en" en
# The new launcher, now "Mosslark.exe", starts, copies itself over the old working copy and
# shows its window.
rm -f "$work/install-en/auto_update_log.txt"
open_launcher_window "$work/install-en" 2 C.UTF-8 || fail "the updated launcher's window did not open"
check_relaunched "$work/install-en"
cmp -s "$work/install-en/Mosslark.mem.exe" "$product/$new/Mosslark.exe" ||
    fail "the working copy is not the new launcher"
wid=$(find_window "$LAUNCHER_TITLE")
wait_version_checked "$work/install-en" "$out/en" || fail "the updated launcher did not check the version"
screenshot "$out/en/07-updated-launcher.png" "$wid"
quit_launcher "$work/install-en" "$wid" || fail "the updated launcher did not quit"

step "2. the update in Chinese"
update_run "$CHINESE_LOCALE" "$out/zh" zh

step "3. an update that cannot replace a file, in both languages"
capture_update_dialogs "$work/dialogs" "$out/dialogs" "$launcher" "$client" "$old" "$product/$old" ||
    fail "the dialogs of an update that cannot replace a file"

step "4. the installer"
shots=$out/setup
mkdir -p "$shots"
installed=$(wine_user_dir)/AppData/Local/Programs/Mosslark
current_install=$installed
shortcuts=("$(wine_user_dir)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Mosslark.lnk"
    "$(wine_user_dir)/Desktop/Mosslark.lnk")
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mosslark'
registry_has() { wine_run 60 reg query "$1"; }

# A folder that holds files of something else is refused: the uninstaller may remove it whole.
mkdir -p "$work/taken"
echo "someone else's" >"$work/taken/notes.txt"
wine_run 120 "$setup_exe" /S "/D=$(wine_path "$work/taken")"
rc=$?
[ $rc -eq 2 ] || fail "the installer took a folder holding other files (exit code $rc)"
[ "$(ls "$work/taken")" = notes.txt ] || fail "the refused installation wrote into the folder: $(ls "$work/taken")"

wine_run 120 "$setup_exe" /S || fail "Mosslark-Setup.exe /S failed (exit code $?)"
cmp -s "$installed/Mosslark.exe" "$build/dist/Mosslark/Mosslark.exe" ||
    fail "the installer did not install the first-install folder's Mosslark.exe in $installed"
[ -f "$installed/uninstall.exe" ] || fail "no uninstaller in $installed"
for link in "${shortcuts[@]}"; do
    [ -f "$link" ] || fail "no shortcut $link"
done
registry_has "$uninstall_key" || fail "no uninstall entry $uninstall_key"

# The installed launcher finds no version.txt (version "0") and installs the full release at
# the first press of its main button: no prompt.
LAUNCHER_OWN_FILES+=(uninstall.exe)
open_launcher_window "$installed" 2 C.UTF-8 || fail "the installed launcher's window did not open"
check_relaunched "$installed"
wid=$(find_window "$LAUNCHER_TITLE")
screenshot "$shots/01-installed-launcher.png" "$wid"
wait_version_checked "$installed" "$shots" || fail "the installed launcher did not check the version"
screenshot "$shots/02-version-checked.png" "$wid"
update_started_in() { [ -e "$1/caches" ] || version_is "$1" "$new"; }
press_until 30 "$wid" "${RUN_BUTTON_XY[@]}" update_started_in "$installed" || fail "the main button started no download"
wait_for 3 version_is "$installed" "$new" || screenshot "$shots/03-downloading.png" "$wid"
wait_for 120 version_is "$installed" "$new" || {
    screenshot "$shots/failed-update.png"
    fail "the installed launcher did not reach $new"
}
sleep 0.5
screenshot "$shots/04-finished.png" "$wid"
compare_install "$installed" "$product/$new" || fail "the installation differs from release $new"

# An installer started while the launcher runs must not write under it: silent, it gives up.
wine_run 120 "$setup_exe" /S
rc=$?
[ $rc -eq 2 ] || fail "the installer ran while the launcher was running (exit code $rc)"
quit_launcher "$installed" "$wid" || fail "the installed launcher did not quit"

# The uninstaller copies itself away and runs from there; the prefix is idle once it is done.
wine_run 120 "$installed/uninstall.exe" /S || fail "uninstall.exe /S failed (exit code $?)"
timeout 120 "$WINESERVER" -w
for name in Mosslark.exe Mosslark.mem.exe uninstall.exe qconfig.ini auto_update_log.txt caches; do
    [ ! -e "$installed/$name" ] || fail "the uninstaller left $installed/$name"
done
for link in "${shortcuts[@]}"; do
    [ ! -e "$link" ] || fail "the uninstaller left the shortcut $link"
done
registry_has "$uninstall_key" && fail "the uninstaller left $uninstall_key"
# The product's files stay: all of 1.0.4 but its launcher, and version.txt.
rm "$product/$new/Mosslark.exe"
compare_install "$installed" "$product/$new" || fail "the uninstaller did not keep the product's files"
[ "$(installed_version "$installed")" = "$new" ] || fail "the uninstaller removed version.txt"

# Installed again, over the kept product: a new launcher; then removed with the product.
wine_run 120 "$setup_exe" /S || fail "the second Mosslark-Setup.exe /S failed (exit code $?)"
cmp -s "$installed/Mosslark.exe" "$build/dist/Mosslark/Mosslark.exe" || fail "the reinstall wrote no launcher"
wine_run 120 "$installed/uninstall.exe" /S /PURGE || fail "uninstall.exe /S /PURGE failed (exit code $?)"
timeout 120 "$WINESERVER" -w
[ ! -e "$installed" ] || fail "uninstall.exe /S /PURGE left $(find "$installed" | head -n 5)"

# Now and then under wine 8 a program started as the first of a new wine session ends within a
# fraction of a second without a window: CI saw the uninstaller's copy do it once, having changed
# nothing. The first windows of the installer and the uninstaller are therefore waited for by
# first_window_of, which starts the program once more, and says so, when it ended without one.
# A program that runs and shows nothing still fails, and so does a second end without a window.
#
# first_window_of WHAT START SHOWN ENDED: calls START, which starts the program in the
# background, until SHOWN holds, at most twice; ENDED holds once the program has ended.
first_window_of() {
    local what=$1 starter=$2 is_shown=$3 has_ended=$4 attempt
    shown_or_ended() { "$is_shown" || "$has_ended"; }
    for attempt in 1 2; do
        "$starter"
        wait_for 60 shown_or_ended
        # A program that hands over to another (the uninstaller to its copy) may end before the
        # other's window shows.
        "$is_shown" || sleep 2
        "$is_shown" && return 0
        "$has_ended" || return 1
        session_log "attempt $attempt: $what ended without a window"
        screenshot "$shots/failed-${what// /-}-$attempt.png"
        timeout 120 "$WINESERVER" -w
    done
    return 1
}

step "5. the installer's pages, in Chinese"
# As a user meets it: the folder page, "Install", the last page with "Run Mosslark" ticked, and
# "Finish", which starts the launcher in its new folder.
gui_install=$work/gui-install
current_install=$gui_install
start_setup() {
    (exec env LC_ALL="$CHINESE_LOCALE" "$WINE" "$setup_exe" "/D=$(wine_path "$gui_install")") >>"$WINE_LOG" 2>&1 &
    setup_pid=$!
}
# Wine gives each window the Linux id of its process.
setup_window() { xdotool search --onlyvisible --pid "$setup_pid" 2>/dev/null | head -n 1; }
setup_window_shown() { [ -n "$(setup_window)" ]; }
setup_ended() { ! kill -0 "$setup_pid" 2>/dev/null; }
first_window_of "the installer" start_setup setup_window_shown setup_ended ||
    fail "the installer's window did not open"
sid=$(setup_window)
sleep 0.5
screenshot "$shots/05-zh-setup-folder.png" "$sid"
send_keys "$sid" Return || fail "the installer's window took no keys"
wait_for 60 test -f "$gui_install/uninstall.exe" || fail "the installer did not install into $gui_install"
wait_for 30 test -f "${shortcuts[1]}" || fail "the installer made no desktop shortcut"
sleep 1.5
screenshot "$shots/06-zh-setup-finished.png" "$sid"
send_keys "$sid" Return || fail "the installer's last page took no keys"
wid=$(wait_window "$LAUNCHER_TITLE" 60) || fail "\"Finish\" with \"Run Mosslark\" ticked started no launcher"
wait_version_checked "$gui_install" "$shots" || fail "the launcher started by the installer did not check the version"
screenshot "$shots/07-zh-launcher-from-setup.png" "$wid"
# It installs the product, so that the uninstaller has the product's files to ask about.
press_until 30 "$wid" "${RUN_BUTTON_XY[@]}" update_started_in "$gui_install" || fail "the main button started no download"
wait_for 120 version_is "$gui_install" "$new" || fail "the launcher started by the installer did not reach $new"
quit_launcher "$gui_install" "$wid" || fail "the launcher started by the installer did not quit"
wait "$setup_pid"

# The uninstaller's pages: its confirmation, "Uninstall", its question whether the product's
# files go too, "Yes", and "Close". It runs from a copy of itself, so its windows are told by
# being new rather than by their process.
visible_windows() { xdotool search --onlyvisible --name . 2>/dev/null | sort; }
new_window() { comm -13 <(printf '%s\n' "$known_windows") <(visible_windows) | head -n 1; }
new_window_shown() { [ -n "$(new_window)" ]; }
start_uninstaller() {
    known_windows=$(visible_windows)
    (exec env LC_ALL="$CHINESE_LOCALE" "$WINE" "$gui_install/uninstall.exe") >>"$WINE_LOG" 2>&1 &
    uninstaller_pid=$!
}
# The uninstaller has ended: the program started and the copy it runs ("Un.exe").
uninstaller_ended() {
    ! kill -0 "$uninstaller_pid" 2>/dev/null && [ -z "$(wine_pids_named uninstall.exe Un.exe)" ]
}
timeout 120 "$WINESERVER" -w # until the launcher's wine session has ended, as before the installer
first_window_of "the uninstaller" start_uninstaller new_window_shown uninstaller_ended ||
    fail "the uninstaller's window did not open"
uid=$(new_window)
sleep 0.5
screenshot "$shots/08-zh-uninstall.png" "$uid"
known_windows=$(visible_windows)
send_keys "$uid" Return || fail "the uninstaller's window took no keys"
wait_for 60 new_window_shown || fail "the uninstaller did not ask whether to remove the product's files"
qid=$(new_window)
sleep 0.5
screenshot "$shots/09-zh-uninstall-question.png" "$qid"
send_keys "$qid" Return || fail "the uninstaller's question took no keys"
wait_for 60 test ! -e "$gui_install" || fail "answered \"Yes\", the uninstaller left $gui_install"
sleep 1
screenshot "$shots/10-zh-uninstalled.png" "$uid"
send_keys "$uid" Return
wait "$uninstaller_pid"
timeout 120 "$WINESERVER" -w

echo "PASSED: under $(wine_version): 1.0.3 -> 1.0.4 in English and Chinese with the launcher replaced"
echo "        while it ran, the client's exact command line, the update dialogs, and the silent"
echo "        installer and uninstaller; screenshots in $out"
