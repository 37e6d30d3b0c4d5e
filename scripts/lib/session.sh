# shellcheck shell=bash
# Bash helpers shared by scripts/demo and the end-to-end test (tests/e2e): a private X server,
# finding and clicking windows, screenshots, the repository server, and the launcher's processes.
# Source it; it defines functions and sets nothing else. Every wait has a time-out and returns
# non-zero when it runs out. Processes are started by these helpers and stopped by their ids.

# session_log TEXT...: one progress line on stderr.
session_log() {
    printf '%s\n' "[$(date +%H:%M:%S)] $*" >&2
}

# wait_for TIMEOUT_SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
    local timeout=$1
    shift
    local deadline=$((SECONDS + timeout))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# --- X server ---------------------------------------------------------------------------

XVFB_PID=""

# start_xvfb: starts Xvfb on a display number it picks itself and exports DISPLAY.
start_xvfb() {
    local fdfile
    fdfile=$(mktemp)
    # -displayfd lets the server choose a free display and tell us which one, without races
    # against other X servers on this machine.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
    XVFB_PID=$!
    if ! wait_for 20 test -s "$fdfile"; then
        rm -f "$fdfile"
        stop_xvfb
        session_log "Xvfb did not start"
        return 1
    fi
    DISPLAY=":$(tr -dc '0-9' <"$fdfile")"
    export DISPLAY
    rm -f "$fdfile"
    unset QT_QPA_PLATFORM # the windows must reach this server
    session_log "Xvfb running on display $DISPLAY"
}

stop_xvfb() {
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
        XVFB_PID=""
    fi
}

# --- windows ----------------------------------------------------------------------------

# find_window TITLE: prints the id of a visible window whose title is exactly TITLE.
find_window() {
    local title=$1 ids
    if printf '%s' "$title" | LC_ALL=C grep -q '[^ -~]'; then
        find_window_utf8 "$title"
        return
    fi
    ids=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null) || return 1
    [ -n "$ids" ] || return 1
    printf '%s\n' "$ids" | head -n 1
}

# find_window_utf8 TITLE: find_window for a title beyond ASCII. Qt writes such a title correctly
# only into _NET_WM_NAME (UTF-8); WM_NAME, the one xdotool matches, then holds other bytes. So
# the UTF-8 bytes of each visible window's _NET_WM_NAME are compared, whatever the locale.
find_window_utf8() {
    local wanted ids id
    wanted=$(printf '%s' "$1" | od -An -tx1 | tr -d ' \n')
    ids=$(xdotool search --onlyvisible --name . 2>/dev/null) || return 1
    for id in $ids; do
        if [ "$(utf8_window_name_hex "$id")" = "$wanted" ]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# utf8_window_name_hex ID: the bytes of the window's _NET_WM_NAME as lower-case hex digits.
utf8_window_name_hex() {
    xprop -id "$1" -notype -f _NET_WM_NAME 8x ' $0+' _NET_WM_NAME 2>/dev/null |
        sed -n 's/^_NET_WM_NAME //p' | sed 's/0x//g; s/[, ]//g'
}

window_shown() { find_window "$1" >/dev/null; }
window_gone() { ! find_window "$1" >/dev/null; }

# wait_window TITLE TIMEOUT: prints the window's id once it is visible.
wait_window() {
    local title=$1 timeout=$2
    wait_for "$timeout" window_shown "$title" || {
        session_log "no window \"$title\" after ${timeout}s"
        return 1
    }
    find_window "$title"
}

# click_window ID X Y: a real left click at window-relative coordinates.
click_window() {
    xdotool mousemove --window "$1" "$2" "$3" sleep 0.1 click 1
}

# window_hidden ID: the window is not on the screen (unmapped or destroyed).
window_hidden() {
    ! xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

# window_geometry ID: the window's place on the screen as an ImageMagick geometry, WxH+X+Y.
window_geometry() {
    local key value x='' y='' width='' height=''
    while IFS='=' read -r key value; do
        case $key in
        X) x=$value ;;
        Y) y=$value ;;
        WIDTH) width=$value ;;
        HEIGHT) height=$value ;;
        esac
    done < <(xdotool getwindowgeometry --shell "$1" 2>/dev/null)
    [ -n "$x" ] && [ -n "$y" ] && [ -n "$width" ] && [ -n "$height" ] || return 1
    printf '%sx%s+%s+%s\n' "$width" "$height" "$x" "$y"
}

