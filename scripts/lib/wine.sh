# shellcheck shell=bash
# Bash helpers for running the Windows build under wine (Debian's wine64): a prefix of its own
# that shows windows on the current X display and draws text with installed fonts. Source it; it
# defines functions and the WINE and WINESERVER paths, and sets nothing else.
#
# Traps these helpers avoid:
# - a wineserver started without DISPLAY (for example by the run that created the prefix) gives
#   every later process of that prefix the null driver, and no window: the server is stopped
#   and every run starts its own with DISPLAY set;
# - without fonts-wine the default face (Tahoma, "MS Shell Dlg") falls back to an odd one:
#   they are mapped to DejaVu Sans;
# - a missing DLL ends a program silently with exit code 53: WINEDEBUG keeps "err" messages;
# - a Windows program's console lines end with CR LF.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

# wine_prefix DIR: makes DIR the wine prefix of this shell (exports WINEPREFIX and the
# settings below) and creates it on first use, with the font replacements. The mono and gecko
# installers stay away. Returns non-zero when wine cannot create it.
wine_prefix() {
    export WINEPREFIX=$1
    export WINEARCH=win64
    export WINEDEBUG=${WINEDEBUG:-fixme-all}
    export WINEDLLOVERRIDES="mscoree,mshtml="
    if [ ! -f "$WINEPREFIX/.mosslark-ready" ]; then
        mkdir -p "$WINEPREFIX"
        local log=$WINEPREFIX/../wineboot.log
        if ! timeout 600 "$WINE" wineboot --init >"$log" 2>&1; then
            cat "$log" >&2
            echo "wine: creating the prefix $WINEPREFIX failed" >&2
            return 1
        fi
        local reg=$WINEPREFIX/../fonts.reg
        cat >"$reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Tahoma"="DejaVu Sans"
"MS Shell Dlg"="DejaVu Sans"
"MS Shell Dlg 2"="DejaVu Sans"
EOF
        timeout 120 "$WINE" regedit "$reg" >>"$log" 2>&1 || {
            cat "$log" >&2
            return 1
        }
        timeout 120 "$WINESERVER" -w
        touch "$WINEPREFIX/.mosslark-ready"
    fi
    # Whatever server may still run for this prefix was started with another environment.
    "$WINESERVER" -k 2>/dev/null
    timeout 60 "$WINESERVER" -w 2>/dev/null
    return 0
}

# wine_stop: ends this prefix's wine server and waits for it (its programs end with it).
wine_stop() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    "$WINESERVER" -k 2>/dev/null
    timeout 60 "$WINESERVER" -w 2>/dev/null
    return 0
}

# wine_version: "wine-8.0 (Debian 8.0~repack-4)", for messages naming what wine lacks.
wine_version() {
    "$WINE" --version 2>/dev/null | tr -d '\r'
}
