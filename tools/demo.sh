#!/usr/bin/env bash
# Starts the launcher with its state kept in the build folder.
set -euo pipefail
build=$1; shift
state=$build/demo-state
mkdir -p "$state/home" "$state/run"
chmod 700 "$state/run"
export HOME=$state/home XDG_CONFIG_HOME=$state/home/.config XDG_RUNTIME_DIR=$state/run
exec "$build/app/Kelvo" "$@"
