#!/usr/bin/env bash
# OpenCV and ViSP are only yardsticks for the benchmarks; they never link into
# the library. The contrib modules bring the gradient-orientation template
# detector that the template detector's benchmark compares with, and RAPID;
# ViSP's model-based tracker is the edge tracker's other comparison.
set -euo pipefail
packages=(libopencv-dev libopencv-contrib-dev libvisp-mbt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
