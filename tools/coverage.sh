#!/usr/bin/env bash
# Line coverage of the library (library/) by the test suite, measured with
# gcc's --coverage and plain gcov. A developer tool, not part of CI.
#
#   tools/coverage.sh                      configure, build, run ctest, summarise
#   tools/coverage.sh --no-build           summarise the counts of the last run
#   tools/coverage.sh --functions REGEX    also say, for every library function
#                                          whose name matches REGEX, whether it ran
#   tools/coverage.sh --files              also list every library file's figure
#   tools/coverage.sh --app                also build the Qt program and run its
#                                          tests (slower; they reach the library too)
#
# Environment: BUILD_DIR (default build/coverage), JOBS (default 3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/coverage}
JOBS=${JOBS:-3}
BUILD=1
APP=OFF
FUNCTIONS=""
FILES=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) BUILD=0 ;;
    --app) APP=ON ;;
    --files) FILES=1 ;;
    --functions) FUNCTIONS=${2:?--functions needs a pattern}; shift ;;
    --functions=*) FUNCTIONS=${1#--functions=} ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "coverage.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

command -v gcov >/dev/null || { echo "coverage.sh: gcov not found" >&2; exit 1; }

if [ "$BUILD" = 1 ]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_DIR=${CCACHE_DIR:-/work/.ccache}
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=OFF \
    -DVELMORA_BENCH=OFF -DVELMORA_APP="$APP" "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
  # Counts add up across runs: start from none.
  find "$BUILD_DIR" -name '*.gcda' -delete
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR" -j "$JOBS" --timeout 600 --output-on-failure \
    || echo "coverage.sh: some tests failed; the figures below count what ran" >&2
fi

python3 - "$ROOT" "$BUILD_DIR" "$FUNCTIONS" "$FILES" <<'PY'
import json, os, re, subprocess, sys
from collections import defaultdict

root, build, pattern, list_files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
library = os.path.join(root, "library") + os.sep

# Every counts file of the build, the tests' included: inline library code
# run from a test counts for the library header it lives in.
gcdas = []
for d, _, names in os.walk(build):
    gcdas += [os.path.join(d, n) for n in names if n.endswith(".gcda")]
if not gcdas:
    sys.exit("coverage.sh: no .gcda files under %s; run without --no-build first" % build)

lines = defaultdict(dict)   # file -> line -> count (summed over objects)
funcs = defaultdict(int)    # (file, line, name) -> executions
for gcda in gcdas:
    out = subprocess.run(["gcov", "--json-format", "--stdout", "-o", os.path.dirname(gcda), gcda],
                         capture_output=True, text=True, cwd=build).stdout
    for doc in out.splitlines():
        doc = doc.strip()
        if not doc.startswith("{"):
            continue
        for f in json.loads(doc).get("files", []):
            path = os.path.normpath(f["file"] if os.path.isabs(f["file"]) else os.path.join(build, f["file"]))
            if not path.startswith(library):
                continue
            rel = os.path.relpath(path, root)
            per = lines[rel]
            for ln in f.get("lines", []):
                per[ln["line_number"]] = per.get(ln["line_number"], 0) + ln["count"]
            for fn in f.get("functions", []):
                funcs[(rel, fn["start_line"], fn.get("demangled_name", fn["name"]))] += fn["execution_count"]

def figure(hit, total):
    return "%6.2f%%  %6d / %-6d" % (100.0 * hit / total if total else 0.0, hit, total)

folders = defaultdict(lambda: [0, 0])
total = [0, 0]
rows = []
for rel in sorted(lines):
    per = lines[rel]
    hit, n = sum(1 for c in per.values() if c > 0), len(per)
    rows.append((rel, hit, n))
    folder = os.path.dirname(rel)
    folders[folder][0] += hit
    folders[folder][1] += n
    total[0] += hit
    total[1] += n

if list_files:
    print("Line coverage per file")
    for rel, hit, n in rows:
        print("  %-48s %s" % (rel, figure(hit, n)))
print("Line coverage per folder")
for folder in sorted(folders):
    print("  %-48s %s" % (folder, figure(*folders[folder])))
print("  %-48s %s" % ("library (all)", figure(*total)))

if pattern:
    rx = re.compile(pattern)
    print("Functions matching /%s/" % pattern)
    # A template or inline function appears once per object and once per
    # instance: report each place once, "partly" when some instances ran.
    places = defaultdict(lambda: [None, 0, 0])  # (file, line) -> shortest name, instances, instances run
    for (rel, line, name), c in funcs.items():
        if not rx.search(name):
            continue
        place = places[(rel, line)]
        if place[0] is None or len(name) < len(place[0]):
            place[0] = name
        place[1] += 1
        place[2] += 1 if c else 0
    merged = dict(places)
    for (rel, line), (name, n, ran) in sorted(merged.items()):
        status = "ran" if ran == n else ("NOT RUN" if ran == 0 else "partly")
        shown = name if len(name) <= 140 else name[:137] + "..."
        if status == "partly":
            shown = "(%d of %d instances ran) %s" % (ran, n, shown)
        print("  %-8s %-40s %s" % (status, "%s:%d" % (rel, line), shown))
    if not merged:
        print("  (no library function matches)")
PY
