#!/usr/bin/env bash
# Starts the launcher with its state kept in the build folder: demo.sh BUILD_DIR [launcher args]
# With a display it runs until closed. Without one ($DISPLAY empty) it runs under a private
# Xvfb, saves a screenshot into the build folder and stops.
set -euo pipefail
build=$(cd "$1" && pwd); shift
state=$build/demo-state
rm -rf "$state/sim"
mkdir -p "$state/home" "$state/run" "$state/sim"
chmod 700 "$state/run"
export HOME=$state/home XDG_CONFIG_HOME=$state/home/.config XDG_RUNTIME_DIR=$state/run
export XDG_DOWNLOAD_DIR=$state/home/Downloads

# No real service: a closed local port, so the catalogue request fails at once.
export KELVO_SERVICE_URL=${KELVO_SERVICE_URL:-https://127.0.0.1:9/}
# No real device: the HID layer sees only the (empty) simulated-device folder.
export KELVO_HID_SIM_DIR=$state/sim

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# --- demo services -------------------------------------------------------------------------
# The local web service (export KELVO_SERVICE_URL / KELVO_CA_FILE) and simulated devices
# (sockets in $KELVO_HID_SIM_DIR) start here, each appended to pids so that they stop with
# the demo.
# ------------------------------------------------------------------------------------------

if [ -n "${DISPLAY:-}" ]; then
    "$build/app/Kelvo" "$@"
    exit $?
fi

command -v Xvfb >/dev/null || { echo "demo: no display and no Xvfb" >&2; exit 1; }
# -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
: > "$state/display"
Xvfb -displayfd 1 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp >"$state/display" 2>"$state/xvfb.log" &
pids+=("$!")
for _ in $(seq 100); do
    [ -s "$state/display" ] && break
    sleep 0.1
done
display_number=$(tr -dc 0-9 < "$state/display")
[ -n "$display_number" ] || { echo "demo: Xvfb did not start (see $state/xvfb.log)" >&2; exit 1; }
export DISPLAY=:$display_number QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none

"$build/app/Kelvo" "$@" &
launcher=$!
pids=("$launcher" "${pids[@]}")

# Wait for the window, then give the start-up flow a few seconds to settle.
for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q 'Kelvo' && break
    kill -0 "$launcher" 2>/dev/null || { echo "demo: the launcher ended early" >&2; exit 1; }
    sleep 0.1
done
sleep 4
shot=$build/demo-screenshot.png
import -window root "$shot"
echo "demo: screenshot of the running launcher: $shot"
