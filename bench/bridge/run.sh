#!/bin/sh
# Builds and runs the bridge benchmark under a private display, bus and home:
# bench/bridge/run.sh [build dir] [runs] [tiny]
set -e
build=${1:-build}
runs=${2:-5}
cd "$(dirname "$0")/../.."
ninja -C "$build" bench_bridge >/dev/null
bench/support/in-session.sh "$build/bench/bench_bridge" "$runs" ${3:-}
