#!/usr/bin/env bash
# The part of wine-gui-run.sh that runs inside the display. The program asks
# for a screenshot by creating NAME.request in $PCX_SCREENSHOT_DIR, holding
# the screen rectangle "x y width height" of the window it wants checked; it
# gets NAME.png (the whole screen), NAME-window.png (the rectangle) and
# NAME.verdict ("ok", or why the window looks blank).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(realpath -m "$1")
artefacts=$(realpath -m "$2")
shift 2

export WINEPREFIX=$prefix
export WINEDEBUG=${PCX_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -e "$prefix/.pcx-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -e "$prefix/.pcx-ready" ]; then
    wine wineboot --init >/dev/null 2>&1
    # No window manager runs here: Wine draws no frames of its own (else a
    # modal frame comes out black) and manages its windows itself.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.pcx-ready"
  fi
  exec 9>&-
fi

mkdir -p "$artefacts"
export PCX_SCREENSHOT_DIR=$artefacts

serve_requests() {
  local request name x y w h
  for request in "$artefacts"/*.request; do
    [ -e "$request" ] || continue
    name=${request%.request}
    read -r x y w h < "$request" || true
    if import -window root "$name.png" 2>"$name.verdict.tmp"; then
      /usr/bin/python3 "$here/check_screenshot.py" "$name.png" "$x" "$y" "$w" "$h" "$name-window.png" \
        >"$name.verdict.tmp" 2>&1 || true
    fi
    rm -f "$request"
    mv "$name.verdict.tmp" "$name.verdict"
  done
}

wine "$@" &
program=$!
while kill -0 "$program" 2>/dev/null; do
  serve_requests
  sleep 0.05
done
status=0
wait "$program" || status=$?
# Wine's desktop goes before the display does, so no later run meets it.
wineserver -w
exit "$status"
