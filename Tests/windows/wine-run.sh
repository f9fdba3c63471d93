#!/usr/bin/env bash
# Runs a Windows program under Wine without a display, in a prefix of the
# build's own: wine-run.sh PREFIX PROGRAM [ARGS...]. The exit status is the
# program's.
set -euo pipefail
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix
export WINEDEBUG=${PCX_WINEDEBUG:--all}
# No mono or gecko set-up, no menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Without a display a dialog fails at once instead of waiting for a user.
unset DISPLAY WAYLAND_DISPLAY

if [ ! -e "$prefix/.pcx-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Tests may start in parallel; one of them makes the prefix.
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -e "$prefix/.pcx-ready" ]; then
    wine wineboot --init >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.pcx-ready"
  fi
  exec 9>&-
fi

# A server that lingers between runs: a client that connects while an idle
# server shuts down fails with "recvmsg: Connection reset by peer".
wineserver -p60 >/dev/null 2>&1 || true
exec wine "$@"
