#!/bin/sh
# Builds and runs the bridge benchmark under a private display, bus and home:
# bench/bridge/run.sh [build dir] [runs] [tiny]
set -e
build=${1:-build}
runs=${2:-5}
cd "$(dirname "$0")/../.."
ninja -C "$build" bench_bridge >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/bench_bridge" "$runs" ${3:-} 2>/dev/null
