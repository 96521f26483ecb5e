#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed number of runs, starting from its seed
# corpus; any finding (crash, sanitizer report, leak, timeout, oversized allocation) fails.
# run_fuzzers.sh BUILD_DIR CORPUS_DIR [name filter]
# KELVO_FUZZ_RUNS sets the runs per target (default 60000).
set -uo pipefail
build=$(cd "$1" && pwd) corpus=$(cd "$2" && pwd) filter=${3:-}
runs=${KELVO_FUZZ_RUNS:-60000}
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
    log=$work/$name.log
    (cd "$work" && "$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
        -malloc_limit_mb=256 -print_final_stats=1 "$work/$name" "$seeds" >"$log" 2>&1)
    code=$?
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    if [ "$code" -ne 0 ]; then
        echo "fuzz: $name FAILED (exit $code):" >&2
        grep -E -A40 'ERROR: |runtime error|==[0-9]+==' "$log" | head -80 >&2
        ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | while read -r f; do
            echo "fuzz: input $(basename "$f"): $(od -An -tx1 -v "$f" | tr -d '\n' | head -c 600)" >&2
        done
        status=1
        continue
    fi
    echo "fuzz: $name: $runs runs, cov $cov, ft $ft, $(ls "$work/$name" | wc -l) new inputs"
done
[ "$found" -eq 1 ] || { echo "fuzz: no fuzz targets in $build/tests/fuzz" >&2; exit 1; }
exit $status
