#!/usr/bin/env bash
# Configures and builds into build/ (or $QV_BUILD_DIR).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QV_BUILD_DIR:-$source_dir/build}
cmake -S "$source_dir" -B "$build_dir" -G Ninja "$@" >/dev/null
ninja -C "$build_dir"
