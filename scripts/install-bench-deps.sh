#!/usr/bin/env bash
# OpenCV and ViSP are only yardsticks for the benchmarks; they never link into
# the library. The contrib modules bring the gradient-orientation template
# detector that the template detector's benchmark compares with, and RAPID;
# ViSP's model-based tracker is the edge tracker's other comparison.
set -euo pipefail
bash "$(dirname "$0")/install-missing.sh" libopencv-dev libopencv-contrib-dev libvisp-mbt-dev
