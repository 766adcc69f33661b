#!/bin/sh
# Runs a command under a private display, session bus and throw-away home, with its error output dropped (or written
# to the file QV_BENCH_ERRORS names).
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@" 2>"${QV_BENCH_ERRORS:-/dev/null}"
