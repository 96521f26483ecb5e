#!/usr/bin/env bash
# The demo from a deep build folder: its simulated device still starts (short socket folder),
# and a simulator that cannot start is reported. demo_sim_socket.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
work=$(mktemp -d /tmp/kelvo-demotest-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A build folder whose path alone nearly fills a socket path.
deep=$work/$(printf 'd%.0s' $(seq 90))
mkdir -p "$deep/tools/simdevice"
ln -s "$build/app" "$deep/app"
ln -s "$build/tools/simdevice/kelvo-simdevice" "$deep/tools/simdevice/kelvo-simdevice"

run_demo() {  # run_demo BUILD -> output in $work/out
    # "With a display" the demo runs until the launcher ends: here an offscreen one, ended by
    # timeout (the whole process group, the demo's services included).
    env -u KELVO_SERVICE_URL -u KELVO_CA_FILE -u KELVO_DEMO_DEVICE -u KELVO_HID_SIM_DIR \
        DISPLAY=offscreen QT_QPA_PLATFORM=offscreen timeout 15 bash "$src/tools/demo.sh" "$1" >"$work/out" 2>&1
    local code=$?
    [ "$code" -eq 124 ] || { cat "$work/out"; fail "the demo ended by itself ($code)"; }
}

run_demo "$deep"
cat "$work/out"
folder=$(sed -n 's/^demo: simulated device in //p' "$work/out")
[ -n "$folder" ] || fail "no simulated device announced"
[ $(( ${#folder} + 10 )) -le 107 ] \
    || fail "the socket folder $folder is too deep for a socket path"
grep -q "did not start" "$work/out" && fail "the simulator did not start"
grep -q "too long" "$deep/demo-state/simdevice.log" && fail "the simulator complained"
# A simulator that ends at once.
broken=$work/broken
mkdir -p "$broken/tools/simdevice"
ln -s "$build/app" "$broken/app"
printf '#!/bin/sh\necho "cannot start" >&2\nexit 1\n' >"$broken/tools/simdevice/kelvo-simdevice"
chmod +x "$broken/tools/simdevice/kelvo-simdevice"
run_demo "$broken"
cat "$work/out"
grep -q "the simulated device did not start" "$work/out" || fail "a simulator that did not start went unmentioned"
grep -q "^demo: simulated device in" "$work/out" && fail "a simulator that did not start was announced"
echo PASS
