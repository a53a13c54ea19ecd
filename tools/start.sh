#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the
# program on the default session data/data.ini.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
source tools/jobs.sh
cmake --build build/release -j "$(velmora_jobs)"
if [[ ! -x build/release/app/velmora ]]; then
  echo "Velmora: the build finished without the program build/release/app/velmora; see the build output above." >&2
  exit 1
fi
exec build/release/app/velmora
