#!/usr/bin/env bash
# Runs a Windows program under Wine on a display of its own (Xvfb):
# wine-gui-run.sh PREFIX ARTEFACTS PROGRAM [ARGS...]. The program may ask for
# screenshots (see wine-gui-session.sh); they are kept in ARTEFACTS. The exit
# status is the program's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$here/wine-gui-session.sh" "$@"
