# shellcheck shell=bash
# Bash helpers shared by scripts/demo and the end-to-end test (tests/e2e): starting the launcher
# in an installation and clicking it through an update, its settings and its dialogs on an X
# server with xdotool, in English and in Chinese. Source session.sh and product.sh first; this
# file defines functions and the window constants only.

LAUNCHER_TITLE="Mosslark beta" # the same in both languages
TIPS_TITLE="Tips"
TIPS_TITLE_ZH="提示"
SETTINGS_TITLE="Game Setting"
SETTINGS_TITLE_ZH="游戏设置"
MESSAGE_TITLE="Message" # the files the update could not replace
MESSAGE_TITLE_ZH="提示"
CLIENT_TITLE="Orvane demo client"
# The interface is Chinese when the locale's name starts with "zh"; LC_ALL comes first, and the
# locale need not be installed.
CHINESE_LOCALE=zh_CN.UTF-8
# Centres in window coordinates: the main button (425,360 128x64 in the 650x435 window), the
# settings and close buttons of the title bar (564,5 and 618,5, 22x22) and the prompt's "Update"
# button (the right one of the button row at the bottom of the 540x320 dialog).
RUN_BUTTON_XY=(489 392)
SETTINGS_BUTTON_XY=(575 16)
CLOSE_BUTTON_XY=(629 16)
TIPS_UPDATE_XY=(376 297)
# Points of the window that no widget covers, so the skin's background shows there as it is:
# the margins beside the welcome page (37,66 579x276) and the band above it, left of the title
# bar's buttons.
BACKGROUND_POINTS=("2,70" "20,200" "30,330" "625,70" "635,200" "647,340"
    "12,12" "100,30" "300,50" "559,64")
# What runs the launcher: nothing for a native build, wine for the Windows one (wine.sh).
LAUNCHER_RUNNER=()
SKIN_BACKGROUND="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"/src/resources/Resources/background_vorn.png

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
    (cd "$install" && exec "${LAUNCHER_RUNNER[@]}" ./Mosslark.exe) &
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

