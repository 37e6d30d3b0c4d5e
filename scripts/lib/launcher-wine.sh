# shellcheck shell=bash
# The launcher helpers of launcher.sh for the Windows build under wine, shared by the Windows
# end-to-end test (tests/windows) and scripts/demo --windows: a wine prefix of the run's own on
# the run's X server, with the fonts a Windows user has, and the few helpers of session.sh and
# launcher.sh that find, start and stop the launcher, taught to do so with Windows processes.
# Source session.sh, product.sh, launcher.sh and wine.sh first; this file then replaces those
# helpers (pids_of_exe, guard_free) and sets LAUNCHER_RUNNER.

# The same wine for every process of the run: the prefix's wineserver must be this one.
LAUNCHER_RUNNER=("$WINE")

# wine_gui_prefix DIR: a new wine prefix DIR/prefix (wine.sh's wine_prefix) for this shell and
# the programs it starts, with HOME=DIR/home, where the prefix's "Desktop" and "Documents" then
# lead instead of into the real home. Needs DISPLAY, which every program of the prefix then
# uses. Copies the WenQuanYi font into the prefix's Fonts folder and maps the faces that Chinese
# Windows texts ask for (SimSun, Microsoft YaHei) to it. Wine's messages go to DIR/wine.log
# (WINE_LOG).
wine_gui_prefix() {
    local dir=$1 started=$SECONDS
    [ -n "${DISPLAY:-}" ] || {
        session_log "wine_gui_prefix: DISPLAY is not set"
        return 1
    }
    rm -rf "$dir/prefix" "$dir/home"
    mkdir -p "$dir/home"
    export HOME=$dir/home
    # err+module: a missing DLL is reported instead of an exit with code 53 and no word.
    export WINEDEBUG=-all,err+module
    WINE_LOG=$dir/wine.log
    wine_prefix "$dir/prefix" >>"$WINE_LOG" 2>&1 || {
        session_log "the wine prefix could not be made (see $WINE_LOG)"
        return 1
    }
    # No menu entries in the real desktop. No Direct3D 9: Qt's windows plugin creates it only to
    # name the graphics card, which wine 8.0 answers by starting wined3d on Mesa's llvmpipe (GL,
    # 15 threads); on Xvfb that start stalled the first window for about 5 minutes now and then.
    # Without it Qt learns no card name, which it needs for nothing the launcher shows.
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=;d3d9="
    local fonts=$WINEPREFIX/drive_c/windows/Fonts
    mkdir -p "$fonts"
    cp /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$fonts/" || {
        session_log "the WenQuanYi font is missing (scripts/setup installs fonts-wqy-microhei)"
        return 1
    }
    cat >"$dir/cjk-fonts.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"SimSun"="WenQuanYi Micro Hei"
"NSimSun"="WenQuanYi Micro Hei"
"Microsoft YaHei"="WenQuanYi Micro Hei"
REG
    timeout 120 "$WINE" regedit "$dir/cjk-fonts.reg" >>"$WINE_LOG" 2>&1 || {
        session_log "the font settings could not be written (see $WINE_LOG)"
        return 1
    }
    timeout 120 "$WINESERVER" -w
    session_log "wine prefix $WINEPREFIX ready in $((SECONDS - started)) s ($(wine_version))"
}

# wine_path PATH: the Windows path of a Linux path (drive Z: is the root).
wine_path() {
    local path
    path=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    printf 'Z:%s\n' "${path//\//\\}"
}

# wine_user_dir: the Linux path of the prefix's user folder (C:\users\NAME).
wine_user_dir() {
    printf '%s\n' "$WINEPREFIX/drive_c/users/$(id -un)"
}

# wine_run TIMEOUT PROGRAM [ARG...]: runs a Windows program to its end (its messages to
# WINE_LOG) and returns its exit code; 124 when it ran out of time.
wine_run() {
    local timeout=$1
    shift
    timeout "$timeout" "$WINE" "$@" >>"${WINE_LOG:-/dev/null}" 2>&1
}

# wine_process_name PID: the program a wine process runs, the last part of its first argument
# (which is the name as it was started: "Mosslark.mem.exe", "./Mosslark.exe", "C:\...\x.exe").
wine_process_name() {
    local argv0
    argv0=$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n 1)
    printf '%s\n' "${argv0##*[\\/]}"
}

# wine_pids_named NAME...: the processes of this prefix that run a program of one of the names.
wine_pids_named() {
    local dir pid name wanted
    for dir in /proc/[0-9]*; do
        grep -qzxF "WINEPREFIX=$WINEPREFIX" "$dir/environ" 2>/dev/null || continue
        pid=${dir#/proc/}
        name=$(wine_process_name "$pid")
        for wanted in "$@"; do
            [ "$name" = "$wanted" ] && echo "$pid"
        done
    done
}

# pids_of_exe PATH...: under wine, the processes of this prefix that run the program of that
# name in that folder. Wine keeps a process's current directory as its Linux one, and the
# launcher and the client it starts work in the installation.
pids_of_exe() {
    local path pid
    for path in "$@"; do
        for pid in $(wine_pids_named "$(basename "$path")"); do
            [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(dirname "$path")" ] && echo "$pid"
        done
    done
}

# guard_free: no launcher runs in this prefix. The single-instance guard is a named mutex that
# lives in the prefix's wineserver, so any launcher of the prefix holds it.
guard_free() {
    [ -z "$(wine_pids_named Mosslark.mem.exe Mosslark.exe)" ]
}

# add_windows_programs OLD_TREE NEW_TREE NEW_VERSION LAUNCHER CLIENT: puts the Windows launcher
# and client into both release trees, as a publisher's releases carry them. The new release's
# launcher is a new build: here the same program with bytes after its end (Windows loads only
# what its headers name), so that the update replaces "Mosslark.exe" while its working copy runs.
# In such installations the launcher and the client are release files, compared with the rest:
# LAUNCHER_OWN_FILES loses them.
add_windows_programs() {
    local old=$1 new=$2 new_version=$3 launcher=$4 client=$5
    cp "$launcher" "$old/Mosslark.exe" && cp "$client" "$old/OrvaneClient.exe" &&
        cp "$launcher" "$new/Mosslark.exe" && cp "$client" "$new/OrvaneClient.exe" || return 1
    printf '\nMosslark launcher, release %s\n' "$new_version" >>"$new/Mosslark.exe"
    LAUNCHER_OWN_FILES=(Mosslark.mem.exe version.txt version.txt.new deletefile.list qconfig.ini
        auto_update_log.txt log.txt client_args.txt config/config.new.txt update.lock)
}

# wine_tool_wrapper FILE EXE: writes FILE, a Linux command that runs the Windows program EXE
# under wine with its arguments (a Linux path is understood: wine maps / to drive Z:).
wine_tool_wrapper() {
    printf '#!/usr/bin/env bash\nexec %q %q "$@"\n' "$WINE" "$2" >"$1" && chmod +x "$1"
}
