#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need.
# Runs as root; does nothing when everything is already there.
set -euo pipefail
# qt6-charts-dev does not pull in the CMake files of Qt OpenGL, which Charts
# needs; clang and its runtime build the fuzz targets; SQLite is the anchor of
# the storage benchmarks; ISA-L inflates gzip files.
packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev qt6-base-dev qt6-charts-dev libqt6opengl6-dev
          zlib1g-dev libisal-dev libeigen3-dev libboost-math-dev libsqlite3-dev
          clang libclang-rt-14-dev xvfb xauth locales)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The conversion tests also run under a comma-decimal locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
