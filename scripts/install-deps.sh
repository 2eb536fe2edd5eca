#!/usr/bin/env bash
# Installs the Debian packages the library, its tests and its viewer need.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libeigen3-dev libceres-dev libassimp-dev libspdlog-dev libfmt-dev
  libcereal-dev libstb-dev libpng-dev libturbojpeg0-dev libjpeg-turbo-progs libglfw3-dev libepoxy-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri xdotool x11-apps assimp-testmodels
)
bash "$(dirname "$0")/install-missing.sh" "${packages[@]}"