# open_launcher_window INSTALL ATTEMPTS [LOCALE]: starts the launcher of INSTALL on this
# session's X server, with LC_ALL=LOCALE when given, until its window shows. A launcher that
# finds the single-instance guard taken (another launcher of this user, in another test, say)
# ends at once without a window: then it waits for the guard and tries again, up to ATTEMPTS
# times.
open_launcher_window() {
    local install=$1 attempts=$2 locale=${3:-} attempt
    for ((attempt = 1; attempt <= attempts; attempt++)); do
        wait_for 60 guard_free || session_log "the single-instance guard is still taken"
        # Through env: bash itself would warn about a locale that is not installed.
        (cd "$install" && exec env ${locale:+"LC_ALL=$locale"} "${LAUNCHER_RUNNER[@]}" ./Mosslark.exe) &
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

# quit_launcher INSTALL WINDOW_ID: closes the launcher with its title bar's close button.
quit_launcher() {
    local install=$1 wid=$2
    press_until 30 "$wid" "${CLOSE_BUTTON_XY[@]}" launcher_ended "$install" || {
        session_log "the launcher in $install did not quit"
        return 1
    }
    stop_launcher "$install" # collects the starter
}

# wait_version_checked INSTALL OUT: waits until the launcher knows the server's version, which
# enables the main button; saves OUT/failed-version-check.png when it does not.
wait_version_checked() {
    wait_for 60 log_has "$1" "onSuccess:VERSION_ID" || {
        session_log "the launcher in $1 did not get the server's version"
        screenshot "$2/failed-version-check.png"
        return 1
    }
    sleep 0.5 # the state report and the repaint follow within one timer tick
}

# expected_settings_file: the bytes the settings dialog writes when it starts from the product's
# config/config.txt (make_product_trees) on the session's screen and only "Fullscreen" is
# ticked: the file's values, the defaults for the keys it lacks, CR LF between the lines.
expected_settings_file() {
    printf '%s\r\n' GameEffectSet=1 InverseMouse=false MultiSampleQuality=0 MultiSampleType=0 \
        ScreenWidth=1024 ScreenHeight=768 SoundVolume=0.8 StartFullscreen=true TextureOD=0 ViewDistance=600
    printf '%s' language=zhCN
}

# change_settings INSTALL OUT WINDOW_ID: opens the settings dialog from the launcher's title bar,
# saves OUT/02b-settings.png, ticks "Fullscreen" with the keyboard, presses OK and checks the
# file the dialog writes.
change_settings() {
    local install=$1 out=$2 wid=$3 dialog written=$1/config/config.new.txt
    session_log "opening the settings"
    press_until 30 "$wid" "${SETTINGS_BUTTON_XY[@]}" window_shown "$SETTINGS_TITLE" || {
        session_log "the settings dialog did not open"
        screenshot "$out/failed-settings.png"
        return 1
    }
    dialog=$(find_window "$SETTINGS_TITLE")
    sleep 0.3
    screenshot "$out/02b-settings.png" "$dialog" || return 1

    # The focus starts on the resolution list: seven steps along the focus order reach
    # "Fullscreen", three more (past "Invert Mouse" and "Reset") reach "OK".
    session_log "ticking \"Fullscreen\" and pressing OK"
    send_keys "$dialog" Tab Tab Tab Tab Tab Tab Tab space Tab Tab Tab space || {
        session_log "the settings dialog did not take the keyboard focus"
        return 1
    }
    wait_for 10 window_gone "$SETTINGS_TITLE" || {
        session_log "the settings dialog did not close"
        screenshot "$out/failed-settings-ok.png"
        return 1
    }
    if ! expected_settings_file | cmp -s - "$written"; then
        {
            echo "$written is not the file the settings dialog should write. Expected:"
            expected_settings_file | od -c
            echo "Actual:"
            od -c "$written" 2>&1
        } >&2
        return 1
    fi
    session_log "the settings dialog wrote $written as expected"
}

# drive_update INSTALL OUT NEW_VERSION TIMEOUT: with the launcher started in INSTALL, clicks
# through the settings, the update to NEW_VERSION and the client start, saving a screenshot of
# each window in OUT: the launcher, the checked version, the settings dialog, the prompt, the
# download (when it lasts long enough to be seen), the finished update and the client. TIMEOUT
# bounds the update itself.
drive_update() {
    local install=$1 out=$2 version=$3 timeout=$4 wid
    mkdir -p "$out"

    wid=$(wait_window "$LAUNCHER_TITLE" 60) || return 1
    screenshot "$out/01-launcher.png" "$wid"

    # The main button is enabled once the server's version is known.
    wait_version_checked "$install" "$out" || return 1
    screenshot "$out/02-version-checked.png" "$wid"

    change_settings "$install" "$out" "$wid" || return 1

    session_log "pressing the main button"
    press_until 30 "$wid" "${RUN_BUTTON_XY[@]}" window_shown "$TIPS_TITLE" || {
        session_log "the new-version prompt did not open"
        screenshot "$out/failed-prompt.png"
        return 1
    }
    local tips
    tips=$(find_window "$TIPS_TITLE")
    sleep 0.3
    screenshot "$out/03-prompt.png" "$tips"

    session_log "pressing \"Update\" in the prompt"
    press_until 30 "$tips" "${TIPS_UPDATE_XY[@]}" window_gone "$TIPS_TITLE" || {
        session_log "the prompt did not close"
        screenshot "$out/failed-prompt-update.png"
        return 1
    }

    # A download that lasts a few seconds shows the transfer line (size and speed) after
    # about 1.4 s, refreshed every 1.2 s.
    if ! wait_for 3 version_is "$install" "$version"; then
        screenshot "$out/04-downloading.png" "$wid"
    fi
    wait_for "$timeout" version_is "$install" "$version" || {
        session_log "the installation did not reach version $version in ${timeout}s"
        screenshot "$out/failed-update.png"
        return 1
    }
    sleep 0.5
    screenshot "$out/05-finished.png" "$wid"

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
    screenshot "$out/06-client.png" "$(find_window "$CLIENT_TITLE")"
}

# check_skin SHOT: SHOT, a screenshot of the launcher window, is not of one colour and shows the
# skin's background picture at BACKGROUND_POINTS.
check_skin() {
    local shot=$1 colours shown background i differences=0
    colours=$(image_colours "$shot") || return 1
    if [ "$colours" -le 1 ]; then
        session_log "$shot is all of one colour"
        return 1
    fi
    mapfile -t shown < <(image_pixels "$shot" "${BACKGROUND_POINTS[@]}")
    mapfile -t background < <(image_pixels "$SKIN_BACKGROUND" "${BACKGROUND_POINTS[@]}")
    for i in "${!BACKGROUND_POINTS[@]}"; do
        if [ "${shown[i]:-none}" != "${background[i]:-none}" ]; then
            session_log "at ${BACKGROUND_POINTS[i]} the window shows ${shown[i]:-none}," \
                "the background ${background[i]:-none}"
            differences=1
        fi
    done
    if [ "$differences" -ne 0 ]; then
        # The picture is built into the launcher: one edited after the build differs as well.
        session_log "$shot does not show the background $SKIN_BACKGROUND"
        return 1
    fi
    session_log "the window shows the skin's background"
}

# check_chinese_launcher INSTALL OUT: starts the launcher of the up-to-date INSTALL once more, in
# Chinese; saves its window and its settings dialog in OUT (07-zh-launcher.png, 08-zh-settings.png)
# and checks that the skin's background shows where no widget lies. The dialog is left with
# Escape, which writes nothing, and the launcher with its close button.
check_chinese_launcher() {
    local install=$1 out=$2 wid dialog
    mkdir -p "$out"
    # The client of the update run would lie over the window.
    stop_processes_of "$install/OrvaneClient.exe"
    # The launcher rewrites its log only with its first line: until then the old one would tell
    # of the earlier run's version check.
    rm -f "$install/auto_update_log.txt"
    session_log "starting the launcher in Chinese"
    open_launcher_window "$install" 3 "$CHINESE_LOCALE" || {
        session_log "the launcher's window did not open in Chinese"
        return 1
    }
    wid=$(find_window "$LAUNCHER_TITLE")
    wait_version_checked "$install" "$out" || return 1
    screenshot "$out/07-zh-launcher.png" "$wid" || return 1
    check_skin "$out/07-zh-launcher.png" || return 1

    press_until 30 "$wid" "${SETTINGS_BUTTON_XY[@]}" window_shown "$SETTINGS_TITLE_ZH" || {
        session_log "the settings dialog \"$SETTINGS_TITLE_ZH\" did not open"
        screenshot "$out/failed-zh-settings.png"
        return 1
    }
    dialog=$(find_window "$SETTINGS_TITLE_ZH")
    sleep 0.3
    screenshot "$out/08-zh-settings.png" "$dialog" || return 1
    send_keys "$dialog" Escape
    wait_for 10 window_gone "$SETTINGS_TITLE_ZH" || {
        session_log "the settings dialog did not close on Escape"
        return 1
    }
    quit_launcher "$install" "$wid"
}

# The product file the dialog scenarios keep from being replaced: the new version of
# make_product_trees changes it.
BLOCKED_FILE=docs/manual.txt

# update_dialogs INSTALL OUT LOCALE TIPS_TITLE TIPS_SHOT MESSAGE_TITLE MESSAGE_SHOT: in an
# installation whose update cannot replace BLOCKED_FILE, starts the launcher (LC_ALL=LOCALE when
# given), saves the new-version prompt as OUT/TIPS_SHOT (unless empty), presses "Update" and
# saves the dialog that lists the file as OUT/MESSAGE_SHOT; it closes that with Escape and the
# launcher with its close button. The version stays the old one.
update_dialogs() {
    local install=$1 out=$2 locale=$3 tips_title=$4 tips_shot=$5 message_title=$6 message_shot=$7
    local wid tips message version
    version=$(installed_version "$install")
    # The tests run as root, whom permissions do not stop: a folder that is not empty is what a
    # file cannot replace.
    rm -f "${install:?}/$BLOCKED_FILE"
    mkdir -p "$install/$BLOCKED_FILE/in-the-way"

    open_launcher_window "$install" 3 "$locale" || {
        session_log "the launcher's window did not open in $install"
        return 1
    }
    wid=$(find_window "$LAUNCHER_TITLE")
    wait_version_checked "$install" "$out" || return 1
    press_until 30 "$wid" "${RUN_BUTTON_XY[@]}" window_shown "$tips_title" || {
        session_log "the new-version prompt \"$tips_title\" did not open"
        screenshot "$out/failed-prompt.png"
        return 1
    }
    tips=$(find_window "$tips_title")
    if [ -n "$tips_shot" ]; then
        sleep 0.3
        screenshot "$out/$tips_shot" "$tips" || return 1
    fi
    # The prompt's id, not its title: in Chinese the next dialog has the same title.
    press_until 30 "$tips" "${TIPS_UPDATE_XY[@]}" window_hidden "$tips" || {
        session_log "the prompt did not close"
        screenshot "$out/failed-prompt-update.png"
        return 1
    }
    message=$(wait_window "$message_title" 120) || {
        session_log "no dialog listing the file the update could not replace"
        screenshot "$out/failed-message.png"
        return 1
    }
    sleep 0.3
    screenshot "$out/$message_shot" "$message" || return 1
    send_keys "$message" Escape
    wait_for 10 window_hidden "$message" || {
        session_log "the dialog \"$message_title\" did not close on Escape"
        return 1
    }
    version_is "$install" "$version" || {
        session_log "a failed update changed version.txt in $install to $(installed_version "$install")"
        return 1
    }
    quit_launcher "$install" "$wid"
}

# capture_update_dialogs WORK OUT LAUNCHER CLIENT OLD_VERSION OLD_TREE: the update's dialogs in
# both languages, each language in an installation of OLD_VERSION of its own under WORK
# (install-en, install-zh): the new-version prompt in Chinese (drive_update saves the English
# one) and the dialog listing the files the update could not replace, in English and in Chinese
# (09-zh-prompt.png, 10-override.png, 11-zh-override.png in OUT).
capture_update_dialogs() {
    local work=$1 out=$2 launcher=$3 client=$4 version=$5 tree=$6
    mkdir -p "$out"
    session_log "an update that cannot replace $BLOCKED_FILE, in English"
    layout_install "$work/install-en" "$launcher" "$client" "$version" "$tree"
    update_dialogs "$work/install-en" "$out" "" "$TIPS_TITLE" "" "$MESSAGE_TITLE" 10-override.png || {
        stop_launcher "$work/install-en"
        return 1
    }
    session_log "an update that cannot replace $BLOCKED_FILE, in Chinese"
    layout_install "$work/install-zh" "$launcher" "$client" "$version" "$tree"
    update_dialogs "$work/install-zh" "$out" "$CHINESE_LOCALE" "$TIPS_TITLE_ZH" 09-zh-prompt.png \
        "$MESSAGE_TITLE_ZH" 11-zh-override.png || {
        stop_launcher "$work/install-zh"
        return 1
    }
}
