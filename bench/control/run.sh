#!/bin/sh
# Builds and runs the control endpoint benchmark: bench/control/run.sh [build dir] [requests of the single client]
set -e
build=${1:-build}
cd "$(dirname "$0")/../.."
ninja -C "$build" bench_control >/dev/null
bench/support/in-session.sh "$build/bench_control" "${2:-2000}"
