#!/usr/bin/env bash
# Configures and builds into a build folder:
#   scripts/build.sh [dir] [cmake options...] [--target name]
# (with --target, only that target and what it needs are built).
# VELLGARD_WERROR=ON in the environment makes warnings errors (CI sets it);
# without it they are only shown, also in a folder configured by CI before.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
options=()
targets=()
while (($#)); do
  if [[ $1 == --target && $# -ge 2 ]]; then
    targets+=(--target "$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
cmake -S . -B "$dir" -G Ninja -DVELLGARD_WERROR="${VELLGARD_WERROR:-OFF}" "${options[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
