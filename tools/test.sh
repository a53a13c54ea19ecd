#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
source tools/jobs.sh
jobs=$(velmora_jobs)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF
cmake --build build/test -j "$jobs"
# Eight frames of each allocation's and free's stack, not thirty: the kill and
# failure sweeps fork thousands of children, and every new stack the sanitizer
# stores is a page a child copies; a third of their page faults went there.
# A report still shows the whole stack of the faulty access itself.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=8
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
# Start the longest tests first: ctest orders them by the times it measured
# before, and a fresh build has none, so it takes the kept ones (a test not
# listed runs last). A developer's own measurements are never replaced.
costs=build/test/Testing/Temporary/CTestCostData.txt
if [[ ! -f $costs ]]; then
  mkdir -p "$(dirname "$costs")"
  cp tools/ctest-costs.txt "$costs"
fi
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 600
# The engine's tests once more on the optimised build that users run: only
# there do the node loops run on vectors, and its results must be the same.
cmake -S . -B build/engine-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=OFF -DVELMORA_APP=OFF
cmake --build build/engine-release -j "$jobs" --target tests_engine
ctest --test-dir build/engine-release --output-on-failure -j "$(nproc)" --timeout 600 -L engine
bash tools/fuzz.sh
