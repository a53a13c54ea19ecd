#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (in build/fuzz) and runs
# each one from its seed corpus for a fixed number of runs with a fixed seed,
# so that the result does not change from run to run. Any crash, sanitizer
# report, leak or timeout fails the script; the input that caused it is kept
# under build/fuzz/artifacts/<target>/.
#
#   tools/fuzz.sh                 build and run every target
#   tools/fuzz.sh csv ini         only these targets
#   VELMORA_FUZZ_RUNS=200000 tools/fuzz.sh   longer runs (default 4000)
#   VELMORA_FUZZ_TIME=600 tools/fuzz.sh csv  explore for ten minutes instead
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed; the fuzz targets are skipped" >&2
  exit 0
fi

runs=${VELMORA_FUZZ_RUNS:-4000}
seconds=${VELMORA_FUZZ_TIME:-}
source tools/jobs.sh
jobs=${VELMORA_FUZZ_JOBS:-$(velmora_jobs)}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_APP=OFF "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets' files go to memory where it is offered: the drivers force
# their edits to disk, which on a real disk slows a target several times.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=${VELMORA_FUZZ_TMPDIR:-/dev/shm}; fi
# The engine's diagnostic files go to a private state folder.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export XDG_STATE_HOME=$state

run_one() {
  local name=$1 exe=build/fuzz/tests/fuzz/fuzz_$1 seeds=tests/fuzz/corpus/$1
  local work=build/fuzz/work/$1 artifacts=build/fuzz/artifacts/$1/ log=build/fuzz/logs/$1.log
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local limit=(-runs="$runs")
  [[ -n "$seconds" ]] && limit=(-max_total_time="$seconds")
  # New inputs go to the work folder, never into the seed corpus.
  if "$exe" "${limit[@]}" -seed=1 -timeout=20 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED (see $log)"
    grep -m4 -E -A1 'fuzz check failed|ERROR|runtime error|Assertion|==[0-9]+==' "$log" || tail -20 "$log"
    return 1
  fi
}
export -f run_one
export runs seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
