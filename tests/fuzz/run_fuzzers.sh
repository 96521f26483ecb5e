#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed number of runs, starting from its seed
# corpus; any finding (crash, sanitizer report, leak, timeout, oversized allocation) fails.
# run_fuzzers.sh BUILD_DIR CORPUS_DIR [name filter]
# KELVO_FUZZ_RUNS sets the runs of every target; by default each gets as many as it does in
# about half a minute, far past the point where its coverage stops growing.
set -uo pipefail
build=$(cd "$1" && pwd) corpus=$(cd "$2" && pwd) filter=${3:-}

runs_for() {
    if [ -n "${KELVO_FUZZ_RUNS:-}" ]; then
        echo "$KELVO_FUZZ_RUNS"
        return
    fi
    case "$1" in
        fuzz_firmwarefile) echo 8000 ;;  # half of its inputs carry a 256 KiB DSP region
        fuzz_packagezip) echo 40000 ;;   # each run writes and unpacks a package
        *) echo 100000 ;;
    esac
}
work=$(mktemp -d /tmp/kelvo-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
found=0
for target in "$build"/tests/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=$(basename "$target")
    case "$name" in *"$filter"*) ;; *) continue ;; esac
    found=1
    seeds=$corpus/$name
    [ -d "$seeds" ] || { echo "fuzz: $name has no seed corpus in $seeds" >&2; status=1; continue; }
    # New inputs go to a scratch folder; the seeds in the tree stay as they are.
    mkdir -p "$work/$name"
    runs=$(runs_for "$name")
    log=$work/$name.log
    # Findings stay in the build folder to be replayed: TARGET FILE.
    findings=$build/fuzz-findings/$name
    mkdir -p "$findings"
    (cd "$work" && "$target" -artifact_prefix="$findings/" -runs="$runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
        -malloc_limit_mb=256 -print_final_stats=1 "$work/$name" "$seeds" >"$log" 2>&1)
    code=$?
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    if [ "$code" -ne 0 ]; then
        echo "fuzz: $name FAILED (exit $code):" >&2
        grep -E -A40 'ERROR: |runtime error|==[0-9]+==' "$log" | head -80 >&2
        for f in "$findings"/*; do
            [ -f "$f" ] && echo "fuzz: input kept in $f: $(od -An -tx1 -v "$f" | tr -d '\n' | head -c 300)..." >&2
        done
        status=1
        continue
    fi
    echo "fuzz: $name: $runs runs, cov $cov, ft $ft, $(ls "$work/$name" | wc -l) new inputs"
done
[ "$found" -eq 1 ] || { echo "fuzz: no fuzz targets in $build/tests/fuzz" >&2; exit 1; }
exit $status
