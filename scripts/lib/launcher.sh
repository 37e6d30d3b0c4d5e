# shellcheck shell=bash
# Bash helpers shared by scripts/demo and the end-to-end test (tests/e2e): starting the launcher
# in an installation and clicking it through an update on an X server with xdotool.
# Source session.sh first; this file defines functions and the window constants only.

LAUNCHER_TITLE="Mosslark beta"
TIPS_TITLE="Tips"
CLIENT_TITLE="Orvane demo client"
# Centres in window coordinates: the main button (425,360 128x64 in the 650x435 window) and the
# prompt's "Update" button (the right one of the button row at the bottom of the 540x320 dialog).
RUN_BUTTON_XY=(489 392)
TIPS_UPDATE_XY=(376 297)

# The single-instance guard as the POSIX platform layer keeps it: a lock file per user.
guard_file() {
    printf '/tmp/fortest_abc123-%s.lock\n' "$(id -u)"
}

# guard_free: no launcher of this user holds the single-instance guard.
guard_free() {
    [ -e "$(guard_file)" ] || return 0
    flock -n "$(guard_file)" true 2>/dev/null
}

launcher_pids() {
    pids_of_exe "$1/Mosslark.mem.exe" "$1/Mosslark.exe"
}
launcher_running() { [ -n "$(launcher_pids "$1")" ]; }
launcher_ended() { [ -z "$(launcher_pids "$1")" ]; }

STARTER_PID=""

# start_launcher INSTALL: starts INSTALL/Mosslark.exe with INSTALL as its current directory and
# waits until a launcher process runs there (normally the working copy "Mosslark.mem.exe"
# that the starter launches before it ends).
start_launcher() {
    local install=$1
    (cd "$install" && exec ./Mosslark.exe) &
    STARTER_PID=$!
    wait_for 60 launcher_running "$install" || {
        session_log "no launcher process in $install"
        return 1
    }
}

starter_ended() { ! kill -0 "$STARTER_PID" 2>/dev/null; }
# The window is up, or every launcher process has ended without one.
window_or_ended() {
    window_shown "$LAUNCHER_TITLE" || { starter_ended && launcher_ended "$1"; }
}

# open_launcher_window INSTALL ATTEMPTS: starts the launcher of INSTALL on this session's X
# server until its window shows. A launcher that finds the single-instance guard taken (another
# launcher of this user, in another test, say) ends at once without a window: then it waits for
# the guard and tries again, up to ATTEMPTS times.
open_launcher_window() {
    local install=$1 attempts=$2 attempt
    for ((attempt = 1; attempt <= attempts; attempt++)); do
        wait_for 60 guard_free || session_log "the single-instance guard is still taken"
        (cd "$install" && exec ./Mosslark.exe) &
        STARTER_PID=$!
        wait_for 90 window_or_ended "$install"
        window_shown "$LAUNCHER_TITLE" && return 0
        session_log "the launcher ended without a window (attempt $attempt of $attempts)"
        stop_launcher "$install"
    done
    return 1
}

# stop_launcher INSTALL: ends the launcher and the client of that installation, if they still run.
stop_launcher() {
    stop_processes_of "$1/Mosslark.mem.exe" "$1/Mosslark.exe" "$1/OrvaneClient.exe"
    if [ -n "$STARTER_PID" ]; then
        wait "$STARTER_PID" 2>/dev/null
        STARTER_PID=""
    fi
}

log_has() { grep -qF -- "$2" "$1/auto_update_log.txt" 2>/dev/null; }
version_is() { [ "$(installed_version "$1" 2>/dev/null)" = "$2" ]; }

# press_until TIMEOUT WINDOW_ID X Y CONDITION...: clicks at X,Y until CONDITION holds; a click
# that arrives while the button is still disabled is repeated after a second.
press_until() {
    local timeout=$1 wid=$2 x=$3 y=$4
    shift 4
    local deadline=$((SECONDS + timeout))
    while :; do
        click_window "$wid" "$x" "$y" 2>/dev/null
        wait_for 1 "$@" && return 0
        [ "$SECONDS" -lt "$deadline" ] || return 1
    done
}

# drive_update INSTALL OUT NEW_VERSION TIMEOUT: with the launcher started in INSTALL, clicks
# through the update to NEW_VERSION and the client start, saving a screenshot of each step in
# OUT: the window, the checked version, the prompt, the download (when it lasts long enough to
# be seen), the finished update and the client. TIMEOUT bounds the update itself.
drive_update() {
    local install=$1 out=$2 version=$3 timeout=$4 wid
    mkdir -p "$out"

    wid=$(wait_window "$LAUNCHER_TITLE" 60) || return 1
    screenshot "$out/01-launcher.png"

    # The main button is enabled once the server's version is known.
    wait_for 60 log_has "$install" "onSuccess:VERSION_ID" || {
        session_log "the launcher did not get the server's version"
        screenshot "$out/failed-version-check.png"
        return 1
    }
    sleep 0.5 # the state report and the repaint follow within one timer tick
    screenshot "$out/02-version-checked.png"

    session_log "pressing the main button"
    press_until 30 "$wid" "${RUN_BUTTON_XY[@]}" window_shown "$TIPS_TITLE" || {
        session_log "the new-version prompt did not open"
        screenshot "$out/failed-prompt.png"
        return 1
    }
    local tips
    tips=$(find_window "$TIPS_TITLE")
    sleep 0.3
    screenshot "$out/03-prompt.png"

    session_log "pressing \"Update\" in the prompt"
    press_until 30 "$tips" "${TIPS_UPDATE_XY[@]}" window_gone "$TIPS_TITLE" || {
        session_log "the prompt did not close"
        screenshot "$out/failed-prompt-update.png"
        return 1
    }

    # A download that lasts a few seconds shows the transfer line (size and speed) after
    # about 1.4 s, refreshed every 1.2 s.
    if ! wait_for 3 version_is "$install" "$version"; then
        screenshot "$out/04-downloading.png"
    fi
    wait_for "$timeout" version_is "$install" "$version" || {
        session_log "the installation did not reach version $version in ${timeout}s"
        screenshot "$out/failed-update.png"
        return 1
    }
    sleep 0.5
    screenshot "$out/05-finished.png"

    session_log "pressing the main button again: the client starts and the launcher quits"
    press_until 60 "$wid" "${RUN_BUTTON_XY[@]}" window_shown "$CLIENT_TITLE" || {
        session_log "the client did not start"
        screenshot "$out/failed-client.png"
        return 1
    }
    wait_for 60 launcher_ended "$install" || {
        session_log "the launcher did not quit after starting the client"
        return 1
    }
    sleep 0.3
    screenshot "$out/06-client.png"
}
