#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the
# program on the default session data/data.ini.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
source tools/jobs.sh
cmake --build build/release -j "$(velmora_jobs)"
if [[ -x build/release/app/velmora ]]; then
  exec build/release/app/velmora
fi
echo "Velmora: the library is built, but the program's main window is not there yet."
