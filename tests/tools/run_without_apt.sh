#!/usr/bin/env bash
# ./run on a system without apt-get and dpkg: it names the packages and stops, building nothing.
# run_without_apt.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d /tmp/kelvo-noapt-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every command of this system but the Debian package tools.
mkdir -p "$work/bin" "$work/tree"
for dir in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
    for tool in "$dir"/*; do
        name=$(basename "$tool")
        case "$name" in apt*|dpkg*) continue ;; esac
        [ -x "$tool" ] && [ ! -e "$work/bin/$name" ] && ln -s "$tool" "$work/bin/$name"
    done
done
cp "$src/run" "$work/tree/run"

PATH=$work/bin timeout 60 bash "$work/tree/run" test >"$work/out" 2>&1
code=$?
cat "$work/out"
[ "$code" -ne 0 ] || fail "it went on"
[ "$code" -ne 124 ] || fail "it did not stop"
grep -q "apt-get/dpkg" "$work/out" || fail "no word on the missing package tools"
for p in qtbase5-dev libudev-dev cmake; do
    grep -q -- "$p" "$work/out" || fail "the package $p is not named"
done
[ ! -e "$work/tree/build" ] || fail "it started building"
echo PASS
