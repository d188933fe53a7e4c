#!/usr/bin/env bash
# Runs every libFuzzer executable of a build folder (bin/fuzz-*) for a fixed
# time, several at once, and prints what each did.
#
#   fuzz/run-fuzzers.sh BUILD_DIR [SECONDS] [PARALLEL] [TARGET...]
#
# Each target starts from its committed seeds (fuzz/corpus/<name>/) and the
# working corpus kept in BUILD_DIR/fuzz-corpus/<name>/; what a run finds is
# merged back into that working corpus (only inputs that add coverage), never
# into the committed one. Crashes, leaks and time-outs are written to
# BUILD_DIR/fuzz-artifacts/<name>/, the log to BUILD_DIR/fuzz-logs/<name>.log.
# Exits 1 when any target found something.
set -euo pipefail

build=${1:?usage: run-fuzzers.sh BUILD_DIR [SECONDS] [PARALLEL] [TARGET...]}
seconds=${2:-60}
parallel=${3:-4}
shift $(($# < 3 ? $# : 3))
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$build" && pwd)

if (($#)); then
    names=("$@")
else
    names=()
    for exe in "$build"/bin/fuzz-*; do
        [[ -x $exe ]] && names+=("${exe##*/fuzz-}")
    done
fi
((${#names[@]})) || { echo "no fuzz executables in $build/bin (build the fuzz-all target)" >&2; exit 2; }

run_one() {
    local name=$1 seconds=$2 build=$3 here=$4
    local exe=$build/bin/fuzz-$name
    local seeds=$here/corpus/$name
    local work=$build/fuzz-corpus/$name
    local fresh=$build/fuzz-run/$name
    local artifacts=$build/fuzz-artifacts/$name/
    local log=$build/fuzz-logs/$name.log
    mkdir -p "$work" "$artifacts" "${log%/*}"
    rm -rf "$fresh" && mkdir -p "$fresh"
    local options=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 -artifact_prefix="$artifacts")
    [[ -f $here/dict/$name.dict ]] && options+=(-dict="$here/dict/$name.dict")

    # New inputs go to the first folder; the other two are only read.
    local status=0
    "$exe" "${options[@]}" "$fresh" "$work" "$seeds" >"$log" 2>&1 || status=$?
    "$exe" -merge=1 "$work" "$fresh" >>"$log" 2>&1 || true
    rm -rf "$fresh"

    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | head -n1)
    if ((status == 0)); then
        printf '%-18s %12s executions  ok\n' "$name" "${runs:-?}"
    else
        printf '%-18s %12s executions  FOUND (exit %d): %s, see %s\n' "$name" "${runs:-?}" \
            "$status" "$(ls -1 "$artifacts" | tr '\n' ' ')" "$log"
        return 1
    fi
}
export -f run_one

printf '%s\n' "${names[@]}" |
    xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$here" || exit 1
