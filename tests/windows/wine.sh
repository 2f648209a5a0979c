#!/bin/sh
# Runs Windows programs under wine in the tests' own prefix, without a
# display, debug chatter, or a Mono or Gecko installer waiting for a click:
#   wine.sh PREFIX --start             create PREFIX, start its wine server
#   wine.sh PREFIX PROGRAM [ARGS...]   run PROGRAM
#   wine.sh PREFIX --stop              end the prefix's wine server
# The server is started here, detached from the caller's output: a server
# that a program starts itself inherits that test's pipes, and the test
# then lasts until the server exits.
set -eu
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
case "$1" in
  --start)
    # wine creates a prefix only where no directory exists yet.
    wine wineboot --init
    wineserver -w
    wineserver -p60 </dev/null >/dev/null 2>&1
    # Wine's own services, which the first program would otherwise start
    # and leave holding its pipes.
    wine wineboot </dev/null >/dev/null 2>&1
    ;;
  --stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    exec wine "$@"
    ;;
esac
