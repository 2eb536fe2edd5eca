#!/usr/bin/env bash
# Installs what is needed and builds the library (release). The sample viewer
# joins this command once it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
if [ -x build/release/samples/viewer/MORVA-Native ]; then
  exec build/release/samples/viewer/MORVA-Native "$@"
fi
echo "Built libZEBAPI in build/release/module/ZEBAPI; the sample viewer is not part of the build yet."
