#!/usr/bin/env bash
# Configures and builds into a build folder: scripts/build.sh [dir] [cmake options...]
# VELLGARD_WERROR=ON in the environment makes warnings errors (CI sets it);
# without it they are only shown, also in a folder configured by CI before.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DVELLGARD_WERROR="${VELLGARD_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