# send_keys ID KEY...: gives the window the keyboard focus and types the keys (xdotool names).
# There is no window manager, so the focus goes where it is put, not where the pointer is.
send_keys() {
    local wid=$1
    shift
    timeout 5 xdotool windowfocus --sync "$wid" 2>/dev/null || return 1
    sleep 0.2
    xdotool key "$@"
}

# screenshot FILE [ID]: the whole screen as a PNG, or only the part window ID covers, as it shows
# on the screen (cut from the root window: a translucent window's own pixels need not be).
screenshot() {
    local file=$1 wid=${2:-} crop=() geometry
    if [ -n "$wid" ]; then
        geometry=$(window_geometry "$wid") || {
            session_log "screenshot $file: window $wid has no geometry"
            return 1
        }
        crop=(-crop "$geometry" +repage)
    fi
    import -window root "${crop[@]}" "$file" 2>/dev/null || {
        session_log "screenshot $file failed"
        return 1
    }
    session_log "screenshot $file"
}

# image_colours IMAGE: the number of distinct colours in IMAGE.
image_colours() {
    convert "$1" -format '%k' info:
}

# image_pixels IMAGE X,Y...: the colour at each point as "R,G,B" (0..255), one line per point.
# A translucent pixel counts as drawn over black, as an X server without a compositor shows it.
image_pixels() {
    local image=$1 point x y format=''
    shift
    for point in "$@"; do
        x=${point%,*} y=${point#*,}
        format+="%[fx:int(255*p{$x,$y}.r+0.5)],%[fx:int(255*p{$x,$y}.g+0.5)],%[fx:int(255*p{$x,$y}.b+0.5)]\n"
    done
    convert "$image" -background black -alpha remove -format "$format" info:
}

# --- processes --------------------------------------------------------------------------

# pids_of_exe PATH...: ids of the processes running one of the executables PATH (absolute).
# Matching the executable itself keeps other users of the same program names out.
pids_of_exe() {
    local exe pid target path
    for exe in /proc/[0-9]*/exe; do
        target=$(readlink "$exe" 2>/dev/null) || continue
        target=${target% (deleted)}
        for path in "$@"; do
            if [ "$target" = "$path" ]; then
                pid=${exe#/proc/}
                echo "${pid%/exe}"
            fi
        done
    done
}

any_process_of() { [ -n "$(pids_of_exe "$@")" ]; }
no_process_of() { [ -z "$(pids_of_exe "$@")" ]; }

# stop_processes_of PATH...: ends the processes running those executables (ours: the paths
# lie in a folder this run made).
stop_processes_of() {
    local pids
    pids=$(pids_of_exe "$@")
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null
    wait_for 5 no_process_of "$@" && return 0
    pids=$(pids_of_exe "$@")
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null
}

# --- the repository server --------------------------------------------------------------

SERVER_PID=""

# port_in_use PORT: something accepts connections on 127.0.0.1:PORT.
port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# start_server WWW PORT [EXTRA_CONF]: serves WWW with scripts/serve-repo (nginx) in the
# background and waits until the port answers. Its messages go to $SERVER_LOG when set.
start_server() {
    local www=$1 port=$2 extra=${3:-}
    local serve_repo
    serve_repo="$(dirname "${BASH_SOURCE[0]}")/../serve-repo"
    # A session of its own, so stopping the group also stops nginx behind the script.
    if [ -n "$extra" ]; then
        setsid "$serve_repo" "$www" "$port" "$extra" >/dev/null 2>>"${SERVER_LOG:-/dev/null}" &
    else
        setsid "$serve_repo" "$www" "$port" >/dev/null 2>>"${SERVER_LOG:-/dev/null}" &
    fi
    SERVER_PID=$!
    wait_for 20 server_up_or_ended "$port"
    if ! port_in_use "$port"; then
        session_log "the repository server did not come up on port $port"
        stop_server
        return 1
    fi
    session_log "serving $www on http://127.0.0.1:$port/"
}

server_up_or_ended() {
    port_in_use "$1" || ! kill -0 "$SERVER_PID" 2>/dev/null
}

stop_server() {
    if [ -n "$SERVER_PID" ]; then
        kill -- "-$SERVER_PID" 2>/dev/null || kill "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
        SERVER_PID=""
    fi
}
