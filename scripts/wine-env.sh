# Wine for the Windows build. Source it with the build folder:
#
#     . scripts/wine-env.sh build/windows           (bash)
#     set -- build/windows; . scripts/wine-env.sh   (POSIX sh: a sourced file
#                                                    reads the caller's $1)
#
# Exports WINEPREFIX (<build folder>/wineprefix), WINEDEBUG and
# WINEDLLOVERRIDES. The prefix is made once per build folder as a copy of a
# template prefix that wineboot makes once per user ($PELLOMAR_WINE_TEMPLATE,
# by default ~/.cache/pellomar/wine-template). A persistent wineserver and the
# prefix's system processes are started with their standard streams on
# /dev/null, so that they never hold a program's pipes open and a program
# starts in tens of milliseconds instead of a second; a server of the prefix
# that runs in another network namespace is ended first (scripts/test.sh
# ends its server with the stage that started it). Many processes may source
# it at once. Its status is 0 when wine is ready.

pm_wine_template() {
    [ -f "$1/system.reg" ] && return 0
    mkdir -p "$(dirname "$1")" || return 1
    (
        flock 8 || exit 1
        [ -f "$1/system.reg" ] && exit 0
        rm -rf "$1.new"
        WINEPREFIX="$1.new" wineboot -i </dev/null >"$1.log" 2>&1 8>&- 9>&-
        WINEPREFIX="$1.new" wineserver -w 8>&- 9>&-
        # Names the temporary folder of the template's own server.
        rm -f "$1.new/wineserver"
        [ -f "$1.new/system.reg" ] && mv "$1.new" "$1"
    ) 8>"$1.lock"
}

# Registers the kit's CSP, testkit/vcsp.dll of the build folder $1, as
# "Pellomar Kit CSP" (type 1) in $WINEPREFIX: one registry import when the
# prefix is new or names another DLL; kit-csp.reg in the prefix is the record.
pm_wine_register_csp() {
    pm_wine_dll="Z:$(printf '%s' "$1/testkit/vcsp.dll" | tr / '\\')"
    pm_wine_reg="$WINEPREFIX/kit-csp.reg"
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\Pellomar Kit CSP]\n"Image Path"="%s"\n"Type"=dword:00000001\n' \
        "$(printf '%s' "$pm_wine_dll" | sed 's/\\/\\\\/g')" >"$pm_wine_reg.new" || return 1
    if cmp -s "$pm_wine_reg.new" "$pm_wine_reg"; then
        rm -f "$pm_wine_reg.new"
        return 0
    fi
    wine reg import "Z:$(printf '%s' "$pm_wine_reg.new" | tr / '\\')" </dev/null >/dev/null 2>&1 &&
        mv "$pm_wine_reg.new" "$pm_wine_reg"
}

# Ends the running wineserver of $WINEPREFIX when it runs in another network
# namespace than this shell: Wine makes a program's sockets in its server,
# so a server left by an earlier run in its own namespace would put every
# socket of this run there. The server works in the prefix's server folder,
# .../server-DEV-INODE (the prefix's device and inode number, in hex).
pm_wine_end_foreign_server() {
    pm_wine_id=$(stat -c %D "$WINEPREFIX")-$(printf '%x' "$(stat -c %i "$WINEPREFIX")") || return 0
    for pm_wine_pid in $(pgrep -x wineserver64) $(pgrep -x wineserver); do
        case $(readlink "/proc/$pm_wine_pid/cwd") in
        */server-"$pm_wine_id") ;;
        *) continue ;;
        esac
        if [ "$(readlink "/proc/$pm_wine_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]; then
            wineserver -k </dev/null >/dev/null 2>&1
            wineserver -w </dev/null >/dev/null 2>&1
        fi
    done
}

pm_wine_setup() {
    if ! command -v wine >/dev/null || [ ! -d "$1" ]; then
        echo "wine-env.sh: needs wine on PATH and an existing build folder, got '$1'" >&2
        return 1
    fi
    pm_wine_build=$(cd "$1" && pwd) || return 1
    export WINEDEBUG=-all
    # No desktop process: Wine starts explorer.exe at a program's first
    # window (pellomar's hidden one), with that program's standard handles,
    # and it keeps them open for good. Without a display no window is made.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,explorer.exe=d"
    export WINEPREFIX="$pm_wine_build/wineprefix"
    pm_wine_tmpl=${PELLOMAR_WINE_TEMPLATE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellomar/wine-template}
    (
        flock 9 || exit 1
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            pm_wine_template "$pm_wine_tmpl" || exit 1
            rm -rf "$WINEPREFIX" "$WINEPREFIX.new"
            cp -a "$pm_wine_tmpl" "$WINEPREFIX.new" && mv "$WINEPREFIX.new" "$WINEPREFIX" || exit 1
        fi
        pm_wine_end_foreign_server 9>&-
        # Status 0: a new server runs now (2: one was running already); the
        # system processes are started at once, away from anyone's pipes.
        # Neither may inherit the lock, which would then never be released.
        if wineserver -p600 </dev/null >/dev/null 2>&1 9>&-; then
            wineboot </dev/null >/dev/null 2>&1 9>&-
        fi
        pm_wine_register_csp "$pm_wine_build" 9>&-
        exit 0
    ) 9>"$pm_wine_build/wineprefix-setup.lock"
}

pm_wine_setup "${1:-}"
pm_wine_status=$?
unset -f pm_wine_template pm_wine_register_csp pm_wine_end_foreign_server pm_wine_setup
unset pm_wine_build pm_wine_tmpl pm_wine_dll pm_wine_reg pm_wine_id pm_wine_pid
[ "$pm_wine_status" -eq 0 ]
