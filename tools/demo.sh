#!/usr/bin/env bash
# Starts the launcher with its state kept in the build folder: demo.sh BUILD_DIR [launcher args]
# With a display it runs until closed. Without one ($DISPLAY empty) it runs under a private
# Xvfb, saves a screenshot into the build folder and stops.
set -euo pipefail
build=$(cd "$1" && pwd); shift
state=$build/demo-state
mkdir -p "$state/home"
# A Unix socket path holds at most 107 bytes: the simulated device and the runtime folder (the
# launcher's message socket) live in a short folder, whatever the depth of the build folder.
short=$(mktemp -d /tmp/kelvo-demo-XXXXXX)
sim=$short/sim
mkdir -p "$sim" "$short/run"
chmod 700 "$short/run"
export HOME=$state/home XDG_CONFIG_HOME=$state/home/.config XDG_RUNTIME_DIR=$short/run
export XDG_DOWNLOAD_DIR=$state/home/Downloads

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$short"
}
trap cleanup EXIT

# --- demo services -------------------------------------------------------------------------
# Without a real service (KELVO_SERVICE_URL) the local web service serves a sample catalogue
# with cover pictures. Without KELVO_DEMO_DEVICE=hidraw a simulated device of its first model
# is plugged in; with it the launcher looks for real devices.
src=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KELVO_SERVICE_URL:-}" ]; then
    demo=$src/tools/webservice/demo
    rm -f "$state/service.port"
    python3 "$src/tools/webservice/kelvo_webservice.py" --port-file "$state/service.port" \
        --root "$demo/files" --catalogue "$demo/catalogue.json" --firmware "$demo/firmware.json" \
        --standin "$build/tools/standin/kelvo_standin" \
        --log "$state/service.log" >/dev/null 2>"$state/service.err" &
    pids+=("$!")
    for _ in $(seq 100); do
        [ -s "$state/service.port" ] && break
        sleep 0.1
    done
    [ -s "$state/service.port" ] || { echo "demo: the local web service did not start (see $state/service.err)" >&2; exit 1; }
    export KELVO_SERVICE_URL=https://127.0.0.1:$(cat "$state/service.port")/
    export KELVO_CA_FILE=$src/tests/fixtures/webservice/ca.pem
    echo "demo: local web service at $KELVO_SERVICE_URL"
fi
if [ "${KELVO_DEMO_DEVICE:-sim}" != hidraw ]; then
    export KELVO_HID_SIM_DIR=$sim
    # Like a hidraw node, the device comes back from each restart of a firmware update under
    # a new name (dsp8-1, dsp8-2, ...) on the same port; the launcher finds it by its port.
    "$build/tools/simdevice/kelvo-simdevice" --dir "$KELVO_HID_SIM_DIR" --name dsp8 --port 1-4:1.0 \
        --new-name-on-restart --version A1B2C3D4E5F --updated-version A1B2C3D4E6A >"$state/simdevice.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 50); do
        [ -S "$sim/dsp8.sock" ] && break
        sleep 0.1
    done
    if [ -S "$sim/dsp8.sock" ]; then
        echo "demo: simulated device in $KELVO_HID_SIM_DIR"
    else
        echo "demo: the simulated device did not start (see $state/simdevice.log); the launcher will find no device" >&2
    fi
fi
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
sleep 5
shot=$build/demo-screenshot.png
import -window root "$shot"
echo "demo: screenshot of the running launcher: $shot"
